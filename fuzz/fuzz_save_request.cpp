// Arbitrary cell texts for the 22 rows into the save request. The result must be the one
// unformatted JSON object the unit reads: "cmd" then every catalogue key in order, no white
// space outside strings, no control byte anywhere, each text as the conversion cut it, each
// number as the decimal reading of its cell.
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "link/device_messages.h"
#include "settings/catalogue.h"

namespace {

class FixedColumn : public ValueColumn {
public:
    bool SetValueText(int row, const std::u16string& text) override {
        cells[static_cast<std::size_t>(row)] = text;
        return true;
    }
    [[nodiscard]] std::u16string GetValueText(int row) const override {
        FUZZ_CHECK(row >= 1 && row <= SETTING_COUNT);
        return cells[static_cast<std::size_t>(row)];
    }
    void RefreshGrid() override {}

    std::array<std::u16string, SETTING_COUNT + 1> cells;
};

const SettingCatalogue& Catalogue() {
    static const SettingCatalogue items = [] {
        SettingCatalogue c;
        AppendSettingCatalogue(c);
        return c;
    }();
    return items;
}

// What the wide-text-to-long conversion skips before a number: white space as Unicode
// defines it, so that a number typed after an ideographic space still reads.
bool IsSpace(char16_t u) {
    constexpr std::u16string_view kSpaces =
        u"\t\n\v\f\r \u0085\u00A0\u1680\u2028\u2029\u202F\u205F\u3000";
    return kSpaces.find(u) != std::u16string_view::npos || (u >= 0x2000 && u <= 0x200A);
}

// wcstol with base 10, held to 32 bits.
std::int32_t ReferenceDecimal(const std::u16string& text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        magnitude = std::min<std::int64_t>(magnitude * 10 + (text[i] - u'0'), 1LL << 32);
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

// Outside strings the printer writes no white space; inside them every byte below 0x20 is
// escaped, so no control byte may appear anywhere.
bool IsCompact(const char* json) {
    bool inString = false;
    for (const char* p = json; *p != '\0'; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        if (b < 0x20) {
            return false;
        }
        if (inString) {
            if (b == '\\') {
                if (p[1] == '\0') {
                    return false;
                }
                ++p;
            } else if (b == '"') {
                inString = false;
            }
        } else if (b == '"') {
            inString = true;
        } else if (b == ' ') {
            return false;
        }
    }
    return !inString;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    FuzzSelectCodePage((data[0] & 1) != 0);
    const std::vector<std::u16string> texts = FuzzBytesToTexts(data + 1, size - 1, true);

    FixedColumn column;
    for (std::size_t i = 0; i < texts.size() && i < SETTING_COUNT; ++i) {
        column.cells[i + 1] = texts[i];
    }
    const SettingCatalogue& items = Catalogue();
    std::vector<std::size_t> truncated;
    const MallocText request = BuildSaveRequest(items, column, &truncated);
    FUZZ_CHECK(request != nullptr);
    FUZZ_CHECK(IsCompact(request.get()));

    const JsonTree tree(cJSON_Parse(request.get()));
    FUZZ_CHECK(cJSON_IsObject(tree.get()));
    // Printing what was read gives back the same bytes: nothing odd about the form.
    const MallocText reprinted(cJSON_PrintUnformatted(tree.get()));
    FUZZ_CHECK(reprinted != nullptr && std::strcmp(reprinted.get(), request.get()) == 0);

    const cJSON* member = tree->child;
    FUZZ_CHECK(member != nullptr && std::strcmp(member->string, "cmd") == 0);
    FUZZ_CHECK(cJSON_IsNumber(member) && member->valuedouble == CMD_SAVE);

    std::vector<std::size_t> expectTruncated;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CSettingItem& item = *items[i];
        const std::u16string& cell = column.cells[i + 1];
        member = member->next;
        FUZZ_CHECK(member != nullptr && std::strcmp(member->string, item.key) == 0);
        switch (item.type) {
            case ST_NUMBER:
            case ST_OPTION_VALUE:
                FUZZ_CHECK(cJSON_IsNumber(member));
                FUZZ_CHECK(member->valuedouble == ReferenceDecimal(cell));
                break;
            case ST_OPTION_INDEX: {
                std::size_t index = 0;
                for (std::size_t k = item.options.size(); k-- > 0;) {
                    if (item.options[k] == cell) {
                        index = k;
                        break;
                    }
                }
                FUZZ_CHECK(cJSON_IsNumber(member));
                FUZZ_CHECK(member->valuedouble == static_cast<double>(index));
                break;
            }
            default: {
                FUZZ_CHECK(item.type == ST_TEXT && cJSON_IsString(member));
                // The conversion reads the cell as a NUL-terminated text.
                const std::u16string sent = cell.substr(0, cell.find(u'\0'));
                const AnsiText expected = WideToAnsi(sent, TEXT_BUFFER_BYTES);
                FUZZ_CHECK(expected.bytes.size() < TEXT_BUFFER_BYTES);
                FUZZ_CHECK(expected.bytes == member->valuestring);
                if (expected.truncated) {
                    expectTruncated.push_back(i);
                }
                break;
            }
        }
    }
    FUZZ_CHECK(member->next == nullptr);
    FUZZ_CHECK(truncated == expectTruncated);
    return 0;
}
