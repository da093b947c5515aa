#include "core/DynamicsAnalyzer.h"

#include <algorithm>
#include <cmath>

#include "core/LevelRules.h"
#include "platform/Clock.h"

namespace zorva {

void DynamicsAnalyzer::clearState() {
    stMsL_ = stMsR_ = 0.0f;
    stRmsInit_ = false;
    peakEnvelopeL_ = peakEnvelopeR_ = 0.0f;
    peakEnvelopeInit_ = false;
    lastCrestTick_ = 0.0;
    snapshot_ = Snapshot::rest;
}

void DynamicsAnalyzer::ingest(std::int64_t frames, double sampleRate, float peakL, float peakR, float sumSqL,
                              float sumSqR) {
    if (frames < 1 || !(sampleRate > 0.0) || !std::isfinite(sampleRate)) return;
    // A NaN or infinite statistic would stay in the smoothers for good (every
    // later step of an exponential smoother keeps it), and a peak beyond
    // +300 dBFS is a faulty sample's, whose square would hold the RMS up for
    // minutes: such a block is dropped rather than folded in, and the meter
    // reads on from the next one as if it had not come.
    if (!LevelRules::isMeasurable(peakL) || !LevelRules::isMeasurable(peakR) || !std::isfinite(sumSqL) ||
        !std::isfinite(sumSqR))
        return;

    if (resetRequested_.exchange(false, std::memory_order_acq_rel)) clearState();

    const float n = static_cast<float>(frames);
    const float msL = sumSqL / n;
    const float msR = sumSqR / n;

    // The RMS smoother runs on the block's duration of audio, so its time
    // constant holds whatever the block size.
    if (stRmsInit_) {
        const float alpha = LevelRules::smoothingStep(n / static_cast<float>(sampleRate), rmsTau_);
        stMsL_ += alpha * (msL - stMsL_);
        stMsR_ += alpha * (msR - stMsR_);
    } else {
        stMsL_ = msL;
        stMsR_ = msR;
        stRmsInit_ = true;
    }
    const float rmsDBL = LevelRules::levelDB(stMsL_);
    const float rmsDBR = LevelRules::levelDB(stMsR_);

    // The peak release runs on wall-clock time between calls: blocks of a
    // stream arrive at their real-time pace. It has the RMS smoother's time
    // constant, so that a pause keeps the crest factor of the audio before it.
    const double now = Clock::hostTime();
    const double dt = lastCrestTick_ != 0.0 ? std::max(now - lastCrestTick_, 0.0) : static_cast<double>(n) / sampleRate;
    lastCrestTick_ = now;

    if (peakEnvelopeInit_) {
        const float fall = LevelRules::smoothingStep(static_cast<float>(dt), peakReleaseTau_);
        peakEnvelopeL_ = LevelRules::followPeakPower(peakEnvelopeL_, peakL, fall);
        peakEnvelopeR_ = LevelRules::followPeakPower(peakEnvelopeR_, peakR, fall);
    } else {
        peakEnvelopeL_ = peakL * peakL;
        peakEnvelopeR_ = peakR * peakR;
        peakEnvelopeInit_ = true;
    }

    snapshot_.rmsDBL = rmsDBL;
    snapshot_.rmsDBR = rmsDBR;
    snapshot_.crestDBL = LevelRules::crestDB(LevelRules::levelDB(peakEnvelopeL_), rmsDBL);
    snapshot_.crestDBR = LevelRules::crestDB(LevelRules::levelDB(peakEnvelopeR_), rmsDBR);
}

}  // namespace zorva
