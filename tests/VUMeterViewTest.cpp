// The bar graph of the level meter: where levels sit on a bar and on the
// scale (through the recording canvas), the ballistics of the level bars,
// their peak-hold markers and clip flash, and the dynamic-range bars, on a
// manual clock with the hold and flash actions run by the main loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "TestSupport.h"
#include "embedded/Layout/VUMeterView.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/RecordingCanvas.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

constexpr double kStart = 1000.0;  // the manual clock's start, seconds
constexpr double kBarHeight = 430;  // 10 points per dB
constexpr float kNone = NAN;

// y of a level on a bar of kBarHeight: −40 dB at the bottom, +3 at the top.
double yOf(double dB) { return kBarHeight - 10 * (std::clamp(dB, -40.0, 3.0) + 40); }

// Rectangles equal but for rounding in the last bits.
void expectNearRect(const Rect& actual, const Rect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
    EXPECT_NEAR(actual.width, expected.width, 1e-9);
    EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

RecordingCanvas record(View& view) {
    RecordingCanvas rec;
    view.render(rec);
    return rec;
}

// The fills of one colour, in drawing order.
std::vector<const DrawOp*> fillsOf(const RecordingCanvas& rec, Color color) {
    std::vector<const DrawOp*> out;
    for (const DrawOp* op : rec.ops(DrawOp::Kind::fill))
        if (op->color() == color) out.push_back(op);
    return out;
}

class VUMeterViewTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setCurrent(clock); }
    void TearDown() override {
        onMain([&] { views.clear(); });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }
    // Moves the clock to `t` seconds after the start and lets every action
    // due by then run.
    void at(double t) {
        clock->set(kStart + t);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    template <class V>
    std::shared_ptr<V> placed(std::shared_ptr<V> view, Size size) {
        onMain([&] { view->place(Rect::fromSize(size)); });
        views.push_back(view);
        return view;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    std::vector<ViewPtr> views;  // main loop
};

class VUBarTest : public VUMeterViewTest {
protected:
    void SetUp() override {
        VUMeterViewTest::SetUp();
        bar = placed(make<VUBar>(VUMeterView::kBarWidth), {7, kBarHeight});
    }
    // A refresh `t` seconds after the start; what the bar shows then.
    VUBar::Presentation refresh(double t, float power, float peakPower) {
        at(t);
        return onMain([&] {
            bar->update(power, peakPower, kStart + t);
            return bar->presented();
        });
    }
    std::shared_ptr<VUBar> bar;
};

}  // namespace

TEST_F(VUMeterViewTest, LevelsArePlacedOnTheBarByOneRule) {
    struct Case {
        float dB;
        double y;  // top of the fill and centre of the marker
    };
    const Case cases[] = {
        {-41.0f, 430}, {-40.0f, 430}, {-20.0f, 230}, {0.0f, 30},
        {2.9f, 1.0},   {3.0f, 0},     {4.0f, 0},
        {kNone, 430},  // a level that is not a number shows no signal
    };
    onMain([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.dB);
            auto bar = make<VUBar>(7.0);
            bar->place({0, 0, 7, kBarHeight});
            bar->update(-160, -120, kStart);
            bar->update(c.dB, c.dB, kStart + 0.1);
            bar->update(c.dB, c.dB, kStart + 1.0);  // the rise has been drawn
            const RecordingCanvas rec = record(*bar);
            const auto clips = rec.ops(DrawOp::Kind::clip);
            const auto markers = fillsOf(rec, VUBar::kMarkerColor);
            if (c.y == kBarHeight) {
                // Nothing in front of the track.
                EXPECT_TRUE(rec.ops().empty());
                continue;
            }
            // The gradient fills the bar's shape, shown below the level.
            ASSERT_EQ(clips.size(), 1u);
            EXPECT_NEAR(clips[0]->bounds.y, c.y, 1e-5);  // 2.9f is a hair above 2.9
            EXPECT_NEAR(clips[0]->bounds.maxY(), kBarHeight, 1e-9);
            const DrawOp* gradient = nullptr;
            for (const DrawOp* op : rec.ops(DrawOp::Kind::fill))
                if (op->gradient()) gradient = op;
            ASSERT_NE(gradient, nullptr);
            EXPECT_EQ(gradient->bounds, (Rect{0, 0, 7, kBarHeight}));
            EXPECT_EQ(gradient->gradient()->stops, VUMeterView::gradient().stops);
            // Bottom to top: blue at the bottom edge, yellow at the top.
            EXPECT_EQ(gradient->gradient()->start, (Point{3.5, kBarHeight}));
            EXPECT_EQ(gradient->gradient()->end, (Point{3.5, 0}));
            ASSERT_EQ(markers.size(), 1u);
            EXPECT_NEAR(markers[0]->bounds.midY(), c.y, 1e-5);
            EXPECT_EQ(markers[0]->bounds.height, 2);
            EXPECT_EQ(markers[0]->bounds.width, 7);
        }
    });
}

TEST(VUMeterView, ScaleHasATickAtEveryWholeDBAndALabelEveryFive) {
    EXPECT_EQ(VUMeterView::labelText(0), "0");
    EXPECT_EQ(VUMeterView::labelText(3), "+3");
    EXPECT_EQ(VUMeterView::labelText(-35), "-35");
    onMain([&] {
        VUMeterView meter;
        // Two level bars, the range bars after 4 + 4, the scale after 4 more.
        EXPECT_EQ(meter.measure({std::nullopt, kBarHeight}), (Size{108, kBarHeight}));
        meter.place({0, 0, 108, kBarHeight});
        const double scaleX = 7 + 2 + 7 + 4 + 4 + 7 + 2 + 7 + 4;
        EXPECT_EQ(meter.scale().transformToRoot().apply(Point{0, 0}), (Point{scaleX, 0}));
        const RecordingCanvas rec = record(meter);

        // Behind everything, the tracks: the level bars' white at 8 %, the
        // range bars' at 6 %, rounded, over the whole height.
        const auto fills = rec.ops(DrawOp::Kind::fill);
        ASSERT_GE(fills.size(), 4u);
        const double trackX[] = {0, 9, 24, 33};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(fills[i]->bounds, (Rect{trackX[i], 0, 7, kBarHeight})) << i;
            EXPECT_EQ(fills[i]->color(), i < 2 ? VUBar::kTrackColor : DRBar::kTrackColor) << i;
            EXPECT_EQ(fills[i]->path, Path::roundedRect({0, 0, 7, kBarHeight}, 2).transformed(Affine::translation(trackX[i], 0))) << i;
        }

        // Short ticks from −39 up to +2, skipping the labelled values.
        const auto minor = fillsOf(rec, VUMeterView::kMinorMarkColor);
        ASSERT_EQ(minor.size(), 34u);
        std::vector<double> minorDB;
        for (const DrawOp* op : minor) {
            EXPECT_EQ(op->bounds.size(), (Size{6, 1}));
            EXPECT_DOUBLE_EQ(op->bounds.midX(), scaleX + 3);
            minorDB.push_back(std::round(-40 + (kBarHeight - op->bounds.midY()) / 10));
            EXPECT_NEAR(op->bounds.midY(), yOf(minorDB.back()), 1e-9);
        }
        std::vector<double> expectedMinor;
        for (int dB = -39; dB <= 2; ++dB)
            if (dB % 5 != 0) expectedMinor.push_back(dB);
        EXPECT_EQ(minorDB, expectedMinor);

        // Long ticks with their labels, from 0 down; none at +3 or −40.
        const auto major = fillsOf(rec, VUMeterView::kMajorMarkColor);
        const std::vector<std::string> labels{"0", "-5", "-10", "-15", "-20", "-25", "-30", "-35"};
        EXPECT_EQ(rec.texts(), labels);
        ASSERT_EQ(major.size(), labels.size());
        for (size_t i = 0; i < labels.size(); ++i) {
            SCOPED_TRACE(labels[i]);
            const double y = yOf(-5.0 * double(i));
            EXPECT_EQ(major[i]->bounds.size(), (Size{16, 1}));
            EXPECT_DOUBLE_EQ(major[i]->bounds.midX(), scaleX + 8);
            EXPECT_NEAR(major[i]->bounds.midY(), y, 1e-9);
            const DrawOp* label = rec.findText(labels[i]);
            EXPECT_NEAR(label->bounds.midX(), scaleX + 33, 1e-9);
            EXPECT_NEAR(label->bounds.midY(), y, 1e-9);
            EXPECT_EQ(label->textStyle.size, 13);
            EXPECT_TRUE(label->textStyle.monospacedDigits);
            EXPECT_EQ(label->color(), Color::white());
        }
        for (const DrawOp* op : minor) EXPECT_GT(op->bounds.midY(), 0);
        for (const DrawOp* op : minor) EXPECT_LT(op->bounds.midY(), kBarHeight);
    });
}

TEST(VUMeterView, CrestFactorColours) {
    const Color red = Color::rgb(0.95, 0.30, 0.30), orange = Color::rgb(1.00, 0.62, 0.22),
                yellow = Color::rgb(0.95, 0.85, 0.30), green = Color::rgb(0.35, 0.92, 0.55);
    struct Case {
        float crestDB;
        Color color;
    };
    const Case cases[] = {{kNone, Color::white(0.5)}, {0.0f, red},     {5.99f, red},     {6.0f, orange},
                          {7.99f, orange},             {8.0f, yellow}, {10.99f, yellow}, {11.0f, green},
                          {40.0f, green}};
    for (const auto& c : cases) EXPECT_EQ(dynamicRangeColor(c.crestDB), c.color) << c.crestDB;
}

TEST_F(VUBarTest, AFallingLevelTakesFortyFiveHundredthsOfASecondAndARiseShowsAtOnce) {
    const double top = meterFraction(0.0f), low = meterFraction(-20.0f);
    refresh(0, -160, -120);  // first display: recorded only
    EXPECT_EQ(refresh(0.5, -160, -120).fill, 0);
    // A rise: drawn within one 120 Hz frame.
    refresh(1.0, 0.0f, -120);
    EXPECT_NEAR(refresh(1.0 + 1.0 / 120, 0.0f, -120).fill, top, 1e-9);
    // A fall: linear over 0.45 s.
    refresh(2.0, -20.0f, -120);
    EXPECT_NEAR(refresh(2.0 + 0.225, -20.0f, -120).fill, (top + low) / 2, 1e-9);
    EXPECT_GT(refresh(2.0 + 0.44, -20.0f, -120).fill, low);
    EXPECT_NEAR(refresh(2.0 + 0.45, -20.0f, -120).fill, low, 1e-9);
    // A rise in the middle of a fall continues from where the fill is drawn.
    refresh(3.0, -40.0f, -120);
    refresh(3.0 + 0.225, -10.0f, -120);
    EXPECT_NEAR(refresh(3.0 + 0.225 + 1.0 / 120, -10.0f, -120).fill, meterFraction(-10.0f), 1e-9);
}

TEST_F(VUBarTest, MarkerIsHeldTwoSecondsThenSlidesToTheBottomInOneAndAHalf) {
    const double held = meterFraction(-10.0f);
    refresh(0, -160, -120);
    refresh(0.1, -160, -10.0f);
    EXPECT_DOUBLE_EQ(refresh(0.2, -160, -30.0f).marker, held);  // a lower peak leaves it
    EXPECT_DOUBLE_EQ(refresh(2.09, -160, -30.0f).marker, held);
    EXPECT_DOUBLE_EQ(refresh(2.1, -160, -30.0f).marker, held);  // the slide starts now
    EXPECT_NEAR(refresh(2.85, -160, -30.0f).marker, held / 2, 1e-9);
    // A new rise lifts it and holds it for 2.0 s again.
    const double lifted = meterFraction(-20.0f);
    refresh(2.85, -160, -20.0f);
    EXPECT_DOUBLE_EQ(refresh(4.84, -160, -30.0f).marker, lifted);
    EXPECT_NEAR(refresh(5.6, -160, -30.0f).marker, lifted / 2, 1e-9);
    EXPECT_EQ(refresh(6.36, -160, -30.0f).marker, 0);
    // The earlier hold's release did not come back.
    EXPECT_EQ(refresh(8.0, -160, -30.0f).marker, 0);
}

TEST_F(VUBarTest, ClipFlashesOncePerRiseToThreeDecibels) {
    refresh(0, -160, -120);
    refresh(0.1, -160, 2.9f);
    EXPECT_FALSE(onMain([&] { return bar->clipFlashStart(); }));
    refresh(0.2, -160, 3.0f);
    EXPECT_EQ(onMain([&] { return bar->clipFlashStart(); }), kStart + 0.2);
    // A half-sine pulse of 0.35 s.
    EXPECT_NEAR(refresh(0.2 + 0.0875, -160, 3.0f).flashAlpha, std::sin(std::numbers::pi / 4), 1e-9);
    EXPECT_DOUBLE_EQ(refresh(0.2 + 0.175, -160, 3.0f).flashAlpha, 1.0);
    // Staying at or above the top does not start it again.
    refresh(0.4, -160, 4.0f);
    EXPECT_EQ(onMain([&] { return bar->clipFlashStart(); }), kStart + 0.2);
    EXPECT_EQ(refresh(0.56, -160, 4.0f).flashAlpha, 0);
    EXPECT_FALSE(onMain([&] { return bar->clipFlashStart(); }));  // cleared after 0.35 s
    // Down and up again: a second flash.
    refresh(0.6, -160, 0.0f);
    refresh(0.7, -160, 3.0f);
    EXPECT_EQ(onMain([&] { return bar->clipFlashStart(); }), kStart + 0.7);

    // Drawn at the top of the bar: a blurred red glow behind a red core.
    refresh(0.7 + 0.175, -160, 3.0f);
    onMain([&] {
        const RecordingCanvas rec = record(*bar);
        const auto layers = rec.ops(DrawOp::Kind::beginLayer);
        ASSERT_EQ(layers.size(), 1u);
        EXPECT_EQ(layers[0]->layer.blurRadius, 3);
        const auto red = [&](double alpha) {
            const DrawOp* found = nullptr;
            for (const DrawOp* op : rec.ops(DrawOp::Kind::fill))
                if (op->color() == Color::systemRed().withAlpha(alpha)) found = op;
            return found;
        };
        const DrawOp* glow = red(0.6);
        const DrawOp* core = red(1.0);
        ASSERT_TRUE(glow && core);
        EXPECT_EQ(glow->layerDepth, 1);
        EXPECT_EQ(glow->bounds, (Rect{-3, -5.5, 13, 11}));
        EXPECT_EQ(core->layerDepth, 0);
        EXPECT_EQ(core->bounds, (Rect{0, -2.5, 7, 5}));
    });
}

TEST_F(VUBarTest, SignalGoneClearsTheFlashAndDropsTheMarkerInThreeTenths) {
    refresh(0, -160, -120);
    refresh(0.1, -160, 3.0f);
    refresh(0.2, -160, -40.0f);
    EXPECT_FALSE(onMain([&] { return bar->clipFlashStart(); }));
    EXPECT_FALSE(onMain([&] { return bar->lastInputClipped(); }));
    EXPECT_EQ(refresh(0.2, -160, -40.0f).flashAlpha, 0);
    EXPECT_NEAR(refresh(0.35, -160, -40.0f).marker, 0.5, 1e-9);
    EXPECT_EQ(refresh(0.51, -160, -40.0f).marker, 0);
    // The cancelled hold does nothing when it would have run; a new clip
    // flashes afresh.
    EXPECT_EQ(refresh(2.2, -160, -40.0f).marker, 0);
    refresh(2.3, -160, 3.0f);
    EXPECT_EQ(onMain([&] { return bar->clipFlashStart(); }), kStart + 2.3);
}

TEST_F(VUMeterViewTest, RangeEnvelopeFallsToOneOverEInOnePointSixSecondsAtAnyRate) {
    const double loud = meterFraction(0.0f), quiet = meterFraction(-30.0f);
    // One bar refreshed 30 times a second, one 120 times; after one peak at
    // 0 dB the peak input stays near −30 dB (it changes by a hair each time,
    // as a real signal's does, so each refresh is an update).
    struct Run {
        int rate;
        std::shared_ptr<DRBar> bar;
        std::vector<double> tops;  // 0.4, 0.8 and 1.6 s after the peak
    };
    std::vector<Run> runs{{30, placed(make<DRBar>(7.0), {7, kBarHeight}), {}},
                          {120, placed(make<DRBar>(7.0), {7, kBarHeight}), {}}};
    onMain([&] {
        for (auto& run : runs) {
            run.bar->update(-30, -30, 10, kStart);
            run.bar->update(-30, 0.0f, 10, kStart + 0.01);  // instant attack
            EXPECT_DOUBLE_EQ(run.bar->topLevel(), loud);
            const std::vector<int> checkpoints{int(0.4 * run.rate), int(0.8 * run.rate), int(1.6 * run.rate)};
            for (int i = 1; i <= checkpoints.back(); ++i) {
                run.bar->update(-30, i % 2 ? -30.0f : -30.001f, 10, kStart + 0.01 + double(i) / run.rate);
                if (std::find(checkpoints.begin(), checkpoints.end(), i) != checkpoints.end())
                    run.tops.push_back(run.bar->topLevel());
            }
        }
    });
    ASSERT_EQ(runs[0].tops.size(), 3u);
    ASSERT_EQ(runs[1].tops.size(), 3u);
    EXPECT_NEAR(runs[0].tops[2], quiet + (loud - quiet) / std::numbers::e, 1e-4);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(runs[0].tops[i], runs[1].tops[i], 1e-4) << i;
}

TEST_F(VUMeterViewTest, RangeBarShowsABandALineOrOnlyItsTrack) {
    const Color orange = dynamicRangeColor(7.0f);
    struct Case {
        const char* what;
        float rmsDB;
        float peakDB;
    };
    const Case cases[] = {
        {"band: RMS below the envelope", -20.0f, 0.0f},
        {"line: RMS at or above the envelope", -10.0f, -20.0f},
        {"track only: RMS at −40 dB", -40.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bar = placed(make<DRBar>(7.0), {7, kBarHeight});
        onMain([&] {
            bar->update(c.rmsDB, -120, 7.0f, kStart);
            bar->update(c.rmsDB, c.peakDB, 7.0f, kStart + 0.01);
            bar->update(c.rmsDB, c.peakDB, 7.0f, kStart + 1.0);
            // In front of the track (the meter's static layer):
            const RecordingCanvas rec = record(*bar);
            auto fills = rec.ops(DrawOp::Kind::fill);
            fills.insert(fills.begin(), nullptr);  // where the track is
            const double yR = yOf(c.rmsDB), yT = yOf(c.peakDB);
            if (c.rmsDB <= -40) {
                EXPECT_EQ(fills.size(), 1u);
            } else if (c.rmsDB < c.peakDB) {
                ASSERT_EQ(fills.size(), 3u);
                // The band from the RMS level up to the envelope, more opaque at the top.
                expectNearRect(fills[1]->bounds, {0, yT, 7, yR - yT});
                ASSERT_NE(fills[1]->gradient(), nullptr);
                EXPECT_EQ(fills[1]->gradient()->stops,
                          (std::vector<GradientStop>{{0, orange.withAlpha(0.55)}, {1, orange.withAlpha(0.95)}}));
                EXPECT_NEAR(fills[1]->gradient()->start.y, yR, 1e-9);  // from the bottom
                EXPECT_NEAR(fills[1]->gradient()->end.y, yT, 1e-9);
                // The envelope's top, a white line.
                EXPECT_EQ(fills[2]->color(), Color::white(0.9));
                expectNearRect(fills[2]->bounds, {0, yT - 1, 7, 2});
            } else {
                ASSERT_EQ(fills.size(), 2u);
                EXPECT_EQ(fills[1]->color(), orange);
                expectNearRect(fills[1]->bounds, {0, yR - 0.75, 7, 1.5});
            }
        });
    }
}

// A meter on screen whose inputs stand still marks nothing for redrawing; a
// change marks the bar it concerns, not the scale or the other bars.
TEST_F(VUMeterViewTest, OnlyWhatMovedIsRedrawn) {
    std::shared_ptr<VUMeterView> meter;
    std::unique_ptr<HeadlessPresenter> presenter;
    VUMeterView::Levels levels;
    levels.powerL = levels.peakPowerL = -6;
    levels.powerR = levels.peakPowerR = -9;
    levels.rmsDBL = -12, levels.rmsDBR = -15, levels.crestL = 6, levels.crestR = 6;
    onMain([&] {
        meter = make<VUMeterView>();
        presenter = std::make_unique<HeadlessPresenter>(meter, Size{108, kBarHeight});
        presenter->layoutIfNeeded();
        meter->update(levels, kStart);
        levels.peakPowerL = levels.peakPowerR = -3;  // marker and envelope rise
        meter->update(levels, kStart + 0.05);
        meter->update(levels, kStart + 1.0);
        presenter->takeDirtyRegion();
        // Settled: nothing moves.
        meter->update(levels, kStart + 1.1);
        EXPECT_TRUE(presenter->takeDirtyRegion().isEmpty());
        // The left RMS level moves: its range bar alone, from the next
        // refresh on, through the 0.2 s animation and no longer.
        levels.rmsDBL = -11;
        meter->update(levels, kStart + 1.2);
        const Rect rangeL = meter->rangeL()
                                .transformToRoot()
                                .apply(meter->rangeL().drawingBounds())
                                .intersect(Rect::fromSize(presenter->size()));
        for (double t : {1.3, 1.45}) {
            meter->update(levels, kStart + t);
            EXPECT_EQ(presenter->takeDirtyRegion(), rangeL) << t;
        }
        meter->update(levels, kStart + 1.6);
        EXPECT_TRUE(presenter->takeDirtyRegion().isEmpty());
        presenter.reset();
        meter.reset();
    });
}
