#include "link/device_messages.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>

#include "platform/code_page.h"

namespace {

// The white space that the wide-text-to-long conversion skips: the ASCII set and the spaces
// of Unicode (a number typed with an input method may start with an ideographic space).
bool IsWideSpace(char16_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool EqualIgnoringAsciiCase(const char* a, const char* b) {
    const auto lower = [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    };
    for (;; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) {
            return false;
        }
        if (*a == '\0') {
            return true;
        }
    }
}

// The library's own lookup folds case with tolower, which follows the locale; names here
// match without regard to ASCII case only, whatever the locale says.
const cJSON* FindMember(const cJSON* object, const char* name) {
    if (!cJSON_IsObject(object)) {
        return nullptr;
    }
    for (const cJSON* child = object->child; child != nullptr; child = child->next) {
        if (child->string != nullptr && EqualIgnoringAsciiCase(child->string, name)) {
            return child;
        }
    }
    return nullptr;
}

std::int32_t OptionIndex(const CStringArrayEx& options, const std::u16string& text) {
    // From the last option down: of two equal options the higher index is sent.
    for (std::size_t i = options.size(); i-- > 0;) {
        if (options[i] == text) {
            return static_cast<std::int32_t>(i);
        }
    }
    return 0;
}

std::u16string FormatInt(std::int32_t value) {
    char digits[16];
    const int length = std::snprintf(digits, sizeof digits, "%d", value);
    return std::u16string(digits, digits + length);
}

// A cell text ends at its first NUL, as the NUL-terminated conversion reads it.
std::u16string_view UpToNul(const std::u16string& text) {
    const std::u16string_view view(text);
    return view.substr(0, view.find(u'\0'));
}

constexpr unsigned char kUtf8ByteOrderMark[] = {0xEF, 0xBB, 0xBF};

}  // namespace

std::int32_t ParseDecimal(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsWideSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Accumulate past the 32-bit range only as far as needed to know it was left.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        magnitude = std::min(kLimit, magnitude * 10 + (text[i] - u'0'));
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);  // -kLimit is exactly the 32-bit minimum
}

MallocText BuildSaveRequest(const SettingCatalogue& items, const ValueColumn& grid,
                            std::vector<std::size_t>* truncatedItems, bool* conversionFailed) {
    JsonTree request(cJSON_CreateObject());
    if (!request || !cJSON_AddNumberToObject(request.get(), "cmd", CMD_SAVE)) {
        return nullptr;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CSettingItem& item = *items[i];
        const std::u16string text = grid.GetValueText(static_cast<int>(i) + 1);
        const cJSON* member = nullptr;
        switch (item.type) {
            case ST_NUMBER:
            case ST_OPTION_VALUE:
                member = cJSON_AddNumberToObject(request.get(), item.key, ParseDecimal(text));
                break;
            case ST_OPTION_INDEX:
                member = cJSON_AddNumberToObject(request.get(), item.key,
                                                 OptionIndex(item.options, text));
                break;
            case ST_TEXT:
            default: {
                const AnsiText ansi = WideToAnsi(UpToNul(text), TEXT_BUFFER_BYTES);
                if (ansi.failed) {
                    if (conversionFailed != nullptr) {
                        *conversionFailed = true;
                    }
                    return nullptr;
                }
                if (ansi.truncated && truncatedItems != nullptr) {
                    truncatedItems->push_back(i);
                }
                member = cJSON_AddStringToObject(request.get(), item.key, ansi.bytes.c_str());
                break;
            }
        }
        // A request missing a member would make the unit store a default in its place.
        if (member == nullptr) {
            return nullptr;
        }
    }
    return MallocText(cJSON_PrintUnformatted(request.get()));
}

JsonTree ParseDeviceText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    // The library skips a UTF-8 byte-order mark; on the line it is no JSON text.
    if (std::string_view(text).starts_with(
            std::string_view(reinterpret_cast<const char*>(kUtf8ByteOrderMark), 3))) {
        return nullptr;
    }
    return JsonTree(cJSON_Parse(text));
}

std::int32_t JsonMemberInt(const cJSON* object, const char* name) {
    const cJSON* member = FindMember(object, name);
    if (cJSON_IsNumber(member)) {
        return member->valueint;  // truncated toward zero and clamped to 32 bits by the parser
    }
    return cJSON_IsTrue(member) ? 1 : 0;
}

std::string JsonMemberString(const cJSON* object, const char* name) {
    const cJSON* member = FindMember(object, name);
    if (cJSON_IsString(member) && member->valuestring != nullptr) {
        return member->valuestring;
    }
    return {};
}

bool ApplyReport(const cJSON* report, const SettingCatalogue& items, ValueColumn& grid) {
    // Every text first, so that a failure leaves no row written.
    std::vector<std::u16string> texts(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CSettingItem& item = *items[i];
        if (item.type == ST_NUMBER || item.type == ST_OPTION_VALUE ||
            item.type == ST_OPTION_INDEX) {
            continue;
        }
        WideText converted = AnsiToWide(JsonMemberString(report, item.key), TEXT_BUFFER_UNITS);
        if (converted.failed) {
            return false;
        }
        texts[i] = std::move(converted.text);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CSettingItem& item = *items[i];
        const int row = static_cast<int>(i) + 1;
        std::u16string text;
        switch (item.type) {
            case ST_NUMBER:
            case ST_OPTION_VALUE:
                text = FormatInt(JsonMemberInt(report, item.key));
                break;
            case ST_OPTION_INDEX: {
                const std::int32_t v = JsonMemberInt(report, item.key);
                if (v >= 0 && static_cast<std::size_t>(v) < item.options.size()) {
                    text = item.options[static_cast<std::size_t>(v)];
                } else if (!item.options.empty()) {
                    text = item.options.front();
                }
                break;
            }
            case ST_TEXT:
            default:
                text = std::move(texts[i]);
                break;
        }
        grid.SetValueText(row, text);
        grid.RefreshGrid();
    }
    return true;
}

std::u16string LoggedAnsiText(std::string_view bytes, std::size_t bufferUnits) {
    WideText converted = AnsiToWide(bytes, bufferUnits);
    if (!converted.failed) {
        return std::move(converted.text);
    }
    std::u16string text;
    for (std::size_t i = 0; i < bytes.size() && i + 1 < bufferUnits; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text += byte < 0x80 ? static_cast<char16_t>(byte) : char16_t{0xFFFD};
    }
    return text;
}

std::u16string TraceText(const cJSON* message) {
    return std::u16string(TRACE_PREFIX) +
           LoggedAnsiText(JsonMemberString(message, "trace"), TRACE_BUFFER_UNITS);
}
