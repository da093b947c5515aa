#pragma once
// The level arithmetic that every level meter shares: mean square to dBFS,
// the peak envelope, the crest factor and the step of a first-order smoother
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

    // The peak envelope behind the crest factor, kept as a power (the square
    // of a linear peak, so levelDB reads it in dBFS). Instant rise: a peak
    // whose square is at or above the envelope replaces it. A lower one
    // pulls the envelope down by `fall` (0 … 1) of the distance, as the RMS
    // smoother pulls its mean square: released with the RMS's own time
    // constant, envelope and RMS fall alike when the signal stops, and the
    // crest factor of a pause reads that of the audio before it. (A follower
    // of the peak in dB fell towards the −120 dB floor, tens of dB a second,
    // far faster than the RMS: speech read 0 dB in every pause and 20 dB at
    // every word.) A peak that is not a level (not a number, infinite, or
    // beyond ±1e15: a faulty sample's) leaves the envelope as it was; an
    // envelope that is not finite takes the next real peak at once. Either
    // way one bad sample never stays in the envelope.
    static float followPeakPower(float envelope, float peakLinear, float fall);

    // Smoothed peak minus RMS, never negative; NaN when either is at or below
    // −119 dB, where the difference would only measure the floors, or is not
    // a finite level.
    static float crestDB(float smoothedPeakDB, float rmsDB);

    // Share of the distance to its target that a first-order smoother with
    // time constant tau covers in `seconds`: 1 − e^(−seconds / tau).
    static float smoothingStep(float seconds, float tau);
};

}  // namespace zorva
