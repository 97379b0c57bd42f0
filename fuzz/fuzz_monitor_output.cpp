// What korvan-cli monitor prints for any frame, and the escaper under it: the printed text
// holds no control character (C0, DEL, C1, the line and paragraph separators, the
// bidirectional controls), so each frame is one line that moves no cursor; and the escaper
// loses nothing: reading its notation back gives the bytes it was given.
//
// Input: one byte that picks the code page (bit 0), the frame's shape (bits 1-2: the bytes
// as they are, a trace, a report) and the escaper's options (bits 3-4); then the bytes.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/monitor_text.h"
#include "escape/shown_text.h"
#include "fuzz_input.h"
#include "link/device_messages.h"
#include "link/log_file.h"
#include "platform/utf8_text.h"

namespace {

// Every character of well-formed UTF-8 text is one that may be printed.
bool Inert(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        const std::u16string unit = Utf8ToUtf16(text.substr(i, length));
        char32_t code = unit[0];
        if (unit.size() == 2) {
            code = 0x10000 + ((static_cast<char32_t>(unit[0]) - 0xD800) << 10) + (unit[1] - 0xDC00);
        }
        if (IsShownEscaped(code)) {
            return false;
        }
        i += length;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The notation read back, written independently of the escaper: false when it is not one
// the escaper may write.
bool ReadBack(std::string_view shown, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            bytes += shown[i];
            continue;
        }
        if (i + 1 == shown.size()) {
            return false;
        }
        const char next = shown[++i];
        if (next == '\\' || next == 'r' || next == 'n') {
            bytes += next == '\\' ? '\\' : next == 'r' ? '\r' : '\n';
        } else if (i + 1 < shown.size() && HexValue(next) >= 0 && HexValue(shown[i + 1]) >= 0) {
            bytes += static_cast<char>(HexValue(next) * 16 + HexValue(shown[i + 1]));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

std::string FramePayload(int shape, const std::string& bytes) {
    if (shape == 0) {
        return bytes;
    }
    const JsonTree message(cJSON_CreateObject());
    cJSON_AddNumberToObject(message.get(), "cmd", shape == 1 ? CMD_TRACE : CMD_REPORT);
    cJSON_AddStringToObject(message.get(), shape == 1 ? "trace" : "sn", bytes.c_str());
    if (shape == 2) {
        cJSON_AddStringToObject(message.get(), "ap", bytes.c_str());
    }
    char* printed = cJSON_PrintUnformatted(message.get());
    std::string payload = printed != nullptr ? printed : "";
    cJSON_free(printed);
    return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    ShownTextOptions options;
    options.keepUtf8 = (flags & 0x08) == 0;
    const std::string shown = ShownText(bytes, options);
    FUZZ_CHECK(Inert(shown));
    if (!options.keepUtf8) {
        for (const char c : shown) {
            FUZZ_CHECK(c >= 0x20 && c < 0x7F);
        }
    }
    std::string back;
    FUZZ_CHECK(ReadBack(shown, back));
    FUZZ_CHECK(back == bytes);
    if ((flags & 0x10) != 0) {
        options.limit = bytes.size() / 2;
        const std::string cut = ShownText(bytes, options);
        FUZZ_CHECK(Inert(cut));
        // One character more at most (four bytes, each \hh), then "...".
        FUZZ_CHECK(cut.size() <= options.limit + 16 + 3);
    }

    FuzzSelectCodePage((flags & 1) != 0);
    const int shape = (flags >> 1) & 3;
    const std::string payload = FramePayload(shape == 3 ? 0 : shape, bytes);
    const MonitorFrameText line = MonitorFrameLine(payload.c_str());
    FUZZ_CHECK(Inert(line.text));
    FUZZ_CHECK(Inert(line.serialNumber));
    const std::string printed = LogFileLine({}, line.text);
    FUZZ_CHECK(printed.find('\n') == printed.size() - 1);
    return 0;
}
