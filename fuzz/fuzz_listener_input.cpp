// The listener's whole input path without its sockets: connections arriving (and made room
// for), TCP bytes in any cuts, datagrams from any sender, closes, time passing, descriptors
// running out and typed commands, through the monitor as the network loop drives it, to every
// event as the program prints it (the line and the JSON). Checked: the table never holds more
// than its bound; a datagram that matches no template never becomes a connection; counted
// kinds are said at most once a period each; every printed line is one line without a control
// byte, and every JSON line parses back with its event's name.
//
// Input: four template texts (boot, heartbeat, inon, inoff) in the fuzz_input.h encoding, each
// ended by 0xFF, then one byte for the bound, then operations of one byte each followed by
// their arguments (see the switch).
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/listen_output.h"
#include "fuzz_input.h"
#include "net/listen_monitor.h"

namespace {

bool OneCleanLine(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    [[nodiscard]] bool Done() const { return at >= size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::string_view Bytes() {
        // The length byte is read first: in one expression the compiler may take `at` before
        // Byte() moves it, and the view would reach one byte past the input.
        const std::size_t wanted = Byte();
        const std::size_t n = std::min(wanted, size - std::min(at, size));
        const std::string_view bytes(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        return bytes;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzSelectCodePage(false);
    std::size_t separators = 0;
    std::size_t opsStart = size;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == FUZZ_SEPARATOR && ++separators == 4) {
            opsStart = i + 1;
            break;
        }
    }
    const std::vector<std::u16string> texts =
        FuzzBytesToTexts(data, opsStart == size ? size : opsStart - 1, true);
    ListenExpectation expectation;
    for (std::size_t k = 0; k < PACKET_KIND_TEMPLATES && k < texts.size(); ++k) {
        expectation.templates.byKind[k] = PacketTemplate(texts[k]);
    }
    expectation.outOn = PacketTemplate(u"ON\\s");
    expectation.heartbeatPeriod = 1;
    Reader in{data + opsStart, size - opsStart};
    ListenLimits limits;
    limits.maxConnections = 1 + in.Byte() % 4;
    ListenMonitor monitor(std::move(expectation), limits);

    auto now = ListenClock::time_point{} + std::chrono::hours(1);
    ConnectionId nextId = 1;
    std::vector<ConnectionId> streams;             // accepted TCP connections, open or not
    std::map<std::uint8_t, ConnectionId> senders;  // datagram senders that became units
    std::map<ListenEventKind, ListenClock::time_point> lastCounted;
    std::vector<ListenEvent> seen;

    const auto take = [&] {
        for (const ConnectionId id : monitor.TakeCloses()) {
            for (auto it = senders.begin(); it != senders.end(); ++it) {
                if (it->second == id) {
                    senders.erase(it);
                    break;
                }
            }
        }
        (void)monitor.TakeSends();
        (void)monitor.TakeEnded();
        for (ListenEvent& e : monitor.TakeEvents()) {
            if (e.count > 0) {
                const auto last = lastCounted.find(e.kind);
                FUZZ_CHECK(last == lastCounted.end() || e.time - last->second >= REPORT_PERIOD);
                lastCounted[e.kind] = e.time;
            }
            seen.push_back(std::move(e));
        }
        FUZZ_CHECK(monitor.Connections().size() <= limits.maxConnections);
    };

    for (int steps = 0; !in.Done() && steps < 256; ++steps) {
        switch (in.Byte() % 8) {
            case 0: {
                const ConnectionId id = nextId++;
                if (monitor.OnAccept(id, "127.0.0.1:" + std::to_string(id), "127.0.0.1", now)) {
                    streams.push_back(id);
                }
                break;
            }
            case 1: {
                const std::uint8_t which = in.Byte();
                const std::string_view bytes = in.Bytes();
                if (!streams.empty()) {
                    monitor.OnBytes(streams[which % streams.size()], bytes, now);
                }
                break;
            }
            case 2: {
                // As the network loop does: a known sender's datagram is a packet; a stranger
                // becomes a unit only by a datagram that matches.
                const std::uint8_t sender = in.Byte() % 16;
                const std::string_view bytes = in.Bytes();
                const std::string peer = "10.0.0." + std::to_string(sender) + ":5000";
                auto known = senders.find(sender);
                if (known == senders.end()) {
                    const std::size_t before = monitor.Connections().size();
                    if (!monitor.DatagramMakesUnit(bytes)) {
                        monitor.OnUnmatchedDatagram(peer, now);
                        FUZZ_CHECK(monitor.Connections().size() == before);
                        break;
                    }
                    const ConnectionId id = nextId++;
                    if (!monitor.OnAccept(id, peer, "10.0.0.1", now, true)) {
                        break;
                    }
                    known = senders.emplace(sender, id).first;
                }
                monitor.OnDatagram(known->second, bytes, now);
                break;
            }
            case 3:
                if (!streams.empty()) {
                    monitor.OnClosed(streams[in.Byte() % streams.size()], now, "gone");
                }
                break;
            case 4:
                now += std::chrono::milliseconds(20 * (1 + in.Byte()));
                monitor.OnTick(now);
                break;
            case 5:
                monitor.OnCommand(in.Bytes(), now);
                break;
            case 6:
                monitor.OnShed(in.Byte() % 8, now);
                break;
            case 7:
                now += std::chrono::seconds(1 + in.Byte() % 16);
                monitor.OnTick(now);
                break;
        }
        take();
    }
    now += std::chrono::seconds(5);
    monitor.OnTick(now);
    take();
    (void)monitor.TakeOpen();

    for (const ListenEvent& e : seen) {
        FUZZ_CHECK(OneCleanLine(EventLine(e, "00:00:00")));
        const std::string json = EventJson(e, "2026-01-01T00:00:00+00:00", 1);
        FUZZ_CHECK(OneCleanLine(json));
        cJSON* parsed = cJSON_Parse(json.c_str());
        FUZZ_CHECK(parsed != nullptr);
        const char* name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(parsed, "event"));
        FUZZ_CHECK(name != nullptr && std::string_view(name) == EventName(e.kind));
        cJSON_Delete(parsed);
    }
    return 0;
}
