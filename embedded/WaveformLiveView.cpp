#include "embedded/WaveformLiveView.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zorva {

using namespace ui;

namespace {

// The whole number of columns in a sweep of this length, before the floor of
// one; 0 for a length that is not a positive number.
std::int64_t wholeColumns(double secondsPerSweep) {
    const double columns = secondsPerSweep * LocalPluginSource::waveColumnsPerSec;
    if (!(columns > 0)) return 0;
    // More slots than the history holds could never be filled.
    return static_cast<std::int64_t>(std::min(columns, double(LocalPluginSource::maxWaveCols)));
}

}  // namespace

int WaveformLiveView::sweepColumns(double secondsPerSweep) {
    return static_cast<int>(std::max<std::int64_t>(1, wholeColumns(secondsPerSweep)));
}

int WaveformLiveView::gapColumns(double secondsPerSweep) {
    if (wholeColumns(secondsPerSweep) <= 23) return kSmallSweepGapColumns;
    return std::min(sweepColumns(secondsPerSweep) / 12, kMaxGapColumns);
}

WaveformLiveView::WaveformLiveView(std::shared_ptr<LocalPluginSource> source, const WaveformPulse& pulse,
                                   double secondsPerSweep, Color green, Color amber)
    : source_(std::move(source)),
      sweepCols_(sweepColumns(secondsPerSweep)),
      gap_(gapColumns(secondsPerSweep)),
      green_(green),
      amber_(amber) {
    // Appearing draws anyway; from then on each bump of the pulse redraws.
    observe(pulse.t, [this](std::uint64_t) { setNeedsDisplay(); }, ObserveFrom::nextChange);
}

Size WaveformLiveView::measure(const ProposedSize& proposal) { return proposal.replacingUnspecified({200, 64}); }

void WaveformLiveView::draw(Canvas& canvas) {
    const double w = size().width;
    const double h = size().height;
    const double mid = h / 2;
    const double yL = h / 4;
    const double yR = 3 * h / 4;
    const double amp = kAmplitudeOfHalfHeight * mid;

    const StrokeStyle guide = StrokeStyle::ofWidth(kGuideWidth);
    canvas.strokeLine({0, yL}, {w, yL}, kLaneGuideColor, guide);
    canvas.strokeLine({0, yR}, {w, yR}, kLaneGuideColor, guide);
    canvas.strokeLine({0, mid}, {w, mid}, kMidGuideColor, guide);

    // Only the newest sweep is drawn, so only that much is copied.
    source_->waveform().copyNewest(static_cast<std::size_t>(sweepCols_), history_);
    const auto& cols = history_.cols;
    if (cols.empty() || w < 1) return;

    const auto sweep = static_cast<std::int64_t>(sweepCols_);
    const double colWidth = w / double(sweepCols_);
    const auto count = static_cast<std::int64_t>(cols.size());
    const auto emitted = static_cast<std::int64_t>(history_.emitted);
    const std::int64_t cursor = (emitted - 1) % sweep;  // the newest column's slot

    Path left;
    Path right;
    const auto addSegment = [&](Path& path, double x, double centre, float lo, float hi) {
        const double top = centre - amp * std::clamp(double(hi), -1.0, 1.0);
        const double bottom = centre - amp * std::clamp(double(lo), -1.0, 1.0);
        path.moveTo({x, top}).lineTo({x, std::max(top + kMinimumSegmentPt, bottom)});
    };
    for (std::int64_t index = 0; index < count; ++index) {
        const std::int64_t absolute = emitted - count + index;
        const std::int64_t slot = absolute % sweep;
        const std::int64_t ahead = (slot - cursor + sweep) % sweep;
        if (ahead >= 1 && ahead <= gap_) continue;  // the blank gap ahead of the cursor
        const double x = colWidth * double(slot);
        const WaveColumn& c = cols[static_cast<std::size_t>(index)];
        addSegment(left, x, yL, c.lMin, c.lMax);
        addSegment(right, x, yR, c.rMin, c.rMax);
    }
    const StrokeStyle trace = StrokeStyle::ofWidth(kTraceWidth);
    canvas.stroke(left, green_, trace);
    canvas.stroke(right, amber_, trace);

    if (!leftLabel_) {
        const TextStyle label = TextStyle::system(kLabelSize).withMonospacedDesign();
        leftLabel_.emplace("L", label.withColor(green_));
        rightLabel_.emplace("R", label.withColor(amber_));
    }
    canvas.drawText(*leftLabel_, {kLabelInset, kLabelInset});
    canvas.drawText(*rightLabel_, {kLabelInset, mid + kLabelInset});
}

}  // namespace zorva
