// The listener's packet matcher on arbitrary templates and arbitrary streams: the splitter
// loses no byte and invents none, every packet it names matches its template, the scan and
// the match agree, and nothing a unit sends reaches the monitor's words as a control byte.
//
// Input: four template texts (boot, heartbeat, inon, inoff) in the fuzz_input.h encoding,
// each ended by 0xFF, then one byte of read size and the stream's raw bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "net/listen_monitor.h"
#include "net/packet_splitter.h"

namespace {

bool Printable(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

bool FitsShape(const std::string& value, Wildcard wildcard) {
    if (value.empty()) {
        return true;
    }
    const WildcardShape shape = ShapeOf(wildcard);
    if (value.size() < shape.shortest || value.size() > shape.longest) {
        return false;
    }
    for (const char c : value) {
        if (!FitsWildcard(wildcard, static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzSelectCodePage(false);
    // The templates end at the fourth separator; the rest is the stream.
    std::size_t separators = 0;
    std::size_t streamStart = size;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == FUZZ_SEPARATOR && ++separators == 4) {
            streamStart = i + 1;
            break;
        }
    }
    const std::vector<std::u16string> texts =
        FuzzBytesToTexts(data, streamStart == size ? size : streamStart - 1, true);
    ListenExpectation expectation;
    for (std::size_t k = 0; k < PACKET_KIND_TEMPLATES && k < texts.size(); ++k) {
        expectation.templates.byKind[k] = PacketTemplate(texts[k]);
    }
    expectation.outOn = PacketTemplate(u"ON\\s");
    expectation.heartbeatPeriod = 1;
    std::size_t readSize = 1;
    std::string_view stream;
    if (streamStart < size) {
        readSize = 1 + data[streamStart] % 64;
        stream = std::string_view(reinterpret_cast<const char*>(data) + streamStart + 1,
                                  size - streamStart - 1);
    }

    // The scan and the match read the notation alike.
    const std::string_view whole = stream.substr(0, 256);
    for (const PacketTemplate& t : expectation.templates.byKind) {
        const auto scan = t.ScanPrefix(whole, {});
        bool completeAtEnd = false;
        for (const std::size_t length : scan.complete) {
            FUZZ_CHECK(length <= whole.size());
            completeAtEnd = completeAtEnd || length == whole.size();
        }
        FUZZ_CHECK(completeAtEnd == t.Match(whole, {}).has_value());
    }

    PacketSplitter splitter(expectation.templates);
    std::string joined;
    bool cut = false;
    const auto check = [&](const std::vector<Packet>& packets) {
        for (const Packet& p : packets) {
            FUZZ_CHECK(!p.bytes.empty());
            FUZZ_CHECK(p.bytes.size() <= PACKET_BYTE_LIMIT);
            joined += p.bytes;
            cut = cut || p.cut;
            if (p.kind != PacketKind::Unknown) {
                FUZZ_CHECK(expectation.templates.Of(p.kind).Match(p.bytes, {}).has_value());
            }
            FUZZ_CHECK(FitsShape(p.identity.serialNumber, Wildcard::SerialNumber));
            FUZZ_CHECK(FitsShape(p.identity.imsi, Wildcard::Imsi));
            FUZZ_CHECK(FitsShape(p.identity.ccid, Wildcard::Ccid));
        }
    };
    for (std::size_t at = 0; at < stream.size(); at += readSize) {
        check(splitter.Feed(stream.substr(at, readSize)));
        if ((at / readSize) % 7 == 3) {
            check(splitter.Flush(PacketSplitter::Quiet::Pause));
        }
    }
    check(splitter.Flush(PacketSplitter::Quiet::Patience));
    FUZZ_CHECK(!splitter.Pending());
    if (!cut) {
        FUZZ_CHECK(joined == stream);
    } else {
        FUZZ_CHECK(joined.size() <= stream.size());
    }

    // The monitor's words: whatever came in, no control byte goes out.
    ListenMonitor monitor(std::move(expectation), {});
    auto now = ListenClock::time_point{} + std::chrono::hours(1);
    FUZZ_CHECK(monitor.OnAccept(1, "127.0.0.1:1", "127.0.0.1", now));
    for (std::size_t at = 0; at < stream.size(); at += readSize) {
        now += std::chrono::milliseconds(37 * readSize);
        monitor.OnBytes(1, stream.substr(at, readSize), now);
        monitor.OnTick(now);
    }
    monitor.OnCommand(std::string("on ") + std::string(stream.substr(0, 40)), now);
    monitor.OnCommand(std::string(stream.substr(0, 40)), now);
    monitor.OnTick(now + std::chrono::seconds(5));
    monitor.OnClosed(1, now + std::chrono::seconds(6), "gone");
    for (const ListenEvent& e : monitor.TakeEvents()) {
        FUZZ_CHECK(Printable(e.text));
        FUZZ_CHECK(Printable(e.packet));
    }
    return 0;
}
