#include "embedded/LocalPluginSource.h"

#include <algorithm>
#include <cmath>

#include "core/LevelRules.h"

namespace zorva {

namespace {

// Largest sample counts derived from a rate: the integer part of rate / d,
// at least `floor`. A huge (but finite) rate saturates instead of overflowing.
std::int64_t samplesPer(double sampleRate, double divisor, std::int64_t floor) {
    const double count = std::floor(sampleRate / divisor);
    if (!(count < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return std::max(floor, std::int64_t(count));
}

float peakDB(float peakLinear) { return peakLinear > 0.0f ? 20.0f * std::log10(peakLinear) : -120.0f; }

}  // namespace

std::shared_ptr<LocalPluginSource> LocalPluginSource::create() {
    std::shared_ptr<LocalPluginSource> source(new LocalPluginSource());
    // Every loudness frame goes on into the tile history; a frame that
    // arrives after the source is gone is dropped.
    source->loudness_->frameHandler = [weak = std::weak_ptr<LocalPluginSource>(source)](const LoudnessFrame& frame) {
        if (auto strong = weak.lock()) strong->tiles_->receiveFrame(frame);
    };
    source->startPublishTimer();
    return source;
}

LocalPluginSource::LocalPluginSource()
    : loudness_(LoudnessLiveStore::create()),
      tiles_(LoudnessLiveTileStore::create(RgbColor{0.0, 0.0, 0.0, 0.0})),
      spectrum_(SpectrumAnalyzerStore::create()),
      waveRing_(std::size_t(maxWaveCols)),
      wavePulse_(std::make_shared<WaveformPulse>()) {
    // Room for the usual case, so that steady pushes do not allocate: a
    // spectrum block and a host block waiting. The waveform ring is allocated
    // whole above.
    specL_.reserve(3 * nFFT);
    specR_.reserve(3 * nFFT);
}

LocalPluginSource::~LocalPluginSource() {
    if (publishTimer_) publishTimer_->cancel();
}

void LocalPluginSource::startPublishTimer() {
    publishTimer_ = TimerSource::start(Dispatch::main(), publishFirstDelaySeconds, publishIntervalSeconds, 0.0,
                                       [weak = weak_from_this()] {
                                           if (auto source = weak.lock()) source->publishTick();
                                       });
}

void LocalPluginSource::setGainCompensationDB(float gainDB) {
    gainCompensationDB_ = gainDB;
    gainLinear_.store(std::pow(10.0f, gainDB / 20.0f), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The audio thread: one pass over the block, two short critical sections.

void LocalPluginSource::push(const float* samples, std::int64_t frames, std::int64_t channels,
                             double sampleRate) {
    if (!samples || frames < 1 || channels < 1 || !(sampleRate > 0)) return;
    const std::uint32_t ch = channels >= 2 ? 2 : 1;

    // The scratch buffer is kept while the format holds and the block fits;
    // a larger block or another format replaces it.
    const bool keep = scratch_ && scratchFormat_ && scratchFormat_->sampleRate() == sampleRate &&
                      scratchFormat_->channelCount() == ch && std::int64_t(scratch_->frameCapacity()) >= frames;
    if (!keep) {
        const auto format = AudioFormat::standard(sampleRate, ch);
        if (!format) return;
        scratchFormat_ = format;
        scratch_ = frames <= std::int64_t(std::numeric_limits<std::uint32_t>::max())
                       ? PcmBuffer::create(*format, std::uint32_t(frames))
                       : nullptr;
        if (!scratch_) return;
    }
    scratch_->setFrameLength(std::uint32_t(frames));
    float* outL = scratch_->channelData(0);
    float* outR = ch == 2 ? scratch_->channelData(1) : nullptr;

    const std::int64_t samplesPerColumn = samplesPer(sampleRate, waveColumnsPerSec, 8);

    if (rmsResetRequested_.exchange(false, std::memory_order_acq_rel)) {
        stMsL_ = 0.0f;
        stMsR_ = 0.0f;
        stRmsInit_ = false;
    }

    const float g = gainLinear_.load(std::memory_order_relaxed);
    float pkL = 0.0f, pkR = 0.0f;
    float sumL2 = 0.0f, sumR2 = 0.0f, cross = 0.0f;
    const float* frame = samples;
    for (std::int64_t i = 0; i < frames; ++i, frame += channels) {
        const float l = g * frame[0];
        outL[i] = l;
        float r = l;
        if (outR) {
            r = g * frame[1];
            outR[i] = r;
        }

        // Written so that a not-a-number sample never raises a peak.
        const float absL = std::fabs(l);
        if (absL > pkL) pkL = absL;
        sumL2 += l * l;
        if (outR) {
            const float absR = std::fabs(r);
            if (absR > pkR) pkR = absR;
            sumR2 += r * r;
            cross += l * r;
        }

        colLMin_ = std::min(colLMin_, l);
        colLMax_ = std::max(colLMax_, l);
        colRMin_ = std::min(colRMin_, r);
        colRMax_ = std::max(colRMax_, r);
        if (++colSampleCount_ >= samplesPerColumn) {
            newColumns_[newColumnCount_++] = {colLMin_, colLMax_, colRMin_, colRMax_};
            colLMin_ = colRMin_ = columnMinStart;
            colLMax_ = colRMax_ = columnMaxStart;
            colSampleCount_ = 0;
            if (newColumnCount_ == newColumns_.size()) flushColumns();
        }
    }
    if (newColumnCount_ > 0) flushColumns();

    loudness_->receiveLiveBuffer(*scratch_);
    feedSpectrum(frames, ch);

    // The block's meter values (single precision throughout).
    const float n = float(frames);
    float msL, msR;
    std::optional<float> corr;
    if (ch == 1) {
        msL = msR = sumL2 / n;
        pkR = pkL;
    } else {
        const float p = sumL2 * sumR2;
        if (p > 0.0f) {
            const float c = std::max(std::min(cross / std::sqrt(p), 1.0f), -1.0f);
            // A block of non-finite samples has no correlation rather than
            // one that would stay not-a-number for the rest of the session.
            if (std::isfinite(c)) corr = c;
        }
        msL = sumL2 / n;
        msR = sumR2 / n;
    }

    // First-order smoothing with a 0.8 s time constant, whatever the block
    // size. A block whose mean square is not finite leaves the smoothed
    // values alone: it would otherwise poison them until the next restart.
    if (std::isfinite(msL) && std::isfinite(msR)) {
        if (!stRmsInit_) {
            stMsL_ = msL;
            stMsR_ = msR;
            stRmsInit_ = true;
        } else {
            const float step = LevelRules::smoothingStep(n / float(sampleRate), rmsTimeConstantSeconds);
            stMsL_ += step * (msL - stMsL_);
            stMsR_ += step * (msR - stMsR_);
        }
    }
    updatePending(pkL, pkR, corr, LevelRules::levelDB(stMsL_), LevelRules::levelDB(stMsR_), sampleRate,
                  channels);

    // Redraw pulse: about 120 per second of audio, at most one per push.
    tickAccum_ += frames;
    const std::int64_t interval = samplesPer(sampleRate, 120.0, 1);
    if (tickAccum_ >= interval) {
        tickAccum_ -= interval;
        Dispatch::main().async([weak = weak_from_this()] {
            if (auto source = weak.lock()) source->wavePulse_->bump();
        });
    }
}

void LocalPluginSource::flushColumns() {
    const std::size_t capacity = waveRing_.size();
    {
        std::lock_guard lock(waveLock_);
        for (std::size_t i = 0; i < newColumnCount_; ++i) {
            if (waveCount_ < capacity) {
                waveRing_[(waveHead_ + waveCount_) % capacity] = newColumns_[i];
                ++waveCount_;
            } else {
                // Full: the new column takes the oldest one's place.
                waveRing_[waveHead_] = newColumns_[i];
                waveHead_ = (waveHead_ + 1) % capacity;
            }
        }
        waveEmitted_ += newColumnCount_;
    }
    newColumnCount_ = 0;
}

void LocalPluginSource::updatePending(float pkL, float pkR, std::optional<float> corr, float dbL, float dbR,
                                      double sampleRate, std::int64_t channels) {
    std::lock_guard lock(lock_);
    if (pkL >= pending_.peakLinL) pending_.peakLinL = pkL;
    if (pkR >= pending_.peakLinR) pending_.peakLinR = pkR;
    if (corr) {
        // Each stereo block with signal moves the value a fifth of the way.
        float c = *corr;
        if (pending_.hasCorr) c = 0.2f * c + 0.8f * pending_.corrEMA;
        pending_.corrEMA = c;
        pending_.hasCorr = true;
    }
    pending_.rmsDBL = dbL;
    pending_.rmsDBR = dbR;
    pending_.sampleRate = sampleRate;
    pending_.channels = channels;
    pending_.sawAudio = true;
}

// Cuts the scratch buffer's channels into consecutive, non-overlapping
// 4096-frame blocks for the spectrum store, carrying the rest to the next push.
void LocalPluginSource::feedSpectrum(std::int64_t frames, std::uint32_t ch) {
    const float* left = scratch_->channelData(0);
    specL_.insert(specL_.end(), left, left + frames);
    if (ch >= 2) {
        const float* right = scratch_->channelData(1);
        specR_.insert(specR_.end(), right, right + frames);
    }

    // Blocks are cut at offsets and the arrays shortened once at the end, so
    // a long push costs one move, not one per block.
    const auto block = std::size_t(nFFT);
    std::size_t usedL = 0, usedR = 0;
    bool failed = false;
    while (specL_.size() - usedL >= block) {
        auto buffer = PcmBuffer::create(*scratchFormat_, std::uint32_t(block));
        float* outL = buffer ? buffer->channelData(0) : nullptr;
        float* outR = buffer && ch >= 2 ? buffer->channelData(1) : nullptr;
        if (!outL || (ch >= 2 && !outR)) {
            failed = true;
            break;
        }
        buffer->setFrameLength(std::uint32_t(block));
        std::copy_n(specL_.begin() + std::ptrdiff_t(usedL), block, outL);
        usedL += block;
        if (ch >= 2) {
            // After a change from one channel to two, the right channel can
            // hold fewer samples than the left: the rest of its block is silent.
            const std::size_t available = std::min(block, specR_.size() - usedR);
            std::copy_n(specR_.begin() + std::ptrdiff_t(usedR), available, outR);
            std::fill(outR + available, outR + block, 0.0f);
            usedR += available;
        }
        spectrum_->receiveLiveBuffer(std::move(buffer));
    }
    if (failed) {
        specL_.clear();
        specR_.clear();
        return;
    }
    specL_.erase(specL_.begin(), specL_.begin() + std::ptrdiff_t(usedL));
    specR_.erase(specR_.begin(), specR_.begin() + std::ptrdiff_t(usedR));
    // Right samples pile up only while blocks come in mono after stereo ones.
    if (specR_.size() > 4 * block) specR_.erase(specR_.begin(), specR_.end() - std::ptrdiff_t(block));
}

// ---------------------------------------------------------------------------
// The main loop.

void LocalPluginSource::publishTick() {
    Pending copy;
    {
        std::lock_guard lock(lock_);
        copy = pending_;
        pending_.peakLinL = 0.0f;
        pending_.peakLinR = 0.0f;
        pending_.sawAudio = false;
    }
    // No audio since the last tick: every value keeps its last one, and
    // observers hear nothing.
    if (!copy.sawAudio) return;

    sampleRate_ = copy.sampleRate;
    channelCount_ = copy.channels;
    peakDBL_ = peakDB(copy.peakLinL);
    peakDBR_ = peakDB(copy.peakLinR);
    stereoCorrelation_ = copy.hasCorr ? std::optional<float>(copy.corrEMA) : std::nullopt;
    rmsDBL_ = copy.rmsDBL;
    rmsDBR_ = copy.rmsDBR;

    if (!peakSmInit_) {
        peakSmL_ = peakDBL_.get();
        peakSmR_ = peakDBR_.get();
        peakSmInit_ = true;
    } else {
        peakSmL_ = LevelRules::followPeak(peakSmL_, peakDBL_.get(), peakFallCoefficient);
        peakSmR_ = LevelRules::followPeak(peakSmR_, peakDBR_.get(), peakFallCoefficient);
    }
    crestDBL_ = LevelRules::crestDB(peakSmL_, rmsDBL_.get());
    crestDBR_ = LevelRules::crestDB(peakSmR_, rmsDBR_.get());
}

LocalPluginSource::WaveState LocalPluginSource::waveformState() const {
    WaveState state;
    // Allocated before the lock so the audio thread never waits on an allocation.
    state.cols.reserve(waveRing_.size());
    std::lock_guard lock(waveLock_);
    const std::size_t capacity = waveRing_.size();
    const std::size_t firstRun = std::min(waveCount_, capacity - waveHead_);
    const auto head = waveRing_.begin() + std::ptrdiff_t(waveHead_);
    state.cols.insert(state.cols.end(), head, head + std::ptrdiff_t(firstRun));
    state.cols.insert(state.cols.end(), waveRing_.begin(), waveRing_.begin() + std::ptrdiff_t(waveCount_ - firstRun));
    state.emitted = waveEmitted_;
    return state;
}

void LocalPluginSource::resetLoudness() {
    loudness_->reset();
    tiles_->reset();
}

void LocalPluginSource::resetForRestart() {
    resetLoudness();
    rmsResetRequested_.store(true, std::memory_order_release);
}

void LocalPluginSource::reset() {
    resetForRestart();
    std::lock_guard lock(waveLock_);
    waveHead_ = 0;
    waveCount_ = 0;
    waveEmitted_ = 0;
}

}  // namespace zorva
