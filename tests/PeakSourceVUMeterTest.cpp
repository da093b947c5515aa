// The level meter column fed by a real local source, on a headless presenter
// with a manual clock: the smoother behind the level bars, the held peak,
// crest and correlation readouts, the column in the root view's slot, what
// a tick redraws, a column that leaves the screen and comes back, and the
// editor drawn by `zorva-meter snapshot` at the end of a loud programme.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ImageTestSupport.h"
#include "LoudnessTestSupport.h"
#include "TestSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/Layout/PeakSourceVUMeter.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Image.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Frame.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/Padding.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::loadPng;
using zorva::test::onMain;
namespace fs = std::filesystem;

namespace {

constexpr float kNone = NAN;
const std::string kNoPeak = "\u2013\u221E";  // –∞

RecordingCanvas record(View& view) {
    RecordingCanvas rec;
    view.render(rec);
    return rec;
}

Rect inWindow(const View& v) { return v.transformToRoot().apply(v.bounds()); }

class PeakSourceVUMeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        defaults.open("zorva-level-meter");
        source = LocalPluginSource::create();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    void TearDown() override {
        onMain([&] {
            presenter.reset();
            meter.reset();
        });
        source.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();
        Clock::setCurrent(nullptr);
    }
    // The column in a slot 104 wide and 600 high, with room for its overhang.
    void show() {
        onMain([&] {
            meter = make<PeakSourceVUMeter>(source, defaults.get());
            presenter = std::make_unique<HeadlessPresenter>(padding(ui::frame(meter, 104, 600), Insets::horizontal(10)),
                                                            Size{124, 600}, defaults.get());
            presenter->layoutIfNeeded();
            presenter->takeDirtyRegion();
        });
    }
    // Lets time pass in steps shorter than a frame, so that the frame clock
    // ticks as it would and every action due runs.
    void play(double seconds) {
        const int steps = std::max(1, int(std::lround(seconds * 240)));
        for (int i = 0; i < steps; ++i) {
            clock->advance(seconds / steps);
            ASSERT_TRUE(Dispatch::waitUntilIdle());
        }
    }
    // As the source's publish tick assigns its values.
    void publish(Published<float>& (PeakSource::*member)(), float value) {
        onMain([&] { (source.get()->*member)() = value; });
    }
    std::string peakText(LRChannel channel) {
        return onMain([&] { return meter->peakLabel(channel).text(); });
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(300.0);
    test::PrivatePreferences defaults;
    std::shared_ptr<LocalPluginSource> source;
    std::shared_ptr<PeakSourceVUMeter> meter;      // main loop
    std::unique_ptr<HeadlessPresenter> presenter;  // main loop
};

// The programmes an engineer tries a meter with, stereo at 48 kHz,
// interleaved.
constexpr int kRate = 48000;

std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> out(2 * left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    return out;
}

enum class Programme { tone, pinkNoise, speech, clippedMaster, silence };

// `seconds` of a programme:
//   tone            1 kHz at −20 dBFS in both channels (its samples reach the peak)
//   pinkNoise       independent in the two channels
//   speech          syllables of 0.12 to 0.28 s (shaped, low-passed noise),
//                   two to four a word, words apart by 0.4 to 1.5 s of
//                   digital silence; the right channel 0.9 of the left
//   clippedMaster   loud pink noise clipped at full scale
//   silence         digital silence
std::vector<float> programme(Programme which, double seconds) {
    const auto frames = std::size_t(seconds * kRate);
    switch (which) {
    case Programme::tone: {
        std::vector<float> x(frames);
        for (std::size_t i = 0; i < frames; ++i) x[i] = float(0.1 * std::sin(2 * std::numbers::pi * 1000 * double(i) / kRate));
        return interleave(x, x);
    }
    case Programme::pinkNoise: return interleave(test::pinkNoise(seconds, 11, 1.0f, kRate), test::pinkNoise(seconds, 12, 1.0f, kRate));
    case Programme::speech: {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> u(0, 1);
        std::normal_distribution<float> gauss(0, 1);
        std::vector<float> x;
        float lowpass = 0;
        while (x.size() < frames) {
            for (int syllables = 2 + int(u(rng) * 3); syllables > 0; --syllables) {
                const auto n = std::size_t((0.12 + 0.16 * u(rng)) * kRate);
                const double amplitude = 0.15 + 0.45 * u(rng);
                for (std::size_t i = 0; i < n; ++i) {
                    lowpass += 0.15f * (gauss(rng) - lowpass);
                    const double envelope = std::pow(std::sin(std::numbers::pi * double(i) / double(n)), 2);
                    x.push_back(float(1.2 * amplitude * envelope * lowpass));
                }
                x.insert(x.end(), std::size_t((0.03 + 0.05 * u(rng)) * kRate), 0.0f);
            }
            x.insert(x.end(), std::size_t((0.4 + 1.1 * u(rng)) * kRate), 0.0f);
        }
        x.resize(frames);
        std::vector<float> right(frames);
        for (std::size_t i = 0; i < frames; ++i) right[i] = 0.9f * x[i];
        return interleave(x, right);
    }
    case Programme::clippedMaster: {
        auto l = test::pinkNoise(seconds, 21, 6.0f, kRate), r = test::pinkNoise(seconds, 22, 6.0f, kRate);
        for (auto* channel : {&l, &r})
            for (auto& v : *channel) v = std::clamp(v, -1.0f, 1.0f);
        return interleave(l, r);
    }
    case Programme::silence: return std::vector<float>(2 * frames, 0.0f);
    }
    return {};
}

const char* nameOf(Programme which) {
    switch (which) {
    case Programme::tone: return "tone";
    case Programme::pinkNoise: return "pink-noise";
    case Programme::speech: return "speech";
    case Programme::clippedMaster: return "clipped-master";
    case Programme::silence: return "silence";
    }
    return "";
}

// Where the column's parts are on the editor at 1000 × 720, laid out as
// `zorva-meter snapshot` lays it out.
struct ColumnGeometry {
    Rect barL, barR, rangeL, needleBar;
};
ColumnGeometry columnGeometry() {
    ColumnGeometry g;
    Clock::setCurrent(std::make_shared<ManualClock>(10.0));
    {
        test::PrivatePreferences defaults;
        defaults.open("zorva-level-meter-layout");
        auto source = LocalPluginSource::create();
        onMain([&] {
            auto root = EmbeddedRootView::makeScaledRoot(source, std::make_shared<SessionSettings>());
            HeadlessPresenter page(root, Size{1000, 720}, defaults.get());
            page.layoutIfNeeded();
            View* column = &static_cast<EmbeddedRootView&>(*root->children()[0]).meterColumn();
            while (!dynamic_cast<PeakSourceVUMeter*>(column)) column = column->children()[0].get();
            auto& meter = static_cast<PeakSourceVUMeter&>(*column);
            g.barL = inWindow(meter.vuMeter().barL());
            g.barR = inWindow(meter.vuMeter().barR());
            g.rangeL = inWindow(meter.vuMeter().rangeL());
            g.needleBar = inWindow(meter.correlationRow().needleBar());
        });
        source.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
    }
    Clock::setCurrent(nullptr);
    return g;
}

// The programme written as a 32-bit float WAV file.
void writeWav(const fs::path& path, const std::vector<float>& interleaved) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, interleaved.data(), sf_count_t(interleaved.size() / 2));
    sf_close(file);
}

}  // namespace

TEST(MeterSmoother, LevelsRiseAtOnceAndFallTwentyDecibelsPerSecond) {
    MeterSmoother s;
    // The first tick: a rise, whatever the time.
    s.tick(-6, -9, 100.0);
    EXPECT_EQ(s.levelL, -6);
    EXPECT_EQ(s.levelR, -9);
    // A constant peak hands the bar the peak itself (after the overshoot of
    // one tick's fall, which the next tick raises back).
    s.tick(-6, -9, 100.0 + 1.0 / 60);
    EXPECT_FLOAT_EQ(s.levelL, -6 - 20.0f / 60);
    s.tick(-6, -9, 100.0 + 2.0 / 60);
    EXPECT_EQ(s.levelL, -6);
    // A drop of 20 dB takes 1.0 s at any tick rate.
    for (int i = 3; i <= 62; ++i) s.tick(-26, -29, 100.0 + i / 60.0);
    EXPECT_NEAR(s.levelL, -26, 1e-3);
    EXPECT_NEAR(s.levelR, -29, 1e-3);
    // A clock that steps back lets nothing fall.
    const float before = s.levelL;
    s.tick(-60, -60, 99.0);
    EXPECT_EQ(s.levelL, before);
    // Never below −160.
    for (int i = 1; i <= 20; ++i) s.tick(-200, -200, 99.0 + i);
    EXPECT_EQ(s.levelL, -160);

    // The first tick after creation counts 1/120 s.
    MeterSmoother fresh;
    fresh.levelL = 0;
    fresh.tick(-100, -100, 5.0);
    EXPECT_FLOAT_EQ(fresh.levelL, -20.0f / 120);
}

// A peak that is not a level (a faulty sample's: not finite, or beyond
// +300 dB) leaves the bars where they are; a level that is not finite takes
// the next real peak at once, where an infinite one used to stay for good.
TEST(MeterSmoother, APeakThatIsNotALevelLeavesNoTrace) {
    for (float fault : {kNone, INFINITY, -INFINITY, 1e20f}) {
        SCOPED_TRACE(fault);
        MeterSmoother s;
        s.tick(-6, -9, 100.0);
        s.tick(fault, fault, 100.0 + 1.0 / 60);
        EXPECT_EQ(s.levelL, -6);
        EXPECT_EQ(s.levelR, -9);
        if (std::isfinite(fault)) continue;
        s.levelL = fault;
        s.tick(-20, -20, 100.0 + 2.0 / 60);
        EXPECT_EQ(s.levelL, -20);
        EXPECT_FLOAT_EQ(s.levelR, -9 - 20.0f / 60);
    }
}

TEST(CompactCorrelationSmoother, StepsFollowWallClockTime) {
    const float reached = float(-1 + 2 / std::numbers::e);  // about −0.26
    // 500 ms: from +1 to −1 reaches −1 + 2/e after 0.5 s, in one tick or many.
    CompactCorrelationSmoother once, often;
    EXPECT_EQ(once.tick(-1, 50.0, 500), -1);  // the first tick jumps to its target
    once.current = 1;
    EXPECT_NEAR(once.tick(-1, 50.5, 500), reached, 1e-6);
    often.tick(1, 50.0, 500);
    for (int i = 1; i <= 60; ++i) often.tick(-1, 50.0 + i / 120.0, 500);
    EXPECT_NEAR(often.current, reached, 1e-5);
    // A setting of 0 ms counts as 1 ms.
    CompactCorrelationSmoother zero;
    zero.tick(1, 50.0, 0);
    EXPECT_NEAR(zero.tick(-1, 50.001, 0), reached, 1e-6);
    // A clock that steps back moves nothing.
    EXPECT_NEAR(zero.tick(1, 49.0, 0), reached, 1e-6);
}

// A correlation that is not a number moves nothing, where it used to stay in
// the readout ("+nan") for good.
TEST(CompactCorrelationSmoother, ATargetThatIsNotFiniteMovesNothing) {
    for (float fault : {kNone, INFINITY, -INFINITY}) {
        SCOPED_TRACE(fault);
        CompactCorrelationSmoother s, reference;
        s.tick(1, 50.0, 500);
        reference.tick(1, 50.0, 500);
        EXPECT_EQ(s.tick(fault, 50.1, 500), 1);
        EXPECT_EQ(s.tick(-1, 50.6, 500), reference.tick(-1, 50.6, 500));
        // Not even as the first target.
        CompactCorrelationSmoother fresh;
        EXPECT_EQ(fresh.tick(fault, 50.0, 500), 1);
        EXPECT_EQ(fresh.tick(-0.5f, 50.1, 500), -0.5f);
    }
}

TEST(CompactCorrelationRow, ValueColourAndNeedle) {
    struct Case {
        float value;
        const char* text;
        Color color;
        double needleX;  // the needle's centre, from the bar's left end
    };
    const Case cases[] = {
        {1.0f, "+1.00", Color::systemGreen(), 72},  {0.5f, "+0.50", Color::systemGreen(), 54},
        {0.0f, "+0.00", Color::systemYellow(), 36}, {-0.5f, "-0.50", Color::systemOrange(), 18},
        {-0.75f, "-0.75", Color::systemRed(), 9},   {-1.0f, "-1.00", Color::systemRed(), 0},
    };
    test::PrivatePreferences defaults;
    defaults.open("zorva-correlation-row");
    onMain([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            auto row = make<CompactCorrelationRow>(defaults.get());
            row->place({0, 0, 124, row->measure({124, std::nullopt}).height});
            row->setValue(c.value);
            row->tick(10.0);
            EXPECT_EQ(row->valueLabel().text(), c.text);
            EXPECT_EQ(row->valueLabel().style().color, c.color);
            const RecordingCanvas rec = record(*row);
            const Rect bar = inWindow(row->needleBar());
            EXPECT_EQ(bar.size(), (Size{72, 8}));
            EXPECT_DOUBLE_EQ(bar.midX(), 62);  // centred under the value
            const auto fills = rec.ops(DrawOp::Kind::fill);
            ASSERT_EQ(fills.size(), 3u);
            // The track, the centre tick, then the needle, 2 above the centre line.
            EXPECT_EQ(fills[0]->bounds, (Rect{bar.x, bar.y + 2, 72, 4}));
            EXPECT_EQ(fills[0]->color(), Color::white(0.10));
            EXPECT_EQ(fills[1]->bounds, (Rect{bar.x + 35.5, bar.y - 2, 1, 8}));
            EXPECT_EQ(fills[2]->color(), c.color);
            EXPECT_DOUBLE_EQ(fills[2]->bounds.midX() - bar.x, c.needleX);
            EXPECT_DOUBLE_EQ(fills[2]->bounds.midY() - bar.y, 2);
            EXPECT_EQ(fills[2]->bounds.size(), (Size{8, 8}));
        }
    });
    defaults.reset();
}

// The held readout is the highest peak of the last 2.0 s. A steady signal's
// peak, published again and again, is held as long as it plays, where the
// readout used to clear 2.0 s after its first arrival and stay "–∞".
TEST_F(PeakSourceVUMeterTest, HeldPeakIsTheHighestOfTheLastTwoSeconds) {
    show();
    play(0.1);
    EXPECT_EQ(peakText(LRChannel::left), kNoPeak);
    publish(&PeakSource::peakDBL, -12);
    EXPECT_EQ(peakText(LRChannel::left), "-12.0");
    play(0.1);
    publish(&PeakSource::peakDBL, -10);  // the highest: held from here
    play(0.1);
    publish(&PeakSource::peakDBL, -11);
    EXPECT_EQ(peakText(LRChannel::left), "-10.0");
    play(1.89);
    EXPECT_EQ(peakText(LRChannel::left), "-10.0");
    // 2.0 s after the −10, the highest of what is left: the −11 after it.
    play(0.02);
    EXPECT_EQ(peakText(LRChannel::left), "-11.0");
    EXPECT_EQ(onMain([&] { return meter->displayedPeakDB(LRChannel::left); }), -11.0f);
    play(0.1);
    EXPECT_EQ(peakText(LRChannel::left), kNoPeak);
    // The same peak again and again, as a steady tone publishes it: held throughout.
    for (int tick = 0; tick < 150; ++tick) {
        publish(&PeakSource::peakDBL, -20);
        play(1.0 / 30);
        ASSERT_EQ(peakText(LRChannel::left), "-20.0") << tick;
    }
    // −90 dB and lower hold nothing: what was held goes 2.0 s after it came.
    publish(&PeakSource::peakDBL, -90);
    EXPECT_EQ(peakText(LRChannel::left), "-20.0");
    play(1.99);
    publish(&PeakSource::peakDBL, -120);
    EXPECT_EQ(peakText(LRChannel::left), kNoPeak);
    publish(&PeakSource::peakDBL, -89.9f);
    EXPECT_EQ(peakText(LRChannel::left), "-89.9");
    // The channels are apart.
    EXPECT_EQ(peakText(LRChannel::right), kNoPeak);
    publish(&PeakSource::peakDBR, -3);
    EXPECT_EQ(peakText(LRChannel::right), "-3.0");
    EXPECT_EQ(peakText(LRChannel::left), "-89.9");
}

// A peak that is not a level neither shows ("inf") nor clears what is held.
TEST_F(PeakSourceVUMeterTest, HeldPeakPassesOverPeaksThatAreNotLevels) {
    show();
    play(0.1);
    publish(&PeakSource::peakDBL, -12);
    for (float fault : {INFINITY, kNone, -INFINITY, 1e20f}) {
        SCOPED_TRACE(fault);
        publish(&PeakSource::peakDBL, fault);
        EXPECT_EQ(peakText(LRChannel::left), "-12.0");
    }
    publish(&PeakSource::peakDBL, -6);
    EXPECT_EQ(peakText(LRChannel::left), "-6.0");
    // The hold runs from the last real peak.
    play(1.99);
    EXPECT_EQ(peakText(LRChannel::left), "-6.0");
    play(0.02);
    EXPECT_EQ(peakText(LRChannel::left), kNoPeak);
}

TEST_F(PeakSourceVUMeterTest, CrestReadoutsAreColouredByTheirValue) {
    const Color red = Color::rgb(0.95, 0.30, 0.30), orange = Color::rgb(1.00, 0.62, 0.22),
                yellow = Color::rgb(0.95, 0.85, 0.30), green = Color::rgb(0.35, 0.92, 0.55);
    struct Case {
        float crestDB;
        const char* text;
        Color color;
    };
    const Case cases[] = {{kNone, "\u2014", Color::white(0.5)},
                          {INFINITY, "\u2014", Color::white(0.5)},  // not finite: none
                          {-INFINITY, "\u2014", Color::white(0.5)},
                          {5.99f, "6.0", red},  // rounds up, coloured below 6
                          {6.0f, "6.0", orange},
                          {8.0f, "8.0", yellow},
                          {11.0f, "11.0", green}};
    show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        publish(&PeakSource::crestDBL, c.crestDB);
        publish(&PeakSource::crestDBR, c.crestDB);
        onMain([&] {
            for (LRChannel channel : {LRChannel::left, LRChannel::right}) {
                const Text& label = meter->crestLabel(channel);
                EXPECT_EQ(label.text(), c.text);
                EXPECT_EQ(label.style().color, c.color);
                EXPECT_EQ(label.style().size, 15);
                EXPECT_EQ(label.style().weight, FontWeight::semibold);
            }
        });
    }
}

TEST_F(PeakSourceVUMeterTest, CorrelationFollowsTheSourceWithTheSmoothingPreference) {
    show();
    play(0.05);
    // No signal yet: no correlation to show.
    onMain([&] {
        EXPECT_EQ(meter->correlationRow().valueLabel().text(), "\u2014");
        EXPECT_EQ(meter->correlationRow().smoothingMs(), 500);
    });
    // A signal without a correlation (mono): +1.00 in green.
    publish(&PeakSource::peakDBL, -6);
    play(0.05);
    onMain([&] {
        EXPECT_EQ(meter->correlationRow().valueLabel().text(), "+1.00");
        EXPECT_EQ(meter->correlationRow().valueLabel().style().color, Color::systemGreen());
        source->stereoCorrelation() = std::optional<float>(-1.0f);
    });
    // A step to −1 with the default 500 ms.
    const double start = onMain([&] { return meter->correlationRow().smoother().lastTick; });
    play(0.5);
    onMain([&] {
        const auto& smoother = meter->correlationRow().smoother();
        // The last tick came at most a frame before now.
        const double elapsed = smoother.lastTick - start;
        EXPECT_NEAR(smoother.current, -1 + 2 * std::exp(-elapsed / 0.5), 1e-4);
        EXPECT_NEAR(elapsed, 0.5, 1.0 / 30);
        EXPECT_EQ(meter->correlationRow().valueLabel().text(),
                  CompactCorrelationRow::valueText(*meter->correlationRow().shown()));
    });
    // A preference written while the meter is shown applies at once.
    ASSERT_TRUE(defaults->set("macStream.correlationSmoothingMs", 0.0));
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    onMain([&] {
        EXPECT_EQ(meter->correlationRow().smoothingMs(), 0);
        source->stereoCorrelation() = std::optional<float>(0.5f);
    });
    play(0.05);
    EXPECT_EQ(onMain([&] { return meter->correlationRow().valueLabel().text(); }), "+0.50");
}

// A square wave at half of full scale, the same in both channels, pushed as
// the host would: peak and RMS at −6 dB, crest factor 0, correlation +1.
TEST_F(PeakSourceVUMeterTest, ShowsWhatTheSourceMeasures) {
    show();
    std::vector<float> block(2 * 480);
    for (size_t i = 0; i < block.size(); ++i) block[i] = (i / 2) % 48 < 24 ? 0.5f : -0.5f;
    for (int i = 0; i < 25; ++i) {
        source->push(block.data(), 480, 2, 48000.0);
        source->flush();
        play(0.01);
    }
    play(0.5);  // the range bar's animations have ended
    const float peakDB = float(20 * std::log10(0.5));
    onMain([&] {
        EXPECT_NEAR(source->peakDBL().get(), peakDB, 1e-4);
        EXPECT_EQ(meter->peakLabel(LRChannel::left).text(), "-6.0");
        EXPECT_EQ(meter->crestLabel(LRChannel::left).text(), "0.0");
        EXPECT_EQ(meter->correlationRow().valueLabel().text(), "+1.00");
        // The level bar at the peak, less at most one tick's fall of 20 dB/s.
        const double fill = meter->vuMeter().barL().presented().fill;
        EXPECT_LE(fill, meterFraction(peakDB) + 1e-9);
        EXPECT_GE(fill, meterFraction(peakDB - 20.0f / 60));
        // The range bar: no band, the RMS line at the same level.
        EXPECT_NEAR(meter->vuMeter().rangeL().presented().rms, meterFraction(peakDB), 1e-4);
        EXPECT_EQ(meter->vuMeter().rangeL().presented().color, dynamicRangeColor(0));
    });
}

// What the column shows of each programme, played through a real source in
// host blocks at the pace of the clock: with the column on screen from the
// start, and opened 1.5 s into the programme, which must look the same by
// the end (a steady signal's held peaks, its range band and its peak marker
// once failed to appear on a column opened on running audio). Throughout the
// last 3 s: no marker below the top of its bar's fill, every range band in
// the colour of the crest factor beside it.
TEST_F(PeakSourceVUMeterTest, ShowsEachProgrammeAsAnEngineerReadsIt) {
    constexpr double kSeconds = 6.0;
    constexpr std::size_t kBlock = 512;
    struct Seen {
        std::string peakL, peakR, crestL, crestR, correlation;
        Color correlationColor;
        VUBar::Presentation barL, barR;
        DRBar::Presentation rangeL, rangeR;
        std::vector<float> crestReadings;  // left, at each block of the last 4 s while the RMS is on the bar
        RecordingCanvas rec;
        Rect barRectL, needleBar;
    };
    const auto playThrough = [&](Programme which, double openAtSeconds) {
        onMain([&] {
            presenter.reset();
            meter.reset();
        });
        source = LocalPluginSource::create();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        const auto audio = programme(which, kSeconds);
        const std::size_t frames = audio.size() / 2;
        Seen seen;
        for (std::size_t at = 0; at < frames; at += kBlock) {
            if (!meter && double(at) / kRate >= openAtSeconds) show();
            const std::size_t n = std::min(kBlock, frames - at);
            source->push(audio.data() + 2 * at, std::int64_t(n), 2, kRate);
            source->flush();
            play(double(n) / kRate);
            if (!meter || double(at) / kRate < kSeconds - 4) continue;
            onMain([&] {
                // As the next display frame refreshes the column before drawing it.
                meter->refresh(clock->now());
                const auto& vu = meter->vuMeter();
                for (const VUBar* bar : {&vu.barL(), &vu.barR()})
                    EXPECT_GE(bar->presented().marker, bar->presented().fill - 1e-9) << double(at) / kRate;
                const LRChannel channels[] = {LRChannel::left, LRChannel::right};
                const DRBar* ranges[] = {&vu.rangeL(), &vu.rangeR()};
                for (int c = 0; c < 2; ++c) {
                    if (!(ranges[c]->presented().rms > 0)) continue;
                    EXPECT_EQ(ranges[c]->presented().color, meter->crestLabel(channels[c]).style().color)
                        << double(at) / kRate;
                }
                if (source->rmsDBL().get() > kMeterFloorDB) seen.crestReadings.push_back(source->crestDBL().get());
            });
        }
        onMain([&] {
            seen.peakL = meter->peakLabel(LRChannel::left).text();
            seen.peakR = meter->peakLabel(LRChannel::right).text();
            seen.crestL = meter->crestLabel(LRChannel::left).text();
            seen.crestR = meter->crestLabel(LRChannel::right).text();
            seen.correlation = meter->correlationRow().valueLabel().text();
            seen.correlationColor = meter->correlationRow().valueLabel().style().color;
            const auto& vu = meter->vuMeter();
            seen.barL = vu.barL().presented();
            seen.barR = vu.barR().presented();
            seen.rangeL = vu.rangeL().presented();
            seen.rangeR = vu.rangeR().presented();
            seen.rec = presenter->record();
            seen.barRectL = inWindow(vu.barL());
            seen.needleBar = inWindow(meter->correlationRow().needleBar());
        });
        return seen;
    };
    const auto count = [](const RecordingCanvas& rec, const std::string& text) {
        const auto texts = rec.texts();
        return std::count(texts.begin(), texts.end(), text);
    };
    const auto redFills = [](const RecordingCanvas& rec) {
        std::vector<const DrawOp*> out;
        for (const DrawOp* op : rec.ops(DrawOp::Kind::fill))
            if (op->color() == VUBar::kClipColor) out.push_back(op);
        return out;
    };

    for (Programme which : {Programme::tone, Programme::pinkNoise, Programme::speech, Programme::clippedMaster,
                            Programme::silence}) {
        SCOPED_TRACE(nameOf(which));
        const Seen first = playThrough(which, 0);
        const Seen opened = playThrough(which, 1.5);
        // Opened on running audio, the column ends up as the one open all along.
        EXPECT_EQ(opened.peakL, first.peakL);
        EXPECT_EQ(opened.peakR, first.peakR);
        EXPECT_EQ(opened.crestL, first.crestL);
        EXPECT_EQ(opened.correlation, first.correlation);
        // The fill's ballistics run on the display ticks, whose phase against
        // the publish ticks depends on when the column came on screen: a
        // point or so either way on a moving signal.
        for (const auto& [a, b] : {std::pair{opened.barL, first.barL}, std::pair{opened.barR, first.barR}}) {
            EXPECT_NEAR(a.fill, b.fill, 0.02);
            EXPECT_NEAR(a.marker, b.marker, 0.02);
            EXPECT_EQ(a.clipped, b.clipped);
        }
        for (const auto& [a, b] : {std::pair{opened.rangeL, first.rangeL}, std::pair{opened.rangeR, first.rangeR}}) {
            EXPECT_NEAR(a.rms, b.rms, 1e-3);
            EXPECT_NEAR(a.top, b.top, 1e-3);
            EXPECT_EQ(a.color, b.color);
        }

        const Seen& s = first;
        const double barTop = s.barRectL.y, zeroDB = s.barRectL.y + s.barRectL.height * (1 - meterFraction(0.0f));
        switch (which) {
        case Programme::tone:
            // The held peaks read the tone's peak, the crest factor a sine's 3 dB,
            // drawn as a 3 dB band in the table's red; the marker on the peak.
            EXPECT_EQ(s.peakL, "-20.0");
            EXPECT_EQ(s.peakR, "-20.0");
            EXPECT_EQ(count(s.rec, "-20.0"), 2);
            EXPECT_EQ(s.crestL, "3.0");
            EXPECT_EQ(s.crestR, "3.0");
            EXPECT_GT(s.rangeL.top, s.rangeL.rms);
            EXPECT_NEAR(s.rangeL.top, meterFraction(-20.0f), 1e-4);
            EXPECT_EQ(s.rangeL.color, dynamicRangeColor(3.0f));
            EXPECT_NEAR(s.barL.marker, meterFraction(-20.0f), 1e-6);
            EXPECT_FALSE(s.barL.clipped);
            EXPECT_EQ(s.correlation, "+1.00");
            break;
        case Programme::pinkNoise:
            EXPECT_NE(s.peakL, kNoPeak);
            EXPECT_NE(s.peakR, kNoPeak);
            EXPECT_EQ(count(s.rec, s.peakL), s.peakL == s.peakR ? 2 : 1);
            EXPECT_GT(s.rangeL.top, s.rangeL.rms);
            EXPECT_FALSE(s.barL.clipped || s.barR.clipped);
            EXPECT_TRUE(redFills(s.rec).empty());
            break;
        case Programme::speech: {
            // The crest factor holds through the pauses: it never collapses
            // to 0 (it read 0.0 in every pause and 20 at every word), and it
            // stays within a few dB over the last 4 s.
            ASSERT_FALSE(s.crestReadings.empty());
            const auto [low, high] = std::minmax_element(s.crestReadings.begin(), s.crestReadings.end());
            EXPECT_GT(*low, 8.0f);
            EXPECT_LT(*high - *low, 8.0f) << *low << " … " << *high;
            EXPECT_NE(s.peakL, kNoPeak);
            break;
        }
        case Programme::clippedMaster: {
            // Both bars light red from their tops down to the 0 dB mark.
            EXPECT_EQ(s.peakL, "0.0");
            EXPECT_EQ(s.peakR, "0.0");
            EXPECT_TRUE(s.barL.clipped);
            EXPECT_TRUE(s.barR.clipped);
            const auto red = redFills(s.rec);
            ASSERT_EQ(red.size(), 2u);
            EXPECT_NEAR(red[0]->bounds.y, barTop, 1e-9);
            EXPECT_NEAR(red[0]->bounds.maxY(), zeroDB, 1e-9);
            EXPECT_NEAR(red[0]->bounds.x, s.barRectL.x, 1e-9);
            break;
        }
        case Programme::silence: {
            // No signal: no peaks, no crest factor, no correlation ("—" in
            // white at 50 %, the needle in the centre), nothing on the bars.
            EXPECT_EQ(s.peakL, kNoPeak);
            EXPECT_EQ(s.crestL, "\u2014");
            EXPECT_EQ(s.correlation, "\u2014");
            EXPECT_EQ(s.correlationColor, CompactCorrelationRow::kNoSignalColor);
            EXPECT_EQ(count(s.rec, "+1.00"), 0);
            const DrawOp* needle = nullptr;
            for (const DrawOp* op : s.rec.ops(DrawOp::Kind::fill))
                if (op->color() == CompactCorrelationRow::kNoSignalColor && op->bounds.width == 8) needle = op;
            ASSERT_NE(needle, nullptr);
            EXPECT_NEAR(needle->bounds.midX(), s.needleBar.midX(), 1e-9);
            EXPECT_EQ(s.barL, VUBar::Presentation{});
            EXPECT_EQ(s.rangeL, DRBar::Presentation{});
            break;
        }
        }
    }
}

TEST_F(PeakSourceVUMeterTest, SitsCentredOnTheRootViewsMeterSlot) {
    std::unique_ptr<HeadlessPresenter> page;
    onMain([&] {
        auto root = EmbeddedRootView::makeScaledRoot(source, std::make_shared<SessionSettings>());
        page = std::make_unique<HeadlessPresenter>(root, Size{1000, 720}, defaults.get());
        page->layoutIfNeeded();
        auto& rootView = static_cast<EmbeddedRootView&>(*root->children()[0]);
        const Rect slot = inWindow(rootView.meterColumn());
        EXPECT_EQ(slot.x, 10);
        EXPECT_EQ(slot.width, 104);
        // The slot holds the column, which keeps its 124 and reaches 10 past either side.
        View* column = &rootView.meterColumn();
        while (!dynamic_cast<PeakSourceVUMeter*>(column)) {
            ASSERT_FALSE(column->children().empty());
            column = column->children()[0].get();
        }
        auto& vu = static_cast<PeakSourceVUMeter&>(*column);
        const Rect inner = inWindow(*vu.children()[0]);
        EXPECT_EQ(inner.x, 0);
        EXPECT_EQ(inner.width, 124);
        EXPECT_EQ(inner.y, slot.y);
        EXPECT_EQ(inner.maxY(), slot.maxY());
        // The bar graph, 108 wide, centred, from the top of the row.
        const Rect graph = inWindow(vu.vuMeter());
        EXPECT_EQ(graph.x, 8);
        EXPECT_EQ(graph.width, 108);
        EXPECT_EQ(graph.y, slot.y);
        EXPECT_EQ(inWindow(vu.vuMeter().barL()).height, graph.height);
        // Under it, 8 apart: the divider, the held peaks, the crest
        // factors and the correlation, which ends at the bottom of the row.
        const RecordingCanvas rec = page->record();
        for (const char* label : {"L", "R", "CREST", "\u2014"}) EXPECT_NE(rec.findText(label), nullptr) << label;
        // The column is drawn before the cards, whose controls may share the colour.
        const DrawOp* divider = nullptr;
        for (const DrawOp* op : rec.ops(DrawOp::Kind::fill))
            if (!divider && op->color() == PeakSourceVUMeter::kDividerColor) divider = op;
        ASSERT_NE(divider, nullptr);
        EXPECT_EQ(divider->bounds, (Rect{0, graph.maxY() + 8, 124, 1}));
        EXPECT_LT(rec.findText("L")->bounds.y, rec.findText("CREST")->bounds.y);
        EXPECT_NEAR(inWindow(vu.correlationRow()).maxY(), slot.maxY(), 1e-9);
        page.reset();
    });
}

// With the source standing still a tick redraws nothing; a value that moves
// redraws the part that shows it.
TEST_F(PeakSourceVUMeterTest, ATickRedrawsOnlyWhatMoved) {
    show();
    play(0.5);
    const auto dirtyAfter = [&](double seconds) {
        onMain([&] { presenter->takeDirtyRegion(); });
        play(seconds);
        return onMain([&] { return presenter->takeDirtyRegion(); });
    };
    EXPECT_TRUE(dirtyAfter(1.0 / 30).isEmpty());
    // A crest factor: its readout (the range bar, empty at −120 dB RMS,
    // has no colour to show).
    publish(&PeakSource::crestDBL, 7);
    const Rect crest = onMain([&] {
        const Text& label = meter->crestLabel(LRChannel::left);
        return label.transformToRoot().apply(label.bounds()).inset(-1, -1);
    });
    const Rect dirty = onMain([&] { return presenter->takeDirtyRegion(); });
    EXPECT_FALSE(dirty.isEmpty());
    EXPECT_EQ(dirty.unite(crest), crest);
    EXPECT_TRUE(dirtyAfter(1.0 / 30).isEmpty());
    // An RMS level: its range bar, for as long as it animates (its colour
    // follows the crest factor over 0.4 s).
    publish(&PeakSource::rmsDBL, -20);
    const Rect range = onMain([&] {
        const DRBar& bar = meter->vuMeter().rangeL();
        return bar.transformToRoot().apply(bar.drawingBounds()).intersect(Rect::fromSize(presenter->size()));
    });
    EXPECT_EQ(dirtyAfter(0.1), range);
    EXPECT_EQ(dirtyAfter(0.35), range);
    EXPECT_TRUE(dirtyAfter(1.0 / 30).isEmpty());
}

TEST_F(PeakSourceVUMeterTest, LeavingTheScreenDropsTheStateAndItsPendingActions) {
    show();
    play(0.1);
    publish(&PeakSource::peakDBL, 4);  // held, and the bar clips
    play(0.1);
    onMain([&] {
        EXPECT_EQ(meter->peakLabel(LRChannel::left).text(), "4.0");
        EXPECT_TRUE(meter->vuMeter().barL().presented().clipped);
        presenter->setVisible(false);
        EXPECT_EQ(meter->peakLabel(LRChannel::left).text(), kNoPeak);
        EXPECT_EQ(meter->smoother().levelL, MeterSmoother::kFloorDB);
        EXPECT_EQ(meter->smoother().lastTick, 0);
        EXPECT_FALSE(meter->vuMeter().barL().clipFlashStart());
        EXPECT_EQ(meter->vuMeter().barL().peakLevel(), 0);
        EXPECT_EQ(meter->vuMeter().barL().presented(), VUBar::Presentation{});
        EXPECT_FALSE(meter->correlationRow().shown());
    });
    play(0.5);
    // Back on screen: the source still reads 4 dB, but nothing was published
    // since: no held peak, no clip, the marker only on the top of the fill.
    onMain([&] { presenter->setVisible(true); });
    play(2.5);
    onMain([&] {
        EXPECT_EQ(meter->peakLabel(LRChannel::left).text(), kNoPeak);
        EXPECT_FALSE(meter->vuMeter().barL().presented().clipped);
        EXPECT_EQ(meter->vuMeter().barL().peakLevel(), 0);
        // The level bar shows the level again, from its first refresh.
        EXPECT_EQ(meter->vuMeter().barL().smoothLevel(), 1);
        EXPECT_EQ(meter->vuMeter().barL().presented().marker, 1);
    });
}

// The editor as `zorva-meter snapshot` draws it after a programme that ends
// with a loud passage: quiet noise, then the left channel at +3.5 dBFS for
// 0.3 s and at −6 dBFS to the end, the right at −6 dBFS. The pictures stay
// in the test output to be looked at.
TEST(LevelMeterSnapshot, ShowsTheColumnAsPlaybackLeftIt) {
    const fs::path dir = fs::path(ZORVA_TEST_OUTPUT_DIR) / "level-meter";
    fs::create_directories(dir);
    const fs::path wav = dir / "loud-ending.wav";
    constexpr int rate = 48000;
    const double seconds = 10.0, loudFrom = 8.8, loudTo = 9.1;
    {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        const auto noise = test::uniformNoise(std::size_t(seconds * rate), 5, 1.0f);
        std::vector<float> frames;
        for (std::size_t i = 0; i < noise.size(); ++i) {
            const double t = double(i) / rate;
            const double sine = std::sin(2 * std::numbers::pi * 220 * t);
            const double left = t < loudFrom ? 0.05 * noise[i] : t < loudTo ? 1.5 * sine : 0.5 * sine;
            const double right = t < loudFrom ? 0.03 * noise[i] : 0.5 * sine;
            frames.push_back(float(left));
            frames.push_back(float(right));
        }
        sf_writef_float(file, frames.data(), sf_count_t(noise.size()));
        sf_close(file);
    }

    // Where the level bars are on the editor, laid out as the snapshot lays it out.
    const ColumnGeometry geometry = columnGeometry();
    const Rect barL = geometry.barL, barR = geometry.barR;
    const auto yOf = [](const Rect& bar, double dB) { return bar.y + bar.height * (1 - meterFraction(float(dB))); };

    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const fs::path png = dir / ("loud-ending@" + std::to_string(scale) + "x.png");
        const std::string size = std::to_string(1000 * scale) + "x" + std::to_string(720 * scale);
        const std::string command = std::string(ZORVA_METER_BIN) + " snapshot --size " + size + " --png '" +
                                    png.string() + "' '" + wav.string() + "' > /dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const auto picture = loadPng(png);
        ASSERT_NE(picture, nullptr);
        ASSERT_EQ(picture->width(), 1000 * scale);
        const auto pixel = [&](const Rect& bar, double y) {
            return picture->pixel(int(bar.midX() * scale), int(y * scale));
        };
        const auto isFill = [](Rgba8 p) { return p.blue > 200 && p.red < 120; };  // the gradient's sky blue
        const auto isTrack = [](Rgba8 p) { return p.red < 60 && p.green < 60 && p.blue < 60; };
        // Left: the peak of 0.3 s ago still held white at the top, the
        // level at −6 dB below an empty stretch of track.
        const Rgba8 marker = pixel(barL, barL.y + 0.5);
        EXPECT_GT(marker.red, 200);
        EXPECT_GT(marker.green, 200);
        EXPECT_TRUE(isTrack(pixel(barL, yOf(barL, -3)))) << int(pixel(barL, yOf(barL, -3)).blue);
        EXPECT_TRUE(isFill(pixel(barL, yOf(barL, -20))));
        // Right: −6 dB all along, its marker on its level.
        EXPECT_TRUE(isTrack(pixel(barR, yOf(barR, -3))));
        EXPECT_TRUE(isFill(pixel(barR, yOf(barR, -20))));
    }
}

// `zorva-meter snapshot` of each programme at 1000 × 720 and 2000 × 1440
// draws the column as the live one shows it: the clipped master's bars red
// above the 0 dB mark (and no other's), the tone's 3 dB range band in the
// crest table's red, silence's correlation needle grey in the centre where it
// sat green at +1. The pictures stay in the test output to be looked at.
TEST(LevelMeterSnapshot, DrawsEachProgrammeAsTheLiveColumnDoes) {
    const fs::path dir = fs::path(ZORVA_TEST_OUTPUT_DIR) / "level-meter";
    fs::create_directories(dir);
    const ColumnGeometry g = columnGeometry();
    const auto yOf = [](const Rect& bar, double dB) { return bar.y + bar.height * (1 - meterFraction(float(dB))); };
    const auto isRed = [](Rgba8 p) { return p.red > 180 && p.green < 110 && p.blue < 110; };
    const auto isGreen = [](Rgba8 p) { return p.green > 150 && p.red < 120; };
    const auto isGrey = [](Rgba8 p) {
        return p.red > 90 && p.red < 170 && std::abs(int(p.red) - int(p.green)) < 12 && std::abs(int(p.green) - int(p.blue)) < 12;
    };
    for (Programme which : {Programme::tone, Programme::pinkNoise, Programme::speech, Programme::clippedMaster,
                            Programme::silence}) {
        SCOPED_TRACE(nameOf(which));
        const fs::path wav = dir / (std::string(nameOf(which)) + ".wav");
        writeWav(wav, programme(which, 6.0));
        for (int scale : {1, 2}) {
            SCOPED_TRACE(scale);
            const fs::path png = dir / (std::string(nameOf(which)) + "@" + std::to_string(scale) + "x.png");
            const std::string size = std::to_string(1000 * scale) + "x" + std::to_string(720 * scale);
            const std::string command = std::string(ZORVA_METER_BIN) + " snapshot --size " + size + " --png '" +
                                        png.string() + "' '" + wav.string() + "' > /dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0);
            const auto picture = loadPng(png);
            ASSERT_NE(picture, nullptr);
            const auto pixel = [&](double x, double y) { return picture->pixel(int(x * scale), int(y * scale)); };
            // The clip indication, half way between the bar's top and the 0 dB mark.
            for (const Rect& bar : {g.barL, g.barR}) {
                const Rgba8 over = pixel(bar.midX(), (bar.y + yOf(bar, 0)) / 2);
                EXPECT_EQ(isRed(over), which == Programme::clippedMaster) << int(over.red) << " " << int(over.green);
            }
            const double needleY = g.needleBar.y + 2;  // the needle's centre line
            if (which == Programme::tone) {
                EXPECT_TRUE(isRed(pixel(g.rangeL.midX(), yOf(g.rangeL, -21.0))));
                EXPECT_TRUE(isGreen(pixel(g.needleBar.maxX() - 1, needleY)));
            }
            if (which == Programme::silence) {
                // Beside the centre tick, which shows through the needle's 50 %.
                EXPECT_TRUE(isGrey(pixel(g.needleBar.midX() + 2, needleY)));
                EXPECT_FALSE(isGreen(pixel(g.needleBar.maxX() - 1, needleY)));
            }
        }
    }
}
