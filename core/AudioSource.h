#pragma once
// The observable interfaces of a live audio source. Views are written against
// them, so the same displays serve the local plug-in source (audio pushed by
// the host) and the stream receiver (audio streamed over TCP).
//
// Every member is a published value: observers hear of each assignment,
// whether or not the value changed, on the thread that assigns (before it
// takes effect through observe, after through observeAfterSet, which is what
// a view's observe uses). Sources assign them only on the main loop; views read and
// observe them there and never assign them (the one writable member,
// gainCompensationDB, is written through setGainCompensationDB).
//
// Both interfaces share one ObservableObject (virtual base), so a source
// that implements both has a single objectWillChange and objectDidChange.

#include <cstdint>
#include <optional>

#include "platform/Export.h"
#include "platform/Published.h"

namespace zorva {

class ZORVA_API AudioSource : public virtual ObservableObject {
public:
    virtual ~AudioSource() = default;

    // Rate of the audio last analysed, Hz; 0 until audio has arrived.
    virtual Published<double>& sampleRate() = 0;
    // Channel count of the audio last received, as received; 0 until then.
    virtual Published<std::int64_t>& channelCount() = 0;
    // Sample peak per channel of the latest update interval, dBFS. The floor
    // and initial value belong to the implementation.
    virtual Published<float>& peakDBL() = 0;
    virtual Published<float>& peakDBR() = 0;
    // Smoothed left/right correlation, −1 … +1; absent when it cannot be
    // computed (mono, silence) and initially.
    virtual Published<std::optional<float>>& stereoCorrelation() = 0;
    // Gain in dB applied to incoming samples before any analysis; 0 initially.
    virtual Published<float>& gainCompensationDB() = 0;
    // Main loop. Stores the value and applies it to the next incoming audio.
    virtual void setGainCompensationDB(float gainDB) = 0;

protected:
    AudioSource() = default;
};

// What the level meter column reads: peaks, smoothed RMS, crest factor and
// correlation.
class ZORVA_API PeakSource : public virtual ObservableObject {
public:
    virtual ~PeakSource() = default;

    // Sample peak per channel, dBFS, as in AudioSource.
    virtual Published<float>& peakDBL() = 0;
    virtual Published<float>& peakDBR() = 0;
    // As in AudioSource.
    virtual Published<std::optional<float>>& stereoCorrelation() = 0;
    // Smoothed RMS level per channel, dBFS, floor −120.
    virtual Published<float>& rmsDBL() = 0;
    virtual Published<float>& rmsDBR() = 0;
    // Crest factor per channel, dB; not-a-number when undefined.
    virtual Published<float>& crestDBL() = 0;
    virtual Published<float>& crestDBR() = 0;

protected:
    PeakSource() = default;
};

}  // namespace zorva
