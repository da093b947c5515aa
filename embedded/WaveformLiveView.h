#pragma once
// The stereo waveform strip under the analysis cards: two lanes (left above,
// right below) of min/max columns swept like an oscilloscope. Each column has
// a fixed slot, its absolute number modulo the columns of one sweep, so the
// newest audio is written at a cursor that moves left to right and wraps; a
// blank gap just ahead of the cursor separates it from the oldest audio.
//
// Geometry, for a strip w × h points:
//   lanes      left centred at h/4, right at 3h/4, the divide at h/2; full
//              scale (±1) reaches 0.46 × h/2 from a lane's centre, and
//              samples beyond it are drawn at full scale
//   columns    sweepCols = secondsPerSweep × 60 (1200 for 20 s), each
//              w / sweepCols wide; a column is one vertical segment from its
//              maximum down to its minimum, at least 0.5 point long so that
//              silence shows as a tick at the lane's centre
//   gap        the 14 slots after the cursor stay blank (sweepCols / 12,
//              at most 14; 2 for sweeps of 23 columns or fewer)
//
// Drawing: the three guide lines, then every segment of a lane in one path
// stroked once (1.4 points, green left, amber right), then the "L" and "R"
// labels. A strip narrower than a point, or an empty history, shows only the
// guide lines.
//
// Redrawing follows the source's waveform pulse and nothing else. The
// history is copied into a buffer the view keeps, under the waveform store's
// lock, which only the source's intake queue and the views take (never the
// audio thread). Into pixels, the traces are drawn in tiles of 100 slots,
// each kept as an image until a column in it (or the gap) changes: a pulse
// redraws the one or two tiles the cursor and the gap touch, not the 2400
// segments of a full sweep (a recording canvas gets the two whole paths).
// Main loop only.

#include <memory>
#include <optional>
#include <vector>

#include "embedded/LocalPluginSource.h"
#include "platform/ui/CachedLayer.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/View.h"

namespace zorva {

class WaveformLiveView : public ui::View {
public:
    static constexpr double kAmplitudeOfHalfHeight = 0.46;
    static constexpr double kTraceWidth = 1.4;
    static constexpr double kMinimumSegmentPt = 0.5;
    static constexpr double kGuideWidth = 1;
    static constexpr ui::Color kLaneGuideColor = ui::Color::white(0.10);
    static constexpr ui::Color kMidGuideColor = ui::Color::white(0.06);
    static constexpr double kLabelInset = 8;
    static constexpr double kLabelSize = 9;
    static constexpr int kMaxGapColumns = 14;
    static constexpr int kSmallSweepGapColumns = 2;
    static constexpr int kTileSlots = 100;

    WaveformLiveView(std::shared_ptr<LocalPluginSource> source, const WaveformPulse& pulse, double secondsPerSweep,
                     ui::Color green, ui::Color amber);

    // Slots in one sweep: the whole number of columns in secondsPerSweep at
    // the source's 60 columns per second, at least 1.
    static int sweepColumns(double secondsPerSweep);
    // Blank slots ahead of the cursor.
    static int gapColumns(double secondsPerSweep);

    int sweepCols() const { return sweepCols_; }
    int gap() const { return gap_; }

    ui::Size measure(const ui::ProposedSize& proposal) override;
    void draw(ui::Canvas& canvas) override;

    // Tile images made so far (the cost a pulse adds).
    int tileImagesMade() const;

private:
    // The segments of the columns in slots [slotBegin, slotEnd), one path per lane.
    void addColumns(ui::Path& left, ui::Path& right, std::int64_t slotBegin, std::int64_t slotEnd, double w,
                    double h) const;
    // Forgets the tile images whose slots changed since the last drawing.
    void invalidateChangedTiles();

    std::shared_ptr<LocalPluginSource> source_;
    const int sweepCols_;
    const int gap_;
    const ui::Color green_;
    const ui::Color amber_;
    // Main loop: the history's copy, kept so that a redraw does not allocate,
    // and the labels, shaped on first use.
    LiveWaveformStore::WaveState history_;
    std::vector<ui::CachedLayer> tiles_;
    // The history the tile images show: columns emitted, clears seen.
    std::optional<std::uint64_t> tilesEmitted_;
    std::uint64_t tilesClears_ = 0;
    std::optional<ui::TextLayout> leftLabel_;
    std::optional<ui::TextLayout> rightLabel_;
};

}  // namespace zorva
