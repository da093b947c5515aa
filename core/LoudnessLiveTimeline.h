#pragma once
// The scrolling loudness history: the newest audio at the right edge of the
// plot, older audio moving left, secondsVisible across the plot. It draws no
// curve itself: it places the tile store's 30-second images at their time
// positions and adds eight gridlines, dashed target lines, a fade over the
// oldest part, a dB scale beside the plot and, when asked for, each target's
// name at its line's right end and a time axis under the plot.
//
// Geometry for a view W × H points: a row of the plot, the target labels'
// column (targetLabelWidth, none when 0) and the scale column (axisWidth,
// none with AxisPosition::none; the scale first when leading); the plot
// takes what is left, plotW. Under that row the time axis takes
// timeAxisHeight, the plot the rest of the height, plotH. A second of audio
// is plotW / secondsVisible points and a tile 30 times that. Values map to
// y = plotH · (v − 3) / −43: +3 at the top edge, −40 at the bottom.
//
// Nothing is drawn outside the plot but the labels, the scales and the
// leaders from a line's end to its label: the curves never run under the
// numbers of a container that sets the plot beside them.
//
// Target labels stand in their own column so that they hide no curve: each
// centred on its line's y, those that would touch pushed apart (in line
// order) and kept inside the plot's height, with a short leader from the
// line's end when a label had to move. The time axis ticks every 1, 2, 5,
// 10, 15 or 30 s, or whole minutes, whichever first leaves room for the
// labels; secondsAgo labels them by how long ago ("-50 s" … "now", or
// "-2:00" in minutes), so they stand still; sinceStart by the audio time
// ("0:00", "1:30", "1:02:00"), moving with the history.
//
// The clock. The store stamps every frame with its audio time and the host
// time it arrived; between frames the timeline runs the audio time on with
// the host clock, for at most 2 s after the last frame, then stops and
// waits (a stopped transport leaves the picture still). It never runs
// backwards: when a frame arrives behind the time already shown (frames
// come late, or the transport restarts after the 2 s ran out), the shown
// time goes on at half speed until the audio catches up. Only a reset of the
// store (its time going back) brings the picture back to 0.
//
// Cost: while the clock runs, the display frames that find the history
// moved by a whole device pixel redraw the plot (the visible tiles, eight
// gridlines, the time grid, the target lines); the others draw nothing, so
// the motion is one pixel at a time, at any speed and window scale. The
// scale with the labels, and a time axis that stands still, are cached
// layers. Once the clock has stopped nothing is redrawn until the store
// changes. The fade is painted in one pass per tile: the tiles at the fade's
// floor opacity left of its ramp, through the mask over the ramp, as they
// are right of it.
//
// Tiles exist only for a view that shows them: while on screen (and once it
// has a size to ask them at) the timeline holds a viewer of the store for
// the seconds it shows, and lets it go when it leaves the screen.
//
// drawTimeline() is the whole drawing for given tiles and time, so that a
// picture made without a window (the command-line meter's history) is the
// same drawing. Main loop only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/LoudnessLiveTileStore.h"
#include "platform/Published.h"
#include "platform/ui/CachedLayer.h"
#include "platform/ui/Color.h"
#include "platform/ui/Paint.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/View.h"

namespace zorva {

class LoudnessLiveTimeline : public ui::View {
public:
    // A dashed line at a loudness, LUFS, named at its right end (when the
    // label column is there and the label is not empty).
    struct Target {
        float lufs = 0;
        ui::Color color;
        std::string label;
        bool operator==(const Target&) const = default;
    };
    enum class AxisPosition { leading, trailing, none };
    enum class TimeAxis { none, secondsAgo, sinceStart };

    // What the container decides.
    struct Options {
        double secondsVisible = 60;
        std::vector<Target> targets;
        std::optional<float> customTarget;  // LUFS
        ui::Color customTargetColor;
        std::string customTargetLabel;
        double leadingFadeWidth = 0;  // points; 0 or less: no fade
        AxisPosition axisPosition = AxisPosition::trailing;
        double axisWidth = 50;  // points
        double targetLabelWidth = 0;  // points; 0: no labels
        TimeAxis timeAxis = TimeAxis::none;
        double timeAxisHeight = 0;  // points; with TimeAxis::none, none
        bool operator==(const Options&) const = default;
    };

    static constexpr double kTileSeconds = 30;
    // How long the clock runs on after the last frame.
    static constexpr double kClockRunOnSeconds = 2;
    // How fast the shown time moves while the audio catches up with it.
    static constexpr double kCatchUpRate = 0.5;
    static constexpr float kTopValue = 3;
    static constexpr float kFloorValue = -40;
    static constexpr ui::Color kGridColor = ui::Color::white(0.1);
    static constexpr ui::Color kTickColor = ui::Color::white(0.18);
    static constexpr ui::Color kLabelColor = ui::Color::white(0.75);
    static constexpr double kLabelSize = ui::TextStyle::kAxisLabelSize;
    // Room under the plot for a time axis: its ticks and a line of labels.
    static constexpr double kTimeAxisHeight = 18;
    static constexpr double kTickWidth = 4;
    static constexpr double kTickHeight = 1;
    static constexpr double kFadeFloorOpacity = 0.35;
    // The ramp of the fade starts this share of the plot before its end.
    static constexpr double kFadeRampShare = 0.2;
    // Target labels: from the plot's edge to the text, and between two.
    static constexpr double kTargetLabelInset = 6;
    static constexpr double kTargetLabelGap = 1;
    static constexpr double kLeaderOpacity = 0.7;
    // The time axis: ticks under the plot, the time grid over it, and the
    // least room between two ticks (a label of "-50 s" is about 28 wide).
    static constexpr double kTimeTickHeight = 3;
    static constexpr ui::Color kTimeGridColor = ui::Color::white(0.06);
    static constexpr double kMinTimeTickSpacing = 56;
    // The label of a target line's right end, in the line's colour.
    static ui::TextStyle targetLabelStyle(ui::Color color);
    static ui::TextStyle axisLabelStyle();

    // 0, −5 … −35: the gridlines and the scale's marks.
    static const std::vector<int>& gridValues();

    // The sizes of the parts, for a view of a given size.
    struct Geometry {
        double width = 1, height = 1;
        double axisWidth = 0;  // 0 without a scale
        double plotX = 0;      // left edge of the plot in the view
        double plotWidth = 1;
        double plotHeight = 1;  // the plot's top is the view's
        double axisX = 0;      // left edge of the scale column in the view
        double labelX = 0;     // left edge of the target labels' column
        double labelWidth = 0;  // 0 without labels
        double timeAxisHeight = 0;  // under the plot; 0 without a time axis
        double pxPerSec = 1;
        double tileWidth = 30;  // points per tile
        bool operator==(const Geometry&) const = default;
        ui::Rect plot() const { return {plotX, 0, plotWidth, plotHeight}; }
    };
    static Geometry geometry(ui::Size size, const Options& options);

    // Where each target's label goes, in view coordinates: targets in their
    // order, then the custom one; only those with a label whose line lies
    // within the plot's height, and none without a label column.
    struct TargetLabel {
        std::string text;
        ui::Color color;
        double lineY = 0;  // the line's y
        ui::Rect bounds;   // the text's logical extent
        bool operator==(const TargetLabel&) const = default;
    };
    static std::vector<TargetLabel> targetLabels(const Geometry& g, const Options& options);

    // The ticks of the time axis at time `now`, left to right, in view
    // coordinates: x on the plot, and the label's logical extent under it
    // (centred on the tick but kept within the plot's width); a label that
    // would touch the one before it is left out (its tick stays).
    struct TimeTick {
        double seconds = 0;  // the time of the tick (negative: ago)
        double x = 0;
        std::string text;  // empty: no label
        ui::Rect bounds;
        bool operator==(const TimeTick&) const = default;
    };
    static std::vector<TimeTick> timeTicks(const Geometry& g, const Options& options, double now);
    // The seconds between two ticks on a plot of pxPerSec points a second.
    static double timeTickStep(double pxPerSec);
    // "now", "-50 s", "-2:00" (secondsAgo); "0:00", "1:30", "1:02:00" (sinceStart).
    static std::string timeLabel(double seconds, double step, TimeAxis axis);
    // m:ss, or h:mm:ss from an hour on, of a whole number of seconds ≥ 0.
    static std::string clockText(long long seconds);

    // The shown time's source: audio time of the newest frame plus the host
    // time since it arrived, at most 2 s; 0 before any frame (wallClock ≤ 0).
    static double liveNowTime(double snapshotNowTimeSec, double snapshotWallClock, double hostTime);
    // y of a gridline value (clamped at −40, computed in 32-bit floats) on a
    // plot `height` high.
    static double gridY(float value, double height);
    // y of a target line: 0 at +3 LUFS and above, no clamping below.
    static double targetY(float lufs, double height);
    // x of tile k's left edge at time `now` on a plot of this geometry.
    static double tileX(std::int64_t tile, double now, const Geometry& g);

    // The fade: the ramp from `start` to `end`, both shares of the plot width.
    struct Fade {
        double end = 0;    // f = min(leadingFadeWidth / plotW, 1)
        double start = 0;  // a = max(f − 0.2, 0)
        bool operator==(const Fade&) const = default;
    };
    // None without a fade (leadingFadeWidth ≤ 0 or plotW ≤ 0).
    static std::optional<Fade> fade(double leadingFadeWidth, double plotWidth);
    // A colour at the fade's opacities, left to right over the plot width:
    // 0.35 at 0 and at a, full at f and at 1 (white for the tiles' mask).
    static ui::LinearGradient fadeGradient(ui::Color color, const Fade& fade, double plotWidth);

    // The whole timeline for a view of `size` at the canvas's origin: the
    // plot with these tiles at time `now`, the labels, the scale and the
    // time axis. `scaleLayer` and `timeAxisLayer`, when given, keep the
    // labels with the scale, and a time axis that stands still, as images
    // between calls.
    static void drawTimeline(ui::Canvas& canvas, ui::Size size, const Options& options,
                             const LoudnessLiveTileStore::TileImages& tiles, double now,
                             ui::CachedLayer* scaleLayer = nullptr, ui::CachedLayer* timeAxisLayer = nullptr);

    LoudnessLiveTimeline(std::shared_ptr<LoudnessLiveTileStore> store, Options options);
    ~LoudnessLiveTimeline() override;

    const Options& options() const { return options_; }
    // Redraws when the options differ.
    void setOptions(Options options);
    LoudnessLiveTileStore& store() const { return *store_; }
    Geometry geometry() const { return geometry(size(), options_); }

    // The time shown at host time `hostTime`, moving the shown clock there.
    double presentTime(double hostTime);
    // The time the last drawing showed (or the next one will show).
    double drawnTime() const { return drawnTime_; }
    // A time moved back to the last whole device pixel of motion: the plot
    // is drawn, and redrawn, only when it has moved by a pixel.
    double snapToPixels(double time) const;
    // True while the clock runs and each display frame redraws the plot.
    bool isTicking() const { return static_cast<bool>(ticks_); }
    // True while the store renders tiles for this view.
    bool isViewing() const { return static_cast<bool>(viewer_); }
    // The render size last asked of the store (none before the view appeared).
    std::optional<LoudnessLiveTileStore::TileSize> requestedRenderSize() const { return requestedRenderSize_; }

    ui::Size measure(const ui::ProposedSize& proposal) override;
    void draw(ui::Canvas& canvas) override;
    void onAppear() override;
    void onDisappear() override;

protected:
    void layoutChildren(ui::Size size) override;

private:
    void requestRenderSize();
    void startViewing();
    void snapshotChanged();
    void startTicking();
    void tick(double hostTime);
    void setNeedsPlotDisplay();
    void tilesChanged(const LoudnessLiveTileStore::TileImages& tiles);

    std::shared_ptr<LoudnessLiveTileStore> store_;
    // Main loop, all of it.
    Options options_;
    ui::CachedLayer scaleLayer_;
    ui::CachedLayer timeAxisLayer_;
    std::optional<LoudnessLiveTileStore::TileSize> requestedRenderSize_;
    // The shown clock: the time shown, at which host time, and the store's
    // audio time it was built on (a lower one is a reset).
    double shownTime_ = 0;
    double shownAtHost_ = 0;
    double shownSnapshotTime_ = 0;
    double drawnTime_ = 0;
    LoudnessLiveTileStore::TileImages shownTiles_;  // the images as last invalidated
    // The pixels per point of the last drawing (the window's scale).
    double devicePixelsPerPoint_ = 1;
    Subscription ticks_;
    Subscription viewer_;  // held while on screen: the store renders tiles for it
};

}  // namespace zorva
