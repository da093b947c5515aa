#include "core/DynamicsAnalyzer.h"

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"

namespace zorva {

namespace {

float levelDB(float meanSquare) { return meanSquare > 1e-10f ? 10.0f * std::log10(meanSquare) : -120.0f; }

float peakDB(float peakLinear) { return peakLinear > 1e-7f ? 20.0f * std::log10(peakLinear) : -160.0f; }

// Smoothed peak over RMS, never negative; undefined when either side is at
// or below −119 dB, where the difference would only measure the floors.
float crestDB(float peakSmoothedDB, float rmsDB) {
    if (!(rmsDB > -119.0f && peakSmoothedDB > -119.0f)) return std::numeric_limits<float>::quiet_NaN();
    const float d = peakSmoothedDB - rmsDB;
    return d >= 0.0f ? d : 0.0f;
}

// Instant attack, exponential release by 1 − releaseKeep of the distance.
void followPeak(float& peakSmoothedDB, float blockPeakDB, float releaseKeep) {
    if (peakSmoothedDB <= blockPeakDB)
        peakSmoothedDB = blockPeakDB;
    else
        peakSmoothedDB += (blockPeakDB - peakSmoothedDB) * (1.0f - releaseKeep);
}

}  // namespace

void DynamicsAnalyzer::clearState() {
    stMsL_ = stMsR_ = 0.0f;
    stRmsInit_ = false;
    peakSmL_ = peakSmR_ = -120.0f;
    peakSmInit_ = false;
    lastCrestTick_ = 0.0;
    snapshot_ = Snapshot::rest;
}

void DynamicsAnalyzer::ingest(std::int64_t frames, double sampleRate, float peakL, float peakR, float sumSqL,
                              float sumSqR) {
    if (frames < 1 || !(sampleRate > 0.0) || !std::isfinite(sampleRate)) return;
    // A NaN or infinite statistic would stay in the smoothers for good (every
    // later step of an exponential smoother keeps it), so such a block is
    // dropped rather than folded in.
    if (!std::isfinite(peakL) || !std::isfinite(peakR) || !std::isfinite(sumSqL) || !std::isfinite(sumSqR))
        return;

    if (resetRequested_.exchange(false, std::memory_order_acq_rel)) clearState();

    const float n = static_cast<float>(frames);
    const float msL = sumSqL / n;
    const float msR = sumSqR / n;

    // The RMS smoother runs on the block's duration of audio, so its time
    // constant holds whatever the block size.
    if (stRmsInit_) {
        const float alpha = 1.0f - std::exp((n / static_cast<float>(sampleRate)) / -rmsTau_);
        stMsL_ += alpha * (msL - stMsL_);
        stMsR_ += alpha * (msR - stMsR_);
    } else {
        stMsL_ = msL;
        stMsR_ = msR;
        stRmsInit_ = true;
    }
    const float rmsDBL = levelDB(stMsL_);
    const float rmsDBR = levelDB(stMsR_);

    const float pkDBL = peakDB(peakL);
    const float pkDBR = peakDB(peakR);

    // The peak release runs on wall-clock time between calls: blocks of a
    // stream arrive at their real-time pace.
    const double now = Clock::hostTime();
    const double dt = lastCrestTick_ != 0.0 ? std::max(now - lastCrestTick_, 0.0) : static_cast<double>(n) / sampleRate;
    lastCrestTick_ = now;

    if (peakSmInit_) {
        const float releaseKeep = std::exp(static_cast<float>(dt) / -crestRelTau_);
        followPeak(peakSmL_, pkDBL, releaseKeep);
        followPeak(peakSmR_, pkDBR, releaseKeep);
    } else {
        peakSmL_ = pkDBL;
        peakSmR_ = pkDBR;
        peakSmInit_ = true;
    }

    snapshot_.rmsDBL = rmsDBL;
    snapshot_.rmsDBR = rmsDBR;
    snapshot_.crestDBL = crestDB(peakSmL_, rmsDBL);
    snapshot_.crestDBR = crestDB(peakSmR_, rmsDBR);
}

}  // namespace zorva
