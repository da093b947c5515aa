/*
 * Checks that impossible formats come back as an empty optional and impossible buffers as null,
 * and that a buffer keeps its capacity, valid length and sample storage apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/PcmBuffer.h"

using namespace zorva;

TEST(AudioFormat, RefusesImpossibleFormats) {
    struct Case {
        double rate;
        std::uint32_t channels;
        bool valid;
    };
    const Case cases[] = {
        {48000, 2, true},
        {44100.5, 1, true},
        {8000, 8, true},
        {0, 2, false},
        {-48000, 2, false},
        {48000, 0, false},
        {std::nan(""), 2, false},
        {std::numeric_limits<double>::infinity(), 2, false},
    };
    for (const auto& c : cases) {
        auto format = AudioFormat::standard(c.rate, c.channels);
        EXPECT_EQ(format.has_value(), c.valid) << c.rate << " Hz, " << c.channels << " ch";
        if (format) {
            // Exact equality needs the rate to be kept unrounded: 44100.5 must come back as
            // 44100.5.
            EXPECT_EQ(format->sampleRate(), c.rate);
            EXPECT_EQ(format->channelCount(), c.channels);
        }
    }
}

TEST(PcmBuffer, HoldsSeparateWritableChannels) {
    auto buffer = PcmBuffer::create(*AudioFormat::standard(48000, 2), 4);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameCapacity(), 4u);
    EXPECT_EQ(buffer->frameLength(), 0u);
    EXPECT_FALSE(buffer->isReadable());  // no valid frame yet
    for (int i = 0; i < 4; ++i) {
        buffer->channelData(0)[i] = float(i);
        buffer->channelData(1)[i] = float(-i);
    }
    buffer->setFrameLength(3);
    EXPECT_TRUE(buffer->isReadable());
    // Index 3 lies past the valid length of 3 but within the capacity of 4: shortening must leave
    // the stored samples alone.
    EXPECT_EQ(buffer->channelData(0)[3], 3.0f);
    EXPECT_EQ(buffer->channelData(1)[3], -3.0f);
    EXPECT_EQ(buffer->channelData(2), nullptr);
    buffer->setFrameLength(10);
    EXPECT_EQ(buffer->frameLength(), 4u);  // never beyond the capacity
}

TEST(PcmBuffer, CreationFailsForEmptyOrHugeCapacity) {
    const auto format = *AudioFormat::standard(48000, 2);
    EXPECT_EQ(PcmBuffer::create(format, 0), nullptr);
    // The format itself has to be valid, since its optional is dereferenced; the refusal must come
    // from the size, 64 times 4294967295 or about 275 billion samples.
    EXPECT_EQ(PcmBuffer::create(*AudioFormat::standard(48000, 64), 0xFFFFFFFFu), nullptr);
}
