/*
 * Runs a shared table of values through the core and compares the values and the session line with
 * what each row expects. A row takes one of three ways: a parameter file is read, a typed text is
 * checked, or a device report is applied to a column held in memory. The active code page is
 * shared by the whole process, so each row sets its own and the test ends by setting UTF-8. A
 * second test looks at control characters alone, with their position and name.
 */
#include <gtest/gtest.h>

#include <string>

#include "link/cell_value.h"
#include "link/device_messages.h"
#include "link/parameter_file.h"
#include "platform/code_page.h"
#include "platform/utf8_text.h"
#include "settings/catalogue.h"
#include "support/value_cases.h"

namespace {

// Keeps the cells in a vector for ApplyReport to fill. Rows count from 1, so catalogue entry 0 is
// row 1 and lands in texts[0].
class Column : public ValueColumn {
public:
    explicit Column(std::size_t rows) : texts(rows) {}
    bool SetValueText(int row, const std::u16string& text) override {
        // Row 0 would turn into a huge index, and at() then throws instead of writing outside the
        // vector.
        texts.at(static_cast<std::size_t>(row - 1)) = text;
        return true;
    }
    std::u16string GetValueText(int row) const override {
        return texts.at(static_cast<std::size_t>(row - 1));
    }
    void RefreshGrid() override {}
    std::vector<std::u16string> texts;
};

// The names are compared with the problem column of the table, so their spelling must match it.
// Without a default branch a compiler can warn when a new enumerator has no name here.
const char* ProblemName(ParameterFileProblem problem) {
    switch (problem) {
        case ParameterFileProblem::None:
            return "None";
        case ParameterFileProblem::NotJson:
            return "NotJson";
        case ParameterFileProblem::NotThisFormat:
            return "NotThisFormat";
        case ParameterFileProblem::NewerVersion:
            return "NewerVersion";
        case ParameterFileProblem::UnknownKey:
            return "UnknownKey";
        case ParameterFileProblem::DuplicateKey:
            return "DuplicateKey";
        case ParameterFileProblem::NotWholeNumber:
            return "NotWholeNumber";
        case ParameterFileProblem::OutOfRange:
            return "OutOfRange";
        case ParameterFileProblem::NotAnOption:
            return "NotAnOption";
        case ParameterFileProblem::LabelMismatch:
            return "LabelMismatch";
        case ParameterFileProblem::NotText:
            return "NotText";
        case ParameterFileProblem::NotUtf8:
            return "NotUtf8";
        case ParameterFileProblem::BadEscape:
            return "BadEscape";
        case ParameterFileProblem::TextTooLong:
            return "TextTooLong";
        case ParameterFileProblem::NotInCodePage:
            return "NotInCodePage";
        case ParameterFileProblem::ControlCharacter:
            return "ControlCharacter";
    }
    return "?";
}

std::size_t IndexOf(const SettingCatalogue& items, const std::string& key) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (key == items[i]->key) {
            return i;
        }
    }
    // Records a failure but does not stop the test; the caller goes on with entry 0, so the
    // catalogue must not be empty.
    ADD_FAILURE() << "no parameter " << key;
    return 0;
}

// The core's own answer to every row of the faces' table: the faces only show it.
TEST(ValueRulesTest, TheCoreGivesEveryRowItsOutcome) {
    std::string why;
    const std::vector<ValueCase> cases = LoadValueCases(KORVAN_VALUE_CASES, &why);
    // Without this check a table that failed to load would run no rows and pass.
    ASSERT_FALSE(cases.empty()) << why;
    SettingCatalogue items;
    AppendSettingCatalogue(items);
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the row's text is converted or checked, because the setting of the previous
        // row is still active.
        ASSERT_TRUE(SetActiveCodePage(c.codePage));
        std::map<std::string, std::string> values;
        std::string line;
        if (c.isFile) {
            const ParameterFileContents contents = ReadParameterFile(items, c.fileBytes);
            EXPECT_EQ(ProblemName(contents.error.problem),
                      c.accepted ? std::string("None") : c.problem);
            if (!c.accepted) {
                EXPECT_EQ(contents.error.key, c.key);
                // A file is taken whole or not at all: one bad entry leaves no values, not even
                // those read before it.
                EXPECT_TRUE(contents.values.empty());
            }
            // The reader gives catalogue indexes, which are turned back into keys to compare with
            // the table.
            for (const auto& [index, text] : contents.values) {
                values[items[index]->key] = Utf16ToUtf8(text);
            }
            line =
                Utf16ToUtf8(FormatSessionLine(c.accepted ? ImportedSerialNumberLine(contents, u"")
                                                         : ParameterFileErrorLine(contents.error)));
        } else if (c.isTyped) {
            const CSettingItem& item = *items[IndexOf(items, c.cellKey)];
            const CellValueCheck check = CheckCellValue(item, Utf8ToUtf16(c.typed));
            EXPECT_EQ(check.problem == CellValueProblem::None, c.accepted);
            line = Utf16ToUtf8(FormatSessionLine(CellValueProblemLine(check, item.label)));
            // An accepted text is itself the value, so the row's expected values must repeat what
            // was typed.
            if (c.accepted) {
                values[c.cellKey] = c.typed;
            }
        } else {
            // Owns the whole report, added items included, and also frees it when an ASSERT leaves
            // the function early.
            std::unique_ptr<cJSON, decltype(&cJSON_Delete)> report(cJSON_CreateObject(),
                                                                   cJSON_Delete);
            cJSON_AddNumberToObject(report.get(), "cmd", 1);
            for (const auto& [key, text] : c.report) {
                cJSON_AddStringToObject(report.get(), key.c_str(), text.c_str());
            }
            // A new column for each row, so that no text of an earlier report can pass for this
            // one's.
            Column column(items.size());
            ASSERT_TRUE(ApplyReport(report.get(), items, column));
            for (const auto& [key, text] : c.report) {
                const std::u16string value = column.texts[IndexOf(items, key)];
                values[key] = Utf16ToUtf8(value);
            }
        }
        // The report branch writes no line, so a report row must expect an empty one.
        EXPECT_EQ(line, c.line);
        // A refused row is judged by its flag, problem and line alone; its values are not
        // compared.
        if (c.accepted) {
            EXPECT_EQ(values, c.values);
            // A cell shows its value as it is unless the row says how it shows it.
            for (const auto& [key, value] : c.values) {
                // Only exceptions are listed under shown; a key that is absent there must be
                // displayed exactly as its value.
                const auto shown = c.shown.find(key);
                EXPECT_EQ(Utf16ToUtf8(CellShownText(Utf8ToUtf16(value))),
                          shown != c.shown.end() ? shown->second : value)
                    << key;
            }
        }
    }
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
}

}  // namespace

namespace {

// Where the control is found and how it is named, past characters of two UTF-16 units; an
// escaped text keeps its controls, and a text without one is shown as it is, backslashes too.
TEST(ValueRulesTest, AControlIsFoundWhereTheEditorsCountIt) {
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    const struct {
        std::u16string text;
        // Counts UTF-16 units from 1. In the third row the emoji takes units 1 and 2 and x takes
        // 3, so the control is at 4.
        std::size_t position;  // 0: no control
        const char* named;
    } cases[] = {
        {u"a\u0085b", 2, "\\C2\\85"},
        {u"a\u2028", 2, "\\E2\\80\\A8"},
        {u"\U0001F600x\u202E", 4, "\\E2\\80\\AE"},
        {u"a\x7F", 2, "\\7F"},
        {u"tab\there", 4, "\\09"},
        {u"\U0001F600 a\\b", 0, ""},
    };
    for (const auto& c : cases) {
        // False marks the text as not escaped. The same text is checked again with true below, and
        // then its control must be accepted.
        const CellValueCheck check = CheckCellText(c.text, false);
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        if (c.position == 0) {
            EXPECT_EQ(check.problem, CellValueProblem::None);
            // The row with a backslash shows that nothing is doubled when there is no control to
            // escape.
            EXPECT_EQ(CellShownText(c.text), c.text);
            continue;
        }
        EXPECT_EQ(check.problem, CellValueProblem::ControlCharacter);
        EXPECT_EQ(check.position, c.position);
        // The character is named by its UTF-8 bytes, so U+0085 gives \C2\85 and not \85.
        EXPECT_EQ(Utf16ToUtf8(check.character), c.named);
        EXPECT_EQ(CheckCellText(c.text, true).problem, CellValueProblem::None);
    }
}

}  // namespace
