#pragma once
// The level arithmetic that every level meter shares: mean square to dBFS,
// the peak follower, the crest factor and the step of a first-order smoother
// over a span of time, and what counts as a measurable sample. All single
// precision, so that meters fed the same statistics read the same to the bit.

#include <cmath>

namespace zorva {

class LevelRules {
public:
    LevelRules() = delete;

    // No audio comes near +300 dBFS (10^15 times full scale): a sample beyond
    // it, like one that is not a number or infinite, is a fault in the signal
    // (a broken plug-in upstream, a corrupt file), not a level. The meters
    // measure such a sample as silence, so that it costs no more than its own
    // moment; squared and summed over a hop, a measurable sample still fits
    // single precision.
    static constexpr float largestSampleMagnitude = 1e15f;
    static constexpr float largestLevelDB = 300.0f;
    static bool isMeasurable(float sample) { return std::fabs(sample) <= largestSampleMagnitude; }

    // 10 · log10(meanSquare) dBFS; −120 when the mean square is 1e-10 or less.
    static float levelDB(float meanSquare);

    // Instant rise: a peak at or above the smoothed value replaces it. A lower
    // one pulls the smoothed value down by `fall` (0 … 1) of the distance.
    // A peak that is not a level (not a number, infinite, or above +300 dBFS:
    // a faulty sample's) leaves the smoothed value as it was; a smoothed value
    // that is not finite takes the next real peak at once. Either way one bad
    // sample never stays in the follower.
    static float followPeak(float smoothedDB, float peakDB, float fall);

    // Smoothed peak minus RMS, never negative; NaN when either is at or below
    // −119 dB, where the difference would only measure the floors, or is not
    // a finite level.
    static float crestDB(float smoothedPeakDB, float rmsDB);

    // Share of the distance to its target that a first-order smoother with
    // time constant tau covers in `seconds`: 1 − e^(−seconds / tau).
    static float smoothingStep(float seconds, float tau);
};

}  // namespace zorva
