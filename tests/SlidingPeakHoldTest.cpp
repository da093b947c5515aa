#include "embedded/Spectrum/SlidingPeakHold.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "embedded/Spectrum/SpectrumAnalyzerStore.h"

namespace zorva {
namespace {

// The held maximum against a pass over the held frames (the store's own
// arithmetic), frame by frame, while the hold changes: growing, shrinking
// below what is held, down to one, and around the refill of the older stack.
TEST(SlidingPeakHold, GivesWhatAPassOverTheHeldFramesGives) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dB(-140.0f, 0.0f);
    SlidingPeakHold sliding;
    std::deque<SpectrumAnalyzerStore::HeldFrame> held;
    const std::size_t holds[] = {30, 30, 7, 1, 1, 64, 3, 1000};
    int frame = 0;
    for (std::size_t hold : holds) {
        for (int i = 0; i < 97; ++i, ++frame) {
            SCOPED_TRACE(testing::Message() << "hold " << hold << ", frame " << frame);
            std::vector<float> spectrum(64);
            for (auto& v : spectrum) v = dB(rng);
            const auto expected = SpectrumAnalyzerStore::holdPeaks(
                held, std::make_shared<const std::vector<float>>(spectrum), std::int64_t(hold));
            ASSERT_EQ(sliding.push(spectrum, hold), expected);
            ASSERT_EQ(sliding.size(), held.size());
        }
        // A shorter hold set between frames drops the oldest at once.
        sliding.trim(hold / 2);
        while (held.size() > std::max<std::size_t>(hold / 2, 1)) held.pop_front();
        ASSERT_EQ(sliding.size(), held.size());
    }
}

TEST(SlidingPeakHold, FramesOfAnotherLengthTakeNoPart) {
    SlidingPeakHold sliding;
    sliding.push(std::vector<float>(8, 5.0f), 10);
    sliding.push(std::vector<float>(8, 1.0f), 10);
    EXPECT_EQ(sliding.push(std::vector<float>(4, -3.0f), 10), std::vector<float>(4, -3.0f));
    EXPECT_EQ(sliding.size(), 1u);
}

}  // namespace
}  // namespace zorva
