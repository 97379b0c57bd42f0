/*
 * Turns escape notation into raw bytes, and raw bytes into printable text. Both functions walk the
 * input once, left to right, and advance the index on every pass, so malformed input cannot stall
 * them.
 */
#include "escape_expansion.h"

#include <cstdint>
#include <cstdio>

#include "escape/escape_notation.h"
#include "platform/utf8_text.h"

std::string ExpandEscapes(std::string_view text, const UnitIdentity& unit) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i++];
            continue;
        }
        switch (text[i + 1]) {
            case '\\':
                out += '\\';
                i += 2;
                continue;
            case 'r':
                out += '\r';
                i += 2;
                continue;
            case 'n':
                out += '\n';
                i += 2;
                continue;
            case 's':
                out += unit.serialNumber;
                i += 2;
                continue;
            case 'm':
                out += unit.imsi;
                i += 2;
                continue;
            case 'i':
                out += unit.ccid;
                i += 2;
                continue;
            default:
                break;
        }
        // Both digits must lie inside the text before either is read, and the second is looked up
        // only if the first is a digit. For \41 the byte is 4 * 16 + 1 = 65, the letter A.
        const int high =
            i + 2 < text.size() ? HexDigitValue(static_cast<char16_t>(text[i + 1])) : -1;
        const int low = high >= 0 ? HexDigitValue(static_cast<char16_t>(text[i + 2])) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 3;
        } else {
            // Only the backslash goes out; what follows is scanned afresh, so \4\r gives a
            // backslash, 4 and CR.
            out += text[i++];
        }
    }
    return out;
}

std::string VisibleBytes(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (byte == '\r') {
            out += "<CR>";
            ++i;
        } else if (byte == '\n') {
            out += "<LF>";
            ++i;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++i;
        } else if (const std::size_t length = Utf8SequenceLength(bytes, i);
                   byte >= 0x80 && length > 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // Stepping a single byte lets well-formed text right after a broken byte still show
            // normally.
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", byte);
            out += hex;
            ++i;
        }
    }
    return out;
}
