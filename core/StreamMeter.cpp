#include "core/StreamMeter.h"

#include <algorithm>
#include <cmath>

#include "core/BlockStatistics.h"

namespace zorva {

namespace {
float peakDB(float peak) {
    return peak > StreamMeter::silentPeakLinear ? 20.0f * std::log10(peak) : StreamMeter::silentPeakDB;
}
}  // namespace

std::optional<StreamMeter::Reading> StreamMeter::measure(const PcmBuffer& buffer, double nowSeconds) {
    const std::uint32_t n = buffer.frameLength();
    const std::uint32_t k = buffer.channelCount();
    if (!buffer.hasFloatChannelData() || n == 0 || k == 0) return std::nullopt;

    const auto stats = BlockStatistics::measure(buffer.channelData(0), k >= 2 ? buffer.channelData(1) : nullptr, n);
    const double sampleRate = buffer.sampleRate();
    if (sampleRate > 0.0) dynamics_.ingest(std::int64_t(n), sampleRate, stats.peakL, stats.peakR, stats.sumSqL, stats.sumSqR);

    // Buffers between two readings feed the analyzer only.
    if (nowSeconds - lastPublishSeconds_ < publishIntervalSeconds) return std::nullopt;
    lastPublishSeconds_ = nowSeconds;

    Reading reading;
    reading.peakDBL = peakDB(stats.peakL);
    reading.peakDBR = peakDB(stats.peakR);
    if (!stats.stereo) {
        smoothedCorrelation_ = 0.0f;
    } else {
        // A quiet buffer pulls the smoothing towards 0. Samples that are not
        // numbers, or sums that overflow, say nothing about correlation: they
        // must not leave it stuck at NaN for the rest of the stream, nor pull
        // it towards 0.
        std::optional<float> r = stats.correlation(correlationFloor);
        if (!r && std::isfinite(stats.sumSqL * stats.sumSqR) && std::isfinite(stats.cross)) r = 0.0f;
        if (r) smoothedCorrelation_ = correlationSmoothing * *r + (1.0f - correlationSmoothing) * smoothedCorrelation_;
        reading.stereoCorrelation = std::clamp(smoothedCorrelation_, -1.0f, 1.0f);
    }
    reading.dynamics = dynamics_.snapshot();
    return reading;
}

void StreamMeter::reset() {
    lastPublishSeconds_ = 0.0;
    smoothedCorrelation_ = 0.0f;
    dynamics_.reset();
}

}  // namespace zorva
