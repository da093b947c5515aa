#pragma once
// Smoothed per-channel RMS levels and crest factors of a stereo stream, from
// per-block statistics that the owner measures itself (largest absolute
// sample and sum of squares per channel). The RMS is smoothed over the audio's
// own duration (0.8 s time constant); the peak envelope, kept as a power,
// rises at once and falls with the same 0.8 s time constant, of wall-clock
// time between blocks, so that the crest factor holds through a pause.

#include <atomic>
#include <cstdint>
#include <limits>

#include "platform/Export.h"

namespace zorva {

class ZORVA_API DynamicsAnalyzer {
public:
    // What the level meters show. Equality is member-wise with IEEE
    // semantics, so a reading with a NaN crest never equals itself.
    struct Snapshot {
        float rmsDBL;    // dBFS, −120 when the smoothed mean square is ≤ 1e-10
        float rmsDBR;
        float crestDBL;  // dB, ≥ 0; NaN when either level is −119 dB or lower
        float crestDBR;

        // The reading of an idle meter: (−120, −120, NaN, NaN).
        static const Snapshot rest;

        bool operator==(const Snapshot&) const = default;
    };

    DynamicsAnalyzer() = default;
    DynamicsAnalyzer(const DynamicsAnalyzer&) = delete;
    DynamicsAnalyzer& operator=(const DynamicsAnalyzer&) = delete;

    // One block: frames per channel, its sample rate, the largest absolute
    // sample of each channel (linear) and the sum of squares of each channel.
    // A mono owner passes the left values for both channels. Ignored unless
    // frames ≥ 1 and the rate is positive; a block whose statistics are not
    // finite numbers, or whose peak is beyond +300 dBFS (a faulty sample, see
    // LevelRules), is ignored as well, so one bad block cannot freeze or hold
    // up the smoothing state.
    void ingest(std::int64_t frames, double sampleRate, float peakL, float peakR, float sumSqL, float sumSqR);

    // The last result. Read on the thread that ingests.
    const Snapshot& snapshot() const { return snapshot_; }

    // Any thread: the state is cleared at the start of the next ingest, on
    // the ingesting thread.
    void reset() { resetRequested_.store(true, std::memory_order_release); }

private:
    void clearState();

    // Ingesting thread only.
    Snapshot snapshot_ = Snapshot::rest;
    float rmsTau_ = 0.8f;          // seconds
    float peakReleaseTau_ = 0.8f;  // seconds: the RMS's
    float stMsL_ = 0.0f;
    float stMsR_ = 0.0f;
    bool stRmsInit_ = false;
    float peakEnvelopeL_ = 0.0f;  // peak², released towards each block's
    float peakEnvelopeR_ = 0.0f;
    bool peakEnvelopeInit_ = false;
    double lastCrestTick_ = 0.0;  // host seconds of the previous ingest, 0 for none
    // Set from any thread, consumed by the ingesting thread.
    std::atomic<bool> resetRequested_{false};
};

inline constexpr DynamicsAnalyzer::Snapshot DynamicsAnalyzer::Snapshot::rest{
    -120.0f, -120.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};

}  // namespace zorva
