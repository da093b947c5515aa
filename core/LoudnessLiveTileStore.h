#pragma once
// Ten minutes of loudness history, and the 30-second tile images that let
// the scrolling timeline place bitmaps instead of drawing curves.
//
// The history is the frames themselves: one record of seven floats per
// 100 ms hop, 300 to a tile, the last 20 tiles (6000 frames, 164 KiB) in a
// ring that is written in place. Tile images are a picture of them, made
// only for a viewer: a view that shows the history holds a viewer (see
// addViewer) while it is on screen. When the first viewer comes, the tiles
// it can show are rendered; while any viewer is there, the tile being
// filled is re-rendered at most ten times a second (plus at its first and
// last frame), and the previous tile once more when the next one begins,
// so that its curve runs to the right edge and joins the new tile. When the
// last viewer goes, every image is dropped. With nobody looking nothing is
// rendered and no pixels are held; a view that comes later gets the same
// pictures as one that had been there all along.
//
// Threads. Frames, resets and settings come from any thread and are taken
// in at once under historyLock_ (held only to copy frames in or out, or to
// update a record); nothing wakes another thread for a frame unless a
// viewer is there. Rendering runs on the store's render queue, outside the
// lock, from a copy of the frames. The published values change on the main
// loop, which is told once for however many changes have gathered since it
// last took them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
    Published<TileImages> tileImages{{}, this};           // only while viewed; keys ≥ firstTileIndex
    Published<std::int64_t> firstTileIndex{0, this};      // oldest tile kept
    Published<std::int64_t> currentTileIndex{0, this};    // tile being filled
    Published<double> currentTileProgress{0.0, this};     // frames in it / 300, in (0, 1]
    Published<double> snapshotNowTimeSec{0.0, this};      // audio time of the newest frame
    Published<double> snapshotWallClock{0.0, this};       // host time when it was appended

    // Any thread; returns at once. Frames in the order they were measured.
    void receiveFrame(const LoudnessFrame& frame);
    void receiveFrames(std::span<const LoudnessFrame> frames);
    void reset();

    // Any thread. A viewer shows the newest `secondsShown` of the history
    // (infinity or NaN: all of it) for as long as the returned subscription
    // lives; the tiles that reach into that span (and the one before, for
    // a clock that trails the newest frame by a little) are rendered and
    // published in tileImages. Called on the main loop, the tiles it adds
    // are published before it returns, so that a view coming on screen
    // shows its history in its first frame; from elsewhere they follow from
    // the render queue. Dropping the last viewer drops every image.
    [[nodiscard]] Subscription addViewer(double secondsShown);
    std::size_t viewerCount() const;
    // Tile images rendered since the store was made: what a view costs, and
    // nothing while there is none.
    std::uint64_t tilesRendered() const;

    // From the timeline (main loop). Sizes below 50 points become 50. Only a
    // width that differs from the current one by more than 10 % re-renders
    // the tiles, at the new size; a change of height alone does nothing.
    void setRenderSize(double tileWidthPt, double heightPt);

    // Any thread. Each re-renders every viewed tile when the value changes.
    void setPeakMode(PeakMode mode);
    void setShowShortTerm(bool show);
    void setShowMomentary(bool show);
    void setShowLongTerm(bool show);
    void setShowRMS(bool show);
    void setShowPeakMarkers(bool show);
    // Re-renders every viewed tile even when the colour is unchanged.
    void setTileBackgroundColor(RgbColor color);
    // Any thread: the style the next render uses.
    LoudnessImageRenderer::Style renderStyle() const;

private:
    friend struct LoudnessLiveTileStoreTestAccess;

    LoudnessLiveTileStore(RgbColor tileBackgroundColor, double screenScale);

    // The tiles a render pass draws, with copies of their frames.
    struct TileJob {
        std::int64_t tile = 0;
        std::vector<LoudnessFrame> frames;
        std::optional<LoudnessFrame> nextBoundaryFrame;  // a finished tile's: the next one's first frame
    };
    // What the main loop takes on its next turn.
    struct Outbox {
        bool clearImages = false;             // before the images below
        TileImages images;                    // new images by tile
        std::optional<std::int64_t> imagesFrom;  // images of older tiles go
        bool hasSnapshot = false;
        std::int64_t firstTile = 0;
        std::int64_t currentTile = 0;
        double progress = 0;
        double nowTimeSec = 0;
        double wallClock = 0;
    };

    // The tasks to queue once historyLock_ is released.
    struct Wakes {
        bool render = false;
        bool publish = false;
    };

    // historyLock_ held.
    std::int64_t currentTileLocked() const;
    std::int64_t oldestKeptTileLocked() const;
    std::int64_t oldestViewedTileLocked() const;
    std::span<const LoudnessFrame> tileFramesLocked(std::int64_t tile) const;
    // The published images are no picture of the frames any more.
    void invalidateImagesLocked();
    // Each returns whether its task is to be queued: at most one of each
    // waits at a time, and it takes everything gathered until it runs.
    bool requestRenderLocked();
    bool requestPublishLocked();
    void forgetImagesBelowLocked(std::int64_t tile);
    // historyLock_ released.
    void wake(Wakes wakes);
    template <typename T>
    void updateSetting(T LoudnessImageRenderer::Style::*field, T value);
    void removeViewer(std::uint64_t id);

    // Render queue.
    void renderPass();
    // Any thread: renders the images viewers lack (and the current tile when
    // due) and leaves them for the main loop; whether there were any.
    // requestPublish: queue the main loop's publish (else the caller, on the
    // main loop, publishes).
    bool renderMissingTiles(bool requestPublish);
    // Main loop.
    void publish();

    // Guarded by historyLock_: the frames, in a ring of tilesKept tiles;
    // frame i sits in slot i mod 6000, so tile k fills the 300 slots from
    // (k mod 20) · 300 on and is contiguous.
    mutable std::mutex historyLock_;
    std::vector<LoudnessFrame> ring_;
    std::int64_t totalFramesSeen_ = 0;  // since the last reset

    // Guarded by historyLock_: the render settings.
    TileSize renderSizePt_{1000.0, 500.0};
    const double screenScale_;
    LoudnessImageRenderer::Style style_;  // peak mode, the five show flags, background

    // Guarded by historyLock_: viewers, and which of their tiles have images.
    std::map<std::uint64_t, double> viewers_;  // id → seconds shown
    std::uint64_t lastViewerId_ = 0;
    // Bumped whenever the published images stop being a picture of the
    // frames under the settings (reset, a setting, the last viewer gone): a
    // render begun before then publishes nothing.
    std::uint64_t imageEpoch_ = 0;
    // Finished tiles whose final image (joined to the next tile) has been
    // published in this epoch: [finishedFrom_, finishedThrough_], empty
    // when finishedFrom_ > finishedThrough_.
    std::int64_t finishedFrom_ = 0;
    std::int64_t finishedThrough_ = -1;
    bool currentImageValid_ = false;  // the current tile has an image of this epoch
    // The throttle: a frame that passes it (or a tile's first or last
    // frame) makes the current tile due; kept whether or not anyone looks,
    // so that a view that comes later renders in step with one that stayed.
    double lastRenderHostTime_ = 0.0;  // 0 lets the next frame through
    bool currentTileDue_ = false;
    bool renderRequested_ = false;  // a render pass is queued and has not begun
    std::uint64_t tilesRendered_ = 0;

    // Guarded by historyLock_.
    Outbox outbox_;
    bool publishRequested_ = false;  // a publish is queued on the main loop

    // Held for a whole render pass, taken before historyLock_.
    std::mutex renderLock_;

    // Declared last so that it is destroyed first: its thread is joined
    // before the history it works on goes away.
    SerialQueue renderQueue_;
};

}  // namespace zorva
