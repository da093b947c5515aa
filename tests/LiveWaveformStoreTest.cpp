#include "core/LiveWaveformStore.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PcmBuffer.h"

namespace zorva {
namespace {

// A buffer whose sample i of channel c is sample(c, first + i): a long
// signal cut into buffers stays one signal.
using SampleFn = std::function<float(std::uint32_t channel, std::uint64_t index)>;

std::shared_ptr<PcmBuffer> makeBuffer(double rate, std::uint32_t channels, std::uint32_t frames, std::uint64_t first,
                                      const SampleFn& sample) {
    auto buffer = PcmBuffer::create(*AudioFormat::standard(rate, channels), std::max<std::uint32_t>(frames, 1));
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) buffer->channelData(c)[i] = sample(c, first + i);
    return buffer;
}

// Feeds `total` frames of the signal in buffers of the given sizes (cycled).
void feed(LiveWaveformStore& store, double rate, std::uint32_t channels, std::uint64_t total,
          const std::vector<std::uint32_t>& chunkSizes, const SampleFn& sample) {
    std::uint64_t done = 0;
    for (std::size_t k = 0; done < total; ++k) {
        const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkSizes[k % chunkSizes.size()], total - done));
        store.receiveLiveBuffer(*makeBuffer(rate, channels, frames, done, sample));
        done += frames;
    }
}

// Distinct, sign-changing values on each channel.
float wobble(std::uint32_t channel, std::uint64_t i) {
    return std::sin(0.001f * static_cast<float>(i) * (channel == 0 ? 7.0f : 3.0f)) * (channel == 0 ? 0.9f : 0.5f);
}

// The columns the store should produce for a signal, computed directly.
std::vector<WaveColumn> referenceColumns(std::uint64_t total, std::uint64_t span, std::uint32_t channels,
                                         const SampleFn& sample) {
    std::vector<WaveColumn> cols;
    for (std::uint64_t start = 0; start + span <= total; start += span) {
        WaveColumn col{std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                       std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
        for (std::uint64_t i = start; i < start + span; ++i) {
            const float l = sample(0, i);
            const float r = sample(channels >= 2 ? 1 : 0, i);
            col.lMin = std::min(col.lMin, l);
            col.lMax = std::max(col.lMax, l);
            col.rMin = std::min(col.rMin, r);
            col.rMax = std::max(col.rMax, r);
        }
        cols.push_back(col);
    }
    return cols;
}

TEST(LiveWaveformStoreTest, StartsEmpty) {
    LiveWaveformStore store;
    const auto state = store.waveformState();
    EXPECT_TRUE(state.cols.empty());
    EXPECT_EQ(state.emitted, 0u);
}

TEST(LiveWaveformStoreTest, ColumnSpanIsASixtiethOfASecondButAtLeastEightSamples) {
    struct Case {
        double rate;
        std::uint64_t span;
    };
    const Case cases[] = {
        {48000.0, 800}, {44100.0, 735}, {96000.0, 1600}, {8000.0, 133},  // 133.3 truncated
        {400.0, 8},                                                      // 6.67 raised to the minimum
        {1.0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        LiveWaveformStore store;
        feed(store, c.rate, 2, c.span - 1, {4096}, wobble);
        EXPECT_EQ(store.waveformState().emitted, 0u);
        feed(store, c.rate, 2, 1, {1}, wobble);
        EXPECT_EQ(store.waveformState().emitted, 1u);
    }
}

TEST(LiveWaveformStoreTest, ColumnsDoNotDependOnHowTheStreamIsCut) {
    struct Case {
        const char* name;
        std::uint32_t channels;
        std::vector<std::uint32_t> chunks;
    };
    const Case cases[] = {
        {"one buffer", 2, {48000}},
        {"host-sized buffers", 2, {512}},
        {"ragged buffers", 2, {1, 799, 7, 1601, 333}},
        {"single frames", 2, {1}},
        // Many columns at once, more than the producer batches per lock.
        {"one long buffer", 2, {400000}},
        {"mono", 1, {480}},
        {"surround: only the first two channels count", 6, {1024}},
    };
    constexpr std::uint64_t kTotal = 48000 * 8 + 123;  // a partial column at the end
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveWaveformStore store;
        feed(store, 48000.0, c.channels, kTotal, c.chunks, wobble);
        const auto expected = referenceColumns(kTotal, 800, c.channels, wobble);
        const auto state = store.waveformState();
        EXPECT_EQ(state.emitted, expected.size());
        ASSERT_EQ(state.cols.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k)
            ASSERT_EQ(state.cols[k], expected[k]) << "column " << k;
    }
}

TEST(LiveWaveformStoreTest, MonoBufferMirrorsLeftIntoRight) {
    LiveWaveformStore store;
    feed(store, 48000.0, 1, 800, {800}, [](std::uint32_t, std::uint64_t i) { return i % 2 ? 0.25f : -0.75f; });
    const auto state = store.waveformState();
    ASSERT_EQ(state.cols.size(), 1u);
    EXPECT_EQ(state.cols[0], (WaveColumn{-0.75f, 0.25f, -0.75f, 0.25f}));
}

TEST(LiveWaveformStoreTest, KeepsTheNewest2400Columns) {
    // At 400 Hz a column is 8 samples; every sample of column k is k, so each
    // kept column names its own index.
    const SampleFn columnIndex = [](std::uint32_t c, std::uint64_t i) { return static_cast<float>(i / 8) + (c ? 0.5f : 0.0f); };
    struct Case {
        std::uint64_t columns;
        std::uint32_t chunk;
    };
    const Case cases[] = {{2400, 64}, {2401, 64}, {2401, 2401 * 8}, {5000, 3000}, {5000, 5000 * 8}, {10007, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << " columns in buffers of " << c.chunk);
        LiveWaveformStore store;
        feed(store, 400.0, 2, c.columns * 8, {c.chunk}, columnIndex);
        const auto state = store.waveformState();
        EXPECT_EQ(state.emitted, c.columns);
        const std::uint64_t kept = std::min<std::uint64_t>(c.columns, LiveWaveformStore::maxCols);
        ASSERT_EQ(state.cols.size(), kept);
        // Oldest first, consecutive, ending at the newest.
        for (std::uint64_t k = 0; k < kept; ++k) {
            const auto index = static_cast<float>(c.columns - kept + k);
            ASSERT_EQ(state.cols[k], (WaveColumn{index, index, index + 0.5f, index + 0.5f})) << "column " << k;
        }
    }
}

TEST(LiveWaveformStoreTest, IgnoresBuffersWithoutFrames) {
    LiveWaveformStore store;
    feed(store, 48000.0, 2, 799, {799}, wobble);
    store.receiveLiveBuffer(*makeBuffer(48000.0, 2, 0, 0, wobble));
    EXPECT_EQ(store.waveformState().emitted, 0u);
    // The partial column is intact: one more frame completes it.
    feed(store, 48000.0, 2, 1, {1}, [](std::uint32_t, std::uint64_t) { return 0.0f; });
    EXPECT_EQ(store.waveformState().emitted, 1u);
}

TEST(LiveWaveformStoreTest, NaNSamplesNeverMoveAColumn) {
    LiveWaveformStore store;
    feed(store, 48000.0, 2, 800, {800}, [](std::uint32_t, std::uint64_t i) {
        return i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : (i % 3 == 1 ? 0.5f : -0.5f);
    });
    const auto state = store.waveformState();
    ASSERT_EQ(state.cols.size(), 1u);
    EXPECT_EQ(state.cols[0], (WaveColumn{-0.5f, 0.5f, -0.5f, 0.5f}));
}

// A faulty sample (not a number, infinite, beyond ±1e15) counts as silence,
// as the meters count it: a column of nothing else is a silent one, where it
// used to keep its empty range (drawn at the bottom of the lane) or reach to
// infinity; among ordinary samples it is a 0 like any other.
TEST(LiveWaveformStoreTest, FaultySamplesCountAsSilence) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float fault;
        float other;  // every second sample, or the fault again
        WaveColumn column;
    };
    const Case cases[] = {
        {"only not-a-number", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(), {0, 0, 0, 0}},
        {"only +infinity", inf, inf, {0, 0, 0, 0}},
        {"only -infinity", -inf, -inf, {0, 0, 0, 0}},
        {"only 1e20", 1e20f, 1e20f, {0, 0, 0, 0}},
        {"+infinity among 0.5", inf, 0.5f, {0, 0.5f, 0, 0.5f}},
        {"-1e20 among -0.5", -1e20f, -0.5f, {-0.5f, 0, -0.5f, 0}},
        {"1e15 is still a sample", 1e15f, 1e15f, {1e15f, 1e15f, 1e15f, 1e15f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveWaveformStore store;
        feed(store, 48000.0, 2, 800, {800}, [&](std::uint32_t, std::uint64_t i) { return i % 2 ? c.other : c.fault; });
        const auto state = store.waveformState();
        ASSERT_EQ(state.cols.size(), 1u);
        EXPECT_EQ(state.cols[0], c.column);
    }
}

TEST(LiveWaveformStoreTest, ResetClearsHistoryCountAndTheColumnBeingFilled) {
    LiveWaveformStore store;
    const auto constant = [](float v) { return [v](std::uint32_t, std::uint64_t) { return v; }; };
    feed(store, 48000.0, 2, 800 * 3 + 799, {1000}, constant(0.9f));
    ASSERT_EQ(store.waveformState().emitted, 3u);

    store.reset();
    const auto cleared = store.waveformState();
    EXPECT_TRUE(cleared.cols.empty());
    EXPECT_EQ(cleared.emitted, 0u);

    // The 799 samples of 0.9 before the reset are gone: one more frame makes
    // no column, and the next full column holds only the new level.
    feed(store, 48000.0, 2, 1, {1}, constant(0.1f));
    EXPECT_EQ(store.waveformState().emitted, 0u);
    feed(store, 48000.0, 2, 799, {799}, constant(0.1f));
    const auto after = store.waveformState();
    ASSERT_EQ(after.cols.size(), 1u);
    EXPECT_EQ(after.emitted, 1u);
    EXPECT_EQ(after.cols[0], (WaveColumn{0.1f, 0.1f, 0.1f, 0.1f}));
}

TEST(LiveWaveformStoreTest, ReadersSeeConsistentStateWhileAudioFlows) {
    // A producer thread appends columns whose values are their own index; a
    // reader checks every copy it takes: oldest first, consecutive, ending at
    // emitted − 1, never more than maxCols.
    LiveWaveformStore store;
    const SampleFn columnIndex = [](std::uint32_t, std::uint64_t i) { return static_cast<float>(i / 8); };
    constexpr std::uint64_t kColumns = 30000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        feed(store, 400.0, 2, kColumns * 8, {200}, columnIndex);
        done.store(true);
    });
    std::uint64_t lastEmitted = 0;
    int faults = 0;
    int reads = 0;
    while (!done.load() || reads == 0) {
        const auto state = store.waveformState();
        ++reads;
        if (state.emitted < lastEmitted) ++faults;
        lastEmitted = state.emitted;
        if (state.cols.size() != std::min<std::uint64_t>(state.emitted, LiveWaveformStore::maxCols)) ++faults;
        for (std::size_t k = 0; k < state.cols.size(); ++k)
            if (state.cols[k].lMin != static_cast<float>(state.emitted - state.cols.size() + k)) {
                ++faults;
                break;
            }
    }
    producer.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(store.waveformState().emitted, kColumns);
}

}  // namespace
}  // namespace zorva
