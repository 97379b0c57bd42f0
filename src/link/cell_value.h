#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/configuration_session.h"
#include "settings/setting_item.h"

// Whether a value may stand in a parameter's cell, whoever brings it: the window's editors,
// the page's, a parameter file. Every face asks here and shows the answer; none checks on
// its own, so a value is taken or refused alike everywhere.
enum class CellValueProblem {
    None,
    NotWholeNumber,    // a number cell's text that is not plain decimal digits, or out of range
    BadEscape,         // an escaped text that fails the notation check
    ControlCharacter,  // in a plain text, a character a one-line cell cannot show as it is
    TooLong,           // more than the unit's 63 bytes in the line's code page
    NotInCodePage,     // a character the line's code page cannot carry
};

struct CellValueCheck {
    CellValueProblem problem = CellValueProblem::None;
    // BadEscape, ControlCharacter, NotInCodePage: 1-based position of the character (UTF-16
    // units, as the editors count); TooLong: the text's bytes in the code page.
    std::size_t position = 0;
    // ControlCharacter: the character as ShownText writes it; NotInCodePage: the character.
    std::u16string character;
    std::int64_t low = 0;  // NotWholeNumber: the cell's range
    std::int64_t high = 0;
};

[[nodiscard]] CellValueCheck CheckCellValue(const CSettingItem& item, std::u16string_view text);

// Only the text rules (the notation when escaped, control characters, the line), for a text
// that is no number: the escaped-text editor and a parameter file's texts.
[[nodiscard]] CellValueCheck CheckCellText(std::u16string_view text, bool escaped);

// How a cell shows a value: as it is, or, when it holds a character a one-line cell cannot
// show as it is (a unit may report one), all of it as ShownText writes it, so that the user
// sees what the unit holds. The value itself stays, and Save sends it unchanged.
[[nodiscard]] std::u16string CellShownText(std::u16string_view value);

// Why the value was refused, as one line in the faces' words (translated like the session's
// lines), label being the parameter's; the template is empty when there is no problem.
[[nodiscard]] SessionLine CellValueProblemLine(const CellValueCheck& check,
                                               const std::u16string& label);
