// Arbitrary bytes from the line, cut into reads at points the fuzzer chooses, through a
// decoder fed as the channel's reader feeds its own (a copy of each payload posted to the
// target) and on through everything the window does with a payload: parse,
// "cmd" dispatch, the report into a value column, the trace text. Every posted copy must be
// freed, and the payloads must be exactly those a plain reading of the frame layout finds in
// the whole stream, however it was cut (a failed frame searched again after its start byte).
// The work per byte must stay within the decoder's bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../tests/support/reference_frames.h"
#include "fuzz_input.h"
#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "link/serial_event.h"
#include "settings/catalogue.h"

namespace {

constexpr std::size_t kReadBufferBytes = 1028;  // the reader's receive buffer

// Collects posted events the way the window's queue does; the fuzzer drains it after each read.
class QueueTarget : public SerialEventTarget {
public:
    void PostSerialEvent(int code, char* text) override {
        FUZZ_CHECK(code == SERIAL_EVENT_PACKET);
        ++posted;
        queue.push_back(text);
    }

    std::vector<char*> queue;
    std::size_t posted = 0;
    std::size_t freed = 0;
};

// A value column that insists on the order the grid relies on: every row once, in catalogue
// order, each followed by a refresh.
class CheckingColumn : public ValueColumn {
public:
    bool SetValueText(int row, const std::u16string& text) override {
        FUZZ_CHECK(row == m_nextRow && !m_refreshDue);
        cells[static_cast<std::size_t>(row)] = text;
        ++m_nextRow;
        m_refreshDue = true;
        return true;
    }
    [[nodiscard]] std::u16string GetValueText(int row) const override {
        return cells[static_cast<std::size_t>(row)];
    }
    void RefreshGrid() override {
        FUZZ_CHECK(m_refreshDue);
        m_refreshDue = false;
    }
    void Start() { m_nextRow = 1; }
    [[nodiscard]] bool Complete() const { return m_nextRow == SETTING_COUNT + 1 && !m_refreshDue; }

    std::array<std::u16string, SETTING_COUNT + 1> cells;

private:
    int m_nextRow = 1;
    bool m_refreshDue = false;
};

const SettingCatalogue& Catalogue() {
    static const SettingCatalogue items = [] {
        SettingCatalogue c;
        AppendSettingCatalogue(c);
        return c;
    }();
    return items;
}

// The member's integer value by the rules of the line: first member of that name in any
// letter case, numbers truncated toward zero and held to 32 bits, true is 1.
std::int32_t ReferenceMemberInt(const cJSON* object, const char* name) {
    const cJSON* member = cJSON_IsObject(object) ? cJSON_GetObjectItem(object, name) : nullptr;
    if (cJSON_IsTrue(member)) {
        return 1;
    }
    if (!cJSON_IsNumber(member)) {
        return 0;
    }
    const double v = std::trunc(member->valuedouble);
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483647.0) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (v <= -2147483648.0) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

bool IsDecimalInt32(const std::u16string& text) {
    std::size_t i = text.starts_with(u'-') ? 1 : 0;
    if (i == text.size() || text.size() > 11) {
        return false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') {
            return false;
        }
    }
    return true;
}

void CheckReport(const cJSON* report, const CheckingColumn& column) {
    const SettingCatalogue& items = Catalogue();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CSettingItem& item = *items[i];
        const std::u16string& cell = column.cells[i + 1];
        const std::int32_t value = ReferenceMemberInt(report, item.key);
        switch (item.type) {
            case ST_NUMBER:
            case ST_OPTION_VALUE: {
                FUZZ_CHECK(IsDecimalInt32(cell));
                const std::string digits(cell.begin(), cell.end());
                FUZZ_CHECK(digits == std::to_string(value));
                break;
            }
            case ST_OPTION_INDEX: {
                const bool inRange =
                    value >= 0 && static_cast<std::size_t>(value) < item.options.size();
                FUZZ_CHECK(cell == item.options[inRange ? static_cast<std::size_t>(value) : 0]);
                break;
            }
            default:
                FUZZ_CHECK(item.type == ST_TEXT);
                FUZZ_CHECK(cell.size() < TEXT_BUFFER_UNITS);
                FUZZ_CHECK(IsWellFormedUtf16(cell));
                break;
        }
    }
}

// What the window does with one payload, in the same order.
void HandlePacket(const char* text, CheckingColumn& column) {
    const JsonTree tree = ParseDeviceText(text);
    if (!tree) {
        return;
    }
    switch (JsonMemberInt(tree.get(), "cmd")) {
        case CMD_REPORT:
            column.Start();
            FUZZ_CHECK(ApplyReport(tree.get(), Catalogue(), column));
            FUZZ_CHECK(column.Complete());
            CheckReport(tree.get(), column);
            break;
        case CMD_TRACE: {
            const std::u16string line = TraceText(tree.get());
            FUZZ_CHECK(line.starts_with(TRACE_PREFIX));
            FUZZ_CHECK(line.size() <
                       std::char_traits<char16_t>::length(TRACE_PREFIX) + TRACE_BUFFER_UNITS);
            FUZZ_CHECK(IsWellFormedUtf16(line));
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QueueTarget target;
    static CheckingColumn column;
    target.posted = 0;
    target.freed = 0;

    FuzzedDataProvider provider(data, size);
    FuzzSelectCodePage(provider.ConsumeBool());

    std::vector<std::uint8_t> stream;
    std::vector<std::string> delivered;
    // Fed as the channel's reader feeds its decoder: each payload copied and posted.
    FrameDecoder decoder;
    while (provider.remaining_bytes() > 0) {
        // Read lengths come from the end of the input, the bytes from its front.
        const auto want = provider.ConsumeIntegralInRange<std::size_t>(1, kReadBufferBytes);
        const std::vector<std::uint8_t> read = provider.ConsumeBytes<std::uint8_t>(want);
        if (read.empty()) {
            break;
        }
        stream.insert(stream.end(), read.begin(), read.end());
        FeedFrameDecoder(decoder, read.data(), read.size(), [&](const char* payload) {
            target.PostSerialEvent(SERIAL_EVENT_PACKET, ::strdup(payload));
        });
        for (char* text : target.queue) {
            FUZZ_CHECK(text != nullptr && std::strlen(text) <= FRAME_MAX_PAYLOAD);
            delivered.emplace_back(text);
            HandlePacket(text, column);
            std::free(text);
            ++target.freed;
        }
        target.queue.clear();
    }
    FUZZ_CHECK(target.posted == target.freed);
    FUZZ_CHECK(delivered == ReferenceFrames(stream));
    // Each byte: once for itself, and at most once more through the table and once through
    // the CRC for each of the 1028 bytes before it that was a false start.
    FUZZ_CHECK(decoder.bytesExamined <= (2 * 1028 + 1) * stream.size());
    return 0;
}
