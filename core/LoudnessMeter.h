#pragma once
// The loudness measurement engine. It K-weights one or two channels after
// BS.1770, cuts the stream into hops of 100 ms and returns one LoudnessFrame per
// complete hop: short-term (3 s), momentary (400 ms) and long-term loudness, RMS
// level, sample peak, true peak and crest factor. Over its whole life it keeps
// what gated integrated loudness, loudness range (LRA) and the block-based
// dynamic-range figure (DR) need.
//
// A sample that is not a number, infinite or beyond ±1e15 (+300 dBFS) is a
// fault in the signal, not audio: it is measured as silence (see
// LevelRules), so it costs the readings no more than its own moment. The
// true-peak interpolator takes it as a hole in the signal and does not
// interpolate across it, so its edges make up no peak.
//
// Single-threaded: one owner calls every operation from one thread or serial
// queue. There is no lock.
//
// A new measurement of the same signal (a reset by the user, a transport
// restart, a jump back) is resetMeasurement, not a new meter: a meter built
// afresh would start its filters from silence and have no samples before the
// reset to interpolate the first true peaks from.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/GatingBlockIndex.h"
#include "core/OrderStatistics.h"
#include "core/TruePeakOversampler.h"
#include "platform/Export.h"
#include "platform/VectorOps.h"

namespace zorva {

// One 100 ms hop. Loudness in LUFS (−120 when there is no energy), levels in
// dBFS, true peak in dBTP.
struct LoudnessFrame {
    float shortTermLUFS = -120.0f;  // last 30 hops (3 s)
    float momentaryLUFS = -120.0f;  // last 4 hops (400 ms)
    float longTermLUFS = -120.0f;   // every hop so far, ungated
    float rmsDBFS = -100.0f;        // unweighted, averaged over the channels; floor −100
    float samplePeakDBFS = -200.0f; // floor −200
    float truePeakDBTP = -200.0f;   // 4× oversampled; floor −200
    float crestFactorDB = -100.0f;  // samplePeakDBFS − rmsDBFS

    bool operator==(const LoudnessFrame&) const = default;
};

struct LoudnessSummary {
    float integratedLUFS = -70.0f;  // gated; −70 when no block passes the gates
    float loudnessRange = 0.0f;     // LU; 0 when it cannot be computed
    float truePeakMax = -160.0f;    // dBTP, largest hop true peak
    float samplePeakMax = -160.0f;  // dBFS, largest hop sample peak
    std::int64_t dynamicRange = 0;  // DR

    bool operator==(const LoudnessSummary&) const = default;
};

// The gates and percentiles behind integrated loudness and LRA, for a report
// that shows its working. Loudness in LUFS, none where there is nothing to
// show (no block above the absolute gate, fewer than two short-term values
// kept for the LRA).
struct LoudnessGating {
    float integratedLUFS = -70.0f;          // as finalize: −70 when no block passes the gates
    std::optional<float> integratedGateLUFS;  // the relative gate, 10 LU below the mean above −70 LUFS
    float loudnessRange = 0.0f;             // LU, as finalize
    std::optional<float> loudnessRangeGateLUFS;  // 20 LU below the power mean of short-term values above −70
    std::optional<float> loudnessRangeLowLUFS;   // 10th percentile of the kept short-term values
    std::optional<float> loudnessRangeHighLUFS;  // 95th percentile

    bool operator==(const LoudnessGating&) const = default;
};

class ZORVA_API LoudnessMeter {
public:
    // The most channels a weighted meter measures.
    static constexpr std::int64_t maxChannels = 64;

    // sampleRate in Hz (> 0); a channelCount of 2 or more measures two
    // channels, anything else one, each with weight 1.
    LoudnessMeter(double sampleRate, std::int64_t channelCount);
    // A meter of channelWeights.size() channels (1 … maxChannels) whose hop
    // energy is the sum of each channel's K-weighted mean square times its
    // weight: BS.1770 gives surround channels 1.41 (+1.5 dB) and leaves the
    // LFE out (weight 0); a mono programme meant for two loudspeakers weighs
    // 2. Peaks and the RMS level take every channel, a weight of 0 included.
    // Weights of 1 on one or two channels measure exactly as the other
    // constructor does.
    LoudnessMeter(double sampleRate, std::span<const float> channelWeights);

    // One block per channel, all of the same length; the first channelCount()
    // arrays are used. Returns one frame per hop this block completes, in time
    // order. Samples short of a hop are kept for the next call. An array
    // shorter than the first (outside the contract) is left out, with every
    // array after it.
    std::vector<LoudnessFrame> process(const std::vector<std::vector<float>>& channels);
    // The same over frameCount samples of each channel pointer.
    std::vector<LoudnessFrame> process(std::span<const float* const> channels, std::size_t frameCount);

    // For an owner whose audio has a gap (blocks it had to drop): the next
    // block starts a new stretch of signal while the measurement goes on.
    // Restarted, as at construction: the K-weighting filter states, the
    // partly assembled hop (its samples are discarded), the momentary and
    // short-term windows and the true-peak interpolator's history. So no
    // reading averages or filters across the gap: the windows fill up again
    // from the next block, its fourth hop closes the first new gating block
    // and its thirtieth gives the first new short-term value of the LRA.
    // Kept: everything measured so far (gating blocks, short-term history,
    // hop peaks and levels, the ungated long-term sum, the peak maxima), so
    // integrated loudness, LRA, DR, the long-term loudness and the maxima go
    // on over the audio before and after the gap.
    void restartContinuity();

    // Starts a new measurement of a signal that goes on. Cleared, as at
    // construction: everything measured (gating blocks, short-term history,
    // hop peaks and levels, the ungated long-term sum, the peak maxima), the
    // momentary and short-term windows and the partly assembled hop (its
    // samples are left out), so every reading from the next block on covers
    // only what comes after the reset, and the windows fill up again as at
    // the start. Kept: the K-weighting filter states and the true-peak
    // interpolator's history, which belong to the signal: the samples after
    // the reset are filtered and interpolated with the ones before them, so
    // their levels and peaks are those of the signal, with no edge where the
    // measurement starts.
    void resetMeasurement();

    // (gated integrated LUFS, LRA in LU) of everything measured so far. With
    // lraWindowHops, the LRA covers only the last that many hops. When no
    // gating block passes, the integrated value falls back to the ungated
    // long-term loudness (−70 before any energy).
    //
    // Over the whole history it costs the same after a minute as after a
    // day: the gating blocks and short-term values are filed by value as
    // they come, and the figures are read off in logarithmic time. The
    // energies of the blocks that pass both gates are added exactly and
    // rounded once, so the figure does not depend on the order of the
    // blocks. An LRA window of fewer hops than measured costs time in
    // proportion to the window: its values are taken afresh.
    std::pair<float, float> liveStats(std::optional<std::int64_t> lraWindowHops = std::nullopt) const;
    // The same figures with a −70 fallback, the peak maxima and DR. Does not
    // change the meter.
    LoudnessSummary finalize(std::optional<std::int64_t> lraWindowHops = std::nullopt) const;
    // The integrated loudness and LRA of finalize with their gates and the
    // LRA's two percentiles; with lraWindowHops the LRA's figures cover the
    // last that many hops, as liveStats's LRA does. Over the whole history
    // it costs what liveStats does: nothing is walked.
    LoudnessGating gating(std::optional<std::int64_t> lraWindowHops = std::nullopt) const;
    // The same over histories of this kind joined from several meters: the
    // gating-block energies and short-term readings of a programme made of
    // several measurements (an album of files). Over one meter's own
    // histories it gives exactly what gating() gives. It takes the
    // histories afresh: time in proportion to their length.
    static LoudnessGating gatingOf(std::span<const double> gatingBlocks, std::span<const float> shortTermHistory);

    // The histories behind those figures, valid until the next process call:
    // the energy of every 400 ms gating block, one per hop from the fourth
    // on, and the short-term loudness of every complete 3 s window, one per
    // hop from the thirtieth on. (A restartContinuity empties the windows, so
    // again the next three and 29 hops add none.) The short-term readings of
    // the hops before, over what audio there is so far, are shown in the
    // frames but are not short-term values of the programme: the LRA leaves
    // them out.
    std::span<const double> gatingBlocks() const { return integratedBlocks_; }
    std::span<const float> shortTermHistory() const { return shortTermHistory_; }

    // The sample and true peaks of the samples of the hop still being
    // assembled, which no frame has shown yet, in dB as a frame gives them:
    // the floors when a hop has just been completed. An owner at the end of
    // its input (a file that does not end on a hop boundary) takes them into
    // its maxima.
    struct PartialHopPeaks {
        float samplePeakDBFS = -200.0f;
        float truePeakDBTP = -200.0f;
    };
    PartialHopPeaks partialHopPeaks() const;

    double sampleRate() const { return sampleRate_; }
    std::int64_t channelCount() const { return channelCount_; }
    std::span<const float> channelWeights() const { return channelWeights_; }
    std::int64_t hopSamples() const { return hopSamples_; }

private:
    friend struct LoudnessMeterTestAccess;

    // A fixed-capacity ring of hop energies with a running sum that is updated
    // on every push. An outsized entry (above outsizedEnergy) swallows the
    // others in the sum's rounding, so once the last one has left, the sum is
    // added afresh from the entries; programme audio never comes near it, and
    // its sum is never recomputed.
    struct EnergyRing {
        // A hop at about +39 LUFS, 40 dB above a full-scale tone. What the
        // roundings of a sum whose entries stay below it can leave behind is
        // under 1e-9, less than 1 % of the energy at the −70 LUFS gate.
        static constexpr double outsizedEnergy = 1e4;

        explicit EnergyRing(std::size_t capacity) : buf(capacity, 0.0) {}
        void push(double x);
        void clear();
        std::int64_t capacity() const { return std::int64_t(buf.size()); }

        std::vector<double> buf;
        std::int64_t pos = 0;    // slot the next push writes
        std::int64_t count = 0;  // valid entries, at most the capacity
        double sum = 0.0;
        std::int64_t outsizedCount = 0;  // valid entries above outsizedEnergy
    };

    // What the relative LRA gate needs from the kept short-term values:
    // the sum of their energies, added in time order, and their number.
    struct LraGateSums {
        double energySum = 0.0;
        std::int64_t count = 0;
    };
    // An LRA with its relative gate and the two percentiles it spans.
    struct LraFigures {
        float range = 0.0f;
        std::optional<float> gateLUFS;
        std::optional<float> lowLUFS;
        std::optional<float> highLUFS;
    };

    std::vector<LoudnessFrame> processBlock(const float* const* channels, std::size_t channelsGiven,
                                            std::size_t frameCount);
    void completeHop(std::vector<LoudnessFrame>& frames);
    void clearHopSums();
    // Filters `count` sanitized frames of a group of `lanes` channels from
    // hop position `position` on and adds their squares and peaks.
    void weighGroup(std::size_t group, std::size_t lanes, std::size_t count, std::size_t position);
    std::optional<double> gatedMeanEnergy() const;

    static std::vector<vec::BiquadCoefficients> kWeightingFor(double sampleRate);
    static std::vector<vec::BiquadCoefficients> bilinear(double fs);
    // The short-term values whose windows end in the last windowHops hops
    // of audio; all of them without a window, or with one of 0 hops or of
    // at least as many hops as have been measured.
    std::span<const float> shortTermValuesOfLastHops(std::optional<std::int64_t> windowHops) const;
    // The LRA of such values: from the values filed by value when they are
    // the whole history, else computed from them afresh.
    float rangeOf(std::span<const float> shortTermValues) const;
    // The LRA and its figures over the whole history, from the running gate
    // sums and the values filed by value; what lraFigures gives over
    // shortTermHistory_, to the bit.
    LraFigures wholeHistoryLra() const;
    // The LRA of short-term values, computed from them alone.
    static float computeLRA(std::span<const float> shortTermValues, std::vector<float>& scratch);
    static LraFigures lraFigures(std::span<const float> shortTermValues, std::vector<float>& scratch);
    std::int64_t computeDR() const;

    double sampleRate_;
    std::int64_t channelCount_;  // 1 or 2, or up to maxChannels when weighted
    std::vector<float> channelWeights_;  // per channel, in the hop energy
    std::int64_t hopSamples_;    // 4410 at 44.1 kHz, 4800 at 48 kHz
    std::vector<std::array<float, 6>> delayBufs_;  // per channel, carried from block to block
    EnergyRing momentaryBuf_{4};   // hop energies of the last 400 ms
    EnergyRing shortTermBuf_{30};  // hop energies of the last 3 s

    // The hop being assembled, kept as the sums its figures need rather than
    // as samples, for channels in groups of four that are filtered side by
    // side. The squares of the K-weighted and of the unweighted samples are
    // added in eight lanes by their position in the hop, the squares past the
    // hop's last whole eight are kept one by one, so that the means come out
    // exactly as a vectorised mean of squares over the whole hop gives them.
    struct HopSums {
        float kLanes[8][4];
        float rawLanes[8][4];
        float kTail[8][4];
        float rawTail[8][4];
        float rawPeak[4];  // largest unweighted magnitude
    };
    std::vector<HopSums> hopSums_;     // per group of four channels
    std::vector<float> truePeakMax_;   // per channel: largest true-peak value of the hop
    std::vector<float> sanitized_;     // a piece of each channel of one group, faulty samples set to 0
    std::vector<float> zeros_;         // what the lanes without a channel read
    float kCoefficients_[2][5] = {};   // the two K-weighting sections b0 b1 b2 a1 a2, as floats
    // hopFill_ samples of the hop are in; it is measured as soon as
    // hopSamples_ are.
    std::size_t hopFill_ = 0;
    // Channels present in every block that contributed to the hop being
    // assembled (0 while it is empty). Only an owner that changes the number
    // of arrays between calls makes this smaller than channelCount_.
    std::size_t hopChannels_ = 0;

    TruePeakOversampler truePeakOver_;

    // Histories, kept for the life of the meter: one entry per hop, but for
    // the windows' values, which begin with their first complete window
    // (the fourth hop, the thirtieth) and again after every restart of
    // continuity.
    std::vector<double> integratedBlocks_;  // 400 ms gating-block energies, 75 % overlap
    std::vector<float> shortTermHistory_;   // shortTermLUFS of every complete 3 s window
    // Where each stretch of continuous signal begins in shortTermHistory_:
    // the hop (counted as hopPeaksLinear_ counts them) whose window is its
    // first complete one, and that window's entry. Within a stretch every
    // hop has its entry, so this is what finds the entries of the last N
    // hops of audio. One per restart of continuity at most.
    struct ShortTermStretch {
        std::int64_t firstHop = 0;
        std::size_t firstEntry = 0;
    };
    std::vector<ShortTermStretch> shortTermStretches_;
    std::vector<float> hopPeaksLinear_;     // linear sample peak of every hop
    std::vector<float> hopMSLinear_;        // unweighted mean square, averaged over channels
    double ltKMSSum_ = 0.0;
    std::int64_t ltKMSCount_ = 0;
    float filePeakMax_ = -160.0f;        // dBTP
    float fileSamplePeakMax_ = -160.0f;  // dBFS

    // Running sums over the whole history, extended hop by hop in the same
    // order a full recomputation would add them, so liveStats need not redo
    // them: gating blocks above the absolute gate, and short-term values kept
    // by the LRA's absolute gate.
    double absGatedSum_ = 0.0;
    std::int64_t absGatedCount_ = 0;
    LraGateSums lraGateSums_;
    // The same blocks and values filed by value, so that the blocks above
    // the relative gate and the LRA's percentiles above its own come out in
    // logarithmic time: about 21 bytes a hop (0.76 MB an hour), beside the
    // histories' 20 (24 with the slack of their growth). Short-term values
    // by the order of their bits (orderKey).
    GatingBlockIndex gatedBlocks_;
    OrderStatistics<std::uint32_t> lraValues_;

    mutable std::vector<float> lraScratch_;  // reused by computeLRA over a window
    std::vector<const float*> channelScratch_;  // the channels of one process call
};

}  // namespace zorva
