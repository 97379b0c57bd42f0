#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/code_page.h"
#include "platform/utf8_text.h"

// The code page is a Windows code page number, CP_ACP until SetActiveCodePage names another.
// It is held in an atomic, so conversions may run on any thread. Names are the POSIX layer's
// (iconv's): the same name means the same character set on both systems, and the name given
// is the name reported, as there.

namespace {

std::atomic<UINT> g_codePage{CP_ACP};
std::atomic<bool> g_simulateMissing{false};
std::mutex g_nameMutex;
std::string g_name;  // guarded by g_nameMutex; empty while the code page is CP_ACP

constexpr wchar_t kReplacementCharacter = 0xFFFD;

UINT EffectiveCodePage() {
    const UINT codePage = g_codePage.load();
    return codePage == CP_ACP ? GetACP() : codePage;
}

struct NamedCodePage {
    UINT codePage;
    const char* names;  // the name reported first, then other names iconv knows, '|' between
};

// The character sets a unit's texts are likely to be in, by the names iconv gives them.
constexpr NamedCodePage kNamedCodePages[] = {
    {CP_UTF8, "UTF-8|UTF8"},
    {936, "GBK|CP936|WINDOWS-936|MS936"},
    {54936, "GB18030"},
    {950, "BIG5|BIG-5|CP950"},
    {932, "CP932|WINDOWS-31J|MS932|SHIFT_JIS|SJIS"},
    {949, "CP949|UHC"},
    {51949, "EUC-KR"},
    {20127, "ANSI_X3.4-1968|ASCII|US-ASCII"},
    {20866, "KOI8-R"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1|ISO8859-1|ISO_8859-1|LATIN1"},
    {28592, "ISO-8859-2|ISO8859-2|ISO_8859-2|LATIN2"},
    {28593, "ISO-8859-3|ISO8859-3|ISO_8859-3"},
    {28594, "ISO-8859-4|ISO8859-4|ISO_8859-4"},
    {28595, "ISO-8859-5|ISO8859-5|ISO_8859-5"},
    {28596, "ISO-8859-6|ISO8859-6|ISO_8859-6"},
    {28597, "ISO-8859-7|ISO8859-7|ISO_8859-7"},
    {28598, "ISO-8859-8|ISO8859-8|ISO_8859-8"},
    {28599, "ISO-8859-9|ISO8859-9|ISO_8859-9|LATIN5"},
    {28603, "ISO-8859-13|ISO8859-13|ISO_8859-13"},
    {28605, "ISO-8859-15|ISO8859-15|ISO_8859-15|LATIN-9"},
};

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// "CP1252" and "WINDOWS-1252": iconv's names for a Windows code page by its number.
std::optional<UINT> NumberedCodePage(const std::string& upper) {
    std::string_view digits = upper;
    if (digits.starts_with("CP")) {
        digits.remove_prefix(2);
    } else if (digits.starts_with("WINDOWS-")) {
        digits.remove_prefix(8);
    } else {
        return std::nullopt;
    }
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') {
        return std::nullopt;
    }
    UINT value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<UINT>(c - '0');
    }
    return value;
}

// Names compare without regard to ASCII case, as iconv's do.
std::optional<UINT> CodePageOfName(const std::string& name) {
    const std::string upper = Upper(name);
    for (const NamedCodePage& entry : kNamedCodePages) {
        std::string_view names = entry.names;
        while (!names.empty()) {
            const std::size_t bar = names.find('|');
            if (names.substr(0, bar) == upper) {
                return entry.codePage;
            }
            names = bar == std::string_view::npos ? std::string_view() : names.substr(bar + 1);
        }
    }
    return NumberedCodePage(upper);
}

std::string NameOfCodePage(UINT codePage) {
    for (const NamedCodePage& entry : kNamedCodePages) {
        if (entry.codePage == codePage) {
            const std::string_view names = entry.names;
            return std::string(names.substr(0, names.find('|')));
        }
    }
    return "CP" + std::to_string(codePage);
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

// One character (one unit, or a surrogate pair) in the code page; a character the code page
// lacks is one '?', as iconv leaves it, never one per unit nor a best-fit look-alike.
int EncodeCharacter(UINT codePage, std::u16string_view character, char* bytes, int capacity,
                    bool& missing) {
    missing = false;
    const auto* units = reinterpret_cast<LPCWCH>(character.data());
    const int count = static_cast<int>(character.size());
    BOOL usedDefault = FALSE;
    int written = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, units, count, bytes, capacity,
                                      nullptr, &usedDefault);
    // UTF-8 and a few others take neither the flag nor the question; they write every
    // scalar value.
    if (written <= 0 && GetLastError() == ERROR_INVALID_PARAMETER) {
        usedDefault = FALSE;
        written = WideCharToMultiByte(codePage, 0, units, count, bytes, capacity, nullptr, nullptr);
    }
    if (written <= 0 || usedDefault) {
        bytes[0] = '?';
        missing = true;
        return 1;
    }
    return written;
}

}  // namespace

void InitActiveCodePage() {
    const std::lock_guard lock(g_nameMutex);
    g_name.clear();
    g_codePage.store(CP_ACP);
}

bool SetActiveCodePage(const std::string& name) {
    const std::optional<UINT> codePage = CodePageOfName(name);
    if (!codePage || !IsValidCodePage(*codePage) || g_simulateMissing.load()) {
        return false;
    }
    const std::lock_guard lock(g_nameMutex);
    g_name = name;
    g_codePage.store(*codePage);
    return true;
}

std::string ActiveCodePageName() {
    const std::lock_guard lock(g_nameMutex);
    return g_name.empty() ? NameOfCodePage(GetACP()) : g_name;
}

CodePageAvailability ActiveCodePageAvailability() {
    // Windows converts by itself; a code page it lacks was refused when it was named.
    CodePageAvailability availability;
    availability.usable = !g_simulateMissing.load() && IsValidCodePage(EffectiveCodePage());
    availability.name = ActiveCodePageName();
    return availability;
}

void SimulateMissingConverters(bool missing) {
    g_simulateMissing.store(missing);
}

AnsiText WideToAnsi(std::u16string_view text, std::size_t bufferBytes) {
    AnsiText result;
    if (g_simulateMissing.load()) {
        result.failed = true;
        return result;
    }
    if (bufferBytes == 0) {
        result.truncated = !text.empty();
        return result;
    }
    const UINT codePage = EffectiveCodePage();
    const std::size_t capacity = bufferBytes - 1;

    // One character at a time, so that a cut never falls inside a multi-byte character.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t units = 1;
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            units = 2;
        }
        char bytes[8];
        int written = 0;
        bool missing = true;
        if (units == 1 && (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i]))) {
            bytes[0] = '?';
            written = 1;
        } else {
            written =
                EncodeCharacter(codePage, text.substr(i, units), bytes, sizeof bytes, missing);
        }
        if (result.bytes.size() + static_cast<std::size_t>(written) > capacity) {
            result.truncated = true;
            break;
        }
        if (missing && result.firstMissing == std::u16string_view::npos) {
            result.firstMissing = i;
        }
        result.bytes.append(bytes, static_cast<std::size_t>(written));
        i += units;
    }
    return result;
}

WideText AnsiToWide(std::string_view bytes, std::size_t bufferUnits) {
    WideText result;
    if (g_simulateMissing.load()) {
        result.failed = true;
        return result;
    }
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
