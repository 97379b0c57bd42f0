#include "link/configuration_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "escape/shown_text.h"
#include "link/frame_codec.h"
#include "link/open_failure_reason.h"
#include "platform/code_page.h"
#include "platform/utf8_text.h"

namespace {

// Records what a report would write, and writes it to the real column except where the user
// has a change of his own to keep.
class ReportColumn final : public ValueColumn {
public:
    ReportColumn(ValueColumn* target, std::size_t rows, std::vector<bool> keep)
        : m_target(target), m_keep(std::move(keep)), m_texts(rows) {}

    bool SetValueText(int row, const std::u16string& text) override {
        const auto index = static_cast<std::size_t>(row - 1);
        if (row < 1 || index >= m_texts.size()) {
            return false;
        }
        m_texts[index] = text;
        if (m_target == nullptr || (index < m_keep.size() && m_keep[index])) {
            return true;
        }
        return m_target->SetValueText(row, text);
    }
    [[nodiscard]] std::u16string GetValueText(int row) const override {
        const auto index = static_cast<std::size_t>(row - 1);
        return row >= 1 && index < m_texts.size() ? m_texts[index] : std::u16string();
    }
    void RefreshGrid() override {
        if (m_target != nullptr) {
            m_target->RefreshGrid();
        }
    }
    std::vector<std::u16string> Take() { return std::move(m_texts); }

private:
    ValueColumn* m_target;
    std::vector<bool> m_keep;
    std::vector<std::u16string> m_texts;
};

std::u16string JoinLabels(const SettingCatalogue& items, const std::vector<std::size_t>& which) {
    std::u16string joined;
    for (std::size_t index : which) {
        if (!joined.empty()) {
            joined += u"、";
        }
        joined += items[index]->label;
    }
    return joined;
}

std::u16string DecimalText(std::size_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

std::u16string FormatSessionLine(const SessionLine& line) {
    // The markers are ASCII, so they are found as well in the decoded template.
    const std::u16string text = Utf8ToUtf16(line.text);
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 1 < text.size()) {
            const char16_t next = text[i + 1];
            if (next == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            if (next >= u'1' && next <= u'9') {
                const auto arg = static_cast<std::size_t>(next - u'1');
                if (arg < line.args.size()) {
                    out += line.args[arg];
                }
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<SessionLine> CodePageProblemLine() {
    const CodePageAvailability availability = ActiveCodePageAvailability();
    if (availability.usable) {
        return std::nullopt;
    }
    const std::u16string name = Utf8ToUtf16(availability.name);
    if (availability.converterFolder.empty()) {
        return SessionLine{"本系统无法转换字符集 %1 的文字，不能连接设备。", {name}};
    }
    return SessionLine{
        "本系统无法转换字符集 %1 的文字：缺少 C 库的字符集转换模块（glibc 的 gconv 模块，应在 "
        "%2 中；Debian 的 libc6 软件包带有它们）。请安装后重新启动本程序；在此之前不能连接设备。",
        {name, Utf8ToUtf16(availability.converterFolder)}};
}

ConfigurationSession::ConfigurationSession(const SettingCatalogue& items, ValueColumn& values,
                                           SessionView& view, SerialLink& link)
    : m_items(items), m_values(values), m_view(view), m_link(link) {}

ConfigurationSession::~ConfigurationSession() {
    m_link.Stop();
}

void ConfigurationSession::Log(const char* text, std::vector<std::u16string> args,
                               std::uint32_t catalogueTerms) {
    m_view.SessionLog(SessionLine{text, std::move(args), catalogueTerms});
}

void ConfigurationSession::Enter(SessionState state) {
    m_state = state;
    m_view.SessionStateChanged(state);
}

// Back to Idle with the port closed; the values stay in the grid. The front end hears of the
// end last, when the session is ready for the next Connect.
void ConfigurationSession::Finish(SessionOutcome outcome) {
    m_view.StopSessionTimer();
    m_link.Stop();
    m_view.SetSaveEnabled(false);
    m_view.SetConnectEnabled(true);
    Enter(SessionState::Idle);
    m_view.ExchangeEnded(outcome);
}

std::vector<std::u16string> ConfigurationSession::ReadValues() const {
    std::vector<std::u16string> values;
    values.reserve(m_items.size());
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        values.push_back(m_values.GetValueText(static_cast<int>(i) + 1));
    }
    return values;
}

std::vector<std::size_t> ConfigurationSession::ChangedItems() const {
    std::vector<std::size_t> changed;
    if (m_reported.size() != m_items.size()) {
        return changed;
    }
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (m_values.GetValueText(static_cast<int>(i) + 1) != m_reported[i]) {
            changed.push_back(i);
        }
    }
    return changed;
}

void ConfigurationSession::Connect(const std::u16string& portName, std::int32_t baudRate,
                                   Clock::time_point now) {
    if (m_state != SessionState::Idle) {
        return;
    }
    m_now = now;
    m_view.SetConnectEnabled(false);
    m_view.SetSaveEnabled(false);
    // Every text read would be blank and every text written would blank the unit's.
    if (const std::optional<SessionLine> problem = CodePageProblemLine()) {
        m_view.SessionLog(*problem);
        m_view.ExchangeEnded(SessionOutcome::CodePageUnusable);
        return;
    }
    Log("正在打开串口...");
    m_portName = portName;
    m_baudRate = baudRate;
    m_saveWritten = false;
    m_owed.Reset(baudRate);
    m_frameUnderWay = false;
    m_lastAsked = now;
    m_link.Start(portName, baudRate);
    m_handshakeCount = 0;
    Enter(SessionState::Handshaking);
    m_view.StartSessionTimer(TIMER_HANDSHAKE_MS);
}

// True while the port still takes bytes; a stalled or failed write is a lost port.
void ConfigurationSession::WriteHandshake() {
    m_lastAsked = m_now;
    const SerialWriteResult result = m_link.Write(HANDSHAKE_TEXT, HANDSHAKE_LENGTH);
    if (result == SerialWriteResult::Done) {
        m_owed.HandshakeWritten();
    }
    if (result == SerialWriteResult::TimedOut || result == SerialWriteResult::Failed) {
        OnPortLost(m_link.LastLossReason());
    }
}

bool ConfigurationSession::FrameArriving(Clock::time_point now) const {
    return m_frameUnderWay && now < m_frameLatestEnd &&
           now < m_frameProgress + std::chrono::milliseconds(FRAME_QUIET_MS);
}

void ConfigurationSession::OnFrameArriving(std::size_t bytesToCome, Clock::time_point now) {
    m_now = now;
    // A notice after the port closed belongs to an exchange that has ended.
    if (bytesToCome == 0 || m_state == SessionState::Idle) {
        m_frameUnderWay = false;
        return;
    }
    // More to come than last time: another frame began (the last one failed or ended unseen).
    if (!m_frameUnderWay || bytesToCome > m_frameToCome) {
        m_frameUnderWay = true;
        m_frameBegan = now;
        m_frameLatestEnd = now + std::chrono::milliseconds(FrameGiveUpMs(bytesToCome, m_baudRate));
    }
    m_frameToCome = bytesToCome;
    m_frameProgress = now;
}

void ConfigurationSession::Tick(Clock::time_point now) {
    m_now = now;
    // An answer on its way is an answer: no second question, no giving up while it arrives.
    // The step that falls due meanwhile is held for at most one largest frame and the quiet
    // gap, so that a unit that never stops talking (traces back to back) still sees it.
    if (m_state != SessionState::Idle && FrameArriving(now)) {
        const bool deadlineStep =
            m_state == SessionState::Saving ||
            (m_state == SessionState::Verifying && m_verifyStarted && now >= m_deadline);
        const Clock::time_point due =
            deadlineStep ? m_deadline : m_lastAsked + std::chrono::milliseconds(TIMER_HANDSHAKE_MS);
        if (now <
            due + std::chrono::milliseconds(LargestFrameLineMs(m_baudRate) + FRAME_QUIET_MS)) {
            return;
        }
    }
    switch (m_state) {
        case SessionState::Handshaking:
            if (m_handshakeCount < HANDSHAKE_ATTEMPTS) {
                if (m_handshakeCount == 0) {
                    Log("正在获取参数...");
                }
                ++m_handshakeCount;
                WriteHandshake();
            } else {
                Log("获取参数超时！");
                Finish(SessionOutcome::NoAnswer);
            }
            break;
        case SessionState::Saving:
            if (now >= m_deadline) {
                Log("设备未确认保存！参数可能没有写入设备：请重新连接设备，查看设备中的参数。");
                Finish(SessionOutcome::SaveNotConfirmed);
            }
            break;
        case SessionState::Verifying:
            VerifyTick(now);
            break;
        case SessionState::Idle:
        case SessionState::Editing:
            break;
    }
}

void ConfigurationSession::VerifyTick(Clock::time_point now) {
    // A handshake now could draw an answer that looks like an owed one.
    if (m_owed.Pending(now)) {
        m_lastAsked = now;
        return;
    }
    if (!m_verifyStarted) {
        m_verifyStarted = true;
        m_deadline = m_owed.FreeSince() + std::chrono::milliseconds(VERIFY_RESTART_BOUND_MS);
    }
    if (now >= m_deadline) {
        Log("设备重启后没有应答，无法校验参数：请检查设备后重新连接。");
        // The grid shows what was sent, marked against what the unit held before.
        m_reported = m_reportedBeforeSave;
        m_view.ReportedValuesChanged();
        Finish(SessionOutcome::NoAnswerAfterSave);
        return;
    }
    ++m_handshakeCount;
    WriteHandshake();
}

void ConfigurationSession::OnSerialEvent(int code, const char* text, Clock::time_point now) {
    m_now = now;
    switch (code) {
        case SERIAL_EVENT_OPEN_FAILED:
            if (m_state == SessionState::Handshaking) {
                Log("串口打开失败！");
                const SessionLine reason = OpenFailureReason(m_link.LastOpenError(), m_portName);
                m_view.SessionLog(reason);
                Finish(SessionOutcome::OpenFailed);
            }
            break;
        case SERIAL_EVENT_PORT_LOST:
            // A start clears the reason: a loss without one was reported by a reader of an
            // exchange that has already ended (its write failure ended it first).
            if (m_state != SessionState::Idle &&
                m_link.LastLossReason() != SerialLossReason::None) {
                OnPortLost(m_link.LastLossReason());
            }
            break;
        case SERIAL_EVENT_PACKET:
            HandlePacket(text);
            break;
        case SERIAL_EVENT_FRAME_ARRIVING:
            if (const std::optional<std::size_t> toCome = ReadFrameNotice(text)) {
                OnFrameArriving(*toCome, now);
            }
            break;
        default:
            break;
    }
}

void ConfigurationSession::HandlePacket(const char* text) {
    const Clock::time_point began = m_frameUnderWay ? m_frameBegan : m_now;
    m_frameUnderWay = false;
    const JsonTree message = ParseDeviceText(text);
    if (!message) {
        return;
    }
    switch (JsonMemberInt(message.get(), "cmd")) {
        case CMD_REPORT:
            // A report after the port closed belongs to an exchange that has ended.
            if (m_state != SessionState::Idle) {
                OnReportPacket(message.get(), began);
            }
            break;
        case CMD_SAVE:
            if (m_state == SessionState::Saving) {
                OnAcknowledged();
            } else if (m_state == SessionState::Handshaking || m_state == SessionState::Editing) {
                // The unit says it stored values and restarts: the exchange ends as after a save.
                Log("数据已保存，正在重启设备...");
                Finish(SessionOutcome::Saved);
            }
            break;
        case CMD_TRACE:
            // A trace posted before a stop is still the unit's word, so it is logged in any state.
            m_view.SessionLog(SessionLine{"%1", {ShownText(TraceText(message.get()))}});
            break;
        default:
            break;
    }
}

// An answer to a handshake written before the save says nothing new, so it must not end a
// step (OwedAnswers says which reports are such answers): it leaves the state, its deadline
// and the grid as they are.
void ConfigurationSession::OnReportPacket(const cJSON* report, Clock::time_point began) {
    if (m_owed.Skip(began, m_now)) {
        return;
    }
    OnReport(report);
}

void ConfigurationSession::OnReport(const cJSON* report) {
    const bool verifying = m_state == SessionState::Verifying;
    if (m_state == SessionState::Editing) {
        // The answer to a handshake written before the first report came: the same values
        // again change nothing and say nothing.
        ReportColumn probe(nullptr, m_items.size(), {});
        if (!ApplyReport(report, m_items, probe)) {
            OnConversionFailed();
            return;
        }
        if (probe.Take() == m_reported) {
            return;
        }
    }
    m_view.StopSessionTimer();
    // Cells the user changed since the last report are his; a later report must not silently
    // replace them. A verify shows what the unit holds, everywhere.
    std::vector<bool> keep(m_items.size(), false);
    std::vector<std::size_t> kept;
    if (!verifying) {
        for (std::size_t index : ChangedItems()) {
            keep[index] = true;
            kept.push_back(index);
        }
    }
    ReportColumn column(&m_values, m_items.size(), keep);
    if (!ApplyReport(report, m_items, column)) {
        OnConversionFailed();
        return;
    }
    m_reported = column.Take();
    // Where the unit now holds the user's value, nothing of his is left unsaved.
    std::erase_if(kept, [this](std::size_t index) {
        return m_reported[index] == m_values.GetValueText(static_cast<int>(index) + 1);
    });

    if (!kept.empty()) {
        Log("收到设备参数，保留了您尚未保存的修改：%1", {JoinLabels(m_items, kept)},
            CatalogueTermArg(1));
    }
    if (verifying) {
        m_differences.clear();
        for (std::size_t i = 0; i < m_items.size() && i < m_sent.size(); ++i) {
            if (m_reported[i] != m_sent[i]) {
                m_differences.push_back({i, m_reported[i], m_sent[i]});
            }
        }
        if (m_differences.empty()) {
            Log("校验通过：设备已保存全部参数。");
        } else {
            // Both values are in the notation already: only their controls are escaped.
            ShownTextOptions notation;
            notation.doubleBackslash = false;
            for (const VerifyDifference& d : m_differences) {
                Log("校验不一致：%1 设备中为“%2”，发送的是“%3”。",
                    {m_items[d.item]->label, ShownText(d.unitValue, notation),
                     ShownText(d.sentValue, notation)},
                    CatalogueTermArg(1));
            }
        }
        m_view.ReportedValuesChanged();
        // The unit's values are in the grid, none marked: the exchange ends as after an
        // acknowledgement, and the next unit's report replaces every one of them.
        Finish(m_differences.empty() ? SessionOutcome::Verified : SessionOutcome::VerifyMismatch);
        return;
    }
    m_view.SetSaveEnabled(true);
    Enter(SessionState::Editing);
    m_view.ReportedValuesChanged();
    m_view.UnitReported();
}

void ConfigurationSession::Save(Clock::time_point now) {
    m_now = now;
    if (m_state != SessionState::Editing) {
        return;
    }
    m_view.SetSaveEnabled(false);
    m_saveWritten = false;

    m_savedChanges = ChangedItems();
    if (m_savedChanges.empty()) {
        Log("参数没有修改，仍将全部参数写入设备。");
    } else {
        Log("将修改的参数：%1", {JoinLabels(m_items, m_savedChanges)}, CatalogueTermArg(1));
    }

    std::vector<std::size_t> truncatedItems;
    bool conversionFailed = false;
    MallocText request = BuildSaveRequest(m_items, m_values, &truncatedItems, &conversionFailed);
    if (conversionFailed) {
        OnConversionFailed();
        return;
    }
    if (!request) {
        Log("无法生成保存数据（内存不足）：请重试。");
        m_view.SetSaveEnabled(true);
        m_view.SaveRefused();
        return;
    }
    m_truncated = truncatedItems;
    for (std::size_t index : truncatedItems) {
        Log("%1的内容超过63字节，已截断", {m_items[index]->label}, CatalogueTermArg(1));
    }
    const std::size_t size = std::strlen(request.get());
    if (size > FRAME_MAX_PAYLOAD) {
        // The unit would store it and then send reports too large for any reader.
        Log("保存数据共 %1 字节，超过设备上限 %2 字节，没有写入设备：请缩短较长的参数后再保存。",
            {DecimalText(size), DecimalText(FRAME_MAX_PAYLOAD)});
        m_view.SetSaveEnabled(true);
        m_view.SaveRefused();
        return;
    }

    // What the unit should report after storing the request: the values after the cut to
    // 63 bytes and the round trip through the code page.
    {
        const JsonTree sent = ParseDeviceText(request.get());
        ReportColumn column(nullptr, m_items.size(), {});
        if (sent && !ApplyReport(sent.get(), m_items, column)) {
            OnConversionFailed();
            return;
        }
        m_sent = column.Take();
    }

    const std::vector<std::uint8_t> frame = EncodeFrame(request.get());
    request.reset();
    const SerialWriteResult result = m_link.Write(frame.data(), frame.size());
    if (result != SerialWriteResult::Done) {
        OnPortLost(result == SerialWriteResult::NotOpen ? SerialLossReason::Unplugged
                                                        : m_link.LastLossReason());
        return;
    }
    m_saveWritten = true;
    m_reportedBeforeSave = m_reported;
    // Answers still owed come before the acknowledgement, each up to a largest frame long.
    m_owed.SaveWritten();
    m_deadline = now + std::chrono::milliseconds(SerialWriteTimeoutMs(frame.size(), m_baudRate) +
                                                 m_owed.Count() * LargestFrameLineMs(m_baudRate) +
                                                 ACK_MARGIN_MS);
    Enter(SessionState::Saving);
    m_view.StartSessionTimer(TIMER_HANDSHAKE_MS);
}

void ConfigurationSession::OnAcknowledged() {
    m_view.StopSessionTimer();
    Log("数据已保存，正在重启设备...");
    // The unit says it holds what was sent.
    m_reported = m_sent;
    m_view.ReportedValuesChanged();
    if (!m_verifyAfterSave) {
        Finish(SessionOutcome::Saved);
        return;
    }
    Log("等待设备重启后校验参数...");
    m_owed.Acknowledged(m_now);
    m_handshakeCount = 0;
    m_verifyStarted = false;
    m_lastAsked = m_now;
    Enter(SessionState::Verifying);
    m_view.StartSessionTimer(TIMER_HANDSHAKE_MS);
}

void ConfigurationSession::OnPortLost(SerialLossReason reason) {
    if (m_state == SessionState::Idle) {
        return;
    }
    m_view.SessionLog(PortLostLine(reason, m_portName));
    if (m_state == SessionState::Verifying) {
        Log("设备已确认保存，但串口断开，无法读回参数校验：请重新连接设备查看参数。");
        m_reported = m_reportedBeforeSave;
        m_view.ReportedValuesChanged();
        Finish(SessionOutcome::AcknowledgedNotVerified);
        return;
    }
    Finish(SessionOutcome::PortLost);
}

// Converters that fail mid-way (they could not be opened on this thread) leave no text to take
// or send: the exchange ends before a blank stands for a value in the grid or on the line.
void ConfigurationSession::OnConversionFailed() {
    if (const std::optional<SessionLine> problem = CodePageProblemLine()) {
        m_view.SessionLog(*problem);
    } else {
        Log("字符集 %1 的文字转换失败：交换已停止，没有读取或写入任何值。",
            {Utf8ToUtf16(ActiveCodePageName())});
    }
    Finish(SessionOutcome::CodePageUnusable);
}

void ConfigurationSession::Stop() {
    m_view.StopSessionTimer();
    m_link.Stop();
    if (m_state != SessionState::Idle) {
        m_state = SessionState::Idle;
        m_view.SessionStateChanged(m_state);
    }
}
