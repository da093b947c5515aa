// The bar graph of the level meter: where levels sit on a bar and on the
// scale (through the recording canvas), the ballistics of the level bars,
// their peak-hold markers and clip indication, and the dynamic-range bars,
// on a manual clock.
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

// The marker holds the highest peak for 2.0 s after the last peak that
// reached it, then slides down until the peaks coming in stop it, and holds
// there while they last: a steady signal's marker stays at its peak.
TEST_F(VUBarTest, MarkerHoldsTheHighestPeakThenSlidesDownToThePeaksComingIn) {
    const double held = meterFraction(-10.0f), low = meterFraction(-30.0f);
    refresh(0, -160, -120);
    refresh(0.1, -160, -10.0f);
    EXPECT_DOUBLE_EQ(refresh(0.2, -160, -30.0f).marker, held);  // a lower peak leaves it
    EXPECT_DOUBLE_EQ(refresh(2.09, -160, -30.0f).marker, held);
    EXPECT_DOUBLE_EQ(refresh(2.1, -160, -30.0f).marker, held);  // the slide starts now
    EXPECT_NEAR(refresh(2.85, -160, -30.0f).marker, held / 2, 1e-9);
    // It would pass −30 dB at 3.1 s: the next refresh stops it there, not below.
    EXPECT_DOUBLE_EQ(refresh(3.2, -160, -30.0f).marker, low);
    EXPECT_DOUBLE_EQ(refresh(6.0, -160, -30.0f).marker, low);
    // A higher peak lifts it and holds it 2.0 s again, then it slides back.
    const double lifted = meterFraction(-20.0f);
    refresh(6.1, -160, -20.0f);
    EXPECT_DOUBLE_EQ(refresh(6.2, -160, -30.0f).marker, lifted);
    EXPECT_DOUBLE_EQ(refresh(8.09, -160, -30.0f).marker, lifted);
    EXPECT_NEAR(refresh(8.475, -160, -30.0f).marker, lifted * 0.75, 1e-9);
    EXPECT_DOUBLE_EQ(refresh(9.0, -160, -30.0f).marker, low);
}

// A steady tone, on a meter opened while it plays: the fill and the marker
// show its peak from the first refresh and keep showing it.
TEST_F(VUBarTest, ASteadySignalShowsItsPeakFromTheFirstRefresh) {
    const double peak = meterFraction(-20.0f);
    refresh(0, -20.0f, -20.0f);
    for (double t = 1.0 / 120; t < 8; t += 1.0 / 60) {
        const auto p = refresh(t, -20.0f, -20.0f);
        ASSERT_NEAR(p.fill, peak, 1e-9) << t;
        ASSERT_NEAR(p.marker, peak, 1e-9) << t;
    }
}

// On speech the display level falls slower than the marker slides: the
// marker rides the top of the fill, never below it, in the drawing too.
TEST_F(VUBarTest, MarkerNeverSitsBelowTheFill) {
    refresh(0, -6.0f, -6.0f);
    // The peaks drop away while the owner's display level stays up, then
    // the signal goes and the fill takes 0.45 s to come down.
    for (double t = 1.0 / 60; t < 4; t += 1.0 / 60) {
        const auto p = refresh(t, -6.0f, -30.0f);
        ASSERT_GE(p.marker, p.fill) << t;
    }
    EXPECT_DOUBLE_EQ(refresh(4.0, -6.0f, -30.0f).marker, meterFraction(-6.0f));
    for (double t = 4.0; t < 5; t += 1.0 / 120) {
        const auto p = refresh(t, -160, -120);
        ASSERT_GE(p.marker, p.fill) << t;
    }
    refresh(6.0, -12.0f, -30.0f);
    refresh(6.5, -6.0f, -30.0f);
    const auto p = refresh(9.0, -6.0f, -30.0f);
    ASSERT_EQ(p.marker, p.fill);
    onMain([&] {
        const RecordingCanvas rec = record(*bar);
        const auto markers = fillsOf(rec, VUBar::kMarkerColor);
        ASSERT_EQ(markers.size(), 1u);
        const auto clips = rec.ops(DrawOp::Kind::clip);
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_NEAR(markers[0]->bounds.midY(), clips[0]->bounds.y, 1e-9);  // on the fill's top edge
        EXPECT_NEAR(markers[0]->bounds.midY(), yOf(-6), 1e-9);
    });
}

// A master at full scale (0.0 dBFS sample peak) clips: the bar above the
// 0 dB mark turns red, with a glow at the onset, and stays lit for 2.0 s
// after the last over; the flash at +3 dB alone never lit for a clipped master.
TEST_F(VUBarTest, FullScaleLightsTheClipIndicationUntilTwoSecondsAfterTheLastOver) {
    refresh(0, -160, -120);
    EXPECT_FALSE(refresh(0.1, -0.01f, -0.01f).clipped);
    auto p = refresh(0.2, 0.0f, 0.0f);
    EXPECT_TRUE(p.clipped);
    EXPECT_EQ(onMain([&] { return bar->clipFlashStart(); }), kStart + 0.2);
    // The onset glows in one half-sine pulse of 0.35 s.
    EXPECT_NEAR(refresh(0.2 + 0.0875, 0.0f, 0.0f).flashAlpha, std::sin(std::numbers::pi / 4), 1e-9);
    EXPECT_DOUBLE_EQ(refresh(0.2 + 0.175, 0.0f, 0.0f).flashAlpha, 1.0);
    // A master that keeps clipping stays lit, without glowing again.
    for (double t = 0.6; t < 2.9; t += 0.1) {
        p = refresh(t, t < 2 ? 0.0f : 0.4f, t < 2 ? 0.0f : 0.4f);
        ASSERT_TRUE(p.clipped) << t;
        ASSERT_EQ(p.flashAlpha, 0) << t;
    }
    // The last over came at 2.8 s: lit until 4.8 s, whatever comes between.
    EXPECT_TRUE(refresh(3.0, -3.0f, -3.0f).clipped);
    EXPECT_TRUE(refresh(4.79, -3.0f, -3.0f).clipped);
    EXPECT_FALSE(refresh(4.8, -3.0f, -3.0f).clipped);
    // The next over glows again.
    refresh(5.0, 0.0f, 0.0f);
    EXPECT_EQ(onMain([&] { return bar->clipFlashStart(); }), kStart + 5.0);

    // Drawn from the top of the bar down to the 0 dB mark, the glow's halo
    // behind it, the white marker in front.
    refresh(5.175, 0.0f, 0.0f);
    onMain([&] {
        expectNearRect(bar->clipIndicationRect(), {0, 0, 7, yOf(0)});
        const RecordingCanvas rec = record(*bar);
        const auto glow = fillsOf(rec, VUBar::kClipColor.withAlpha(0.6));
        const auto lit = fillsOf(rec, VUBar::kClipColor);
        ASSERT_EQ(glow.size(), 1u);
        ASSERT_EQ(lit.size(), 1u);
        EXPECT_LT(glow[0], lit[0]);
        expectNearRect(glow[0]->bounds, {-3, -3, 13, yOf(0) + 6});
        expectNearRect(lit[0]->bounds, {0, 0, 7, yOf(0)});
        EXPECT_TRUE(rec.ops(DrawOp::Kind::beginLayer).empty());
        const auto marker = fillsOf(rec, VUBar::kMarkerColor);
        ASSERT_EQ(marker.size(), 1u);
        EXPECT_GT(marker[0], lit[0]);  // drawn later: ops are kept in order
        EXPECT_NEAR(marker[0]->bounds.midY(), yOf(0), 1e-9);
    });
}

TEST_F(VUBarTest, SignalGoneDropsTheMarkerInThreeTenthsAndLeavesAClipLit) {
    refresh(0, -160, -120);
    refresh(0.1, -160, 0.0f);
    auto p = refresh(0.2, -160, -40.0f);
    // A clip just before the signal stopped stays shown for its 2.0 s.
    EXPECT_TRUE(p.clipped);
    EXPECT_NEAR(refresh(0.35, -160, -40.0f).marker, meterFraction(0.0f) / 2, 1e-9);
    EXPECT_EQ(refresh(0.51, -160, -40.0f).marker, 0);
    EXPECT_TRUE(refresh(2.09, -160, -40.0f).clipped);
    EXPECT_FALSE(refresh(2.1, -160, -40.0f).clipped);
    // No hold comes back once the signal is gone.
    EXPECT_EQ(refresh(2.2, -160, -40.0f).marker, 0);
    EXPECT_EQ(refresh(4.0, -160, -120.0f).marker, 0);
}

// The range bar draws the crest readout's figures: the band from the RMS
// level to RMS + crest, in the readout's colour, from the first refresh (a
// meter opened on running audio shows it at once).
TEST_F(VUMeterViewTest, RangeBarShowsTheCrestFactorAsABandALineOrOnlyItsTrack) {
    struct Case {
        const char* what;
        float rmsDB, crestDB;
        double top;  // the band's top, dB; NaN: a line at the RMS level
    };
    const Case cases[] = {
        {"band of 14 dB, green", -20.0f, 14.0f, -6.0},
        {"band of 7 dB, orange", -20.0f, 7.0f, -13.0},
        {"band up to the top of the scale", -10.0f, 20.0f, 3.0},
        {"no crest: the RMS line, white at 50 %", -20.0f, kNone, NAN},
        {"crest 0: the RMS line, red", -10.0f, 0.0f, NAN},
        {"track only: RMS at −40 dB", -40.0f, 30.0f, NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Color color = dynamicRangeColor(c.crestDB);
        auto bar = placed(make<DRBar>(7.0), {7, kBarHeight});
        onMain([&] {
            bar->update(c.rmsDB, c.crestDB, kStart);
            // In front of the track (the meter's static layer):
            const RecordingCanvas rec = record(*bar);
            auto fills = rec.ops(DrawOp::Kind::fill);
            fills.insert(fills.begin(), nullptr);  // where the track is
            const double yR = yOf(c.rmsDB);
            if (c.rmsDB <= -40) {
                EXPECT_EQ(fills.size(), 1u);
            } else if (!std::isnan(c.top)) {
                const double yT = yOf(c.top);
                ASSERT_EQ(fills.size(), 3u);
                // The band from the RMS level up to the envelope, more opaque at the top.
                expectNearRect(fills[1]->bounds, {0, yT, 7, yR - yT});
                ASSERT_NE(fills[1]->gradient(), nullptr);
                EXPECT_EQ(fills[1]->gradient()->stops,
                          (std::vector<GradientStop>{{0, color.fading(0.55)}, {1, color.fading(0.95)}}));
                EXPECT_NEAR(fills[1]->gradient()->start.y, yR, 1e-9);  // from the bottom
                EXPECT_NEAR(fills[1]->gradient()->end.y, yT, 1e-9);
                // The envelope's top, a white line.
                EXPECT_EQ(fills[2]->color(), Color::white(0.9));
                expectNearRect(fills[2]->bounds, {0, yT - 1, 7, 2});
            } else {
                ASSERT_EQ(fills.size(), 2u);
                EXPECT_EQ(fills[1]->color(), color);
                expectNearRect(fills[1]->bounds, {0, yR - 0.75, 7, 1.5});
            }
        });
    }
}

// On speech the crest factor moves between the table's bands: the band is
// always in the colour of the number the readout shows (never a blend of two,
// which showed brown between red and green, salmon between red and none),
// while its geometry follows over 0.2 s.
TEST_F(VUMeterViewTest, RangeBandTakesEachCrestColourAtOnceAndMovesOverTwoTenths) {
    auto bar = placed(make<DRBar>(7.0), {7, kBarHeight});
    const float crests[] = {14.0f, 4.0f, kNone, 9.0f, 20.3f, 0.0f, 7.0f};
    onMain([&] {
        double t = kStart;
        bar->update(-20.0f, 14.0f, t);
        for (float crest : crests) {
            bar->update(-20.0f, crest, t += 0.1);
            for (double dt : {0.0, 0.05, 0.1, 0.19}) {
                bar->update(-20.0f, crest, t + dt);
                const Color shown = bar->presented().color;
                if (bar->presented().rms > 0) {
                    EXPECT_EQ(shown, dynamicRangeColor(crest)) << crest << " +" << dt;
                }
            }
            t += 0.19;
        }
        // Geometry: half way through its 0.2 s to a new crest factor.
        bar->update(-20.0f, 10.0f, t + 1);
        bar->update(-20.0f, 20.0f, t + 2);
        EXPECT_NEAR(bar->presentation(t + 2.1).top, (meterFraction(-10.0f) + meterFraction(0.0f)) / 2, 1e-9);
        EXPECT_DOUBLE_EQ(bar->presentation(t + 2.2).top, meterFraction(0.0f));
    });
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
        levels.peakPowerL = levels.peakPowerR = -3;  // the markers rise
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
