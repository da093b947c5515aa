#pragma once
// Inter-sample peak estimate by 4× polyphase interpolation. For every input
// sample the oversampler returns the largest absolute value among the four
// interpolated samples that belong to it.
//
// The interpolator is a 48-tap Hamming-windowed sinc designed here, not the
// coefficient table of BS.1770 Annex 2. Its centre lies between two taps, so
// none of the four phases lands exactly on an input sample: a peak that sits on
// a sample may read slightly low, and the output lags the input by the filter's
// group delay (23.5 oversampled samples, about 5.9 input samples).
//
// Each output interpolates from a window of 12 input samples. Where the
// window reaches before the start of the stream (the first 11 samples, and
// those after restartContinuity) or holds a sample that is not measurable
// (not a number, infinite or beyond ±1e15: a fault, which LevelRules
// measures as silence), there is nothing to interpolate from: taking the
// missing samples as 0 would read the running signal as a step from
// silence and make up an overshoot (+1 dB on a steady tone at its crest).
// Such an output is the largest magnitude of the samples its window does
// hold, so it never reads above the sample peak, and so never above the
// signal's true peak.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/Export.h"

namespace zorva {

class ZORVA_API TruePeakOversampler {
public:
    static constexpr std::int64_t factor = 4;
    static constexpr std::int64_t tapsPerPhase = 12;
    static constexpr std::int64_t carryLength = tapsPerPhase - 1;

    using Phase = std::array<float, tapsPerPhase>;
    using Carry = std::array<float, carryLength>;

    // channelCount below 1 is taken as 1.
    explicit TruePeakOversampler(std::int64_t channelCount);

    // Fills out[n] with the true-peak value of samples[n]. Consecutive calls
    // for one channel form one continuous stream. An empty block changes
    // nothing; so does a channel index out of range or an out shorter than
    // the block (both outside the caller's contract).
    void processMaxPerInput(std::int64_t channel, std::span<const float> samples, std::span<float> out);
    // The largest of the values processMaxPerInput would give for the block
    // (0 for an empty one), without writing them. The stream goes on as it
    // would.
    float processMax(std::int64_t channel, std::span<const float> samples);

    // The last block processed as the interpolator took it, each sample
    // that is not measurable as 0; valid until the next call. (The meter
    // filters these same samples.)
    std::span<const float> lastBlockMeasured() const {
        return std::span<const float>(extended_).subspan(std::size_t(carryLength));
    }

    // Forgets the carried input of every channel: the next block starts a
    // new stream, as the first block after construction does. For an owner
    // whose audio has a gap.
    void restartContinuity();

    std::int64_t channelCount() const { return std::int64_t(inputCarries_.size()); }
    // Phase p holds taps p, p + 4, …, p + 44 of the prototype, last tap first.
    const std::array<Phase, factor>& phasesReversed() const { return phasesReversed_; }
    // The last 11 input samples of a channel, oldest first, a sample that is
    // not measurable (or before the start of the stream) as 0.
    const Carry& inputCarry(std::int64_t channel) const { return inputCarries_[std::size_t(channel)]; }

private:
    std::array<Phase, factor> phasesReversed_{};
    std::vector<Carry> inputCarries_;  // per channel, zero at start
    // Per channel: how many of the carried samples, counted back from the
    // last, are real measurable samples (0 at the start of a stream, at
    // most carryLength).
    std::vector<std::int64_t> carriedSamples_;

    // The carry followed by the block, a sample that is not measurable set
    // to 0, in extended_ (reused between calls so a steady stream allocates
    // nothing); the new carry taken from its end. Returns whether a sample
    // of the block was not measurable.
    bool extend(Carry& carry, std::span<const float> samples);
    // The values of one channel's block into out (when given) and their
    // largest.
    float run(std::size_t channel, std::span<const float> samples, float* out);

    std::vector<float> extended_;
};

}  // namespace zorva
