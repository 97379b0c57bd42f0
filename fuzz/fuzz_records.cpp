// Any values to a record row, and the row read back by an RFC 4180 reader written here: the
// same number of fields, each field what was given (the unit's serial number as shown, the
// rest as they are), and no cell a spreadsheet would evaluate: one that begins like a formula
// comes back with the apostrophe that makes it text.
//
// Input: texts in the fuzz_input.h encoding, separated by 0xFF: the port, the message, the
// serial number, then a value for each item of the catalogue; a first byte picks whether the
// save was written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/record_row.h"
#include "escape/shown_text.h"
#include "fuzz_input.h"
#include "platform/utf8_text.h"
#include "settings/catalogue.h"

namespace {

// Fields of CRLF-ended rows; false when the text is not well-formed CSV.
bool ParseCsv(const std::string& text, std::vector<std::vector<std::string>>& rows) {
    rows.clear();
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool wasQuoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            if (!field.empty() || wasQuoted) {
                return false;  // a quotation mark inside an unquoted field
            }
            quoted = wasQuoted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
            wasQuoted = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::move(field));
            field.clear();
            wasQuoted = false;
            rows.push_back(std::move(row));
            row.clear();
            ++i;
        } else if (c == '\r' || c == '\n' || wasQuoted) {
            return false;  // a bare line break, or text after a closing quotation mark
        } else {
            field += c;
        }
    }
    return !quoted && field.empty() && row.empty();
}

bool LooksLikeFormula(const std::string& cell) {
    return !cell.empty() && std::string("=+-@\t\r").find(cell.front()) != std::string::npos;
}

// What a field should read back as.
std::string AsWritten(const std::string& value) {
    return IsFormulaCell(value) ? "'" + value : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SettingCatalogue items = [] {
        SettingCatalogue c;
        AppendSettingCatalogue(c);
        return c;
    }();
    if (size == 0) {
        return 0;
    }
    std::vector<std::u16string> texts = FuzzBytesToTexts(data + 1, size - 1, true);
    texts.resize(3 + items.size());
    UnitResult result;
    result.saveWritten = (data[0] & 1) != 0;
    result.port = Utf16ToUtf8(texts[0]);
    result.message = Utf16ToUtf8(texts[1]);
    result.serialNumber = texts[2];
    result.result = "verified";
    result.finishedAt = "2026-12-14T09:30:00+08:00";
    result.sent.assign(texts.begin() + 3, texts.end());

    const std::string header = RecordHeader(items);
    const std::string row = RecordRow(items, result);
    std::vector<std::vector<std::string>> rows;
    FUZZ_CHECK(ParseCsv(header + row, rows));
    FUZZ_CHECK(rows.size() == 2);
    FUZZ_CHECK(rows[0].size() == rows[1].size());
    const std::vector<std::string>& fields = rows[1];
    FUZZ_CHECK(fields[1] == AsWritten(result.port));
    FUZZ_CHECK(fields[2] == AsWritten(Utf16ToUtf8(ShownText(result.serialNumber))));
    FUZZ_CHECK(fields[7] == AsWritten(result.message));
    for (const std::string& cell : fields) {
        FUZZ_CHECK(!LooksLikeFormula(cell));
    }
    // Any single value, on its own, reads back the same way.
    for (const std::u16string& text : texts) {
        const std::string value = Utf16ToUtf8(text);
        FUZZ_CHECK(ParseCsv(CsvField(value) + "\r\n", rows));
        FUZZ_CHECK(rows.size() == 1 && rows[0].size() == 1);
        FUZZ_CHECK(rows[0][0] == AsWritten(value));
    }
    return 0;
}
