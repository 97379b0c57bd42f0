#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "platform/code_page.h"
#include "platform/utf8_text.h"

// The code page is a Windows code page number, CP_ACP until SetActiveCodePage names another.
// It is held in an atomic, so conversions may run on any thread.

namespace {

std::atomic<UINT> g_codePage{CP_ACP};

constexpr wchar_t kReplacementCharacter = 0xFFFD;

UINT EffectiveCodePage() {
    const UINT codePage = g_codePage.load();
    return codePage == CP_ACP ? GetACP() : codePage;
}

bool ParseCodePageName(const std::string& name, UINT& codePage) {
    // The names the other platforms use for the two code pages the unit is known to meet.
    if (name == "UTF-8" || name == "utf-8" || name == "UTF8" || name == "utf8") {
        codePage = CP_UTF8;
        return true;
    }
    if (name == "GBK" || name == "gbk") {
        codePage = 936;
        return true;
    }
    if (name.empty() || name.size() > 5) {
        return false;
    }
    unsigned long value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    codePage = static_cast<UINT>(value);
    return true;
}

// Longest byte sequence of one character in the code page (1 to 4).
UINT MaxCharBytes(UINT codePage) {
    CPINFO info{};
    if (codePage == CP_UTF8) {
        return 4;
    }
    if (!GetCPInfo(codePage, &info) || info.MaxCharSize < 1) {
        return 1;
    }
    return info.MaxCharSize > 4 ? 4 : info.MaxCharSize;
}

}  // namespace

void InitActiveCodePage() {
    g_codePage.store(CP_ACP);
}

bool SetActiveCodePage(const std::string& name) {
    UINT codePage = 0;
    if (!ParseCodePageName(name, codePage) || !IsValidCodePage(codePage)) {
        return false;
    }
    g_codePage.store(codePage);
    return true;
}

std::string ActiveCodePageName() {
    return std::to_string(EffectiveCodePage());
}

AnsiText WideToAnsi(std::u16string_view text, std::size_t bufferBytes) {
    AnsiText result;
    if (bufferBytes == 0) {
        result.truncated = !text.empty();
        return result;
    }
    const UINT codePage = EffectiveCodePage();
    const std::size_t capacity = bufferBytes - 1;
    // The UTF-8 code page takes no default character; it can write every scalar value.
    const char* defaultChar = codePage == CP_UTF8 ? nullptr : "?";

    // One character at a time, so that a cut never falls inside a multi-byte character.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t units = 1;
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            units = 2;
        }
        char bytes[8];
        int written = 0;
        if (units == 1 && (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i]))) {
            bytes[0] = '?';
            written = 1;
        } else {
            written = WideCharToMultiByte(codePage, 0, reinterpret_cast<LPCWCH>(text.data() + i),
                                          static_cast<int>(units), bytes, sizeof bytes, defaultChar,
                                          nullptr);
            if (written <= 0) {
                bytes[0] = '?';
                written = 1;
            }
        }
        if (result.bytes.size() + static_cast<std::size_t>(written) > capacity) {
            result.truncated = true;
            break;
        }
        result.bytes.append(bytes, static_cast<std::size_t>(written));
        i += units;
    }
    return result;
}

WideText AnsiToWide(std::string_view bytes, std::size_t bufferUnits) {
    WideText result;
    if (bufferUnits == 0) {
        result.truncated = !bytes.empty();
        return result;
    }
    const UINT codePage = EffectiveCodePage();
    const std::size_t capacity = bufferUnits - 1;
    const UINT maxBytes = MaxCharBytes(codePage);

    // Each character is the shortest prefix that converts strictly; every encoding an ANSI
    // code page uses is prefix-free, so that prefix is the whole character. A byte that starts
    // no character becomes U+FFFD and decoding resumes with the byte after it.
    for (std::size_t i = 0; i < bytes.size();) {
        wchar_t units[4];
        int produced = 0;
        std::size_t consumed = 1;
        for (UINT length = 1; length <= maxBytes && i + length <= bytes.size(); ++length) {
            produced = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data() + i,
                                           static_cast<int>(length), units, 4);
            if (produced > 0) {
                consumed = length;
                break;
            }
        }
        if (produced <= 0) {
            units[0] = kReplacementCharacter;
            produced = 1;
        }
        if (result.text.size() + static_cast<std::size_t>(produced) > capacity) {
            result.truncated = true;
            break;
        }
        result.text.append(reinterpret_cast<const char16_t*>(units),
                           static_cast<std::size_t>(produced));
        i += consumed;
    }
    return result;
}
