#pragma once
// Feeds the meter and keeps what the report needs beyond the meter's own
// figures: maxima with their times, the runs of true peak over the ceiling,
// and the time series. A file's measurement and a live input's are built by
// the same hops, so a live run reads what the file would.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "FileAnalysis.h"
#include "RunningIntegrated.h"
#include "core/LoudnessMeter.h"

namespace zorva::cli {

class MeasurementAccumulator {
public:
    MeasurementAccumulator(double sampleRate, const ChannelLayout& layout, const AnalysisOptions& options);

    std::size_t channelsUsed() const { return std::size_t(meter_.channelCount()); }

    // channelsUsed() channels of frameCount samples each. Rows go to the
    // options' series as hops close.
    void push(const float* const* channels, std::size_t frameCount);

    // Fills in the figures; m.durationSeconds must be set: where the input
    // ended.
    void finish(Measurement& m);

private:
    double hopEndSeconds(std::int64_t hop) const;
    double hopStartSeconds(std::int64_t hop) const;
    // wholeMomentary, wholeShortTerm: the hop's 400 ms, 3 s window is whole.
    void onHop(const LoudnessFrame& f, std::span<const double> blocks, bool wholeMomentary, bool wholeShortTerm);
    // The run so far ends with its last hop, or at endSeconds when the
    // input's last samples, short of a hop, are in it too.
    void closeOver(std::optional<double> endSeconds = std::nullopt);

    static constexpr float kNoSignalLUFS = -120.0f;

    LoudnessMeter meter_;
    double sampleRate_;
    AnalysisOptions options_;
    float momentaryMax_ = kNoSignalLUFS;
    float shortTermMax_ = kNoSignalLUFS;
    std::int64_t momentaryMaxHop_ = -1;
    std::int64_t shortTermMaxHop_ = -1;
    std::int64_t hops_ = 0;
    std::vector<TruePeakOver> overs_;
    std::optional<std::int64_t> overStartHop_;  // the run of hops over the ceiling so far
    std::int64_t overEndHop_ = 0;
    float overHighest_ = -200.0f;
    std::optional<RunningIntegrated> running_;
    std::size_t blocksSeen_ = 0;
    std::vector<LoudnessFrame> frames_;
};

}  // namespace zorva::cli
