/*
 * Appends a quoted JSON string to a buffer, copying runs of ordinary bytes whole and breaking off
 * where a byte needs an escape.
 */
#include "escape/json_string.h"

void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes not yet copied
    // The loop goes one step past the end, where byte counts as 0, so the end of the text and an
    // embedded NUL both leave through case 0, after the last run is copied.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The unsigned cast keeps bytes from 0x80 up out of the control range, so UTF-8 passes
        // through.
        const auto byte = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
            case 0:
                out += '"';
                return;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
                break;
        }
    }
    out += '"';
}
