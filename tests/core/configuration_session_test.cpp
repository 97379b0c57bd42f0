#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/configuration_session.h"
#include "link/frame_codec.h"
#include "platform/code_page.h"
#include "platform/utf8_text.h"

namespace {

using Clock = ConfigurationSession::Clock;
using std::chrono::milliseconds;

class FakeLink final : public SerialLink {
public:
    void Start(const std::u16string& portName, std::int32_t baudRate) override {
        ++starts;
        lossReason = SerialLossReason::None;
        port = portName;
        baud = baudRate;
        running = true;
    }
    void Stop() override {
        ++stops;
        running = false;
    }
    SerialWriteResult Write(const void* bytes, std::size_t count) override {
        if (!running) {
            return SerialWriteResult::NotOpen;
        }
        if (writeResult != SerialWriteResult::Done) {
            lossReason = writeResult == SerialWriteResult::TimedOut ? SerialLossReason::WriteStalled
                                                                    : SerialLossReason::Failed;
            return writeResult;
        }
        writes.emplace_back(static_cast<const char*>(bytes), count);
        return SerialWriteResult::Done;
    }
    SerialOpenError LastOpenError() const override { return openError; }
    SerialLossReason LastLossReason() const override { return lossReason; }

    int starts = 0;
    int stops = 0;
    bool running = false;
    std::u16string port;
    std::int32_t baud = 0;
    std::vector<std::string> writes;
    SerialWriteResult writeResult = SerialWriteResult::Done;
    SerialOpenError openError = SerialOpenError::Busy;
    SerialLossReason lossReason = SerialLossReason::Unplugged;
};

class FakeView final : public SessionView, public ValueColumn {
public:
    FakeView() : cells(SETTING_COUNT) {}

    void SessionLog(const SessionLine& line) override {
        log.push_back(Utf16ToUtf8Strict(FormatSessionLine(line)).value_or("?"));
        std::string marked;
        for (std::size_t i = 0; i < line.args.size(); ++i) {
            if ((line.catalogueTerms >> i) & 1U) {
                marked +=
                    (marked.empty() ? "" : "|") + Utf16ToUtf8Strict(line.args[i]).value_or("?");
            }
        }
        terms.push_back(marked);
    }
    void SetConnectEnabled(bool enabled) override { connectEnabled = enabled; }
    void SetSaveEnabled(bool enabled) override { saveEnabled = enabled; }
    void StartSessionTimer(int periodMs) override { timerPeriod = periodMs; }
    void StopSessionTimer() override { timerPeriod.reset(); }
    void ExchangeEnded(SessionOutcome outcome) override { ended.push_back(outcome); }
    void UnitReported() override { ++reports; }
    void SaveRefused() override { ++refusals; }
    // The one end of the exchange; fails the test when there were more.
    [[nodiscard]] std::optional<SessionOutcome> End() const {
        EXPECT_LE(ended.size(), 1u);
        return ended.empty() ? std::nullopt : std::optional(ended.back());
    }

    bool SetValueText(int row, const std::u16string& text) override {
        cells.at(static_cast<std::size_t>(row - 1)) = text;
        return true;
    }
    std::u16string GetValueText(int row) const override {
        return cells.at(static_cast<std::size_t>(row - 1));
    }
    void RefreshGrid() override {}

    std::vector<std::string> log;
    // Per log line, the arguments marked as catalogue terms, joined by "|".
    std::vector<std::string> terms;
    bool connectEnabled = true;
    bool saveEnabled = false;
    std::optional<int> timerPeriod;
    std::vector<std::u16string> cells;
    std::vector<SessionOutcome> ended;
    int reports = 0;
    int refusals = 0;
};

std::string Report(const std::string& heartbeat = "HB", const std::string& ap = "cmnet") {
    return R"({"cmd":1,"sn":"SN1","ap":")" + ap + R"(","port0":5000,"heartbeat":")" + heartbeat +
           R"(","hbperiod":60,"rsopt":1,"br232":9600,"br485":115200})";
}

constexpr int ROW_AP = 2;          // catalogue item 1
constexpr int ROW_HEARTBEAT = 14;  // catalogue item 13

class SessionTest : public ::testing::Test {
public:
    SessionTest() { AppendSettingCatalogue(items); }

    void Packet(const std::string& text) {
        session.OnSerialEvent(SERIAL_EVENT_PACKET, text.c_str(), now);
    }
    void Event(int code) {
        if (code == SERIAL_EVENT_PORT_LOST) {
            link.lossReason = SerialLossReason::Unplugged;  // as the reader sets it before posting
        }
        session.OnSerialEvent(code, nullptr, now);
    }
    void Tick(int ms = TIMER_HANDSHAKE_MS) {
        now += milliseconds(ms);
        session.Tick(now);
    }
    void ToHandshaking() { session.Connect(u"ttyUSB0", 115200, now); }
    void ToEditing() {
        ToHandshaking();
        Tick();
        Packet(Report());
    }
    void ToSaving() {
        ToEditing();
        view.cells[ROW_AP - 1] = u"3gnet";
        session.Save(now);
    }
    void ToVerifying() {
        session.SetVerifyAfterSave(true);
        ToSaving();
        Packet(R"({"cmd":2})");
    }
    [[nodiscard]] bool Logged(const std::string& part) const {
        for (const std::string& line : view.log) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Public, so that a table of cases can drive fresh fixtures of its own.
    SettingCatalogue items;
    FakeView view;
    FakeLink link;
    ConfigurationSession session{items, view, view, link};
    Clock::time_point now{};
};

TEST_F(SessionTest, SilentUnitGetsThirtyHandshakesThenTimesOut) {
    ToHandshaking();
    EXPECT_EQ(view.log, std::vector<std::string>{"正在打开串口..."});
    EXPECT_FALSE(view.connectEnabled);
    EXPECT_EQ(view.timerPeriod, TIMER_HANDSHAKE_MS);
    for (int i = 0; i < HANDSHAKE_ATTEMPTS; ++i) {
        Tick();
    }
    EXPECT_EQ(link.writes.size(), 30u);
    EXPECT_EQ(link.writes.front(), "++KORVAN++");
    EXPECT_EQ(session.State(), SessionState::Handshaking);
    Tick();
    EXPECT_EQ(view.log,
              (std::vector<std::string>{"正在打开串口...", "正在获取参数...", "获取参数超时！"}));
    EXPECT_EQ(session.State(), SessionState::Idle);
    EXPECT_EQ(view.End(), SessionOutcome::NoAnswer);
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_FALSE(view.saveEnabled);
    EXPECT_FALSE(view.timerPeriod);
    EXPECT_FALSE(link.running);
}

TEST_F(SessionTest, ReportFillsEveryCellAndStopsHandshaking) {
    ToEditing();
    EXPECT_EQ(session.State(), SessionState::Editing);
    EXPECT_EQ(view.cells[0], u"SN1");
    EXPECT_EQ(view.cells[ROW_AP - 1], u"cmnet");
    EXPECT_EQ(view.cells[15], u"透传RS232");  // rsopt index 1
    EXPECT_EQ(view.cells[16], u"9600");
    EXPECT_TRUE(view.saveEnabled);
    EXPECT_FALSE(view.connectEnabled);
    EXPECT_FALSE(view.timerPeriod);
    EXPECT_TRUE(session.ChangedItems().empty());
    // No line marks a report.
    EXPECT_EQ(view.log.size(), 2u);
    const std::size_t writes = link.writes.size();
    Tick();
    EXPECT_EQ(link.writes.size(), writes);
}

TEST_F(SessionTest, OpenFailureLogsTheReasonAndEnablesConnect) {
    ToHandshaking();
    Event(SERIAL_EVENT_OPEN_FAILED);
    ASSERT_EQ(view.log.size(), 3u);
    EXPECT_EQ(view.log[1], "串口打开失败！");
    EXPECT_NE(view.log[2].find("占用"), std::string::npos) << view.log[2];
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_EQ(session.State(), SessionState::Idle);
    EXPECT_EQ(view.End(), SessionOutcome::OpenFailed);
    EXPECT_FALSE(view.timerPeriod);
}

// A lost port has a way out in every state that has one open: one line, Connect enabled, Save
// disabled, the values kept.
class PortLostTest : public SessionTest,
                     public ::testing::WithParamInterface<void (SessionTest::*)()> {};

TEST_P(PortLostTest, OneLineConnectEnabledValuesKept) {
    (this->*GetParam())();
    const std::vector<std::u16string> values = view.cells;
    const std::size_t lines = view.log.size();
    const bool acknowledged = session.State() == SessionState::Verifying;
    Event(SERIAL_EVENT_PORT_LOST);
    ASSERT_EQ(view.log.size(), lines + (acknowledged ? 2 : 1));
    EXPECT_EQ(view.log[lines].rfind("串口已断开！", 0), 0u) << view.log[lines];
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_FALSE(view.saveEnabled);
    EXPECT_FALSE(view.timerPeriod);
    EXPECT_FALSE(link.running);
    EXPECT_EQ(view.cells, values);
    EXPECT_EQ(session.State(), SessionState::Idle);
    // Lost after the acknowledgement: the unit has the values, they were not read back.
    EXPECT_EQ(view.End(),
              acknowledged ? SessionOutcome::AcknowledgedNotVerified : SessionOutcome::PortLost);
    if (acknowledged) {
        EXPECT_EQ(view.log.back().rfind("设备已确认保存", 0), 0u) << view.log.back();
    }
    // A second report of the same loss changes nothing.
    const std::size_t after = view.log.size();
    Event(SERIAL_EVENT_PORT_LOST);
    EXPECT_EQ(view.log.size(), after);
    EXPECT_EQ(view.ended.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryOpenState, PortLostTest,
                         ::testing::Values(&SessionTest::ToHandshaking, &SessionTest::ToEditing,
                                           &SessionTest::ToSaving, &SessionTest::ToVerifying));

TEST_F(SessionTest, StalledHandshakeWriteIsALostPort) {
    ToHandshaking();
    link.writeResult = SerialWriteResult::TimedOut;
    Tick();
    EXPECT_EQ(session.State(), SessionState::Idle);
    EXPECT_NE(view.log.back().find("写入超时"), std::string::npos) << view.log.back();
    EXPECT_TRUE(view.connectEnabled);
}

// A write failure ends the exchange first; the reader's own report of that loss may still be
// queued when Connect starts the next one, and must not end it.
TEST_F(SessionTest, StaleLossReportDoesNotEndTheNextConnection) {
    ToHandshaking();
    link.writeResult = SerialWriteResult::Failed;
    Tick();
    ASSERT_EQ(session.State(), SessionState::Idle);
    link.writeResult = SerialWriteResult::Done;
    session.Connect(u"ttyUSB0", 115200, now);
    session.OnSerialEvent(SERIAL_EVENT_PORT_LOST, nullptr, now);
    EXPECT_EQ(session.State(), SessionState::Handshaking);
    EXPECT_TRUE(link.running);
}

TEST_F(SessionTest, HandshakeBeforeTheOpenWritesNothingAndIsNoLoss) {
    ToHandshaking();
    link.running = false;  // still opening
    Tick();
    EXPECT_EQ(session.State(), SessionState::Handshaking);
    EXPECT_EQ(session.HandshakeCount(), 1);
    EXPECT_TRUE(link.writes.empty());
}

TEST_F(SessionTest, SaveSendsOneFrameAndNamesTheChanges) {
    ToEditing();
    view.cells[ROW_AP - 1] = u"3gnet";
    view.cells[ROW_HEARTBEAT - 1] = u"PING";
    session.Save(now);
    EXPECT_EQ(session.State(), SessionState::Saving);
    EXPECT_FALSE(view.saveEnabled);
    EXPECT_FALSE(view.connectEnabled);
    EXPECT_EQ(view.log.back(), "将修改的参数：接入点、心跳包");
    // The labels are the window's words; a front end may show them in its language.
    EXPECT_EQ(view.terms.back(), "接入点、心跳包");
    const std::string& frame = link.writes.back();
    ASSERT_GE(frame.size(), 5u);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), FRAME_START);
    const std::size_t length =
        (static_cast<std::uint8_t>(frame[1]) << 8) | static_cast<std::uint8_t>(frame[2]);
    EXPECT_EQ(frame.size(), length + 5);
    EXPECT_NE(frame.find(R"("ap":"3gnet")"), std::string::npos);
    EXPECT_NE(frame.find(R"("cmd":2)"), std::string::npos);
    EXPECT_EQ(session.SavedChanges(), (std::vector<std::size_t>{1, 13}));
}

TEST_F(SessionTest, SaveWithoutChangesSaysSoAndStillSends) {
    ToEditing();
    const std::size_t writes = link.writes.size();
    session.Save(now);
    EXPECT_EQ(view.log.back(), "参数没有修改，仍将全部参数写入设备。");
    EXPECT_EQ(link.writes.size(), writes + 1);
}

TEST_F(SessionTest, AcknowledgementWithoutVerifyEndsTheExchange) {
    ToSaving();
    Packet(R"({"cmd":2})");
    EXPECT_EQ(view.log.back(), "数据已保存，正在重启设备...");
    EXPECT_EQ(session.State(), SessionState::Idle);
    EXPECT_EQ(view.End(), SessionOutcome::Saved);
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_FALSE(view.saveEnabled);
    EXPECT_FALSE(link.running);
    // What was sent is now the unit's: nothing counts as changed.
    EXPECT_TRUE(session.ChangedItems().empty());
}

TEST_F(SessionTest, MissingAcknowledgementHasAnExit) {
    ToSaving();
    const int bound = SerialWriteTimeoutMs(link.writes.back().size(), 115200) + ACK_MARGIN_MS;
    Tick(bound - TIMER_HANDSHAKE_MS);
    EXPECT_EQ(session.State(), SessionState::Saving);
    Tick();
    EXPECT_EQ(session.State(), SessionState::Idle);
    EXPECT_EQ(view.End(), SessionOutcome::SaveNotConfirmed);
    EXPECT_EQ(view.log.back().rfind("设备未确认保存！", 0), 0u) << view.log.back();
    EXPECT_EQ(view.log.back().find("已保存"), std::string::npos);
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_EQ(view.cells[ROW_AP - 1], u"3gnet");
    EXPECT_FALSE(link.running);
    EXPECT_TRUE(session.SaveWritten());
}

TEST_F(SessionTest, TooLargeSaveIsRefusedBeforeWriting) {
    ToEditing();
    // Twenty texts of 60 escaped bytes each are well past 1024 once framed as JSON.
    for (int row = 1; row <= SETTING_COUNT; ++row) {
        if (items[static_cast<std::size_t>(row - 1)]->type == ST_TEXT) {
            view.cells[static_cast<std::size_t>(row - 1)] = std::u16string(60, u'\\');
        }
    }
    const std::size_t writes = link.writes.size();
    session.Save(now);
    EXPECT_EQ(link.writes.size(), writes);
    EXPECT_NE(view.log.back().find("1024"), std::string::npos) << view.log.back();
    EXPECT_TRUE(view.saveEnabled);
    EXPECT_EQ(session.State(), SessionState::Editing);
    EXPECT_EQ(view.refusals, 1);
    EXPECT_TRUE(view.ended.empty());
}

TEST_F(SessionTest, StalledSaveWriteIsALostPortAndNothingClaimsItWasStored) {
    ToEditing();
    link.writeResult = SerialWriteResult::TimedOut;
    session.Save(now);
    EXPECT_EQ(session.State(), SessionState::Idle);
    EXPECT_EQ(view.End(), SessionOutcome::PortLost);
    EXPECT_FALSE(session.SaveWritten());
    EXPECT_TRUE(view.connectEnabled);
}

TEST_F(SessionTest, LateReportKeepsTheUsersChanges) {
    ToEditing();
    view.cells[ROW_AP - 1] = u"mine";
    Packet(Report("NEWHB", "theirs"));
    EXPECT_EQ(view.cells[ROW_AP - 1], u"mine");
    EXPECT_EQ(view.cells[ROW_HEARTBEAT - 1], u"NEWHB");
    EXPECT_EQ(view.log.back(), "收到设备参数，保留了您尚未保存的修改：接入点");
    EXPECT_EQ(session.ReportedValues()[1], u"theirs");
    // The kept value is still a change against the newest report.
    EXPECT_EQ(session.ChangedItems(), std::vector<std::size_t>{1});
}

// Converters that cannot be opened (a system without them, or a thread that cannot open its
// own mid-way) end the exchange, said in the log: nothing blank is shown as the unit's value,
// nothing blank goes to the unit, and a verify never passes on blanks.
TEST_F(SessionTest, WithoutConvertersNothingBlankIsTakenOrSent) {
    struct Case {
        const char* name;
        std::function<void(SessionTest&)> reach;  // the step before the converters go
        std::function<void(SessionTest&)> act;    // the step that needs them
        int starts;                               // ports opened
        std::size_t saveFrames;                   // save frames written
    };
    const auto isSave = [](const std::string& w) {
        return w.find("\"cmd\":2") != std::string::npos;
    };
    const Case cases[] = {
        {"connect", [](SessionTest&) {}, [](SessionTest& t) { t.ToHandshaking(); }, 0, 0},
        {"report",
         [](SessionTest& t) {
             t.ToHandshaking();
             t.Tick();
         },
         [](SessionTest& t) { t.Packet(Report()); }, 1, 0},
        {"second report", [](SessionTest& t) { t.ToEditing(); },
         [](SessionTest& t) { t.Packet(Report("HB2")); }, 1, 0},
        {"save",
         [](SessionTest& t) {
             t.ToEditing();
             t.view.cells[ROW_AP - 1] = u"3gnet";
         },
         [](SessionTest& t) { t.session.Save(t.now); }, 1, 0},
        {"verify", [](SessionTest& t) { t.ToVerifying(); },
         [](SessionTest& t) {
             t.Tick();
             t.Packet(Report("HB", "3gnet"));
         },
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Fresh final : SessionTest {
            void TestBody() override {}
        } t;
        c.reach(t);
        const std::vector<std::u16string> cellsBefore = t.view.cells;
        const std::size_t logBefore = t.view.log.size();
        struct Restore {
            ~Restore() { SimulateMissingConverters(false); }
        } restore;
        SimulateMissingConverters(true);
        c.act(t);

        EXPECT_EQ(t.view.End(), SessionOutcome::CodePageUnusable);
        EXPECT_EQ(t.session.State(), SessionState::Idle);
        EXPECT_FALSE(t.link.running);
        EXPECT_FALSE(t.view.saveEnabled);
        EXPECT_EQ(t.link.starts, c.starts);
        EXPECT_EQ(std::count_if(t.link.writes.begin(), t.link.writes.end(), isSave),
                  static_cast<std::ptrdiff_t>(c.saveFrames));
        EXPECT_EQ(t.view.cells, cellsBefore);
        // The last line names the character set and what the system lacks.
        ASSERT_GT(t.view.log.size(), logBefore);
        const std::string& said = t.view.log.back();
        EXPECT_NE(said.find("UTF-8"), std::string::npos) << said;
        const std::string folder = ActiveCodePageAvailability().converterFolder;
        if (!folder.empty()) {
            EXPECT_NE(said.find(folder), std::string::npos) << said;
            EXPECT_NE(said.find("libc6"), std::string::npos) << said;
        }
    }
}

TEST_F(SessionTest, VerifyConfirmsEveryValue) {
    ToVerifying();
    EXPECT_EQ(session.State(), SessionState::Verifying);
    EXPECT_TRUE(link.running);
    const std::size_t writes = link.writes.size();
    Tick();
    EXPECT_EQ(link.writes.size(), writes + 1);
    EXPECT_EQ(link.writes.back(), "++KORVAN++");
    Packet(Report("HB", "3gnet"));
    EXPECT_EQ(view.log.back(), "校验通过：设备已保存全部参数。");
    EXPECT_EQ(view.End(), SessionOutcome::Verified);
    // The exchange ends as after an acknowledgement: ready for the next unit.
    EXPECT_EQ(session.State(), SessionState::Idle);
    EXPECT_FALSE(link.running);
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_FALSE(view.saveEnabled);
    EXPECT_FALSE(view.timerPeriod);
    EXPECT_TRUE(session.ChangedItems().empty());
}

TEST_F(SessionTest, VerifyNamesEachDifferenceAndShowsTheUnitsValue) {
    ToVerifying();
    Packet(Report("HB", "cmnet"));  // the unit kept its old access point
    EXPECT_EQ(view.log.back(), "校验不一致：接入点 设备中为“cmnet”，发送的是“3gnet”。");
    EXPECT_EQ(view.End(), SessionOutcome::VerifyMismatch);
    ASSERT_EQ(session.VerifyDifferences().size(), 1u);
    EXPECT_EQ(view.cells[ROW_AP - 1], u"cmnet");
    EXPECT_EQ(session.State(), SessionState::Idle);
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_FALSE(view.saveEnabled);
    EXPECT_FALSE(link.running);
}

TEST_F(SessionTest, VerifyComparesAfterTheCutToSixtyThreeBytes) {
    session.SetVerifyAfterSave(true);
    ToEditing();
    view.cells[ROW_AP - 1] = std::u16string(70, u'a');
    session.Save(now);
    Packet(R"({"cmd":2})");
    Packet(Report("HB", std::string(63, 'a')));
    EXPECT_EQ(view.End(), SessionOutcome::Verified) << view.log.back();
}

TEST_F(SessionTest, UnitThatDoesNotComeBackAfterSave) {
    ToVerifying();
    Tick(VERIFY_RESTART_BOUND_MS - TIMER_HANDSHAKE_MS);
    EXPECT_EQ(session.State(), SessionState::Verifying);
    Tick();
    EXPECT_EQ(session.State(), SessionState::Idle);
    EXPECT_EQ(view.End(), SessionOutcome::NoAnswerAfterSave);
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_FALSE(link.running);
    // The grid shows what was sent, marked as not confirmed by the unit.
    EXPECT_EQ(view.cells[ROW_AP - 1], u"3gnet");
    EXPECT_EQ(session.ChangedItems(), std::vector<std::size_t>{1});
}

TEST_F(SessionTest, TraceIsLoggedInEveryStateAndChangesNothing) {
    for (int step = 0; step < 3; ++step) {
        if (step == 1) {
            ToHandshaking();
        } else if (step == 2) {
            Tick();
            Packet(Report());
        }
        const SessionState before = session.State();
        Packet(R"({"cmd":255,"trace":"hello"})");
        EXPECT_EQ(view.log.back(), "TRACE:hello");
        // The unit's words, even where they read like a label: never a catalogue term.
        Packet(R"({"cmd":255,"trace":"接入点"})");
        EXPECT_EQ(view.log.back(), "TRACE:接入点");
        EXPECT_EQ(view.terms.back(), "");
        EXPECT_EQ(session.State(), before);
    }
}

TEST_F(SessionTest, ATracesControlsAreShownInTheNotationNeverObeyed) {
    ToEditing();
    Packet(R"({"cmd":255,"trace":"\u001b]0;x\u0007\u001b[2J\r\n10:00:00  FAKE\u2028\u202e"})");
    EXPECT_EQ(view.log.back(),
              "TRACE:\\1B]0;x\\07\\1B[2J\\r\\n10:00:00  FAKE\\E2\\80\\A8\\E2\\80\\AE");
}

TEST_F(SessionTest, ForeignAndBrokenTextsAreIgnored) {
    ToEditing();
    const auto log = view.log;
    for (const char* text : {"not json", R"({"cmd":7})", "", R"([1,2])"}) {
        Packet(text);
    }
    session.OnSerialEvent(SERIAL_EVENT_PACKET, nullptr, now);
    EXPECT_EQ(view.log, log);
    EXPECT_EQ(session.State(), SessionState::Editing);
}

TEST_F(SessionTest, EventsOfAnEndedExchangeAreIgnored) {
    ToHandshaking();
    for (int i = 0; i <= HANDSHAKE_ATTEMPTS; ++i) {
        Tick();
    }
    const auto cells = view.cells;
    const auto log = view.log;
    Packet(Report());
    Event(SERIAL_EVENT_PORT_LOST);
    Event(SERIAL_EVENT_OPEN_FAILED);
    EXPECT_EQ(view.cells, cells);
    EXPECT_EQ(view.log, log);
    EXPECT_FALSE(view.saveEnabled);
}

TEST_F(SessionTest, ReportAcceptsCapitalCmd) {
    ToHandshaking();
    Packet(R"({"CMD":1,"ap":"x"})");
    EXPECT_EQ(session.State(), SessionState::Editing);
    EXPECT_EQ(view.cells[ROW_AP - 1], u"x");
}

TEST_F(SessionTest, ConnectAgainRestartsTheCount) {
    ToHandshaking();
    for (int i = 0; i <= HANDSHAKE_ATTEMPTS; ++i) {
        Tick();
    }
    session.Connect(u"ttyUSB1", 9600, now);
    EXPECT_EQ(session.HandshakeCount(), 0);
    EXPECT_EQ(link.starts, 2);
    EXPECT_EQ(link.port, u"ttyUSB1");
    Tick();
    EXPECT_EQ(view.log.back(), "正在获取参数...");
}

// A line paced at its rate, a unit that answers every handshake in order: by the time the
// first report is in, answers to later handshakes are still coming. While Saving they change
// nothing: not the state, not the deadline, not the grid; the acknowledgement after them is
// taken and the verify compares the restarted unit's report only.
TEST_F(SessionTest, AnswersToEarlierHandshakesDoNotEndSaving) {
    session.SetVerifyAfterSave(true);
    session.Connect(u"ttyUSB0", 2400, now);
    for (int i = 0; i < 5; ++i) {
        Tick();
    }
    Packet(Report());  // the answer to the first of five handshakes
    ASSERT_EQ(view.reports, 1);
    view.cells[ROW_AP - 1] = u"3gnet";
    session.Save(now);
    ASSERT_EQ(session.State(), SessionState::Saving);
    EXPECT_EQ(session.OwedAnswers(), 4);
    const auto log = view.log;
    const int bound = SerialWriteTimeoutMs(link.writes.back().size(), 2400) +
                      4 * LargestFrameLineMs(2400) + ACK_MARGIN_MS;
    for (int i = 0; i < 4; ++i) {
        Tick(1000);
        Packet(Report());
        EXPECT_EQ(session.State(), SessionState::Saving);
    }
    EXPECT_EQ(view.log, log);
    EXPECT_EQ(view.cells[ROW_AP - 1], u"3gnet");
    EXPECT_FALSE(view.saveEnabled);
    EXPECT_EQ(view.reports, 1);
    EXPECT_TRUE(view.ended.empty());
    // The deadline is still the one set when the save went out.
    Tick(bound - 4000 - TIMER_HANDSHAKE_MS);
    EXPECT_EQ(session.State(), SessionState::Saving);
    Packet(R"({"cmd":2})");
    EXPECT_EQ(session.State(), SessionState::Verifying);
    Tick();
    Packet(Report("HB", "3gnet"));
    EXPECT_EQ(view.End(), SessionOutcome::Verified);
    EXPECT_EQ(std::count_if(link.writes.begin(), link.writes.end(),
                            [](const std::string& w) { return w[0] == char(FRAME_START); }),
              1);
}

// Without acknowledgement the deadline set at the save still ends Saving, reports or not.
TEST_F(SessionTest, AnswersWhileSavingDoNotMoveTheDeadline) {
    ToSaving();
    const int bound = SerialWriteTimeoutMs(link.writes.back().size(), 115200) + ACK_MARGIN_MS;
    Tick(bound - TIMER_HANDSHAKE_MS);
    Packet(Report());
    Tick();
    EXPECT_EQ(view.End(), SessionOutcome::SaveNotConfirmed);
}

// Owed answers that come after the acknowledgement are not the restarted unit's report; the
// count holds only as long as they could take on the line, so a unit that left handshakes
// unanswered is still verified.
TEST_F(SessionTest, OwedAnswersAfterTheAcknowledgementAreSkippedForAsLongAsTheyCanTake) {
    struct Case {
        int handshakes;  // written before the first report
        int afterAckMs;  // when the report with the old value comes
        std::optional<SessionOutcome> end;
    };
    const int frameMs = LargestFrameLineMs(9600);
    const Case cases[] = {
        {1, 10, SessionOutcome::VerifyMismatch},  // nothing owed: it is the unit's report
        {3, 10, std::nullopt},                    // owed: skipped, the verify goes on
        {3, 2 * frameMs + 10, SessionOutcome::VerifyMismatch},  // past the bound: taken
    };
    for (const Case& c : cases) {
        FakeView caseView;
        FakeLink caseLink;
        ConfigurationSession caseSession{items, caseView, caseView, caseLink};
        caseSession.SetVerifyAfterSave(true);
        Clock::time_point t{};
        caseSession.Connect(u"ttyUSB0", 9600, t);
        for (int i = 0; i < c.handshakes; ++i) {
            t += milliseconds(TIMER_HANDSHAKE_MS);
            caseSession.Tick(t);
        }
        caseSession.OnSerialEvent(SERIAL_EVENT_PACKET, Report().c_str(), t);
        caseView.cells[ROW_AP - 1] = u"3gnet";
        caseSession.Save(t);
        caseSession.OnSerialEvent(SERIAL_EVENT_PACKET, R"({"cmd":2})", t);
        t += milliseconds(c.afterAckMs);
        caseSession.OnSerialEvent(SERIAL_EVENT_PACKET, Report().c_str(), t);
        EXPECT_EQ(caseView.End(), c.end) << c.handshakes << " " << c.afterAckMs;
        if (!c.end) {
            // The restarted unit's own report is then compared.
            caseSession.OnSerialEvent(SERIAL_EVENT_PACKET, Report("HB", "3gnet").c_str(), t);
            caseSession.OnSerialEvent(SERIAL_EVENT_PACKET, Report("HB", "3gnet").c_str(), t);
            EXPECT_EQ(caseView.End(), SessionOutcome::Verified);
        }
    }
}

// A repeated report in Editing (an answer to an earlier handshake) says nothing, even when the
// user has changes of his own.
TEST_F(SessionTest, RepeatedReportInEditingIsQuiet) {
    ToEditing();
    view.cells[ROW_AP - 1] = u"mine";
    const auto log = view.log;
    Packet(Report());
    EXPECT_EQ(view.log, log);
    EXPECT_EQ(view.cells[ROW_AP - 1], u"mine");
    EXPECT_EQ(view.reports, 1);
}

// A verify ends with the unit's own values in the grid, none marked: the next unit's report
// replaces every one, so nothing of one unit (its serial number above all) is saved into the
// next.
TEST_F(SessionTest, AfterAVerifyTheNextUnitsReportReplacesEveryValue) {
    ToVerifying();
    Packet(Report("HB", "3gnet"));
    ASSERT_EQ(view.End(), SessionOutcome::Verified);
    session.Connect(u"ttyUSB0", 115200, now);
    Tick();
    Packet(R"({"cmd":1,"sn":"SN2","ap":"other"})");
    EXPECT_EQ(view.cells[0], u"SN2");
    EXPECT_EQ(view.cells[ROW_AP - 1], u"other");
    EXPECT_TRUE(session.ChangedItems().empty());
    EXPECT_FALSE(Logged("保留了您尚未保存的修改"));
}

TEST(FormatSessionLine, FillsArgumentsAndKeepsUtf8) {
    EXPECT_EQ(FormatSessionLine({"串口 %1 占用 %2%%", {u"COM3", u"x"}}), u"串口 COM3 占用 x%");
    EXPECT_EQ(FormatSessionLine({"%3 missing", {u"a"}}), u" missing");
    EXPECT_EQ(FormatSessionLine({"\xF0\x9F\x98\x80", {}}), u"\U0001F600");
}

}  // namespace

namespace {

// A frame arriving after the last handshake (at 9600 baud, 1000 bytes still to come: 1042 ms
// on the line): the ticks neither ask again nor give up while it comes, and resume once the
// line is quiet mid-frame or the frame has had its line time and the margin.
TEST_F(SessionTest, AFrameOnItsWayHoldsTheHandshakeAndTheTimeOut) {
    struct Progress {
        int atMs;  // after the 30th handshake
        const char* toCome;
    };
    struct Case {
        const char* name;
        std::vector<Progress> progress;
        bool packetAtEnd;     // the report completes after the last progress
        int quietUntilMs;     // no give-up before this
        SessionState before;  // state after the ticks up to then
    };
    const int lineMs = LineMs(1000, 9600);
    const Case cases[] = {
        {"report arrives whole",
         {{10, "1000"}, {600, "500"}, {1100, "40"}},
         true,
         1100,
         SessionState::Editing},
        {"stalls mid-frame: a quiet gap later the tick gives up",
         {{10, "1000"}, {400, "800"}},
         false,
         400 + FRAME_QUIET_MS,
         SessionState::Handshaking},
        {"dribbles: given up after its line time and the margin",
         {{10, "1000"}, {900, "999"}, {1700, "998"}, {2500, "997"}, {2600, "996"}},
         false,
         10 + lineMs + FRAME_QUIET_MS,
         SessionState::Handshaking},
        {"a bad notice is ignored", {{10, "12x"}, {20, ""}}, false, 0, SessionState::Handshaking},
    };
    for (const Case& c : cases) {
        FakeView caseView;
        FakeLink caseLink;
        ConfigurationSession caseSession{items, caseView, caseView, caseLink};
        Clock::time_point t{};
        caseSession.Connect(u"ttyUSB0", 9600, t);
        for (int i = 0; i < HANDSHAKE_ATTEMPTS; ++i) {
            t += milliseconds(TIMER_HANDSHAKE_MS);
            caseSession.Tick(t);
        }
        const Clock::time_point last = t;
        // Ticks every 50 ms, the notices at their times.
        std::size_t next = 0;
        std::optional<int> gaveUpAt;
        for (int ms = 50; ms <= 20000 && caseSession.State() == SessionState::Handshaking;
             ms += 50) {
            while (next < c.progress.size() && c.progress[next].atMs <= ms) {
                caseSession.OnSerialEvent(SERIAL_EVENT_FRAME_ARRIVING, c.progress[next].toCome,
                                          last + milliseconds(c.progress[next].atMs));
                ++next;
            }
            if (next == c.progress.size() && c.packetAtEnd) {
                caseSession.OnSerialEvent(SERIAL_EVENT_PACKET, Report().c_str(),
                                          last + milliseconds(ms));
                break;
            }
            caseSession.Tick(last + milliseconds(ms));
            if (caseSession.State() == SessionState::Idle) {
                gaveUpAt = ms;
            }
        }
        EXPECT_EQ(caseLink.writes.size(), std::size_t{HANDSHAKE_ATTEMPTS}) << c.name;
        if (c.before == SessionState::Editing) {
            EXPECT_EQ(caseSession.State(), SessionState::Editing) << c.name;
            EXPECT_TRUE(caseView.ended.empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(gaveUpAt) << c.name;
        EXPECT_EQ(caseView.End(), SessionOutcome::NoAnswer) << c.name;
        EXPECT_GE(*gaveUpAt, c.quietUntilMs) << c.name;
        EXPECT_LT(*gaveUpAt, c.quietUntilMs + 100) << c.name;
    }
}

// While verifying, a frame on its way holds the next handshake and the deadline alike.
TEST_F(SessionTest, AFrameOnItsWayHoldsTheVerify) {
    ToVerifying();
    const std::size_t writes = link.writes.size();
    Tick(VERIFY_RESTART_BOUND_MS - 100);
    ASSERT_EQ(link.writes.size(), writes + 1);
    session.OnFrameArriving(300, now);
    Tick(200);
    Tick(200);
    EXPECT_EQ(session.State(), SessionState::Verifying);
    EXPECT_EQ(link.writes.size(), writes + 1);
    Packet(Report("HB", "3gnet"));
    EXPECT_EQ(view.End(), SessionOutcome::Verified);
}

// Owed answers pending after the acknowledgement: no handshake goes out, and the verify's
// minute runs from when the wait for them ended.
TEST_F(SessionTest, NoHandshakeWhileOwedAnswersMayStillCome) {
    session.SetVerifyAfterSave(true);
    session.Connect(u"ttyUSB0", 1200, now);
    for (int i = 0; i < 5; ++i) {
        Tick();
    }
    Packet(Report());
    view.cells[ROW_AP - 1] = u"3gnet";
    session.Save(now);
    Packet(R"({"cmd":2})");
    ASSERT_EQ(session.OwedAnswers(), 4);
    const std::size_t writes = link.writes.size();
    const int window = LargestFrameLineMs(1200);
    Tick(window - 1);
    EXPECT_EQ(link.writes.size(), writes);
    Tick(1);
    EXPECT_EQ(link.writes.size(), writes + 1);
    Tick(VERIFY_RESTART_BOUND_MS - 1);
    EXPECT_EQ(session.State(), SessionState::Verifying);
    Tick(1);
    EXPECT_EQ(view.End(), SessionOutcome::NoAnswerAfterSave);
}

}  // namespace

namespace {

// A unit that never stops talking (frames back to back, none a report): each step is held
// for one largest frame and the quiet gap at most, so the handshakes still go out and the
// exchange still ends.
TEST_F(SessionTest, ALineThatNeverGoesQuietStillEnds) {
    session.Connect(u"ttyUSB0", 9600, now);
    const int holdMs = TIMER_HANDSHAKE_MS + LargestFrameLineMs(9600) + FRAME_QUIET_MS;
    int elapsedMs = 0;
    while (session.State() == SessionState::Handshaking && elapsedMs < 120000) {
        // A new frame every 100 ms, each announced whole and then taken.
        session.OnFrameArriving(100, now);
        Tick(50);
        session.OnFrameArriving(50, now);
        Tick(50);
        Packet(R"({"cmd":255,"trace":"busy"})");
        elapsedMs += 100;
    }
    EXPECT_EQ(view.End(), SessionOutcome::NoAnswer);
    EXPECT_EQ(link.writes.size(), std::size_t{HANDSHAKE_ATTEMPTS});
    EXPECT_LE(elapsedMs, (HANDSHAKE_ATTEMPTS + 1) * (holdMs + 100));
}

}  // namespace
