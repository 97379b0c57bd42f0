#pragma once

#include <string>
#include <string_view>

// One field of a record (RFC 4180, UTF-8), quoted when it holds a comma, a quotation mark, a line
// break or edge spaces. One that a spreadsheet would take for a formula (it begins with =, +, -, @,
// their full-width forms, a tab or a CR) is quoted with an apostrophe before it, so it is opened
// as the text it is.
[[nodiscard]] std::string CsvField(std::string_view text);
[[nodiscard]] bool IsFormulaCell(std::string_view text);
