// The spectrum drawing: the display smoothing, the labels and read-out
// texts, the grid, bars and curve through the recording canvas, the tilt,
// the drawing with no data and in RMS mode, the cursor under the pointer
// through the window scale, and a change of sample rate.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "TestSupport.h"
#include "embedded/Spectrum/BarsSmoother.h"
#include "embedded/Spectrum/SpectrogramEngine.h"
#include "embedded/Spectrum/SpectrumSnapshotView.h"
#include "platform/Clock.h"
#include "platform/ui/Button.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/RecordingCanvas.h"
#include "platform/ui/ScaledRoot.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

using Bins = std::vector<float>;
constexpr float kInf = std::numeric_limits<float>::infinity();

// A view of the given size whose plot is plotW wide, at 48 kHz (2048 bins of
// 11.72 Hz), slope 0 unless set.
struct Fixture {
    std::shared_ptr<SpectrumSnapshotView> view = make<SpectrumSnapshotView>();
    SpectrumSnapshotView::Parameters params;

    explicit Fixture(double plotW = 600, double height = 300) {
        params.nyquistHz = 24000;
        params.maxFreq = 24000;
        params.slope = 0;
        params.fontSize = 10;  // label band 26
        params.dbFloor = -72;
        view->setParameters(params);
        view->place({0, 0, plotW + 52, height});
    }
    void set(const std::function<void(SpectrumSnapshotView::Parameters&)>& change) {
        change(params);
        view->setParameters(params);
    }
    double plotH() const { return view->layoutFor(view->size()).plotH; }
    double yOf(double dB) const { return 6 + plotH() * std::clamp(dB, double(params.dbFloor), 0.0) / params.dbFloor; }
    // Not inlined: GCC sees the copied recording state as uninitialised otherwise.
    [[gnu::noinline]] RecordingCanvas record() const {
        RecordingCanvas rec;
        view->render(rec);
        return rec;
    }
};

// The rectangles of a path made of rectangles, in order.
std::vector<Rect> rectsOf(const Path& path) {
    std::vector<Rect> out;
    std::vector<Point> points;
    for (const auto& e : path.elements()) {
        if (e.verb == Path::Verb::move) points = {e.points[0]};
        else if (e.verb == Path::Verb::line) points.push_back(e.points[0]);
        else if (e.verb == Path::Verb::close && points.size() == 4)
            out.push_back({points[0].x, points[0].y, points[2].x - points[0].x, points[2].y - points[0].y});
    }
    return out;
}

// The bars: the fill with the bar gradient (top opacity 0.9).
const DrawOp* barsOp(const RecordingCanvas& rec) {
    for (const DrawOp* op : rec.ops(DrawOp::Kind::fill))
        if (op->gradient() && op->gradient()->stops.front().color.alpha == SpectrumSnapshotView::kBarTopOpacity) return op;
    return nullptr;
}
const DrawOp* curveFillOp(const RecordingCanvas& rec) {
    for (const DrawOp* op : rec.ops(DrawOp::Kind::fill))
        if (op->gradient() && op->gradient()->stops.front().color.alpha == SpectrumSnapshotView::kCurveTopOpacity) return op;
    return nullptr;
}
std::vector<const DrawOp*> opsOfColor(const RecordingCanvas& rec, DrawOp::Kind kind, Color color) {
    std::vector<const DrawOp*> out;
    for (const DrawOp* op : rec.ops(kind))
        if (!op->gradient() && op->color() == color) out.push_back(op);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// BarsSmoother

TEST(BarsSmoother, FallsWithTheStoresTimeConstantWhateverTheTickRate) {
    // α 0.1 (smoothing 0.9): τ = −1 / (12 ln 0.9) ≈ 0.79 s.
    EXPECT_NEAR(BarsSmoother::timeConstantSeconds(0.1f), 0.7909, 1e-4);
    EXPECT_FLOAT_EQ(BarsSmoother::timeConstantSeconds(0.999f), 0.0120637f);
    EXPECT_FLOAT_EQ(BarsSmoother::timeConstantSeconds(1.0f), 0.0120637f);
    EXPECT_FLOAT_EQ(BarsSmoother::timeConstantSeconds(0.0f), BarsSmoother::timeConstantSeconds(0.001f));

    // A bar falling from 0 to −100 dB: one tick at 60 Hz moves it 2.1 % of
    // the way, at 120 Hz 1.05 %; over one second both arrive at the same place.
    const Bins top{0, 0, 0}, bottom{-100, -100, -100};
    float afterOneSecond[2];
    for (int k = 0; k < 2; ++k) {
        const int rate = k == 0 ? 60 : 120;
        BarsSmoother s;
        s.update(top, 10.0, 0.1f);
        s.update(bottom, 10.0 + 1.0 / rate, 0.1f);
        EXPECT_NEAR(-(*s.smoothed)[0], rate == 60 ? 2.085 : 1.048, 0.01) << rate;
        for (int i = 2; i <= rate; ++i) s.update(bottom, 10.0 + double(i) / rate, 0.1f);
        afterOneSecond[k] = (*s.smoothed)[0];
    }
    EXPECT_NEAR(afterOneSecond[0], -100 * (1 - std::exp(-1 / 0.7909)), 0.01);
    EXPECT_NEAR(afterOneSecond[0], afterOneSecond[1], 1e-3);
}

TEST(BarsSmoother, RisesAtOnceStartsAfreshAndEmpties) {
    BarsSmoother s;
    // The first target is taken as it is.
    s.update(Bins{-50, -60}, 0.0, 0.1f);
    EXPECT_EQ(*s.smoothed, (Bins{-50, -60}));
    EXPECT_EQ(s.lastTimestamp, 0.0);
    // A predecessor without time (0): the step is 1/120 s.
    s.update(Bins{-10, -100}, 7.0, 0.1f);
    const float w = float(1 - std::exp(-(1.0 / 120) / BarsSmoother::timeConstantSeconds(0.1f)));
    EXPECT_FLOAT_EQ((*s.smoothed)[0], -10);  // a rise shows at once
    EXPECT_FLOAT_EQ((*s.smoothed)[1], -60 + w * -40);
    EXPECT_EQ(s.lastTimestamp, 7.0);
    // A clock that steps back moves nothing.
    const Bins before = *s.smoothed;
    s.update(Bins{-10, -100}, 6.0, 0.1f);
    EXPECT_EQ(*s.smoothed, before);
    // Another length starts again from the target.
    s.update(Bins{-5, -6, -7}, 8.0, 0.1f);
    EXPECT_EQ(*s.smoothed, (Bins{-5, -6, -7}));
    // An absent or empty target empties the smoother.
    s.update(std::nullopt, 9.0, 0.1f);
    EXPECT_FALSE(s.smoothed);
    EXPECT_EQ(s.lastTimestamp, 0.0);
    s.update(Bins{1}, 9.0, 0.1f);
    s.update(Bins{}, 10.0, 0.1f);
    EXPECT_FALSE(s.smoothed);
}

// A value that is not finite (from a target that was not) takes the next
// target at once, where it used to stay in the bar for good.
TEST(BarsSmoother, ValuesThatAreNotFiniteLastOneUpdate) {
    for (float fault : {NAN, kInf, -kInf}) {
        SCOPED_TRACE(fault);
        BarsSmoother s;
        s.update(Bins{-50, -50}, 1.0, 0.1f);
        s.update(Bins{fault, -50}, 1.1, 0.1f);
        EXPECT_EQ((*s.smoothed)[1], -50);
        s.update(Bins{-60, -40}, 1.2, 0.1f);
        EXPECT_EQ(*s.smoothed, (Bins{-60, -40}));
        // As a first target too.
        BarsSmoother fresh;
        fresh.update(Bins{fault, fault}, 2.0, 0.1f);
        fresh.update(Bins{-30, -40}, 2.1, 0.1f);
        EXPECT_EQ(*fresh.smoothed, (Bins{-30, -40}));
        // And the fall goes on as it should.
        fresh.update(Bins{-60, -60}, 2.2, 0.1f);
        EXPECT_GT((*fresh.smoothed)[0], -60.0f);
        EXPECT_LT((*fresh.smoothed)[0], -30.0f);
    }
}

// A fall aims no lower than its floor: measured to the floor, it takes the
// time the smoothing gives, however far below the target lies.
TEST(BarsSmoother, AFallAimsNoLowerThanItsFloor) {
    const float tau = BarsSmoother::timeConstantSeconds(0.1f);
    const std::vector<float> floors{-84, -84, -std::numeric_limits<float>::infinity()};
    BarsSmoother s;
    s.update(Bins{-30, -90, -30}, 10.0, 0.1f, floors);
    for (int i = 1; i <= 60; ++i) s.update(Bins{-260, -260, -260}, 10.0 + i / 60.0, 0.1f, floors);
    // One second on: 63 % of the way from −30 to the floor of −84 …
    EXPECT_NEAR((*s.smoothed)[0], -84 + 54 * std::exp(-1 / tau), 0.01);
    // … a value under its floor stays (it never rises toward it) …
    EXPECT_EQ((*s.smoothed)[1], -90);
    // … and without a floor the fall runs toward −260 dB, past −84 within
    // a fifth of the time.
    EXPECT_LT((*s.smoothed)[2], -190);
    // A rise shows at once, and from under its floor too.
    s.update(Bins{-20, -85, -20}, 11.1, 0.1f, floors);
    EXPECT_EQ(*s.smoothed, (Bins{-20, -85, -20}));
    // Floors of another length bind nothing.
    s.update(Bins{-260, -260, -260}, 11.2, 0.1f, std::vector<float>{-84});
    EXPECT_LT((*s.smoothed)[0], -21.0f);
    EXPECT_LT((*s.smoothed)[1], -85.0f);
    // What is not finite lasts one update with floors as without.
    for (float fault : {NAN, kInf, -kInf}) {
        SCOPED_TRACE(fault);
        BarsSmoother f;
        f.update(Bins{fault, -50, -50}, 1.0, 0.1f, floors);
        f.update(Bins{-60, -40, -40}, 1.1, 0.1f, floors);
        EXPECT_EQ(*f.smoothed, (Bins{-60, -40, -40}));
    }
}

// ---------------------------------------------------------------------------
// Texts

TEST(SpectrumSnapshotView, LabelTexts) {
    struct Case {
        double hz;
        const char* band;
        const char* cursor;
    };
    const Case cases[] = {
        {20, "20", "20 Hz"},          {31.25, "31", "31 Hz"},        {31.5, "31", "32 Hz"},
        {62.5, "62", "63 Hz"},        {125, "125", "125 Hz"},        {999.6, "999", "1000 Hz"},
        {1000, "1k", "1.00 kHz"},     {1250, "1.2k", "1.25 kHz"},    {1500, "1.5k", "1.50 kHz"},
        {1600, "1.6k", "1.60 kHz"},   {2500, "2.5k", "2.50 kHz"},    {3150, "3.1k", "3.15 kHz"},
        {6300, "6.3k", "6.30 kHz"},   {12000, "12k", "12.0 kHz"},    {12500, "12k", "12.5 kHz"},
        {16000, "16k", "16.0 kHz"},   {22050, "22.1k", "22.1 kHz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        EXPECT_EQ(SpectrumSnapshotView::bandLabel(c.hz), c.band);
        EXPECT_EQ(SpectrumSnapshotView::cursorHzLabel(c.hz), c.cursor);
    }
    EXPECT_EQ(SpectrumSnapshotView::dbLabel(-3.54f), "-3.5 dB");
    EXPECT_EQ(SpectrumSnapshotView::dbLabel(-120.0f), "-120.0 dB");
    EXPECT_EQ(SpectrumSnapshotView::dbLabel(-120.01f), "\u2013\u221E dB");
    EXPECT_EQ(SpectrumSnapshotView::dbLabel(NAN), "\u2013\u221E dB");
    EXPECT_EQ(SpectrumSnapshotView::dbLabel(kInf), "\u2013\u221E dB");  // no reading, never "inf dB"
    EXPECT_EQ(SpectrumSnapshotView::dbLabel(-20.04f, SpectrumScale::dbfs), "-20.0 dBFS");
    EXPECT_EQ(SpectrumSnapshotView::dbLabel(-130.0f, SpectrumScale::dbfs), "\u2013\u221E dBFS");
}

TEST(SpectrumSnapshotView, LogInterpolateGapsFillsEveryMissingColumn) {
    struct Case {
        Bins in, out;
    };
    const Case cases[] = {
        {{-kInf, -10, -kInf, -kInf, -40, -kInf}, {-10, -10, -20, -30, -40, -40}},
        {{-5}, {-5}},
        {{-kInf, -kInf}, {-kInf, -kInf}},  // nothing finite: left as it is
        {{}, {}},
    };
    for (const auto& c : cases) {
        Bins columns = c.in;
        SpectrumSnapshotView::logInterpolateGaps(columns);
        EXPECT_EQ(columns, c.out);
    }
}

TEST(SpectrumSnapshotView, ReadoutClampsToThePlotAndReadsBandsOrTheAxis) {
    onMain([] {
        Fixture f;
        const Bins flat(2048, -60.0f);
        // The right margin reads the top band in bar mode…
        struct Case {
            const char* resolution;
            double x;
            double hz;
        };
        const Case cases[] = {
            {"1/3", 606, 20000},  // x clamped to the plot's right end
            {"1/3", 6, 20},
            {"1/1", 606, 16000},
            {"nonsense", 606, 20000},  // third octaves
            {"linear", 606, 24000},  // …and maxFreq in curve mode
            {"linear", 6, 20},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.resolution);
            f.set([&](auto& p) { p.resolutionRaw = c.resolution; });
            const auto r = f.view->readout(c.x, 600, flat);
            EXPECT_NEAR(r.hz, c.hz, 1e-6);
            EXPECT_FLOAT_EQ(r.db, -60.0f);
        }
        // Tilted by slope · log2(hz / 1000); without data: the axis and −160.
        f.set([](auto& p) {
            p.resolutionRaw = "linear";
            p.slope = 3;
        });
        EXPECT_NEAR(f.view->readout(606, 600, flat).db, -60 + 3 * std::log2(24.0), 1e-4);
        EXPECT_NEAR(f.view->readout(606, 600, std::nullopt).hz, 24000, 1e-6);
        EXPECT_EQ(f.view->readout(606, 600, std::nullopt).db, -160.0f);
        EXPECT_EQ(f.view->readout(606, 600, Bins{}).db, -160.0f);
    });
}

// ---------------------------------------------------------------------------
// Drawing

TEST(SpectrumSnapshotView, GridHasALineEvery12DBDownToTheFloor) {
    onMain([] {
        struct Case {
            float floor;
            std::vector<std::string> labels;
        };
        const Case cases[] = {
            {-90, {"0", "-12", "-24", "-36", "-48", "-60", "-72", "-84"}},
            {-96, {"0", "-12", "-24", "-36", "-48", "-60", "-72", "-84", "-96"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.floor);
            Fixture f;
            f.set([&](auto& p) { p.dbFloor = c.floor; });
            const auto rec = f.record();
            const auto lines = opsOfColor(rec, DrawOp::Kind::stroke, SpectrumSnapshotView::kGridLineColor);
            ASSERT_EQ(lines.size(), c.labels.size());
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const double y = f.yOf(-12.0 * double(i));
                EXPECT_EQ(lines[i]->bounds, (Rect{6, y, 600, 0}));
                EXPECT_EQ(lines[i]->stroke.width, 1);
                const DrawOp* label = rec.findText(c.labels[i]);
                ASSERT_NE(label, nullptr) << c.labels[i];
                EXPECT_NEAR(label->bounds.midX(), 652 - 23, 1e-9);
                EXPECT_NEAR(label->bounds.midY(), y, 1e-9);
                EXPECT_EQ(label->textStyle.color, SpectrumSnapshotView::kDbLabelColor);
                EXPECT_TRUE(label->textStyle.monospacedDigits);
            }
            // The last line is the plot bottom when the floor is a multiple of 12.
            if (c.floor == -96) {
                EXPECT_DOUBLE_EQ(lines.back()->bounds.y, 6 + f.plotH());
            }
        }
    });
}

TEST(SpectrumSnapshotView, BarSlotsAndWidthsFollowTheBandCount) {
    onMain([] {
        struct Case {
            const char* resolution;
            std::size_t bands;
            double barW;
            double inset;
        };
        const double slot6 = 600.0 / 61, slot24 = 600.0 / 246;
        const Case cases[] = {
            {"1/6", 61, slot6 - 2, 1},                          // gap ≥ 2: 1-point inset
            {"1/24", 246, slot24 * 0.75, slot24 * 0.125},        // gap 0.61: 75 % of the slot
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.resolution);
            Fixture f;
            f.set([&](auto& p) { p.resolutionRaw = c.resolution; });
            f.view->setBins(Bins(2048, -30.0f));
            f.view->tick(1.0);
            const auto rec = f.record();
            const DrawOp* bars = barsOp(rec);
            ASSERT_NE(bars, nullptr);
            const auto rects = rectsOf(bars->path);
            ASSERT_EQ(rects.size(), c.bands);
            const double slot = 600.0 / double(c.bands);
            for (std::size_t i : {std::size_t(0), c.bands / 2, c.bands - 1}) {
                EXPECT_NEAR(rects[i].x, 6 + c.inset + slot * double(i), 1e-9);
                EXPECT_NEAR(rects[i].width, c.barW, 1e-9);
                EXPECT_NEAR(rects[i].y, f.yOf(-30), 1e-9);
                EXPECT_NEAR(rects[i].maxY(), 6 + f.plotH(), 1e-9);
            }
            // One gradient from the plot top to its bottom for every bar.
            EXPECT_EQ(bars->gradient()->start, (Point{0, 6}));
            EXPECT_EQ(bars->gradient()->end, (Point{0, 6 + f.plotH()}));
            EXPECT_EQ(bars->gradient()->stops.back().color, SpectrumSnapshotView::kSpectrumColor.withAlpha(0.25));
            // Fine resolutions label one band per octave: 31.25 Hz … 16 kHz.
            std::vector<std::string> labels;
            for (const auto& t : rec.texts())
                if (t.find('-') == std::string::npos && t != "0") labels.push_back(t);
            EXPECT_EQ(labels, (std::vector<std::string>{"31", "62", "125", "250", "500", "1k", "2k", "4k", "8k", "16k"}));
        }
    });
}

TEST(SpectrumSnapshotView, TiltRaisesHighBandsAndLowersLowOnes) {
    onMain([] {
        Fixture f;
        f.set([](auto& p) {
            p.resolutionRaw = "1/1";
            p.slope = 3;
        });
        f.view->setBins(Bins(2048, -60.0f));
        f.view->tick(1.0);
        const auto rects = rectsOf(barsOp(f.record())->path);
        // 1/1 at 48 kHz: 31.25, 62.5, 125 … 16000 Hz.
        ASSERT_EQ(rects.size(), 10u);
        EXPECT_NEAR(rects[1].y, f.yOf(-72), 1e-4);  // 62.5 Hz: four octaves down
        EXPECT_NEAR(rects[5].y, f.yOf(-60), 1e-9);  // 1 kHz
        EXPECT_NEAR(rects[6].y, f.yOf(-57), 1e-4);  // 2 kHz
        // The curve tilts each bin the same way.
        f.set([](auto& p) { p.resolutionRaw = "linear"; });
        const auto& y = f.view->plot().curveY;
        ASSERT_EQ(y.size(), 600u);
        const auto column = [&](double hz) { return std::size_t(600 * f.view->uOf(hz)); };
        // A column shows its highest bin: tilted up to 1/50 octave more (0.05 dB).
        EXPECT_NEAR(y[column(1000)], f.yOf(-60), 0.2);
        EXPECT_NEAR(y[column(2000)], f.yOf(-57), 0.2);
    });
}

TEST(SpectrumSnapshotView, WithoutDataBarsHaveNoHeightAndTheCurveLiesFlat) {
    onMain([] {
        Fixture f;
        f.view->tick(1.0);
        const auto rec = f.record();
        const auto rects = rectsOf(barsOp(rec)->path);
        ASSERT_EQ(rects.size(), 31u);
        for (const Rect& r : rects) {
            EXPECT_DOUBLE_EQ(r.y, 6 + f.plotH());
            EXPECT_EQ(r.height, 0);
        }
        EXPECT_TRUE(opsOfColor(rec, DrawOp::Kind::fill, SpectrumSnapshotView::kPeakColor.withAlpha(0.9)).empty());

        f.set([](auto& p) { p.resolutionRaw = "linear"; });
        const auto curve = f.record();
        const auto strokes = opsOfColor(curve, DrawOp::Kind::stroke, SpectrumSnapshotView::kSpectrumColor);
        ASSERT_EQ(strokes.size(), 1u);
        EXPECT_EQ(strokes[0]->bounds, (Rect{6, 6 + f.plotH(), 599, 0}));
        ASSERT_NE(curveFillOp(curve), nullptr);
        EXPECT_EQ(curveFillOp(curve)->bounds.height, 0);
    });
}

TEST(SpectrumSnapshotView, PeaksShowInInstantaneousModeOnly) {
    onMain([] {
        for (const char* resolution : {"1/3", "linear"}) {
            SCOPED_TRACE(resolution);
            Fixture f;
            f.set([&](auto& p) { p.resolutionRaw = resolution; });
            f.view->setBins(Bins(2048, -50.0f));
            f.view->setRmsBins(Bins(2048, -40.0f));
            f.view->setPeakBins(Bins(2048, -20.0f));
            f.view->tick(1.0);
            const Color bar = SpectrumSnapshotView::kPeakColor.withAlpha(0.9);
            const Color line = SpectrumSnapshotView::kPeakColor.withAlpha(0.75);
            auto rec = f.record();
            if (f.view->drawsCurve()) {
                const auto peaks = opsOfColor(rec, DrawOp::Kind::stroke, line);
                ASSERT_EQ(peaks.size(), 1u);
                EXPECT_NEAR(peaks[0]->bounds.y, f.yOf(-20), 1e-4);
                EXPECT_NEAR(f.view->plot().curveY[300], f.yOf(-50), 1e-4);
            } else {
                const auto markers = opsOfColor(rec, DrawOp::Kind::fill, bar);
                ASSERT_EQ(markers.size(), 1u);
                const auto rects = rectsOf(markers[0]->path);
                ASSERT_EQ(rects.size(), 31u);
                EXPECT_NEAR(rects[10].y, f.yOf(-20) - 3, 1e-4);
                EXPECT_EQ(rects[10].height, 2);
            }

            // RMS: the power average, and no peaks although the store keeps them.
            f.set([](auto& p) { p.rmsMode = true; });
            f.view->tick(1.1);
            EXPECT_FALSE(f.view->peakSmoother().smoothed);
            rec = f.record();
            EXPECT_TRUE(opsOfColor(rec, DrawOp::Kind::fill, bar).empty());
            EXPECT_TRUE(opsOfColor(rec, DrawOp::Kind::stroke, line).empty());
            // The smoother takes the RMS array: a rise, shown at once.
            if (f.view->drawsCurve()) {
                EXPECT_NEAR(f.view->plot().curveY[300], f.yOf(-40), 1e-4);
            } else {
                EXPECT_NEAR(f.view->plot().barTop[10], f.yOf(-40), 1e-4);
            }

            // Back to INST: the peaks restart from the store's.
            f.set([](auto& p) { p.rmsMode = false; });
            f.view->tick(1.2);
            EXPECT_EQ(*f.view->peakSmoother().smoothed, Bins(2048, -20.0f));
        }
    });
}

// In a pause the bars sink to the plot bottom in the time the smoothing sets
// (from −30 dB to the floor of −72, aiming at −84: τ · ln(54 / 12)),
// whether the pause is digital silence (−260 dB a bin) or quiet noise; in
// bars and curve alike, and through the tilt.
TEST(SpectrumSnapshotView, InAPauseTheBarsFallAsTheSmoothingSays) {
    onMain([] {
        struct Case {
            float alpha;
            const char* resolution;
            float slope;
            float pauseDB;
        };
        const Case cases[] = {
            {0.5f, "1/3", 0, -260.206f}, {0.2f, "1/3", 0, -260.206f}, {0.1f, "1/3", 0, -260.206f},
            {0.1f, "1/3", 0, -100.0f},   {0.1f, "1/3", 3, -260.206f}, {0.1f, "linear", 0, -260.206f},
            {0.02f, "1/3", 0, -260.206f},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "α " << c.alpha << ", " << c.resolution << ", tilt " << c.slope
                                            << ", pause " << c.pauseDB);
            Fixture f;
            f.set([&](auto& p) {
                p.smoothingAlphaPerFFTFrame = c.alpha;
                p.resolutionRaw = c.resolution;
                p.slope = c.slope;
            });
            // Bins whose tilted level is −30 dB at 1 kHz (and, tilted, a
            // little more above and less below).
            f.view->setBins(Bins(2048, -30.0f));
            double t = 10.0;
            f.view->tick(t);
            f.view->setBins(Bins(2048, c.pauseDB));
            const auto top = [&] {
                const auto& plot = f.view->plot();
                return plot.curve ? plot.curveY[std::size_t(600 * f.view->uOf(1000))] : plot.barTop[17];
            };
            const double bottom = 6 + f.plotH();
            double reached = -1;
            for (int tick = 1; tick <= 60 * 40 && reached < 0; ++tick) {
                f.view->tick(t + tick / 60.0);
                if (top() >= bottom - 1e-9) reached = tick / 60.0;
            }
            const double expected = BarsSmoother::timeConstantSeconds(c.alpha) * std::log(54.0 / 12.0);
            EXPECT_NEAR(reached, expected, 1.5 / 60);
        }
    });
}

// An empty band's peak lies on the floor: no marker there, and no peak curve
// along the plot bottom; a peak above the floor keeps its marker.
TEST(SpectrumSnapshotView, APeakAtTheFloorMarksNothing) {
    onMain([] {
        Fixture f;
        Bins peaks(2048, -260.206f);
        // Bins 80 … 90 (938 … 1055 Hz): the 1 kHz band's peak at −20 dB.
        for (std::size_t k = 80; k <= 90; ++k) peaks[k] = -20;
        f.view->setBins(Bins(2048, -260.206f));
        f.view->setPeakBins(peaks);
        f.view->tick(1.0);
        const Color markerColor = SpectrumSnapshotView::kPeakColor.withAlpha(0.9);
        auto rec = f.record();
        const auto markers = opsOfColor(rec, DrawOp::Kind::fill, markerColor);
        ASSERT_EQ(markers.size(), 1u);
        const auto rects = rectsOf(markers[0]->path);
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_NEAR(rects[0].y, f.yOf(-20) - 3, 1e-4);
        EXPECT_NEAR(rects[0].x, f.view->plot().barX[17], 1e-9);
        // A peak exactly at the floor is empty too (shown as it is: the
        // smoother starts afresh after no peaks at all).
        f.view->setPeakBins(std::nullopt);
        f.view->tick(1.05);
        f.view->setPeakBins(Bins(2048, -72.0f));
        f.view->tick(1.1);
        rec = f.record();
        EXPECT_TRUE(opsOfColor(rec, DrawOp::Kind::fill, markerColor).empty());

        // The curve: the peak line only over the hump and down to its sides.
        f.set([](auto& p) { p.resolutionRaw = "linear"; });
        f.view->setPeakBins(peaks);
        f.view->tick(1.2);
        const Color lineColor = SpectrumSnapshotView::kPeakColor.withAlpha(0.75);
        rec = f.record();
        const auto lines = opsOfColor(rec, DrawOp::Kind::stroke, lineColor);
        ASSERT_EQ(lines.size(), 1u);
        const double x1k = 6 + 600 * f.view->uOf(1000);
        EXPECT_LT(lines[0]->bounds.width, 30);
        EXPECT_LT(lines[0]->bounds.x, x1k);
        EXPECT_GT(lines[0]->bounds.maxX(), x1k);
        EXPECT_NEAR(lines[0]->bounds.y, f.yOf(-20), 1e-4);
        f.view->setPeakBins(std::nullopt);
        f.view->tick(1.25);
        f.view->setPeakBins(Bins(2048, -260.206f));
        f.view->tick(1.3);
        rec = f.record();
        EXPECT_TRUE(opsOfColor(rec, DrawOp::Kind::stroke, lineColor).empty());
    });
}

// The dBFS scale: the bars show the store's band levels as they are (no
// tilt), while they are the levels of the bands drawn; the read-out reads
// them in dBFS. The curve shows each bin as a sine's level.
TEST(SpectrumSnapshotView, OnTheDBFSScaleBarsShowTheBandLevelsUntilted) {
    onMain([] {
        Fixture f;
        f.set([](auto& p) {
            p.scale = SpectrumScale::dbfs;
            p.slope = 3;  // would raise the 5 kHz band by 7 dB
        });
        ASSERT_TRUE(f.view->drawsBandLevels());
        const auto list = f.view->drawnBands();
        ASSERT_EQ(list.size(), 31u);
        constexpr std::size_t band = 24;  // 5 kHz
        ASSERT_EQ(list[band].center, 5000);
        // The FFT scale's bins alone show nothing here.
        f.view->setBins(Bins(2048, -10.0f));
        f.view->setPeakBins(Bins(2048, -10.0f));
        f.view->tick(1.0);
        for (double top : f.view->plot().barTop) EXPECT_EQ(top, 6 + f.plotH());

        SpectrumAnalyzerStore::BandLevels levels;
        levels.bands = std::make_shared<const std::vector<SpectrumBand>>(list);
        levels.levels.assign(list.size(), -100.0f);
        levels.peaks.assign(list.size(), -200.0f);
        levels.rms.assign(list.size(), -100.0f);
        levels.levels[band] = -20, levels.peaks[band] = -12, levels.rms[band] = -15;
        f.view->setBandLevels(levels);
        f.view->tick(1.1);
        const auto& plot = f.view->plot();
        ASSERT_EQ(plot.barTop.size(), list.size());
        EXPECT_NEAR(plot.barTop[band], f.yOf(-20), 1e-9);
        EXPECT_NEAR(plot.barTop[band - 1], 6 + f.plotH(), 1e-9);
        ASSERT_EQ(plot.peakTop.size(), 1u);  // the other bands' peaks lie below the floor
        EXPECT_NEAR(plot.peakTop[0], f.yOf(-12) - 3, 1e-9);
        EXPECT_EQ(plot.peakX[0], plot.barX[band]);
        // The cursor reads the band's level.
        const double slotW = 600.0 / 31;
        const auto r = f.view->readout(6 + slotW * (band + 0.5), 600, std::optional(levels.levels));
        EXPECT_EQ(r.hz, 5000);
        EXPECT_EQ(r.db, -20.0f);
        f.view->setCursorX(6 + slotW * (band + 0.5));
        EXPECT_EQ(f.view->readoutDbText().text(), "-20.0 dBFS");
        // RMS: the band's power average.
        f.set([](auto& p) { p.rmsMode = true; });
        f.view->tick(1.2);
        EXPECT_NEAR(f.view->plot().barTop[band], f.yOf(-15), 1e-9);
        EXPECT_EQ(f.view->readoutDbText().text(), "-15.0 dBFS");
        f.set([](auto& p) { p.rmsMode = false; });

        // Levels of other bands (another resolution, still in flight) are not drawn.
        levels.bands = std::make_shared<const std::vector<SpectrumBand>>(bands(SpectrumResolution::sixthOctave, 20, 24000));
        f.view->setBandLevels(levels);
        f.view->tick(1.3);
        for (double top : f.view->plot().barTop) EXPECT_EQ(top, 6 + f.plotH());
    });
}

TEST(SpectrumSnapshotView, OnTheDBFSScaleTheCurveReadsASineOnABinAtItsLevel) {
    onMain([] {
        Fixture f;
        f.set([](auto& p) {
            p.scale = SpectrumScale::dbfs;
            p.slope = 3;
            p.resolutionRaw = "linear";
        });
        EXPECT_FALSE(f.view->drawsBandLevels());
        // Bins around 170 (1992 Hz) at what a −20 dBFS sine centred on one
        // of them reads there.
        Bins bins(2048, -200.0f);
        for (std::size_t k = 165; k <= 175; ++k) bins[k] = -20 + SpectrogramEngine::kFullScaleSineOnBinDB;
        f.view->setBins(bins);
        f.view->tick(1.0);
        const double hz = 24000.0 / 2048 * 170;
        const std::size_t column = std::size_t(600 * f.view->uOf(hz));
        EXPECT_NEAR(f.view->plot().curveY[column], f.yOf(-20), 1e-4);
        f.view->setCursorX(6 + 600 * f.view->uOf(hz));
        EXPECT_EQ(f.view->readoutDbText().text(), "-20.0 dBFS");
    });
}

// Bins of the old rate stand for other frequencies: with a new rate the
// display starts again from the new bins instead of letting the old ones
// fade out over seconds, and the axis, bands and labels follow at once.
TEST(SpectrumSnapshotView, ANewSampleRateShowsTheNewBinsAtOnce) {
    onMain([] {
        Fixture f;
        f.set([](auto& p) { p.smoothingAlphaPerFFTFrame = 0.01f; });  // smoothing 1.0: τ 8.3 s
        f.view->setBins(Bins(2048, -10.0f));
        f.view->tick(1.0);
        f.view->setBins(Bins(2048, -70.0f));
        f.view->tick(1.1);
        EXPECT_LT(f.view->plot().barTop[10], f.yOf(-11));  // still falling slowly
        ASSERT_EQ(f.view->plot().barTop.size(), 31u);

        f.set([](auto& p) { p.nyquistHz = p.maxFreq = 22050; });
        f.view->tick(1.2);
        EXPECT_NEAR(f.view->plot().barTop[10], f.yOf(-70), 1e-9);
        ASSERT_EQ(f.view->plot().barTop.size(), 31u);
        f.set([](auto& p) {
            p.nyquistHz = p.maxFreq = 8000;
            p.resolutionRaw = "1/24";
        });
        f.view->tick(1.3);
        EXPECT_EQ(f.view->plot().barTop.size(), bands(SpectrumResolution::twentyFourthOctave, 20, 8000).size());
    });
}

// ---------------------------------------------------------------------------
// Pointer

class SpectrumCursorTest : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        prefs.open("zorva-spectrum-cursor");
        onMain([&] {
            view = make<SpectrumSnapshotView>();
            SpectrumSnapshotView::Parameters p;
            p.nyquistHz = p.maxFreq = 24000;
            view->setParameters(p);
            view->setBins(Bins(2048, -130.0f));
            const double s = GetParam();
            presenter = std::make_unique<HeadlessPresenter>(make<ScaledRoot>(view), Size{1000 * s, 720 * s}, prefs.get());
            presenter->layoutIfNeeded();
        });
    }
    void TearDown() override {
        onMain([&] {
            presenter.reset();
            view.reset();
        });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        prefs.reset();
        Clock::setCurrent(nullptr);
    }
    // Window points of a point of the view (the design canvas).
    Point window(Point p) const { return {p.x * GetParam(), p.y * GetParam()}; }
    void press(Point p) { onMain([&] { presenter->pointer().press(window(p)); }); }
    void move(Point p) { onMain([&] { presenter->pointer().move(window(p)); }); }
    void release(Point p) { onMain([&] { presenter->pointer().release(window(p)); }); }
    void click(Point p) {
        press(p);
        release(p);
    }
    std::optional<double> cursor() { return onMain([&] { return view->cursorX(); }); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    test::PrivatePreferences prefs;
    std::shared_ptr<SpectrumSnapshotView> view;
    std::unique_ptr<HeadlessPresenter> presenter;
};

TEST_P(SpectrumCursorTest, ClickDragDoubleClickAndCloseReachTheCursor) {
    click({300, 200});
    ASSERT_TRUE(cursor());
    EXPECT_NEAR(*cursor(), 300, 1e-9);
    onMain([&] {
        EXPECT_TRUE(view->showsCursor());
        // Below −120 dB the level reads as none.
        EXPECT_EQ(view->readoutDbText().text(), "\u2013\u221E dB");
    });

    // A drag moves the cursor once it has gone 6 points, then on every move.
    clock->advance(1.0);
    press({500, 200});
    move({504, 200});
    EXPECT_NEAR(*cursor(), 300, 1e-9);
    move({520, 240});
    EXPECT_NEAR(*cursor(), 520, 1e-9);
    move({700, 240});
    EXPECT_NEAR(*cursor(), 700, 1e-9);
    release({700, 240});
    EXPECT_NEAR(*cursor(), 700, 1e-9);

    // The read-out box stays in the plot, the close button at its top right.
    const Rect box = onMain([&] { return view->readoutBoxFrame(); });
    EXPECT_NEAR(box.midX(), 700, 1e-9);
    EXPECT_EQ(box.width, SpectrumSnapshotView::kReadoutWidth);
    EXPECT_NEAR(box.midY(), 6 + 16, 1e-9);
    click({2000, 200});  // outside the window: nothing
    click({990, 100});   // the right margin: the cursor is clamped to the plot when drawn
    EXPECT_NEAR(*cursor(), 990, 1e-9);
    onMain([&] {
        EXPECT_NEAR(view->readoutBoxFrame().midX(), 6 + 948 - 59, 1e-9);
        EXPECT_EQ(view->readoutHzText().text(), "20.0 kHz");
    });

    // The close button clears it.
    const Rect close = onMain([&] { return view->closeButton().transformToRoot().apply(view->closeButton().bounds()); });
    EXPECT_NEAR(close.midX() / GetParam(), 6 + 948 - 59 + 53, 1e-9);
    EXPECT_NEAR(close.midY() / GetParam(), 6 + 1, 1e-9);
    clock->advance(1.0);
    onMain([&] {
        presenter->pointer().press({close.midX(), close.midY()});
        presenter->pointer().release({close.midX(), close.midY()});
    });
    EXPECT_FALSE(cursor());

    // A double click clears it too.
    clock->advance(1.0);
    click({400, 300});
    EXPECT_NEAR(*cursor(), 400, 1e-9);
    clock->advance(1.0);
    click({400, 300});
    clock->advance(0.2);
    click({400, 300});
    EXPECT_FALSE(cursor());
}

// The read-out as the window shows it at this scale, kept in the test output
// to be looked at: a box over a curve and over bars.
TEST_P(SpectrumCursorTest, ReadoutPictures) {
    const auto dir = std::filesystem::path(ZORVA_TEST_OUTPUT_DIR) / "spectrum-card";
    std::filesystem::create_directories(dir);
    for (const char* resolution : {"1/6", "linear"}) {
        onMain([&] {
            Bins bins(2048);
            for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = float(-30 - 12 * std::sin(double(k) / 40));
            auto p = view->parameters();
            p.resolutionRaw = resolution;
            view->setParameters(p);
            view->setBins(bins);
            view->setPeakBins(bins);
            view->tick(100.0);
        });
        click({resolution == std::string("linear") ? 960.0 : 420.0, 300});
        clock->advance(1.0);
        onMain([&] {
            EXPECT_TRUE(view->showsCursor());
            const std::string name = std::string("cursor-") + (resolution[0] == 'l' ? "curve" : "bars") + "@" +
                                     std::to_string(GetParam()).substr(0, 4) + "x.png";
            EXPECT_TRUE(presenter->writePng((dir / name).string(), 1, Color::rgb(0.03, 0.017, 0.048)));
            // The read-out's lines fit the box at every scale: text metrics
            // do not depend on the window's scale.
            EXPECT_LE(view->readoutHzText().layout().size().width, SpectrumSnapshotView::kReadoutWidth - 16);
            EXPECT_LE(view->readoutDbText().layout().size().width, SpectrumSnapshotView::kReadoutWidth - 16);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, SpectrumCursorTest, ::testing::Values(0.75, 2.0));

TEST(SpectrumSnapshotView, TheCursorOverlayNeedsItsSourceArray) {
    onMain([] {
        Fixture f;
        f.view->setCursorX(100);
        EXPECT_FALSE(f.view->showsCursor());  // no spectrum yet
        EXPECT_EQ(f.record().findText(SpectrumSnapshotView::dbLabel(-160)), nullptr);
        f.view->setBins(Bins(2048, -30.0f));
        EXPECT_TRUE(f.view->showsCursor());
        const auto rec = f.record();
        EXPECT_NE(rec.findText("-30.0 dB"), nullptr);
        const auto line = opsOfColor(rec, DrawOp::Kind::fill, SpectrumSnapshotView::kCursorLineColor);
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0]->bounds, (Rect{99.5, 6, 1, f.plotH()}));
        // RMS mode reads the power average, which is not there yet.
        f.set([](auto& p) { p.rmsMode = true; });
        EXPECT_FALSE(f.view->showsCursor());
    });
}
