/*
 * Compares StreamMeter with a plain reference implementation, bit for bit, over many signals and
 * arrival times. Both meters see the same buffers and the same host time, and each carries state
 * from block to block: level dynamics, a smoothed correlation and the time of the last reading. A
 * difference in any block can therefore also come from an earlier one. Further tests cover
 * unusable sample values and the restart after a reset.
 */
#include "core/StreamMeter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "platform/Clock.h"
#include "platform/VectorOps.h"

namespace zorva {
namespace {

// The receiver's metering exactly as it was written before it measured
// through the shared block statistics. Its readings are what observers of a
// stream have always been shown, so the meter must reproduce them bit for bit.
class PreviousMeter {
public:
    std::optional<StreamMeter::Reading> measure(const PcmBuffer& buffer, double now) {
        const std::uint32_t n = buffer.frameLength();
        // Channels beyond the second are never read. A mono buffer reports its left peak and
        // energy as the right ones too.
        const std::uint32_t k = buffer.channelCount();
        const float* left = buffer.channelData(0);
        const float peakL = vec::maxMagnitude(left, n);
        // Plain left-to-right float sums: adding in another order can round differently, and the
        // comparison with StreamMeter tolerates no such difference.
        float sumSqL = 0.0f;
        for (std::uint32_t i = 0; i < n; ++i) sumSqL += left[i] * left[i];
        float peakR = peakL;
        float sumSqR = sumSqL;
        float cross = 0.0f;
        if (k >= 2) {
            const float* right = buffer.channelData(1);
            peakR = vec::maxMagnitude(right, n);
            sumSqR = 0.0f;
            for (std::uint32_t i = 0; i < n; ++i) {
                sumSqR += right[i] * right[i];
                cross += left[i] * right[i];
            }
        }
        // Must come before the throttle check, so that the dynamics take in every block, including
        // those that yield no reading.
        dynamics_.ingest(std::int64_t(n), buffer.sampleRate(), peakL, peakR, sumSqL, sumSqR);
        // At most one reading per thirtieth of a second. last_ starts at 0 while the test clock
        // starts at 500, so the first block is read at once.
        if (now - last_ < 1.0 / 30.0) return std::nullopt;
        last_ = now;
        StreamMeter::Reading reading;
        // Peaks up to 1e-7 read as -160 dB, which also keeps a zero out of the logarithm. A peak
        // of 0.5 reads as about -6.02 dB.
        reading.peakDBL = peakL > 1e-7f ? 20.0f * std::log10(peakL) : -160.0f;
        reading.peakDBR = peakR > 1e-7f ? 20.0f * std::log10(peakR) : -160.0f;
        if (k < 2) {
            // Mono clears the smoothing, so a later stereo block starts from 0, and the reading
            // carries no correlation.
            smoothed_ = 0.0f;
        } else {
            const float d = std::sqrt(sumSqL * sumSqR);
            // If the energies overflow, the smoothed value stays as it was; a NaN let in here
            // would remain in every later reading.
            if (std::isfinite(d) && std::isfinite(cross)) {
                const float r = d > 1e-9f ? cross / d : 0.0f;
                // Only blocks that yield a reading move the smoothing. Two identical channels give
                // 0.2 at the first reading, then 0.2 + 0.8 * 0.2 = 0.36.
                smoothed_ = 0.2f * r + 0.8f * smoothed_;
            }
            reading.stereoCorrelation = std::clamp(smoothed_, -1.0f, 1.0f);
        }
        reading.dynamics = dynamics_.snapshot();
        return reading;
    }

private:
    DynamicsAnalyzer dynamics_;
    float smoothed_ = 0.0f;
    double last_ = 0.0;
};

// Bitwise, so that NaN crests and the sign of zero count too.
std::vector<std::uint32_t> bits(const std::optional<StreamMeter::Reading>& r) {
    // No reading becomes an empty vector, so one meter staying silent where the other reads counts
    // as a difference. The flag before the correlation tells a missing one from 0.0, whose bits
    // are also 0.
    if (!r) return {};
    const auto b = [](float x) { return std::bit_cast<std::uint32_t>(x); };
    return {1,
            b(r->peakDBL),
            b(r->peakDBR),
            r->stereoCorrelation ? 1u : 0u,
            r->stereoCorrelation ? b(*r->stereoCorrelation) : 0u,
            b(r->dynamics.rmsDBL),
            b(r->dynamics.rmsDBR),
            b(r->dynamics.crestDBL),
            b(r->dynamics.crestDBR)};
}

class StreamMeterTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setCurrent(clock); }
    void TearDown() override { Clock::setCurrent(nullptr); }
    // The analyzer's crest release follows host time between blocks.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(500.0);
};

TEST_F(StreamMeterTest, ReadingsAreBitIdenticalToThePreviousRoutine) {
    using Signal = std::function<std::vector<std::vector<float>>(int block)>;
    const auto noise = [](std::uint32_t channels, float amplitude) -> Signal {
        return [=](int block) {
            std::vector<std::vector<float>> out;
            // Seeds step by 7 per block, more than the six channels used at most, so no two
            // channels or blocks share their noise.
            for (std::uint32_t c = 0; c < channels; ++c)
                out.push_back(test::uniformNoise(4800, unsigned(block * 7 + int(c) + 1), amplitude));
            return out;
        };
    };
    const auto shaped = [](std::function<float(int, std::size_t)> left, std::function<float(int, std::size_t)> right) -> Signal {
        return [=](int block) {
            std::vector<std::vector<float>> out(right ? 2 : 1, std::vector<float>(4410));
            for (std::size_t i = 0; i < 4410; ++i) {
                out[0][i] = left(block, i);
                if (right) out[1][i] = right(block, i);
            }
            return out;
        };
    };
    // The phase runs on from block to block, as 4410 is the length of each shaped block.
    const auto sine = [](int block, std::size_t i) { return 0.7f * std::sin(0.013f * float(block * 4410 + int(i))); };
    struct Case {
        const char* name;
        Signal signal;
    };
    // The cases reach both sides of each branch in the correlation. At amplitude 1e-7, 4800
    // squares sum to at most 4.8e-11, below the 1e-9 floor, so the ratio is taken as 0. The
    // opposite channel is at half level because correlation must not depend on level.
    const Case cases[] = {
        {"stereo noise", noise(2, 0.5f)},
        {"quiet stereo noise", noise(2, 3e-4f)},
        {"mono noise", noise(1, 0.9f)},
        {"six channels, two metered", noise(6, 0.25f)},
        {"silence", noise(2, 0.0f)},
        {"below the correlation floor", noise(2, 1e-7f)},
        {"identical channels", shaped(sine, sine)},
        {"opposite channels", shaped(sine, [&](int b, std::size_t i) { return -0.5f * sine(b, i); })},
        {"one silent channel", shaped(sine, [](int, std::size_t) { return 0.0f; })},
        {"full scale square", shaped([](int, std::size_t i) { return i % 2 ? 1.0f : -1.0f; },
                                     [](int, std::size_t i) { return i % 3 ? 1.0f : -1.0f; })},
    };
    // Buffer arrival times: readings throttled in between, and gaps long
    // enough for the crest to release.
    const double gaps[] = {0.0, 0.01, 0.03, 0.0334, 0.1, 0.001, 0.5, 0.04, 0.02, 2.0, 0.034, 0.1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamMeter meter;
        PreviousMeter previous;
        int readings = 0;
        for (int block = 0; block < 36; ++block) {
            // With gaps of 0.01 and then 0.03, the first block is throttled and the second is
            // read, 0.04 s after the last reading.
            clock->advance(gaps[block % std::size(gaps)]);
            const auto buffer = test::makeBuffer(block % 5 == 4 ? 44100.0 : 48000.0, c.signal(block));
            const auto now = Clock::hostTime();
            const auto expected = previous.measure(*buffer, now);
            const auto got = meter.measure(*buffer, now);
            ASSERT_EQ(bits(got), bits(expected)) << "block " << block;
            readings += expected ? 1 : 0;
        }
        // Guards the test itself: some blocks must be read and some throttled, or one of the two
        // paths was never compared.
        EXPECT_GT(readings, 10);
        EXPECT_LT(readings, 36);
    }
}

// The limit lies at the square, not the sample: 3e19 is a valid float, but its square, 9e38,
// exceeds the largest float of about 3.4e38.
TEST_F(StreamMeterTest, SamplesNoMeterCanUseReadAsSilence) {
    // Not a number, infinite, or so large that their squares overflow: each
    // reads as a 0 in its place, so every reading equals that of the zeroed
    // twin, and the readings after it are those of clean audio.
    for (const float fault : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -3e19f, 1e30f}) {
        SCOPED_TRACE(fault);
        StreamMeter faulty, zeroed;
        for (int block = 0; block < 8; ++block) {
            // Longer than the throttle interval, so each block gives a reading to compare.
            clock->advance(0.05);
            auto left = test::uniformNoise(4800, unsigned(block + 1), 0.5f);
            auto right = test::uniformNoise(4800, unsigned(block + 11), 0.5f);
            auto faultyLeft = left;
            // Only block 2 is damaged; blocks 3 to 7 show that nothing of it lingers in the
            // smoothing or the dynamics.
            if (block == 2) {
                for (std::size_t i = 0; i < 4800; i += 2) {
                    faultyLeft[i] = fault;
                    left[i] = 0.0f;
                }
            }
            const auto now = Clock::hostTime();
            ASSERT_EQ(bits(faulty.measure(*test::makeBuffer(48000, {faultyLeft, right}), now)),
                      bits(zeroed.measure(*test::makeBuffer(48000, {left, right}), now)))
                << "block " << block;
        }
    }
}

TEST_F(StreamMeterTest, ResetRestartsEverythingAndReadsAtOnce) {
    StreamMeter meter;
    const auto loud = test::makeBuffer(48000, {std::vector<float>(4800, 0.5f), std::vector<float>(4800, 0.5f)});
    ASSERT_TRUE(meter.measure(*loud, 10.0));
    meter.reset();
    // Within the throttle interval of the last reading, yet read at once.
    const auto reading = meter.measure(*loud, 10.001);
    // Equal constant channels correlate at 1, so a smoothing that had survived the reset would
    // give 0.36 here. The last check shows that the reset lifts the throttle for one reading only.
    ASSERT_TRUE(reading);
    EXPECT_FLOAT_EQ(*reading->stereoCorrelation, 0.2f);  // smoothing restarted from 0
    EXPECT_FALSE(meter.measure(*loud, 10.002));
}

}  // namespace
}  // namespace zorva
