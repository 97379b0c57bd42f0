#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings/catalogue.h"

inline constexpr char HANDSHAKE_TEXT[] = "++KORVAN++";
inline constexpr std::size_t HANDSHAKE_LENGTH = sizeof(HANDSHAKE_TEXT) - 1;  // 10, no NUL

inline constexpr int CMD_REPORT = 1;
inline constexpr int CMD_SAVE = 2;
inline constexpr int CMD_TRACE = 255;

inline constexpr char16_t TRACE_PREFIX[] = u"TRACE:";

// The grid's value column as the messages see it; rows count from 1 for catalogue item 0.
class ValueColumn {
public:
    virtual ~ValueColumn() = default;
    virtual bool SetValueText(int row, const std::u16string& text) = 0;
    [[nodiscard]] virtual std::u16string GetValueText(int row) const = 0;
    virtual void RefreshGrid() = 0;
};

struct JsonDeleter {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using JsonTree = std::unique_ptr<cJSON, JsonDeleter>;

struct MallocDeleter {
    void operator()(void* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocDeleter>;

// Reads a decimal integer as wcstol does with base 10: white space, sign, digits; 0 without
// digits; clamped to the 32-bit range.
[[nodiscard]] std::int32_t ParseDecimal(std::u16string_view text);

// The save request: {"cmd":2, then every catalogue key in order}, unformatted.
// truncatedItems, when given, receives the index of every item whose text was cut to fit.
// Null when memory runs out or a text could not be converted to the code page (then
// conversionFailed, when given, is set); a request is never sent with a member missing or
// a text left blank.
[[nodiscard]] MallocText BuildSaveRequest(const SettingCatalogue& items, const ValueColumn& grid,
                                          std::vector<std::size_t>* truncatedItems = nullptr,
                                          bool* conversionFailed = nullptr);

// Parses a received text; null when it is null or not JSON.
[[nodiscard]] JsonTree ParseDeviceText(const char* text);

// A member's integer value: numbers truncated toward zero (clamped to 32 bits), true is 1,
// anything else or a missing member is 0. Names match without regard to ASCII case.
[[nodiscard]] std::int32_t JsonMemberInt(const cJSON* object, const char* name);

// A member's string bytes; empty when missing or not a string.
[[nodiscard]] std::string JsonMemberString(const cJSON* object, const char* name);

// Writes every catalogue row's value cell from a report, refreshing after each row. False, with
// the grid left as it was, when a text could not be converted from the code page: a blank in
// its place would be taken for the unit's value.
[[nodiscard]] bool ApplyReport(const cJSON* report, const SettingCatalogue& items,
                               ValueColumn& grid);

// A unit's bytes as text for a log line, at most bufferUnits - 1 units: converted from the code
// page, or, where the converter fails, ASCII as it is and U+FFFD for every other byte, so that
// what the unit said is never shown as nothing.
[[nodiscard]] std::u16string LoggedAnsiText(std::string_view bytes, std::size_t bufferUnits);

// "TRACE:" followed by the message's "trace" text.
[[nodiscard]] std::u16string TraceText(const cJSON* message);
