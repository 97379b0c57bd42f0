#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/configuration_session.h"
#include "settings/catalogue.h"

// A parameter file: UTF-8 JSON that a person can read and edit, independent of the PC's code
// page. The window's export and import and the command line share it.
//
//   {
//       "format":  "korvan-parameters",
//       "version": 1,
//       "time":    "2026-12-14T09:30:00+08:00",
//       "sn":      "KV2026000123",
//       "ap":      "cmnet",
//       "port0":   5000,
//       ...
//       "rsopt":   1,
//       "rsopt_label": "透传RS232",
//       "br232":   115200,
//       ...
//   }
//
// One flat object: the format marker, the version, the time of the export and the unit's
// serial number, then every parameter under its wire key in catalogue order. Numbers and the
// two baud rates are JSON numbers; a pass-through mode is its index, with the option's text
// under "<key>_label" for the reader. Texts are JSON strings in UTF-8, escapes of the unit's
// notation written as they are ("\\r\\n" in the file is backslash, r, backslash, n).
inline constexpr char PARAMETER_FILE_FORMAT[] = "korvan-parameters";
inline constexpr int PARAMETER_FILE_VERSION = 1;
// The member that holds an option index's text beside the index: key followed by this.
inline constexpr char PARAMETER_FILE_LABEL_SUFFIX[] = "_label";

// The whole numbers a number parameter may hold, as the catalogue gives them
// (CSettingItem::minNumber and maxNumber).
struct ParameterRange {
    std::int64_t low = 0;
    std::int64_t high = 0;
};

// The file text for the given value texts (one per catalogue item, as the grid shows them):
// format, version, the time ("2026-12-14T09:30:00+08:00") and the unit's serial number, then
// the parameters under their wire keys; numbers and the two baud rates as numbers (read from
// the cell as Save reads them), the pass-through mode as its index with its label beside it.
// Texts are written whole, also beyond the unit's 63 bytes, and end at a NUL as Save's do.
[[nodiscard]] std::string WriteParameterFile(const SettingCatalogue& items,
                                             const std::vector<std::u16string>& values,
                                             const std::string& isoTime);

enum class ParameterFileProblem {
    None,
    NotJson,         // not valid JSON, or not an object
    NotThisFormat,   // no or another format marker, or no usable version
    NewerVersion,    // a version this program does not know
    UnknownKey,      // a key that is no parameter
    DuplicateKey,    // a key given twice
    NotWholeNumber,  // a number parameter that is not a whole number
    OutOfRange,      // a whole number outside the cell's range
    NotAnOption,     // a choice that is not one of the cell's options
    LabelMismatch,   // an option index and its label that name different options
    NotText,         // a text parameter that is not a string
    NotUtf8,         // a text that is not UTF-8 (a file saved in another code page)
    BadEscape,       // an escaped text that fails the notation check
    TextTooLong,     // a text longer than the unit's 63 bytes in the line's code page
    NotInCodePage,   // a text with a character the line's code page cannot carry
    // A text with a control character (a line break, a terminal escape, a bidirectional
    // control) that a one-line cell cannot show as it is.
    ControlCharacter,
};

struct ParameterFileError {
    ParameterFileProblem problem = ParameterFileProblem::None;
    std::string key;       // the member's key as ShownText writes it, when the problem has one
    std::u16string label;  // the parameter's label, when the key is a parameter's
    // BadEscape, NotInCodePage, ControlCharacter: 1-based position of the first bad character
    // (UTF-16 units, as the editor counts); NotJson: 1-based line of the error, 0 when the file is
    // empty; TextTooLong: the text's length in bytes.
    std::size_t position = 0;
    // The value as the file gives it, in JSON and through ShownText (NotWholeNumber, ...).
    std::string found;
    ParameterRange range;     // OutOfRange
    std::u16string expected;  // NotAnOption: the choices; LabelMismatch: the index's option;
                              // NotInCodePage, ControlCharacter: the character, shown
};

struct ParameterFileContents {
    ParameterFileError error;  // problem None when the file was taken
    // Value texts as the grid shows them, by catalogue item, in catalogue order; only the
    // keys the file holds.
    std::vector<std::pair<std::size_t, std::u16string>> values;
    // The serial number the file came from (never imported); empty when it has none.
    std::u16string serialNumber;
    bool hasSerialNumber = false;
};

// Reads a file's text; refuses it whole on the first problem. The serial number is returned
// apart and never among the values.
[[nodiscard]] ParameterFileContents ReadParameterFile(const SettingCatalogue& items,
                                                      std::string_view fileText);

// The log line that names the key and the reason, in the window's words.
[[nodiscard]] SessionLine ParameterFileErrorLine(const ParameterFileError& error);

// The line that tells that an imported file came from another unit, its serial number as
// ShownText writes it (the file's text, never obeyed); the template is empty when the file
// names no unit or this one.
[[nodiscard]] SessionLine ImportedSerialNumberLine(const ParameterFileContents& contents,
                                                   std::u16string_view unitSerial);
