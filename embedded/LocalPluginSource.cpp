#include "embedded/LocalPluginSource.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <utility>

#include "core/BlockStatistics.h"
#include "core/LevelRules.h"
#include "platform/Clock.h"

namespace zorva {

namespace {

using Kind = AudioBlockFifo::Kind;

// Largest sample counts derived from a rate: the integer part of rate / d,
// at least `floor`. A huge (but finite) rate saturates instead of overflowing.
std::int64_t samplesPer(double sampleRate, double divisor, std::int64_t floor) {
    const double count = std::floor(sampleRate / divisor);
    if (!(count < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return std::max(floor, std::int64_t(count));
}

float peakDB(float peakLinear) { return peakLinear > 0.0f ? 20.0f * std::log10(peakLinear) : -120.0f; }

// The FIFO's size for blocks of `frames` at `sampleRate`.
std::size_t fifoFramesFor(std::int64_t frames, double sampleRate) {
    const auto forTime = std::size_t(std::ceil(sampleRate * LocalPluginSource::fifoSeconds));
    return std::max(forTime, std::size_t(3 * frames));
}

}  // namespace

std::shared_ptr<LocalPluginSource> LocalPluginSource::create() {
    std::shared_ptr<LocalPluginSource> source(new LocalPluginSource());
    std::weak_ptr<LocalPluginSource> weak = source;
    // Every loudness frame goes on into the tile history; a frame that
    // arrives after the source is gone is dropped.
    source->loudness_->frameHandler = [weak](const LoudnessFrame& frame) {
        if (auto strong = weak.lock()) strong->tiles_->receiveFrame(frame);
    };
    source->doorbell_ = std::make_unique<Doorbell>(*source->intakeQueue_, [weak] {
        if (auto strong = weak.lock()) strong->runConsumer();
    });
    source->startPublishTimer();
    return source;
}

LocalPluginSource::LocalPluginSource()
    : publications_(std::make_shared<MainLoopBatch>()),
      intakeQueue_(std::make_shared<SerialQueue>("zorva.audio-intake", QueuePriority::userInitiated)),
      // The stores measure on the intake queue: the consumer hands them
      // audio without waking another thread.
      loudness_(LoudnessLiveStore::create(intakeQueue_, publications_)),
      tiles_(LoudnessLiveTileStore::create(RgbColor{0.0, 0.0, 0.0, 0.0})),
      spectrum_(SpectrumAnalyzerStore::create(intakeQueue_, publications_)),
      waveform_(std::make_shared<LiveWaveformStore>()),
      wavePulse_(std::make_shared<WaveformPulse>()) {
    writeSegment_ = readSegment_ = new Segment;
    // Allocated here, so that a host at 48 kHz or less never allocates on
    // its audio thread. Without the memory the first block makes a smaller
    // attempt of its own.
    writeSegment_->fifo.reset(fifoFramesFor(0, initialFifoRateHz), fifoEntries);
    specL_.reserve(3 * nFFT);
    specR_.reserve(3 * nFFT);
}

LocalPluginSource::~LocalPluginSource() {
    if (publishTimer_) publishTimer_->cancel();
    // No consumer run is in progress (a run holds the source) and no push
    // can come any more: the segments go with the source.
    Segment* segment = readSegment_;
    while (segment) delete std::exchange(segment, segment->next.load());
}

void LocalPluginSource::startPublishTimer() {
    // On the common grid: every instance's tick wakes the main loop at the
    // same moments.
    publishTimer_ = TimerSource::start(Dispatch::main(), publishFirstDelaySeconds, publishIntervalSeconds,
                                       publishIntervalSeconds,
                                       [weak = weak_from_this()] {
                                           if (auto source = weak.lock()) source->publishTick();
                                       });
}

void LocalPluginSource::setGainCompensationDB(float gainDB) {
    gainCompensationDB_ = gainDB;
    gainLinear_.store(std::pow(10.0f, gainDB / 20.0f), std::memory_order_relaxed);
}

// ===========================================================================
// The audio thread: gain, deinterleave into the FIFO, return.

void LocalPluginSource::push(const float* samples, std::int64_t frames, std::int64_t channels,
                             double sampleRate) noexcept {
    // Resets asked for since the last push go in ahead of this block.
    const bool resetsNoted = requestedResets_.load(std::memory_order_relaxed) != 0;
    if (resetsNoted) writeRequestedResets();
    if (!samples || frames < 1 || channels < 1 || !(sampleRate > 0 && sampleRate <= maxSampleRateHz)) {
        if (resetsNoted) wakeConsumer();
        return;
    }
    const float gain = gainLinear_.load(std::memory_order_relaxed);
    for (std::int64_t offset = 0; offset < frames; offset += maxPieceFrames) {
        const std::int64_t piece = std::min(maxPieceFrames, frames - offset);
        writeBlock(samples + offset * channels, piece, channels, sampleRate, gain);
    }
    wakeConsumer();
}

void LocalPluginSource::resetLoudness() noexcept { noteReset(requestLoudness); }

void LocalPluginSource::resetForRestart() noexcept { noteReset(requestRestart); }

void LocalPluginSource::noteReset(std::uint8_t requestBit) noexcept {
    requestedResets_.fetch_or(requestBit, std::memory_order_acq_rel);
    // Taken by the next push, or by the consumer once it finds the FIFO
    // empty: either way after every block pushed before.
    wakeConsumer();
}

void LocalPluginSource::setNonRealtime(bool nonRealtime) noexcept {
    nonRealtime_.store(nonRealtime, std::memory_order_relaxed);
}

// Audio thread: the noted resets become one request among the blocks (a
// restart covers a loudness reset); one that finds the FIFO full waits for
// the next block.
void LocalPluginSource::writeRequestedResets() noexcept {
    const std::uint8_t requested = requestedResets_.exchange(0, std::memory_order_acq_rel);
    if (requested == 0) return;
    const Kind kind = (requested & requestRestart) != 0 ? Kind::resetRestart : Kind::resetLoudness;
    if (writeRequest(kind)) return;
    if (!unsentRequest_ || kind == Kind::resetRestart) unsentRequest_ = kind;
}

// A request that waits goes in before anything later, so that the order
// holds. True when none waits any more.
bool LocalPluginSource::writeUnsentRequest() noexcept {
    if (!unsentRequest_) return true;
    if (!writeRequestEntry(*unsentRequest_)) return false;
    unsentRequest_.reset();
    return true;
}

bool LocalPluginSource::writeRequest(Kind kind) noexcept {
    return writeUnsentRequest() && writeRequestEntry(kind);
}

// A request tells of the blocks lost just before it, as a block does, so
// that they count before the reset rather than after it.
bool LocalPluginSource::writeRequestEntry(Kind kind) noexcept {
    AudioBlockFifo::Entry entry;
    entry.kind = kind;
    entry.blocksDroppedBefore = dropsSinceLastBlock_;
    if (!writeSegment_->fifo.pushRequest(entry)) return false;
    dropsSinceLastBlock_ = 0;
    return true;
}

void LocalPluginSource::writeBlock(const float* samples, std::int64_t frames, std::int64_t channels,
                                   double sampleRate, float gain) noexcept {
    AudioBlockFifo::WriteRegion region;
    const auto begin = [&] {
        return writeUnsentRequest() && ensureRoom(frames, sampleRate) &&
               writeSegment_->fifo.beginWrite(std::size_t(frames), region);
    };
    if (!begin() && !(nonRealtime_.load(std::memory_order_relaxed) && waitForRoom(begin))) {
        // Full: the consumer has stalled. The block is lost, whole.
        ++dropsSinceLastBlock_;
        droppedBlocks_.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    const bool stereo = channels >= 2;
    const float* frame = samples;
    for (int run = 0; run < 2; ++run) {
        float* left = region.left[run];
        float* right = region.right[run];
        const std::size_t n = region.frames[run];
        if (stereo) {
            for (std::size_t i = 0; i < n; ++i, frame += channels) {
                left[i] = gain * frame[0];
                right[i] = gain * frame[1];
            }
        } else {
            for (std::size_t i = 0; i < n; ++i, frame += channels) left[i] = gain * frame[0];
        }
    }

    AudioBlockFifo::Entry entry;
    entry.kind = Kind::audio;
    entry.frames = std::uint32_t(frames);
    entry.channelCount = stereo ? 2 : 1;
    entry.channelsPushed = channels;
    entry.sampleRate = sampleRate;
    entry.blocksDroppedBefore = std::exchange(dropsSinceLastBlock_, 0);
    AudioBlockFifo& fifo = writeSegment_->fifo;
    fifo.commitWrite(entry);
    // Filling faster than the consumer's cadence drains it: a turn now.
    // (A ring while one is due folds into it, without a system call.)
    if (2 * fifo.framesQueued() > fifo.capacityFrames()) doorbell_->ring();
}

// A larger FIFO when the rate or the block size asks for one. The new one
// takes the blocks from now on; the consumer finishes the old one first.
bool LocalPluginSource::ensureRoom(std::int64_t frames, double sampleRate) noexcept {
    const std::size_t needed = fifoFramesFor(frames, sampleRate);
    if (writeSegment_->fifo.capacityFrames() >= needed) return true;
    auto* grown = new (std::nothrow) Segment;
    if (!grown) return false;
    if (!grown->fifo.reset(needed, fifoEntries)) {
        delete grown;
        return false;
    }
    writeSegment_->next.store(grown, std::memory_order_release);
    writeSegment_ = grown;
    return true;
}

// Offline the host waits for each block anyway, so this one waits for the
// consumer to make room, as long as the consumer keeps taking entries.
template <class Begin>
bool LocalPluginSource::waitForRoom(const Begin& begin) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto stallLimit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offlineStallSeconds));
    bool began = false;
    try {
        std::uint64_t taken = entriesTaken_.load(std::memory_order_acquire);
        auto lastMove = Clock::now();
        while (!began) {
            producerWaiting_.store(true, std::memory_order_seq_cst);
            wakeConsumer();
            doorbell_->ring();
            if ((began = begin())) break;
            {
                std::unique_lock lock(roomMutex_);
                roomAvailable_.wait_for(lock, std::chrono::milliseconds(2));
            }
            const std::uint64_t now = entriesTaken_.load(std::memory_order_acquire);
            if (now != taken) {
                taken = now;
                lastMove = Clock::now();
            } else if (Clock::now() - lastMove > stallLimit) {
                break;
            }
        }
    } catch (...) {
        // A lock that cannot be taken: the block goes as in real time.
    }
    producerWaiting_.store(false, std::memory_order_relaxed);
    return began;
}

void LocalPluginSource::wakeConsumer() noexcept {
    // The blocks are in before the flag is read: the consumer clears the flag
    // before its last look at the FIFO, so one of the two always sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (consumerActive_.load(std::memory_order_relaxed)) return;
    if (!consumerActive_.exchange(true, std::memory_order_acq_rel)) doorbell_->ring();
}

// ===========================================================================
// The consumer, on the intake queue.

void LocalPluginSource::runScheduledTurn(std::uint64_t turn) {
    if (turn == turns_) runConsumer();
}

void LocalPluginSource::runConsumer() {
    ++turns_;  // a turn still scheduled is overtaken
    // Audio a flush took since the last turn is audio going on, as what a
    // turn takes is: the audio has not stopped because a flush got to it
    // first (and the gated figures are not refreshed at rest in the middle
    // of it, at a hop the threads' timing would choose).
    const bool flushed = std::exchange(flushedSinceTurn_, false);
    if (drainFifo() || flushed)
        emptyDrains_ = 0;
    else
        ++emptyDrains_;

    const bool viewShown = viewsShown_.load(std::memory_order_relaxed) > 0;
    const double interval = viewShown ? drainIntervalSeconds : drainIntervalWithoutViewSeconds;
    const int idleAfterEmptyDrains = std::max(1, int(std::lround(idleAfterSeconds / interval)));
    if (emptyDrains_ == idleAfterEmptyDrains) {
        // The audio has stopped (the transport, or the end of a bounce): the
        // integrated loudness and LRA shown from now on cover all of it, not
        // only the hops up to their last once-a-second refresh.
        loudness_->refreshGatedFigures();
    }
    if (emptyDrains_ >= idleAfterEmptyDrains) {
        // Idle until the audio thread rings again. The last look at the FIFO
        // comes after the flag is down, so a block that came in between
        // either sees the flag down (and rings) or is seen here.
        consumerActive_.store(false, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const bool waiting = !readSegment_->fifo.isEmpty() || readSegment_->next.load() != nullptr ||
                             requestedResets_.load() != 0;
        if (!waiting || consumerActive_.exchange(true, std::memory_order_acq_rel)) return;
    }
    if (emptyDrains_ >= idleAfterEmptyDrains) emptyDrains_ = 0;
    auto again = [weak = weak_from_this(), turn = turns_] {
        if (auto source = weak.lock()) source->runScheduledTurn(turn);
    };
    // Offline, a host faster than real time fills the FIFO between two
    // turns: the next one starts at once while the audio comes in plenty.
    const bool keepUp = turnCutShort_ || (nonRealtime_.load(std::memory_order_relaxed) &&
                                          (framesTaken_ >= gatherFrames || producerWaiting_.load(std::memory_order_relaxed)));
    if (keepUp) {
        intakeQueue_->async(std::move(again));
    } else {
        // The next turn on the common grid of this interval, half an interval
        // away at least: the consumers of every instance wake the pool at
        // the same moments. (A manual clock keeps turns an interval apart.)
        const double now = Clock::hostTime();
        const double delay =
            Clock::currentIsManual() ? interval : TimerSource::onGrid(now + interval / 2, interval) - now;
        intakeQueue_->asyncAfter(delay, std::move(again));
    }
}

void LocalPluginSource::flush() {
    intakeQueue_->sync([this] {
        bool tookAny = false;
        do tookAny |= drainFifo();
        while (turnCutShort_);
        flushedSinceTurn_ |= tookAny;
    });
    // The stores' work on what the drain handed them, queued behind it,
    // then what they published.
    intakeQueue_->sync([] {});
    Dispatch::main().sync([this] { publications_->runAll(); });
}

// Takes every entry out of the FIFO, in order, then the resets noted since
// the audio thread last pushed. True when there was any.
bool LocalPluginSource::drainFifo() {
    bool tookAny = false;
    framesTaken_ = 0;
    turnCutShort_ = false;
    if (dropCountResetRequested_.exchange(false, std::memory_order_relaxed)) {
        // The Reset button: every loss so far came before it.
        dropsToldSinceReset_ = 0;
        absorbUntoldDrops();
    }
    while (true) {
        // A turn takes one FIFO's worth at most: the stores measure what it
        // handed them right after it, on this queue, so a host that keeps
        // the FIFO full (an offline render) never piles up their work.
        if (framesTaken_ >= readSegment_->fifo.capacityFrames()) {
            turnCutShort_ = true;
            break;
        }
        AudioBlockFifo::Entry entry;
        if (!readSegment_->fifo.front(entry)) {
            Segment* next = readSegment_->next.load(std::memory_order_acquire);
            // The old FIFO got its last block before its successor was set.
            if (!next || readSegment_->fifo.front(entry)) {
                if (!next) break;
            } else {
                delete std::exchange(readSegment_, next);
                continue;
            }
        }
        tookAny = true;
        takeBlock(entry, *readSegment_);
        readSegment_->fifo.pop();
        framesTaken_ += entry.frames;
        entriesTaken_.fetch_add(1, std::memory_order_release);
        if (producerWaiting_.load(std::memory_order_seq_cst)) {
            std::lock_guard lock(roomMutex_);
            roomAvailable_.notify_all();
        }
    }
    if (requestedResets_.load(std::memory_order_relaxed) != 0) {
        tookAny = true;
        takeRequestedResets();
    }
    handOffGathered();
    publishTally();
    if (pulseDue_) {
        pulseDue_ = false;
        // One pulse waits at most: the view redraws once for all of them.
        if (!pulseQueued_.exchange(true, std::memory_order_acq_rel)) {
            publications_->add([weak = weak_from_this()] {
                auto source = weak.lock();
                if (!source) return;
                source->pulseQueued_.store(false, std::memory_order_release);
                source->wavePulse_->bump();
            });
        }
    }
    // After the stores' work on what was handed to them, queued behind this
    // turn on the same queue.
    if (tookAny)
        intakeQueue_->async([weak = weak_from_this()] {
            if (auto source = weak.lock()) source->deliverTurn();
        });
    return tookAny;
}

void LocalPluginSource::deliverTurn() {
    if (viewsShown_.load(std::memory_order_relaxed) > 0) publications_->post();
}

void LocalPluginSource::takeBlock(const AudioBlockFifo::Entry& entry, Segment& segment) {
    noteDropsTold(entry.blocksDroppedBefore);
    if (entry.kind != Kind::audio) {
        resetStores(entry.kind);
        return;
    }

    const std::uint32_t ch = entry.channelCount;
    if (entry.blocksDroppedBefore > 0) {
        handOffGathered();
        restartContinuity();
    }
    // The stores take consecutive blocks of one format together.
    const bool sameFormat = gathered_ && gathered_->sampleRate() == entry.sampleRate && gathered_->channelCount() == ch;
    if (gatheredFrames_ > 0 && (!sameFormat || gatheredFrames_ + entry.frames > gathered_->frameCapacity()))
        handOffGathered();
    if (!sameFormat || gathered_->frameCapacity() < entry.frames) {
        const auto format = AudioFormat::standard(entry.sampleRate, ch);
        gathered_ = format ? PcmBuffer::create(*format, std::max(gatherFrames, entry.frames)) : nullptr;
        gatheredFrames_ = 0;
    }
    if (!gathered_) return;

    float* left = gathered_->channelData(0) + gatheredFrames_;
    float* right = ch == 2 ? gathered_->channelData(1) + gatheredFrames_ : nullptr;
    segment.fifo.readFront(left, right);
    gatheredFrames_ += entry.frames;
    meterBlock(left, right, entry.frames, entry);
}

// Resets noted while no block came to carry them: they fall after every
// block taken so far. (Taken here or by the next push, never both.)
void LocalPluginSource::takeRequestedResets() {
    const std::uint8_t requested = requestedResets_.exchange(0, std::memory_order_acq_rel);
    if (requested == 0) return;
    resetStores((requested & requestRestart) != 0 ? Kind::resetRestart : Kind::resetLoudness);
    // The FIFO is empty: the losses no entry has told of yet came before.
    absorbUntoldDrops();
}

void LocalPluginSource::resetStores(Kind kind) {
    // Blocks before the reset are measured into the old measurement.
    handOffGathered();
    loudness_->reset();
    tiles_->reset();
    if (kind == Kind::resetRestart) rmsResetRequested_.store(true, std::memory_order_relaxed);
    dropsToldSinceReset_ = 0;
}

void LocalPluginSource::noteDropsTold(std::uint64_t blocks) {
    // Losses absorbed by an earlier reset, told of only now, stay before it.
    const std::uint64_t before = std::min(blocks, dropsAbsorbed_);
    dropsAbsorbed_ -= before;
    dropsToldSinceReset_ += blocks - before;
    dropsTold_ += blocks;
}

void LocalPluginSource::absorbUntoldDrops() {
    const std::uint64_t lost = droppedBlocks_.load(std::memory_order_relaxed);
    dropsAbsorbed_ = lost > dropsTold_ ? lost - dropsTold_ : 0;
}

// The block's meter values, in single precision throughout.
void LocalPluginSource::meterBlock(const float* left, const float* right, std::uint32_t frames,
                                   const AudioBlockFifo::Entry& entry) {
    if (rmsResetRequested_.exchange(false, std::memory_order_relaxed)) {
        stMsL_ = stMsR_ = 0.0f;
        stRmsInit_ = false;
    }

    const BlockStatistics stats = BlockStatistics::measure(left, right, frames);
    const float n = float(frames);
    const float msL = stats.sumSqL / n;
    const float msR = stats.sumSqR / n;

    // Each stereo block with signal moves the correlation a fifth of the
    // way; a block without one (one channel silent, mono, non-finite
    // samples) leaves it where it is.
    if (const auto blockCorr = stats.correlation(0.0f)) {
        const float c = std::max(std::min(*blockCorr, 1.0f), -1.0f);
        corrEMA_ = hasCorr_ ? 0.2f * c + 0.8f * corrEMA_ : c;
        hasCorr_ = true;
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
            const float step = LevelRules::smoothingStep(n / float(entry.sampleRate), rmsTimeConstantSeconds);
            stMsL_ += step * (msL - stMsL_);
            stMsR_ += step * (msR - stMsR_);
        }
    }

    // A new peak replaces the stored one when it is greater or equal.
    if (stats.peakL >= tally_.peakLinL) tally_.peakLinL = stats.peakL;
    if (stats.peakR >= tally_.peakLinR) tally_.peakLinR = stats.peakR;
    tally_.rmsDBL = LevelRules::levelDB(stMsL_);
    tally_.rmsDBR = LevelRules::levelDB(stMsR_);
    tally_.sampleRate = entry.sampleRate;
    tally_.channels = entry.channelsPushed;
    tally_.sawAudio = true;

    // Redraw pulse: about 120 per second of audio.
    tickAccum_ += frames;
    const std::int64_t interval = samplesPer(entry.sampleRate, 120.0, 1);
    if (tickAccum_ >= interval) {
        tickAccum_ -= interval;
        pulseDue_ = true;
    }
}

// Once per drain: the sums of the blocks taken, and the losses told so far
// (which change with resets too, audio or not).
void LocalPluginSource::publishTally() {
    {
        std::lock_guard lock(lock_);
        pending_.dropsToldSinceReset = dropsToldSinceReset_;
        pending_.dropsTold = dropsTold_;
        pending_.dropsAbsorbed = dropsAbsorbed_;
        if (!tally_.sawAudio) return;
        if (tally_.peakLinL >= pending_.peakLinL) pending_.peakLinL = tally_.peakLinL;
        if (tally_.peakLinR >= pending_.peakLinR) pending_.peakLinR = tally_.peakLinR;
        pending_.corrEMA = corrEMA_;
        pending_.hasCorr = hasCorr_;
        pending_.rmsDBL = tally_.rmsDBL;
        pending_.rmsDBR = tally_.rmsDBR;
        pending_.sampleRate = tally_.sampleRate;
        pending_.channels = tally_.channels;
        pending_.sawAudio = true;
    }
    tally_ = Tally{};
}

// The gathered blocks go to the waveform, loudness and spectrum stores.
void LocalPluginSource::handOffGathered() {
    if (gatheredFrames_ == 0) return;
    PcmBuffer& buffer = *gathered_;
    buffer.setFrameLength(gatheredFrames_);
    waveform_->receiveLiveBuffer(buffer);
    loudness_->receiveLiveBuffer(buffer);
    const std::uint32_t ch = buffer.channelCount();
    feedSpectrum(buffer.channelData(0), ch == 2 ? buffer.channelData(1) : nullptr, gatheredFrames_, ch,
                 buffer.sampleRate());
    gatheredFrames_ = 0;
}

// Cuts the signal into consecutive, non-overlapping 4096-frame blocks for
// the spectrum store, mixed to mono here, carrying the rest to the next call.
void LocalPluginSource::feedSpectrum(const float* left, const float* right, std::uint32_t frames,
                                     std::uint32_t ch, double sampleRate) {
    specL_.insert(specL_.end(), left, left + frames);
    if (ch >= 2) specR_.insert(specR_.end(), right, right + frames);

    // Blocks are cut at offsets and the arrays shortened once at the end.
    const auto block = std::size_t(nFFT);
    std::size_t usedL = 0, usedR = 0;
    std::vector<float> rightBlock;
    while (specL_.size() - usedL >= block) {
        const float* blockLeft = specL_.data() + usedL;
        usedL += block;
        const float* blockRight = nullptr;
        if (ch >= 2) {
            // After a change from one channel to two, the right channel can
            // hold fewer samples than the left: the rest of its block is silent.
            const std::size_t available = std::min(block, specR_.size() - usedR);
            if (available == block) {
                blockRight = specR_.data() + usedR;
            } else {
                rightBlock.assign(block, 0.0f);
                std::copy_n(specR_.begin() + std::ptrdiff_t(usedR), available, rightBlock.begin());
                blockRight = rightBlock.data();
            }
            usedR += available;
        }
        const float* channels[2] = {blockLeft, blockRight};
        spectrum_->receiveMonoBlock(SpectrumAnalyzerStore::mixToMono(channels, ch), sampleRate);
    }
    specL_.erase(specL_.begin(), specL_.begin() + std::ptrdiff_t(usedL));
    specR_.erase(specR_.begin(), specR_.begin() + std::ptrdiff_t(usedR));
    // Right samples pile up only while blocks come in mono after stereo ones.
    if (specR_.size() > 4 * block) specR_.erase(specR_.begin(), specR_.end() - std::ptrdiff_t(block));
}

// Blocks were lost before the next one: what measures across time starts
// again there (the loudness windows and filters, the column and the
// spectrum block in progress); the integrated measurement, the histories
// and the smoothed meters carry on.
void LocalPluginSource::restartContinuity() {
    loudness_->markDiscontinuity();
    waveform_->restartColumn();
    specL_.clear();
    specR_.clear();
}

// ===========================================================================
// The main loop.

void LocalPluginSource::publishTick() {
    // What the stores published since the last tick or turn, first.
    publications_->runAll();
    Pending copy;
    {
        std::lock_guard lock(lock_);
        copy = pending_;
        pending_.peakLinL = 0.0f;
        pending_.peakLinR = 0.0f;
        pending_.sawAudio = false;
    }
    // Losses no entry has told of yet (nothing came after them) count too:
    // the total is read after the copy, so it covers every loss told there.
    const std::uint64_t lost = droppedBlocks_.load(std::memory_order_relaxed);
    const std::uint64_t untold = lost - std::min(lost, copy.dropsTold + copy.dropsAbsorbed);
    const std::uint64_t droppedSinceReset = copy.dropsToldSinceReset + untold;
    if (droppedSinceReset != droppedBlocksSinceReset_.get()) droppedBlocksSinceReset_ = droppedSinceReset;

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

    // The crest factor compares the peak envelope with the RMS level; both
    // fall with the same time constant, so a pause keeps the crest factor of
    // the audio before it instead of collapsing to 0.
    if (!peakEnvelopeInit_) {
        peakEnvelopeL_ = copy.peakLinL * copy.peakLinL;
        peakEnvelopeR_ = copy.peakLinR * copy.peakLinR;
        peakEnvelopeInit_ = true;
    } else {
        peakEnvelopeL_ = LevelRules::followPeakPower(peakEnvelopeL_, copy.peakLinL, peakFallCoefficient);
        peakEnvelopeR_ = LevelRules::followPeakPower(peakEnvelopeR_, copy.peakLinR, peakFallCoefficient);
    }
    crestDBL_ = LevelRules::crestDB(LevelRules::levelDB(peakEnvelopeL_), rmsDBL_.get());
    crestDBR_ = LevelRules::crestDB(LevelRules::levelDB(peakEnvelopeR_), rmsDBR_.get());
}

void LocalPluginSource::viewAppeared() { viewsShown_.fetch_add(1, std::memory_order_relaxed); }

void LocalPluginSource::viewDisappeared() { viewsShown_.fetch_sub(1, std::memory_order_relaxed); }

void LocalPluginSource::reset() {
    loudness_->reset();
    tiles_->reset();
    // The cleared figures reach the view at once, not with the next tick.
    intakeQueue_->async([weak = weak_from_this()] {
        if (auto source = weak.lock()) source->publications_->post();
    });
    rmsResetRequested_.store(true, std::memory_order_relaxed);
    dropCountResetRequested_.store(true, std::memory_order_relaxed);
    {
        // As the consumer will count from its next turn on.
        std::lock_guard lock(lock_);
        pending_.dropsToldSinceReset = 0;
        const std::uint64_t lost = droppedBlocks_.load(std::memory_order_relaxed);
        pending_.dropsAbsorbed = lost - std::min(lost, pending_.dropsTold);
    }
    droppedBlocksSinceReset_ = 0;
    // The column in progress and the spectrum block in progress carry on.
    waveform_->clearHistory();
    // The strip shows the empty history at once, even with no audio coming.
    wavePulse_->bump();
}

}  // namespace zorva
