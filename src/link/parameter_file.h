#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/configuration_session.h"
#include "settings/catalogue.h"

// A parameter file: UTF-8 JSON that a person can read and edit, independent of the PC's code
// page. The window's export and import and the command line share it.
inline constexpr char PARAMETER_FILE_FORMAT[] = "korvan-parameters";
inline constexpr int PARAMETER_FILE_VERSION = 1;

// The file text for the given value texts (one per catalogue item, as the grid shows them):
// format, version, the time ("2026-12-14T09:30:00+08:00") and the unit's serial number, then
// the parameters under their wire keys; numbers and the two baud rates as numbers, the
// pass-through mode as its index with its label beside it.
[[nodiscard]] std::string WriteParameterFile(const SettingCatalogue& items,
                                             const std::vector<std::u16string>& values,
                                             const std::string& isoTime);

enum class ParameterFileProblem {
    None,
    NotJson,         // not valid JSON, or not an object
    NotThisFormat,   // no or another format marker
    NewerVersion,    // a version this program does not know
    UnknownKey,      // a key that is no parameter
    NotWholeNumber,  // a number parameter that is not a whole number
    OutOfRange,      // a whole number outside the cell's range
    NotAnOption,     // a choice that is not one of the cell's options
    NotText,         // a text parameter that is not a string
    BadEscape,       // an escaped text that fails the notation check
};

struct ParameterFileError {
    ParameterFileProblem problem = ParameterFileProblem::None;
    std::string key;           // the parameter's wire key, when the problem has one
    std::size_t position = 0;  // BadEscape: 1-based position of the first bad character
};

struct ParameterFileContents {
    ParameterFileError error;  // problem None when the file was taken
    // Value texts as the grid shows them, by catalogue item; only the keys the file holds.
    std::vector<std::pair<std::size_t, std::u16string>> values;
    // The serial number the file came from (never imported); empty when it has none.
    std::u16string serialNumber;
};

// Reads a file's text; refuses it whole on the first problem. The serial number is returned
// apart and never among the values.
[[nodiscard]] ParameterFileContents ReadParameterFile(const SettingCatalogue& items,
                                                      std::string_view fileText);

// The log line that names the key and the reason, in the window's words.
[[nodiscard]] SessionLine ParameterFileErrorLine(const ParameterFileError& error);
