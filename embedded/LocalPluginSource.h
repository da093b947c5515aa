#pragma once
// The audio source of a plug-in instance. The host's audio thread pushes
// every processed block; push applies the gain compensation, copies the
// block into a reusable deinterleaved scratch buffer and fans it out in one
// pass: min/max columns for the waveform sweep, the whole block to the
// loudness live store, consecutive 4096-frame blocks to the spectrum store,
// and running sums for the level, RMS and correlation meters.
//
// The fast meters cross to the main loop through a small locked record
// (Pending) that a 30 Hz main-loop timer publishes; the waveform columns
// cross through a second lock into a fixed ring of columns, which
// waveformState() copies out for the waveform view. Each lock is held only
// to copy or update its record, never both at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/AudioSource.h"
#include "core/LoudnessLiveStore.h"
#include "core/LoudnessLiveTileStore.h"
#include "embedded/Spectrum/SpectrumAnalyzerStore.h"
#include "platform/Dispatch.h"
#include "platform/PcmBuffer.h"
#include "platform/Published.h"

namespace zorva {

// Tells the waveform view to redraw: a counter bumped on the main loop about
// 120 times per second of pushed audio.
class WaveformPulse : public ObservableObject {
public:
    Published<std::uint64_t> t{0, this};
    // Main loop. Wraps to 0 after the largest value.
    void bump() { t = t.get() + 1; }
};

class LocalPluginSource final : public AudioSource,
                                public PeakSource,
                                public std::enable_shared_from_this<LocalPluginSource> {
public:
    // Spectrum block length; blocks do not overlap.
    static constexpr std::int64_t nFFT = 4096;
    // Most waveform columns kept (40 s at 60 columns per second).
    static constexpr std::int64_t maxWaveCols = 2400;
    // Nominal waveform columns per second of audio, for placing them in time.
    static constexpr double waveColumnsPerSec = 60.0;
    // Publish tick of the fast meters.
    static constexpr double publishFirstDelaySeconds = 0.05;
    static constexpr double publishIntervalSeconds = 1.0 / 30.0;
    // Fall coefficient of the smoothed peak at the 30 Hz tick: the
    // single-precision value of 1 − e^(−1/48), a 1.6 s time constant.
    static constexpr float peakFallCoefficient = 0.020617843f;
    // Time constant of the RMS smoother, seconds.
    static constexpr float rmsTimeConstantSeconds = 0.8f;

    // One waveform column: left min, left max, right min, right max.
    using WaveColumn = std::array<float, 4>;

    struct WaveState {
        std::vector<WaveColumn> cols;  // oldest first, at most maxWaveCols
        std::uint64_t emitted = 0;     // appended since construction or reset, dropped ones included
    };

    // The fast meters' hand-over from the audio thread to the main loop.
    struct Pending {
        float peakLinL = 0.0f;  // largest |sample| since the last tick
        float peakLinR = 0.0f;
        float corrEMA = 0.0f;   // smoothed correlation
        bool hasCorr = false;
        double sampleRate = 0.0;
        std::int64_t channels = 0;  // as pushed
        bool sawAudio = false;      // a block arrived since the last tick
        float rmsDBL = -120.0f;     // of the last block's smoothed mean square
        float rmsDBR = -120.0f;
    };

    // Builds the three stores, wires loudness frames into the tile store and
    // starts the publish timer on the main loop. Any thread.
    static std::shared_ptr<LocalPluginSource> create();
    ~LocalPluginSource() override;
    LocalPluginSource(const LocalPluginSource&) = delete;
    LocalPluginSource& operator=(const LocalPluginSource&) = delete;

    // --- Published values (main loop) ---
    Published<double>& sampleRate() override { return sampleRate_; }
    Published<std::int64_t>& channelCount() override { return channelCount_; }
    Published<float>& peakDBL() override { return peakDBL_; }
    Published<float>& peakDBR() override { return peakDBR_; }
    Published<std::optional<float>>& stereoCorrelation() override { return stereoCorrelation_; }
    Published<float>& rmsDBL() override { return rmsDBL_; }
    Published<float>& rmsDBR() override { return rmsDBR_; }
    Published<float>& crestDBL() override { return crestDBL_; }
    Published<float>& crestDBR() override { return crestDBR_; }
    Published<float>& gainCompensationDB() override { return gainCompensationDB_; }
    // Main loop. The next pushed block is multiplied by 10^(dB / 20).
    void setGainCompensationDB(float gainDB) override;

    // --- Owned stores ---
    LoudnessLiveStore& loudness() { return *loudness_; }
    LoudnessLiveTileStore& tiles() { return *tiles_; }
    SpectrumAnalyzerStore& spectrum() { return *spectrum_; }
    WaveformPulse& wavePulse() { return *wavePulse_; }
    const std::shared_ptr<LoudnessLiveStore>& loudnessStore() const { return loudness_; }
    const std::shared_ptr<LoudnessLiveTileStore>& tileStore() const { return tiles_; }
    const std::shared_ptr<SpectrumAnalyzerStore>& spectrumStore() const { return spectrum_; }

    // Audio thread only, never concurrently with itself. samples holds
    // frames × channels interleaved floats; only the first two channels are
    // used. Ignored unless frames ≥ 1, channels ≥ 1 and sampleRate > 0.
    void push(const float* samples, std::int64_t frames, std::int64_t channels, double sampleRate);

    // Main loop: a copy of the waveform history.
    WaveState waveformState() const;

    // Any thread: the loudness store, then the tile store.
    void resetLoudness();
    // Any thread: resetLoudness, and the next push restarts the smoothed RMS.
    void resetForRestart();
    // Main loop (the reset button): resetForRestart and an empty waveform
    // history. A partly built column and a partly filled spectrum block stay.
    void reset();

    // Main loop: turns the Pending sums into the published values. Called by
    // the publish timer every 1/30 s.
    void publishTick();

private:
    friend struct LocalPluginSourceTestAccess;

    LocalPluginSource();
    void startPublishTimer();
    // Uses the scratch buffer and its format, both set by push.
    void feedSpectrum(std::int64_t frames, std::uint32_t ch);
    // Moves the columns built so far into the history ring.
    void flushColumns();
    void updatePending(float pkL, float pkR, std::optional<float> corr, float dbL, float dbR, double sampleRate,
                       std::int64_t channels);

    static constexpr float columnMinStart = std::numeric_limits<float>::max();
    static constexpr float columnMaxStart = -std::numeric_limits<float>::max();

    // Main loop only: published values.
    Published<double> sampleRate_{0.0, this};
    Published<std::int64_t> channelCount_{0, this};
    Published<float> peakDBL_{-120.0f, this};
    Published<float> peakDBR_{-120.0f, this};
    Published<std::optional<float>> stereoCorrelation_{std::nullopt, this};
    Published<float> rmsDBL_{-120.0f, this};
    Published<float> rmsDBR_{-120.0f, this};
    Published<float> crestDBL_{std::numeric_limits<float>::quiet_NaN(), this};
    Published<float> crestDBR_{std::numeric_limits<float>::quiet_NaN(), this};
    Published<float> gainCompensationDB_{0.0f, this};

    // Owned stores; their queued work holds them weakly.
    std::shared_ptr<LoudnessLiveStore> loudness_;
    std::shared_ptr<LoudnessLiveTileStore> tiles_;
    std::shared_ptr<SpectrumAnalyzerStore> spectrum_;

    // Audio thread only: samples waiting to form a spectrum block.
    std::vector<float> specL_;
    std::vector<float> specR_;

    // Guarded by waveLock_: the newest columns in a ring of maxWaveCols,
    // allocated once, the oldest at waveHead_.
    mutable std::mutex waveLock_;
    std::vector<WaveColumn> waveRing_;
    std::size_t waveHead_ = 0;
    std::size_t waveCount_ = 0;
    std::uint64_t waveEmitted_ = 0;  // as WaveState::emitted

    // Audio thread only: the column being built and the finished columns not
    // yet moved into the ring (moved whenever the array fills, and at the
    // end of every push).
    float colLMin_ = columnMinStart;
    float colLMax_ = columnMaxStart;
    float colRMin_ = columnMinStart;
    float colRMax_ = columnMaxStart;
    std::int64_t colSampleCount_ = 0;
    std::array<WaveColumn, 64> newColumns_{};
    std::size_t newColumnCount_ = 0;

    // Guarded by lock_.
    mutable std::mutex lock_;
    Pending pending_;

    // Audio thread only: smoothed mean squares.
    float stMsL_ = 0.0f;
    float stMsR_ = 0.0f;
    bool stRmsInit_ = false;
    // Set from any thread by the reset operations, consumed by the next push.
    std::atomic<bool> rmsResetRequested_{false};
    // Main loop only: smoothed peaks for the crest factor.
    float peakSmL_ = -120.0f;
    float peakSmR_ = -120.0f;
    bool peakSmInit_ = false;
    // Written on the main loop, read once per push: a single 32-bit value.
    std::atomic<float> gainLinear_{1.0f};

    // Audio thread only: the gain-adjusted copy of the current block.
    std::shared_ptr<PcmBuffer> scratch_;
    std::optional<AudioFormat> scratchFormat_;
    std::int64_t tickAccum_ = 0;

    std::shared_ptr<WaveformPulse> wavePulse_;
    std::unique_ptr<TimerSource> publishTimer_;
};

}  // namespace zorva
