#include "core/LoudnessLiveTileStore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>

#include "LoudnessTestSupport.h"
#include "TestSupport.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"

namespace zorva {

// Reads which tiles' frames the history holds.
struct LoudnessLiveTileStoreTestAccess {
    static std::vector<std::int64_t> frameTileKeys(LoudnessLiveTileStore& store) {
        std::lock_guard lock(store.historyLock_);
        std::vector<std::int64_t> keys;
        if (store.totalFramesSeen_ == 0) return keys;
        for (std::int64_t k = store.oldestKeptTileLocked(); k <= store.currentTileLocked(); ++k) {
            if (store.tileFramesLocked(k).empty()) break;
            keys.push_back(k);
        }
        return keys;
    }
    static const SerialQueue& renderQueue(const LoudnessLiveTileStore& store) { return store.renderQueue_; }
    // A render pass has been asked for and not begun.
    static bool renderAwaited(LoudnessLiveTileStore& store) {
        std::lock_guard lock(store.historyLock_);
        return store.renderRequested_;
    }
};

namespace {

using Access = LoudnessLiveTileStoreTestAccess;
using test::columnCentroid;
using test::flatFrame;
using test::onMain;
using TileImages = LoudnessLiveTileStore::TileImages;

constexpr RgbColor kClear{0, 0, 0, 0};

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> keys(static_cast<std::size_t>(last - first + 1));
    std::iota(keys.begin(), keys.end(), first);
    return keys;
}

constexpr double kWholeHistory = std::numeric_limits<double>::infinity();

// Same size, scale and pixels.
bool samePixels(const Image& a, const Image& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.scale() != b.scale()) return false;
    cairo_surface_t* sa = a.surface();
    cairo_surface_t* sb = b.surface();
    const unsigned char* pa = cairo_image_surface_get_data(sa);
    const unsigned char* pb = cairo_image_surface_get_data(sb);
    const int strideA = cairo_image_surface_get_stride(sa), strideB = cairo_image_surface_get_stride(sb);
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(pa + std::ptrdiff_t(y) * strideA, pb + std::ptrdiff_t(y) * strideB,
                        std::size_t(a.width()) * 4) != 0)
            return false;
    return true;
}

std::vector<std::int64_t> keysOf(const TileImages& tiles) {
    std::vector<std::int64_t> keys;
    for (const auto& entry : tiles) keys.push_back(entry.first);
    return keys;
}

// A store on a manual clock that stands still unless a test moves it, so
// only the first and last frame of a tile pass the render throttle. A viewer
// of the whole history looks at it throughout, so every kept tile has an
// image. Every tile image the main loop receives is logged by its tile index.
class TileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        store = LoudnessLiveTileStore::create(kClear, 1.0);
        attach(*store);
    }
    void TearDown() override {
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        subscription.reset();
        viewer.reset();
        store.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }

    void attach(LoudnessLiveTileStore& s) {
        viewer = s.addViewer(kWholeHistory);
        subscription = s.tileImages.observe([this, &s](const TileImages& next) {
            const TileImages& previous = s.tileImages.get();
            std::lock_guard lock(logMutex);
            for (const auto& [key, image] : next) {
                const auto old = previous.find(key);
                if (old == previous.end() || old->second != image) rendered.push_back(key);
            }
        });
    }

    // Queues `count` frames and waits until they are rendered and published.
    void feed(std::int64_t count, const std::function<LoudnessFrame(std::int64_t)>& frameAt) {
        for (std::int64_t k = 0; k < count; ++k) store->receiveFrame(frameAt(fed++));
        ASSERT_TRUE(Dispatch::waitUntilIdle(60.0));
    }
    void feedFlat(std::int64_t count, float lufs) {
        feed(count, [lufs](std::int64_t) { return flatFrame(lufs); });
    }

    std::vector<std::int64_t> takeRendered() {
        std::lock_guard lock(logMutex);
        return std::exchange(rendered, {});
    }
    TileImages images() { return onMain([&] { return store->tileImages.get(); }); }
    std::vector<std::int64_t> imageKeys() {
        std::vector<std::int64_t> keys;
        for (const auto& entry : images()) keys.push_back(entry.first);
        return keys;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<LoudnessLiveTileStore> store;
    Subscription viewer;
    Subscription subscription;
    std::mutex logMutex;
    std::vector<std::int64_t> rendered;  // tile indices, in the order their images arrived
    std::int64_t fed = 0;
};

// ---------------------------------------------------------------------------
// Appending frames

TEST_F(TileStoreTest, FirstFramePublishesATileAndTheClock) {
    EXPECT_EQ(Access::renderQueue(*store).label(), "zorva.loudness-tile-store");
    EXPECT_EQ(Access::renderQueue(*store).priority(), QueuePriority::utility);

    feedFlat(1, -20.0f);
    EXPECT_EQ(takeRendered(), std::vector<std::int64_t>{0});
    const TileImages tiles = images();
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles.at(0)->width(), 1000);
    EXPECT_EQ(tiles.at(0)->height(), 500);
    EXPECT_EQ(onMain([&] { return store->currentTileIndex.get(); }), 0);
    EXPECT_EQ(onMain([&] { return store->firstTileIndex.get(); }), 0);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->currentTileProgress.get(); }), 1.0 / 300);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->snapshotNowTimeSec.get(); }), 0.1);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->snapshotWallClock.get(); }), 1000.0);

    clock->advance(0.5);
    feedFlat(9, -20.0f);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->snapshotNowTimeSec.get(); }), 1.0);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->snapshotWallClock.get(); }), 1000.5);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->currentTileProgress.get(); }), 10.0 / 300);
}

// Frames 1 … 300 fill tile 0 (rendered at its first and last frame while the
// clock stands still); the 301st starts tile 1 and renders tile 0 once more
// with that frame as its boundary, so its curve now climbs to the new value at
// the right edge.
TEST_F(TileStoreTest, The301stFrameClosesTileZeroAndStartsTileOne) {
    // The momentary line alone, so a column's centre of ink is the curve's y.
    store->setShowShortTerm(false);
    store->setShowLongTerm(false);
    feedFlat(299, -30.0f);
    feedFlat(1, -30.0f);
    EXPECT_EQ(takeRendered(), (std::vector<std::int64_t>{0, 0}));
    auto open = images().at(0);
    EXPECT_NEAR(columnCentroid(*open, 999), 500 * 33.0 / 43, 0.55);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->currentTileProgress.get(); }), 1.0);

    feedFlat(1, -10.0f);
    EXPECT_EQ(takeRendered(), (std::vector<std::int64_t>{0, 1}));
    const TileImages tiles = images();
    ASSERT_EQ(tiles.size(), 2u);
    // Tile 0: −30 across, arriving at −10 at its right edge.
    EXPECT_NEAR(columnCentroid(*tiles.at(0), 500), 500 * 33.0 / 43, 0.55);
    EXPECT_GT(tiles.at(0)->pixel(999, static_cast<int>(500 * 13.0 / 43)).alpha, 100);
    EXPECT_EQ(open->pixel(999, static_cast<int>(500 * 13.0 / 43)).alpha, 0);
    // Tile 1: one frame, a flat stub at −10 over the first ⌊1000/300⌋ + 1 points.
    EXPECT_NEAR(columnCentroid(*tiles.at(1), 1), 500 * 13.0 / 43, 0.55);
    EXPECT_TRUE(std::isnan(columnCentroid(*tiles.at(1), 10)));
    EXPECT_EQ(onMain([&] { return store->currentTileIndex.get(); }), 1);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->currentTileProgress.get(); }), 1.0 / 300);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->snapshotNowTimeSec.get(); }), 30.1);
}

// The current tile is rendered when 0.1 s have passed since its last render,
// and always at its first and 300th frame.
TEST(TileStoreThrottle, RendersAtMostTenTimesASecondPlusFirstAndLastFrame) {
    struct Case {
        double stepSeconds;  // clock advance after each frame
        std::int64_t frames;
        std::size_t renders;
    };
    const Case cases[] = {
        {0.0, 300, 2},     // first and last frame only
        {0.06, 10, 5},     // frames 1, 3, 5, 7, 9
        {0.25, 10, 10},    // every frame
        {0.06, 300, 151},  // every other frame, plus the 300th
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stepSeconds << " s x " << c.frames);
        auto clock = std::make_shared<ManualClock>(1000.0);
        Clock::setCurrent(clock);
        auto store = LoudnessLiveTileStore::create(kClear, 1.0);
        store->setRenderSize(60, 50);  // small tiles: this case is about when, not what
        Subscription viewer = store->addViewer(kWholeHistory);
        std::atomic<std::size_t> renders{0};
        Subscription sub = store->tileImages.observe([&](const TileImages&) { ++renders; });
        for (std::int64_t k = 0; k < c.frames; ++k) {
            store->receiveFrame(flatFrame(-20.0f));
            ASSERT_TRUE(Dispatch::waitUntilIdle());
            clock->advance(c.stepSeconds);
        }
        EXPECT_EQ(renders.load(), c.renders);
        EXPECT_EQ(store->tilesRendered(), c.renders);
        sub.reset();
        viewer.reset();
        store.reset();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }
}

// Twenty tiles are kept: the 6001st frame (index 6000) starts tile 20 and
// drops tile 0, and from frame index 5700 on the first published tile is
// the current one minus 19.
TEST_F(TileStoreTest, KeepsTwentyTiles) {
    store->setRenderSize(60, 50);
    struct Step {
        std::int64_t totalFrames;
        std::int64_t current;
        std::int64_t first;
    };
    const Step steps[] = {
        {5700, 18, 0}, {5701, 19, 0}, {6000, 19, 0}, {6001, 20, 1}, {6301, 21, 2}, {6600, 21, 2}, {6601, 22, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.totalFrames);
        feedFlat(step.totalFrames - fed, -20.0f);
        EXPECT_EQ(onMain([&] { return store->currentTileIndex.get(); }), step.current);
        EXPECT_EQ(onMain([&] { return store->firstTileIndex.get(); }), step.first);
        EXPECT_EQ(imageKeys(), range(step.first, step.current));
        EXPECT_EQ(Access::frameTileKeys(*store), range(step.first, step.current));
    }
    // A setting change re-renders exactly the kept tiles, oldest first.
    takeRendered();
    store->setShowRMS(true);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(takeRendered(), range(3, 22));
}

// ---------------------------------------------------------------------------
// Settings

// Only a width change of more than 10 % re-renders, compared with the width
// last applied; sizes below 50 points become 50.
TEST_F(TileStoreTest, RenderSizeRerendersOnlyOnWidthChangesOverTenPercent) {
    feedFlat(301, -20.0f);
    struct Step {
        double width;
        double height;
        bool rerenders;
        int widthPx;  // of the tiles afterwards
        int heightPx;
    };
    const Step steps[] = {
        {1050, 200, false, 1000, 500},  // height alone and 5 % of width: nothing
        {1100, 500, false, 1000, 500},  // exactly 10 %
        {900, 500, false, 1000, 500},
        {1101, 300, true, 1101, 300},   // the height comes along with the width
        {1150, 300, false, 1101, 300},  // 4.5 % of the new width
        {1000, 500, false, 1101, 300},  // 9.2 % of 1101
        {990, 400, true, 990, 400},
        {20, 10, true, 50, 50},
        {std::numeric_limits<double>::quiet_NaN(), 500, false, 50, 50},
        {std::numeric_limits<double>::infinity(), 500, false, 50, 50},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.width << " x " << step.height);
        takeRendered();
        store->setRenderSize(step.width, step.height);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        EXPECT_EQ(takeRendered(), step.rerenders ? (std::vector<std::int64_t>{0, 1}) : std::vector<std::int64_t>{});
        for (const auto& [key, image] : images()) {
            EXPECT_EQ(image->width(), step.widthPx) << key;
            EXPECT_EQ(image->height(), step.heightPx) << key;
        }
    }
    // Later frames render at the size last applied.
    feedFlat(1, -20.0f);
    EXPECT_EQ(images().at(1)->width(), 50);
}

// Each setter re-renders every kept tile when its value changes, and nothing
// when it does not; the background colour always re-renders.
TEST_F(TileStoreTest, SettingChangesRerenderEveryTile) {
    feedFlat(301, -20.0f);
    using Setter = std::function<void(LoudnessLiveTileStore&)>;
    struct Case {
        const char* name;
        Setter apply;
        bool rerenders;
    };
    const Case cases[] = {
        {"RMS off (already off)", [](auto& s) { s.setShowRMS(false); }, false},
        {"RMS on", [](auto& s) { s.setShowRMS(true); }, true},
        {"RMS on again", [](auto& s) { s.setShowRMS(true); }, false},
        {"short-term on (already on)", [](auto& s) { s.setShowShortTerm(true); }, false},
        {"short-term off", [](auto& s) { s.setShowShortTerm(false); }, true},
        {"momentary off", [](auto& s) { s.setShowMomentary(false); }, true},
        {"long-term off", [](auto& s) { s.setShowLongTerm(false); }, true},
        {"markers off", [](auto& s) { s.setShowPeakMarkers(false); }, true},
        {"true peak (already)", [](auto& s) { s.setPeakMode(PeakMode::truePeak); }, false},
        {"sample peak", [](auto& s) { s.setPeakMode(PeakMode::sample); }, true},
        {"clear background again", [](auto& s) { s.setTileBackgroundColor(kClear); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        takeRendered();
        c.apply(*store);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        EXPECT_EQ(takeRendered(), c.rerenders ? (std::vector<std::int64_t>{0, 1}) : std::vector<std::int64_t>{});
    }
}

// What a re-render draws: the new settings, and for a finished tile the
// boundary frame of the next one.
TEST_F(TileStoreTest, RerenderedTilesShowTheNewSettingsAndKeepTheirBoundary) {
    feedFlat(300, -30.0f);
    feedFlat(1, -10.0f);
    store->setShowShortTerm(false);
    store->setShowLongTerm(false);
    store->setShowRMS(false);
    store->setTileBackgroundColor({0.0, 0.0, 0.0, 1.0});
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    const TileImages tiles = images();
    const Image& tile0 = *tiles.at(0);
    // Opaque black where nothing is drawn, the momentary line (orange) at −30,
    // and no short-term green anywhere in the column.
    EXPECT_EQ(tile0.pixel(500, 50), (Rgba8{0, 0, 0, 255}));
    bool green = false;
    for (int y = 0; y < tile0.height(); ++y) green = green || tile0.pixel(500, y).green > tile0.pixel(500, y).red;
    EXPECT_FALSE(green);
    const int lineRow = static_cast<int>(500 * 33.0 / 43);
    EXPECT_GT(tile0.pixel(500, lineRow).red, 100);
    // Still closed by frame 300: the line rises at the right edge.
    EXPECT_GT(tile0.pixel(999, static_cast<int>(500 * 13.0 / 43)).red, 100);
    EXPECT_EQ(tile0.pixel(999, lineRow).red, 0);
}

// A setting change also releases the throttle: the next frame renders even
// though the clock has not moved.
TEST_F(TileStoreTest, SettingChangeForcesTheNextRender) {
    feedFlat(2, -20.0f);
    EXPECT_EQ(takeRendered(), std::vector<std::int64_t>{0});
    store->setShowMomentary(false);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(takeRendered(), std::vector<std::int64_t>{0});
    feedFlat(1, -20.0f);
    EXPECT_EQ(takeRendered(), std::vector<std::int64_t>{0});
    feedFlat(1, -20.0f);
    EXPECT_EQ(takeRendered(), std::vector<std::int64_t>{});
}

TEST(TileStoreScale, TilesRenderAtTheScreenScaleButNeverBelowOne) {
    struct Case {
        double screenScale;
        int widthPx;
    };
    for (const Case& c : {Case{0.5, 1000}, Case{1.0, 1000}, Case{1.5, 1500}, Case{2.0, 2000}}) {
        SCOPED_TRACE(c.screenScale);
        auto store = LoudnessLiveTileStore::create(kClear, c.screenScale);
        Subscription viewer = store->addViewer(kWholeHistory);
        store->receiveFrame(flatFrame(-20.0f));
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        auto tile = onMain([&] { return store->tileImages.get().at(0); });
        EXPECT_EQ(tile->width(), c.widthPx);
        EXPECT_DOUBLE_EQ(tile->scale(), std::max(c.screenScale, 1.0));
    }
}

// ---------------------------------------------------------------------------
// Reset, threads and lifetime

TEST_F(TileStoreTest, ResetEmptiesTheHistoryAndStartsAgainAtTileZero) {
    feedFlat(301, -20.0f);
    store->reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_TRUE(images().empty());
    EXPECT_EQ(onMain([&] { return store->currentTileIndex.get(); }), 0);
    EXPECT_EQ(onMain([&] { return store->firstTileIndex.get(); }), 0);
    EXPECT_EQ(onMain([&] { return store->currentTileProgress.get(); }), 0.0);
    EXPECT_EQ(onMain([&] { return store->snapshotNowTimeSec.get(); }), 0.0);
    EXPECT_EQ(onMain([&] { return store->snapshotWallClock.get(); }), 0.0);
    EXPECT_TRUE(Access::frameTileKeys(*store).empty());

    feedFlat(1, -20.0f);
    EXPECT_EQ(imageKeys(), std::vector<std::int64_t>{0});
    EXPECT_DOUBLE_EQ(onMain([&] { return store->snapshotNowTimeSec.get(); }), 0.1);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->currentTileProgress.get(); }), 1.0 / 300);
}

// Frames still queued when reset() is called are rendered and published after
// the history was first cleared; once everything has run, none of them may be
// left behind (an old tile would otherwise sit in tileImages until the new
// history reached its index).
TEST_F(TileStoreTest, ResetWithFramesQueuedLeavesNothingOfTheOldHistory) {
    store->setRenderSize(60, 50);
    for (int k = 0; k < 1200; ++k) store->receiveFrame(flatFrame(-20.0f));
    store->reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle(60.0));
    EXPECT_TRUE(images().empty());
    EXPECT_EQ(onMain([&] { return store->currentTileIndex.get(); }), 0);
    EXPECT_EQ(onMain([&] { return store->snapshotNowTimeSec.get(); }), 0.0);
    EXPECT_TRUE(Access::frameTileKeys(*store).empty());
}

TEST_F(TileStoreTest, PublishedValuesChangeOnlyOnTheMainLoop) {
    std::atomic<int> offMain{0}, changes{0};
    auto check = [&] { (Dispatch::isMainThread() ? changes : offMain)++; };
    Subscription a = store->objectWillChange.subscribe(check);
    feedFlat(301, -20.0f);
    store->setShowRMS(true);
    store->setRenderSize(2000, 400);
    store->reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_GT(changes.load(), 0);
    EXPECT_EQ(offMain.load(), 0);
}

// Queued work holds the store weakly: dropping the last reference with frames
// and renders still queued ends the store without running them.
TEST(TileStoreLifetime, DroppingTheStoreWithWorkQueuedIsSafe) {
    auto store = LoudnessLiveTileStore::create(kClear, 2.0);
    std::weak_ptr<LoudnessLiveTileStore> weak = store;
    Subscription viewer = store->addViewer(kWholeHistory);
    for (int k = 0; k < 2000; ++k) store->receiveFrame(flatFrame(-20.0f));
    store->setShowRMS(true);
    store->reset();
    store.reset();
    viewer.reset();  // outlives the store: does nothing
    ASSERT_TRUE(Dispatch::waitUntilIdle(60.0));
    EXPECT_TRUE(weak.expired());
}

// ---------------------------------------------------------------------------
// Ten minutes of a programme, rendered through the store and laid out side by
// side as the timeline would, written as a PNG to look at.

// A song-like programme: silence, a quiet intro, verses, loud choruses that
// touch full scale, a breakdown, an outro and silence again.
std::vector<LoudnessFrame> programme(std::int64_t count) {
    struct Section {
        double untilSec;
        double lufs;  // short-term target; −120 is silence
    };
    const Section sections[] = {{4, -120},   {40, -24},  {100, -15}, {150, -9.5}, {200, -14.5}, {260, -9},
                                {300, -22},  {330, -26}, {390, -13}, {460, -8.5}, {530, -10},   {570, -18},
                                {588, -28},  {600, -120}};
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<LoudnessFrame> frames;
    std::vector<double> momentaryEnergy;
    double momentaryDrift = 0, energySum = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) * 0.1;
        double target = -120;
        for (const Section& s : sections)
            if (t < s.untilSec) {
                target = s.lufs;
                break;
            }
        momentaryDrift = 0.85 * momentaryDrift + 0.7 * noise(rng);
        const double momentary = target <= -100 ? -120.0 : target + momentaryDrift + 1.5 * std::sin(t * 2.1);
        const double energy = momentary <= -100 ? 0.0 : std::pow(10.0, momentary / 10.0);
        momentaryEnergy.push_back(energy);
        energySum += energy;
        double shortEnergy = 0;
        const std::size_t span = std::min<std::size_t>(30, momentaryEnergy.size());
        for (std::size_t k = momentaryEnergy.size() - span; k < momentaryEnergy.size(); ++k) shortEnergy += momentaryEnergy[k];
        shortEnergy /= 30.0;
        auto toLufs = [](double e) { return e > 0 ? 10.0 * std::log10(e) : -120.0; };
        LoudnessFrame f;
        f.momentaryLUFS = static_cast<float>(momentary);
        f.shortTermLUFS = static_cast<float>(std::max(toLufs(shortEnergy), -120.0));
        f.longTermLUFS = static_cast<float>(toLufs(energySum / static_cast<double>(i + 1)));
        f.rmsDBFS = momentary <= -100 ? -100.0f : static_cast<float>(momentary - 3.0 + 0.5 * noise(rng));
        const double crest = 10.0 + 1.2 * noise(rng);
        f.samplePeakDBFS = momentary <= -100 ? -200.0f : static_cast<float>(f.rmsDBFS + crest);
        f.truePeakDBTP = momentary <= -100 ? -200.0f : static_cast<float>(f.samplePeakDBFS + 0.3 + 0.2 * noise(rng));
        f.crestFactorDB = f.samplePeakDBFS - f.rmsDBFS;
        frames.push_back(f);
    }
    return frames;
}

TEST_F(TileStoreTest, TenMinuteHistoryAsPng) {
    constexpr double tileWidthPt = 96;
    constexpr double heightPt = 240;
    subscription.reset();
    store.reset();  // replaced by a store at scale 2, like a high-density screen
    store = LoudnessLiveTileStore::create(kClear, 2.0);
    attach(*store);
    store->setRenderSize(tileWidthPt, heightPt);
    store->setShowRMS(true);
    const auto frames = programme(6000);
    feed(6000, [&](std::int64_t i) { return frames[static_cast<std::size_t>(i)]; });
    const TileImages tiles = images();
    ASSERT_EQ(tiles.size(), 20u);

    // The strip on the card's dark background, with the timeline's gridlines.
    const int widthPx = static_cast<int>(tileWidthPt * 20 * 2), heightPx = static_cast<int>(heightPt * 2);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, widthPx, heightPx);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, 2, 2);
    cairo_set_source_rgb(cr, 0.082, 0.090, 0.106);
    cairo_paint(cr);
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.1);
    for (int v = 0; v >= -35; v -= 5) {
        const double y = heightPt * (v - 3) / -43.0;
        cairo_move_to(cr, 0, y);
        cairo_line_to(cr, tileWidthPt * 20, y);
    }
    cairo_stroke(cr);
    for (const auto& [key, image] : tiles) {
        cairo_save(cr);
        cairo_translate(cr, tileWidthPt * static_cast<double>(key), 0);
        cairo_scale(cr, 0.5, 0.5);
        cairo_set_source_surface(cr, image->surface(), 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    auto strip = Image::adopt(surface, 2.0);
    ASSERT_TRUE(strip);

    const std::filesystem::path dir = ZORVA_TEST_OUTPUT_DIR;
    std::filesystem::create_directories(dir);
    const auto path = dir / "loudness-history-10min.png";
    ASSERT_TRUE(strip->writePng(path.string()));
    EXPECT_GT(std::filesystem::file_size(path), 10000u);
    // The tiles join: at every seam the short-term line continues without a gap.
    for (std::int64_t k = 1; k < 20; ++k) {
        const int seam = static_cast<int>(tileWidthPt * 2 * static_cast<double>(k));
        EXPECT_FALSE(std::isnan(columnCentroid(*tiles.at(k - 1), tiles.at(k - 1)->width() - 1))) << k;
        bool drawn = false;
        for (int y = 0; y < heightPx; ++y) drawn = drawn || strip->pixel(seam - 1, y).green > 120;
        EXPECT_TRUE(drawn) << k;
    }
}


// ---------------------------------------------------------------------------
// Viewers: tiles are rendered only for a view that shows them

// A store on the manual clock, with small tiles and nobody looking yet.
class TileViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        store->setRenderSize(60, 50);
    }
    void TearDown() override {
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        store.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }
    void feedTo(std::int64_t totalFrames) {
        for (; fed < totalFrames; ++fed) store->receiveFrame(flatFrame(-20.0f));
        ASSERT_TRUE(Dispatch::waitUntilIdle(60.0));
    }
    std::vector<std::int64_t> imageKeys() { return keysOf(onMain([&] { return store->tileImages.get(); })); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<LoudnessLiveTileStore> store = LoudnessLiveTileStore::create(kClear, 1.0);
    std::int64_t fed = 0;
};

// With nobody looking, ten minutes and more of frames render nothing and
// hold no image, while the history and its clock go on. The first viewer
// gets the tiles it can show; when the last one goes, every image goes, and
// later frames render nothing again.
TEST_F(TileViewerTest, NothingIsRenderedOrHeldWithoutAViewer) {
    feedTo(6150);  // 615 s: tile 20 half full
    EXPECT_EQ(store->tilesRendered(), 0u);
    EXPECT_TRUE(imageKeys().empty());
    EXPECT_EQ(Access::frameTileKeys(*store), range(1, 20));
    EXPECT_DOUBLE_EQ(onMain([&] { return store->snapshotNowTimeSec.get(); }), 615.0);
    EXPECT_EQ(onMain([&] { return store->currentTileIndex.get(); }), 20);
    EXPECT_EQ(onMain([&] { return store->firstTileIndex.get(); }), 1);
    EXPECT_DOUBLE_EQ(onMain([&] { return store->currentTileProgress.get(); }), 0.5);

    // 60 s shown: 555 … 615 s lies in tiles 18 … 20, and 17 is kept for a
    // clock a pixel behind.
    Subscription viewer = store->addViewer(60);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(imageKeys(), range(17, 20));
    EXPECT_EQ(store->tilesRendered(), 4u);
    EXPECT_EQ(store->viewerCount(), 1u);

    viewer.reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_TRUE(imageKeys().empty());
    EXPECT_EQ(store->viewerCount(), 0u);
    feedTo(6600);
    EXPECT_EQ(store->tilesRendered(), 4u);
    EXPECT_TRUE(imageKeys().empty());
}

// A viewer holds images of the tiles that reach into its span (and one
// more) and no others: older ones go as the history moves on. Several
// viewers share the longest span; the longer one's going trims it back.
TEST_F(TileViewerTest, ImagesCoverTheLongestSpanShown) {
    Subscription minute = store->addViewer(60);
    struct Step {
        std::int64_t totalFrames;
        std::int64_t first, last;  // tiles with images
    };
    const Step steps[] = {
        {10, 0, 0},
        {900, 0, 2},     // 30 … 90 s: tile 1 under the left edge, 0 kept for the clock
        {1201, 1, 4},    // 60.1 … 120.1 s
        {6150, 17, 20},  // 555 … 615 s
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.totalFrames);
        feedTo(step.totalFrames);
        EXPECT_EQ(imageKeys(), range(step.first, step.last));
    }

    const std::uint64_t before = store->tilesRendered();
    Subscription fiveMinutes = store->addViewer(300);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(imageKeys(), range(9, 20));           // 315 … 615 s
    EXPECT_EQ(store->tilesRendered(), before + 8);  // only the tiles it adds
    Subscription everything = store->addViewer(kWholeHistory);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(imageKeys(), range(1, 20));

    everything.reset();
    fiveMinutes.reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(imageKeys(), range(17, 20));
    // Coming back, the longer span renders the tiles it had dropped.
    fiveMinutes = store->addViewer(300);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(imageKeys(), range(9, 20));
}

// A viewer that goes while its tiles are being rendered leaves nothing
// behind: the render under way publishes no image.
TEST(TileStoreViewers, AViewerGoingDuringARenderLeavesNoImage) {
    auto store = LoudnessLiveTileStore::create(kClear, 2.0);
    for (int k = 0; k < 6000; ++k) store->receiveFrame(flatFrame(-20.0f));
    for (int round = 0; round < 5; ++round) {
        Subscription viewer = store->addViewer(kWholeHistory);  // twenty tiles to render
        // Goes once the pass has begun, most likely while it draws the tiles.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Access::renderAwaited(*store) && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        viewer.reset();
        ASSERT_TRUE(Dispatch::waitUntilIdle(60.0));
        EXPECT_TRUE(onMain([&] { return store->tileImages.get().empty(); })) << round;
    }
    store.reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
}

// What a view opened late shows is what a view that had been there all
// along shows, pixel for pixel: the finished tiles (each closed by the next
// one's first frame), the tile being filled, settings changed while nobody
// looked, all after a reset. Two stores get the same frames and the same
// calls at the same moments; one is looked at throughout (over the
// timeline's 60 s, and a third over the whole history), the other only at
// the end. The clock stands still but for the last frame, so that both
// draw the current tile with every frame it has.
TEST(TileStoreViewers, AViewOpenedLateShowsTheSamePixelsAsOneThatStayed) {
    struct Case {
        double scale;
        std::int64_t framesAfterReset;
    };
    const Case cases[] = {
        {1.0, 3001},  // tile 10 has just begun: tile 9 closed by its first frame
        {2.0, 3001},
        {1.0, 4650},  // half a tile
        {2.0, 6000},  // twenty whole tiles
        {1.0, 6450},  // the oldest tiles gone
    };
    const auto frames = programme(6600);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", " << c.framesAfterReset << " frames");
        auto clock = std::make_shared<ManualClock>(1000.0);
        Clock::setCurrent(clock);
        std::shared_ptr<LoudnessLiveTileStore> late = LoudnessLiveTileStore::create(kClear, c.scale);
        std::shared_ptr<LoudnessLiveTileStore> stayed = LoudnessLiveTileStore::create(kClear, c.scale);
        std::shared_ptr<LoudnessLiveTileStore> whole = LoudnessLiveTileStore::create(kClear, c.scale);
        const std::shared_ptr<LoudnessLiveTileStore> all[] = {late, stayed, whole};
        Subscription stayedViewer = stayed->addViewer(60);
        Subscription wholeViewer = whole->addViewer(kWholeHistory);
        const auto each = [&](const std::function<void(LoudnessLiveTileStore&)>& call) {
            for (const auto& s : all) call(*s);
        };
        // The timeline's size at 60 s across a 900-point plot.
        each([](auto& s) { s.setRenderSize(450, 430); });
        for (std::int64_t i = 0; i < 700; ++i) each([&](auto& s) { s.receiveFrame(frames[std::size_t(i)]); });
        each([](auto& s) { s.setPeakMode(PeakMode::sample); });
        each([](auto& s) { s.reset(); });
        for (std::int64_t i = 0; i < c.framesAfterReset; ++i) {
            if (i == 400) each([](auto& s) { s.setShowRMS(true); });
            if (i == 2500) each([](auto& s) { s.setShowMomentary(false); });
            if (i == 2900) each([](auto& s) { s.setPeakMode(PeakMode::truePeak); });
            if (i == c.framesAfterReset - 1) clock->advance(0.1);
            each([&](auto& s) { s.receiveFrame(frames[std::size_t(i)]); });
        }
        ASSERT_TRUE(Dispatch::waitUntilIdle(120.0));
        EXPECT_EQ(late->tilesRendered(), 0u);

        Subscription lateViewer = late->addViewer(60);
        ASSERT_TRUE(Dispatch::waitUntilIdle(60.0));
        const TileImages lateTiles = onMain([&] { return late->tileImages.get(); });
        const TileImages stayedTiles = onMain([&] { return stayed->tileImages.get(); });
        const TileImages wholeTiles = onMain([&] { return whole->tileImages.get(); });
        const std::int64_t current = (c.framesAfterReset - 1) / 300;
        EXPECT_EQ(keysOf(lateTiles), keysOf(stayedTiles));
        EXPECT_EQ(lateTiles.rbegin()->first, current);
        EXPECT_EQ(lateTiles.at(current)->width(), int(450 * c.scale));
        for (const auto& [tile, image] : lateTiles) {
            SCOPED_TRACE(tile);
            ASSERT_TRUE(stayedTiles.contains(tile));
            EXPECT_TRUE(samePixels(*image, *stayedTiles.at(tile)));
            ASSERT_TRUE(wholeTiles.contains(tile));
            EXPECT_TRUE(samePixels(*image, *wholeTiles.at(tile)));
        }
        lateViewer.reset();
        stayedViewer.reset();
        wholeViewer.reset();
        late.reset();
        stayed.reset();
        whole.reset();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }
}

// Frames handed over in batches make the same history as frames handed
// over one by one: the same clock and indices, and the same tiles once a
// view comes, whether a batch stays inside a tile, crosses into the next or
// wraps the ring.
TEST(TileStoreBatches, ABatchOfFramesIsTheSameAsItsFramesOneByOne) {
    const auto frames = programme(6450);
    for (std::size_t batch : {std::size_t{3}, std::size_t{299}, std::size_t{301}, std::size_t{1000}, std::size_t{6450}}) {
        SCOPED_TRACE(batch);
        auto single = LoudnessLiveTileStore::create(kClear, 1.0);
        auto batched = LoudnessLiveTileStore::create(kClear, 1.0);
        for (auto* s : {single.get(), batched.get()}) s->setRenderSize(120, 60);
        for (const LoudnessFrame& f : frames) single->receiveFrame(f);
        for (std::size_t at = 0; at < frames.size(); at += batch)
            batched->receiveFrames(std::span(frames).subspan(at, std::min(batch, frames.size() - at)));
        Subscription a = single->addViewer(kWholeHistory);
        Subscription b = batched->addViewer(kWholeHistory);
        ASSERT_TRUE(Dispatch::waitUntilIdle(60.0));
        onMain([&] {
            EXPECT_EQ(batched->snapshotNowTimeSec.get(), single->snapshotNowTimeSec.get());
            EXPECT_EQ(batched->currentTileIndex.get(), 21);
            EXPECT_EQ(batched->firstTileIndex.get(), 2);
            EXPECT_EQ(batched->currentTileProgress.get(), single->currentTileProgress.get());
            const TileImages& expected = single->tileImages.get();
            const TileImages& got = batched->tileImages.get();
            EXPECT_EQ(keysOf(got), range(2, 21));
            ASSERT_EQ(keysOf(got), keysOf(expected));
            for (const auto& [tile, image] : got) EXPECT_TRUE(samePixels(*image, *expected.at(tile))) << tile;
        });
        a.reset();
        b.reset();
        single.reset();
        batched.reset();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
}

}  // namespace
}  // namespace zorva
