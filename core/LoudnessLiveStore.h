#pragma once
// Live loudness: a LoudnessMeter run on pushed audio, its readings published
// to the views. Buffers are accepted from any thread (the audio thread among
// them), copied and measured on a serial queue — the store's own, or its
// owner's, whose own work then hands buffers over without waking another
// thread; the results are published on the main loop (or gathered in the
// owner's MainLoopBatch, which publishes them with its own), where every hop
// frame is also handed to an optional frame handler (the local source feeds
// the loudness tile store through it). Gated integrated loudness and LRA
// (with its two ends) are recomputed at most once per ten hops.
//
// Optional behaviours, all off by default: an automatic reset when sound
// comes back after at least 3 s of silence, a pause of publishing, and a
// sliding LRA window.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/LoudnessMeter.h"
#include "platform/Dispatch.h"
#include "platform/Export.h"
#include "platform/MainLoopBatch.h"
#include "platform/PcmBuffer.h"
#include "platform/Published.h"

namespace zorva {

class ZORVA_API LoudnessLiveStore final : public ObservableObject,
                                          public std::enable_shared_from_this<LoudnessLiveStore> {
public:
    // Gated figures are refreshed when this many hops have been counted
    // since the last refresh (one second of audio).
    static constexpr std::int64_t gateRecomputeHops = 10;
    // Auto-reset thresholds on the momentary loudness, LUFS, and the
    // silence that must have lasted before sound coming back resets.
    static constexpr float silenceBelowLUFS = -65.0f;
    static constexpr float soundFromLUFS = -40.0f;
    static constexpr double autoResetAfterSeconds = 3.0;

    // Queued work holds the store weakly, so it lives in a std::shared_ptr.
    // Without a queue the store makes one of its own; without a batch it
    // posts its publications to the main loop itself.
    static std::shared_ptr<LoudnessLiveStore> create(std::shared_ptr<SerialQueue> computeQueue = nullptr,
                                                     std::shared_ptr<MainLoopBatch> publications = nullptr);
    ~LoudnessLiveStore();
    LoudnessLiveStore(const LoudnessLiveStore&) = delete;
    LoudnessLiveStore& operator=(const LoudnessLiveStore&) = delete;

    // Main loop only: assigned and read there.
    // The last hop frame of the last batch, its longTermLUFS replaced by the
    // gated integrated loudness.
    Published<std::optional<LoudnessFrame>> currentFrame{std::nullopt, this};
    Published<float> truePeakMax{-160.0f, this};    // dBTP since the last reset
    Published<float> samplePeakMax{-160.0f, this};  // dBFS since the last reset
    Published<std::int64_t> hopsProcessed{0, this};
    Published<float> integratedLUFS{-70.0f, this};  // gated
    Published<float> loudnessRange{0.0f, this};     // LU
    // The LRA's low and high ends (the 10th and 95th percentiles of the
    // short-term values it keeps), LUFS, refreshed with it; none while it
    // has fewer than two values.
    Published<std::optional<float>> loudnessRangeLowLUFS{std::nullopt, this};
    Published<std::optional<float>> loudnessRangeHighLUFS{std::nullopt, this};
    // The largest momentary and short-term loudness since the last reset,
    // LUFS, over complete windows only (a whole 400 ms, a whole 3 s), as
    // gating and LRA count them: a window still filling reads the hops it
    // has as if they lasted the whole window, so a loud first moment would
    // stand as a maximum the programme never reached. −120 before the first.
    Published<float> momentaryMaxLUFS{-120.0f, this};
    Published<float> shortTermMaxLUFS{-120.0f, this};
    // Audio measured since the last reset, seconds (its whole hops).
    Published<double> measuredSeconds{0.0, this};
    // While set, only currentFrame is published; the meter keeps measuring.
    Published<bool> sessionPaused{false, this};
    // LRA window in seconds; none covers the whole history. Must be finite
    // and small enough that ten times it fits a signed 64-bit integer.
    Published<std::optional<double>> lraWindowSeconds{std::nullopt, this};

    // Main loop only (or before any audio has been received).
    bool autoResetOnSilence = false;
    // Called on the main loop with every hop frame (its own, ungated
    // longTermLUFS) while publishing is not paused.
    std::function<void(const LoudnessFrame&)> frameHandler;

    // Any thread; copies the first two channels and returns without waiting.
    // Ignored unless the buffer has a positive rate, at least one channel,
    // at least one frame and float channel data.
    void receiveLiveBuffer(const PcmBuffer& buffer);
    // Any thread. Buffers received before are measured into the old
    // measurement; those received after start a new one, from the initial
    // values, which are published once the main-loop part has run. The
    // signal's continuity is kept: the meter's filters and true-peak
    // interpolator go on, so the readings after a reset are those of the
    // signal.
    void reset();
    // Any thread: clears currentFrame on the main loop, nothing else.
    void settleToRest();
    // Any thread, in order with the buffers: recomputes the gated figures
    // (integrated loudness and LRA, otherwise refreshed once per second of
    // audio) over every hop received so far, when any came since their last
    // refresh, and publishes them. For an owner whose audio has stopped, so
    // that the figures shown at rest cover all of it.
    void refreshGatedFigures();
    // Any thread, in order with the buffers: audio was lost between the
    // buffers received before and after. What measures across time (the
    // filters, the momentary and short-term windows) starts again with the
    // next buffer; the integrated measurement and the maxima carry on.
    void markDiscontinuity();

    // Whether the auto-reset detector is waiting in silence (main loop).
    bool isWaitingInSilence() const { return silentSince_.has_value(); }

private:
    LoudnessLiveStore(std::shared_ptr<SerialQueue> computeQueue, std::shared_ptr<MainLoopBatch> publications);
    // Main-loop work: into the owner's batch, or posted.
    void toMainLoop(std::function<void()> task);

    // A copy of two channels of one received buffer. Chunks are recycled
    // through a small pool so that steady-state intake does not allocate.
    struct Chunk {
        std::vector<float> left;
        std::vector<float> right;
        std::size_t frames = 0;
        std::size_t channelCount = 1;  // 1 or 2
    };

    // The running figures since the last reset. The compute queue keeps its
    // own copy rather than reading the published one back: when the main
    // loop lags behind, a batch still builds on every batch before it, so no
    // hop and no peak is lost.
    struct Running {
        float truePeakMax = -160.0f;
        float samplePeakMax = -160.0f;
        std::int64_t hopsProcessed = 0;
        float integratedLUFS = -70.0f;
        float loudnessRange = 0.0f;
        std::optional<float> loudnessRangeLowLUFS;
        std::optional<float> loudnessRangeHighLUFS;
        float momentaryMaxLUFS = -120.0f;
        float shortTermMaxLUFS = -120.0f;
        double measuredSeconds = 0.0;
        // The time measured is the whole formats' seconds plus the current
        // one's hops, counted in samples: a sum of 0.1 s steps lands a hair
        // under a whole second (92.99999… after 930 hops), and the card's
        // clock, which counts whole seconds, would lag a second behind.
        double secondsOfEarlierFormats = 0.0;
        std::int64_t hopsOfThisFormat = 0;
    };

    // One measured batch on its way to the main loop.
    struct Batch {
        std::vector<LoudnessFrame> frames;
        Running running;        // the figures after this batch
        bool measuredInPause = false;  // the figures did not move
        std::uint64_t resetGeneration = 0;  // resets asked for when it was received
    };

    std::shared_ptr<Chunk> takeChunk();
    void recycle(std::shared_ptr<Chunk> chunk);

    // Compute queue.
    void measure(const std::shared_ptr<Chunk>& chunk, double sampleRate, std::uint64_t resetGeneration);
    void runMeter(const Chunk& chunk, double sampleRate, std::uint64_t resetGeneration);
    std::optional<double> lraWindowForCompute();
    void resetMeter();
    // Integrated loudness, LRA and the LRA's ends, from the meter.
    void refreshGated(Running& running);
    void refreshNow(std::uint64_t resetGeneration);

    // Main loop.
    void publish(const Batch& batch);
    void runAutoReset(float momentaryLUFS);
    void publishCleared();
    void publishGated(const Running& running, std::uint64_t resetGeneration);

    // Compute queue only.
    std::optional<LoudnessMeter> meter_;
    double meterSampleRate_ = 0.0;
    std::int64_t meterChannelCount_ = 0;
    bool isProcessing_ = false;
    std::int64_t lastGateRecomputeAtHops_ = -1;
    Running running_;

    // Main loop only: auto-reset detector; set = silent since that host time.
    std::optional<double> silentSince_;

    // Any thread: bumped by every reset() before it queues anything, so the
    // main loop can tell a batch received before a reset that has since been
    // asked for.
    std::atomic<std::uint64_t> resetGeneration_{0};

    // The main loop's settings as the compute queue reads them, kept in step
    // by observing the published values.
    std::atomic<bool> pausedForCompute_{false};
    std::mutex windowMutex_;  // guards lraWindowForCompute_
    std::optional<double> lraWindowForCompute_;

    std::mutex poolMutex_;  // guards pool_; held only to take or return a chunk
    std::vector<std::shared_ptr<Chunk>> pool_;

    Subscription pausedSubscription_;
    Subscription lraWindowSubscription_;

    // Where publications go when the owner gathers them; none: posted.
    std::shared_ptr<MainLoopBatch> publications_;
    // The queue that measures (shared with its owner, or the store's own).
    // Queued work holds the store weakly and a running task holds it
    // strongly, so the meter never goes while a task uses it.
    std::shared_ptr<SerialQueue> computeQueue_;
};

}  // namespace zorva
