#pragma once
// Ten minutes of loudness history as a strip of pre-rendered 30-second tile
// images, so that the scrolling timeline only places bitmaps. Hop frames (one
// per 100 ms) are grouped 300 to a tile; the tile being filled is re-rendered
// at most ten times a second (plus at its first and last frame), and the
// previous tile once more when the next one begins, so that its curve runs
// to the right edge and joins the new tile. Twenty tiles are kept: the
// current one and the nineteen before it.
//
// Rendering and the frame history live on the store's render queue; the
// published values change on the main loop.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/FFTConfig.h"
#include "core/LoudnessImageRenderer.h"
#include "core/LoudnessMeter.h"
#include "platform/Dispatch.h"
#include "platform/Export.h"
#include "platform/Image.h"
#include "platform/Published.h"
#include "platform/ScreenScale.h"

namespace zorva {

class ZORVA_API LoudnessLiveTileStore final : public ObservableObject,
                                              public std::enable_shared_from_this<LoudnessLiveTileStore> {
public:
    static constexpr std::int64_t framesPerTile = 300;  // 30 s at 10 frames per second
    static constexpr std::int64_t tilesKept = 20;       // 600 s
    static constexpr double renderThrottleSeconds = 0.1;
    static constexpr double secondsPerFrame = 0.1;

    using TileImages = std::map<std::int64_t, std::shared_ptr<const Image>>;
    using TileSize = LoudnessImageRenderer::TileSize;

    // Queued work holds the store weakly, so it lives in a std::shared_ptr.
    // screenScale is the tiles' pixels per point (below 1 renders at 1).
    static std::shared_ptr<LoudnessLiveTileStore> create(RgbColor tileBackgroundColor,
                                                         double screenScale = mainScreenScale());
    ~LoudnessLiveTileStore();
    LoudnessLiveTileStore(const LoudnessLiveTileStore&) = delete;
    LoudnessLiveTileStore& operator=(const LoudnessLiveTileStore&) = delete;

    // Main loop only: assigned and read there.
    Published<TileImages> tileImages{{}, this};           // keys ≥ firstTileIndex
    Published<std::int64_t> firstTileIndex{0, this};      // oldest tile kept
    Published<std::int64_t> currentTileIndex{0, this};    // tile being filled
    Published<double> currentTileProgress{0.0, this};     // frames in it / 300, in (0, 1]
    Published<double> snapshotNowTimeSec{0.0, this};      // audio time of the newest frame
    Published<double> snapshotWallClock{0.0, this};       // host time when it was appended

    // Any thread; returns at once.
    void receiveFrame(const LoudnessFrame& frame);
    void reset();

    // From the timeline (main loop). Sizes below 50 points become 50. Only a
    // width that differs from the current one by more than 10 % re-renders
    // the tiles, at the new size; a change of height alone does nothing.
    void setRenderSize(double tileWidthPt, double heightPt);

    // Any thread. Each re-renders every kept tile when the value changes.
    void setPeakMode(PeakMode mode);
    void setShowShortTerm(bool show);
    void setShowMomentary(bool show);
    void setShowLongTerm(bool show);
    void setShowRMS(bool show);
    void setShowPeakMarkers(bool show);
    // Re-renders every kept tile even when the colour is unchanged.
    void setTileBackgroundColor(RgbColor color);
    // Any thread but the render queue: the style the next render uses, once
    // every setting made before the call has taken effect (waits for them).
    LoudnessImageRenderer::Style renderStyle();

private:
    friend struct LoudnessLiveTileStoreTestAccess;

    LoudnessLiveTileStore(RgbColor tileBackgroundColor, double screenScale);

    // Render queue.
    void append(const LoudnessFrame& frame);
    void renderCurrentAndFinaliseIfNeeded(std::int64_t tile);
    void rerenderAll();
    std::shared_ptr<const Image> renderTile(const std::vector<LoudnessFrame>& tileFrames,
                                            const std::optional<LoudnessFrame>& nextBoundaryFrame) const;
    void publishTileImage(std::int64_t tile, std::shared_ptr<const Image> image);
    // Any thread: sets one style field on the render queue and re-renders
    // every kept tile when its value changes.
    template <typename T>
    void updateSetting(T LoudnessImageRenderer::Style::*field, T value);

    // Render queue only: render settings, frame history and throttle.
    TileSize renderSizePt_{1000.0, 500.0};
    double screenScale_;
    LoudnessImageRenderer::Style style_;  // peak mode, the five show flags, background
    std::map<std::int64_t, std::vector<LoudnessFrame>> frames_;
    double lastRenderHostTime_ = 0.0;  // 0 forces the next render
    std::int64_t totalFramesSeen_ = 0;

    // A copy of renderSizePt_.width for setRenderSize's comparison on the
    // calling thread; written on the render queue with renderSizePt_.
    std::atomic<double> renderWidthPt_{1000.0};

    // Declared last so that it is destroyed first: its thread is joined
    // before the history it works on goes away.
    SerialQueue renderQueue_;
};

}  // namespace zorva
