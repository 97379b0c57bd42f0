/*
 * Checks how escaped text is split into typed pieces, and that the split agrees with the separate
 * validity check. The reader returns only the pieces before a malformed sequence and no error, so
 * the first test compares exact pieces, while the second adds up the units they cover and compares
 * that with the position the check reports.
 */
#include "escape/escape_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escape/escape_notation.h"

namespace {

using Kind = EscapePieceKind;

struct ReadingCase {
    std::u16string text;
    std::vector<EscapePiece> pieces;
};

// Compares all three fields whatever the kind, so an expected piece must also give the unused
// ones: empty text for an escape, byte 0 for anything but a byte.
bool Same(const std::vector<EscapePiece>& a, const std::vector<EscapePiece>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].text != b[i].text || a[i].byte != b[i].byte) {
            return false;
        }
    }
    return true;
}

TEST(EscapeReadingTest, ReadsEachSequenceAndStopsAtTheFirstMalformedOne) {
    const ReadingCase cases[] = {
        {u"", {}},
        {u"cmnet", {{Kind::Text, u"cmnet", 0}}},
        {u"a\\\\b", {{Kind::Text, u"a", 0}, {Kind::Backslash, {}, 0}, {Kind::Text, u"b", 0}}},
        {u"\\r\\n", {{Kind::CarriageReturn, {}, 0}, {Kind::LineFeed, {}, 0}}},
        {u"id=\\s;\\m;\\i",
         {{Kind::Text, u"id=", 0},
          {Kind::SerialNumber, {}, 0},
          {Kind::Text, u";", 0},
          {Kind::Imsi, {}, 0},
          {Kind::Text, u";", 0},
          {Kind::Ccid, {}, 0}}},
        // Two hexadecimal digits of either case; a letter sequence wins over the digits.
        {u"\\07\\fF\\00", {{Kind::Byte, {}, 7}, {Kind::Byte, {}, 255}, {Kind::Byte, {}, 0}}},
        {u"心跳\\0d", {{Kind::Text, u"心跳", 0}, {Kind::Byte, {}, 13}}},
        // Malformed: what comes before is read, nothing after.
        {u"ab\\", {{Kind::Text, u"ab", 0}}},
        {u"x\\0", {{Kind::Text, u"x", 0}}},
        {u"\\zq", {}},
        {u"a\\r\\g0\\n", {{Kind::Text, u"a", 0}, {Kind::CarriageReturn, {}, 0}}},
        {u"\\0g", {}},
    };
    // The loop variable has to be a reference: the failure message subtracts the array's start
    // from its address to get the case index.
    for (const ReadingCase& c : cases) {
        const std::vector<EscapePiece> pieces = ReadEscapedText(c.text);
        EXPECT_TRUE(Same(pieces, c.pieces))
            << "case " << (&c - cases) << ": " << pieces.size() << " pieces";
    }
}

// The reading and the check agree: a text reads to its end exactly when the check passes, and
// a malformed one reads up to the position the check names.
TEST(EscapeReadingTest, ReadsAsFarAsTheCheckAccepts) {
    const std::u16string texts[] = {u"",     u"abc",    u"\\r\\n",  u"a\\",      u"\\1",
                                    u"\\1x", u"\\\\\\", u"a\\s\\q", u"\\FF\\fg", u"中\\i文\\"};
    for (const std::u16string& text : texts) {
        std::size_t consumed = 0;
        for (const EscapePiece& piece : ReadEscapedText(text)) {
            // Units each piece took in the source: a byte is a backslash and two digits, the other
            // escapes are a backslash and one character.
            consumed += piece.kind == Kind::Text   ? piece.text.size()
                        : piece.kind == Kind::Byte ? 3
                                                   : 2;
        }
        const int error = ValidateEscapedText(text);
        if (error == 0) {
            EXPECT_EQ(consumed, text.size()) << "text of " << text.size() << " units";
        } else {
            // The position counts from 1, so one less is the number of units before the bad
            // backslash. In "a\s\q" the pieces cover 1 + 2 = 3 units and the check reports 4.
            EXPECT_EQ(consumed, static_cast<std::size_t>(error - 1))
                << "text of " << text.size() << " units";
        }
    }
}

}  // namespace
