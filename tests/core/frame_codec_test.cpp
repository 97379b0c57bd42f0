#include "link/frame_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../support/bitwise_crc16.h"
#include "../support/reference_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const Bytes kCmd2Frame = {0xEA, 0x00, 0x09, 0x7B, 0x22, 0x63, 0x6D,
                          0x64, 0x22, 0x3A, 0x32, 0x7D, 0xA5, 0x38};

// Feeds a private decoder the way the reader would, in the given pieces, and collects the
// payloads it hands out.
class DecoderRun {
public:
    void Feed(const Bytes& bytes) { Feed(bytes.data(), bytes.size()); }
    void Feed(const std::uint8_t* bytes, std::size_t count) {
        FeedFrameDecoder(decoder, bytes, count,
                         [this](const char* payload) { payloads.emplace_back(payload); });
    }
    void Abandon() {
        AbandonFrame(decoder, [this](const char* payload) { payloads.emplace_back(payload); });
    }

    FrameDecoder decoder;
    std::vector<std::string> payloads;
};

std::vector<std::string> DecodeAtOnce(const Bytes& stream) {
    DecoderRun run;
    run.Feed(stream);
    return run.payloads;
}

TEST(FrameCrc16Test, KnownValues) {
    struct Case {
        std::string text;
        std::uint16_t crc;
    };
    const Case cases[] = {
        {"123456789", 0x31C3},
        {"abc", 0x9DD6},
        {"", 0x0000},
        {R"({"cmd":2})", 0xA538},
    };
    for (const Case& c : cases) {
        const Bytes bytes = ToBytes(c.text);
        EXPECT_EQ(FrameCrc16(bytes.data(), static_cast<std::uint16_t>(bytes.size())), c.crc)
            << c.text;
    }
}

TEST(FrameCrc16Test, AgreesWithBitwiseCrcOnRandomBlocks) {
    std::mt19937 random(20240517);
    std::uniform_int_distribution<int> byteDist(0, 255);
    std::uniform_int_distribution<int> lengthDist(0, 2000);
    for (int block = 0; block < 200; ++block) {
        Bytes bytes(static_cast<std::size_t>(lengthDist(random)));
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(byteDist(random));
        }
        EXPECT_EQ(FrameCrc16(bytes.data(), static_cast<std::uint16_t>(bytes.size())),
                  BitwiseCrc16(bytes.data(), bytes.size()))
            << "block of " << bytes.size() << " bytes";
    }
}

TEST(FrameCrc16Test, CountsOnlyTheGivenLength) {
    const Bytes bytes = ToBytes("123456789xyz");
    EXPECT_EQ(FrameCrc16(bytes.data(), 9), 0x31C3);
    EXPECT_EQ(FrameCrc16(bytes.data(), 0), 0);
}

TEST(EncodeFrameTest, KnownFrames) {
    EXPECT_EQ(EncodeFrame(R"({"cmd":2})"), kCmd2Frame);
    EXPECT_EQ(EncodeFrame(""), (Bytes{0xEA, 0x00, 0x00, 0x00, 0x00}));
}

TEST(EncodeFrameTest, LayoutOfLongPayloadWithStartBytesInside) {
    std::string payload(300, '\xEA');
    payload[7] = '\0';  // the encoder takes the payload's length, not its first NUL
    const Bytes frame = EncodeFrame(payload);
    ASSERT_EQ(frame.size(), 305u);
    EXPECT_EQ(frame[0], 0xEA);
    EXPECT_EQ(frame[1], 0x01);
    EXPECT_EQ(frame[2], 0x2C);
    EXPECT_EQ(Bytes(frame.begin() + 3, frame.end() - 2), ToBytes(payload));
    const std::uint16_t crc = BitwiseCrc16(frame.data() + 3, payload.size());
    EXPECT_EQ(frame[303], crc >> 8);
    EXPECT_EQ(frame[304], crc & 0xFF);
    // Payload and CRC together check to zero.
    EXPECT_EQ(BitwiseCrc16(frame.data() + 3, payload.size() + 2), 0);
}

TEST(FrameDecoderTest, DecodesStreams) {
    const Bytes good2 = EncodeFrame(R"({"cmd":255,"trace":"boot"})");
    Bytes corrupt = kCmd2Frame;
    corrupt.back() ^= 0x01;
    Bytes badCrcHigh = kCmd2Frame;
    badCrcHigh[12] = 0x00;

    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"one frame", kCmd2Frame, {R"({"cmd":2})"}},
        {"noise before", Concat({{0x00, 0xFF, 0x13}, kCmd2Frame}), {R"({"cmd":2})"}},
        {"bad CRC low then good frame",
         Concat({corrupt, good2}),
         {R"({"cmd":255,"trace":"boot"})"}},
        {"bad CRC high then good frame", Concat({badCrcHigh, kCmd2Frame}), {R"({"cmd":2})"}},
        {"two frames in order",
         Concat({kCmd2Frame, good2}),
         {R"({"cmd":2})", R"({"cmd":255,"trace":"boot"})"}},
        {"noise between frames",
         Concat({good2, {0x0D, 0x0A, 0x41}, kCmd2Frame}),
         {R"({"cmd":255,"trace":"boot"})", R"({"cmd":2})"}},
        {"empty payload", {0xEA, 0x00, 0x00, 0x00, 0x00}, {""}},
        {"empty payload, bad CRC, then good frame",
         Concat({{0xEA, 0x00, 0x00, 0x12, 0x34}, kCmd2Frame}),
         {R"({"cmd":2})"}},
        {"incomplete frame", Bytes(kCmd2Frame.begin(), kCmd2Frame.end() - 1), {}},
        {"nothing but noise", {0x01, 0x02, 0x7B, 0x7D}, {}},
    };
    for (const Case& c : cases) {
        DecoderRun run;
        run.Feed(c.stream);
        EXPECT_EQ(run.payloads, c.expected) << c.name;
        EXPECT_EQ(run.decoder.framesRecovered, 0u) << c.name;
    }
}

TEST(FrameDecoderTest, CountsEachFailedFrameOnce) {
    const Bytes good = EncodeFrame(R"({"cmd":255,"trace":"boot"})");
    Bytes corrupt = good;
    corrupt.back() ^= 0x01;
    const struct {
        const char* name;
        Bytes stream;
        std::uint64_t failed;
    } cases[] = {
        {"good frames only", Concat({good, kCmd2Frame, good}), 0},
        {"noise without a start byte", {0x01, 0x02, 0x7B}, 0},
        {"one bad CRC", Concat({good, corrupt, good}), 1},
        {"two bad CRCs in a row", Concat({corrupt, corrupt, kCmd2Frame}), 2},
        {"start bytes as the length, counted once", Concat({{0xEA, 0xEA, 0xEA}, kCmd2Frame}), 1},
        {"oversize header", Concat({{0xEA, 0x04, 0x01}, Bytes(1025, 0x20), good}), 1},
    };
    for (const auto& c : cases) {
        DecoderRun run;
        run.Feed(c.stream);
        EXPECT_EQ(run.decoder.framesFailed, c.failed) << c.name;
    }
}

TEST(FrameDecoderTest, NulInPayloadEndsTheText) {
    const std::string payload = R"({"a":1})";
    for (std::size_t k : {std::size_t{0}, std::size_t{4}, payload.size() - 1}) {
        std::string withNul = payload;
        withNul[k] = '\0';
        EXPECT_EQ(DecodeAtOnce(EncodeFrame(withNul)),
                  std::vector<std::string>{withNul.substr(0, k)})
            << "NUL at " << k;
    }
}

TEST(FrameDecoderTest, AcceptsLargestPayload) {
    std::string payload(FRAME_MAX_PAYLOAD, 'x');
    payload.front() = '"';
    payload.back() = '"';
    const Bytes frame = EncodeFrame(payload);
    ASSERT_EQ(frame[1], 0x04);
    ASSERT_EQ(frame[2], 0x00);
    EXPECT_EQ(DecodeAtOnce(frame), std::vector<std::string>{payload});
}

TEST(FrameDecoderTest, OversizeHeaderIsRefusedAndTheBytesAfterItSearched) {
    // The frame behind a header that announces more than the limit is found, however close.
    const struct {
        const char* name;
        Bytes header;
    } cases[] = {
        {"1025 announced", {0xEA, 0x04, 0x01}},
        {"65535 announced", {0xEA, 0xFF, 0xFF}},
        {"a start byte as the length", {0xEA, 0xEA, 0xEA}},
    };
    for (const auto& c : cases) {
        DecoderRun run;
        run.Feed(Concat({c.header, kCmd2Frame}));
        EXPECT_EQ(run.payloads, std::vector<std::string>{R"({"cmd":2})"}) << c.name;
        EXPECT_EQ(run.decoder.framesRecovered, 1u) << c.name;
        EXPECT_EQ(DecodeAtOnce(Concat({c.header, Bytes(1025, 0x20), kCmd2Frame})),
                  std::vector<std::string>{R"({"cmd":2})"})
            << c.name << ", then 1025 spaces";
    }
}

// A frame that fails is searched again from the byte after its start byte: the bytes it took
// may hold the real frame that a stray start byte in noise ran into.
TEST(FrameDecoderTest, FindsTheFramesAFailedFrameTookIn) {
    const Bytes good2 = EncodeFrame(R"({"cmd":255,"trace":"boot"})");
    const std::string good2Text = R"({"cmd":255,"trace":"boot"})";
    Bytes outerBadCrc = EncodeFrame(std::string(kCmd2Frame.begin(), kCmd2Frame.end()));
    outerBadCrc.back() ^= 0xFF;
    // Length 16: the false frame takes all 14 bytes of the real one and 4 of the next.
    const Bytes runsIntoNext = {0xEA, 0x00, 0x10};
    // A false start (length 20) whose bytes hold a second false start (length 3, bad CRC)
    // and then the real frame.
    const Bytes nested = Concat({{0xEA, 0x00, 0x14}, {0xEA, 0x00, 0x03, 0x41, 0x42, 0x43, 0, 0}});
    // The longest false start (1024 announced) takes 1026 bytes: noise, a whole frame and
    // the first 12 bytes of the next, which it must give back.
    const Bytes longest = Concat({{0xEA, 0x04, 0x00}, Bytes(1000, 0x20)});

    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::string> expected;
        std::uint64_t recovered;  // of them, frames inside the bytes a failed frame took
    };
    const Case cases[] = {
        {"stray start byte before a frame", Concat({{0xEA}, kCmd2Frame}), {R"({"cmd":2})"}, 1},
        {"noise with start bytes before a frame",
         Concat({{0x13, 0xEA, 0x0D, 0xEA, 0x0A, 0x00, 0xEA}, kCmd2Frame}),
         {R"({"cmd":2})"},
         1},
        {"false start whose length runs into the next frame",
         Concat({runsIntoNext, kCmd2Frame, good2}),
         {R"({"cmd":2})", good2Text},
         2},
        {"frame inside a frame with a bad CRC", outerBadCrc, {R"({"cmd":2})"}, 1},
        {"false start inside a false start", Concat({nested, kCmd2Frame}), {R"({"cmd":2})"}, 1},
        {"longest false start",
         Concat({longest, kCmd2Frame, good2}),
         {R"({"cmd":2})", good2Text},
         2},
        {"false start before the largest frame",
         Concat({{0xEA}, EncodeFrame(std::string(FRAME_MAX_PAYLOAD, 'x'))}),
         {std::string(FRAME_MAX_PAYLOAD, 'x')},
         1},
        {"bad CRC, then a frame after it",
         Concat({outerBadCrc, good2}),
         {R"({"cmd":2})", good2Text},
         1},
    };
    for (const Case& c : cases) {
        DecoderRun once;
        once.Feed(c.stream);
        EXPECT_EQ(once.payloads, c.expected) << c.name;
        EXPECT_EQ(once.decoder.framesRecovered, c.recovered) << c.name;
        EXPECT_EQ(ReferenceFrames(c.stream), c.expected) << c.name << " (reference)";

        // However the stream is cut into reads.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            DecoderRun run;
            run.Feed(c.stream.data(), cut);
            run.Feed(c.stream.data() + cut, c.stream.size() - cut);
            EXPECT_EQ(run.payloads, c.expected) << c.name << ", split at " << cut;
            EXPECT_EQ(run.decoder.framesRecovered, c.recovered) << c.name << ", split at " << cut;
        }
        DecoderRun byteByByte;
        for (std::uint8_t b : c.stream) {
            byteByByte.Feed(&b, 1);
        }
        EXPECT_EQ(byteByByte.payloads, c.expected) << c.name << ", byte by byte";
    }
}

TEST(FrameDecoderTest, FalseStartHoldsTheFrameBehindItUntilItHasItsBytes) {
    // "EA 03 FF" announces 1023 bytes; the real frame behind it is found when the false one
    // has taken its 1025 bytes and failed, not before.
    DecoderRun run;
    run.Feed(Concat({{0x00, 0xEA, 0x03, 0xFF}, kCmd2Frame}));
    EXPECT_TRUE(run.payloads.empty());
    run.Feed(Bytes(1025 - kCmd2Frame.size() - 1, 0x20));
    EXPECT_TRUE(run.payloads.empty());
    run.Feed(Bytes(1, 0x20));
    EXPECT_EQ(run.payloads, std::vector<std::string>{R"({"cmd":2})"});
}

// A false start whose bytes never come (the line went quiet after the frame it swallowed) is
// given up, and the frames among the bytes it took come out; the decoder then reads on.
TEST(FrameDecoderTest, AbandonedFrameGivesBackTheFramesItSwallowed) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::string> expected;
        int abandons;  // until no frame is under way
        std::uint64_t failed;
    };
    const std::string cmd2 = R"({"cmd":2})";
    Bytes cut = kCmd2Frame;
    cut.pop_back();
    const Case cases[] = {
        {"false start in noise before the last frame",
         Concat({{0x00, 0xEA, 0x03, 0xFF}, kCmd2Frame}),
         {cmd2},
         1,
         1},
        {"a second false start inside the first",
         Concat({{0xEA, 0x01, 0x00, 0x41, 0xEA, 0x02, 0x00}, kCmd2Frame}),
         {cmd2},
         2,
         1},
        {"a real frame cut short", cut, {}, 1, 1},
        {"nothing under way", kCmd2Frame, {cmd2}, 0, 0},
    };
    for (const Case& c : cases) {
        DecoderRun run;
        run.Feed(c.stream);
        int abandons = 0;
        while (FrameBytesToCome(run.decoder) != 0 && abandons < 10) {
            run.Abandon();
            ++abandons;
        }
        run.Abandon();
        EXPECT_EQ(run.payloads, c.expected) << c.name;
        EXPECT_EQ(abandons, c.abandons) << c.name;
        EXPECT_EQ(run.decoder.framesFailed, c.failed) << c.name;
        EXPECT_EQ(run.decoder.position, c.stream.size()) << c.name;
        // What comes next is read as ever.
        run.Feed(kCmd2Frame);
        EXPECT_EQ(run.payloads.size(), c.expected.size() + 1) << c.name;
    }
}

TEST(FrameDecoderTest, RestartForgetsTheFrameUnderWayAndItsClaim) {
    DecoderRun run;
    // A frame recovered from behind a stray start byte, then a header announcing 1000 bytes.
    run.Feed(Concat({{0xEA}, kCmd2Frame, {0xEA, 0x03, 0xE8, 0x20}}));
    ASSERT_EQ(run.payloads.size(), 1u);
    RestartFrameDecoder(run.decoder);
    run.Feed(kCmd2Frame);
    EXPECT_EQ(run.payloads.size(), 2u);
    EXPECT_EQ(run.decoder.framesRecovered, 1u);
}

TEST(FrameDecoderTest, LineOfStartBytesCostsAFewStepsPerByte) {
    const Bytes stream = Concat({Bytes(100000, 0xEA), kCmd2Frame});
    DecoderRun run;
    run.Feed(stream);
    EXPECT_EQ(run.payloads, std::vector<std::string>{R"({"cmd":2})"});
    EXPECT_LE(run.decoder.bytesExamined, 4 * stream.size());
}

TEST(FrameDecoderTest, WorkPerByteStaysBoundedForTheWorstFalseStarts) {
    // A false start every three bytes, each announcing 1000 bytes: every one is taken in
    // full, fails its CRC, and is searched again. Each byte then lies under about 333 false
    // starts, and the work grows with the stream, not with its square.
    for (std::size_t repeats : {std::size_t{2000}, std::size_t{20000}}) {
        Bytes stream;
        for (std::size_t i = 0; i < repeats; ++i) {
            stream.insert(stream.end(), {0xEA, 0x03, 0xE8});
        }
        stream.insert(stream.end(), 1100, 0x20);  // lets the last false starts fail
        stream.insert(stream.end(), kCmd2Frame.begin(), kCmd2Frame.end());
        DecoderRun run;
        run.Feed(stream);
        EXPECT_EQ(run.payloads, std::vector<std::string>{R"({"cmd":2})"}) << repeats;
        // The decoder's bound: once for itself, and at most once through the table and once
        // through the CRC for each false start among the 1028 bytes before it.
        EXPECT_LE(run.decoder.bytesExamined, (2 * 1028 + 1) * stream.size()) << repeats;
        std::cout << stream.size() << " bytes of false starts: "
                  << static_cast<double>(run.decoder.bytesExamined) /
                         static_cast<double>(stream.size())
                  << " steps per byte\n";
    }
}

TEST(FrameDecoderTest, AgreesWithThePlainReadingOnStreamsFullOfStartBytes) {
    // Frames, corrupted frames, truncated frames and start bytes everywhere, in random reads.
    std::mt19937 random(99);
    std::uniform_int_distribution<int> byteDist(0, 255);
    std::uniform_int_distribution<int> kind(0, 5);
    std::uniform_int_distribution<int> lengthDist(0, 300);
    std::uniform_int_distribution<int> pieceDist(1, 1028);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes stream;
        for (int part = 0; part < 12; ++part) {
            std::string payload(static_cast<std::size_t>(lengthDist(random)), ' ');
            for (char& ch : payload) {
                ch = static_cast<char>(byteDist(random) % 4 == 0 ? 0xEA : byteDist(random));
            }
            Bytes frame = EncodeFrame(payload);
            switch (kind(random)) {
                case 0:  // a bad CRC
                    frame[frame.size() - 1 - static_cast<std::size_t>(byteDist(random) % 2)] ^= 1;
                    break;
                case 1:  // cut short
                    frame.resize(static_cast<std::size_t>(byteDist(random)) % frame.size());
                    break;
                case 2:  // a false header before it
                    frame.insert(frame.begin(),
                                 {0xEA, static_cast<std::uint8_t>(byteDist(random) % 2),
                                  static_cast<std::uint8_t>(byteDist(random))});
                    break;
                default:
                    break;
            }
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        DecoderRun run;
        for (std::size_t pos = 0; pos < stream.size();) {
            const std::size_t piece =
                std::min(stream.size() - pos, static_cast<std::size_t>(pieceDist(random)));
            run.Feed(stream.data() + pos, piece);
            pos += piece;
        }
        ASSERT_EQ(run.payloads, ReferenceFrames(stream)) << "trial " << trial;
    }
}

TEST(FrameDecoderTest, SameResultForEverySplit) {
    const Bytes stream = Concat({{0x00, 0xFF, 0x13},
                                 kCmd2Frame,
                                 EncodeFrame(R"({"trace":"x"})"),
                                 {0xEA, 0x00, 0x00, 0x00, 0x00}});
    const std::vector<std::string> expected = {R"({"cmd":2})", R"({"trace":"x"})", ""};
    ASSERT_EQ(DecodeAtOnce(stream), expected);

    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        DecoderRun run;
        run.Feed(stream.data(), cut);
        run.Feed(stream.data() + cut, stream.size() - cut);
        EXPECT_EQ(run.payloads, expected) << "split at " << cut;
    }

    DecoderRun byteByByte;
    for (std::uint8_t b : stream) {
        byteByByte.Feed(&b, 1);
    }
    EXPECT_EQ(byteByByte.payloads, expected);
}

TEST(FrameDecoderTest, RandomFramesInRandomPiecesAmidNoise) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byteDist(0, 255);
    std::uniform_int_distribution<int> printable(0x20, 0x7E);
    std::uniform_int_distribution<int> lengthDist(1, static_cast<int>(FRAME_MAX_PAYLOAD));
    std::uniform_int_distribution<int> pieceDist(1, 1028);

    Bytes stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        // Noise without a start byte, so that every frame after it stays findable.
        for (int n = byteDist(random) % 8; n > 0; --n) {
            std::uint8_t noise = static_cast<std::uint8_t>(byteDist(random));
            stream.push_back(noise == FRAME_START ? 0 : noise);
        }
        std::string payload(static_cast<std::size_t>(lengthDist(random)), ' ');
        for (char& ch : payload) {
            ch = static_cast<char>(printable(random));
        }
        const Bytes frame = EncodeFrame(payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
        expected.push_back(payload);
    }

    DecoderRun run;
    for (std::size_t pos = 0; pos < stream.size();) {
        const std::size_t piece =
            std::min(stream.size() - pos, static_cast<std::size_t>(pieceDist(random)));
        run.Feed(stream.data() + pos, piece);
        pos += piece;
    }
    EXPECT_EQ(run.payloads, expected);
}

}  // namespace

// Fed byte by byte, a frame announces what is left of it once its length is in, counts down
// to its last byte, and leaves nothing under way once taken or refused.
TEST(FrameBytesToComeTest, CountsDownFromTheLengthToTheEnd) {
    const Bytes frame = EncodeFrame(R"({"cmd":1,"ap":"x"})");
    Bytes badCrc = frame;
    badCrc.back() ^= 0x01;
    const Bytes oversize{0xEA, 0x04, 0x01, 0x41};
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::size_t> expected;  // after each byte
    };
    std::vector<std::size_t> countdown{0, 0};  // start byte, length high
    for (std::size_t left = frame.size() - 3; left > 0; --left) {
        countdown.push_back(left);
    }
    countdown.push_back(0);
    const Case cases[] = {
        {"good frame", frame, countdown},
        {"bad CRC", badCrc, countdown},
        {"length above the limit", oversize, {0, 0, 0, 0}},
        {"noise", {0x41, 0x0D}, {0, 0}},
    };
    for (const Case& c : cases) {
        FrameDecoder decoder;
        std::vector<std::size_t> seen;
        for (std::uint8_t byte : c.stream) {
            FeedFrameDecoder(decoder, &byte, 1, [](const char*) {});
            seen.push_back(FrameBytesToCome(decoder));
        }
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}
