#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <vector>

#include "TestSupport.h"
#include "core/TruePeakOversampler.h"

namespace zorva {
namespace {

// Tap i of the 48-tap prototype, read back from the stored phases: tap
// p + 4j sits in phase p at position 11 − j.
float tap(const TruePeakOversampler& tp, int i) {
    return tp.phasesReversed()[std::size_t(i % 4)][std::size_t(11 - i / 4)];
}

std::vector<float> run(TruePeakOversampler& tp, const std::vector<float>& x, std::int64_t channel = 0) {
    std::vector<float> out(x.size(), -1.0f);
    tp.processMaxPerInput(channel, x, out);
    return out;
}

std::vector<float> noise(std::size_t n, unsigned seed) { return test::uniformNoise(n, seed, 1.0f); }

TEST(TruePeakOversamplerDesign, PrototypeIsSymmetricWithThePublishedCentreAndEdgeTaps) {
    TruePeakOversampler tp(1);
    EXPECT_NEAR(tap(tp, 0), -0.00166265f, 1e-8f);
    EXPECT_NEAR(tap(tp, 23), 0.9758015f, 1e-7f);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(tap(tp, i), tap(tp, 47 - i)) << "tap " << i;
    double sum = 0.0;
    for (int i = 0; i < 48; ++i) sum += tap(tp, i);
    EXPECT_NEAR(sum, 4.0, 1e-5);
}

TEST(TruePeakOversamplerDesign, EachPhaseSumsToAboutOne) {
    TruePeakOversampler tp(1);
    for (const auto& phase : tp.phasesReversed()) {
        const double sum = std::accumulate(phase.begin(), phase.end(), 0.0);
        EXPECT_GE(sum, 0.99913);
        EXPECT_LE(sum, 1.00088);
    }
}

// A unit impulse walks through the taps: input sample n of the response
// covers taps 4n … 4n + 3, one per phase, so the output is the largest of
// those four magnitudes. This pins the orientation of the phases and the
// delay (the peak arrives 5 to 6 samples late, never realigned).
TEST(TruePeakOversamplerProcess, ImpulseResponseIsTheLargestTapOfEachGroupOfFour) {
    TruePeakOversampler tp(1);
    run(tp, std::vector<float>(11, 0.0f));  // silence first: every window the impulse reaches is whole
    std::vector<float> x(16, 0.0f);
    x[0] = 1.0f;
    const auto out = run(tp, x);
    for (int n = 0; n < 12; ++n) {
        float expected = 0.0f;
        for (int p = 0; p < 4; ++p) expected = std::max(expected, std::fabs(tap(tp, 4 * n + p)));
        EXPECT_EQ(out[std::size_t(n)], expected) << "sample " << n;
    }
    for (int n = 12; n < 16; ++n) EXPECT_EQ(out[std::size_t(n)], 0.0f);
    EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), 5);
    EXPECT_LT(out[5], 1.0f);  // no phase lands on the input sample
}

// Where a window reaches before the start of the stream, or before a
// restart, there is nothing to interpolate from: the output is the largest
// magnitude of the samples the window holds. Taking the missing samples as
// silence read a tone entering at its crest as a step, with an overshoot
// that no sample of it has (+1 dB at 997 Hz). From the 12th sample on the
// interpolation finds the tone's true peak: 3 dB above the samples of an
// fs/4 sine at 45 degrees (less the interpolator's 0.13 dB droop there).
TEST(TruePeakOversamplerProcess, TheStartOfAStreamIsNoStepFromSilence) {
    struct Case {
        const char* name;
        double cyclesPerSample, phaseDeg;
        float truePeak;  // once the windows are whole
    };
    const Case cases[] = {{"997 Hz at 48 kHz from its crest", 997.0 / 48000.0, 90.0, 1.0f},
                          {"fs/4 at 45 degrees", 0.25, 45.0, std::pow(10.0f, (3.0103f - 0.13f) / 20.0f) * std::sqrt(0.5f)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x(200);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = float(std::sin(2.0 * std::numbers::pi * c.cyclesPerSample * double(i) + c.phaseDeg * std::numbers::pi / 180.0));
        for (bool restarted : {false, true}) {
            SCOPED_TRACE(restarted ? "after a restart" : "at the start");
            TruePeakOversampler tp(1);
            if (restarted) {
                run(tp, noise(50, 9));
                tp.restartContinuity();
            }
            std::vector<float> out;
            for (std::size_t start = 0; start < x.size(); start += 5) {
                const auto part = run(tp, std::vector<float>(x.begin() + std::ptrdiff_t(start), x.begin() + std::ptrdiff_t(start + 5)));
                out.insert(out.end(), part.begin(), part.end());
            }
            for (std::size_t n = 0; n < 11; ++n) {
                float held = 0.0f;
                for (std::size_t k = 0; k <= n; ++k) held = std::max(held, std::fabs(x[k]));
                EXPECT_EQ(out[n], held) << "sample " << n;
            }
            const float settled = *std::max_element(out.begin() + 11, out.end());
            EXPECT_NEAR(settled, c.truePeak, 0.005f);
        }
    }
}

struct SteadyCase {
    const char* name;
    float (*sample)(std::size_t);
    float expected;
};

TEST(TruePeakOversamplerProcess, SteadySignalsOnceTheCarriesAreFilled) {
    const SteadyCase cases[] = {
        {"constant 1.0: the largest phase sum", [](std::size_t) { return 1.0f; }, 1.000865f},
        {"input Nyquist +1/-1", [](std::size_t i) { return i % 2 ? -1.0f : 1.0f; }, 0.92487f},
        {"constant -1.0", [](std::size_t) { return -1.0f; }, 1.000865f},
    };
    for (const auto& c : cases) {
        TruePeakOversampler tp(1);
        std::vector<float> x(64);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = c.sample(i);
        const auto out = run(tp, x);
        for (std::size_t i = 11; i < x.size(); ++i) EXPECT_NEAR(out[i], c.expected, 2e-6f) << c.name << " at " << i;
    }
}

TEST(TruePeakOversamplerCarry, ShortBlockKeepsTheTailOfTheOldCarry) {
    TruePeakOversampler tp(1);
    std::vector<float> first(20);
    std::iota(first.begin(), first.end(), 1.0f);  // 1 … 20
    run(tp, first);
    run(tp, {21.0f});
    const auto& carry = tp.inputCarry(0);
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(carry[i], float(11 + i)) << i;  // 11 … 21
}

TEST(TruePeakOversamplerCarry, BlocksShorterThanTheCarryShiftThroughIt) {
    TruePeakOversampler tp(1);
    run(tp, {1.0f, 2.0f, 3.0f});
    const TruePeakOversampler::Carry afterThree{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    EXPECT_EQ(tp.inputCarry(0), afterThree);
    run(tp, std::vector<float>(11, 5.0f));
    TruePeakOversampler::Carry fives;
    fives.fill(5.0f);
    EXPECT_EQ(tp.inputCarry(0), fives);
}

TEST(TruePeakOversamplerCarry, ChannelsKeepSeparateCarries) {
    TruePeakOversampler tp(2);
    const auto x = noise(100, 1);
    const auto y = noise(100, 2);
    TruePeakOversampler alone(1);
    const auto expectedY = run(alone, y);
    run(tp, x, 0);
    EXPECT_EQ(run(tp, y, 1), expectedY);
}

// Consecutive blocks are one continuous stream: any cut gives the same
// values, bit for bit.
TEST(TruePeakOversamplerCarry, OutputDoesNotDependOnHowTheStreamIsCut) {
    const auto x = noise(997, 3);
    TruePeakOversampler whole(1);
    const auto expected = run(whole, x);
    for (std::size_t blockSize : {1u, 5u, 11u, 12u, 37u, 512u}) {
        TruePeakOversampler tp(1);
        std::vector<float> out;
        for (std::size_t start = 0; start < x.size(); start += blockSize) {
            const std::vector<float> block(x.begin() + std::ptrdiff_t(start),
                                           x.begin() + std::ptrdiff_t(std::min(x.size(), start + blockSize)));
            const auto part = run(tp, block);
            out.insert(out.end(), part.begin(), part.end());
        }
        EXPECT_EQ(out, expected) << "blocks of " << blockSize;
    }
}

// A sample that is not measurable (not a number, infinite, beyond ±1e15) is
// a hole in the stream, not a sample of 0: the 12 outputs whose window holds
// it are the largest magnitude of the other samples of their window, so they
// never read above the samples around it (a hole in a tone at its crest,
// read as a dip to 0, rang +1 dB above the tone). Every other output is, bit
// for bit, that of the same stream with the sample set to 0, and the carry
// holds 0 in its place.
TEST(TruePeakOversamplerProcess, AFaultySampleIsAHoleNotAZero) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float faults[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f, 1e20f};
    const auto clean = noise(200, 4);
    constexpr std::size_t at = 90;
    auto zeroed = clean;
    zeroed[at] = 0.0f;
    TruePeakOversampler reference(1);
    const auto expected = run(reference, zeroed);
    for (float fault : faults) {
        SCOPED_TRACE(fault);
        auto x = clean;
        x[at] = fault;
        for (std::size_t blockSize : {1u, 7u, 200u}) {
            TruePeakOversampler tp(1);
            std::vector<float> out;
            for (std::size_t start = 0; start < x.size(); start += blockSize) {
                const std::vector<float> block(x.begin() + std::ptrdiff_t(start),
                                               x.begin() + std::ptrdiff_t(std::min(x.size(), start + blockSize)));
                const auto part = run(tp, block);
                out.insert(out.end(), part.begin(), part.end());
            }
            for (std::size_t n = 0; n < x.size(); ++n) {
                if (n < at || n >= at + 12) {
                    EXPECT_EQ(out[n], expected[n]) << "sample " << n << ", blocks of " << blockSize;
                } else {
                    float held = 0.0f;
                    for (std::size_t k = n - 11; k <= n; ++k) held = std::max(held, std::fabs(zeroed[k]));
                    EXPECT_EQ(out[n], held) << "sample " << n << ", blocks of " << blockSize;
                }
            }
            EXPECT_EQ(tp.inputCarry(0), reference.inputCarry(0));
        }
    }
}

// Holes close together, at the edges of blocks and in the carry: an output
// is held exactly where its window reaches a hole or the start of the
// stream, and interpolated wherever its window is whole.
TEST(TruePeakOversamplerProcess, HolesCloseTogetherAcrossBlocks) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> x(120);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(0.5 * std::sin(0.3 * double(i)) + 0.1);
    std::vector<bool> hole(x.size(), false);
    for (std::size_t h : {20u, 25u, 50u, 63u, 64u, 99u}) {
        x[h] = nan;
        hole[h] = true;
    }
    for (std::size_t blockSize : {1u, 5u, 13u, 64u, 120u}) {
        SCOPED_TRACE(blockSize);
        TruePeakOversampler tp(1);
        std::vector<float> out;
        for (std::size_t start = 0; start < x.size(); start += blockSize) {
            const std::vector<float> block(x.begin() + std::ptrdiff_t(start),
                                           x.begin() + std::ptrdiff_t(std::min(x.size(), start + blockSize)));
            const auto part = run(tp, block);
            out.insert(out.end(), part.begin(), part.end());
        }
        for (std::size_t n = 0; n < x.size(); ++n) {
            bool whole = n >= 11;
            float held = 0.0f;
            float interpolated[4] = {};
            for (std::size_t k = 0; k < 12; ++k) {
                const std::ptrdiff_t i = std::ptrdiff_t(n) - 11 + std::ptrdiff_t(k);
                const bool missing = i < 0 || hole[std::size_t(i)];
                whole = whole && !missing;
                const float v = missing ? 0.0f : x[std::size_t(i)];
                held = std::max(held, std::fabs(v));
                for (std::size_t p = 0; p < 4; ++p) interpolated[p] += v * tp.phasesReversed()[p][k];
            }
            float expected = held;
            if (whole) {
                expected = std::fabs(interpolated[0]);
                for (std::size_t p = 1; p < 4; ++p)
                    expected = expected >= std::fabs(interpolated[p]) ? expected : std::fabs(interpolated[p]);
            }
            EXPECT_EQ(out[n], expected) << "sample " << n;
        }
    }
}

// Every output is, to the bit, what the four phases give one at a time: each
// a correlation that adds its twelve products in tap order, then the running
// maximum of their magnitudes. Blocks of every length exercise the whole
// groups computed side by side and the samples left over; processMax gives
// the largest of those outputs without writing them.
TEST(TruePeakOversamplerProcess, OutputsAreThoseOfThePhasesOneAtATime) {
    auto x = noise(20000, 8);
    for (std::size_t i = 0; i < x.size(); i += 997) x[i] *= 1e14f;  // loud, yet measurable
    TruePeakOversampler tp(2), peaks(2);
    std::vector<float> history(11, 0.0f);  // the stream so far, the carried zeros first
    const std::size_t lengths[] = {1, 2, 3, 5, 7, 11, 15, 16, 17, 31, 32, 33, 700, 4801};
    std::size_t at = 0;
    for (std::size_t k = 0; at < x.size(); ++k) {
        const std::size_t n = std::min(lengths[k % std::size(lengths)], x.size() - at);
        const std::vector<float> block(x.begin() + std::ptrdiff_t(at), x.begin() + std::ptrdiff_t(at + n));
        const auto out = run(tp, block, 1);
        const float largest = peaks.processMax(1, block);
        history.insert(history.end(), block.begin(), block.end());
        float expectedLargest = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float* e = history.data() + history.size() - n - 11 + i;
            float expected = 0.0f;
            for (std::size_t p = 0; p < 4; ++p) {
                float acc = 0.0f;
                for (std::size_t k = 0; k < 12; ++k) acc += e[k] * tp.phasesReversed()[p][k];
                const float magnitude = std::fabs(acc);
                expected = p == 0 ? magnitude : (expected >= magnitude ? expected : magnitude);
            }
            if (at + i < 11) {  // the window reaches before the stream: its samples' largest magnitude
                expected = 0.0f;
                for (std::size_t k = 0; k < 12; ++k) expected = std::max(expected, std::fabs(e[k]));
            }
            ASSERT_EQ(out[i], expected) << "sample " << at + i;
            expectedLargest = std::max(expectedLargest, expected);
        }
        ASSERT_EQ(largest, expectedLargest) << "block at " << at;
        EXPECT_EQ(peaks.inputCarry(1), tp.inputCarry(1));
        at += n;
    }
    EXPECT_EQ(peaks.processMax(1, {}), 0.0f);
    EXPECT_EQ(peaks.processMax(2, std::vector<float>(3, 0.5f)), 0.0f);  // no such channel
}

// After a restart the next block is measured as by a new oversampler: the
// samples before the gap are forgotten, on every channel.
TEST(TruePeakOversamplerCarry, RestartStartsANewStream) {
    const auto before = noise(50, 5);
    const auto after = noise(30, 6);
    TruePeakOversampler fresh(2), restarted(2);
    run(restarted, before, 0);
    run(restarted, before, 1);
    restarted.restartContinuity();
    EXPECT_EQ(run(restarted, after, 0), run(fresh, after, 0));
    EXPECT_EQ(run(restarted, after, 1), run(fresh, after, 1));
}

TEST(TruePeakOversamplerProcess, CallsOutsideTheContractChangeNothing) {
    TruePeakOversampler tp(1);
    run(tp, {1.0f, 2.0f});
    const auto carry = tp.inputCarry(0);
    std::vector<float> out(4, -1.0f);

    tp.processMaxPerInput(0, {}, out);                                       // empty block
    tp.processMaxPerInput(1, std::vector<float>{7.0f}, out);                 // no such channel
    tp.processMaxPerInput(-1, std::vector<float>{7.0f}, out);                // no such channel
    tp.processMaxPerInput(0, std::vector<float>(5, 7.0f), std::span(out));   // out too short
    EXPECT_EQ(tp.inputCarry(0), carry);
    EXPECT_EQ(out, std::vector<float>(4, -1.0f));
}

}  // namespace
}  // namespace zorva
