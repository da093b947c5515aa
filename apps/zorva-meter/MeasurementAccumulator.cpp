#include "MeasurementAccumulator.h"

#include <algorithm>

#include "SeriesWriter.h"

namespace zorva::cli {

MeasurementAccumulator::MeasurementAccumulator(double sampleRate, const ChannelLayout& layout,
                                               const AnalysisOptions& options)
    : meter_(sampleRate, std::span<const float>(layout.weights)), sampleRate_(sampleRate), options_(options) {
    if (options_.series) running_.emplace();
}

void MeasurementAccumulator::push(const float* const* channels, std::size_t frameCount) {
    const std::size_t blocksBefore = meter_.gatingBlocks().size();
    const std::size_t shortTermBefore = meter_.shortTermHistory().size();
    auto frames = meter_.process(std::span<const float* const>(channels, channelsUsed()), frameCount);
    if (frames.empty()) return;
    // Every gating block so far, those these hops closed included.
    const auto blocks = meter_.gatingBlocks();
    // The hops whose 400 ms and 3 s windows were whole: one gating block
    // and one short-term value each, and within one call the last ones.
    const std::size_t wholeMomentary = std::min(blocks.size() - blocksBefore, frames.size());
    const std::size_t wholeShortTerm = std::min(meter_.shortTermHistory().size() - shortTermBefore, frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        onHop(frames[i], blocks, frames.size() - i <= wholeMomentary, frames.size() - i <= wholeShortTerm);
    if (options_.keepFrames) frames_.insert(frames_.end(), frames.begin(), frames.end());
}

void MeasurementAccumulator::finish(Measurement& m) {
    // The samples after the last whole hop make no hop of their own, but
    // a peak among them (a click in the last moments of a file, a file
    // shorter than a hop) is a peak of the file like any other.
    const auto tail = meter_.partialHopPeaks();
    if (tail.truePeakDBTP > options_.ceilingDBTP) {
        if (!overStartHop_) {
            overStartHop_ = hops_;
            overHighest_ = tail.truePeakDBTP;
        }
        overHighest_ = std::max(overHighest_, tail.truePeakDBTP);
        closeOver(m.durationSeconds);
    } else {
        closeOver();
    }
    const auto [integrated, lra] = meter_.liveStats();
    const auto summary = meter_.finalize();
    m.integratedLUFS = integrated;
    m.loudnessRange = lra;
    // finalize() falls back to exactly −70 when no block passes the gates.
    m.integratedGated = summary.integratedLUFS != -70.0f;
    m.gating = meter_.gating();
    m.truePeakMaxDBTP = std::max(summary.truePeakMax, tail.truePeakDBTP);
    m.samplePeakMaxDBFS = std::max(summary.samplePeakMax, tail.samplePeakDBFS);
    m.dynamicRange = summary.dynamicRange;
    m.momentaryMaxLUFS = momentaryMax_;
    m.shortTermMaxLUFS = shortTermMax_;
    if (momentaryMaxHop_ >= 0) m.momentaryMaxSeconds = hopEndSeconds(momentaryMaxHop_);
    if (shortTermMaxHop_ >= 0) m.shortTermMaxSeconds = hopEndSeconds(shortTermMaxHop_);
    m.ceilingDBTP = options_.ceilingDBTP;
    m.overs = std::move(overs_);
    m.hops = hops_;
    m.hopSeconds = double(meter_.hopSamples()) / sampleRate_;
    m.frames = std::move(frames_);
    if (options_.keepHistories) {
        m.gatingBlocks.assign(meter_.gatingBlocks().begin(), meter_.gatingBlocks().end());
        m.shortTermHistory.assign(meter_.shortTermHistory().begin(), meter_.shortTermHistory().end());
    }
}

double MeasurementAccumulator::hopEndSeconds(std::int64_t hop) const {
    return double((hop + 1) * meter_.hopSamples()) / sampleRate_;
}

double MeasurementAccumulator::hopStartSeconds(std::int64_t hop) const {
    return double(hop * meter_.hopSamples()) / sampleRate_;
}

void MeasurementAccumulator::onHop(const LoudnessFrame& f, std::span<const double> blocks, bool wholeMomentary,
                                   bool wholeShortTerm) {
    const std::int64_t hop = hops_++;
    // The maxima, as the plug-in shows them, count whole windows only: a
    // window still filling reads its first hops as if they lasted the
    // whole window. The first hop that reads the maximum gives its time.
    if (wholeMomentary && f.momentaryLUFS > momentaryMax_) {
        momentaryMax_ = f.momentaryLUFS;
        momentaryMaxHop_ = hop;
    }
    if (wholeShortTerm && f.shortTermLUFS > shortTermMax_) {
        shortTermMax_ = f.shortTermLUFS;
        shortTermMaxHop_ = hop;
    }

    if (f.truePeakDBTP > options_.ceilingDBTP) {
        if (!overStartHop_) {
            overStartHop_ = hop;
            overHighest_ = f.truePeakDBTP;
        }
        overHighest_ = std::max(overHighest_, f.truePeakDBTP);
        overEndHop_ = hop;
    } else {
        closeOver();
    }

    if (options_.series) {
        // From the fourth hop on, every hop closes one gating block.
        while (blocksSeen_ < blocks.size() && std::int64_t(blocksSeen_) <= hop - 3)
            running_->add(blocks[blocksSeen_++]);
        auto loudness = [](float v) { return v > kNoSignalLUFS ? std::optional<float>(v) : std::nullopt; };
        options_.series->write({hopEndSeconds(hop), loudness(f.momentaryLUFS), loudness(f.shortTermLUFS),
                                running_->lufs(), f.truePeakDBTP, f.samplePeakDBFS, f.rmsDBFS});
    }
}

void MeasurementAccumulator::closeOver(std::optional<double> endSeconds) {
    if (!overStartHop_) return;
    overs_.push_back(
        {hopStartSeconds(*overStartHop_), endSeconds.value_or(hopEndSeconds(overEndHop_)), overHighest_});
    overStartHop_.reset();
}

}  // namespace zorva::cli
