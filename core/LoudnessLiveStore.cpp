#include "core/LoudnessLiveStore.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "platform/Clock.h"

namespace zorva {

namespace {

// Chunks kept for reuse; more than a couple are only needed when the compute
// queue falls behind, and those extra ones are freed there.
constexpr std::size_t maxPooledChunks = 8;

// The LRA window in hops, ten per second, truncated toward zero. A window
// that is not a finite number of a representable hop count covers the whole
// history rather than overflowing.
std::optional<std::int64_t> windowHops(const std::optional<double>& seconds) {
    if (!seconds) return std::nullopt;
    const double hops = *seconds * 10.0;
    if (!std::isfinite(hops) || std::abs(hops) >= 9.2e18) return std::nullopt;
    return std::int64_t(hops);
}

}  // namespace

std::shared_ptr<LoudnessLiveStore> LoudnessLiveStore::create(std::shared_ptr<SerialQueue> computeQueue,
                                                             std::shared_ptr<MainLoopBatch> publications) {
    return std::shared_ptr<LoudnessLiveStore>(new LoudnessLiveStore(std::move(computeQueue), std::move(publications)));
}

LoudnessLiveStore::LoudnessLiveStore(std::shared_ptr<SerialQueue> computeQueue,
                                     std::shared_ptr<MainLoopBatch> publications)
    : publications_(std::move(publications)),
      computeQueue_(computeQueue ? std::move(computeQueue)
                                 : std::make_shared<SerialQueue>("zorva.loudness-live", QueuePriority::utility)) {
    pool_.reserve(maxPooledChunks);
    // The compute queue reads these two through copies that follow every
    // assignment, whoever makes it.
    pausedSubscription_ = sessionPaused.observe([this](const bool& paused) {
        pausedForCompute_.store(paused, std::memory_order_release);
    });
    lraWindowSubscription_ = lraWindowSeconds.observe([this](const std::optional<double>& seconds) {
        std::lock_guard lock(windowMutex_);
        lraWindowForCompute_ = seconds;
    });
}

LoudnessLiveStore::~LoudnessLiveStore() = default;

// ---------------------------------------------------------------------------
// Intake, on the caller's thread: copy two channels into a pooled chunk and
// queue it. Nothing here waits beyond taking a chunk from the pool.

void LoudnessLiveStore::receiveLiveBuffer(const PcmBuffer& buffer) {
    if (!buffer.isReadable()) return;
    const std::size_t channelCount = buffer.channelCount() == 1 ? 1 : 2;
    const float* left = buffer.channelData(0);
    const float* right = channelCount == 2 ? buffer.channelData(1) : nullptr;
    if (!left || (channelCount == 2 && !right)) return;

    std::weak_ptr<LoudnessLiveStore> weak = weak_from_this();
    if (weak.expired()) return;

    const std::size_t frames = buffer.frameLength();
    auto chunk = takeChunk();
    chunk->frames = frames;
    chunk->channelCount = channelCount;
    chunk->left.assign(left, left + frames);
    if (right)
        chunk->right.assign(right, right + frames);
    else
        chunk->right.clear();

    const double sampleRate = buffer.sampleRate();
    const std::uint64_t generation = resetGeneration_.load(std::memory_order_acquire);
    computeQueue_->async([weak = std::move(weak), chunk = std::move(chunk), sampleRate, generation] {
        if (auto store = weak.lock()) store->measure(chunk, sampleRate, generation);
    });
}

std::shared_ptr<LoudnessLiveStore::Chunk> LoudnessLiveStore::takeChunk() {
    {
        std::lock_guard lock(poolMutex_);
        if (!pool_.empty()) {
            auto chunk = std::move(pool_.back());
            pool_.pop_back();
            return chunk;
        }
    }
    return std::make_shared<Chunk>();
}

void LoudnessLiveStore::recycle(std::shared_ptr<Chunk> chunk) {
    std::lock_guard lock(poolMutex_);
    if (pool_.size() < maxPooledChunks) pool_.push_back(std::move(chunk));
}

// ---------------------------------------------------------------------------
// Measurement, on the compute queue.

void LoudnessLiveStore::measure(const std::shared_ptr<Chunk>& chunk, double sampleRate,
                                std::uint64_t resetGeneration) {
    // The queue is serial, so a buffer never finds another one in progress;
    // the flag states the rule that one buffer is measured at a time.
    if (!isProcessing_) {
        isProcessing_ = true;
        runMeter(*chunk, sampleRate, resetGeneration);
        isProcessing_ = false;
    }
    recycle(chunk);
}

void LoudnessLiveStore::runMeter(const Chunk& chunk, double sampleRate, std::uint64_t resetGeneration) {
    const auto channelCount = std::int64_t(chunk.channelCount);
    // A new format starts a new measurement; small drifts of a reported rate
    // do not count as one.
    if (!meter_ || std::abs(sampleRate - meterSampleRate_) > 1.0 || channelCount != meterChannelCount_) {
        meter_.emplace(sampleRate, channelCount);
        running_.secondsOfEarlierFormats = running_.measuredSeconds;
        running_.hopsOfThisFormat = 0;
        meterSampleRate_ = sampleRate;
        meterChannelCount_ = channelCount;
    }

    // The meter files one gating block for every hop whose 400 ms window is
    // complete and one short-term value for every complete 3 s window;
    // within one call the windows only fill up, so the hops that did are
    // the last ones of the batch.
    const std::size_t blocksBefore = meter_->gatingBlocks().size();
    const std::size_t shortTermBefore = meter_->shortTermHistory().size();
    const float* channels[2] = {chunk.left.data(), chunk.right.data()};
    std::vector<LoudnessFrame> frames =
        meter_->process(std::span<const float* const>(channels, chunk.channelCount), chunk.frames);
    if (frames.empty()) return;
    const std::size_t completeMomentary = std::min(meter_->gatingBlocks().size() - blocksBefore, frames.size());
    const std::size_t completeShortTerm =
        std::min(meter_->shortTermHistory().size() - shortTermBefore, frames.size());

    Batch batch;
    batch.resetGeneration = resetGeneration;
    // While publishing is paused the figures stay frozen; the meter itself
    // goes on measuring.
    batch.measuredInPause = pausedForCompute_.load(std::memory_order_acquire);
    if (!batch.measuredInPause) {
        Running& r = running_;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const LoudnessFrame& frame = frames[i];
            if (frame.samplePeakDBFS > r.samplePeakMax) r.samplePeakMax = frame.samplePeakDBFS;
            if (frame.truePeakDBTP > r.truePeakMax) r.truePeakMax = frame.truePeakDBTP;
            const std::size_t fromEnd = frames.size() - i;
            if (fromEnd <= completeMomentary) r.momentaryMaxLUFS = std::max(r.momentaryMaxLUFS, frame.momentaryLUFS);
            if (fromEnd <= completeShortTerm) r.shortTermMaxLUFS = std::max(r.shortTermMaxLUFS, frame.shortTermLUFS);
        }
        r.hopsProcessed += std::int64_t(frames.size());
        r.hopsOfThisFormat += std::int64_t(frames.size());
        r.measuredSeconds = r.secondsOfEarlierFormats +
                            double(r.hopsOfThisFormat * meter_->hopSamples()) / meter_->sampleRate();
        // Refreshed once per second of audio: often enough to read, and the
        // LRA over a window is taken afresh from the window's values.
        if (lastGateRecomputeAtHops_ < 0 || r.hopsProcessed - lastGateRecomputeAtHops_ >= gateRecomputeHops) {
            refreshGated(r);
            lastGateRecomputeAtHops_ = r.hopsProcessed;
        }
    }
    batch.running = running_;
    batch.frames = std::move(frames);

    toMainLoop([weak = weak_from_this(), batch = std::move(batch)] {
        if (auto store = weak.lock()) store->publish(batch);
    });
}

void LoudnessLiveStore::refreshNow(std::uint64_t resetGeneration) {
    if (!meter_ || running_.hopsProcessed == 0 || running_.hopsProcessed == lastGateRecomputeAtHops_ ||
        pausedForCompute_.load(std::memory_order_acquire))
        return;
    refreshGated(running_);
    lastGateRecomputeAtHops_ = running_.hopsProcessed;
    toMainLoop([weak = weak_from_this(), running = running_, resetGeneration] {
        if (auto store = weak.lock()) store->publishGated(running, resetGeneration);
    });
}

void LoudnessLiveStore::refreshGated(Running& running) {
    const auto window = windowHops(lraWindowForCompute());
    std::tie(running.integratedLUFS, running.loudnessRange) = meter_->liveStats(window);
    // The same LRA's two ends; over the whole history they are read off
    // the values filed by value, as the range is.
    const LoudnessGating gating = meter_->gating(window);
    running.loudnessRangeLowLUFS = gating.loudnessRangeLowLUFS;
    running.loudnessRangeHighLUFS = gating.loudnessRangeHighLUFS;
}

std::optional<double> LoudnessLiveStore::lraWindowForCompute() {
    std::lock_guard lock(windowMutex_);
    return lraWindowForCompute_;
}

void LoudnessLiveStore::resetMeter() {
    // The signal goes on through a reset: the meter keeps its filters and
    // its interpolator's history, and starts its measurement over. (A new
    // meter would start them from silence; the next buffer still brings one
    // when its format differs.)
    if (meter_) meter_->resetMeasurement();
    isProcessing_ = false;
    lastGateRecomputeAtHops_ = -1;
    // Buffers received after the reset count from the initial values, even
    // before the main loop has published them.
    running_ = Running{};
    toMainLoop([weak = weak_from_this()] {
        if (auto store = weak.lock()) store->publishCleared();
    });
}

// ---------------------------------------------------------------------------
// Publishing, on the main loop.

void LoudnessLiveStore::toMainLoop(std::function<void()> task) {
    if (publications_)
        publications_->add(std::move(task));
    else
        Dispatch::main().async(std::move(task));
}

void LoudnessLiveStore::publish(const Batch& batch) {
    // A batch received before a reset that has been asked for since then
    // belongs to the old measurement: publishing it would carry its figures
    // and frames (into the tile history, among others) past the reset.
    if (resetGeneration_.load(std::memory_order_acquire) != batch.resetGeneration) return;

    const Running& r = batch.running;
    if (sessionPaused.get() || batch.measuredInPause) {
        // Frozen figures; only the frame moves, showing the integrated value
        // published before the pause.
        LoudnessFrame shown = batch.frames.back();
        shown.longTermLUFS = integratedLUFS.get();
        currentFrame = shown;
        return;
    }
    LoudnessFrame shown = batch.frames.back();
    shown.longTermLUFS = r.integratedLUFS;
    currentFrame = shown;
    truePeakMax = r.truePeakMax;
    samplePeakMax = r.samplePeakMax;
    hopsProcessed = r.hopsProcessed;
    integratedLUFS = r.integratedLUFS;
    loudnessRange = r.loudnessRange;
    loudnessRangeLowLUFS = r.loudnessRangeLowLUFS;
    loudnessRangeHighLUFS = r.loudnessRangeHighLUFS;
    momentaryMaxLUFS = r.momentaryMaxLUFS;
    shortTermMaxLUFS = r.shortTermMaxLUFS;
    measuredSeconds = r.measuredSeconds;
    if (frameHandler) {
        // A copy: the handler may replace itself.
        const auto handler = frameHandler;
        for (const auto& frame : batch.frames) handler(frame);
    }
    runAutoReset(shown.momentaryLUFS);
}

// Silence (momentary below −65 LUFS) arms the detector; sound (−40 LUFS and
// above) disarms it, resetting when the silence lasted at least 3 s. Levels
// in between keep the state, so a fading tail does not toggle it.
void LoudnessLiveStore::runAutoReset(float momentaryLUFS) {
    if (!autoResetOnSilence) {
        silentSince_.reset();
        return;
    }
    const double now = Clock::hostTime();
    if (!silentSince_) {
        if (momentaryLUFS < silenceBelowLUFS) silentSince_ = now;
        return;
    }
    if (momentaryLUFS >= soundFromLUFS) {
        const double since = *silentSince_;
        silentSince_.reset();
        if (now - since >= autoResetAfterSeconds) reset();
    }
}

void LoudnessLiveStore::publishGated(const Running& running, std::uint64_t resetGeneration) {
    // As a batch is: not past a reset asked for since, not while paused.
    if (resetGeneration_.load(std::memory_order_acquire) != resetGeneration || sessionPaused.get()) return;
    integratedLUFS = running.integratedLUFS;
    loudnessRange = running.loudnessRange;
    loudnessRangeLowLUFS = running.loudnessRangeLowLUFS;
    loudnessRangeHighLUFS = running.loudnessRangeHighLUFS;
    if (const auto& frame = currentFrame.get()) {
        LoudnessFrame shown = *frame;
        shown.longTermLUFS = running.integratedLUFS;
        currentFrame = shown;
    }
}

void LoudnessLiveStore::publishCleared() {
    currentFrame = std::nullopt;
    truePeakMax = -160.0f;
    samplePeakMax = -160.0f;
    hopsProcessed = 0;
    integratedLUFS = -70.0f;
    loudnessRange = 0.0f;
    loudnessRangeLowLUFS = std::nullopt;
    loudnessRangeHighLUFS = std::nullopt;
    momentaryMaxLUFS = -120.0f;
    shortTermMaxLUFS = -120.0f;
    measuredSeconds = 0.0;
    sessionPaused = false;
}

// ---------------------------------------------------------------------------

void LoudnessLiveStore::reset() {
    resetGeneration_.fetch_add(1, std::memory_order_acq_rel);
    computeQueue_->async([weak = weak_from_this()] {
        if (auto store = weak.lock()) store->resetMeter();
    });
}

void LoudnessLiveStore::markDiscontinuity() {
    computeQueue_->async([weak = weak_from_this()] {
        auto store = weak.lock();
        if (store && store->meter_) store->meter_->restartContinuity();
    });
}

void LoudnessLiveStore::refreshGatedFigures() {
    const std::uint64_t generation = resetGeneration_.load(std::memory_order_acquire);
    computeQueue_->async([weak = weak_from_this(), generation] {
        if (auto store = weak.lock()) store->refreshNow(generation);
    });
}

void LoudnessLiveStore::settleToRest() {
    toMainLoop([weak = weak_from_this()] {
        if (auto store = weak.lock()) store->currentFrame = std::nullopt;
    });
}

}  // namespace zorva
