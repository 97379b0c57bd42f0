/*
 * Converts between UTF-8 and UTF-16 one code point at a time. Utf8ToUtf16 lets Utf8SequenceLength
 * judge the bytes, then decodes and passes the code point to AppendUtf16. The two opposite
 * conversions share EncodeUtf16, which joins surrogate pairs and differs only in how it treats an
 * unpaired one.
 */
#include "platform/utf8_text.h"

#include <cstdint>

namespace {

// Does not check c, so callers must pass a code point that is no surrogate and at most 0x10FFFF.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
        // give DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

// Appends text as UTF-8. An unpaired surrogate becomes U+FFFD, or when strict stops the
// encoding with false.
bool EncodeUtf16(std::u16string_view text, bool strict, std::string& out) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (IsSurrogate(unit)) {
            // What was encoded before the bad unit stays in out, so a caller must discard it on
            // false.
            if (strict) {
                return false;
            }
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return true;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    // C0 and C1 could only begin overlong forms, leads above F4 would pass 0x10FFFF, and 80 to BF
    // are continuation bytes; all of these fall through to 0.
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (byte(i) & 0x3F);
    }
    // The lead alone does not rule out bad values: E0 80 AF decodes to 0x2F, below the 0x800
    // minimum, and ED A0 80 to the surrogate 0xD800.
    if (c < minimum || c > 0x10FFFF || IsSurrogate(c)) {
        return 0;
    }
    return length;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, as no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = Utf8SequenceLength(text, pos);
        if (length == 0) {
            out += u'\uFFFD';
            // Skipping a single byte lets decoding resume at the next valid lead; a cut-short E2
            // 82 therefore gives two U+FFFD.
            ++pos;
            continue;
        }
        const auto lead = static_cast<std::uint8_t>(text[pos]);
        // The shift leaves the lead's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
        char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t i = 1; i < length; ++i) {
            c = (c << 6) | (static_cast<std::uint8_t>(text[pos + i]) & 0x3F);
        }
        AppendUtf16(out, c);
        pos += length;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    EncodeUtf16(text, false, out);
    return out;
}

std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text) {
    std::string out;
    if (!EncodeUtf16(text, true, out)) {
        return std::nullopt;
    }
    return out;
}
