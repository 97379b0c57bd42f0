#include "link/cell_value.h"

#include "escape/escape_notation.h"
#include "escape/shown_text.h"
#include "platform/code_page.h"
#include "platform/utf8_text.h"

namespace {

std::u16string Decimal(std::int64_t value) {
    const std::string text = std::to_string(value);
    return {text.begin(), text.end()};
}

// Plain digits only: a sign, a space or a leading zero would be shown in the cell but not
// sent (the line carries the number), so what the user sees would not be what the unit gets.
bool IsPlainDecimal(std::u16string_view text) {
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == u'0')) {
        return false;
    }
    for (const char16_t unit : text) {
        if (unit < u'0' || unit > u'9') {
            return false;
        }
    }
    return true;
}

std::int64_t DecimalValue(std::u16string_view text) {
    std::int64_t value = 0;
    for (const char16_t unit : text) {
        value = value * 10 + (unit - u'0');
    }
    return value;
}

}  // namespace

CellValueCheck CheckCellText(std::u16string_view text, bool escaped) {
    CellValueCheck check;
    if (escaped) {
        if (const int position = ValidateEscapedText(text); position != 0) {
            check.problem = CellValueProblem::BadEscape;
            check.position = static_cast<std::size_t>(position);
            return check;
        }
    }
    // A line break, a terminal escape or a bidirectional control cannot stand in a one-line
    // cell as it is: an editor would drop it or the row would read otherwise than it is sent.
    // An escaped text may hold one: its editor reads the text out piece by piece, and its
    // cell shows it in the unit's own notation, which means the same to the unit.
    for (std::size_t i = 0; !escaped && i < text.size(); ++i) {
        const std::size_t length =
            IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]) ? 2 : 1;
        const char32_t code =
            length == 2 ? 0x10000 + ((char32_t{text[i]} - 0xD800) << 10) + (text[i + 1] - 0xDC00)
                        : char32_t{text[i]};
        if (IsShownEscaped(code)) {
            check.problem = CellValueProblem::ControlCharacter;
            check.position = i + 1;
            check.character = ShownText(text.substr(i, length));
            return check;
        }
        i += length - 1;
    }
    const LineTextCheck line = CheckLineText(text);
    switch (line.problem) {
        case LineTextProblem::None:
            break;
        case LineTextProblem::TooLong:
            check.problem = CellValueProblem::TooLong;
            check.position = line.bytes;
            break;
        case LineTextProblem::NotInCodePage:
            check.problem = CellValueProblem::NotInCodePage;
            check.position = line.position;
            check.character = line.character;
            break;
    }
    return check;
}

std::u16string CellShownText(std::u16string_view value) {
    const CellValueCheck check = CheckCellText(value, false);
    if (check.problem == CellValueProblem::ControlCharacter) {
        return ShownText(value);
    }
    return std::u16string(value);
}

CellValueCheck CheckCellValue(const CSettingItem& item, std::u16string_view text) {
    if (item.type == ST_NUMBER) {
        CellValueCheck check;
        if (!IsPlainDecimal(text) || DecimalValue(text) < item.minNumber ||
            DecimalValue(text) > item.maxNumber) {
            check.problem = CellValueProblem::NotWholeNumber;
            check.low = item.minNumber;
            check.high = item.maxNumber;
        }
        return check;
    }
    return CheckCellText(text, item.cellClass == CellClass::CGridCellCustom);
}

SessionLine CellValueProblemLine(const CellValueCheck& check, const std::u16string& label) {
    const auto position = Decimal(static_cast<std::int64_t>(check.position));
    switch (check.problem) {
        case CellValueProblem::None:
            break;
        case CellValueProblem::NotWholeNumber:
            return {"%1应为 %2 到 %3 之间的整数。",
                    {label, Decimal(check.low), Decimal(check.high)},
                    CatalogueTermArg(1)};
        case CellValueProblem::BadEscape:
            return {"第%1个字符处有误！", {position}};
        case CellValueProblem::ControlCharacter:
            return {"第%1个字符是控制字符 %2，单元格无法如实显示，不能作为参数内容！",
                    {position, check.character}};
        case CellValueProblem::TooLong:
            return {"内容有%1字节，设备最多收%2字节！",
                    {position, Decimal(static_cast<std::int64_t>(TEXT_BUFFER_BYTES - 1))}};
        case CellValueProblem::NotInCodePage: {
            const std::string name = ActiveCodePageName();
            return {"第%1个字符“%2”无法用 %3 编码发给设备！",
                    {position, check.character, std::u16string(name.begin(), name.end())}};
        }
    }
    return {"", {}};
}
