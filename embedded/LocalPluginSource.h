#pragma once
// The audio source of a plug-in instance.
//
// The host's audio thread pushes every processed block; push applies the
// gain compensation, deinterleaves the first two channels into a
// preallocated single-producer/single-consumer FIFO and returns: no lock, no
// allocation, no system call in steady state. Reset requests travel through
// the same FIFO, so they keep their place among the blocks.
//
// A consumer on the source's own serial queue takes the blocks out and fans
// them out: min/max columns to the waveform store, the audio to the loudness
// live store, consecutive 4096-frame blocks (mixed to mono) to the spectrum
// store, and per-block sums for the level, RMS and correlation meters into a
// small locked record (Pending) that a 30 Hz main-loop timer publishes.
//
// Every hand-off wakes a thread, so there are few: the loudness and spectrum
// stores measure on the source's own queue, right after the consumer's turn
// that handed them the audio, and what they publish is gathered in one
// MainLoopBatch that reaches the main loop once per turn while a view shows
// it, and otherwise with the publish timer's next firing. The consumer runs
// every 1/60 s while a view is shown (the waveform sweep moves on each of
// its pulses) and every 1/10 s otherwise, and goes idle after 0.1 s without
// audio; the audio thread wakes it (a doorbell) when it is idle, and at once
// when the FIFO is more than half full (a host faster than real time). When the consumer falls so far behind that the FIFO is full, whole
// blocks are dropped and counted (the editor says so), and the first block
// after them restarts whatever depends on continuity (the loudness filters
// and windows, the column and spectrum block in progress). A host that
// renders offline says so (setNonRealtime): then the audio thread waits for
// room instead, and nothing is dropped at any speed.
//
// A reset may be asked for on any thread. It is noted in an atomic word; the
// audio thread's next push puts it into the FIFO ahead of its block, so a
// reset asked for on the audio thread between two pushes lands exactly
// there, and the consumer takes one still noted when it finds the FIFO
// empty (a host that stopped pushing, a Reset button of an embedding
// application).
//
// Threads:
//   audio thread   push (never concurrently with itself)
//   any thread     resetLoudness, resetForRestart, setNonRealtime
//   intake queue   the consumer: draining the FIFO, the meter sums, feeding
//                  the stores
//   main loop      publishTick, reset, the published values, the pulses
// Shared: the FIFO (lock-free), Pending (under lock_, held for a record
// copy), the waveform columns (inside the waveform store, under its lock,
// which only the consumer and the views take).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/AudioSource.h"
#include "core/LiveWaveformStore.h"
#include "core/LoudnessLiveStore.h"
#include "core/LoudnessLiveTileStore.h"
#include "embedded/Spectrum/SpectrumAnalyzerStore.h"
#include "platform/AudioBlockFifo.h"
#include "platform/Dispatch.h"
#include "platform/MainLoopBatch.h"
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
    static constexpr std::int64_t maxWaveCols = LiveWaveformStore::maxCols;
    // Nominal waveform columns per second of audio, for placing them in time.
    static constexpr double waveColumnsPerSec = LiveWaveformStore::columnsPerSec;
    // Publish tick of the fast meters.
    static constexpr double publishFirstDelaySeconds = 0.05;
    static constexpr double publishIntervalSeconds = 1.0 / 30.0;
    // Time constant of the RMS smoother, seconds.
    static constexpr float rmsTimeConstantSeconds = 0.8f;
    // Fall of the crest factor's peak envelope (a power) per 30 Hz tick: the
    // single-precision value of 1 − e^(−1/24), the RMS smoother's 0.8 s time
    // constant, so that the two fall alike in a pause.
    static constexpr float peakFallCoefficient = 0.040810544f;

    // The hand-off. The FIFO holds at least this much audio (or three of the
    // longest blocks seen) before it drops blocks; its first size suits
    // rates up to 48 kHz, so that such a host never allocates on its audio
    // thread.
    static constexpr double fifoSeconds = 1.0;
    static constexpr double initialFifoRateHz = 48000.0;
    // Blocks at higher rates than this are ignored: no analyser can use
    // them (a hop alone would take gigabytes).
    static constexpr double maxSampleRateHz = 768000.0;
    static constexpr std::size_t fifoEntries = 2048;
    // Longer host blocks are handed over in pieces of this many frames.
    static constexpr std::int64_t maxPieceFrames = 65536;
    // The consumer's cadence while audio flows, with a view shown and
    // without, and how long it finds no audio before it goes idle.
    static constexpr double drainIntervalSeconds = 1.0 / 60.0;
    static constexpr double drainIntervalWithoutViewSeconds = 0.1;
    static constexpr double idleAfterSeconds = 0.1;
    // The consumer gathers consecutive blocks of one format up to this many
    // frames before handing them to the stores.
    static constexpr std::uint32_t gatherFrames = 8192;
    // Offline, the audio thread waits for room; it gives up (and drops the
    // block) only when the consumer has not moved for this long.
    static constexpr double offlineStallSeconds = 5.0;

    using WaveState = LiveWaveformStore::WaveState;

    // The fast meters' hand-over from the consumer to the main loop.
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
        // Blocks lost, as the entries taken tell of them (each says how
        // many were lost just before it): since the last reset, and in all.
        // `dropsAbsorbed` are lost blocks that no entry had told of at a
        // reset that fell after them: they do not count after it, and are
        // taken off what the entries tell from then on.
        std::uint64_t dropsToldSinceReset = 0;
        std::uint64_t dropsTold = 0;
        std::uint64_t dropsAbsorbed = 0;
    };

    // Builds the stores, wires loudness frames into the tile store and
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
    // Blocks the consumer could not take (the FIFO was full) since the last
    // reset: the readings since then are partial. Refreshed by the publish
    // tick, with or without audio coming.
    Published<std::uint64_t>& droppedBlocksSinceReset() { return droppedBlocksSinceReset_; }
    // Main loop. The next pushed block is multiplied by 10^(dB / 20).
    void setGainCompensationDB(float gainDB) override;

    // --- Owned stores ---
    LoudnessLiveStore& loudness() { return *loudness_; }
    LoudnessLiveTileStore& tiles() { return *tiles_; }
    SpectrumAnalyzerStore& spectrum() { return *spectrum_; }
    LiveWaveformStore& waveform() { return *waveform_; }
    WaveformPulse& wavePulse() { return *wavePulse_; }
    const std::shared_ptr<LoudnessLiveStore>& loudnessStore() const { return loudness_; }
    const std::shared_ptr<LoudnessLiveTileStore>& tileStore() const { return tiles_; }
    const std::shared_ptr<SpectrumAnalyzerStore>& spectrumStore() const { return spectrum_; }

    // Audio thread only, never concurrently with itself. samples holds
    // frames × channels interleaved floats; only the first two channels are
    // used, and only during the call. Ignored unless frames ≥ 1, channels ≥ 1
    // and sampleRate is positive and finite. Offline it may wait for the
    // consumer; otherwise it never waits.
    void push(const float* samples, std::int64_t frames, std::int64_t channels, double sampleRate) noexcept;
    // Any thread; lock-free. The loudness store, then the tile store,
    // restart between the blocks pushed before and after (on the audio
    // thread exactly there; from another thread, wherever the call falls
    // among the pushes).
    void resetLoudness() noexcept;
    // The same, and the smoothed RMS restarts from the next block.
    void resetForRestart() noexcept;
    // Any thread: whether the host renders offline (faster or slower than
    // real time, waiting for each block). Offline, push waits for room in
    // the FIFO rather than drop a block.
    void setNonRealtime(bool nonRealtime) noexcept;

    // Main loop (the reset button): both stores now, the smoothed RMS from
    // the next block on, and an empty waveform history. The column and the
    // spectrum block in progress carry on.
    void reset();

    // Main loop: a copy of the waveform history.
    WaveState waveformState() const { return waveform_->waveformState(); }

    // Main loop: turns the Pending sums into the published values. Called by
    // the publish timer every 1/30 s.
    void publishTick();

    // Any thread but the audio thread: returns once every block pushed so
    // far has been handed to the stores and the meters (tests, and tools
    // that drive the clock by hand).
    void flush();

    // Any thread: blocks lost because the FIFO was full.
    std::uint64_t droppedBlockCount() const { return droppedBlocks_.load(std::memory_order_relaxed); }

    // Main loop: a view of the source came on screen, or left it. While any
    // is shown, the consumer runs at the display's pace and hands what the
    // stores publish to the main loop at once.
    void viewAppeared();
    void viewDisappeared();

private:
    friend struct LocalPluginSourceTestAccess;

    // One FIFO and the one that replaces it when a larger one is needed: the
    // audio thread writes into the newest, the consumer reads the oldest and
    // moves on (freeing it) once it is empty and has a successor.
    struct Segment {
        AudioBlockFifo fifo;
        std::atomic<Segment*> next{nullptr};
    };

    // The consumer's meter sums of the blocks it has taken since it last
    // handed them to Pending.
    struct Tally {
        float peakLinL = 0.0f;
        float peakLinR = 0.0f;
        bool sawAudio = false;
        float rmsDBL = -120.0f;
        float rmsDBR = -120.0f;
        double sampleRate = 0.0;
        std::int64_t channels = 0;
    };

    LocalPluginSource();
    void startPublishTimer();

    // Audio thread.
    void noteReset(std::uint8_t requestBit) noexcept;
    void writeRequestedResets() noexcept;
    bool writeUnsentRequest() noexcept;
    bool writeRequest(AudioBlockFifo::Kind kind) noexcept;
    bool writeRequestEntry(AudioBlockFifo::Kind kind) noexcept;
    template <class Begin>
    bool waitForRoom(const Begin& begin) noexcept;
    void writeBlock(const float* samples, std::int64_t frames, std::int64_t channels, double sampleRate,
                    float gain) noexcept;
    bool ensureRoom(std::int64_t frames, double sampleRate) noexcept;
    void wakeConsumer() noexcept;

    // Intake queue.
    void runConsumer();
    void runScheduledTurn(std::uint64_t turn);
    bool drainFifo();
    void takeBlock(const AudioBlockFifo::Entry& entry, Segment& segment);
    void takeRequestedResets();
    void resetStores(AudioBlockFifo::Kind kind);
    void noteDropsTold(std::uint64_t blocks);
    void absorbUntoldDrops();
    void meterBlock(const float* left, const float* right, std::uint32_t frames, const AudioBlockFifo::Entry& entry);
    void handOffGathered();
    void feedSpectrum(const float* left, const float* right, std::uint32_t frames, std::uint32_t ch,
                      double sampleRate);
    void restartContinuity();
    void publishTally();
    // Intake queue, after the stores' work of a turn: hands what they
    // published to the main loop now while a view is shown.
    void deliverTurn();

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
    Published<std::uint64_t> droppedBlocksSinceReset_{0, this};

    // What the stores publish, gathered for the main loop; run by deliverTurn
    // (with a view) or by the publish tick.
    std::shared_ptr<MainLoopBatch> publications_;
    // The queue the consumer and the stores run on, shared with them.
    std::shared_ptr<SerialQueue> intakeQueue_;

    // Owned stores; their queued work holds them weakly.
    std::shared_ptr<LoudnessLiveStore> loudness_;
    std::shared_ptr<LoudnessLiveTileStore> tiles_;
    std::shared_ptr<SpectrumAnalyzerStore> spectrum_;
    std::shared_ptr<LiveWaveformStore> waveform_;

    // --- Audio thread only ---
    Segment* writeSegment_ = nullptr;
    // Blocks dropped since the last block that went in; the next one says so.
    std::uint64_t dropsSinceLastBlock_ = 0;
    // A reset that found the FIFO full; it goes in before any later block.
    std::optional<AudioBlockFifo::Kind> unsentRequest_;

    // Written on the main loop, read once per push: a single 32-bit value.
    std::atomic<float> gainLinear_{1.0f};
    // Any thread (counted on the audio thread).
    std::atomic<std::uint64_t> droppedBlocks_{0};
    // Whether the consumer is running or due to run; the audio thread rings
    // the doorbell only on the way from false to true.
    std::atomic<bool> consumerActive_{false};
    // Views on screen (set on the main loop, read by the consumer).
    std::atomic<int> viewsShown_{0};
    // A pulse waits in publications_ (set by the consumer, cleared by the
    // pulse on the main loop).
    std::atomic<bool> pulseQueued_{false};
    // Set from the main loop by reset(), consumed by the consumer's next block.
    std::atomic<bool> rmsResetRequested_{false};
    // Resets asked for and not yet among the blocks: requestLoudness and
    // requestRestart bits. Any thread sets them; the audio thread (on its
    // next push) or the consumer (finding the FIFO empty) takes them.
    static constexpr std::uint8_t requestLoudness = 1;
    static constexpr std::uint8_t requestRestart = 2;
    std::atomic<std::uint8_t> requestedResets_{0};
    // The main loop's reset() asks the consumer to count drops afresh.
    std::atomic<bool> dropCountResetRequested_{false};
    // Offline rendering: push waits for room. The consumer counts its drains
    // and wakes a waiting push (guarded by roomMutex_, only while offline).
    std::atomic<bool> nonRealtime_{false};
    std::atomic<bool> producerWaiting_{false};
    std::atomic<std::uint64_t> entriesTaken_{0};
    std::mutex roomMutex_;
    std::condition_variable roomAvailable_;

    // --- Intake queue only ---
    Segment* readSegment_ = nullptr;
    int emptyDrains_ = 0;
    bool flushedSinceTurn_ = false;  // a flush took audio since the last turn
    // Counts the consumer's turns; a scheduled turn that another (a doorbell
    // ring) overtook finds itself stale and does nothing.
    std::uint64_t turns_ = 0;
    std::uint64_t framesTaken_ = 0;  // by the drain in progress
    bool turnCutShort_ = false;      // the last drain left entries for the next turn
    // Drops as the entries tell of them; handed to Pending after each drain.
    std::uint64_t dropsToldSinceReset_ = 0;
    std::uint64_t dropsTold_ = 0;
    std::uint64_t dropsAbsorbed_ = 0;
    // Consecutive blocks of one format waiting to go to the stores.
    std::shared_ptr<PcmBuffer> gathered_;
    std::uint32_t gatheredFrames_ = 0;
    // Samples waiting to form a spectrum block.
    std::vector<float> specL_;
    std::vector<float> specR_;
    // Meter state: smoothed mean squares, correlation, pulse cadence.
    float stMsL_ = 0.0f;
    float stMsR_ = 0.0f;
    bool stRmsInit_ = false;
    float corrEMA_ = 0.0f;
    bool hasCorr_ = false;
    std::int64_t tickAccum_ = 0;
    bool pulseDue_ = false;
    Tally tally_;

    // Guarded by lock_.
    mutable std::mutex lock_;
    Pending pending_;

    // Main loop only: the crest factor's peak envelopes, as powers (peak²).
    float peakEnvelopeL_ = 0.0f;
    float peakEnvelopeR_ = 0.0f;
    bool peakEnvelopeInit_ = false;

    std::shared_ptr<WaveformPulse> wavePulse_;
    std::unique_ptr<TimerSource> publishTimer_;

    // Declared last, so that it goes first: no run it rings for starts once
    // the rest of the source is being taken apart. (Queued runs hold the
    // source weakly, a running one strongly.)
    std::unique_ptr<Doorbell> doorbell_;
};

}  // namespace zorva
