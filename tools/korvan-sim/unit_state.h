#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings/catalogue.h"

// A number parameter, or a text parameter kept as UTF-8.
using ParameterValue = std::variant<std::int32_t, std::string>;

// Longest text the unit stores, in code-page bytes: what the configuring tool can send.
inline constexpr std::size_t UNIT_TEXT_LIMIT = 63;

// How a faulty unit departs from a save request it accepts; keys of the catalogue.
struct SaveFaults {
    std::vector<std::string> keep;   // the old value stays
    std::vector<std::string> alter;  // stored as AlteredValue of what was sent
};

// A value of the parameter that differs from the one given and that the unit still accepts:
// a number plus one (minus one at the largest), the next option of a choice (wrapping; the
// first when the value is none of them), a text with "X" added, or, when its code-page bytes
// are already at UNIT_TEXT_LIMIT, with its last character replaced by "X" (by "Y" when it is
// an "X").
[[nodiscard]] ParameterValue AlteredValue(const CSettingItem& item, const ParameterValue& value);

// The unit's 22 parameters, keyed and typed by the catalogue.
class UnitParameters {
public:
    UnitParameters();  // factory defaults

    [[nodiscard]] const SettingCatalogue& Catalogue() const { return m_catalogue; }
    [[nodiscard]] const std::vector<ParameterValue>& Values() const { return m_values; }

    // Empty when the key is unknown or not a text.
    [[nodiscard]] std::string Text(std::string_view key) const;
    // 0 when the key is unknown or not a number.
    [[nodiscard]] std::int32_t Number(std::string_view key) const;

    // {"cmd":1, every parameter in catalogue order}, unformatted, texts in the code page.
    [[nodiscard]] std::string ReportPayload() const;

    // Checks a save request against the catalogue: every parameter present, of its JSON
    // type, in range, and a report that still fits a frame. Stores the values, as the faults
    // change them, only when all is well; otherwise returns what is wrong, one phrase per
    // problem.
    [[nodiscard]] std::vector<std::string> ApplySaveRequest(const cJSON* request,
                                                            const SaveFaults& faults = {});

    // The state file: one member per parameter, texts in UTF-8, formatted for people.
    [[nodiscard]] std::string StateJson() const;
    // Members that are missing keep their current value; returns an error text, empty when
    // the state was taken.
    [[nodiscard]] std::string LoadStateJson(std::string_view json);

private:
    [[nodiscard]] std::string ReportPayloadOf(const std::vector<ParameterValue>& values) const;

    SettingCatalogue m_catalogue;
    std::vector<ParameterValue> m_values;
};

enum class FileRead { Read, Missing, Failed };

// Reads a whole file; errorText says why when it is missing or unreadable.
[[nodiscard]] FileRead ReadWholeFile(const std::string& path, std::string& content,
                                     std::string& errorText);

// Replaces the file in one step (temporary file in the same folder, then rename), so a crash
// leaves either the old or the new state.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::string_view content,
                                       std::string& errorText);
