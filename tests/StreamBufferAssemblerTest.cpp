/*
 * Feeds a known test signal into the assembler in uneven blocks and checks that the buffers it
 * gives back hold the same samples in the same order. Each sample is computed from its channel and
 * frame index, so a lost, repeated or swapped frame shows up as a mismatch in holdsFrames. The
 * tests also pin down how long a buffer is for a given rate, when held samples are dropped and
 * what a reset leaves in place.
 */
#include "core/StreamBufferAssembler.h"

#include <vector>

#include <gtest/gtest.h>

#include "StreamTestSupport.h"

namespace zorva {
namespace {

using test::Bytes;
using test::testSample;

// The sample block of frames [first, first + frames) of the test signal.
Bytes samples(std::uint32_t channels, std::uint64_t first, std::uint32_t frames) {
    Bytes bytes;
    for (std::uint64_t f = first; f < first + frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c) appendLE(bytes, testSample(c, f));
    return bytes;
}

// Sample `frame` of channel `channel` of the buffer, as the test signal's frame index.
bool holdsFrames(const PcmBuffer& buffer, std::uint64_t first) {
    for (std::uint32_t c = 0; c < buffer.channelCount(); ++c)
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i)
            if (buffer.channelData(c)[i] != testSample(c, first + i)) return false;
    return true;
}

TEST(StreamBufferAssemblerTest, CutsBuffersOfATenthOfASecondButAtLeast4096Frames) {
    struct Case {
        double rate;
        std::int64_t frames;
    };
    for (const Case c : {Case{48000, 4800}, Case{44100, 4410}, Case{96000, 9600}, Case{384000, 38400},
                         Case{32000, 4096}, Case{8000, 4096}, Case{41000, 4100}}) {
        SCOPED_TRACE(c.rate);
        StreamBufferAssembler assembler;
        // Two full buffers plus 5 frames that must stay held. At 48000 Hz that is 9605 frames, fed
        // as nine blocks of 1000 and one of 605, so buffer ends fall inside blocks.
        const auto total = std::uint32_t(2 * c.frames + 5);
        // In frames of 1000, the last one short.
        for (std::uint32_t at = 0; at < total; at += 1000) {
            const std::uint32_t n = std::min<std::uint32_t>(1000, total - at);
            assembler.accumulate(samples(2, at, n), n, 2, c.rate);
        }
        EXPECT_EQ(assembler.flushFrameCount(), c.frames);
        for (std::int64_t k = 0; k < 2; ++k) {
            const auto buffer = assembler.nextBuffer();
            ASSERT_TRUE(buffer);
            EXPECT_EQ(buffer->frameLength(), std::uint32_t(c.frames));
            EXPECT_EQ(buffer->sampleRate(), c.rate);
            EXPECT_TRUE(holdsFrames(*buffer, std::uint64_t(k * c.frames)));
        }
        EXPECT_FALSE(assembler.nextBuffer());
        EXPECT_EQ(assembler.heldFrames(), 5);
    }
}

TEST(StreamBufferAssemblerTest, AFormatChangeDiscardsWhatWasHeld) {
    struct Case {
        const char* name;
        double rate;
        std::int64_t channels;
        bool keeps;
    };
    const Case cases[] = {
        {"same format", 48000.0, 2, true},
        {"0.3 Hz away is the same rate", 48000.3, 2, true},
        {"half a hertz away is the same rate", 48000.5, 2, true},
        {"1 Hz away is a new rate", 48001.0, 2, false},
        {"another channel count", 48000.0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBufferAssembler assembler;
        // 3000 frames are too few for a buffer of 4800. Only if the second block joins them,
        // making 6000, does nextBuffer return one; if they are discarded, the 3000 new frames are
        // again too few.
        assembler.accumulate(samples(2, 0, 3000), 3000, 2, 48000.0);
        assembler.accumulate(samples(std::uint32_t(c.channels), 3000, 3000), 3000, c.channels, c.rate);
        EXPECT_EQ(assembler.heldFrames(), c.keeps ? 6000 : 3000);
        const auto buffer = assembler.nextBuffer();
        ASSERT_EQ(bool(buffer), c.keeps);
        if (buffer) {
            EXPECT_TRUE(holdsFrames(*buffer, 0));
        }
    }
}

TEST(StreamBufferAssemblerTest, ResetForgetsSamplesAndFormatButKeepsTheLength) {
    StreamBufferAssembler assembler;
    // 9000 frames stay below the 9600 that 96000 Hz calls for, so they are all still held when the
    // reset comes.
    assembler.accumulate(samples(1, 0, 9000), 9000, 1, 96000);
    assembler.reset();
    EXPECT_EQ(assembler.heldFrames(), 0);
    EXPECT_EQ(assembler.channelCount(), 0);
    EXPECT_FALSE(assembler.nextBuffer());
    EXPECT_EQ(assembler.flushFrameCount(), 9600);
}

}  // namespace
}  // namespace zorva
