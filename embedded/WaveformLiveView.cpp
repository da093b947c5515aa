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

int WaveformLiveView::tileImagesMade() const {
    int made = 0;
    for (const CachedLayer& tile : tiles_) made += tile.imagesMade();
    return made;
}

void WaveformLiveView::addColumns(Path& left, Path& right, std::int64_t slotBegin, std::int64_t slotEnd, double w,
                                  double h) const {
    const auto& cols = history_.cols;
    const auto sweep = static_cast<std::int64_t>(sweepCols_);
    const double mid = h / 2;
    const double yL = h / 4;
    const double yR = 3 * h / 4;
    const double amp = kAmplitudeOfHalfHeight * mid;
    const double colWidth = w / double(sweepCols_);
    const auto count = static_cast<std::int64_t>(cols.size());
    const auto emitted = static_cast<std::int64_t>(history_.emitted);
    const std::int64_t cursor = (emitted - 1) % sweep;  // the newest column's slot

    const auto addSegment = [&](Path& path, double x, double centre, float lo, float hi) {
        const double top = centre - amp * std::clamp(double(hi), -1.0, 1.0);
        const double bottom = centre - amp * std::clamp(double(lo), -1.0, 1.0);
        path.moveTo({x, top}).lineTo({x, std::max(top + kMinimumSegmentPt, bottom)});
    };
    // Oldest first: the newest `count` columns, each in the slot of its
    // absolute number, those just ahead of the cursor left out.
    for (std::int64_t index = 0; index < count; ++index) {
        const std::int64_t absolute = emitted - count + index;
        const std::int64_t slot = absolute % sweep;
        if (slot < slotBegin || slot >= slotEnd) continue;
        const std::int64_t ahead = (slot - cursor + sweep) % sweep;
        if (ahead >= 1 && ahead <= gap_) continue;  // the blank gap ahead of the cursor
        const double x = colWidth * double(slot);
        const WaveColumn& c = cols[static_cast<std::size_t>(index)];
        addSegment(left, x, yL, c.lMin, c.lMax);
        addSegment(right, x, yR, c.rMin, c.rMax);
    }
}

void WaveformLiveView::invalidateChangedTiles() {
    const auto sweep = static_cast<std::uint64_t>(sweepCols_);
    const std::uint64_t emitted = history_.emitted;
    const std::uint64_t clears = source_->waveform().clearCount();
    const std::size_t tileCount = static_cast<std::size_t>((sweepCols_ + kTileSlots - 1) / kTileSlots);
    if (tiles_.size() != tileCount) tiles_.assign(tileCount, CachedLayer());
    const bool sameHistory = tilesEmitted_ && clears == tilesClears_ && emitted >= *tilesEmitted_;
    if (!sameHistory || emitted - *tilesEmitted_ + std::uint64_t(gap_) + 1 >= sweep) {
        for (CachedLayer& tile : tiles_) tile.invalidate();
    } else {
        // New columns from the slot after the previous newest, and the gap
        // that moved with the cursor, up to the gap after the new newest.
        const std::uint64_t first = *tilesEmitted_;
        const std::uint64_t last = emitted + std::uint64_t(gap_);
        for (std::uint64_t absolute = first; absolute <= last; ++absolute)
            tiles_[static_cast<std::size_t>((absolute % sweep) / std::uint64_t(kTileSlots))].invalidate();
    }
    tilesEmitted_ = emitted;
    tilesClears_ = clears;
}

void WaveformLiveView::draw(Canvas& canvas) {
    const double w = size().width;
    const double h = size().height;
    const double mid = h / 2;

    const StrokeStyle guide = StrokeStyle::ofWidth(kGuideWidth);
    canvas.strokeLine({0, h / 4}, {w, h / 4}, kLaneGuideColor, guide);
    canvas.strokeLine({0, 3 * h / 4}, {w, 3 * h / 4}, kLaneGuideColor, guide);
    canvas.strokeLine({0, mid}, {w, mid}, kMidGuideColor, guide);

    // Only the newest sweep is drawn, so only that much is copied.
    source_->waveform().copyNewest(static_cast<std::size_t>(sweepCols_), history_);
    invalidateChangedTiles();
    if (history_.cols.empty() || w < 1) return;

    const StrokeStyle trace = StrokeStyle::ofWidth(kTraceWidth);
    if (canvas.recordsVectors()) {
        // The geometry as it is: one path per lane, stroked once.
        Path left;
        Path right;
        addColumns(left, right, 0, sweepCols_, w, h);
        canvas.stroke(left, green_, trace);
        canvas.stroke(right, amber_, trace);
    } else {
        const double colWidth = w / double(sweepCols_);
        for (std::size_t t = 0; t < tiles_.size(); ++t) {
            const auto begin = static_cast<std::int64_t>(t) * kTileSlots;
            const auto end = std::min<std::int64_t>(begin + kTileSlots, sweepCols_);
            // The tile's slots and the half trace that reaches past them.
            const Rect area{colWidth * double(begin) - kTraceWidth, 0, colWidth * double(end - begin) + 2 * kTraceWidth, h};
            tiles_[t].paint(canvas, area, [&](Canvas& layer) {
                Path left;
                Path right;
                addColumns(left, right, begin, end, w, h);
                if (!left.isEmpty()) layer.stroke(left, green_, trace);
                if (!right.isEmpty()) layer.stroke(right, amber_, trace);
            });
        }
    }

    if (!leftLabel_) {
        const TextStyle label = TextStyle::system(kLabelSize).withMonospacedDesign();
        leftLabel_.emplace("L", label.withColor(green_));
        rightLabel_.emplace("R", label.withColor(amber_));
    }
    canvas.drawText(*leftLabel_, {kLabelInset, kLabelInset});
    canvas.drawText(*rightLabel_, {kLabelInset, mid + kLabelInset});
}

}  // namespace zorva
