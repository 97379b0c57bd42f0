/*
 * Checks backslash notation in one left-to-right scan that builds no result: a backslash needs one
 * of six letters or two hexadecimal digits after it, and the -1 of HexDigitValue serves as the
 * digit test.
 */
#include "escape/escape_notation.h"

int HexDigitValue(char16_t unit) {
    if (unit >= u'0' && unit <= u'9') {
        return unit - u'0';
    }
    if (unit >= u'a' && unit <= u'f') {
        return unit - u'a' + 10;
    }
    if (unit >= u'A' && unit <= u'F') {
        return unit - u'A' + 10;
    }
    return -1;
}

namespace {

// None of these letters is a hexadecimal digit, so a sequence has a single reading. A letter added
// here must also go into LetterPiece, or the reader stops at a text that passes the check.
bool IsEscapeLetter(char16_t unit) {
    switch (unit) {
        case u'\\':
        case u'r':
        case u'n':
        case u's':
        case u'm':
        case u'i':
            return true;
        default:
            return false;
    }
}

}  // namespace

int ValidateEscapedText(std::u16string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (text[i] != u'\\') {
            ++i;
            continue;
        }
        if (i + 1 == n) {
            return static_cast<int>(i + 1);
        }
        // Letters first: a two-unit sequence may end the text.
        if (IsEscapeLetter(text[i + 1])) {
            i += 2;
            continue;
        }
        // The length test comes first, so text[i + 2] is read only when it exists; \4 at the end
        // of the text is refused here.
        if (i + 2 == n || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
            return static_cast<int>(i + 1);
        }
        i += 3;
    }
    return 0;
}
