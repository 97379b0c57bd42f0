#include "web/wasm/web_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/frame_codec.h"
#include "platform/code_page.h"
#include "platform/device_access.h"
#include "platform/utf8_text.h"

namespace {

// The page as the session sees it: every call recorded, the port opened at once.
class FakePage final : public PageHost {
public:
    void Log(const SessionLine& line) override {
        log.push_back(Utf16ToUtf8(FormatSessionLine(line)));
        templates.emplace_back(line.text);
        if (ended.has_value()) {
            ++linesAfterEnd;
        }
    }
    void SetConnectEnabled(bool enabled) override { connectEnabled = enabled; }
    void SetSaveEnabled(bool enabled) override { saveEnabled = enabled; }
    void StartTimer(int periodMs) override { timer = periodMs; }
    void StopTimer() override { timer.reset(); }
    void StateChanged(SessionState state) override { states.push_back(state); }
    void ReportedValuesChanged() override { ++reportedChanges; }
    void ExchangeEnded(SessionOutcome outcome) override {
        ended = outcome;
        ++exchangesEnded;
        connectEnabledAtEnd = connectEnabled;
    }
    void UnitReported() override { ++unitReports; }
    void SaveRefused() override {}
    void RefreshGrid() override { ++refreshes; }
    void OpenPort(const std::u16string& portName, std::int32_t baudRate) override {
        openedPort = portName;
        openedBaud = baudRate;
        ++opens;
        portOpen = true;
    }
    void ClosePort() override {
        ++closes;
        portOpen = false;
    }
    bool Write(const std::uint8_t* bytes, std::size_t count) override {
        if (!portOpen || !writable) {
            return false;
        }
        written.emplace_back(reinterpret_cast<const char*>(bytes), count);
        return true;
    }

    std::vector<std::string> log;
    std::vector<std::string> templates;
    int linesAfterEnd = 0;
    bool connectEnabled = true;
    bool saveEnabled = false;
    std::optional<int> timer;
    std::vector<SessionState> states;
    int reportedChanges = 0;
    std::optional<SessionOutcome> ended;
    int exchangesEnded = 0;
    bool connectEnabledAtEnd = false;
    int unitReports = 0;
    int refreshes = 0;
    std::u16string openedPort;
    std::int32_t openedBaud = 0;
    int opens = 0;
    int closes = 0;
    bool portOpen = false;
    bool writable = true;
    std::vector<std::string> written;
};

std::vector<std::uint8_t> Frame(const std::string& payload) {
    return EncodeFrame(payload);
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> frames) {
    std::vector<std::uint8_t> bytes;
    for (const auto& frame : frames) {
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

std::string Report(const std::string& serial, int port0 = 5000) {
    return R"({"cmd":1,"sn":")" + serial + R"(","ap":"cmnet","port0":)" + std::to_string(port0) +
           R"(,"rsopt":1,"br232":9600})";
}

// The payload of a frame the session wrote.
std::string Payload(const std::string& frame) {
    FrameDecoder decoder;
    std::string payload;
    FeedFrameDecoder(decoder, reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size(),
                     [&payload](const char* text) { payload = text; });
    return payload;
}

bool Logged(const FakePage& page, const std::string& text) {
    for (const std::string& line : page.log) {
        if (line == text) {
            return true;
        }
    }
    return false;
}

class WebSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SetActiveCodePage("UTF-8")); }
    void TearDown() override { ASSERT_TRUE(SetActiveCodePage("UTF-8")); }

    void Feed(const std::vector<std::uint8_t>& bytes) { session.Feed(bytes.data(), bytes.size()); }

    // Connected, and the unit's report taken.
    void ReachEditing(const std::string& serial = "KV1") {
        session.Connect(u"串口 1", 115200);
        session.Tick();
        Feed(Frame(Report(serial)));
        ASSERT_EQ(session.Session().State(), SessionState::Editing);
    }

    FakePage page;
    WebSession session{page};
};

TEST_F(WebSessionTest, HandshakeGoesToThePageWriterAndAReportInAnyPiecesIsTaken) {
    const std::vector<std::uint8_t> report = Frame(Report("KV2026000123"));
    // Cut once at every place, and byte by byte: a browser's reads end anywhere.
    for (std::size_t cut = 0; cut <= report.size(); ++cut) {
        FakePage casePage;
        WebSession caseSession(casePage);
        caseSession.Connect(u"串口 1", 9600);
        EXPECT_EQ(casePage.openedPort, u"串口 1");
        EXPECT_EQ(casePage.openedBaud, 9600);
        caseSession.Tick();
        ASSERT_EQ(casePage.written.size(), 1U);
        EXPECT_EQ(casePage.written[0], HANDSHAKE_TEXT);
        if (cut == report.size()) {
            for (std::uint8_t byte : report) {
                caseSession.Feed(&byte, 1);
            }
        } else {
            caseSession.Feed(report.data(), cut);
            caseSession.Feed(report.data() + cut, report.size() - cut);
        }
        EXPECT_EQ(caseSession.Session().State(), SessionState::Editing) << "cut at " << cut;
        EXPECT_EQ(caseSession.Value(0), u"KV2026000123") << "cut at " << cut;
        EXPECT_EQ(caseSession.Value(5), u"5000") << "cut at " << cut;
        EXPECT_EQ(casePage.unitReports, 1) << "cut at " << cut;
        EXPECT_TRUE(casePage.saveEnabled);
        EXPECT_FALSE(casePage.connectEnabled);
    }
}

// A frame that ends the exchange closes the port; what followed it in the same read belongs
// to that port and must not reach the session, as nothing of a stopped channel's reader does.
TEST_F(WebSessionTest, FramesAfterTheOneThatEndedTheExchangeAreDropped) {
    session.Connect(u"串口 1", 115200);
    session.Tick();
    Feed(Join(
        {Frame(R"({"cmd":2})"), Frame(R"({"cmd":255,"trace":"late"})"), Frame(Report("KV9"))}));
    ASSERT_EQ(page.ended, SessionOutcome::Saved);
    EXPECT_EQ(page.linesAfterEnd, 0);
    EXPECT_FALSE(Logged(page, "TRACE:late"));
    EXPECT_EQ(session.Value(0), u"");
    EXPECT_EQ(page.closes, 1);
    EXPECT_TRUE(page.connectEnabledAtEnd);
}

TEST_F(WebSessionTest, TracesBeforeTheEndOfARead) {
    session.Connect(u"串口 1", 115200);
    Feed(Join({Frame(R"({"cmd":255,"trace":"csq=21"})"), Frame(Report("KV3"))}));
    EXPECT_TRUE(Logged(page, "TRACE:csq=21"));
    EXPECT_EQ(session.Session().State(), SessionState::Editing);
}

TEST_F(WebSessionTest, NothingOfAPortThatIsNotOpenReachesTheSession) {
    Feed(Frame(Report("KV1")));
    session.OpenFailed(SerialOpenError::Busy);
    session.PortLost(SerialLossReason::Failed);
    EXPECT_TRUE(page.log.empty());
    EXPECT_FALSE(page.ended.has_value());
    EXPECT_EQ(session.Value(0), u"");

    // The same after an exchange has ended and closed its port.
    session.Connect(u"串口 1", 115200);
    session.PortLost(SerialLossReason::Unplugged);
    ASSERT_EQ(page.exchangesEnded, 1);
    const std::size_t lines = page.log.size();
    session.OpenFailed(SerialOpenError::Busy);
    session.PortLost(SerialLossReason::Failed);
    Feed(Frame(Report("KV1")));
    EXPECT_EQ(page.log.size(), lines);
    EXPECT_EQ(page.exchangesEnded, 1);
}

TEST_F(WebSessionTest, OpenFailureSaysWhyInTheWindowsWordsAndConnectComesBack) {
    struct Case {
        SerialOpenError error;
        std::u16string port;
        const char* reason;
    };
    const Case cases[] = {
        {SerialOpenError::NoSuchDevice, u"",
         "没有可用的串口：请连接设备，待串口出现在列表中后再连接。"},
        {SerialOpenError::Busy, u"串口 1",
         "串口 串口 1 正被其他程序占用：请关闭占用它的程序后再连接。"},
        {SerialOpenError::Other, u"串口 3", "无法打开串口 串口 3：请检查设备连接后重试。"},
    };
    // In a browser there are no device groups, and the advice is the one for systems without
    // them; natively the group of the PC's device layer is named.
    const std::string group = Utf16ToUtf8(DeviceGroupOf(u"串口 2"));
    const std::string permission =
        group.empty() ? "没有权限打开串口 串口 2：请向本机管理员申请该设备的访问权限。"
                      : "没有权限打开串口 串口 2：当前用户不在该设备所属的 " + group + " 组中。";
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({SerialOpenError::PermissionDenied, u"串口 2", permission.c_str()});
    for (const Case& c : all) {
        FakePage casePage;
        WebSession caseSession(casePage);
        caseSession.Connect(c.port, 115200);
        EXPECT_FALSE(casePage.connectEnabled);
        caseSession.OpenFailed(c.error);
        ASSERT_EQ(casePage.ended, SessionOutcome::OpenFailed) << c.reason;
        ASSERT_GE(casePage.log.size(), 2U);
        EXPECT_EQ(casePage.log[casePage.log.size() - 2], "串口打开失败！");
        EXPECT_EQ(casePage.log.back().substr(0, std::string(c.reason).size()), c.reason);
        EXPECT_TRUE(casePage.connectEnabledAtEnd);
        EXPECT_FALSE(casePage.timer.has_value());
    }
}

TEST_F(WebSessionTest, PortLostInEachStateEndsTheExchangeAsTheWindowDoes) {
    enum class Reach { Handshaking, Editing, Saving, Verifying };
    struct Case {
        Reach reach;
        SerialLossReason reason;
        SessionOutcome outcome;
        const char* line;
    };
    const char* unplugged =
        "串口已断开！串口 串口 1 已被拔出或设备已断电：请重新插好后按“连接设备”。";
    const char* failed = "串口已断开！串口 串口 1 读写出错：请检查串口线和设备电源，然后重新连接。";
    const char* stalled =
        "串口已断开！串口 串口 1 "
        "的数据发不出去（写入超时）：请检查串口线和设备电源，然后重新连接。";
    const Case cases[] = {
        {Reach::Handshaking, SerialLossReason::Unplugged, SessionOutcome::PortLost, unplugged},
        {Reach::Editing, SerialLossReason::Failed, SessionOutcome::PortLost, failed},
        {Reach::Saving, SerialLossReason::WriteStalled, SessionOutcome::PortLost, stalled},
        {Reach::Verifying, SerialLossReason::Unplugged, SessionOutcome::AcknowledgedNotVerified,
         "设备已确认保存，但串口断开，无法读回参数校验：请重新连接设备查看参数。"},
    };
    for (const Case& c : cases) {
        FakePage casePage;
        WebSession caseSession(casePage);
        caseSession.Session().SetVerifyAfterSave(true);
        caseSession.Connect(u"串口 1", 115200);
        if (c.reach != Reach::Handshaking) {
            const std::vector<std::uint8_t> report = Frame(Report("KV1"));
            caseSession.Feed(report.data(), report.size());
        }
        if (c.reach == Reach::Saving || c.reach == Reach::Verifying) {
            caseSession.Save();
        }
        if (c.reach == Reach::Verifying) {
            const std::vector<std::uint8_t> ack = Frame(R"({"cmd":2})");
            caseSession.Feed(ack.data(), ack.size());
        }
        ASSERT_FALSE(casePage.ended.has_value()) << c.line;
        caseSession.PortLost(c.reason);
        EXPECT_EQ(casePage.ended, c.outcome) << c.line;
        EXPECT_TRUE(Logged(casePage, c.line)) << c.line;
        EXPECT_EQ(caseSession.Session().State(), SessionState::Idle);
        EXPECT_TRUE(casePage.connectEnabledAtEnd);
        EXPECT_FALSE(casePage.portOpen);
    }
}

TEST_F(WebSessionTest, ASaveThePageCannotWriteIsALostPort) {
    ReachEditing();
    page.writable = false;
    session.Save();
    EXPECT_EQ(page.ended, SessionOutcome::PortLost);
    EXPECT_TRUE(
        Logged(page, "串口已断开！串口 串口 1 已被拔出或设备已断电：请重新插好后按“连接设备”。"));
}

TEST_F(WebSessionTest, EditSaveAndVerifyThroughThePage) {
    session.Session().SetVerifyAfterSave(true);
    ReachEditing();
    session.SetValue(1, u"internet");
    EXPECT_EQ(session.Session().ChangedItems(), std::vector<std::size_t>{1});
    session.Save();
    ASSERT_EQ(session.Session().State(), SessionState::Saving);
    const std::string request = Payload(page.written.back());
    EXPECT_NE(request.find(R"("ap":"internet")"), std::string::npos) << request;
    EXPECT_NE(request.find(R"("sn":"KV1")"), std::string::npos) << request;

    Feed(Frame(R"({"cmd":2})"));
    ASSERT_EQ(session.Session().State(), SessionState::Verifying);
    // The restarted unit reports what it stored.
    Feed(Frame(R"({"cmd":1,"sn":"KV1","ap":"internet","port0":5000,"rsopt":1,"br232":9600})"));
    EXPECT_EQ(page.ended, SessionOutcome::Verified);
    EXPECT_TRUE(Logged(page, "校验通过：设备已保存全部参数。"));
    EXPECT_TRUE(session.Session().ChangedItems().empty());
}

// A unit set up from a Chinese Windows PC speaks GBK: its texts are read and written in it.
TEST_F(WebSessionTest, GbkUnitTextsAreReadAndWrittenInGbk) {
    ASSERT_TRUE(SetActiveCodePage("GBK"));
    session.Connect(u"串口 1", 115200);
    // "中国" in GBK.
    Feed(Frame("{\"cmd\":1,\"sn\":\"KV1\",\"ap\":\"\xD6\xD0\xB9\xFA\"}"));
    ASSERT_EQ(session.Session().State(), SessionState::Editing);
    EXPECT_EQ(session.Value(1), u"中国");
    session.SetValue(1, u"移动");
    session.Save();
    // "移动" in GBK.
    EXPECT_NE(Payload(page.written.back()).find("\"ap\":\"\xD2\xC6\xB6\xAF\""), std::string::npos);
}

// Noise before the acknowledgement whose stray start byte claims more than the unit then sends
// (it restarts, the line goes quiet): the page's tick gives the false frame up, as the window's
// reader does, and the acknowledgement it swallowed is taken.
TEST_F(WebSessionTest, AnAcknowledgementSwallowedByNoiseIsTakenOnceTheLineIsQuiet) {
    ReachEditing();
    session.SetValue(1, u"internet");
    session.Save();
    ASSERT_EQ(session.Session().State(), SessionState::Saving);
    Feed(Join({{0x41, FRAME_START, 0x03, 0xFF}, Frame(R"({"cmd":2})")}));
    session.Tick();
    EXPECT_EQ(session.Session().State(), SessionState::Saving);
    // The claimed bytes' line time and the quiet gap, on the page's own clock; no sleep, which
    // a page has not.
    const auto quiet = ConfigurationSession::Clock::now() +
                       std::chrono::milliseconds(LineMs(1025, 115200) + FRAME_QUIET_MS + 20);
    while (ConfigurationSession::Clock::now() < quiet) {
    }
    session.Tick();
    EXPECT_EQ(page.ended, SessionOutcome::Saved);
    EXPECT_EQ(session.FramesFailed(), 1U);
}

TEST_F(WebSessionTest, ANewConnectStartsTheDecoderAfresh) {
    session.Connect(u"串口 1", 115200);
    const std::vector<std::uint8_t> report = Frame(Report("OLD"));
    session.Feed(report.data(), report.size() / 2);
    session.PortLost(SerialLossReason::Unplugged);
    session.Connect(u"串口 1", 115200);
    Feed(Frame(Report("NEW")));
    EXPECT_EQ(session.Value(0), u"NEW");
    // Half a frame of the old port never meets the new port's bytes.
    EXPECT_EQ(session.FramesFailed(), 0U);
}

}  // namespace
