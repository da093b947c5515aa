#include "core/LoudnessLiveTileStore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/Clock.h"

namespace zorva {

namespace {
constexpr std::int64_t framesKept = LoudnessLiveTileStore::framesPerTile * LoudnessLiveTileStore::tilesKept;
constexpr double tileSeconds =
    static_cast<double>(LoudnessLiveTileStore::framesPerTile) * LoudnessLiveTileStore::secondsPerFrame;
constexpr double minRenderSizePt = 50.0;
// A width change of this share or less keeps the tiles: the timeline
// stretches them, and re-rendering every tile on every resize step would
// flood the render queue.
constexpr double rerenderWidthChange = 0.1;
}  // namespace

std::shared_ptr<LoudnessLiveTileStore> LoudnessLiveTileStore::create(RgbColor tileBackgroundColor, double screenScale) {
    return std::shared_ptr<LoudnessLiveTileStore>(new LoudnessLiveTileStore(tileBackgroundColor, screenScale));
}

LoudnessLiveTileStore::LoudnessLiveTileStore(RgbColor tileBackgroundColor, double screenScale)
    : ring_(static_cast<std::size_t>(framesKept)),
      screenScale_(screenScale),
      renderQueue_("zorva.loudness-tile-store", QueuePriority::utility) {
    style_.backgroundColor = tileBackgroundColor;
}

LoudnessLiveTileStore::~LoudnessLiveTileStore() = default;

// ---------------------------------------------------------------------------
// Frames

void LoudnessLiveTileStore::receiveFrame(const LoudnessFrame& frame) { receiveFrames(std::span(&frame, 1)); }

void LoudnessLiveTileStore::receiveFrames(std::span<const LoudnessFrame> frames) {
    if (frames.empty()) return;
    const double now = Clock::hostTime();
    Wakes wakes;
    {
        std::lock_guard lock(historyLock_);
        std::int64_t i = 0, tile = 0, n = 0;
        for (const LoudnessFrame& frame : frames) {
            i = totalFramesSeen_++;
            tile = i / framesPerTile;
            n = i - tile * framesPerTile + 1;
            // From the first frame of the 21st tile on, its slots are those
            // of the oldest tile, which goes.
            ring_[static_cast<std::size_t>(i % framesKept)] = frame;
            // At most ten renders a second, but always at a tile's first
            // frame (a new tile appears) and its last (the finished tile is
            // exact).
            if (now - lastRenderHostTime_ >= renderThrottleSeconds || n == 1 || n == framesPerTile) {
                lastRenderHostTime_ = now;
                currentTileDue_ = true;
            }
        }
        // The first published tile moves on as soon as the current one is
        // the 20th, so that exactly 20 tiles are shown.
        outbox_.hasSnapshot = true;
        outbox_.firstTile = i < framesPerTile * (tilesKept - 1) ? 0 : tile - (tilesKept - 1);
        outbox_.currentTile = tile;
        outbox_.progress = static_cast<double>(n) / static_cast<double>(framesPerTile);
        outbox_.nowTimeSec = static_cast<double>(totalFramesSeen_) * secondsPerFrame;
        outbox_.wallClock = now;
        // Images of tiles the history has moved past go with the same
        // publication that moves the clock past them.
        const std::int64_t imagesFrom = viewers_.empty() ? outbox_.firstTile : oldestViewedTileLocked();
        forgetImagesBelowLocked(imagesFrom);
        outbox_.imagesFrom = imagesFrom;
        if (currentTileDue_) wakes.render = requestRenderLocked();
        wakes.publish = requestPublishLocked();
    }
    wake(wakes);
}

void LoudnessLiveTileStore::reset() {
    Wakes wakes;
    {
        std::lock_guard lock(historyLock_);
        totalFramesSeen_ = 0;
        lastRenderHostTime_ = 0.0;
        currentTileDue_ = false;
        invalidateImagesLocked();  // nothing to render until frames come
        // Whatever the main loop has not taken yet belongs to the old history.
        outbox_ = Outbox{};
        outbox_.clearImages = true;
        outbox_.hasSnapshot = true;  // every index and the clock at 0
        wakes.publish = requestPublishLocked();
    }
    wake(wakes);
}

// ---------------------------------------------------------------------------
// Viewers

Subscription LoudnessLiveTileStore::addViewer(double secondsShown) {
    const double shown = std::isnan(secondsShown) ? std::numeric_limits<double>::infinity()
                                                  : std::max(secondsShown, 0.0);
    const bool onMainLoop = Dispatch::isMainThread();
    std::uint64_t id = 0;
    Wakes wakes;
    {
        std::lock_guard lock(historyLock_);
        id = ++lastViewerId_;
        const bool first = viewers_.empty();
        viewers_.emplace(id, shown);
        // The first viewer gets every tile it can show; a later one with a
        // longer span gets the older tiles it adds.
        if (first) invalidateImagesLocked();
        if (!onMainLoop) wakes.render = requestRenderLocked();
    }
    wake(wakes);
    // A view coming on screen shows its history in its first frame.
    if (onMainLoop && renderMissingTiles(false)) publish();
    return Subscription([weak = weak_from_this(), id] {
        if (auto store = weak.lock()) store->removeViewer(id);
    });
}

void LoudnessLiveTileStore::removeViewer(std::uint64_t id) {
    Wakes wakes;
    {
        std::lock_guard lock(historyLock_);
        if (viewers_.erase(id) == 0) return;
        if (viewers_.empty()) {
            // Nobody looks: no pixels are held, and a render under way
            // publishes nothing.
            invalidateImagesLocked();
            outbox_.images.clear();
            outbox_.clearImages = true;
        } else {
            const std::int64_t imagesFrom = oldestViewedTileLocked();
            forgetImagesBelowLocked(imagesFrom);
            outbox_.imagesFrom = imagesFrom;
        }
        wakes.publish = requestPublishLocked();
    }
    wake(wakes);
}

std::size_t LoudnessLiveTileStore::viewerCount() const {
    std::lock_guard lock(historyLock_);
    return viewers_.size();
}

std::uint64_t LoudnessLiveTileStore::tilesRendered() const {
    std::lock_guard lock(historyLock_);
    return tilesRendered_;
}

// ---------------------------------------------------------------------------
// Settings

void LoudnessLiveTileStore::setRenderSize(double tileWidthPt, double heightPt) {
    const double widthPt = std::max(tileWidthPt, minRenderSizePt);
    const double newHeightPt = std::max(heightPt, minRenderSizePt);
    if (!std::isfinite(widthPt) || !std::isfinite(newHeightPt)) return;
    Wakes wakes;
    {
        std::lock_guard lock(historyLock_);
        // The height follows only when the width changes enough.
        const double currentWidthPt = renderSizePt_.width;
        if (!(std::abs(widthPt - currentWidthPt) > rerenderWidthChange * currentWidthPt)) return;
        renderSizePt_ = {widthPt, newHeightPt};
        lastRenderHostTime_ = 0.0;
        invalidateImagesLocked();
        wakes.render = requestRenderLocked();
    }
    wake(wakes);
}

template <typename T>
void LoudnessLiveTileStore::updateSetting(T LoudnessImageRenderer::Style::*field, T value) {
    Wakes wakes;
    {
        std::lock_guard lock(historyLock_);
        if (style_.*field == value) return;
        style_.*field = value;
        lastRenderHostTime_ = 0.0;
        invalidateImagesLocked();
        wakes.render = requestRenderLocked();
    }
    wake(wakes);
}

void LoudnessLiveTileStore::setPeakMode(PeakMode mode) { updateSetting(&LoudnessImageRenderer::Style::peakMode, mode); }

void LoudnessLiveTileStore::setShowShortTerm(bool show) { updateSetting(&LoudnessImageRenderer::Style::showShortTerm, show); }
void LoudnessLiveTileStore::setShowMomentary(bool show) { updateSetting(&LoudnessImageRenderer::Style::showMomentary, show); }
void LoudnessLiveTileStore::setShowLongTerm(bool show) { updateSetting(&LoudnessImageRenderer::Style::showLongTerm, show); }
void LoudnessLiveTileStore::setShowRMS(bool show) { updateSetting(&LoudnessImageRenderer::Style::showRMS, show); }
void LoudnessLiveTileStore::setShowPeakMarkers(bool show) {
    updateSetting(&LoudnessImageRenderer::Style::showPeakMarkers, show);
}

void LoudnessLiveTileStore::setTileBackgroundColor(RgbColor color) {
    Wakes wakes;
    {
        std::lock_guard lock(historyLock_);
        style_.backgroundColor = color;
        lastRenderHostTime_ = 0.0;
        invalidateImagesLocked();
        wakes.render = requestRenderLocked();
    }
    wake(wakes);
}

LoudnessImageRenderer::Style LoudnessLiveTileStore::renderStyle() const {
    std::lock_guard lock(historyLock_);
    return style_;
}

// ---------------------------------------------------------------------------
// The history's bookkeeping (historyLock_ held)

std::int64_t LoudnessLiveTileStore::currentTileLocked() const {
    return totalFramesSeen_ == 0 ? 0 : (totalFramesSeen_ - 1) / framesPerTile;
}

std::int64_t LoudnessLiveTileStore::oldestKeptTileLocked() const {
    return std::max<std::int64_t>(currentTileLocked() - (tilesKept - 1), 0);
}

std::int64_t LoudnessLiveTileStore::oldestViewedTileLocked() const {
    double shown = 0;
    for (const auto& [id, seconds] : viewers_) shown = std::max(shown, seconds);
    const std::int64_t oldestKept = oldestKeptTileLocked();
    const double fromSec = static_cast<double>(totalFramesSeen_) * secondsPerFrame - shown;
    if (!(fromSec > 0)) return oldestKept;  // the whole history (infinity too)
    // The tile under the view's left edge, and the one before: the shown
    // clock is snapped back to whole pixels, so the edge can lie a sliver
    // before the newest frame's time minus the span.
    const auto edgeTile = static_cast<std::int64_t>(std::floor(fromSec / tileSeconds));
    return std::clamp<std::int64_t>(edgeTile - 1, oldestKept, currentTileLocked());
}

std::span<const LoudnessFrame> LoudnessLiveTileStore::tileFramesLocked(std::int64_t tile) const {
    const std::int64_t count = std::min(framesPerTile, totalFramesSeen_ - tile * framesPerTile);
    const auto start = static_cast<std::size_t>((tile % tilesKept) * framesPerTile);
    return {ring_.data() + start, static_cast<std::size_t>(std::max<std::int64_t>(count, 0))};
}

void LoudnessLiveTileStore::invalidateImagesLocked() {
    ++imageEpoch_;
    finishedFrom_ = 0;
    finishedThrough_ = -1;
    currentImageValid_ = false;
}

void LoudnessLiveTileStore::forgetImagesBelowLocked(std::int64_t tile) { finishedFrom_ = std::max(finishedFrom_, tile); }

bool LoudnessLiveTileStore::requestRenderLocked() {
    if (renderRequested_ || viewers_.empty() || totalFramesSeen_ == 0) return false;
    renderRequested_ = true;
    return true;
}

bool LoudnessLiveTileStore::requestPublishLocked() {
    if (publishRequested_) return false;
    publishRequested_ = true;
    return true;
}

void LoudnessLiveTileStore::wake(Wakes wakes) {
    if (wakes.render)
        renderQueue_.async(weakly(shared_from_this(), [](LoudnessLiveTileStore& store) { store.renderPass(); }));
    if (wakes.publish)
        Dispatch::main().async(weakly(shared_from_this(), [](LoudnessLiveTileStore& store) { store.publish(); }));
}

// ---------------------------------------------------------------------------
// Render queue

void LoudnessLiveTileStore::renderPass() {
    {
        std::lock_guard lock(historyLock_);
        renderRequested_ = false;
    }
    renderMissingTiles(true);
}

bool LoudnessLiveTileStore::renderMissingTiles(bool requestPublish) {
    // One pass at a time, so that a later pass, which copies later frames,
    // also publishes later.
    std::lock_guard passes(renderLock_);
    std::vector<TileJob> jobs;
    TileSize sizePt;
    LoudnessImageRenderer::Style style;
    std::uint64_t epoch = 0;
    std::int64_t from = 0, current = 0;
    bool rendersCurrent = false;
    {
        std::lock_guard lock(historyLock_);
        if (viewers_.empty() || totalFramesSeen_ == 0) return false;
        current = currentTileLocked();
        from = oldestViewedTileLocked();
        forgetImagesBelowLocked(from);
        // Finished tiles without their final image: those a new viewer can
        // show, and the one the current tile has just closed.
        for (std::int64_t k = from; k < current; ++k) {
            if (k >= finishedFrom_ && k <= finishedThrough_) continue;
            const std::span<const LoudnessFrame> frames = tileFramesLocked(k);
            jobs.push_back({k, {frames.begin(), frames.end()}, tileFramesLocked(k + 1).front()});
        }
        if (currentTileDue_ || !currentImageValid_) {
            const std::span<const LoudnessFrame> frames = tileFramesLocked(current);
            jobs.push_back({current, {frames.begin(), frames.end()}, std::nullopt});
            currentTileDue_ = false;
            rendersCurrent = true;
        }
        if (jobs.empty()) return false;
        sizePt = renderSizePt_;
        style = style_;
        epoch = imageEpoch_;
    }

    TileImages images;
    for (const TileJob& job : jobs) {
        auto image = LoudnessImageRenderer::renderCGImage(job.frames, job.nextBoundaryFrame, framesPerTile, sizePt,
                                                          screenScale_, style);
        // Not even a 1 × 1 image could be made: keep what is shown.
        if (image) images.emplace(job.tile, std::move(image));
    }

    Wakes wakes;
    {
        std::lock_guard lock(historyLock_);
        tilesRendered_ += jobs.size();
        // A reset, a setting or the last viewer's going came meanwhile: these
        // pictures are of something no longer shown.
        if (epoch != imageEpoch_) return false;
        for (auto& [tile, image] : images) outbox_.images[tile] = std::move(image);
        if (from < current) {
            finishedThrough_ = std::max(finishedThrough_, current - 1);
            finishedFrom_ = from;
        }
        // The history may have moved on while the tiles were drawn.
        const std::int64_t imagesFrom = oldestViewedTileLocked();
        forgetImagesBelowLocked(imagesFrom);
        outbox_.imagesFrom = imagesFrom;
        if (rendersCurrent && current == currentTileLocked()) currentImageValid_ = true;
        if (requestPublish) wakes.publish = requestPublishLocked();
    }
    wake(wakes);
    return true;
}

// ---------------------------------------------------------------------------
// Main loop

void LoudnessLiveTileStore::publish() {
    Outbox box;
    {
        std::lock_guard lock(historyLock_);
        box = std::exchange(outbox_, Outbox{});
        publishRequested_ = false;
    }
    const TileImages& shown = tileImages.get();
    const bool prunes = box.imagesFrom && !shown.empty() && shown.begin()->first < *box.imagesFrom;
    if ((box.clearImages && !shown.empty()) || !box.images.empty() || prunes) {
        TileImages next = box.clearImages ? TileImages{} : shown;
        for (auto& [tile, image] : box.images) next[tile] = std::move(image);
        if (box.imagesFrom) next.erase(next.begin(), next.lower_bound(*box.imagesFrom));
        tileImages = std::move(next);
    }
    if (box.hasSnapshot) {
        firstTileIndex = box.firstTile;
        currentTileIndex = box.currentTile;
        currentTileProgress = box.progress;
        snapshotNowTimeSec = box.nowTimeSec;
        snapshotWallClock = box.wallClock;
    }
}

}  // namespace zorva
