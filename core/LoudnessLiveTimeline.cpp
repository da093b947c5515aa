#include "core/LoudnessLiveTimeline.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/Clock.h"
#include "platform/ui/FrameClock.h"
#include "platform/ui/Text.h"

namespace zorva {

using namespace ui;

namespace {

// The plot: gridlines, the tiles under the fade, the target lines.
void drawPlot(Canvas& canvas, const LoudnessLiveTimeline::Geometry& g, const LoudnessLiveTimeline::Options& options,
              const LoudnessLiveTileStore::TileImages& tiles, double now) {
    using Timeline = LoudnessLiveTimeline;
    const double plotW = g.plotWidth, h = g.height;
    const Rect plot{0, 0, plotW, h};
    CanvasSave saved(canvas);
    canvas.clipRect(plot);

    for (int v : Timeline::gridValues()) {
        const double y = Timeline::gridY(float(v), h);
        canvas.strokeLine({0, y}, {plotW, y}, Timeline::kGridColor, StrokeStyle::ofWidth(1));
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

// The dB scale in its column: a tick and a label at each gridline value.
void drawScale(Canvas& canvas, const LoudnessLiveTimeline::Geometry& g, const LoudnessLiveTimeline::Options& options) {
    using Timeline = LoudnessLiveTimeline;
    const bool leading = options.axisPosition == Timeline::AxisPosition::leading;
    const double tickX = leading ? options.axisWidth - 4 : 4;
    const double labelX = leading ? options.axisWidth - 18 : 22;
    const TextStyle style =
        TextStyle::system(Timeline::kLabelSize, FontWeight::medium, Timeline::kLabelColor).withMonospacedDigits();
    for (int v : Timeline::gridValues()) {
        const double y = Timeline::gridY(float(v), g.height);
        canvas.fillRect({tickX - Timeline::kTickWidth / 2, y - Timeline::kTickHeight / 2, Timeline::kTickWidth,
                         Timeline::kTickHeight},
                        Timeline::kTickColor);
        // std::to_string writes an ASCII hyphen-minus for negative values.
        Text::drawAnchored(canvas, TextLayout(std::to_string(v), style), {labelX, y});
    }
}

}  // namespace

const std::vector<int>& LoudnessLiveTimeline::gridValues() {
    static const std::vector<int> values{0, -5, -10, -15, -20, -25, -30, -35};
    return values;
}

LoudnessLiveTimeline::Geometry LoudnessLiveTimeline::geometry(Size size, const Options& options) {
    Geometry g;
    g.width = std::max(size.width, 1.0);
    g.height = std::max(size.height, 1.0);
    g.axisWidth = options.axisPosition == AxisPosition::none ? 0 : options.axisWidth;
    g.plotWidth = std::max(g.width - g.axisWidth, 1.0);
    g.pxPerSec = g.plotWidth / options.secondsVisible;
    g.tileWidth = g.pxPerSec * kTileSeconds;
    // A row without spacing: scale, plot when leading; plot, scale otherwise.
    const bool leading = options.axisPosition == AxisPosition::leading;
    g.plotX = leading ? g.axisWidth : 0;
    g.axisX = leading ? 0 : g.plotWidth;
    return g;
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
                                        CachedLayer* scaleLayer) {
    const Geometry g = geometry(size, options);
    {
        CanvasSave saved(canvas);
        canvas.translate(g.plotX, 0);
        drawPlot(canvas, g, options, tiles, now);
    }
    if (g.axisWidth <= 0) return;
    CanvasSave saved(canvas);
    canvas.translate(g.axisX, 0);
    // Labels centred on the top and bottom marks reach a little past the column.
    const Rect area{0, -LoudnessLiveTimeline::kLabelSize, g.axisWidth, g.height + 2 * kLabelSize};
    const auto draw = [&](Canvas& c) { drawScale(c, g, options); };
    if (scaleLayer) scaleLayer->paint(canvas, area, draw);
    else draw(canvas);
}

LoudnessLiveTimeline::LoudnessLiveTimeline(std::shared_ptr<LoudnessLiveTileStore> store, Options options)
    : store_(std::move(store)), options_(std::move(options)) {
    observe(store_->snapshotWallClock, [this](double) { snapshotChanged(); });
    observe(store_->tileImages, [this](const LoudnessLiveTileStore::TileImages& tiles) { tilesChanged(tiles); });
}

LoudnessLiveTimeline::~LoudnessLiveTimeline() = default;

void LoudnessLiveTimeline::setOptions(Options options) {
    if (options == options_) return;
    const bool geometryChanged = options.secondsVisible != options_.secondsVisible ||
                                 options.axisPosition != options_.axisPosition ||
                                 options.axisWidth != options_.axisWidth;
    const bool spanChanged = options.secondsVisible != options_.secondsVisible;
    options_ = std::move(options);
    scaleLayer_.invalidate();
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
    drawTimeline(canvas, size(), options_, store_->tileImages.get(), drawnTime_, &scaleLayer_);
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
    const LoudnessLiveTileStore::TileSize wanted{g.tileWidth, g.height};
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
        const Rect r = Rect{tileX(k, drawnTime_, g), 0, g.tileWidth, g.height}.intersect({0, 0, g.plotWidth, g.height});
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
    h->invalidate(transformToRoot().apply(Rect{g.plotX, 0, g.plotWidth, g.height}));
}

}  // namespace zorva
