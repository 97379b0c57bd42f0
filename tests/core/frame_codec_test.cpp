#include "link/frame_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../support/bitwise_crc16.h"
#include "link/serial_event.h"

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
        EXPECT_EQ(DecodeAtOnce(c.stream), c.expected) << c.name;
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

TEST(FrameDecoderTest, OversizeFrameIsAbandonedAfter1025PayloadBytes) {
    const Bytes oversize = Concat({{0xEA, 0x04, 0x01}, Bytes(1025, 0x20)});
    EXPECT_EQ(DecodeAtOnce(Concat({oversize, kCmd2Frame})),
              std::vector<std::string>{R"({"cmd":2})"});

    // The hunt resumes right after the 1025th payload byte: a frame starting one byte
    // earlier is swallowed, a frame starting there is found.
    Bytes tooEarly = Concat({{0xEA, 0x04, 0x01}, Bytes(1024, 0x20), kCmd2Frame});
    EXPECT_TRUE(DecodeAtOnce(tooEarly).empty());

    // A header announcing the largest length behaves the same way.
    const Bytes huge = Concat({{0xEA, 0xFF, 0xFF}, Bytes(1025, 0x41), kCmd2Frame});
    EXPECT_EQ(DecodeAtOnce(huge), std::vector<std::string>{R"({"cmd":2})"});
}

TEST(FrameDecoderTest, DroppedFrameIsNotSearchedAgain) {
    // A frame whose payload holds a complete good frame fails its CRC; the decoder goes on
    // after the dropped frame's last byte and never looks back into it.
    Bytes outer = EncodeFrame(std::string(kCmd2Frame.begin(), kCmd2Frame.end()));
    outer.back() ^= 0xFF;
    EXPECT_TRUE(DecodeAtOnce(outer).empty());

    // A stray start byte in noise swallows the start of a following frame.
    EXPECT_TRUE(DecodeAtOnce(Concat({{0xEA}, kCmd2Frame})).empty());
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

// Records what reaches the window, and frees every payload as the window would.
class RecordingTarget : public SerialEventTarget {
public:
    void PostSerialEvent(int code, char* text) override {
        codes.push_back(code);
        texts.push_back(text == nullptr ? std::nullopt : std::optional<std::string>(text));
        std::free(text);
    }

    std::vector<int> codes;
    std::vector<std::optional<std::string>> texts;
};

class DecodeFrameBytesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetFrameDecoder();
        SetSerialEventTarget(&target);
    }
    void TearDown() override {
        SetSerialEventTarget(nullptr);
        ResetFrameDecoder();
    }

    RecordingTarget target;
};

TEST_F(DecodeFrameBytesTest, PostsEachPayloadAsPacketCopy) {
    const Bytes stream = Concat({kCmd2Frame, EncodeFrame("")});
    DecodeFrameBytes(stream.data(), static_cast<std::uint16_t>(stream.size()));
    EXPECT_EQ(target.codes, (std::vector<int>{SERIAL_EVENT_PACKET, SERIAL_EVENT_PACKET}));
    EXPECT_EQ(target.texts,
              (std::vector<std::optional<std::string>>{std::string(R"({"cmd":2})"), ""}));
}

TEST_F(DecodeFrameBytesTest, KeepsHalfAFrameAcrossCalls) {
    // The process-wide decoder keeps its place from one read (or connection) to the next.
    DecodeFrameBytes(kCmd2Frame.data(), 5);
    EXPECT_TRUE(target.codes.empty());
    DecodeFrameBytes(kCmd2Frame.data(), 0);
    DecodeFrameBytes(kCmd2Frame.data() + 5, static_cast<std::uint16_t>(kCmd2Frame.size() - 5));
    EXPECT_EQ(target.texts, (std::vector<std::optional<std::string>>{std::string(R"({"cmd":2})")}));
}

TEST_F(DecodeFrameBytesTest, ResetDropsHalfAFrame) {
    DecodeFrameBytes(kCmd2Frame.data(), 5);
    ResetFrameDecoder();
    DecodeFrameBytes(kCmd2Frame.data() + 5, static_cast<std::uint16_t>(kCmd2Frame.size() - 5));
    EXPECT_TRUE(target.codes.empty());
}

TEST_F(DecodeFrameBytesTest, PayloadWithoutTargetIsReleased) {
    // With no window the copy is freed inside PostSerialEvent (the leak checker of a
    // sanitizer build would report it otherwise), and nothing is held back for later.
    SetSerialEventTarget(nullptr);
    DecodeFrameBytes(kCmd2Frame.data(), static_cast<std::uint16_t>(kCmd2Frame.size()));
    PostSerialEvent(SERIAL_EVENT_PACKET, static_cast<char*>(std::malloc(16)));
    PostSerialEvent(SERIAL_EVENT_OPEN_FAILED, nullptr);

    SetSerialEventTarget(&target);
    EXPECT_EQ(GetSerialEventTarget(), &target);
    DecodeFrameBytes(kCmd2Frame.data(), static_cast<std::uint16_t>(kCmd2Frame.size()));
    EXPECT_EQ(target.codes, std::vector<int>{SERIAL_EVENT_PACKET});
}

TEST_F(DecodeFrameBytesTest, PostSerialEventPassesCodeAndPointer) {
    PostSerialEvent(SERIAL_EVENT_OPEN_FAILED, nullptr);
    EXPECT_EQ(target.codes, std::vector<int>{SERIAL_EVENT_OPEN_FAILED});
    EXPECT_EQ(target.texts, std::vector<std::optional<std::string>>{std::nullopt});
}

}  // namespace
