// The loudness read-outs: the texts each reading shows, the peak row's mode
// switch and its over flash on the manual clock (the clearing task run by
// the main loop), and the layout of the normal and compact sizes through the
// recording canvas.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "embedded/Layout/LoudnessLiveBarStripView.h"
#include "embedded/Layout/Theme.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/RecordingCanvas.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;
using Strip = LoudnessLiveBarStripView;

namespace {

constexpr double kStart = 1000.0;  // the manual clock's start, seconds
const std::string kMinusInfinity = "\u2013\u221E";

LoudnessFrame frameWith(float shortTerm, float truePeak, float samplePeak) {
    LoudnessFrame f;
    f.shortTermLUFS = shortTerm;
    f.truePeakDBTP = truePeak;
    f.samplePeakDBFS = samplePeak;
    return f;
}

class LoudnessLiveBarStripViewTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setCurrent(clock); }
    void TearDown() override {
        onMain([&] {
            presenter.reset();
            strip.reset();
        });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }
    void at(double t) {
        clock->set(kStart + t);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    // A strip on screen in a headless window of its own.
    void show(bool compact, Strip::Values values) {
        onMain([&] {
            presenter.reset();
            strip = make<Strip>(compact, values);
            // At its own size, as the card places it.
            presenter = std::make_unique<HeadlessPresenter>(strip, strip->measure(ProposedSize::ideal()));
            presenter->layoutIfNeeded();
            strip->update(values, Clock::hostTime());
        });
    }
    void update(const Strip::Values& values) {
        onMain([&] { strip->update(values, Clock::hostTime()); });
    }
    RecordingCanvas record() {
        return onMain([&] {
            RecordingCanvas rec;
            strip->render(rec);
            return rec;
        });
    }
    // The peak row's value as drawn: its text and colour.
    const DrawOp* peakValue(const RecordingCanvas& rec) {
        const auto texts = rec.ops(DrawOp::Kind::text);
        // Label, value, unit per row: the peak value is the eighth text, after any glows.
        std::vector<const DrawOp*> plain;
        for (const DrawOp* op : texts)
            if (op->layerDepth == 0) plain.push_back(op);
        return plain.size() > 7 ? plain[7] : nullptr;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    std::shared_ptr<Strip> strip;                  // main loop
    std::unique_ptr<HeadlessPresenter> presenter;  // main loop
};

}  // namespace

TEST(LoudnessReadoutTextTest, EachReadingHasItsText) {
    struct Case {
        std::string shown;
        std::string expected;
    };
    const Case cases[] = {
        {Strip::integratedText(-70.0f), kMinusInfinity},
        {Strip::integratedText(-69.0f), kMinusInfinity},
        {Strip::integratedText(-68.96f), "-69.0"},
        {Strip::integratedText(-50.0f), "-50.0"},
        {Strip::integratedText(-14.04f), "-14.0"},
        {Strip::shortTermText(std::nullopt), kMinusInfinity},
        {Strip::shortTermText(frameWith(-120.0f, 0, 0)), kMinusInfinity},
        {Strip::shortTermText(frameWith(-119.9f, 0, 0)), "-119.9"},
        {Strip::shortTermText(frameWith(-23.0f, 0, 0)), "-23.0"},
        {MaxPeakRow::valueText(-160.0f), kMinusInfinity},
        {MaxPeakRow::valueText(-120.0f), kMinusInfinity},
        {MaxPeakRow::valueText(-1.04f), "-1.0"},
        {MaxPeakRow::valueText(0.3f), "0.3"},
        {Strip::lraText(0.0f), "0.0"},
        {Strip::lraText(7.25f), "7.2"},
        {Strip::momentaryText(std::nullopt), kMinusInfinity},
        {Strip::loudnessText(-120.0f), kMinusInfinity},
        {Strip::loudnessText(-9.96f), "-10.0"},
        {Strip::lraEndText(std::nullopt), "\u2014"},
        {Strip::lraEndText(-21.04f), "-21.0"},
        {Strip::measuredText(0.0), "0:00"},
        {Strip::measuredText(59.95), "0:59"},
        {Strip::measuredText(75.3), "1:15"},
        {Strip::measuredText(3599.9), "59:59"},
        {Strip::measuredText(3725.0), "1:02:05"},
        {Strip::measuredText(std::nan("")), "0:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

TEST(LoudnessReadoutTextTest, FlashGainFadesOverSevenTenths) {
    struct Case {
        double dt;
        double gain;
    };
    const Case cases[] = {
        {-0.01, 0},
        {0.0, 1},
        {0.35, std::pow(0.5, 0.55)},  // ≈ 0.68
        {0.6999, std::pow((std::cos(M_PI * 0.6999 / 0.7) + 1) / 2, 0.55)},
        {0.7, 0},
        {3.0, 0},
    };
    for (const auto& c : cases) EXPECT_NEAR(MaxPeakRow::flashGain(10.0 + c.dt, 10.0), c.gain, 1e-12) << c.dt;
    EXPECT_NEAR(MaxPeakRow::flashGain(10.35, 10.0), 0.683, 0.001);
    EXPECT_EQ(MaxPeakRow::flashGain(10.0, std::nullopt), 0);
}

// Before the first frame, and with readings: four rows of label, value and
// unit, the values right-aligned in one column, the labels in small capitals;
// beside them the secondary figures.
TEST_F(LoudnessLiveBarStripViewTest, RowsShowTheirReadings) {
    show(false, {});
    RecordingCanvas rec = record();
    const std::string none = "\u2014";
    EXPECT_EQ(rec.texts(), (std::vector<std::string>{"INTEGRATED", kMinusInfinity, "LUFS", "SHORT-TERM", kMinusInfinity,
                                                     "LUFS", "MAX TRUE PEAK", kMinusInfinity, "dBTP", "LRA", "0.0",
                                                     "LU", "MOMENTARY", kMinusInfinity, "LUFS", "MAX M", kMinusInfinity,
                                                     "MAX S", kMinusInfinity, "LRA LOW", none, "LRA HIGH", none,
                                                     "TIME", "0:00"}));

    Strip::Values v;
    v.frame = frameWith(-16.46f, -2.0f, -2.5f);
    v.frame->momentaryLUFS = -14.72f;
    v.integratedLUFS = -18.04f;
    v.loudnessRange = 6.5f;
    v.truePeakMax = -0.96f;
    v.samplePeakMax = -1.5f;
    v.momentaryMaxLUFS = -9.25f;
    v.shortTermMaxLUFS = -12.0f;
    v.loudnessRangeLowLUFS = -22.5f;
    v.loudnessRangeHighLUFS = -16.0f;
    v.measuredSeconds = 83.9;
    update(v);
    rec = record();
    EXPECT_EQ(rec.texts(), (std::vector<std::string>{"INTEGRATED", "-18.0", "LUFS", "SHORT-TERM", "-16.5", "LUFS",
                                                     "MAX TRUE PEAK", "-1.0", "dBTP", "LRA", "6.5", "LU", "MOMENTARY",
                                                     "-14.7", "LUFS", "MAX M", "-9.2", "MAX S", "-12.0", "LRA LOW",
                                                     "-22.5", "LRA HIGH", "-16.0", "TIME", "1:23"}));
    // The momentary value in its curve's colour; the figures right of the
    // large numbers, never over them.
    EXPECT_EQ(rec.findText("-14.7")->textStyle.color, Strip::momentaryColor());
    const DrawOp* lraUnit = rec.ops(DrawOp::Kind::text)[11];
    for (const char* figure : {"MOMENTARY", "-9.2", "-22.5", "1:23"})
        EXPECT_GE(rec.findText(figure)->bounds.minX(), lraUnit->bounds.maxX() + Strip::kTrailingPadding - 1e-9)
            << figure;
    const DrawOp* integrated = rec.findText("-18.0");
    const DrawOp* shortTerm = rec.findText("-16.5");
    const DrawOp* lra = rec.findText("6.5");
    ASSERT_TRUE(integrated && shortTerm && lra);
    // Every row ends 16 inside the strip's trailing edge (6 + 185), its
    // value right-aligned in its column just before the unit.
    const auto texts = rec.ops(DrawOp::Kind::text);
    for (size_t unit : {2u, 5u, 8u, 11u}) EXPECT_NEAR(texts[unit]->bounds.maxX(), 191, 1e-9) << texts[unit]->text;
    EXPECT_NEAR(texts[11]->bounds.minX() - lra->bounds.maxX(), 5, 1e-9);
    EXPECT_NEAR(texts[2]->bounds.minX() - integrated->bounds.maxX(), 6, 1e-9);
    EXPECT_EQ(integrated->textStyle.size, 44);
    EXPECT_EQ(integrated->textStyle.color, Theme::accent);
    EXPECT_TRUE(integrated->textStyle.monospacedDigits);
    EXPECT_EQ(shortTerm->textStyle.color, Strip::shortTermColor());
    EXPECT_EQ(rec.findText("LRA")->textStyle.smallCaps, SmallCaps::fromUppercase);
    // The units sit on their values' baselines.
    EXPECT_NEAR(rec.ops(DrawOp::Kind::text)[2]->baseline.y, integrated->baseline.y, 1e-9);
}

TEST_F(LoudnessLiveBarStripViewTest, PeakModeSwitchesLabelUnitAndBothValues) {
    Strip::Values v;
    v.frame = frameWith(-20.0f, -2.0f, -2.5f);
    v.truePeakMax = -0.5f;
    v.samplePeakMax = -1.5f;
    show(false, v);
    EXPECT_EQ(onMain([&] { return strip->peakRow().labelText().text(); }), "MAX TRUE PEAK");
    EXPECT_EQ(onMain([&] { return strip->peakRow().valueView().text(); }), "-0.5");
    EXPECT_EQ(onMain([&] { return strip->peakRow().unitText().text(); }), "dBTP");

    v.peakMode = PeakMode::sample;
    update(v);
    EXPECT_EQ(onMain([&] { return strip->peakRow().labelText().text(); }), "MAX SAMPLE PEAK");
    EXPECT_EQ(onMain([&] { return strip->peakRow().valueView().text(); }), "-1.5");
    EXPECT_EQ(onMain([&] { return strip->peakRow().unitText().text(); }), "dBFS");

    // In sample-peak mode only the sample peak reaching 0 dBFS flashes.
    v.frame = frameWith(-20.0f, 0.4f, -0.2f);
    update(v);
    EXPECT_FALSE(onMain([&] { return strip->peakRow().flashStart(); }).has_value());
    v.frame = frameWith(-20.0f, 0.4f, 0.0f);
    update(v);
    EXPECT_EQ(onMain([&] { return strip->peakRow().flashStart(); }), kStart);
}

// A clip turns the maximum red with its strongest glow; 0.35 s later the
// gain is 0.68; at 0.7 s the flash has cleared and the value is white at
// 90 % again. An over within the flash starts it again.
TEST_F(LoudnessLiveBarStripViewTest, OverFlashOnTheManualClock) {
    Strip::Values v;
    v.frame = frameWith(-12.0f, -3.0f, -3.0f);
    v.truePeakMax = -3.0f;
    show(false, v);
    v.frame = frameWith(-12.0f, 0.3f, -0.1f);
    v.truePeakMax = 0.3f;
    update(v);
    MaxPeakRow* row = onMain([&] { return &strip->peakRow(); });
    EXPECT_EQ(onMain([&] { return row->flashStart(); }), kStart);
    RecordingCanvas rec = record();
    const DrawOp* value = peakValue(rec);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->text, "0.3");
    EXPECT_EQ(value->textStyle.color, Color::rgb(1, 0, 0));
    const auto glows = rec.ops(DrawOp::Kind::beginLayer);
    ASSERT_EQ(glows.size(), 2u);
    EXPECT_NEAR(glows[0]->layer.blurRadius, 8, 1e-12);
    EXPECT_NEAR(glows[0]->layer.tint->alpha, 0.9, 1e-12);
    EXPECT_NEAR(glows[1]->layer.blurRadius, 20, 1e-12);
    EXPECT_NEAR(glows[1]->layer.tint->alpha, 0.7, 1e-12);

    at(0.35);
    rec = record();
    const double g = std::pow(0.5, 0.55);
    value = peakValue(rec);
    ASSERT_NE(value, nullptr);
    EXPECT_NEAR(value->textStyle.color.green, 1 - g, 1e-12);
    EXPECT_NEAR(rec.ops(DrawOp::Kind::beginLayer)[0]->layer.tint->alpha, 0.9 * g, 1e-12);

    at(0.7);
    EXPECT_FALSE(onMain([&] { return row->flashStart(); }).has_value());
    rec = record();
    EXPECT_EQ(peakValue(rec)->textStyle.color, Color::white(0.9));
    EXPECT_TRUE(rec.ops(DrawOp::Kind::beginLayer).empty());

    // Repeated overs: each change to 0 dB or more restarts the flash.
    v.frame = frameWith(-12.0f, 0.0f, -0.1f);
    update(v);
    at(1.0);
    v.frame = frameWith(-12.0f, 0.2f, -0.1f);
    update(v);
    at(1.5);  // 0.8 s after the first over, 0.5 s after the second
    EXPECT_EQ(onMain([&] { return row->flashStart(); }), kStart + 1.0);
    // The same value again is no change and does not flash.
    at(2.0);
    update(v);
    EXPECT_FALSE(onMain([&] { return row->flashStart(); }).has_value());
}

// A live peak already over when the row is first shown does not flash until
// it changes; a reset (no frame any more) ends a flash at once.
TEST_F(LoudnessLiveBarStripViewTest, NoFlashForThePeakItIsShownWith) {
    Strip::Values v;
    v.frame = frameWith(-12.0f, 0.5f, 0.2f);
    v.truePeakMax = 0.5f;
    show(true, v);
    EXPECT_FALSE(onMain([&] { return strip->peakRow().flashStart(); }).has_value());
    v.frame = frameWith(-12.0f, 0.6f, 0.2f);
    update(v);
    EXPECT_TRUE(onMain([&] { return strip->peakRow().flashStart(); }).has_value());
    update(Strip::Values{});
    EXPECT_FALSE(onMain([&] { return strip->peakRow().flashStart(); }).has_value());
    const RecordingCanvas rec = record();
    EXPECT_EQ(peakValue(rec)->text, kMinusInfinity);
    EXPECT_EQ(peakValue(rec)->textStyle.color, Color::white(0.9));
}

// The compact size differs only in its sizes.
TEST_F(LoudnessLiveBarStripViewTest, CompactSizes) {
    struct Case {
        bool compact;
        double width, integratedSize, shortTermSize, lraSize, labelSize, columnWidth;
    };
    // The large numbers' column, then the figures': two cells, their
    // spacing and its trailing padding.
    const double figures = Strip::kFigureCellSpacing + Strip::kFiguresTrailingPadding;
    const Case cases[] = {
        {false, 185 + 6 + 16 + 2 * 56 + figures, 44, 34, 28, 13, 120},
        {true, 150 + 6 + 16 + 2 * 50 + figures, 34, 26, 22, 11, 95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compact);
        Strip::Values v;
        v.frame = frameWith(-20.0f, -3.0f, -3.0f);
        v.integratedLUFS = -21.0f;
        v.truePeakMax = -2.0f;
        v.loudnessRange = 4.0f;
        show(c.compact, v);
        const Size size = onMain([&] { return strip->measure(ProposedSize::ideal()); });
        EXPECT_DOUBLE_EQ(size.width, c.width);
        const RecordingCanvas rec = record();
        EXPECT_EQ(rec.findText("-21.0")->textStyle.size, c.integratedSize);
        EXPECT_EQ(rec.findText("-20.0")->textStyle.size, c.shortTermSize);
        EXPECT_EQ(rec.findText("-2.0")->textStyle.size, c.shortTermSize);
        EXPECT_EQ(rec.findText("4.0")->textStyle.size, c.lraSize);
        EXPECT_EQ(rec.findText("SHORT-TERM")->textStyle.size, c.labelSize);
        EXPECT_DOUBLE_EQ(onMain([&] { return strip->lraValue().columnWidth(); }), c.columnWidth);
        // The large numbers end 16 inside their column's trailing edge, the
        // figures 10 inside the strip's.
        const double figuresWidth = 2 * Strip::metrics(c.compact).figureCellWidth + figures;
        EXPECT_NEAR(rec.findText("LU")->bounds.maxX(), c.width - figuresWidth - 16, 1e-9);
        EXPECT_NEAR(rec.findText("TIME")->bounds.maxX(), c.width - Strip::kFiguresTrailingPadding, 1e-9);
    }
}
