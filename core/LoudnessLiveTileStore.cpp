#include "core/LoudnessLiveTileStore.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/Clock.h"

namespace zorva {

namespace {
constexpr double minRenderSizePt = 50.0;
// A width change of this share or less keeps the tiles: the timeline
// stretches them, and re-rendering twenty tiles on every resize step would
// flood the render queue.
constexpr double rerenderWidthChange = 0.1;
}  // namespace

std::shared_ptr<LoudnessLiveTileStore> LoudnessLiveTileStore::create(RgbColor tileBackgroundColor, double screenScale) {
    return std::shared_ptr<LoudnessLiveTileStore>(new LoudnessLiveTileStore(tileBackgroundColor, screenScale));
}

LoudnessLiveTileStore::LoudnessLiveTileStore(RgbColor tileBackgroundColor, double screenScale)
    : screenScale_(screenScale), renderQueue_("zorva.loudness-tile-store", QueuePriority::utility) {
    style_.backgroundColor = tileBackgroundColor;
}

LoudnessLiveTileStore::~LoudnessLiveTileStore() = default;

// ---------------------------------------------------------------------------
// Producers

void LoudnessLiveTileStore::receiveFrame(const LoudnessFrame& frame) {
    renderQueue_.async(weakly(shared_from_this(), [frame](LoudnessLiveTileStore& store) { store.append(frame); }));
}

void LoudnessLiveTileStore::reset() {
    auto clearPublished = [](LoudnessLiveTileStore& store) {
        store.tileImages = TileImages{};
        store.firstTileIndex = 0;
        store.currentTileIndex = 0;
        store.currentTileProgress = 0.0;
        store.snapshotNowTimeSec = 0.0;
        store.snapshotWallClock = 0.0;
    };
    // At once, so the history empties without waiting for the render queue…
    Dispatch::main().async(weakly(shared_from_this(), clearPublished));
    renderQueue_.async(weakly(shared_from_this(), [clearPublished](LoudnessLiveTileStore& store) {
        store.frames_.clear();
        store.totalFramesSeen_ = 0;
        store.lastRenderHostTime_ = 0.0;
        // …and once more behind whatever frames were queued before the reset,
        // whose tiles and indices reach the main loop after the first clear.
        // Without this a tile of the old history could stay in tileImages.
        Dispatch::main().async(weakly(store.shared_from_this(), clearPublished));
    }));
}

// ---------------------------------------------------------------------------
// Settings

void LoudnessLiveTileStore::setRenderSize(double tileWidthPt, double heightPt) {
    const double widthPt = std::max(tileWidthPt, minRenderSizePt);
    const double newHeightPt = std::max(heightPt, minRenderSizePt);
    if (!std::isfinite(widthPt) || !std::isfinite(newHeightPt)) return;
    // Compared with the width the render queue last stored; the height follows
    // only when the width changes enough.
    const double currentWidthPt = renderWidthPt_.load(std::memory_order_acquire);
    if (!(std::abs(widthPt - currentWidthPt) > rerenderWidthChange * currentWidthPt)) return;
    renderQueue_.async(weakly(shared_from_this(), [widthPt, newHeightPt](LoudnessLiveTileStore& store) {
        store.renderSizePt_ = {widthPt, newHeightPt};
        store.renderWidthPt_.store(widthPt, std::memory_order_release);
        store.lastRenderHostTime_ = 0.0;
        store.rerenderAll();
    }));
}

template <typename T>
void LoudnessLiveTileStore::updateSetting(T LoudnessImageRenderer::Style::*field, T value) {
    renderQueue_.async(weakly(shared_from_this(), [field, value](LoudnessLiveTileStore& store) {
        if (store.style_.*field == value) return;
        store.style_.*field = value;
        store.lastRenderHostTime_ = 0.0;
        store.rerenderAll();
    }));
}

void LoudnessLiveTileStore::setPeakMode(PeakMode mode) { updateSetting(&LoudnessImageRenderer::Style::peakMode, mode); }

void LoudnessLiveTileStore::setShowShortTerm(bool show) { updateSetting(&LoudnessImageRenderer::Style::showShortTerm, show); }
void LoudnessLiveTileStore::setShowMomentary(bool show) { updateSetting(&LoudnessImageRenderer::Style::showMomentary, show); }
void LoudnessLiveTileStore::setShowLongTerm(bool show) { updateSetting(&LoudnessImageRenderer::Style::showLongTerm, show); }
void LoudnessLiveTileStore::setShowRMS(bool show) { updateSetting(&LoudnessImageRenderer::Style::showRMS, show); }
void LoudnessLiveTileStore::setShowPeakMarkers(bool show) {
    updateSetting(&LoudnessImageRenderer::Style::showPeakMarkers, show);
}

LoudnessImageRenderer::Style LoudnessLiveTileStore::renderStyle() {
    LoudnessImageRenderer::Style style;
    renderQueue_.sync([&] { style = style_; });
    return style;
}

void LoudnessLiveTileStore::setTileBackgroundColor(RgbColor color) {
    renderQueue_.async(weakly(shared_from_this(), [color](LoudnessLiveTileStore& store) {
        store.style_.backgroundColor = color;
        store.lastRenderHostTime_ = 0.0;
        store.rerenderAll();
    }));
}

// ---------------------------------------------------------------------------
// Render queue

void LoudnessLiveTileStore::append(const LoudnessFrame& frame) {
    const std::int64_t i = totalFramesSeen_++;
    const std::int64_t tile = i / framesPerTile;
    frames_[tile].push_back(frame);

    // From the first frame of the 21st tile on, the oldest tile goes.
    if (i >= framesPerTile * tilesKept) {
        const std::int64_t oldestKept = tile - (tilesKept - 1);
        std::erase_if(frames_, [oldestKept](const auto& entry) { return entry.first < oldestKept; });
    }

    const auto n = static_cast<std::int64_t>(frames_[tile].size());
    const double now = Clock::hostTime();
    // At most ten renders a second, but always at a tile's first frame (a new
    // tile appears) and its last (the finished tile is exact).
    if (now - lastRenderHostTime_ >= renderThrottleSeconds || n == 1 || n == framesPerTile) {
        lastRenderHostTime_ = now;
        renderCurrentAndFinaliseIfNeeded(tile);
    }

    // The first published tile moves on as soon as the current one is the
    // 20th, so that exactly 20 tiles are shown.
    const std::int64_t first = i < framesPerTile * (tilesKept - 1) ? 0 : tile - (tilesKept - 1);
    const double progress = static_cast<double>(n) / static_cast<double>(framesPerTile);
    const double nowTimeSec = static_cast<double>(totalFramesSeen_) * secondsPerFrame;
    Dispatch::main().async(
        weakly(shared_from_this(), [first, tile, progress, nowTimeSec, now](LoudnessLiveTileStore& store) {
            store.firstTileIndex = first;
            store.currentTileIndex = tile;
            store.currentTileProgress = progress;
            store.snapshotNowTimeSec = nowTimeSec;
            store.snapshotWallClock = now;
            const TileImages& images = store.tileImages.get();
            if (!images.empty() && images.begin()->first < first) {
                TileImages kept(images.lower_bound(first), images.end());
                store.tileImages = std::move(kept);
            }
        }));
}

void LoudnessLiveTileStore::renderCurrentAndFinaliseIfNeeded(std::int64_t tile) {
    const std::vector<LoudnessFrame>& bucket = frames_[tile];
    // A new tile has begun: close the previous one with a curve that runs to
    // its right edge and ends at the new tile's first value.
    if (bucket.size() == 1 && tile >= 1) {
        const auto previous = frames_.find(tile - 1);
        if (previous != frames_.end()) publishTileImage(tile - 1, renderTile(previous->second, bucket.front()));
    }
    publishTileImage(tile, renderTile(bucket, std::nullopt));
}

void LoudnessLiveTileStore::rerenderAll() {
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        std::optional<LoudnessFrame> boundary;
        const auto next = frames_.find(it->first + 1);
        if (next != frames_.end() && !next->second.empty()) boundary = next->second.front();
        publishTileImage(it->first, renderTile(it->second, boundary));
    }
}

std::shared_ptr<const Image> LoudnessLiveTileStore::renderTile(
    const std::vector<LoudnessFrame>& tileFrames, const std::optional<LoudnessFrame>& nextBoundaryFrame) const {
    return LoudnessImageRenderer::renderCGImage(tileFrames, nextBoundaryFrame, framesPerTile, renderSizePt_,
                                                screenScale_, style_);
}

void LoudnessLiveTileStore::publishTileImage(std::int64_t tile, std::shared_ptr<const Image> image) {
    if (!image) return;  // not even a 1 × 1 image could be made: keep what is shown
    Dispatch::main().async(
        weakly(shared_from_this(), [tile, image = std::move(image)](LoudnessLiveTileStore& store) mutable {
            TileImages images = store.tileImages.get();
            images[tile] = std::move(image);
            store.tileImages = std::move(images);
        }));
}

}  // namespace zorva
