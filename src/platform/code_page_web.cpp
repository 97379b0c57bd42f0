#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "platform/code_page.h"
#include "platform/utf8_text.h"

// A browser has no ANSI code page: the page says which one the unit speaks (a unit configured
// from a Chinese Windows PC speaks GBK). The libc of the web build decodes the legacy code pages
// with iconv but encodes none of the double-byte ones, so each code page other than UTF-8 is
// read once into a table of both directions by decoding every one- and two-byte sequence.
// The page runs on one thread: no locking.

namespace {

constexpr char16_t kReplacementCharacter = 0xFFFD;

struct CodePageTable {
    // Per lead byte: the character of a one-byte sequence, or 0 with isLead set for the first
    // byte of a two-byte one.
    char16_t single[256] = {};
    bool singleValid[256] = {};
    std::unordered_map<std::uint16_t, char16_t> pairs;  // (lead << 8) | trail
    std::unordered_map<char16_t, std::string> encode;
};

struct ActiveCodePage {
    std::string name = "UTF-8";
    bool utf8 = true;
    CodePageTable table;
};

ActiveCodePage g_active;
bool g_simulateMissing = false;

std::string Upper(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

bool IsUtf8Name(const std::string& name) {
    const std::string upper = Upper(name);
    return upper == "UTF-8" || upper == "UTF8";
}

// The libc's iconv lacks Windows' name of GBK, which other systems' iconv knows.
std::string IconvName(const std::string& name) {
    return Upper(name) == "CP936" ? std::string("GBK") : name;
}

// The one UTF-16 unit the bytes decode to whole, or nothing.
bool DecodeOne(iconv_t cd, const char* bytes, std::size_t count, char16_t& unit) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes);
    std::size_t inLeft = count;
    char16_t out[2] = {};
    char* outPtr = reinterpret_cast<char*>(out);
    std::size_t outLeft = sizeof out;
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0 ||
        outLeft != sizeof out - sizeof(char16_t)) {
        return false;
    }
    unit = out[0];
    return true;
}

bool ReadTable(const std::string& name, CodePageTable& table) {
    const iconv_t cd = iconv_open("UTF-16LE", IconvName(name).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    for (int lead = 0; lead < 256; ++lead) {
        const char one = static_cast<char>(lead);
        char16_t unit = 0;
        if (DecodeOne(cd, &one, 1, unit)) {
            table.single[lead] = unit;
            table.singleValid[lead] = true;
            table.encode.emplace(unit, std::string(1, one));
            continue;
        }
        for (int trail = 0x40; trail < 256; ++trail) {
            const char two[2] = {one, static_cast<char>(trail)};
            if (DecodeOne(cd, two, 2, unit) && unit != kReplacementCharacter) {
                table.pairs.emplace(static_cast<std::uint16_t>((lead << 8) | trail), unit);
                table.encode.emplace(unit, std::string(two, 2));
            }
        }
    }
    iconv_close(cd);
    // A code page whose ASCII is not ASCII would garble every key and number on the line.
    for (int c = 0x20; c < 0x7F; ++c) {
        if (!table.singleValid[c] || table.single[c] != c) {
            return false;
        }
    }
    return true;
}

void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

void InitActiveCodePage() {
    (void)SetActiveCodePage("UTF-8");
}

bool SetActiveCodePage(const std::string& name) {
    if (name.empty() || g_simulateMissing) {
        return false;
    }
    if (IsUtf8Name(name)) {
        g_active = ActiveCodePage{};
        g_active.name = name;
        return true;
    }
    ActiveCodePage next;
    if (!ReadTable(name, next.table)) {
        return false;
    }
    next.name = name;
    next.utf8 = false;
    g_active = std::move(next);
    return true;
}

std::string ActiveCodePageName() {
    return g_active.name;
}

// The tables are whole once a code page is taken: what could not be read both ways was
// refused by SetActiveCodePage.
CodePageAvailability ActiveCodePageAvailability() {
    CodePageAvailability availability;
    availability.usable = !g_simulateMissing;
    availability.name = g_active.name;
    return availability;
}

void SimulateMissingConverters(bool missing) {
    g_simulateMissing = missing;
}

AnsiText WideToAnsi(std::u16string_view text, std::size_t bufferBytes) {
    AnsiText result;
    if (g_simulateMissing) {
        result.failed = true;
        return result;
    }
    if (bufferBytes == 0) {
        result.truncated = !text.empty();
        return result;
    }
    const std::size_t capacity = bufferBytes - 1;
    std::string character;
    for (std::size_t i = 0; i < text.size();) {
        const bool pair =
            IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
        const std::size_t units = pair ? 2 : 1;
        character.clear();
        if (g_active.utf8) {
            if (pair) {
                AppendUtf8(character, 0x10000 + ((char32_t(text[i]) - 0xD800) << 10) +
                                          (char32_t(text[i + 1]) - 0xDC00));
            } else if (!IsSurrogate(text[i])) {
                AppendUtf8(character, text[i]);
            }
        } else if (!pair) {
            const auto found = g_active.table.encode.find(text[i]);
            if (found != g_active.table.encode.end()) {
                character = found->second;
            }
        }
        if (character.empty()) {
            // A character the code page lacks, or a surrogate without its partner.
            result.firstMissing = std::min(result.firstMissing, i);
            character = "?";
        }
        if (result.bytes.size() + character.size() > capacity) {
            result.truncated = true;
            break;
        }
        result.bytes += character;
        i += units;
    }
    return result;
}

WideText AnsiToWide(std::string_view bytes, std::size_t bufferUnits) {
    WideText result;
    if (g_simulateMissing) {
        result.failed = true;
        return result;
    }
    if (bufferUnits == 0) {
        result.truncated = !bytes.empty();
        return result;
    }
    const std::size_t capacity = bufferUnits - 1;
    for (std::size_t i = 0; i < bytes.size();) {
        std::u16string character;
        std::size_t length = 1;
        if (g_active.utf8) {
            length = Utf8SequenceLength(bytes, i);
            if (length == 0) {
                length = 1;
                character = kReplacementCharacter;
            } else {
                character = Utf8ToUtf16(bytes.substr(i, length));
            }
        } else {
            const auto lead = static_cast<unsigned char>(bytes[i]);
            if (g_active.table.singleValid[lead]) {
                character = g_active.table.single[lead];
            } else if (i + 1 < bytes.size()) {
                const auto trail = static_cast<unsigned char>(bytes[i + 1]);
                const auto found =
                    g_active.table.pairs.find(static_cast<std::uint16_t>((lead << 8) | trail));
                if (found != g_active.table.pairs.end()) {
                    character = found->second;
                    length = 2;
                }
            }
            if (character.empty()) {
                // An invalid or incomplete sequence: one replacement for its first byte.
                character = kReplacementCharacter;
            }
        }
        if (result.text.size() + character.size() > capacity) {
            result.truncated = true;
            break;
        }
        result.text += character;
        i += length;
    }
    return result;
}
