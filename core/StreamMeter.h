#pragma once
// The stream receiver's level meters. Every assembled buffer feeds the RMS
// and crest analyzer; at most 30 times per second of host time the buffer at
// hand also gives a reading to publish: its peaks in dBFS, the analyzer's
// RMS and crest, and the stereo correlation, smoothed once per reading.
// Only the first two channels are metered; a mono stream shows its channel
// on both sides and has no correlation.
//
// An engine: no queues. Its owner measures on one thread; resetDynamics()
// may come from any thread.

#include <optional>

#include "core/DynamicsAnalyzer.h"
#include "platform/Export.h"
#include "platform/PcmBuffer.h"

namespace zorva {

class ZORVA_API StreamMeter {
public:
    // The peak reading of silence, and of meters after a reset (dBFS).
    static constexpr float silentPeakDB = -160.0f;
    // Peaks at or below this read as silence (linear; −140 dBFS).
    static constexpr float silentPeakLinear = 1e-7f;
    // A buffer whose channel energies multiply to a root at or below this
    // counts as uncorrelated (r = 0) rather than dividing by almost nothing.
    static constexpr float correlationFloor = 1e-9f;
    // Readings are at least this far apart in host time.
    static constexpr double publishIntervalSeconds = 1.0 / 30.0;
    // Each reading moves the smoothed correlation this far towards the
    // buffer's own.
    static constexpr float correlationSmoothing = 0.2f;

    struct Reading {
        float peakDBL = silentPeakDB;
        float peakDBR = silentPeakDB;
        std::optional<float> stereoCorrelation;  // −1 … +1; none for mono
        DynamicsAnalyzer::Snapshot dynamics = DynamicsAnalyzer::Snapshot::rest;
        bool operator==(const Reading&) const = default;
    };
    // What the meters show before any audio and after a reset.
    static Reading rest() { return {}; }

    // One buffer, at host time nowSeconds: the reading to publish, or none
    // when the last one is less than publishIntervalSeconds old.
    std::optional<Reading> measure(const PcmBuffer& buffer, double nowSeconds);

    // Any thread: RMS and crest restart with the next buffer.
    void resetDynamics() { dynamics_.reset(); }
    // The measuring thread: everything restarts, and the next buffer gives a
    // reading at once.
    void reset();

private:
    DynamicsAnalyzer dynamics_;
    float smoothedCorrelation_ = 0.0f;  // unclamped
    double lastPublishSeconds_ = 0.0;   // host time of the last reading
};

}  // namespace zorva
