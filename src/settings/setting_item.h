#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// How a parameter's value travels between the value cell and the unit.
enum SettingType : std::int32_t {
    ST_NUMBER = 0,
    ST_TEXT = 1,
    ST_OPTION_INDEX = 2,
    ST_OPTION_VALUE = 3,
};

// The kind of value cell the grid creates for a parameter.
enum class CellClass {
    CGridCell,         // plain text editor
    CGridCellNumeric,  // digits only
    CGridCellCombo,    // option list with an editable field
    CGridCellCustom,   // opens the escaped-text editor
};

// Colours are 0x00BBGGRR, red in the low byte, as Windows colour values are.
using ColorRef = std::uint32_t;
inline constexpr ColorRef ROW_BLUE = 0x00FDECE3;
inline constexpr ColorRef ROW_GREEN = 0x00E3F9EC;
inline constexpr ColorRef ROW_ORANGE = 0x00DFEEFF;

constexpr int ColorRefRed(ColorRef c) {
    return static_cast<int>(c & 0xFF);
}
constexpr int ColorRefGreen(ColorRef c) {
    return static_cast<int>((c >> 8) & 0xFF);
}
constexpr int ColorRefBlue(ColorRef c) {
    return static_cast<int>((c >> 16) & 0xFF);
}

// Option texts of a choice parameter, in order.
class CStringArrayEx : public std::vector<std::u16string> {};

// Appends the segments of text cut at each separator; empty segments are skipped.
// Returns how many segments were appended.
int SplitString(CStringArrayEx& array, std::u16string text, std::u16string separator);

// One device parameter: its wire key, value kind, how it is shown, and its options.
class CSettingItem {
public:
    CSettingItem(const char* key, SettingType type, std::u16string label,
                 std::u16string explanation, CellClass cellClass, std::u16string optionText,
                 ColorRef rowColour);
    virtual ~CSettingItem() = default;

    char key[32] = {};
    std::int32_t type = ST_TEXT;
    std::u16string label;
    std::u16string explanation;
    CellClass cellClass = CellClass::CGridCell;
    CStringArrayEx options;
    char reservedText[256] = {};  // empty: no operation reads or writes it
    std::int32_t reservedNumber = 0;
    ColorRef rowColour = 0;
    // ST_NUMBER: the whole numbers the parameter may hold, limits included; the line's 32-bit
    // range unless the catalogue says less.
    std::int64_t minNumber = std::numeric_limits<std::int32_t>::min();
    std::int64_t maxNumber = std::numeric_limits<std::int32_t>::max();
};
