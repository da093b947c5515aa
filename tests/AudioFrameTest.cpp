/*
 * Pins down the byte format of audio frame headers and the little-endian helpers for the fields
 * and samples. Headers are written to a byte vector and parsed back, or bytes are built by hand so
 * that a parse must refuse them. Parsing checks only length and magic; whether the values make
 * sense is a separate question put to isPlausible. Expected bytes are spelled out, so a write and
 * a parse that were wrong in the same way would still be caught.
 */
#include "core/AudioFrame.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zorva {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes headerBytes(const AudioFrameHeader& header) {
    Bytes bytes;
    header.write(bytes);
    return bytes;
}

TEST(AudioFrameTest, WriteLaysOutMagicThenLittleEndianFields) {
    Bytes bytes = {0xEE};  // appends after what is there
    AudioFrameHeader{48000, 2, 1024, 7}.write(bytes);
    // After the 0xEE already there come four magic bytes, then the rate in four, channels and
    // frame count in two each, and the last field in four: 16 in all. 48000 is 0xBB80, so it
    // starts 0x80, 0xBB; 1024 is 0x0400, so 0x00, 0x04.
    const Bytes expected = {0xEE, 0x5A, 0x56, 0x41, 0x46, 0x80, 0xBB, 0x00, 0x00,
                            0x02, 0x00, 0x00, 0x04, 0x07, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytes, expected);
}

TEST(AudioFrameTest, ParseReadsWhatWriteWrote) {
    // Full-width values show that no field is cut short or sign-extended, and 0x01020304 has four
    // different bytes, so a swapped order would show. The last two rows are implausible yet must
    // still parse.
    const AudioFrameHeader cases[] = {
        {48000, 2, 1024, 7},
        {384000, 8, 16384, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 0xFFFF, 0xFFFF, 0x01020304},
        {0, 0, 0, 0},
    };
    for (const auto& header : cases) {
        const auto parsed = AudioFrameHeader::parse(headerBytes(header));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, header);
    }
}

TEST(AudioFrameTest, ParseNeedsSixteenBytesAndTheMagicInOrder) {
    Bytes valid = headerBytes({48000, 2, 1024, 7});

    EXPECT_FALSE(AudioFrameHeader::parse(Bytes(valid.begin(), valid.begin() + 15)));
    EXPECT_TRUE(AudioFrameHeader::parse(valid));  // no samples needed

    Bytes reversed = valid;  // the magic as a little-endian number
    reversed[0] = 0x46, reversed[1] = 0x41, reversed[2] = 0x56, reversed[3] = 0x5A;
    EXPECT_FALSE(AudioFrameHeader::parse(reversed));

    Bytes control = valid;  // a control message's magic is not an audio frame
    control[2] = 0x43, control[3] = 0x4D;
    EXPECT_FALSE(AudioFrameHeader::parse(control));

    Bytes zeros = {0x5A, 0x56, 0x41, 0x46};
    zeros.resize(16, 0);
    const auto allZero = AudioFrameHeader::parse(zeros);
    ASSERT_TRUE(allZero);
    EXPECT_EQ(*allZero, (AudioFrameHeader{0, 0, 0, 0}));
    EXPECT_FALSE(allZero->isPlausible());
}

TEST(AudioFrameTest, ParseReadsFromTheStartOfAViewAndIgnoresWhatFollows) {
    Bytes stream = {1, 2, 3};
    AudioFrameHeader{44100, 1, 512, 9}.write(stream);
    stream.insert(stream.end(), {9, 9, 9, 9});
    // The view starts at the magic, behind the three leading bytes; parse does not search for it.
    const auto parsed = AudioFrameHeader::parse(std::span<const std::uint8_t>(stream).subspan(3));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (AudioFrameHeader{44100, 1, 512, 9}));
}

TEST(AudioFrameTest, PlausibilityBoundaries) {
    struct Case {
        AudioFrameHeader header;
        bool plausible;
    };
    // Both ends of each range are accepted: 8000 to 384000 Hz, 1 to 8 channels, 1 to 16384 frames.
    // Each refused row but the last breaks a single limit, so a missing check can't hide behind
    // another.
    const Case cases[] = {
        {{48000, 2, 1024, 0}, true},
        {{8000, 1, 1, 0}, true},
        {{384000, 8, 16384, 0}, true},
        {{7999, 2, 1024, 0}, false},
        {{384001, 2, 1024, 0}, false},
        {{48000, 0, 1024, 0}, false},
        {{48000, 9, 1024, 0}, false},
        {{48000, 2, 0, 0}, false},
        {{48000, 2, 16385, 0}, false},
        {{0xFFFFFFFFu, 0xFFFF, 0xFFFF, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.header.sampleRate << " Hz " << c.header.channels << " ch "
                                        << c.header.frameCount << " frames");
        EXPECT_EQ(c.header.isPlausible(), c.plausible);
    }
    // The 16-byte header plus 16384 frames of 8 channels at 4 bytes: 16 + 524288.
    EXPECT_EQ(AudioFrameHeader::maxPlausibleFrameBytes, 524304u);
    EXPECT_EQ((AudioFrameHeader{48000, 2, 1024, 0}.payloadBytes()), 8192u);
}

TEST(AudioFrameTest, LittleEndianHelpersRoundTripAndRefuseShortSpans) {
    Bytes bytes;
    appendLE(bytes, std::uint16_t(0xBEEF));
    appendLE(bytes, std::uint32_t(0x12345678));
    appendLE(bytes, -0.5f);
    EXPECT_EQ(bytes, (Bytes{0xEF, 0xBE, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0xBF}));

    EXPECT_EQ(readLEUInt16(bytes, 0), 0xBEEF);
    EXPECT_EQ(readLEUInt32(bytes, 2), 0x12345678u);
    EXPECT_EQ(readLEFloat32(bytes, 6), -0.5f);
    // Offsets count from the view's first byte.
    const auto view = std::span<const std::uint8_t>(bytes).subspan(2);
    EXPECT_EQ(readLEUInt32(view, 0), 0x12345678u);
    EXPECT_EQ(readLEUInt16(view, 0), 0x5678);

    // Ten bytes are held, so four from offset 7 would end at 11, one too far.
    EXPECT_FALSE(readLEUInt32(bytes, 7));
    EXPECT_FALSE(readLEUInt16(bytes, 9));
    // Adding 2 to the largest size_t wraps to 1, which would pass a plain end-against-size
    // comparison.
    EXPECT_FALSE(readLEUInt16(bytes, std::size_t(-1)));  // no wrap-around
    EXPECT_FALSE(readLEFloat32(Bytes{}, 0));
}

TEST(AudioFrameTest, ChannelReaderPicksOneChannelOfInterleavedFrames) {
    // Three frames of three channels: sample c of frame f is f + c / 10.
    Bytes bytes;
    for (int f = 0; f < 3; ++f)
        for (int c = 0; c < 3; ++c) appendLE(bytes, float(f) + float(c) / 10.0f);
    std::vector<float> out(3, -1.0f);
    ASSERT_TRUE(readLEFloat32Channel(bytes, 3, 2, out));
    EXPECT_EQ(out, (std::vector<float>{0.2f, 1.2f, 2.2f}));
    // Fewer frames than the bytes hold: only those.
    std::vector<float> two(2);
    ASSERT_TRUE(readLEFloat32Channel(bytes, 3, 1, two));
    EXPECT_EQ(two, (std::vector<float>{0.1f, 1.1f}));
    // Zero frames asked for is a success, not a refusal.
    EXPECT_TRUE(readLEFloat32Channel(bytes, 3, 0, std::span<float>()));

    // Refused, with nothing written: more frames than there are, a partial
    // last frame, a channel out of range, no channels at all.
    struct Case {
        std::size_t bytes, channels, channel, frames;
    };
    // Three frames of three floats take 36 bytes. Four frames would need 48, and 35 bytes leave
    // the third frame incomplete. The output's length is the number of frames asked for.
    for (const Case& c : {Case{36, 3, 0, 4}, Case{35, 3, 0, 3}, Case{36, 3, 3, 1}, Case{36, 0, 0, 1}}) {
        std::vector<float> untouched(c.frames, -1.0f);
        EXPECT_FALSE(readLEFloat32Channel(std::span<const std::uint8_t>(bytes).first(c.bytes), c.channels, c.channel,
                                          untouched))
            << c.bytes << " bytes, channel " << c.channel << " of " << c.channels;
        EXPECT_EQ(untouched, std::vector<float>(c.frames, -1.0f));
    }
}

}  // namespace
}  // namespace zorva
