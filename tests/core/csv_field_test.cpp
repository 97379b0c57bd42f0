#include "escape/csv_field.h"

#include <gtest/gtest.h>

#include <string>

TEST(CsvField, FormulasOpenAsTextAndOtherCellsAsTheyAre) {
    struct Case {
        std::string text;
        std::string field;
    };
    const Case cases[] = {
        {"KV2026000123", "KV2026000123"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {" edge", "\" edge\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"'+1\""},
        {"-1", "\"'-1\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\tx\""},
        // The full-width forms of = + - @, read as formulas by East Asian spreadsheets.
        {"\xEF\xBC\x9D"
         "1+1",
         "\"'\xEF\xBC\x9D"
         "1+1\""},
        {"\xEF\xBC\x8B"
         "1",
         "\"'\xEF\xBC\x8B"
         "1\""},
        {"\xEF\xBC\x8D"
         "1",
         "\"'\xEF\xBC\x8D"
         "1\""},
        {"\xEF\xBC\xA0"
         "SUM",
         "\"'\xEF\xBC\xA0"
         "SUM\""},
        // Other full-width text, and a full-width sign inside a cell, stay as they are.
        {"\xEF\xBC\xA1"
         "PN",
         "\xEF\xBC\xA1"
         "PN"},
        {"a\xEF\xBC\x9D"
         "b",
         "a\xEF\xBC\x9D"
         "b"},
        {"物联网专线", "物联网专线"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvField(c.text), c.field) << c.text;
    }
}
