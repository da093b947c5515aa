// The scrolling loudness history: where tiles, gridlines, target lines, the
// fade and the scale land (through the recording canvas), the clock that runs
// on between frames and stops 2 s after the last one (on the manual clock,
// with the frame clock's ticks run by the main loop), and the render sizes it
// asks of the tile store.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <memory>
#include <vector>

#include "TestSupport.h"
#include "core/LoudnessLiveTimeline.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/RecordingCanvas.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;
using Timeline = LoudnessLiveTimeline;

namespace {

constexpr double kStart = 1000.0;  // the manual clock's start, seconds
// A view whose plot is 900 wide beside a 50-point scale, 430 high (10
// points per dB: y = 10 · (3 − v)).
constexpr Size kViewSize{950, 430};

std::shared_ptr<const Image> blankImage(int width, int height) {
    return Image::adopt(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
}

Timeline::Options plainOptions() {
    Timeline::Options o;
    o.secondsVisible = 60;
    o.leadingFadeWidth = 0;
    o.axisPosition = Timeline::AxisPosition::trailing;
    o.axisWidth = 50;
    return o;
}

// The dashed strokes (target lines), in drawing order.
std::vector<const DrawOp*> dashedStrokes(const RecordingCanvas& rec) {
    std::vector<const DrawOp*> out;
    for (const DrawOp* op : rec.ops(DrawOp::Kind::stroke))
        if (!op->stroke.dash.empty()) out.push_back(op);
    return out;
}

class LoudnessLiveTimelineTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setCurrent(clock); }
    void TearDown() override {
        onMain([&] {
            presenter.reset();
            timeline.reset();
        });
        store.reset();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }
    // Moves the clock to `t` seconds after the start and lets every timer
    // and task due by then run (the frame clock's ticks among them).
    void at(double t) {
        clock->set(kStart + t);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    // The timeline on screen in a headless window of its own.
    void show(Timeline::Options options, Size size = kViewSize) {
        onMain([&] {
            presenter.reset();
            timeline = make<Timeline>(store, options);
            presenter = std::make_unique<HeadlessPresenter>(timeline, size);
            presenter->layoutIfNeeded();
        });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    // A frame arriving now: the store's clock as its append publishes it.
    void frameArrives(double audioTimeSec) {
        onMain([&] {
            store->snapshotNowTimeSec = audioTimeSec;
            store->snapshotWallClock = Clock::hostTime();
        });
    }
    RecordingCanvas record() {
        return onMain([&] {
            RecordingCanvas rec;
            timeline->render(rec);
            return rec;
        });
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    std::shared_ptr<LoudnessLiveTileStore> store = LoudnessLiveTileStore::create({0, 0, 0, 0}, 1.0);
    std::shared_ptr<Timeline> timeline;              // main loop
    std::unique_ptr<HeadlessPresenter> presenter;  // main loop
};

}  // namespace

// plotW 900 and 60 s: 15 points a second, 450 a tile; at 75 s tile 2
// (60 … 90 s) starts 15 s before the right edge.
TEST_F(LoudnessLiveTimelineTest, TilesSitAtTheirTimePositions) {
    const auto g = Timeline::geometry(kViewSize, plainOptions());
    EXPECT_DOUBLE_EQ(g.plotWidth, 900);
    EXPECT_DOUBLE_EQ(g.pxPerSec, 15);
    EXPECT_DOUBLE_EQ(g.tileWidth, 450);
    EXPECT_DOUBLE_EQ(Timeline::tileX(2, 75, g), 675);

    show(plainOptions());
    onMain([&] {
        store->tileImages = LoudnessLiveTileStore::TileImages{{0, blankImage(450, 430)}, {2, blankImage(450, 430)}};
    });
    struct Case {
        double now;
        std::vector<double> xs;  // the tiles drawn, left edges
    };
    const Case cases[] = {
        {75, {-225, 675}},  // tile 0 still shows its last 15 s
        {105, {225}},       // tile 0 has scrolled out and is skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        frameArrives(c.now);
        const RecordingCanvas rec = record();
        const auto images = rec.ops(DrawOp::Kind::image);
        ASSERT_EQ(images.size(), c.xs.size());
        for (size_t i = 0; i < images.size(); ++i) {
            EXPECT_DOUBLE_EQ(images[i]->bounds.x, c.xs[i]);
            EXPECT_DOUBLE_EQ(images[i]->bounds.width, 450);
            EXPECT_DOUBLE_EQ(images[i]->bounds.height, 430);
        }
    }
}

TEST_F(LoudnessLiveTimelineTest, ClockRunsOnBetweenFramesForTwoSeconds) {
    struct Case {
        double snapshot, wallClock, host;
        double now;
    };
    const Case cases[] = {
        {12.0, 0.0, 500.0, 0.0},      // nothing received yet
        {12.0, 100.0, 100.0, 12.0},   // the frame's own moment
        {12.0, 100.0, 100.5, 12.5},   // running on
        {12.0, 100.0, 102.0, 14.0},   // the last moment it runs
        {12.0, 100.0, 102.5, 14.0},   // stopped
        {12.0, 100.0, 99.0, 12.0},    // a host time before the frame counts as none passed
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(Timeline::liveNowTime(c.snapshot, c.wallClock, c.host), c.now)
            << c.snapshot << " " << c.wallClock << " " << c.host;
}

// On screen, the plot follows the clock at every display frame while it
// runs; 2 s after the last frame it stops, and from then on nothing is
// redrawn until the store changes.
TEST_F(LoudnessLiveTimelineTest, ClockStopsTwoSecondsAfterTheLastFrameAndNothingIsRedrawn) {
    show(plainOptions());
    frameArrives(30);
    EXPECT_TRUE(onMain([&] { return timeline->isTicking(); }));
    at(1.0);
    EXPECT_DOUBLE_EQ(onMain([&] { return timeline->drawnTime(); }), 31.0);
    at(2.5);
    EXPECT_DOUBLE_EQ(onMain([&] { return timeline->drawnTime(); }), 32.0);
    at(2.6);
    EXPECT_FALSE(onMain([&] { return timeline->isTicking(); }));
    onMain([&] { presenter->takeDirtyRegion(); });
    at(10.0);
    EXPECT_FALSE(onMain([&] { return presenter->needsDisplay(); }));
    EXPECT_DOUBLE_EQ(onMain([&] { return timeline->presentTime(Clock::hostTime()); }), 32.0);

    // A new image of one tile redraws that tile's part of the plot only:
    // tile 1 (30 … 60 s) begins 2 s before the right edge.
    onMain([&] { store->tileImages = LoudnessLiveTileStore::TileImages{{1, blankImage(450, 430)}}; });
    EXPECT_EQ(onMain([&] { return presenter->takeDirtyRegion(); }), (Rect{870, 0, 30, 430}));

    // The next frame starts it again.
    frameArrives(30.1);
    EXPECT_TRUE(onMain([&] { return timeline->isTicking(); }));
}

// A frame that arrives behind the time already shown (after a stop, say)
// never moves the picture back: the shown time goes on at half speed until
// the audio has caught up. A reset of the store goes back to 0.
TEST_F(LoudnessLiveTimelineTest, HistoryNeverJumpsBackwardsButAResetStartsAgain) {
    show(plainOptions());
    frameArrives(30);
    at(3.0);  // stopped at 32 s
    const auto shown = [&] { return onMain([&] { return timeline->presentTime(Clock::hostTime()); }); };
    EXPECT_DOUBLE_EQ(shown(), 32.0);
    frameArrives(30.1);  // the transport plays on from 30.1 s
    EXPECT_DOUBLE_EQ(shown(), 32.0);
    double last = 32.0;
    for (int step = 1; step <= 60; ++step) {
        at(3.0 + 0.1 * step);
        frameArrives(30.1 + 0.1 * step);
        const double now = shown();
        EXPECT_GE(now, last) << step;
        last = now;
    }
    // Six seconds later the audio (36.1 s) has caught up with the picture.
    EXPECT_NEAR(last, 36.1, 1e-9);

    onMain([&] {
        store->snapshotNowTimeSec = 0.0;
        store->snapshotWallClock = 0.0;
    });
    EXPECT_DOUBLE_EQ(shown(), 0.0);
    frameArrives(0.1);
    EXPECT_NEAR(shown(), 0.1, 1e-12);
}

TEST_F(LoudnessLiveTimelineTest, FadeStopsFollowThePlotWidth) {
    struct Case {
        double fadeWidth, plotWidth;
        std::optional<Timeline::Fade> fade;
    };
    const Case cases[] = {
        {360, 900, Timeline::Fade{0.4, 0.2}},
        {360, 300, Timeline::Fade{1.0, 0.8}},
        {100, 1000, Timeline::Fade{0.1, 0.0}},
        {0, 900, std::nullopt},
        {-5, 900, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plotWidth);
        const auto fade = Timeline::fade(c.fadeWidth, c.plotWidth);
        ASSERT_EQ(fade.has_value(), c.fade.has_value());
        if (!fade) continue;
        EXPECT_NEAR(fade->end, c.fade->end, 1e-12);
        EXPECT_NEAR(fade->start, c.fade->start, 1e-12);
    }

    // Drawn: the tiles left of a at 35 %, through the mask over the ramp
    // a … f, the rest as they are; the target line in its colour at the
    // same opacities.
    auto options = plainOptions();
    options.leadingFadeWidth = 360;
    options.targets = {{-23.0f, Color::rgb(0.28, 0.62, 0.92), ""}};
    show(options);
    onMain([&] { store->tileImages = LoudnessLiveTileStore::TileImages{{0, blankImage(450, 430)}, {1, blankImage(450, 430)}}; });
    frameArrives(60);
    const RecordingCanvas rec = record();
    bool rampClipped = false;
    for (const DrawOp* op : rec.ops(DrawOp::Kind::clip)) rampClipped |= op->bounds == Rect{180, 0, 180, 430};
    EXPECT_TRUE(rampClipped);
    // One masked image per tile (the recording shows each as a masked layer).
    const auto layers = rec.ops(DrawOp::Kind::beginLayer);
    ASSERT_EQ(layers.size(), 2u);
    for (const DrawOp* layer : layers) {
        ASSERT_TRUE(layer->layer.mask.has_value());
        const LinearGradient& mask = *layer->layer.mask;
        EXPECT_EQ(mask.start, (Point{0, 0}));
        EXPECT_EQ(mask.end, (Point{900, 0}));
        ASSERT_EQ(mask.stops.size(), 4u);
        const double locations[] = {0, 0.2, 0.4, 1};
        const double opacities[] = {0.35, 0.35, 1, 1};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(mask.stops[i].location, locations[i], 1e-12);
            EXPECT_NEAR(mask.stops[i].color.alpha, opacities[i], 1e-12);
        }
    }
    EXPECT_DOUBLE_EQ(layers[0]->layer.bounds.x, 0);
    EXPECT_DOUBLE_EQ(layers[1]->layer.bounds.x, 450);
    int faint = 0, full = 0;
    for (const DrawOp* op : rec.ops(DrawOp::Kind::image)) (op->opacity == 0.35 ? faint : full) += 1;
    // Each zone draws both tiles (0 … 450 and 450 … 900), clipped to it.
    EXPECT_EQ(faint, 2);
    EXPECT_EQ(full, 4);

    const auto lines = dashedStrokes(rec);
    ASSERT_EQ(lines.size(), 1u);
    const LinearGradient* paint = lines[0]->gradient();
    ASSERT_NE(paint, nullptr);
    EXPECT_EQ(paint->stops[0].color, Color::rgb(0.28, 0.62, 0.92, 0.35));
    EXPECT_EQ(paint->stops[3].color, Color::rgb(0.28, 0.62, 0.92));
}

// y = H · (lufs − 3) / −43, at the top edge from +3 up, not clamped below.
TEST_F(LoudnessLiveTimelineTest, TargetLinesAreDashedAtTheirLoudness) {
    auto options = plainOptions();
    options.targets = {{-23.0f, Color::rgb(0.28, 0.62, 0.92), ""}, {5.0f, Color::rgb(1, 0.72, 0.18), ""}};
    options.customTarget = -60.0f;
    options.customTargetColor = Color::rgb(0.769, 0.545, 1.0);
    show(options);
    const RecordingCanvas rec = record();
    const auto lines = dashedStrokes(rec);
    ASSERT_EQ(lines.size(), 3u);
    const double ys[] = {260, 0, 630};  // the custom target comes last
    const Color colors[] = {options.targets[0].color, options.targets[1].color, options.customTargetColor};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(lines[i]->bounds.y, ys[i], 1e-4);
        EXPECT_DOUBLE_EQ(lines[i]->bounds.x, 0);
        EXPECT_DOUBLE_EQ(lines[i]->bounds.width, 900);
        EXPECT_EQ(lines[i]->color(), colors[i]);
        EXPECT_EQ(lines[i]->stroke.dash, (std::vector<double>{4, 3}));
        EXPECT_EQ(lines[i]->stroke.cap, LineCap::butt);
        EXPECT_DOUBLE_EQ(lines[i]->stroke.width, 1);
    }
}

// Eight gridlines across the plot; the scale's ticks and labels beside it,
// or none at all with AxisPosition::none, which gives the plot the width.
TEST_F(LoudnessLiveTimelineTest, GridAndScale) {
    struct Case {
        Timeline::AxisPosition axis;
        double plotX, plotWidth;
        double tickCenterX, labelCenterX;  // in the view
    };
    const Case cases[] = {
        {Timeline::AxisPosition::trailing, 0, 900, 904, 922},
        {Timeline::AxisPosition::leading, 50, 900, 46, 32},
        {Timeline::AxisPosition::none, 0, 950, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.axis));
        auto options = plainOptions();
        options.axisPosition = c.axis;
        show(options);
        const RecordingCanvas rec = record();
        const auto strokes = rec.ops(DrawOp::Kind::stroke);
        ASSERT_EQ(strokes.size(), 8u);
        for (size_t i = 0; i < 8; ++i) {
            const double v = Timeline::gridValues()[i];
            EXPECT_NEAR(strokes[i]->bounds.y, 10 * (3 - v), 1e-4);
            EXPECT_DOUBLE_EQ(strokes[i]->bounds.x, c.plotX);
            EXPECT_DOUBLE_EQ(strokes[i]->bounds.width, c.plotWidth);
            EXPECT_EQ(strokes[i]->color(), Color::white(0.1));
        }
        const auto texts = rec.texts();
        if (c.axis == Timeline::AxisPosition::none) {
            EXPECT_TRUE(texts.empty());
            EXPECT_TRUE(rec.ops(DrawOp::Kind::fill).empty());
            continue;
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"0", "-5", "-10", "-15", "-20", "-25", "-30", "-35"}));
        const DrawOp* label = rec.findText("-20");
        ASSERT_NE(label, nullptr);
        EXPECT_NEAR(label->bounds.x + label->bounds.width / 2, c.labelCenterX, 1e-9);
        EXPECT_NEAR(label->bounds.y + label->bounds.height / 2, 230, 1e-4);
        EXPECT_EQ(label->textStyle.size, TextStyle::kAxisLabelSize);
        EXPECT_TRUE(label->textStyle.monospacedDigits);
        const auto ticks = rec.ops(DrawOp::Kind::fill);
        ASSERT_EQ(ticks.size(), 8u);
        EXPECT_NEAR(ticks[4]->bounds.x + 2, c.tickCenterX, 1e-9);
        EXPECT_NEAR(ticks[4]->bounds.y + 0.5, 230, 1e-4);
        EXPECT_EQ(ticks[4]->color(), Color::white(0.18));
    }
}

// A view 1030 wide whose plot is 900 beside an 80-point label column and the
// 50-point scale; 446 high, 16 of them the time axis (10 points per dB over
// the plot: y = 10 · (3 − v)).
constexpr Size kLabelledSize{1030, 446};

Timeline::Options labelledOptions() {
    auto o = plainOptions();
    o.targetLabelWidth = 80;
    o.timeAxis = Timeline::TimeAxis::secondsAgo;
    o.timeAxisHeight = 16;
    return o;
}

// Each label starts 6 right of the plot, centred on its line while it has
// room; labels that would touch are pushed apart in line order, and kept
// within the plot's height; a label off its line gets a leader from the
// line's end. A line outside the plot has no label; without a column no
// line has one.
TEST_F(LoudnessLiveTimelineTest, TargetLabelsStandAtTheirLinesRightEnds) {
    const Color white = Color::white(), pink = Color::rgb(1, 0.4, 0.6), violet = Color::rgb(0.8, 0.5, 1);
    struct Line {
        float lufs;
        std::string label;
    };
    struct Case {
        const char* name;
        std::vector<Line> targets;
        std::optional<Line> custom;
        bool column;
    };
    const Case cases[] = {
        {"far apart", {{-23.0f, "EBU R128"}, {-5.0f, "Loud"}}, std::nullopt, true},
        {"close together", {{-14.0f, "Spotify"}, {-16.0f, "Apple Music"}}, Line{-15.0f, "Custom -15"}, true},
        {"at the top", {{3.0f, "Top"}, {2.9f, "Next"}}, std::nullopt, true},
        {"crowding the bottom", {{-39.0f, "A"}, {-39.5f, "B"}}, Line{-40.0f, "C"}, true},
        {"below the plot", {{-60.0f, "Gone"}}, Line{-30.0f, "Kept"}, true},
        {"no column", {{-23.0f, "EBU R128"}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = labelledOptions();
        if (!c.column) options.targetLabelWidth = 0;
        for (size_t i = 0; i < c.targets.size(); ++i)
            options.targets.push_back({c.targets[i].lufs, i == 0 ? white : pink, c.targets[i].label});
        if (c.custom) {
            options.customTarget = c.custom->lufs;
            options.customTargetColor = violet;
            options.customTargetLabel = c.custom->label;
        }
        const Size size = c.column ? kLabelledSize : Size{950, 446};
        const auto g = Timeline::geometry(size, options);
        ASSERT_DOUBLE_EQ(g.plotWidth, 900);
        ASSERT_DOUBLE_EQ(g.plotHeight, 430);
        const auto labels = onMain([&] { return Timeline::targetLabels(g, options); });
        show(options, size);
        const RecordingCanvas rec = record();

        std::vector<Line> lines = c.targets;
        if (c.custom) lines.push_back(*c.custom);
        std::vector<Timeline::TargetLabel> shown;
        for (const Line& line : lines) {
            const double y = Timeline::targetY(line.lufs, 430);
            const bool inPlot = y >= 0 && y <= 430;
            const DrawOp* text = rec.findText(line.label);
            EXPECT_EQ(text != nullptr, c.column && inPlot) << line.label;
            if (!text) continue;
            EXPECT_DOUBLE_EQ(text->bounds.x, 906) << line.label;
            EXPECT_GE(text->bounds.minY(), 0) << line.label;
            EXPECT_LE(text->bounds.maxY(), 430) << line.label;
            // Centred on its line unless it had to give way.
            const auto it = std::find_if(labels.begin(), labels.end(), [&](auto& l) { return l.text == line.label; });
            ASSERT_NE(it, labels.end());
            EXPECT_EQ(it->bounds, text->bounds);
            EXPECT_NEAR(it->lineY, y, 1e-9);
            shown.push_back(*it);
        }
        std::sort(shown.begin(), shown.end(), [](auto& a, auto& b) { return a.lineY < b.lineY; });
        size_t leaders = 0;
        for (size_t i = 0; i < shown.size(); ++i) {
            // In the order of their lines, apart by at least the gap.
            if (i > 0) {
                EXPECT_GE(shown[i].bounds.minY(), shown[i - 1].bounds.maxY() + Timeline::kTargetLabelGap - 1e-9);
            }
            leaders += std::abs(shown[i].bounds.midY() - shown[i].lineY) > 0.5;
        }
        if (std::string(c.name) == "far apart") {
            EXPECT_EQ(leaders, 0u);
            for (const auto& l : shown) EXPECT_NEAR(l.bounds.midY(), l.lineY, 1e-9);
        }
        if (std::string(c.name) == "close together") {
            EXPECT_GE(leaders, 1u);
        }
        // The leaders: solid strokes from the plot's edge at the line's y
        // into the label column (the time grid's last line stands at the
        // edge too, upright).
        size_t drawnLeaders = 0;
        for (const DrawOp* op : rec.ops(DrawOp::Kind::stroke))
            if (op->stroke.dash.empty() && op->bounds.minX() == 900 && op->bounds.width > 0) ++drawnLeaders;
        EXPECT_EQ(drawnLeaders, leaders);
    }
}

// The steps leave room for the labels; labels by how long ago stand still
// and end in "now" at the right edge; labels of the audio time move with it
// and begin no earlier than its start.
TEST_F(LoudnessLiveTimelineTest, TimeAxisTicksAndLabels) {
    struct StepCase {
        double pxPerSec, step;
    };
    for (const StepCase& c : {StepCase{100, 1}, StepCase{15, 5}, StepCase{7, 10}, StepCase{2, 30}, StepCase{0.5, 120},
                              StepCase{1e-4, 36000 * 16}})
        EXPECT_DOUBLE_EQ(Timeline::timeTickStep(c.pxPerSec), c.step) << c.pxPerSec;
    struct LabelCase {
        double seconds, step;
        Timeline::TimeAxis axis;
        const char* text;
    };
    using Axis = Timeline::TimeAxis;
    const LabelCase labelCases[] = {
        {0, 10, Axis::secondsAgo, "now"},       {-50, 10, Axis::secondsAgo, "-50 s"},
        {-120, 60, Axis::secondsAgo, "-2:00"},  {-3600, 600, Axis::secondsAgo, "-1:00:00"},
        {0, 5, Axis::sinceStart, "0:00"},       {90, 30, Axis::sinceStart, "1:30"},
        {3720, 600, Axis::sinceStart, "1:02:00"},
    };
    for (const auto& c : labelCases) EXPECT_EQ(Timeline::timeLabel(c.seconds, c.step, c.axis), c.text);

    // 900 points for 60 s: 15 a second, a tick every 5 s, a label at each.
    auto options = labelledOptions();
    const auto g = Timeline::geometry(kLabelledSize, options);
    const auto ago = onMain([&] { return Timeline::timeTicks(g, options, 1234.5); });
    ASSERT_EQ(ago.size(), 13u);
    for (size_t i = 0; i < ago.size(); ++i) {
        EXPECT_DOUBLE_EQ(ago[i].seconds, -60.0 + 5.0 * double(i));
        EXPECT_DOUBLE_EQ(ago[i].x, 900 + 15 * ago[i].seconds);
        EXPECT_FALSE(ago[i].text.empty());
        EXPECT_DOUBLE_EQ(ago[i].bounds.y, 433);  // under the plot and its ticks
        EXPECT_GE(ago[i].bounds.minX(), 0);
        EXPECT_LE(ago[i].bounds.maxX(), 900);
        if (i > 0) {
            EXPECT_GT(ago[i].bounds.minX(), ago[i - 1].bounds.maxX());
        }
    }
    EXPECT_EQ(ago.front().text, "-60 s");
    EXPECT_EQ(ago.back().text, "now");
    EXPECT_DOUBLE_EQ(ago.back().bounds.maxX(), 900);
    EXPECT_EQ(onMain([&] { return Timeline::timeTicks(g, options, 0.0); }), ago);

    options.timeAxis = Axis::sinceStart;
    struct SinceCase {
        double now;
        double first, last;  // the first and last ticks' times
    };
    for (const SinceCase& c : {SinceCase{75, 15, 75}, SinceCase{77.5, 20, 75}, SinceCase{12, 0, 10}}) {
        SCOPED_TRACE(c.now);
        const auto since = onMain([&] { return Timeline::timeTicks(g, options, c.now); });
        ASSERT_FALSE(since.empty());
        EXPECT_DOUBLE_EQ(since.front().seconds, c.first);
        EXPECT_DOUBLE_EQ(since.back().seconds, c.last);
        for (const auto& tick : since) EXPECT_DOUBLE_EQ(tick.x, 900 + 15 * (tick.seconds - c.now));
    }

    // Drawn: a faint vertical line over the plot at each tick, a tick and
    // its label under it; the gridlines and tiles keep to the plot's height.
    options = labelledOptions();
    show(options, kLabelledSize);
    onMain([&] { store->tileImages = LoudnessLiveTileStore::TileImages{{1, blankImage(450, 430)}}; });
    frameArrives(60);
    const RecordingCanvas rec = record();
    int verticals = 0;
    for (const DrawOp* op : rec.ops(DrawOp::Kind::stroke))
        if (op->bounds.width == 0 && op->bounds.height == 430) ++verticals;
    EXPECT_EQ(verticals, 13);
    const DrawOp* now = rec.findText("now");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->bounds, ago.back().bounds);
    ASSERT_EQ(rec.ops(DrawOp::Kind::image).size(), 1u);
    EXPECT_DOUBLE_EQ(rec.ops(DrawOp::Kind::image)[0]->bounds.height, 430);
    EXPECT_EQ(onMain([&] { return timeline->requestedRenderSize(); }), (LoudnessLiveTileStore::TileSize{450, 430}));
}

// The tile store is asked for one tile's width and the plot's height when
// the timeline appears and whenever either changes; the store then renders
// its tiles at that width.
TEST_F(LoudnessLiveTimelineTest, AsksTheStoreForTilesOfItsSize) {
    show(plainOptions());
    using TileSize = LoudnessLiveTileStore::TileSize;
    EXPECT_EQ(onMain([&] { return timeline->requestedRenderSize(); }), (TileSize{450, 430}));

    for (int i = 0; i < 10; ++i) store->receiveFrame(LoudnessFrame{});
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(onMain([&] { return store->tileImages.get().at(0)->width(); }), 450);

    struct Case {
        Size size;
        TileSize asked;
    };
    const Case cases[] = {
        {{650, 430}, {300, 430}},  // narrower: 600 of plot, 10 s a tile
        {{650, 200}, {300, 200}},  // lower
        {{650, 200}, {300, 200}},  // unchanged
    };
    for (const auto& c : cases) {
        onMain([&] {
            presenter->setSize(c.size);
            presenter->layoutIfNeeded();
        });
        EXPECT_EQ(onMain([&] { return timeline->requestedRenderSize(); }), c.asked);
    }
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(onMain([&] { return store->tileImages.get().at(0)->width(); }), 300);
}

// Tiles are made for the timeline while it is on screen, and only then: it
// holds a viewer of the seconds it shows, gets the tiles of that span at the
// size it asks for before its first frame is drawn, and lets them all go
// when it leaves the screen.
TEST_F(LoudnessLiveTimelineTest, TheStoreRendersTilesOnlyWhileTheTimelineIsOnScreen) {
    const auto keysAndWidths = [&] {
        std::vector<std::pair<std::int64_t, int>> out;
        for (const auto& [k, image] : store->tileImages.get()) out.emplace_back(k, image->width());
        return out;
    };
    for (int i = 0; i < 6000; ++i) store->receiveFrame(LoudnessFrame{});  // 600 s, with nobody looking
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(store->tilesRendered(), 0u);

    onMain([&] {
        timeline = make<Timeline>(store, plainOptions());
        presenter = std::make_unique<HeadlessPresenter>(timeline, kViewSize);
        presenter->layoutIfNeeded();
        // 540 … 600 s lie in tiles 18 and 19; 17 is kept for a clock a pixel behind.
        EXPECT_TRUE(timeline->isViewing());
        EXPECT_EQ(keysAndWidths(), (std::vector<std::pair<std::int64_t, int>>{{17, 450}, {18, 450}, {19, 450}}));
        RecordingCanvas rec;
        timeline->render(rec);
        EXPECT_EQ(rec.ops(DrawOp::Kind::image).size(), 2u);
    });
    EXPECT_EQ(store->tilesRendered(), 3u);

    // Twice the span: tiles half as wide, and the older ones it shows.
    onMain([&] {
        auto options = plainOptions();
        options.secondsVisible = 120;
        timeline->setOptions(options);
    });
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(onMain(keysAndWidths),
              (std::vector<std::pair<std::int64_t, int>>{{15, 225}, {16, 225}, {17, 225}, {18, 225}, {19, 225}}));
    EXPECT_EQ(store->viewerCount(), 1u);

    onMain([&] { presenter.reset(); });
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_FALSE(onMain([&] { return timeline->isViewing(); }));
    EXPECT_EQ(store->viewerCount(), 0u);
    EXPECT_TRUE(onMain([&] { return store->tileImages.get().empty(); }));
}
