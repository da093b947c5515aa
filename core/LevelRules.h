#pragma once
// The level arithmetic that every level meter shares: mean square to dBFS,
// the peak follower, the crest factor and the step of a first-order smoother
// over a span of time. All single precision, so that meters fed the same
// statistics read the same to the bit.

namespace zorva {

class LevelRules {
public:
    LevelRules() = delete;

    // 10 · log10(meanSquare) dBFS; −120 when the mean square is 1e-10 or less.
    static float levelDB(float meanSquare);

    // Instant rise: a peak at or above the smoothed value replaces it. A lower
    // one pulls the smoothed value down by `fall` (0 … 1) of the distance.
    static float followPeak(float smoothedDB, float peakDB, float fall);

    // Smoothed peak minus RMS, never negative; NaN when either is at or below
    // −119 dB, where the difference would only measure the floors.
    static float crestDB(float smoothedPeakDB, float rmsDB);

    // Share of the distance to its target that a first-order smoother with
    // time constant tau covers in `seconds`: 1 − e^(−seconds / tau).
    static float smoothingStep(float seconds, float tau);
};

}  // namespace zorva
