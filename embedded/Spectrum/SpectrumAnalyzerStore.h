#pragma once
// The live spectrum analyser. Consecutive 4096-frame blocks, mixed to mono by
// whoever hands them in, are turned into one FFT frame in dB on the store's
// own utility queue, and published back on the main loop as a smoothed
// spectrum (instant rise, exponential fall), a peak-hold spectrum and a
// 60-frame power average. One block is in flight at a time; blocks arriving
// meanwhile wait their turn on the main loop (a host block of 65536 frames
// brings sixteen at once), up to maxWaitingBlocks, beyond which the oldest
// waiting one gives way.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "embedded/Spectrum/SpectrogramEngine.h"
#include "platform/Dispatch.h"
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
    // Blocks that may wait while one is computed (5.5 s of audio at 48 kHz,
    // four of the longest host blocks).
    static constexpr std::size_t maxWaitingBlocks = 64;

    // Queued work holds the store weakly, so it lives in a std::shared_ptr.
    static std::shared_ptr<SpectrumAnalyzerStore> create();
    ~SpectrumAnalyzerStore();
    SpectrumAnalyzerStore(const SpectrumAnalyzerStore&) = delete;
    SpectrumAnalyzerStore& operator=(const SpectrumAnalyzerStore&) = delete;

    // Main loop only: assigned and read there.
    Published<std::optional<std::vector<float>>> bins{std::nullopt, this};      // smoothed, dB
    Published<std::optional<std::vector<float>>> peakBins{std::nullopt, this};  // held maxima, dB
    Published<std::optional<std::vector<float>>> rmsBins{std::nullopt, this};   // power average, dB
    Published<double> sampleRate{0.0, this};                                    // Hz

    // Any thread; mixes the first 4096 frames to mono there and returns.
    // Blocks under 4096 frames are ignored; of longer ones only the first
    // 4096 frames are analysed.
    void receiveLiveBuffer(std::shared_ptr<PcmBuffer> buffer);
    // Any thread; returns at once. A block of 4096 mono samples (others are
    // ignored, as are rates that are not positive and finite).
    void receiveMonoBlock(std::vector<float> mono, double blockRate);

    // Main loop. Smoothing is clamped to 0 … 1 (a value that is not a number
    // keeps the current one); the peak hold to 1 … maxPeakHoldFrames. Takes
    // effect on the next published frame.
    void configure(float smoothing, std::int64_t peakHold);

    // Main loop.
    double nyquistHz() const { return nyquistHz_; }
    bool isComputing() const { return isComputing_; }
    float smoothing() const { return smoothing_; }
    std::int64_t peakHoldFrames() const { return peakHoldFrames_; }
    std::size_t peakFrameCount() const { return peakBuffer_.size(); }
    std::size_t powerFrameCount() const { return rmsBuffer_.size(); }

    // --- The arithmetic of the steps, free of queues and of the store ---

    // Frames of the peak hold are shared, never copied: the main loop hands
    // the list to the compute queue on every block.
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
    SpectrumAnalyzerStore();

    void enqueueBlock(std::vector<float> mono, double blockRate);
    void startNextBlock();
    void runFFT(const std::vector<float>& samples, double blockRate, std::deque<HeldFrame> heldFrames,
                std::int64_t holdFrames);
    void publish(std::vector<float> spectrumDB, std::vector<float> peakDB, std::deque<HeldFrame> heldFrames);
    void finishWithoutFrame();
    std::shared_ptr<SpectrumAnalyzerStore> self();

    // Main loop only.
    double nyquistHz_ = 0.0;
    bool isComputing_ = false;
    struct WaitingBlock {
        std::vector<float> mono;
        double sampleRate;
    };
    std::deque<WaitingBlock> waiting_;  // oldest first
    std::deque<HeldFrame> peakBuffer_;             // unsmoothed dB, oldest first
    std::deque<std::vector<float>> rmsBuffer_;     // linear power, oldest first
    float smoothing_ = 0.9f;
    std::int64_t peakHoldFrames_ = 30;

    // Compute queue only: the engine of the last block's rate, kept across
    // blocks (same constants for every frame) so the FFT plan is made once.
    std::unique_ptr<SpectrogramEngine> engine_;

    // Declared last so that it is destroyed first: its thread is joined
    // before the engine it uses goes away.
    SerialQueue computeQueue_;
};

}  // namespace zorva
