#pragma once

#include <string>
#include <string_view>
#include <vector>

// What an escaped text says, piece by piece, for an editor that shows it as the unit will read
// it while the user types: runs of plain text and one piece per escape sequence.
enum class EscapePieceKind {
    Text,            // text: the characters as written
    Backslash,       // "\\"
    CarriageReturn,  // "\r"
    LineFeed,        // "\n"
    SerialNumber,    // "\s": the unit puts its serial number here
    Imsi,            // "\m"
    Ccid,            // "\i"
    Byte,            // "\xx": the byte of that value
};

struct EscapePiece {
    EscapePieceKind kind = EscapePieceKind::Text;
    std::u16string text;  // Text: the run
    int byte = 0;         // Byte: 0-255
};

// The pieces up to the first malformed sequence (ValidateEscapedText tells where that is).
[[nodiscard]] std::vector<EscapePiece> ReadEscapedText(std::u16string_view text);
