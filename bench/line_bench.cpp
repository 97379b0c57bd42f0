// Reception against the line: back-to-back frames written into a pseudo-terminal at the byte
// rate of a real serial line, read by the real serial channel and handed to a Qt event loop
// the way the window receives them. Reports frames lost, goodput as a fraction of the line
// rate, and the latency from the last byte written to the event handled on the receiving
// thread, for the normal reader and for the fixed-100-ms-sleep reader it replaced.
//   korvan_line_bench [--seconds N] [--baud B] [--mode both|normal|fixed]
#include <fcntl.h>
#include <pty.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "link/serial_channel.h"
#include "link/serial_event.h"
#include "platform/serial_device.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunkBytes = 16;  // what a UART's receive FIFO hands on at a time
constexpr std::uint32_t kSyncSeq = 99999999;

struct Options {
    double seconds = 60;
    int baud = 921600;
    bool normal = true;
    bool fixed = true;
};

class PacketEvent : public QEvent {
public:
    PacketEvent(int code, char* text)
        : QEvent(static_cast<QEvent::Type>(WM_SERIAL_EVENT)), code(code), text(text) {}
    int code;
    char* text;
};

// Stands for the window: takes each event on the thread of the event loop and reads the
// sequence number out of the trace text.
class Receiver : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != static_cast<QEvent::Type>(WM_SERIAL_EVENT)) {
            return QObject::event(e);
        }
        const Clock::time_point now = Clock::now();
        auto* packet = static_cast<PacketEvent*>(e);
        const MallocText text(packet->text);
        const JsonTree tree = ParseDeviceText(text.get());
        if (tree && JsonMemberInt(tree.get(), "cmd") == CMD_TRACE) {
            const std::string trace = JsonMemberString(tree.get(), "trace");
            const auto seq = static_cast<std::uint32_t>(std::strtoul(trace.c_str(), nullptr, 10));
            if (seq == kSyncSeq) {
                synced.store(true);
            } else if (seq < received.size() && received[seq] == Clock::time_point{}) {
                received[seq] = now;
                ++receivedCount;
            }
            lastEvent = now;
        }
        return true;
    }

    std::vector<Clock::time_point> received;
    std::size_t receivedCount = 0;
    Clock::time_point lastEvent{};
    std::atomic<bool> synced{false};
};

class PostingTarget : public SerialEventTarget {
public:
    explicit PostingTarget(Receiver* receiver) : m_receiver(receiver) {}
    void PostSerialEvent(int code, char* text) override {
        QCoreApplication::postEvent(m_receiver, new PacketEvent(code, text));
    }

private:
    Receiver* m_receiver;
};

// The reader the channel replaced, kept here only to be measured against: one read of what
// has arrived, then 100 ms of sleep, whether or not bytes came.
class FixedSleepReader {
public:
    explicit FixedSleepReader(SerialEventTarget* target) : m_target(target) {}
    ~FixedSleepReader() { Stop(); }
    FixedSleepReader(const FixedSleepReader&) = delete;
    FixedSleepReader& operator=(const FixedSleepReader&) = delete;

    void Start(const std::u16string& portName, std::int32_t baudRate) {
        if (m_device.Open(portName, baudRate) != SerialOpenError::None) {
            std::fprintf(stderr, "fixed-sleep reader: cannot open the port\n");
            std::exit(1);
        }
        m_running.store(true);
        m_thread = std::thread([this] { Run(); });
    }

    void Stop() {
        m_running.store(false);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        m_device.Close();
    }

private:
    void Run() {
        std::uint8_t buffer[1028];
        while (m_running.load()) {
            const std::ptrdiff_t got = m_device.Read(buffer, sizeof buffer);
            if (got > 0) {
                FeedFrameDecoder(
                    m_decoder, buffer, static_cast<std::size_t>(got), [this](const char* payload) {
                        m_target->PostSerialEvent(SERIAL_EVENT_PACKET, ::strdup(payload));
                    });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    SerialEventTarget* m_target;
    SerialDevice m_device;
    FrameDecoder m_decoder;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

std::vector<std::uint8_t> Frame(std::uint32_t seq, std::size_t payloadBytes) {
    char head[64];
    std::snprintf(head, sizeof head, "{\"cmd\":255,\"trace\":\"%08u ", seq);
    std::string payload = head;
    payload.append(payloadBytes > payload.size() + 2 ? payloadBytes - payload.size() - 2 : 0, 'x');
    payload += "\"}";
    return EncodeFrame(payload);
}

struct Result {
    std::size_t sent = 0;
    std::size_t received = 0;
    std::size_t overrunBytes = 0;
    double goodput = 0;  // fraction of the line rate
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
    double seconds = 0;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

Result RunLine(const Options& options, bool fixedSleep) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        std::exit(1);
    }
    // Raw from the start, so that nothing written before the channel's open is echoed.
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    const std::string slaveName = ::ttyname(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    const double bytesPerSecond = options.baud / 10.0;  // 8N1: ten bit times per byte
    const auto total = static_cast<std::size_t>(bytesPerSecond * options.seconds);
    std::vector<std::uint8_t> stream;
    std::vector<std::size_t> frameEnd;  // offset just past each frame's last byte
    std::vector<std::size_t> frameSize;
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> sizes(40, 500);
    while (stream.size() < total) {
        const std::vector<std::uint8_t> f =
            Frame(static_cast<std::uint32_t>(frameEnd.size()), sizes(random));
        stream.insert(stream.end(), f.begin(), f.end());
        frameEnd.push_back(stream.size());
        frameSize.push_back(f.size());
    }
    std::vector<Clock::time_point> lastByteWritten(frameEnd.size());

    Receiver receiver;
    receiver.received.assign(frameEnd.size(), Clock::time_point{});
    PostingTarget target(&receiver);
    SerialChannel channel(&target);
    FixedSleepReader fixedReader(&target);
    const std::u16string port(slaveName.begin(), slaveName.end());
    if (fixedSleep) {
        fixedReader.Start(port, options.baud);
    } else {
        channel.Start(port, options.baud);
    }

    Result result;
    std::atomic<bool> writerDone{false};
    Clock::time_point start;
    std::thread writer([&] {
        // Until the channel has opened the port (its open discards what was queued), a sync
        // frame every 20 ms; then a pause for the reader to settle.
        const std::vector<std::uint8_t> sync = Frame(kSyncSeq, 40);
        while (!receiver.synced.load()) {
            (void)!::write(master, sync.data(), sync.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        start = Clock::now();
        std::size_t nextFrame = 0;
        for (std::size_t off = 0; off < stream.size();) {
            const std::size_t chunk = std::min(kChunkBytes, stream.size() - off);
            const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                         static_cast<double>(off) / bytesPerSecond * 1e9));
            std::this_thread::sleep_until(due);
            const ssize_t n = ::write(master, stream.data() + off, chunk);
            // A full input queue loses what the line delivers, as a UART overrun does.
            result.overrunBytes += chunk - static_cast<std::size_t>(std::max<ssize_t>(n, 0));
            const Clock::time_point written = Clock::now();
            off += chunk;
            while (nextFrame < frameEnd.size() && frameEnd[nextFrame] <= off) {
                lastByteWritten[nextFrame++] = written;
            }
        }
        writerDone.store(true);
    });

    // Ends once the writer is done and the line has been quiet for a second.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!writerDone.load()) {
            return;
        }
        const Clock::time_point quietSince = std::max(receiver.lastEvent, lastByteWritten.back());
        if (Clock::now() - quietSince > std::chrono::seconds(1)) {
            QCoreApplication::quit();
        }
    });
    poll.start(50);
    QCoreApplication::exec();
    writer.join();
    channel.Stop();
    fixedReader.Stop();
    ::close(master);
    ::close(slave);

    std::vector<double> latencies;
    double deliveredBytes = 0;
    Clock::time_point lastHandled = lastByteWritten.back();
    for (std::size_t i = 0; i < frameEnd.size(); ++i) {
        if (receiver.received[i] == Clock::time_point{}) {
            continue;
        }
        deliveredBytes += static_cast<double>(frameSize[i]);
        latencies.push_back(
            std::chrono::duration<double, std::milli>(receiver.received[i] - lastByteWritten[i])
                .count());
        lastHandled = std::max(lastHandled, receiver.received[i]);
    }
    result.sent = frameEnd.size();
    result.received = receiver.receivedCount;
    result.seconds = std::chrono::duration<double>(lastHandled - start).count();
    result.goodput = deliveredBytes / (bytesPerSecond * result.seconds);
    result.medianMs = Percentile(latencies, 0.5);
    result.p99Ms = Percentile(latencies, 0.99);
    result.maxMs = Percentile(latencies, 1.0);
    return result;
}

void Print(const char* name, const Result& r) {
    std::printf(
        "%-12s frames sent %7zu  received %7zu  lost %7zu  overrun bytes %9zu  "
        "goodput %.4f of line rate over %.1f s  latency median %.3f ms  p99 %.3f ms  max %.3f ms\n",
        name, r.sent, r.received, r.sent - r.received, r.overrunBytes, r.goodput, r.seconds,
        r.medianMs, r.p99Ms, r.maxMs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--seconds") {
            options.seconds = std::atof(value);
            ++i;
        } else if (arg == "--baud") {
            options.baud = std::atoi(value);
            ++i;
        } else if (arg == "--mode") {
            options.normal = std::strcmp(value, "fixed") != 0;
            options.fixed = std::strcmp(value, "normal") != 0;
            ++i;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--baud B] [--mode both|normal|fixed]\n",
                         argv[0]);
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    std::printf("line: %d baud, 8N1 (%.0f bytes/s), %.0f s of back-to-back frames per reader\n",
                options.baud, options.baud / 10.0, options.seconds);
    Result normal;
    Result fixed;
    if (options.normal) {
        normal = RunLine(options, false);
        Print("normal", normal);
    }
    if (options.fixed) {
        fixed = RunLine(options, true);
        Print("fixed-sleep", fixed);
    }
    if (options.normal && options.fixed && fixed.goodput > 0 && normal.medianMs > 0) {
        std::printf(
            "ratio normal/fixed-sleep: goodput %.1f x higher, median latency %.0f x lower\n",
            normal.goodput / fixed.goodput, fixed.medianMs / normal.medianMs);
    }
    return 0;
}
