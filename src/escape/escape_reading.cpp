/*
 * Splits escaped text into pieces in one pass: plain units gather into runs, each well-formed
 * sequence becomes a piece of its own, and the first malformed one ends the walk with the pieces
 * found so far.
 */
#include "escape/escape_reading.h"

#include "escape/escape_notation.h"

namespace {

// Writes kind only on a match. The letters must agree with IsEscapeLetter, so that the check and
// this reader split a text alike.
bool LetterPiece(char16_t letter, EscapePieceKind& kind) {
    switch (letter) {
        case u'\\':
            kind = EscapePieceKind::Backslash;
            return true;
        case u'r':
            kind = EscapePieceKind::CarriageReturn;
            return true;
        case u'n':
            kind = EscapePieceKind::LineFeed;
            return true;
        case u's':
            kind = EscapePieceKind::SerialNumber;
            return true;
        case u'm':
            kind = EscapePieceKind::Imsi;
            return true;
        case u'i':
            kind = EscapePieceKind::Ccid;
            return true;
        default:
            return false;
    }
}

}  // namespace

std::vector<EscapePiece> ReadEscapedText(std::u16string_view text) {
    std::vector<EscapePiece> pieces;
    const auto addText = [&pieces](char16_t unit) {
        // A new run starts at the beginning and after an escape piece: ab\ncd gives Text "ab",
        // LineFeed, Text "cd".
        if (pieces.empty() || pieces.back().kind != EscapePieceKind::Text) {
            pieces.push_back({EscapePieceKind::Text, {}, 0});
        }
        pieces.back().text += unit;
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        if (text[i] != u'\\') {
            addText(text[i]);
            ++i;
            continue;
        }
        // The same order as the check: a letter first, then two hexadecimal digits.
        EscapePieceKind kind = EscapePieceKind::Text;
        if (i + 1 < n && LetterPiece(text[i + 1], kind)) {
            pieces.push_back({kind, {}, 0});
            i += 2;
            continue;
        }
        // The bound keeps both digit reads inside the text. The first digit is the high half: \1F
        // gives 1 * 16 + 15 = 31.
        if (i + 2 < n && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
            pieces.push_back({EscapePieceKind::Byte,
                              {},
                              HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])});
            i += 3;
            continue;
        }
        // Malformed or cut short, as when the user is halfway through typing a sequence: what
        // follows is left out too, even where it is well formed.
        break;
    }
    return pieces;
}
