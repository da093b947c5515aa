#include "core/LoudnessLiveTimeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/Clock.h"
#include "platform/ui/FrameClock.h"
#include "platform/ui/Text.h"

namespace zorva {

using namespace ui;

namespace {

using Timeline = LoudnessLiveTimeline;

// The plot, at the canvas's origin: gridlines, the tiles under the fade, the
// target lines.
void drawPlot(Canvas& canvas, const Timeline::Geometry& g, const Timeline::Options& options,
              const LoudnessLiveTileStore::TileImages& tiles, double now) {
    const double plotW = g.plotWidth, h = g.plotHeight;
    const Rect plot{0, 0, plotW, h};
    CanvasSave saved(canvas);
    canvas.clipRect(plot);

    for (int v : Timeline::gridValues()) {
        const double y = Timeline::gridY(float(v), h);
        canvas.strokeLine({0, y}, {plotW, y}, Timeline::kGridColor, StrokeStyle::ofWidth(1));
    }
    if (options.timeAxis != Timeline::TimeAxis::none) {
        for (const Timeline::TimeTick& tick : Timeline::timeTicks(g, options, now)) {
            const double x = tick.x - g.plotX;
            canvas.strokeLine({x, 0}, {x, h}, Timeline::kTimeGridColor, StrokeStyle::ofWidth(1));
        }
    }

    // Only the tiles that reach into the plot are drawn.
    const auto drawTiles = [&](Canvas& c, double opacity, const LinearGradient* mask) {
        for (const auto& [k, image] : tiles) {
            const double x = Timeline::tileX(k, now, g);
            if (x + g.tileWidth <= 0 || x >= plotW) continue;
            const Rect dest{x, 0, g.tileWidth, h};
            if (mask) c.drawImageMasked(image, dest, *mask);
            else c.drawImage(image, dest, opacity);
        }
    };
    const std::optional<Timeline::Fade> fade = Timeline::fade(options.leadingFadeWidth, plotW);
    if (!fade) {
        drawTiles(canvas, 1, nullptr);
    } else {
        // The mask is flat at 0.35 left of a and opaque right of f: there the
        // tiles are painted at that opacity directly; only the ramp between
        // is painted through the mask.
        const double a = fade->start * plotW, f = fade->end * plotW;
        if (a > 0) {
            CanvasSave zone(canvas);
            canvas.clipRect({0, 0, a, h});
            drawTiles(canvas, Timeline::kFadeFloorOpacity, nullptr);
        }
        if (f > a) {
            CanvasSave zone(canvas);
            canvas.clipRect({a, 0, f - a, h});
            const LinearGradient mask = Timeline::fadeGradient(Color::white(), *fade, plotW);
            drawTiles(canvas, 1, &mask);
        }
        if (plotW > f) {
            CanvasSave zone(canvas);
            canvas.clipRect({f, 0, plotW - f, h});
            drawTiles(canvas, 1, nullptr);
        }
    }

    const StrokeStyle dashed =
        StrokeStyle::ofWidth(1).withCap(LineCap::butt).withJoin(LineJoin::miter).withDash({4, 3});
    const auto targetLine = [&](float lufs, Color color) {
        const double y = Timeline::targetY(lufs, h);
        const Paint paint = fade ? Paint(Timeline::fadeGradient(color, *fade, plotW)) : Paint(color);
        canvas.stroke(Path().moveTo({0, y}).lineTo({plotW, y}), paint, dashed);
    };
    for (const auto& target : options.targets) targetLine(target.lufs, target.color);
    if (options.customTarget) targetLine(*options.customTarget, options.customTargetColor);
}

// The dB scale in its column, at the canvas's origin: a tick and a label at
// each gridline value.
void drawScale(Canvas& canvas, const Timeline::Geometry& g, const Timeline::Options& options) {
    const bool leading = options.axisPosition == Timeline::AxisPosition::leading;
    const double tickX = leading ? options.axisWidth - 4 : 4;
    const double labelX = leading ? options.axisWidth - 18 : 22;
    const TextStyle style = Timeline::axisLabelStyle();
    for (int v : Timeline::gridValues()) {
        const double y = Timeline::gridY(float(v), g.plotHeight);
        canvas.fillRect({tickX - Timeline::kTickWidth / 2, y - Timeline::kTickHeight / 2, Timeline::kTickWidth,
                         Timeline::kTickHeight},
                        Timeline::kTickColor);
        // std::to_string writes an ASCII hyphen-minus for negative values.
        Text::drawAnchored(canvas, TextLayout(std::to_string(v), style), {labelX, y});
    }
}

// Each target's name at its line's right end, in view coordinates, with a
// leader from the line's end when the label had to move off its line.
void drawTargetLabels(Canvas& canvas, const Timeline::Geometry& g, const Timeline::Options& options) {
    for (const Timeline::TargetLabel& label : Timeline::targetLabels(g, options)) {
        const double labelY = label.bounds.midY();
        if (std::abs(labelY - label.lineY) > 0.5) {
            const double lineEnd = g.plotX + g.plotWidth;
            canvas.strokeLine({lineEnd, label.lineY}, {label.bounds.x - 2, labelY},
                              label.color.fading(Timeline::kLeaderOpacity), StrokeStyle::ofWidth(1));
        }
        canvas.drawText(TextLayout(label.text, Timeline::targetLabelStyle(label.color)), label.bounds.origin());
    }
}

// The time axis under the plot, in view coordinates: a tick and a label.
void drawTimeAxis(Canvas& canvas, const Timeline::Geometry& g, const Timeline::Options& options, double now) {
    const TextStyle style = Timeline::axisLabelStyle();
    for (const Timeline::TimeTick& tick : Timeline::timeTicks(g, options, now)) {
        canvas.fillRect({tick.x - Timeline::kTickHeight / 2, g.plotHeight, Timeline::kTickHeight,
                         Timeline::kTimeTickHeight},
                        Timeline::kTickColor);
        if (!tick.text.empty()) canvas.drawText(TextLayout(tick.text, style), tick.bounds.origin());
    }
}

std::string formatted(const char* format, double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

TextStyle LoudnessLiveTimeline::targetLabelStyle(Color color) {
    return TextStyle::system(kLabelSize, FontWeight::medium, color);
}

TextStyle LoudnessLiveTimeline::axisLabelStyle() {
    return TextStyle::system(kLabelSize, FontWeight::medium, kLabelColor).withMonospacedDigits();
}

const std::vector<int>& LoudnessLiveTimeline::gridValues() {
    static const std::vector<int> values{0, -5, -10, -15, -20, -25, -30, -35};
    return values;
}

LoudnessLiveTimeline::Geometry LoudnessLiveTimeline::geometry(Size size, const Options& options) {
    Geometry g;
    g.width = std::max(size.width, 1.0);
    g.height = std::max(size.height, 1.0);
    g.axisWidth = options.axisPosition == AxisPosition::none ? 0 : options.axisWidth;
    g.labelWidth = std::max(options.targetLabelWidth, 0.0);
    g.plotWidth = std::max(g.width - g.axisWidth - g.labelWidth, 1.0);
    g.timeAxisHeight = options.timeAxis == TimeAxis::none ? 0 : std::max(options.timeAxisHeight, 0.0);
    g.plotHeight = std::max(g.height - g.timeAxisHeight, 1.0);
    g.pxPerSec = g.plotWidth / options.secondsVisible;
    g.tileWidth = g.pxPerSec * kTileSeconds;
    // A row without spacing: scale, plot, labels when leading; plot,
    // labels, scale otherwise.
    const bool leading = options.axisPosition == AxisPosition::leading;
    g.plotX = leading ? g.axisWidth : 0;
    g.labelX = g.plotX + g.plotWidth;
    g.axisX = leading ? 0 : g.labelX + g.labelWidth;
    return g;
}

std::vector<LoudnessLiveTimeline::TargetLabel> LoudnessLiveTimeline::targetLabels(const Geometry& g,
                                                                                    const Options& options) {
    std::vector<TargetLabel> labels;
    if (g.labelWidth <= 0) return labels;
    const auto add = [&](float lufs, Color color, const std::string& text) {
        if (text.empty()) return;
        const double y = targetY(lufs, g.plotHeight);
        if (!(y >= 0 && y <= g.plotHeight)) return;  // the line is not in the plot
        const Size size = TextLayout(text, targetLabelStyle(color)).size();
        labels.push_back({text, color, y, {g.labelX + kTargetLabelInset, y - size.height / 2, size.width, size.height}});
    };
    for (const Target& t : options.targets) add(t.lufs, t.color, t.label);
    if (options.customTarget) add(*options.customTarget, options.customTargetColor, options.customTargetLabel);

    // Top to bottom, each below the one above it, then the lowest ones moved
    // up where they would leave the plot, and all of them down where that
    // pushed the first past its top (a plot too low for every label, where
    // the first ones win).
    std::vector<TargetLabel*> order;
    for (auto& label : labels) order.push_back(&label);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->lineY < b->lineY; });
    double bottom = -kTargetLabelGap;
    for (TargetLabel* label : order) {
        label->bounds.y = std::max({label->bounds.y, bottom + kTargetLabelGap, 0.0});
        bottom = label->bounds.maxY();
    }
    double top = g.plotHeight + kTargetLabelGap;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        TargetLabel* label = *it;
        label->bounds.y = std::min(label->bounds.y, top - kTargetLabelGap - label->bounds.height);
        top = label->bounds.y;
    }
    double shift = order.empty() ? 0 : std::max(-order.front()->bounds.y, 0.0);
    for (TargetLabel* label : order) label->bounds.y += shift;
    return labels;
}

double LoudnessLiveTimeline::timeTickStep(double pxPerSec) {
    static constexpr double steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 18000, 36000};
    for (double step : steps)
        if (step * pxPerSec >= kMinTimeTickSpacing) return step;
    // Days of audio on one plot: whole multiples of ten hours.
    return 36000 * std::ceil(kMinTimeTickSpacing / (36000 * pxPerSec));
}

// m:ss, or h:mm:ss from an hour on, of a whole number of seconds ≥ 0.
std::string LoudnessLiveTimeline::clockText(long long seconds) {
    char buffer[40];
    if (seconds >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", seconds / 60, seconds % 60);
    return buffer;
}

std::string LoudnessLiveTimeline::timeLabel(double seconds, double step, TimeAxis axis) {
    const long long whole = std::llround(std::abs(seconds));
    if (axis == TimeAxis::secondsAgo) {
        if (whole == 0) return "now";
        // Seconds while the steps are; minutes:seconds from a minute's step on.
        return step < 60 ? formatted("-%.0f s", double(whole)) : "-" + clockText(whole);
    }
    return (seconds < 0 && whole != 0 ? "-" : "") + clockText(whole);
}

std::vector<LoudnessLiveTimeline::TimeTick> LoudnessLiveTimeline::timeTicks(const Geometry& g, const Options& options,
                                                                             double now) {
    std::vector<TimeTick> ticks;
    if (options.timeAxis == TimeAxis::none || !(g.pxPerSec > 0) || !std::isfinite(now)) return ticks;
    const double step = timeTickStep(g.pxPerSec);
    const double span = options.secondsVisible;
    // secondsAgo counts back from the right edge, sinceStart forward from
    // the audio's time 0: the ticks of the span shown, oldest first.
    const bool ago = options.timeAxis == TimeAxis::secondsAgo;
    const double newest = ago ? 0 : now;
    const double oldest = newest - span;
    const double epsilon = 1e-9 * std::max(1.0, std::abs(newest));
    const TextStyle style = axisLabelStyle();
    double labelsEnd = -std::numeric_limits<double>::infinity();
    for (double k = std::ceil((oldest - epsilon) / step); k * step <= newest + epsilon; k += 1) {
        const double t = k * step;
        if (!ago && t < -epsilon) continue;  // no audio before time 0
        TimeTick tick;
        tick.seconds = t;
        tick.x = g.plotX + g.plotWidth + g.pxPerSec * (t - newest);
        const std::string text = timeLabel(t, step, options.timeAxis);
        const Size size = TextLayout(text, style).size();
        const double x = std::clamp(tick.x - size.width / 2, g.plotX, g.plotX + g.plotWidth - size.width);
        tick.bounds = {x, g.plotHeight + kTimeTickHeight, size.width, size.height};
        if (x >= labelsEnd + 4) {
            tick.text = text;
            labelsEnd = tick.bounds.maxX();
        } else {
            tick.bounds = {};
        }
        ticks.push_back(std::move(tick));
    }
    return ticks;
}

double LoudnessLiveTimeline::liveNowTime(double snapshotNowTimeSec, double snapshotWallClock, double hostTime) {
    if (snapshotWallClock <= 0) return 0;
    return snapshotNowTimeSec + std::min(std::max(hostTime - snapshotWallClock, 0.0), kClockRunOnSeconds);
}

double LoudnessLiveTimeline::gridY(float value, double height) {
    const float r = (std::max(value, kFloorValue) - kTopValue) / -43.0f;
    return height * double(r);
}

double LoudnessLiveTimeline::targetY(float lufs, double height) {
    if (lufs >= kTopValue) return 0;
    return height * double((lufs - kTopValue) / -43.0f);
}

double LoudnessLiveTimeline::tileX(std::int64_t tile, double now, const Geometry& g) {
    // The newest audio sits at the plot's right edge.
    return g.plotWidth + g.pxPerSec * (kTileSeconds * double(tile) - now);
}

std::optional<LoudnessLiveTimeline::Fade> LoudnessLiveTimeline::fade(double leadingFadeWidth, double plotWidth) {
    if (leadingFadeWidth <= 0 || plotWidth <= 0) return std::nullopt;
    Fade f;
    f.end = std::min(leadingFadeWidth / plotWidth, 1.0);
    f.start = std::max(f.end - kFadeRampShare, 0.0);
    return f;
}

LinearGradient LoudnessLiveTimeline::fadeGradient(Color color, const Fade& fade, double plotWidth) {
    const Color dim = color.fading(kFadeFloorOpacity);
    return LinearGradient::between({0, 0}, {plotWidth, 0},
                                   {{0, dim}, {fade.start, dim}, {fade.end, color}, {1, color}});
}

void LoudnessLiveTimeline::drawTimeline(Canvas& canvas, Size size, const Options& options,
                                        const LoudnessLiveTileStore::TileImages& tiles, double now,
                                        CachedLayer* scaleLayer, CachedLayer* timeAxisLayer) {
    const Geometry g = geometry(size, options);
    {
        CanvasSave saved(canvas);
        canvas.translate(g.plotX, 0);
        drawPlot(canvas, g, options, tiles, now);
    }
    // The labels' column and the scale: static between changes of the
    // options and the size. Labels centred on the top and bottom marks
    // reach a little past the plot's height.
    if (g.labelWidth > 0 || g.axisWidth > 0) {
        const double left = std::min(g.labelWidth > 0 ? g.labelX : g.axisX, g.axisWidth > 0 ? g.axisX : g.labelX);
        const double right = std::max(g.labelX + g.labelWidth, g.axisX + g.axisWidth);
        const Rect area{left, -kLabelSize, right - left, g.plotHeight + 2 * kLabelSize};
        const auto draw = [&](Canvas& c) {
            drawTargetLabels(c, g, options);
            if (g.axisWidth <= 0) return;
            CanvasSave saved(c);
            c.translate(g.axisX, 0);
            drawScale(c, g, options);
        };
        if (scaleLayer) scaleLayer->paint(canvas, area, draw);
        else draw(canvas);
    }
    if (g.timeAxisHeight > 0) {
        const Rect area{g.plotX - kLabelSize, g.plotHeight, g.plotWidth + 2 * kLabelSize, g.timeAxisHeight};
        const auto draw = [&](Canvas& c) { drawTimeAxis(c, g, options, now); };
        // Labels by how long ago stand still; the audio time moves.
        if (timeAxisLayer && options.timeAxis == TimeAxis::secondsAgo) timeAxisLayer->paint(canvas, area, draw);
        else draw(canvas);
    }
}

LoudnessLiveTimeline::LoudnessLiveTimeline(std::shared_ptr<LoudnessLiveTileStore> store, Options options)
    : store_(std::move(store)), options_(std::move(options)) {
    observe(store_->snapshotWallClock, [this](double) { snapshotChanged(); });
    observe(store_->tileImages, [this](const LoudnessLiveTileStore::TileImages& tiles) { tilesChanged(tiles); });
}

LoudnessLiveTimeline::~LoudnessLiveTimeline() = default;

void LoudnessLiveTimeline::setOptions(Options options) {
    if (options == options_) return;
    const bool geometryChanged = geometry(size(), options) != geometry(size(), options_);
    const bool spanChanged = options.secondsVisible != options_.secondsVisible;
    options_ = std::move(options);
    scaleLayer_.invalidate();
    timeAxisLayer_.invalidate();
    setNeedsDisplay();
    if (geometryChanged && isOnScreen()) requestRenderSize();
    // The new span's viewer first, so that the tiles both show stay.
    if (spanChanged && viewer_) viewer_ = store_->addViewer(options_.secondsVisible);
}

double LoudnessLiveTimeline::presentTime(double hostTime) {
    const double snapshot = store_->snapshotNowTimeSec.get();
    const double wallClock = store_->snapshotWallClock.get();
    const double live = liveNowTime(snapshot, wallClock, hostTime);
    const bool running = wallClock > 0 && hostTime - wallClock < kClockRunOnSeconds;
    if (wallClock <= 0 || snapshot < shownSnapshotTime_ || live >= shownTime_) {
        // Nothing yet, a reset (the audio time went back), or the audio at
        // or past what is shown: show it.
        shownTime_ = live;
    } else if (running) {
        // Ahead of the audio: go on more slowly until it catches up.
        shownTime_ += kCatchUpRate * std::max(hostTime - shownAtHost_, 0.0);
    }
    shownAtHost_ = hostTime;
    shownSnapshotTime_ = snapshot;
    return shownTime_;
}

Size LoudnessLiveTimeline::measure(const ProposedSize& proposal) { return proposal.replacingUnspecified({400, 200}); }

void LoudnessLiveTimeline::layoutChildren(Size size) {
    View::layoutChildren(size);
    if (!isOnScreen()) return;
    requestRenderSize();
    startViewing();
}

double LoudnessLiveTimeline::snapToPixels(double time) const {
    // Whole device pixels of motion since time 0; the small lift keeps a
    // time that falls on a pixel from rounding down to the one before.
    const double pxPerSecond = geometry().pxPerSec * devicePixelsPerPoint_;
    if (!(pxPerSecond > 0)) return time;
    return std::floor(time * pxPerSecond + 1e-6) / pxPerSecond;
}

void LoudnessLiveTimeline::draw(Canvas& canvas) {
    const Affine t = canvas.transform();
    if (t.b == 0 && t.c == 0 && t.a > 0) devicePixelsPerPoint_ = t.a;
    drawnTime_ = snapToPixels(presentTime(Clock::hostTime()));
    drawTimeline(canvas, size(), options_, store_->tileImages.get(), drawnTime_, &scaleLayer_, &timeAxisLayer_);
}

void LoudnessLiveTimeline::onAppear() {
    requestedRenderSize_.reset();
    // Before its first layout the view has no size to ask for, and tiles
    // rendered at another size would only be rendered again.
    if (size().width > 0 && size().height > 0) {
        requestRenderSize();
        startViewing();
    }
}

void LoudnessLiveTimeline::onDisappear() {
    viewer_.reset();
    ticks_.reset();
    shownTiles_.clear();
    requestedRenderSize_.reset();
}

void LoudnessLiveTimeline::startViewing() {
    if (!viewer_) viewer_ = store_->addViewer(options_.secondsVisible);
}

void LoudnessLiveTimeline::requestRenderSize() {
    const Geometry g = geometry();
    const LoudnessLiveTileStore::TileSize wanted{g.tileWidth, g.plotHeight};
    if (requestedRenderSize_ == wanted) return;
    requestedRenderSize_ = wanted;
    store_->setRenderSize(wanted.width, wanted.height);
}

// A new frame (or a reset) moves the clock: the ticks redraw the plot when
// that moves it by a pixel.
void LoudnessLiveTimeline::snapshotChanged() { startTicking(); }

void LoudnessLiveTimeline::startTicking() {
    if (ticks_ || !isOnScreen()) return;
    ViewHost* h = host();
    if (!h) return;
    // The subscription ends before the view does (onDisappear, or the
    // destructor's member order), so `this` never dangles.
    ticks_ = h->frameClock().subscribe([this](double hostTime) { tick(hostTime); });
}

void LoudnessLiveTimeline::tick(double hostTime) {
    const double shown = snapToPixels(presentTime(hostTime));
    if (shown != drawnTime_) {
        drawnTime_ = shown;
        setNeedsPlotDisplay();
        return;
    }
    // Once the clock has stopped and its last position is on its way to
    // the screen, nothing moves until the store changes.
    const double wallClock = store_->snapshotWallClock.get();
    if (wallClock <= 0 || hostTime - wallClock >= kClockRunOnSeconds) ticks_.reset();
}

// Only the tiles whose image changed are redrawn (the current one, ten
// times a second while audio arrives), unless the whole plot is due anyway.
void LoudnessLiveTimeline::tilesChanged(const LoudnessLiveTileStore::TileImages& tiles) {
    const Geometry g = geometry();
    Rect changed;
    const auto addTile = [&](std::int64_t k) {
        const Rect r =
            Rect{tileX(k, drawnTime_, g), 0, g.tileWidth, g.plotHeight}.intersect({0, 0, g.plotWidth, g.plotHeight});
        changed = changed.unite(r);
    };
    for (const auto& [k, image] : tiles) {
        const auto was = shownTiles_.find(k);
        if (was == shownTiles_.end() || was->second != image) addTile(k);
    }
    for (const auto& [k, image] : shownTiles_)
        if (!tiles.contains(k)) addTile(k);
    shownTiles_ = tiles;
    if (changed.isEmpty() || !isOnScreen()) return;
    changed.x += g.plotX;
    if (ViewHost* h = host()) h->invalidate(transformToRoot().apply(changed));
}

void LoudnessLiveTimeline::setNeedsPlotDisplay() {
    if (!isOnScreen()) return;
    ViewHost* h = host();
    if (!h) return;
    const Geometry g = geometry();
    h->invalidate(transformToRoot().apply(g.plot()));
    // Labels of the audio time move with the plot; their row's edges reach
    // a little past it.
    if (options_.timeAxis == TimeAxis::sinceStart && g.timeAxisHeight > 0)
        h->invalidate(transformToRoot().apply(
            Rect{g.plotX - kLabelSize, g.plotHeight, g.plotWidth + 2 * kLabelSize, g.timeAxisHeight}));
}

}  // namespace zorva
