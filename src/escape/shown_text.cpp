/*
 * Rewrites text so that control characters appear as visible escapes. ShownText walks UTF-8 bytes,
 * handling ASCII itself and asking Utf8SequenceLength about the rest, where 0 marks a byte that
 * starts no well-formed sequence. The UTF-16 overload goes through the same walk by converting
 * there and back. JsonWithControlsEscaped shares the decoder and the test for controls but writes
 * JSON escapes.
 */
#include "escape/shown_text.h"

#include "platform/utf8_text.h"

namespace {

// Needs a well-formed sequence of 2 to 4 bytes and checks nothing itself. The lead byte gives its
// low 5, 4 or 3 bits, each later byte 6 more: E2 80 AE goes from 2 to 0x80 to 0x202E.
char32_t DecodeUtf8(std::string_view bytes, std::size_t pos, std::size_t length) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    char32_t code = length == 2 ? (lead & 0x1Fu) : length == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
    for (std::size_t i = 1; i < length; ++i) {
        code = (code << 6) | (static_cast<unsigned char>(bytes[pos + i]) & 0x3Fu);
    }
    return code;
}

void AppendHex(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += '\\';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

}  // namespace

// The codes listed here lie below 0x10000, so JsonWithControlsEscaped can write one as a single
// four-digit escape; a higher code would need a surrogate pair there.
bool IsShownEscaped(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E ||
           code == 0x200F || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string ShownText(std::string_view bytes, const ShownTextOptions& options) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Tested between characters, so the result may pass the limit by the rest of a character
        // and the dots. With a limit of 4, "abcdef" gives "abcd...", while "abcd" ends the loop
        // first and gets no dots.
        if (out.size() >= options.limit) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            if (byte == '\\') {
                out += options.doubleBackslash ? "\\\\" : "\\";
            } else if (byte == '\r') {
                out += "\\r";
            } else if (byte == '\n') {
                out += "\\n";
            } else if (IsShownEscaped(byte)) {
                AppendHex(out, byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(bytes, i);
        if (length == 0) {
            // One byte is written and the walk resumes at the next, so a broken sequence does not
            // swallow the valid text after it.
            AppendHex(out, byte);
            ++i;
            continue;
        }
        if (options.keepUtf8 && !IsShownEscaped(DecodeUtf8(bytes, i, length))) {
            out.append(bytes.substr(i, length));
        } else {
            // Byte by byte, as the notation has no form for a whole character: U+0085 becomes
            // \C2\85.
            for (std::size_t k = 0; k < length; ++k) {
                AppendHex(out, static_cast<unsigned char>(bytes[i + k]));
            }
        }
        i += length;
    }
    return out;
}

std::string JsonWithControlsEscaped(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (i < json.size()) {
        const std::size_t length =
            static_cast<unsigned char>(json[i]) < 0x80 ? 1 : Utf8SequenceLength(json, i);
        // ASCII, or a byte that starts no well-formed sequence; DecodeUtf8 needs at least two
        // bytes.
        if (length < 2) {
            out += json[i++];
            continue;
        }
        const char32_t code = DecodeUtf8(json, i, length);
        if (IsShownEscaped(code)) {
            static constexpr char kDigits[] = "0123456789abcdef";
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += kDigits[(code >> shift) & 0xF];
            }
        } else {
            out.append(json.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::u16string ShownText(std::u16string_view text, const ShownTextOptions& options) {
    // The limit therefore counts UTF-8 bytes, not UTF-16 units.
    return Utf8ToUtf16(ShownText(Utf16ToUtf8(text), options));
}
