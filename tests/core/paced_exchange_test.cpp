/*
 * Drives a ConfigurationSession from connect to its final outcome on simulated time. PacedExchange
 * is the session's SerialLink and owns its view: what the session writes is queued in m_down, what
 * the modelled unit sends is queued in m_up, and both are dated by the byte time of the baud rate.
 * Step moves the clock to the nearest event, a timer tick, a frame heard, an answer due or a piece
 * arriving, and handles just that one. The unit's frames go through EncodeFrame and FrameDecoder
 * before they reach the session. The test crosses the unit's properties into 8192 exchanges and
 * compares the outcome with what the model stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "link/configuration_session.h"
#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "platform/utf8_text.h"

// The whole exchange on a fake clock against a model of a paced line and of a unit that
// answers every handshake it hears, in order, after its own delay; that is switched on late
// or ignores the first handshakes it hears; that restarts after a save; and that stores what
// was sent or alters it. Every combination must end with the right verdict.
namespace {

using Clock = ConfigurationSession::Clock;
using Micros = std::chrono::microseconds;
using std::chrono::milliseconds;

// Counted from 0, so its grid row is 2. The view's cells and VerifyDifference::item are compared
// by this same index.
constexpr std::size_t AP_ITEM = 1;  // catalogue item of the access point, a text

// The two kinds differ only after a save. With unheard at 3, SwitchedOnLate answers the first
// handshake it hears after the restart, AnswersAfter the fourth.
enum class Deafness {
    SwitchedOnLate,  // hears nothing of the first handshakes, and is on after its restart
    AnswersAfter,    // hears and ignores the first handshakes, after each restart again
};

struct UnitModel {
    int rate = 9600;
    int unheard = 0;  // handshakes it does not answer
    Deafness deafness = Deafness::SwitchedOnLate;
    int answerDelayMs = 0;
    // Counted from the moment the save is heard, not from the end of the acknowledgement. The unit
    // hears nothing until then, but frames already queued still go out.
    int restartMs = 2000;
    bool alters = false;  // stores the access point with an "X" added
};

// The meaning of start depends on the queue: in m_up it is when the first byte begins, in m_down
// it is when the last byte is in and the unit hears the frame.
struct Frame {
    std::vector<std::uint8_t> bytes;
    Clock::time_point start;
};

// Serves the session both as its view and as the grid it reads and fills. It only records calls;
// PacedExchange looks at the records between steps, so nothing here calls back into the session.
class LineView final : public SessionView, public ValueColumn {
public:
    explicit LineView(std::size_t rows) : cells(rows) {}
    void SessionLog(const SessionLine&) override {}
    void SetConnectEnabled(bool) override {}
    void SetSaveEnabled(bool) override {}
    void StartSessionTimer(int periodMs) override {
        timerPeriod = periodMs;
        // The view has no clock, so it leaves a flag and Step turns the period into a due time.
        // Starting a running timer again, even with the same period, therefore counts from the
        // restart.
        timerRestarted = true;
    }
    void StopSessionTimer() override { timerPeriod.reset(); }
    void ExchangeEnded(SessionOutcome outcome) override { ended.push_back(outcome); }
    void UnitReported() override { reported = true; }
    bool SetValueText(int row, const std::u16string& text) override {
        // Rows count from 1 and cells from 0. A row outside the catalogue makes at() throw instead
        // of writing elsewhere.
        cells.at(static_cast<std::size_t>(row - 1)) = text;
        return true;
    }
    std::u16string GetValueText(int row) const override {
        return cells.at(static_cast<std::size_t>(row - 1));
    }
    void RefreshGrid() override {}

    std::vector<std::u16string> cells;
    // Empty while the timer is stopped; Step then considers no tick.
    std::optional<int> timerPeriod;
    bool timerRestarted = false;
    bool reported = false;
    std::vector<SessionOutcome> ended;
};

// A column with every item filled, long texts or short: the unit's values before the save.
class StartColumn final : public ValueColumn {
public:
    StartColumn(const SettingCatalogue& items, bool longTexts) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const CSettingItem& item = *items[i];
            if (item.type == ST_TEXT) {
                // A long text is 58 copies of one letter chosen by the item's index, so item 2
                // holds 58 times "c"; the short form would be "v2". Neighbouring texts differ, so
                // a value put in the wrong row would show.
                const std::string text = longTexts
                                             ? std::string(58, static_cast<char>('a' + i % 26))
                                             : "v" + std::to_string(i);
                // The access point starts as "cmnet" in both forms, so the "3gnet" saved later is
                // a real change.
                m_cells.push_back(Utf8ToUtf16(i == AP_ITEM ? std::string("cmnet") : text));
            } else if (!item.options.empty()) {
                m_cells.push_back(item.options.front());
            } else {
                m_cells.push_back(u"1");
            }
        }
    }
    bool SetValueText(int, const std::u16string&) override { return false; }
    std::u16string GetValueText(int row) const override {
        return m_cells.at(static_cast<std::size_t>(row - 1));
    }
    void RefreshGrid() override {}

private:
    std::vector<std::u16string> m_cells;
};

class PacedExchange final : public SerialLink {
public:
    // The unit's first values are made by building a save request from the start column and
    // changing its cmd to that of a report. Report and request thus have the same members, and a
    // stored request can later be sent back as a report in the same way.
    PacedExchange(const SettingCatalogue& items, UnitModel unit, bool longReport)
        : m_unit(unit), m_view(items.size()), m_session(items, m_view, m_view, *this) {
        const StartColumn start(items, longReport);
        const MallocText request = BuildSaveRequest(items, start, nullptr);
        m_stored = ParseDeviceText(request.get());
        cJSON_ReplaceItemInObject(m_stored.get(), "cmd", cJSON_CreateNumber(CMD_REPORT));
        // Ten bit times per byte, in whole microseconds: 8333 at 1200 baud, 1041 at 9600, 86 at
        // 115200.
        m_byteTime = Micros(10'000'000 / unit.rate);
        m_session.SetVerifyAfterSave(true);
    }

    [[nodiscard]] std::size_t ReportSize() const { return ReportText().size(); }

    // Runs until the exchange ends or a bound far above any right one.
    void Run() {
        m_session.Connect(u"ttyMODEL", m_unit.rate, m_now);
        // Simulated time, so the bound costs no waiting. A session that never ends leaves Outcome
        // empty and fails the test with the name of its case.
        const Clock::time_point giveUp = m_now + std::chrono::seconds(600);
        while (m_view.ended.empty() && m_now < giveUp) {
            Step();
        }
    }

    // Empty when the session reported no end before the bound, and also when it reported more than
    // one; either is wrong.
    [[nodiscard]] std::optional<SessionOutcome> Outcome() const {
        return m_view.ended.size() == 1 ? std::optional(m_view.ended.front()) : std::nullopt;
    }
    [[nodiscard]] const ConfigurationSession& Session() const { return m_session; }
    // When the first frame from the unit began to arrive, if one did.
    [[nodiscard]] std::optional<Clock::time_point> FirstAnswer() const { return m_firstAnswer; }
    [[nodiscard]] Clock::time_point EndTime() const { return m_now; }
    [[nodiscard]] int SavesStored() const { return m_savesStored; }

    void Start(const std::u16string&, std::int32_t) override {}
    void Stop() override {}
    // Returns at once, but the bytes take line time behind those written earlier. Ten bytes at
    // 9600 baud written on an idle line are heard 10.41 ms later; ten more written at the same
    // moment are heard after 20.82 ms.
    SerialWriteResult Write(const void* bytes, std::size_t count) override {
        const auto* data = static_cast<const std::uint8_t*>(bytes);
        const Clock::time_point start = std::max(m_now, m_downFree);
        m_downFree = start + m_byteTime * static_cast<long>(count);
        m_down.push_back({{data, data + count}, m_downFree});  // heard when its last byte is in
        return SerialWriteResult::Done;
    }
    SerialOpenError LastOpenError() const override { return SerialOpenError::None; }
    SerialLossReason LastLossReason() const override { return SerialLossReason::None; }

private:
    // An answer promised but not yet on the line. Its payload is fixed when the handshake is
    // heard, so it carries the values stored then even if it goes out after a save.
    struct Pending {
        std::string payload;
        Clock::time_point due;
    };

    [[nodiscard]] std::string ReportText() const {
        const MallocText text(cJSON_PrintUnformatted(m_stored.get()));
        return text.get();
    }

    // The frame begins now or when the previous one has left the line, so answers to quickly
    // repeated handshakes pile up in m_up at low rates.
    void Send(const std::string& payload) {
        const Clock::time_point start = std::max(m_now, m_upFree);
        const std::vector<std::uint8_t> bytes = EncodeFrame(payload);
        m_upFree = start + m_byteTime * static_cast<long>(bytes.size());
        m_up.push_back({bytes, start});
    }

    void Hear(const std::vector<std::uint8_t>& bytes) {
        // A frame whose last byte comes in during the restart is lost without a reply, and a lost
        // handshake does not count towards the ignored ones.
        if (m_restartEnds && m_now < *m_restartEnds) {
            return;
        }
        // A handshake is recognised by its exact length and bytes; anything else is taken to be a
        // save frame.
        if (bytes.size() == HANDSHAKE_LENGTH &&
            std::memcmp(bytes.data(), HANDSHAKE_TEXT, HANDSHAKE_LENGTH) == 0) {
            ++m_handshakesHeard;
            if (m_handshakesHeard <= m_ignoreUpTo) {
                return;
            }
            Clock::time_point due = m_now + milliseconds(m_unit.answerDelayMs);
            // Step looks only at the front of m_pending, so due times must not decrease along the
            // queue.
            if (!m_pending.empty()) {
                due = std::max(due, m_pending.back().due);
            }
            m_pending.push_back({ReportText(), due});
            return;
        }
        FrameDecoder decoder;
        std::string payload;
        FeedFrameDecoder(decoder, bytes.data(), bytes.size(),
                         [&](const char* text) { payload = text; });
        const JsonTree request = ParseDeviceText(payload.c_str());
        ASSERT_TRUE(request) << "the save frame does not decode";
        // Answers it still owed go out first, as a transmit queue sends them.
        for (const Pending& answer : m_pending) {
            Send(answer.payload);
        }
        m_pending.clear();
        // A deep copy, because request frees its own tree when this method ends.
        m_stored.reset(cJSON_Duplicate(request.get(), true));
        cJSON_ReplaceItemInObject(m_stored.get(), "cmd", cJSON_CreateNumber(CMD_REPORT));
        if (m_unit.alters) {
            // The text is copied out first, since replacing the item frees the string it points
            // to.
            const std::string ap = cJSON_GetObjectItem(m_stored.get(), "ap")->valuestring;
            cJSON_ReplaceItemInObject(m_stored.get(), "ap", cJSON_CreateString((ap + "X").c_str()));
        }
        ++m_savesStored;
        // The acknowledgement joins the line behind the owed answers. Those still hold the old
        // values, so a session that took one for the report after the save would see a false
        // mismatch.
        Send(R"({"cmd":2})");
        m_restartEnds = m_now + milliseconds(m_unit.restartMs);
        // The count starts again, so the handshakes ignored after the restart do not depend on how
        // many were heard before the save.
        m_handshakesHeard = 0;
        m_ignoreUpTo = m_unit.deafness == Deafness::AnswersAfter ? m_unit.unheard : 0;
    }

    // The next moment something happens, and what.
    void Step() {
        // Done before the events are compared, so a timer started during the last step replaces
        // the old tick time.
        if (m_view.timerRestarted) {
            m_view.timerRestarted = false;
            m_nextTick = m_now + milliseconds(*m_view.timerPeriod);
        }
        std::optional<Clock::time_point> next;
        const auto consider = [&](Clock::time_point t) {
            if (!next || t < *next) {
                next = t;
            }
        };
        if (m_view.timerPeriod) {
            consider(m_nextTick);
        }
        // Dates never decrease within a queue, so its front is its earliest event.
        if (!m_down.empty()) {
            consider(m_down.front().start);
        }
        if (!m_pending.empty()) {
            consider(m_pending.front().due);
        }
        if (!m_up.empty()) {
            consider(NextUpEvent());
        }
        ASSERT_TRUE(next) << "nothing left to happen";
        m_now = std::max(m_now, *next);

        // One event is handled per step, in a fixed order for equal times: the unit hears, answers
        // come due, bytes are delivered, and the tick is last. A piece that arrives at the very
        // moment of a tick is thus seen by the session first. What is left over comes up in the
        // next step with the clock unmoved.
        if (!m_down.empty() && m_down.front().start <= m_now) {
            const Frame heard = std::move(m_down.front());
            m_down.pop_front();
            Hear(heard.bytes);
            return;
        }
        if (!m_pending.empty() && m_pending.front().due <= m_now) {
            Send(m_pending.front().payload);
            m_pending.pop_front();
            return;
        }
        if (!m_up.empty() && NextUpEvent() <= m_now) {
            DeliverUp();
            return;
        }
        // Reached only when the tick was the earliest event, so timerPeriod is set. The next tick
        // is dated before the call because the call may stop or restart the timer.
        m_nextTick = m_now + milliseconds(*m_view.timerPeriod);
        m_session.Tick(m_now);
        AfterSessionCall();
    }

    // The reader sees a frame in pieces of 32 bytes, the way a driver hands them over.
    [[nodiscard]] Clock::time_point NextUpEvent() const {
        const Frame& frame = m_up.front();
        // A frame of 70 bytes arrives in three pieces, when 32, 64 and 70 of its bytes have had
        // their line time.
        const std::size_t next = std::min(frame.bytes.size(), m_upDelivered + 32);
        return frame.start + m_byteTime * static_cast<long>(std::max<std::size_t>(next, 3));
    }

    void DeliverUp() {
        Frame& frame = m_up.front();
        if (!m_firstAnswer) {
            m_firstAnswer = frame.start;
        }
        FeedFrameDecoder(m_decoder, frame.bytes.data() + m_upDelivered,
                         std::min(frame.bytes.size(), m_upDelivered + 32) - m_upDelivered,
                         [&](const char* payload) {
                             m_session.OnSerialEvent(SERIAL_EVENT_PACKET, payload, m_now);
                             // The session may have entered Editing on this packet, so the save is
                             // made inside the callback, before the rest of the piece is accounted
                             // for.
                             AfterSessionCall();
                         });
        m_upDelivered = std::min(frame.bytes.size(), m_upDelivered + 32);
        // The packet just delivered may have ended the exchange; a finished session is told of no
        // more bytes.
        if (m_view.ended.empty()) {
            m_session.OnFrameArriving(FrameBytesToCome(m_decoder), m_now);
        }
        if (m_upDelivered == frame.bytes.size()) {
            m_up.pop_front();
            m_upDelivered = 0;
        }
    }

    // A user (or the command line) saves as soon as the unit has reported, with a change.
    void AfterSessionCall() {
        // Both conditions are needed: the report must have come and the session must allow
        // editing. Clearing the flag keeps one report from causing two saves.
        if (m_view.reported && m_session.State() == SessionState::Editing) {
            m_view.reported = false;
            m_view.cells[AP_ITEM] = u"3gnet";
            m_session.Save(m_now);
        }
    }

    // The order of these members matters. They are built from top to bottom: m_session is given
    // m_view, and the initializer of m_ignoreUpTo reads m_unit.
    UnitModel m_unit;
    LineView m_view;
    ConfigurationSession m_session;
    JsonTree m_stored;
    Micros m_byteTime{};
    Clock::time_point m_now{};
    Clock::time_point m_nextTick{};
    Clock::time_point m_downFree{};
    Clock::time_point m_upFree{};
    std::deque<Frame> m_down;
    std::deque<Frame> m_up;
    // Bytes of the front frame of m_up already handed to the decoder; it must return to 0 when
    // that frame is removed.
    std::size_t m_upDelivered = 0;
    FrameDecoder m_decoder;
    std::deque<Pending> m_pending;
    std::optional<Clock::time_point> m_restartEnds;
    int m_handshakesHeard = 0;
    int m_ignoreUpTo = m_unit.unheard;
    int m_savesStored = 0;
    std::optional<Clock::time_point> m_firstAnswer;
};

TEST(PacedExchangeTest, RightVerdictOverRatesDelaysRestartsAndLateUnits) {
    SettingCatalogue items;
    AppendSettingCatalogue(items);
    const int rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    const int unheardCounts[] = {0, 1, 3, 10, 20, 28, 29, 30};
    const int delays[] = {0, 300, 1000, 2000};
    const int restarts[] = {500, 2000, 8000, 15000};
    int cases = 0;
    for (const int rate : rates) {
        for (const int unheard : unheardCounts) {
            for (const int delay : delays) {
                for (const int restart : restarts) {
                    for (const bool longReport : {false, true}) {
                        for (const bool alters : {false, true}) {
                            for (const Deafness deafness :
                                 {Deafness::SwitchedOnLate, Deafness::AnswersAfter}) {
                                // Filled by position, and four of the fields are plain ints, so a
                                // swapped pair would still compile.
                                const UnitModel unit{rate,  unheard, deafness,
                                                     delay, restart, alters};
                                PacedExchange exchange(items, unit, longReport);
                                // The sizes show that the two kinds of report really differ: short
                                // ones stay under 400 bytes, long ones pass 900 and still fit one
                                // frame. Checking a few cases is enough, since the size does not
                                // depend on the rate or the delays.
                                if (cases++ == 0) {
                                    ASSERT_LT(exchange.ReportSize(), 400u);
                                }
                                if (longReport && rate == rates[0] && unheard == 0 && delay == 0) {
                                    ASSERT_GT(exchange.ReportSize(), 900u);
                                    ASSERT_LE(exchange.ReportSize(), FRAME_MAX_PAYLOAD);
                                }
                                exchange.Run();
                                const std::string name =
                                    std::to_string(rate) + " baud, " + std::to_string(unheard) +
                                    (deafness == Deafness::SwitchedOnLate ? " unheard"
                                                                          : " ignored") +
                                    ", answers after " + std::to_string(delay) +
                                    " ms, restarts in " + std::to_string(restart) + " ms, " +
                                    (longReport ? "long" : "short") + (alters ? ", alters" : "");
                                const std::optional<SessionOutcome> outcome = exchange.Outcome();
                                ASSERT_TRUE(outcome) << name << ": no single end";
                                // Giving up is a right verdict for a unit that stays deaf too
                                // long, so it is accepted here under conditions, and the checks on
                                // the stored save are skipped.
                                if (*outcome == SessionOutcome::NoAnswer) {
                                    // Only after every attempt, and only a unit
                                    // that had not begun to answer, may be called silent.
                                    ASSERT_EQ(exchange.Session().HandshakeCount(),
                                              HANDSHAKE_ATTEMPTS)
                                        << name;
                                    ASSERT_TRUE(!exchange.FirstAnswer() ||
                                                *exchange.FirstAnswer() >= exchange.EndTime())
                                        << name << ": called silent while it answered";
                                    continue;
                                }
                                // A second stored save would mean the request was sent again, even
                                // if the values in the end agree.
                                ASSERT_EQ(exchange.SavesStored(), 1) << name;
                                const std::vector<VerifyDifference>& differences =
                                    exchange.Session().VerifyDifferences();
                                if (!alters) {
                                    ASSERT_EQ(*outcome, SessionOutcome::Verified) << name;
                                    continue;
                                }
                                ASSERT_EQ(*outcome, SessionOutcome::VerifyMismatch) << name;
                                // The model changes the access point alone. Any further difference
                                // would come from the comparison or from an old report taken for
                                // the new one.
                                ASSERT_EQ(differences.size(), 1u) << name;
                                EXPECT_EQ(differences[0].item, AP_ITEM) << name;
                                EXPECT_EQ(differences[0].unitValue, u"3gnetX") << name;
                                EXPECT_EQ(differences[0].sentValue, u"3gnet") << name;
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
