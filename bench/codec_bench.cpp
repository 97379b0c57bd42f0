/*
 * Measures, with Google Benchmark, how fast frames are decoded, checksums computed, save requests
 * built and reports applied. The inputs are prepared outside the timed loops: RealisticGrid fills
 * a column from the catalogue, BuildSaveRequest turns it into JSON, and RealisticStream wraps that
 * JSON and some short messages in frames. The decoder benchmarks feed this stream piece by piece,
 * while the two CRC benchmarks share the bytes of CrcBlock. The benchmarks that take a code page
 * select it before they build any text.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/bitwise_crc16.h"
#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "link/serial_event.h"
#include "platform/code_page.h"
#include "settings/catalogue.h"

namespace {

constexpr const char* kCodePages[] = {"UTF-8", "GBK"};

// Keeps the column in memory, with the row number as the index into cells, so no GUI cost enters
// the figures. Rows must not be negative.
class VectorColumn : public ValueColumn {
public:
    bool SetValueText(int row, const std::u16string& text) override {
        // Grows on demand: writing row 3 into an empty column makes four cells, and rows 0 to 2
        // stay empty strings.
        if (row >= static_cast<int>(cells.size())) {
            cells.resize(static_cast<std::size_t>(row) + 1);
        }
        cells[static_cast<std::size_t>(row)] = text;
        return true;
    }
    std::u16string GetValueText(int row) const override {
        // A row that was not written yet reads as empty instead of indexing past the end.
        return row < static_cast<int>(cells.size()) ? cells[static_cast<std::size_t>(row)]
                                                    : std::u16string();
    }
    void RefreshGrid() override { ++refreshes; }

    std::vector<std::u16string> cells;
    long refreshes = 0;
};

// A grid as a technician leaves it: every row filled, the escaped strings near their limit.
VectorColumn RealisticGrid(const SettingCatalogue& items) {
    VectorColumn grid;
    // The doubled backslashes are C++ escapes: the cell holds a backslash followed by r, as typed
    // by hand, not a carriage return.
    const std::u16string texts[] = {u"KV2024000817",
                                    u"cmnet",
                                    u"card",
                                    u"card",
                                    u"iot.example.cn",
                                    u"10.0.8.21",
                                    u"backup.example.cn",
                                    u"",
                                    u"\\SN\\IMSI\\CCID\\r\\n",
                                    u"心跳\\SN\\x55\\xAA",
                                    u"OUT-ON",
                                    u"OUT-OFF",
                                    u"输入有电\\SN",
                                    u"输入无电\\SN"};
    std::size_t nextText = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Item 0 goes to row 1, so cell 0 of the column stays empty.
        const int row = static_cast<int>(i) + 1;
        switch (items[i]->type) {
            case ST_NUMBER:
                // Gives a three-digit number that varies with the item: item 7 gets "507", item 12
                // gets "502".
                grid.SetValueText(row,
                                  u"50" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
                break;
            case ST_OPTION_INDEX:
            case ST_OPTION_VALUE:
                // Takes the second option, so an option item needs at least two.
                grid.SetValueText(row, items[i]->options[1]);
                break;
            default:
                // nextText moves on only for text items, so they take the strings in order
                // whatever lies between them, starting again after the last one.
                grid.SetValueText(row, texts[nextText++ % std::size(texts)]);
        }
    }
    return grid;
}

// What the unit sends in a session: a report, trace lines and a save acknowledgement, with a
// few echo bytes between frames.
std::vector<std::uint8_t> RealisticStream(std::size_t minimumBytes) {
    SettingCatalogue items;
    AppendSettingCatalogue(items);
    const VectorColumn grid = RealisticGrid(items);
    const MallocText request = BuildSaveRequest(items, grid);
    std::string report(request.get());
    // Both strings are 7 characters long, so the length of the request stays the same. If the
    // request lacked this member, find would give npos and replace would throw.
    report.replace(report.find("\"cmd\":2"), 7, "\"cmd\":1");

    const std::string messages[] = {
        report,
        R"({"cmd":255,"trace":"GPRS attach ok, signal 23"})",
        R"({"cmd":255,"trace":"connect 10.0.8.21:5002 ok"})",
        R"({"cmd":2})",
    };
    std::vector<std::uint8_t> stream;
    // Adds whole rounds of messages, so the stream may exceed the minimum but does not stop inside
    // a frame. A benchmark can therefore replay it from the start with the same decoder.
    while (stream.size() < minimumBytes) {
        for (const std::string& message : messages) {
            const std::vector<std::uint8_t> frame = EncodeFrame(message);
            stream.insert(stream.end(), frame.begin(), frame.end());
            stream.insert(stream.end(), {0x0D, 0x0A});
        }
    }
    return stream;
}

void BM_FeedFrameDecoder(benchmark::State& state) {
    const std::vector<std::uint8_t> stream = RealisticStream(1 << 16);
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    FrameDecoder decoder;
    std::size_t payloadBytes = 0;
    // Adds one per payload handed over; DoNotOptimize keeps the compiler from dropping the
    // delivery.
    const FramePayloadHandler count = [&payloadBytes](const char* payload) {
        benchmark::DoNotOptimize(payload);
        ++payloadBytes;
    };
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            // The last piece may be short: 2500 bytes in chunks of 1028 go in as 1028, 1028 and
            // 444.
            FeedFrameDecoder(decoder, stream.data() + pos, std::min(chunk, stream.size() - pos),
                             count);
        }
    }
    benchmark::DoNotOptimize(payloadBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}
// Compares large reads with the extreme of one call per byte, where the overhead of each call
// dominates.
BENCHMARK(BM_FeedFrameDecoder)->Arg(1028)->Arg(1);

// The reader's whole path: decode, copy each payload, hand it over and free it.
class FreeingTarget : public SerialEventTarget {
public:
    // Takes ownership of the text, which comes from strdup and so must go back through free.
    void PostSerialEvent(int, char* text) override { std::free(text); }
};

void BM_ReaderDecodePath(benchmark::State& state) {
    const std::vector<std::uint8_t> stream = RealisticStream(1 << 16);
    FreeingTarget target;
    FrameDecoder decoder;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < stream.size(); pos += 1028) {
            FeedFrameDecoder(decoder, stream.data() + pos,
                             std::min<std::size_t>(1028, stream.size() - pos),
                             [&](const char* payload) {
                                 target.PostSerialEvent(SERIAL_EVENT_PACKET, ::strdup(payload));
                             });
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReaderDecodePath);

std::vector<std::uint8_t> CrcBlock() {
    std::vector<std::uint8_t> block(FRAME_MAX_PAYLOAD);
    // A fixed seed gives both CRC benchmarks the same bytes on each run. The unsigned product
    // wraps modulo 2^32, and bits 16 to 23 are used because the low bits of such a generator
    // repeat quickly.
    std::uint32_t x = 12345;
    for (auto& b : block) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return block;
}

void BM_FrameCrc16(benchmark::State& state) {
    const std::vector<std::uint8_t> block = CrcBlock();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            FrameCrc16(block.data(), static_cast<std::uint16_t>(block.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_FrameCrc16);

void BM_BitwiseCrc16(benchmark::State& state) {
    const std::vector<std::uint8_t> block = CrcBlock();
    for (auto _ : state) {
        benchmark::DoNotOptimize(BitwiseCrc16(block.data(), block.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_BitwiseCrc16);

void BM_BuildSaveRequest(benchmark::State& state) {
    // The benchmark argument is an index into kCodePages: 0 is UTF-8, 1 is GBK.
    const char* codePage = kCodePages[state.range(0)];
    if (!SetActiveCodePage(codePage)) {
        state.SkipWithError("code page not available");
        return;
    }
    SettingCatalogue items;
    AppendSettingCatalogue(items);
    const VectorColumn grid = RealisticGrid(items);
    for (auto _ : state) {
        // Declared inside the loop, so the timing covers freeing the request as well as building
        // it.
        MallocText request = BuildSaveRequest(items, grid);
        benchmark::DoNotOptimize(request.get());
    }
    state.SetLabel(codePage);
}
BENCHMARK(BM_BuildSaveRequest)->Arg(0)->Arg(1);

// Parse plus apply, as the window does for each report.
void BM_ApplyReport(benchmark::State& state) {
    const char* codePage = kCodePages[state.range(0)];
    if (!SetActiveCodePage(codePage)) {
        state.SkipWithError("code page not available");
        return;
    }
    SettingCatalogue items;
    AppendSettingCatalogue(items);
    const MallocText request = BuildSaveRequest(items, RealisticGrid(items));
    std::string report(request.get());
    report.replace(report.find("\"cmd\":2"), 7, "\"cmd\":1");
    // Starts empty and is kept across iterations, so growing the cells is not paid for again each
    // time.
    VectorColumn grid;
    for (auto _ : state) {
        // The tree is destroyed at the end of each iteration, so its release is part of the
        // measured time.
        const JsonTree tree = ParseDeviceText(report.c_str());
        benchmark::DoNotOptimize(ApplyReport(tree.get(), items, grid));
    }
    benchmark::DoNotOptimize(grid.refreshes);
    state.SetLabel(codePage);
}
BENCHMARK(BM_ApplyReport)->Arg(0)->Arg(1);

}  // namespace
