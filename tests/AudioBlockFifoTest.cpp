#include "platform/AudioBlockFifo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zorva {
namespace {

using Kind = AudioBlockFifo::Kind;

// Writes a block whose left lane counts up from `first` and whose right lane
// holds the negatives.
bool writeCounting(AudioBlockFifo& fifo, std::uint32_t frames, float first, std::uint32_t channels = 2) {
    AudioBlockFifo::WriteRegion region;
    if (!fifo.beginWrite(frames, region)) return false;
    float v = first;
    for (int run = 0; run < 2; ++run)
        for (std::size_t i = 0; i < region.frames[run]; ++i, v += 1.0f) {
            region.left[run][i] = v;
            if (channels == 2) region.right[run][i] = -v;
        }
    AudioBlockFifo::Entry entry;
    entry.frames = frames;
    entry.channelCount = channels;
    entry.channelsPushed = channels;
    entry.sampleRate = 48000.0;
    fifo.commitWrite(entry);
    return true;
}

// Reads the front block and checks it counts up from `first`.
void expectCounting(AudioBlockFifo& fifo, std::uint32_t frames, float first) {
    AudioBlockFifo::Entry entry;
    ASSERT_TRUE(fifo.front(entry));
    ASSERT_EQ(entry.kind, Kind::audio);
    ASSERT_EQ(entry.frames, frames);
    std::vector<float> left(frames), right(frames);
    fifo.readFront(left.data(), right.data());
    for (std::uint32_t i = 0; i < frames; ++i) {
        ASSERT_EQ(left[i], first + float(i)) << i;
        ASSERT_EQ(right[i], -(first + float(i))) << i;
    }
    fifo.pop();
}

TEST(AudioBlockFifo, BlocksComeOutInOrderAcrossTheWrap) {
    // Block sizes that fall at every position of a 1000-frame lane, the
    // wrap included, and sizes that fill it exactly.
    for (const std::uint32_t frames : {1u, 7u, 333u, 500u, 999u, 1000u}) {
        SCOPED_TRACE(frames);
        AudioBlockFifo fifo;
        ASSERT_TRUE(fifo.reset(1000, 8));
        float next = 0.0f;
        float expected = 0.0f;
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(writeCounting(fifo, frames, next));
            next += float(frames);
            expectCounting(fifo, frames, expected);
            expected += float(frames);
        }
        EXPECT_TRUE(fifo.isEmpty());
    }
}

TEST(AudioBlockFifo, AFullFifoRefusesAndKeepsWhatItHolds) {
    AudioBlockFifo fifo;
    ASSERT_TRUE(fifo.reset(100, 4));
    ASSERT_TRUE(writeCounting(fifo, 60, 0));
    EXPECT_FALSE(writeCounting(fifo, 41, 1000));  // lanes full
    ASSERT_TRUE(writeCounting(fifo, 40, 60));
    EXPECT_FALSE(writeCounting(fifo, 1, 1000));
    expectCounting(fifo, 60, 0);
    ASSERT_TRUE(writeCounting(fifo, 1, 100));
    ASSERT_TRUE(fifo.pushRequest({Kind::resetLoudness}));
    ASSERT_TRUE(fifo.pushRequest({Kind::resetRestart}));
    EXPECT_FALSE(fifo.pushRequest({Kind::resetLoudness}));  // entries full
    EXPECT_FALSE(writeCounting(fifo, 1, 1000));
    expectCounting(fifo, 40, 60);
    expectCounting(fifo, 1, 100);
    AudioBlockFifo::Entry entry;
    ASSERT_TRUE(fifo.front(entry));
    EXPECT_EQ(entry.kind, Kind::resetLoudness);
    EXPECT_EQ(entry.frames, 0u);
    fifo.pop();
    ASSERT_TRUE(fifo.front(entry));
    EXPECT_EQ(entry.kind, Kind::resetRestart);
    fifo.pop();
    EXPECT_TRUE(fifo.isEmpty());
}

TEST(AudioBlockFifo, MonoBlocksFillOnlyTheLeftLane) {
    AudioBlockFifo fifo;
    ASSERT_TRUE(fifo.reset(16, 4));
    ASSERT_TRUE(writeCounting(fifo, 4, 1, 1));
    std::vector<float> left(4), right(4, 99.0f);
    fifo.readFront(left.data(), right.data());
    EXPECT_EQ(left, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(right, (std::vector<float>(4, 99.0f)));
}

TEST(AudioBlockFifo, WithoutRoomNothingGoesIn) {
    AudioBlockFifo fifo;
    EXPECT_FALSE(writeCounting(fifo, 1, 0));
    EXPECT_FALSE(fifo.pushRequest({Kind::resetLoudness}));
    AudioBlockFifo::Entry entry;
    EXPECT_FALSE(fifo.front(entry));
}

TEST(AudioBlockFifo, TwoThreadsKeepEveryBlockIntactAndInOrder) {
    // A producer and a consumer at full speed: whatever went in comes out
    // whole and in order; a refused block is retried, as a test of the
    // hand-over, not of the dropping.
    AudioBlockFifo fifo;
    ASSERT_TRUE(fifo.reset(4096, 64));
    constexpr int blocks = 20000;
    std::thread producer([&] {
        float next = 0.0f;
        for (int b = 0; b < blocks; ++b) {
            const auto frames = std::uint32_t(1 + (b * 131) % 700);
            while (!writeCounting(fifo, frames, next)) std::this_thread::yield();
            next += float(frames);
            if (next > 1e6f) next = 0.0f;  // stays exact in single precision
        }
    });
    float expected = 0.0f;
    for (int b = 0; b < blocks; ++b) {
        AudioBlockFifo::Entry entry;
        while (!fifo.front(entry)) std::this_thread::yield();
        const auto frames = std::uint32_t(1 + (b * 131) % 700);
        ASSERT_NO_FATAL_FAILURE(expectCounting(fifo, frames, expected));
        expected += float(frames);
        if (expected > 1e6f) expected = 0.0f;
    }
    producer.join();
    EXPECT_TRUE(fifo.isEmpty());
}

}  // namespace
}  // namespace zorva
