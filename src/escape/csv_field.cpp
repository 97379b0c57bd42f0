#include "escape/csv_field.h"

bool IsFormulaCell(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    if (std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        return true;
    }
    // Their full-width forms too (U+FF1D, U+FF0B, U+FF0D, U+FF20): spreadsheets in East Asian
    // locales read them as the ASCII ones.
    for (const std::string_view wide :
         {"\xEF\xBC\x9D", "\xEF\xBC\x8B", "\xEF\xBC\x8D", "\xEF\xBC\xA0"}) {
        if (text.starts_with(wide)) {
            return true;
        }
    }
    return false;
}

std::string CsvField(std::string_view text) {
    // A leading apostrophe is the spreadsheets' own mark for "text, not a formula".
    const bool formula = IsFormulaCell(text);
    const bool quote = formula || text.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quote) {
        return std::string(text);
    }
    std::string field = formula ? "\"'" : "\"";
    for (const char c : text) {
        field += c;
        if (c == '"') {
            field += '"';
        }
    }
    return field + "\"";
}
