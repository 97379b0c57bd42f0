#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "net/packet_splitter.h"
#include "net/packet_template.h"
#include "platform/code_page.h"

namespace {

const std::string kImsi = "460001234567890";
const std::string kCcid = "89860012345678901234";

struct MatchCase {
    std::u16string notation;
    std::string bytes;
    bool matches;
    UnitIdentity expected;  // when it matches
};

class TemplateMatchTest : public ::testing::TestWithParam<MatchCase> {
protected:
    void SetUp() override { ASSERT_TRUE(SetActiveCodePage("UTF-8")); }
};

TEST_P(TemplateMatchTest, CapturesTheWildcardsOrRefuses) {
    const MatchCase& c = GetParam();
    const PacketTemplate compiled(c.notation);
    const auto found = compiled.Match(c.bytes, {});
    ASSERT_EQ(found.has_value(), c.matches) << testing::PrintToString(c.bytes);
    if (found) {
        EXPECT_EQ(found->serialNumber, c.expected.serialNumber);
        EXPECT_EQ(found->imsi, c.expected.imsi);
        EXPECT_EQ(found->ccid, c.expected.ccid);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wildcards, TemplateMatchTest,
    ::testing::Values(
        MatchCase{u"REG\\s,\\m,\\i\\r\\n",
                  "REGKV2026000123," + kImsi + "," + kCcid + "\r\n",
                  true,
                  {"KV2026000123", kImsi, kCcid}},
        // The serial number takes what it can and still leaves the IMSI its 15 digits.
        MatchCase{u"\\s\\m", "KV12" + kImsi, true, {"KV12", kImsi, ""}},
        MatchCase{u"\\s\\m", "123" + kImsi, true, {"123", kImsi, ""}},
        MatchCase{u"ID\\m", "ID46000123456789", false, {}},     // 14 digits
        MatchCase{u"ID\\m", "ID4600012345678901", false, {}},   // 16 digits
        MatchCase{u"ID\\m.", "ID46000123456789A.", false, {}},  // a letter in it
        MatchCase{u"C\\i", "C8986001234567890123", true, {"", "", "8986001234567890123"}},
        MatchCase{u"C\\i", "C898600123456789012F", true, {"", "", "898600123456789012F"}},
        MatchCase{u"C\\i", "C898600123456789012345", false, {}},  // 21 characters
        MatchCase{u"C\\i", "C898600123456789012", false, {}},     // 18 characters
        MatchCase{u"S\\s", "S" + std::string(63, 'A'), true, {std::string(63, 'A'), "", ""}},
        MatchCase{u"S\\s", "S" + std::string(64, 'A'), false, {}},
        MatchCase{u"S\\s", "S", false, {}},
        MatchCase{u"S\\s", "SKV 1", false, {}},  // a space is no part of a serial number
        MatchCase{u"\\01\\FFx\\\\y", std::string("\x01\xFFx\\y", 5), true, {}},
        // A backslash that starts no sequence is sent, and matched, as it stands.
        MatchCase{u"a\\xb\\", "a\\xb\\", true, {}},
        MatchCase{u"心跳\\s", "心跳KV1", true, {"KV1", "", ""}},
        MatchCase{u"HB", "HB\r\n", false, {}}));

TEST(PacketTemplate, AKnownValueBindsItsWildcard) {
    const PacketTemplate heartbeat(u"HB\\s");
    const UnitIdentity known{"KV1", "", ""};
    EXPECT_TRUE(heartbeat.Match("HBKV1", known));
    EXPECT_FALSE(heartbeat.Match("HBKV2", known));
    EXPECT_EQ(heartbeat.Render(known), "HBKV1");
}

TEST(PacketTemplate, ScanTellsCompleteFromOpen) {
    const PacketTemplate boot(u"REG\\s");
    auto scan = boot.ScanPrefix("RE", {});
    EXPECT_TRUE(scan.open);
    EXPECT_TRUE(scan.complete.empty());
    scan = boot.ScanPrefix("REGKV1", {});
    EXPECT_TRUE(scan.open);  // the serial number may go on
    EXPECT_EQ(scan.complete, (std::vector<std::size_t>{4, 5, 6}));
    scan = boot.ScanPrefix("REGKV1\r\n", {});
    EXPECT_FALSE(scan.open);
    EXPECT_EQ(scan.complete, (std::vector<std::size_t>{4, 5, 6}));
    scan = boot.ScanPrefix("XREG", {});
    EXPECT_FALSE(scan.open);
    EXPECT_TRUE(scan.complete.empty());
}

TEST(PacketTemplate, LiteralsAreInTheUnitsCodePage) {
    ASSERT_TRUE(SetActiveCodePage("GBK"));
    const PacketTemplate heartbeat(u"心跳\\s");
    EXPECT_TRUE(heartbeat.Match("\xD0\xC4\xCC\xF8KV1", {}));
    EXPECT_FALSE(heartbeat.Match("心跳KV1", {}));
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
}

UnitTemplates Templates(std::u16string boot, std::u16string heartbeat, std::u16string inon = {},
                        std::u16string inoff = {}) {
    UnitTemplates t;
    t.byKind = {PacketTemplate(boot), PacketTemplate(heartbeat), PacketTemplate(inon),
                PacketTemplate(inoff)};
    return t;
}

std::string Kinds(const std::vector<Packet>& packets) {
    std::string kinds;
    for (const Packet& p : packets) {
        kinds += kinds.empty() ? "" : " ";
        switch (p.kind) {
            case PacketKind::Boot:
                kinds += "boot";
                break;
            case PacketKind::Heartbeat:
                kinds += "hb";
                break;
            case PacketKind::InputOn:
                kinds += "inon";
                break;
            case PacketKind::InputOff:
                kinds += "inoff";
                break;
            case PacketKind::Unknown:
                kinds += "?" + p.bytes;
                break;
        }
    }
    return kinds;
}

const std::string kBoot = "REGKV2026000123," + kImsi + "\r\n";

TEST(PacketSplitter, APacketSplitAcrossReadsComesOutWhenItsLastByteDoes) {
    const UnitTemplates t = Templates(u"REG\\s,\\m\\r\\n", u"HB\\s");
    PacketSplitter splitter(t);
    const std::string stream = kBoot + "HBKV2026000123";
    std::vector<Packet> all;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        std::vector<Packet> got = splitter.Feed(stream.substr(i, 1));
        if (i + 1 == kBoot.size()) {
            EXPECT_EQ(Kinds(got), "boot") << "at byte " << i;
        } else if (i + 1 == stream.size()) {
            EXPECT_EQ(Kinds(got), "hb") << "the bound heartbeat cannot grow: no pause needed";
        } else {
            EXPECT_TRUE(got.empty()) << "at byte " << i << ": " << Kinds(got);
        }
        all.insert(all.end(), got.begin(), got.end());
    }
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].identity.serialNumber, "KV2026000123");
    EXPECT_EQ(all[0].identity.imsi, kImsi);
    EXPECT_FALSE(splitter.Pending());
}

TEST(PacketSplitter, InterleavedUnitsKeepTheirOwnIdentityThroughReusedMemory) {
    // Splitters share their working memory and each keeps its templates bound to its own
    // unit: two units fed a byte at a time in turn, into vectors reused across reads, a long
    // packet before shorter ones split across reads, must each keep to its own serial number.
    const UnitTemplates t = Templates(u"REG\\s,\\m\\r\\n", u"HB\\s,\\r\\n");
    PacketSplitter a(t);
    PacketSplitter b(t);
    const std::string longBoot = "REGKV2026000123456789," + kImsi + "\r\n";
    const std::string streamA = longBoot + "HBKV2026000123456789,\r\nHBKV1,\r\n";
    const std::string streamB = "REGKV1," + kImsi + "\r\nHBKV1,\r\nHBKV2026000123456789,\r\n";
    std::vector<Packet> readA;
    std::vector<Packet> readB;
    std::vector<Packet> allA;
    std::vector<Packet> allB;
    for (std::size_t i = 0; i < std::max(streamA.size(), streamB.size()); ++i) {
        for (auto [splitter, stream, read, all] :
             {std::tuple{&a, &streamA, &readA, &allA}, std::tuple{&b, &streamB, &readB, &allB}}) {
            if (i >= stream->size()) {
                continue;
            }
            read->clear();
            splitter->Feed(std::string_view(*stream).substr(i, 1), *read);
            all->insert(all->end(), read->begin(), read->end());
        }
    }
    a.Flush(PacketSplitter::Quiet::Patience, allA);
    b.Flush(PacketSplitter::Quiet::Patience, allB);
    EXPECT_EQ(Kinds(allA), "boot hb ?HBKV1,\r\n");
    EXPECT_EQ(Kinds(allB), "boot hb ?HBKV2026000123456789,\r\n");
    ASSERT_EQ(allA.size(), 3U);
    ASSERT_EQ(allB.size(), 3U);
    EXPECT_EQ(allA[1].bytes, "HBKV2026000123456789,\r\n");
    EXPECT_EQ(allA[1].identity.serialNumber, "KV2026000123456789");
    EXPECT_EQ(allB[1].bytes, "HBKV1,\r\n");
    EXPECT_EQ(allB[1].identity.serialNumber, "KV1");
    EXPECT_EQ(allB[1].identity.imsi, kImsi);
}

TEST(PacketSplitter, TwoPacketsInOneReadAreTwoEvenWhenAWildcardCouldSwallowTheSecond) {
    // Without a line end the boot's serial number could run on into "HBKV1": the reading
    // with more packets, whose heartbeat carries the same serial number, wins.
    const UnitTemplates t = Templates(u"REG\\s", u"HB\\s");
    PacketSplitter splitter(t);
    const auto got = splitter.Feed("REGKV1HBKV1");
    EXPECT_EQ(Kinds(got), "boot hb");
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].identity.serialNumber, "KV1");
    EXPECT_EQ(got[0].bytes, "REGKV1");
    // Three heartbeats that came together.
    EXPECT_EQ(Kinds(splitter.Feed("HBKV1HBKV1HBKV1")), "hb hb hb");
}

TEST(PacketSplitter, AWildcardAtTheEndWaitsForThePause) {
    const UnitTemplates t = Templates(u"REG\\s", u"HB\\s");
    PacketSplitter splitter(t);
    EXPECT_TRUE(splitter.Feed("REGKV20").empty());
    EXPECT_TRUE(splitter.Feed("26").empty());
    const auto got = splitter.Flush(PacketSplitter::Quiet::Pause);
    EXPECT_EQ(Kinds(got), "boot");
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].identity.serialNumber, "KV2026");
}

TEST(PacketSplitter, ABegunPacketWaitsPastThePauseUntilThePatienceEnds) {
    const UnitTemplates t = Templates(u"REG\\s\\r\\n", u"HB\\s\\r\\n");
    PacketSplitter splitter(t);
    EXPECT_EQ(Kinds(splitter.Feed("REGKV1\r\nHBK")), "boot");
    EXPECT_TRUE(splitter.Flush(PacketSplitter::Quiet::Pause).empty());
    EXPECT_EQ(Kinds(splitter.Feed("V1\r\n")), "hb");
    EXPECT_TRUE(splitter.Feed("HBKV").empty());
    EXPECT_EQ(Kinds(splitter.Flush(PacketSplitter::Quiet::Patience)), "?HBKV");
}

TEST(PacketSplitter, BytesThatFitNoTemplateLeaveAtThePauseAfterThePacketsBeforeThem) {
    const UnitTemplates t = Templates(u"REG\\s\\r\\n", u"HB\\s");
    PacketSplitter splitter(t);
    EXPECT_EQ(Kinds(splitter.Feed("REGKV1\r\n")), "boot");
    EXPECT_TRUE(splitter.Feed("HBKV1\x1b[2J").empty());
    EXPECT_EQ(Kinds(splitter.Flush(PacketSplitter::Quiet::Pause)), "hb ?\x1b[2J");
    // Another unit's serial number in this unit's heartbeat is not its heartbeat.
    EXPECT_TRUE(splitter.Feed("HBKV2").empty());
    EXPECT_EQ(Kinds(splitter.Flush(PacketSplitter::Quiet::Pause)), "?HBKV2");
}

TEST(PacketSplitter, InputReportsAreTold) {
    const UnitTemplates t = Templates(u"REG\\s\\r\\n", u"HB", u"IN1", u"IN0");
    PacketSplitter splitter(t);
    EXPECT_EQ(Kinds(splitter.Feed("REGKV1\r\nIN1HBIN0")), "boot inon hb inoff");
}

TEST(PacketSplitter, AFloodWithoutABoundaryIsCutAtTheLimit) {
    const UnitTemplates t = Templates(u"REG\\s", u"HB\\s");
    PacketSplitter splitter(t);
    std::vector<Packet> got;
    for (int i = 0; i < 20 && got.empty(); ++i) {
        got = splitter.Feed(std::string(100, 'A'));
    }
    ASSERT_EQ(got.size(), 1U);
    EXPECT_TRUE(got[0].cut);
    EXPECT_EQ(got[0].bytes.size(), PACKET_BYTE_LIMIT);
    EXPECT_FALSE(splitter.Pending());
}

TEST(PacketSplitter, WithoutTemplatesEveryBurstIsOnePacket) {
    const UnitTemplates none;
    PacketSplitter splitter(none);
    EXPECT_TRUE(splitter.Feed("hello").empty());
    EXPECT_TRUE(splitter.Feed(" world").empty());
    EXPECT_EQ(Kinds(splitter.Flush(PacketSplitter::Quiet::Pause)), "?hello world");
}

}  // namespace
