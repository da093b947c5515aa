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
    // (0 for an empty one), without writing them: for samples that are
    // numbers of at most ±1e15, exactly the largest of that output. The
    // stream goes on as it would.
    float processMax(std::int64_t channel, std::span<const float> samples);

    // Forgets the carried input of every channel: the next block starts a
    // new stream, as the first block after construction does. For an owner
    // whose audio has a gap. (The interpolator reads only the last 11 input
    // samples, so a sample that is not a number or infinite spoils just the
    // outputs whose window holds it, whether or not this is called.)
    void restartContinuity();

    std::int64_t channelCount() const { return std::int64_t(inputCarries_.size()); }
    // Phase p holds taps p, p + 4, …, p + 44 of the prototype, last tap first.
    const std::array<Phase, factor>& phasesReversed() const { return phasesReversed_; }
    // The last 11 input samples of a channel, oldest first.
    const Carry& inputCarry(std::int64_t channel) const { return inputCarries_[std::size_t(channel)]; }

private:
    std::array<Phase, factor> phasesReversed_{};
    std::vector<Carry> inputCarries_;  // per channel, zero at start

    // The carry followed by the block, in extended_ (reused between calls so
    // a steady stream allocates nothing); the new carry taken from its end.
    const float* extend(Carry& carry, std::span<const float> samples);

    std::vector<float> extended_;
};

}  // namespace zorva
