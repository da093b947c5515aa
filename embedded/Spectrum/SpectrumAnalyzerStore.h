#pragma once
// The live spectrum analyser. Consecutive 4096-frame blocks, mixed to mono by
// whoever hands them in, are turned into one FFT frame in dB, a smoothed
// spectrum (instant rise, exponential fall), a peak-hold spectrum and a
// 60-frame power average, all on a serial compute queue — the store's own,
// or its owner's, whose own work then hands blocks over without waking
// another thread — in the order the blocks came. The results are published
// on the main loop (or gathered in the owner's MainLoopBatch, which
// publishes them with its own).
//
// While a display asks for them (setBands), the frames' power is also summed
// over fractional-octave bands (BandEnergyMap) and the band levels, in dBFS,
// go through the same three steps as the bins: smoothed, held, averaged.
// They have to be measured frame by frame: the sum of smoothed or held bins
// is not the smoothed or held sum (noise whose bins each peak now and then
// would read several dB above anything its band ever held).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "embedded/Spectrum/BandEnergyMap.h"
#include "embedded/Spectrum/SlidingPeakHold.h"
#include "embedded/Spectrum/SpectrumResolution.h"
#include "embedded/Spectrum/SpectrogramEngine.h"
#include "platform/Dispatch.h"
#include "platform/MainLoopBatch.h"
#include "platform/PcmBuffer.h"
#include "platform/Published.h"

namespace zorva {

class SpectrumAnalyzerStore : public ObservableObject,
                              public std::enable_shared_from_this<SpectrumAnalyzerStore> {
public:
    // Block and FFT length; blocks do not overlap.
    static constexpr std::uint32_t blockFrames = 4096;
    // Values per frame: FFT bins 0 … 2047, bin k at k · sampleRate / 4096 Hz.
    static constexpr std::size_t binCount = blockFrames / 2;
    // Frames in the power average (5.12 s at 48 kHz).
    static constexpr std::size_t powerAverageFrames = 60;
    // Upper bound of the peak hold (about 100 s at 48 kHz, ten times what the
    // settings panel reaches), so that a stored configuration cannot make the
    // held frames grow without end.
    static constexpr std::int64_t maxPeakHoldFrames = FFTConfigLimits::maxSpectrumPeakHold;

    // Queued work holds the store weakly, so it lives in a std::shared_ptr.
    // Without a queue the store makes one of its own; without a batch it
    // posts its publications to the main loop itself.
    static std::shared_ptr<SpectrumAnalyzerStore> create(std::shared_ptr<SerialQueue> computeQueue = nullptr,
                                                         std::shared_ptr<MainLoopBatch> publications = nullptr);
    ~SpectrumAnalyzerStore();
    SpectrumAnalyzerStore(const SpectrumAnalyzerStore&) = delete;
    SpectrumAnalyzerStore& operator=(const SpectrumAnalyzerStore&) = delete;

    // The levels of the bands asked for, in dBFS (the power between each
    // band's edges relative to a full-scale sine's), one per band.
    struct BandLevels {
        std::shared_ptr<const std::vector<SpectrumBand>> bands;
        std::vector<float> levels;  // smoothed as bins are
        std::vector<float> peaks;   // held as peakBins are
        std::vector<float> rms;     // averaged as rmsBins are
    };

    // Main loop only: assigned and read there.
    Published<std::optional<std::vector<float>>> bins{std::nullopt, this};      // smoothed, dB
    Published<std::optional<std::vector<float>>> peakBins{std::nullopt, this};  // held maxima, dB
    Published<std::optional<std::vector<float>>> rmsBins{std::nullopt, this};   // power average, dB
    Published<double> sampleRate{0.0, this};                                    // Hz
    // Absent while no bands are asked for, and until a frame measured them.
    Published<std::optional<BandLevels>> bandLevels{std::nullopt, this};

    // Any thread; mixes the first 4096 frames to mono there and returns.
    // Blocks under 4096 frames are ignored; of longer ones only the first
    // 4096 frames are analysed.
    void receiveLiveBuffer(std::shared_ptr<PcmBuffer> buffer);
    // Any thread; returns at once. A block of 4096 mono samples (others are
    // ignored, as are rates that are not positive and finite).
    void receiveMonoBlock(std::vector<float> mono, double blockRate);

    // Main loop. Smoothing is clamped to 0 … 1 (a value that is not a number
    // keeps the current one); the peak hold to 1 … maxPeakHoldFrames. Takes
    // effect from the next block received; held frames beyond a shorter hold
    // go at once.
    void configure(float smoothing, std::int64_t peakHold);
    // Main loop. The bands to measure from the next block on (their
    // smoothing, hold and average start afresh); none: no band work, and
    // bandLevels goes absent. A display asks while it shows them.
    void setBands(std::vector<SpectrumBand> bands);
    const std::vector<SpectrumBand>& bands() const { return *bands_; }

    // Main loop: as of the last publication (the frame counts, the Nyquist
    // frequency of the last block's rate) or of the last configure.
    double nyquistHz() const { return nyquistHz_; }
    // Whether a block received is not published yet.
    bool isComputing() const { return blocksInFlight_.load(std::memory_order_acquire) > 0; }
    float smoothing() const { return smoothing_; }
    std::int64_t peakHoldFrames() const { return peakHoldFrames_; }
    std::size_t peakFrameCount() const { return peakFrames_; }
    std::size_t powerFrameCount() const { return powerFrames_; }

    // --- The arithmetic of the steps, free of queues and of the store ---

    // Frames of the peak hold are shared, never copied.
    using HeldFrame = std::shared_ptr<const std::vector<float>>;

    // The first 4096 frames mixed to mono: channel 0 alone, or the sum of all
    // channels times 1 / channel count, a sample that is not a number,
    // infinite or beyond ±1e15 taken as silence in its channel (see
    // LevelRules). Zeros when the buffer has no float channel data. The
    // buffer must hold at least 4096 frames.
    static std::vector<float> mixToMono(const PcmBuffer& buffer);
    // The same for channelCount arrays of at least 4096 samples each.
    static std::vector<float> mixToMono(const float* const* channels, std::uint32_t channelCount);

    // Appends the frame, drops the oldest beyond holdFrames and returns the
    // per-bin maximum of what is left (the new frame included). Older frames
    // of another length than the new one take no part in the maximum.
    static std::vector<float> holdPeaks(std::deque<HeldFrame>& heldFrames, HeldFrame frame,
                                        std::int64_t holdFrames);

    // The main-loop publishing step: the smoothed spectrum and, after the
    // frame's power is appended to powerFrames (at most 60 kept, oldest
    // first), the power average in dB. A previous value that is not finite
    // takes the new one at once, so that nothing can stay in the smoothing.
    struct Publication {
        std::vector<float> bins;
        std::vector<float> rmsBins;
    };
    static Publication publicationFor(const std::optional<std::vector<float>>& previousBins,
                                      const std::vector<float>& spectrumDB, float smoothing,
                                      std::deque<std::vector<float>>& powerFrames);

private:
    SpectrumAnalyzerStore(std::shared_ptr<SerialQueue> computeQueue, std::shared_ptr<MainLoopBatch> publications);

    // What one block (or, gathered for the owner, the newest of several)
    // leaves for the main loop.
    struct Outcome {
        bool rateChanged = false;  // the rate moved, to blockRate
        double blockRate = 0.0;
        std::optional<Publication> publication;  // none when the engine gave no frame
        std::vector<float> peakDB;
        std::optional<BandLevels> bandLevels;  // with the publication, when bands were asked for
        std::size_t peakFrames = 0;
        std::size_t powerFrames = 0;
        std::int64_t blocks = 0;  // blocks it stands for
    };

    // Compute queue.
    void analyse(const std::vector<float>& mono, double blockRate);
    std::optional<BandLevels> measureBands(double blockRate, std::size_t binCount);
    // Main loop.
    void apply(Outcome outcome);
    // Main-loop work: into the owner's batch, or posted.
    void toMainLoop(std::function<void()> task);
    std::shared_ptr<SpectrumAnalyzerStore> self();

    // Main loop only.
    double nyquistHz_ = 0.0;
    float smoothing_ = 0.9f;
    std::int64_t peakHoldFrames_ = 30;
    std::size_t peakFrames_ = 0;  // held frames, as of the last publication or configure
    std::size_t powerFrames_ = 0;
    std::shared_ptr<const std::vector<SpectrumBand>> bands_ = std::make_shared<const std::vector<SpectrumBand>>();

    // Any thread: blocks received and not published yet.
    std::atomic<std::int64_t> blocksInFlight_{0};

    // Compute queue only: the state that runs from frame to frame, and the
    // settings as configure last handed them over.
    struct Analysis {
        // The engine of the last block's rate, kept across blocks (same
        // constants for every frame) so the FFT plan is made once.
        std::unique_ptr<SpectrogramEngine> engine;
        double publishedRate = 0.0;                   // the rate last published
        std::optional<std::vector<float>> smoothed;   // the bins last published
        SlidingPeakHold peakHold;                     // unsmoothed dB of the held frames
        std::deque<std::vector<float>> powerFrames;   // linear power, oldest first
        float smoothing = 0.9f;
        std::int64_t peakHoldFrames = 30;
        // The bands: as setBands last handed them over, their map for the
        // rate in use, and the same running state as the bins'.
        std::shared_ptr<const std::vector<SpectrumBand>> bands;
        BandEnergyMap bandMap;
        std::optional<std::vector<float>> bandSmoothed;
        SlidingPeakHold bandPeakHold;
        std::deque<std::vector<float>> bandPowerFrames;
        std::vector<float> bandFrameDB;  // scratch
    };
    Analysis analysis_;

    // Where publications go when the owner gathers them; none: posted.
    std::shared_ptr<MainLoopBatch> publications_;
    // With the owner's batch: the newest outcome not yet applied.
    std::mutex waitingMutex_;  // guards waiting_, held to swap it
    std::optional<Outcome> waiting_;
    // The queue that analyses (shared with its owner, or the store's own).
    // Queued work holds the store weakly and a running task holds it
    // strongly, so the engine never goes while a task uses it.
    std::shared_ptr<SerialQueue> computeQueue_;
};

}  // namespace zorva
