// The spectrum panel: the header's controls and their widths, what the
// panel hands the drawing (axis, tilt, floor, release coefficient), the
// resolution shared by every open panel through the preferences, the mode
// kept in the session settings, and the spectrum store's frames reaching the
// drawing (a new sample rate included); the two analysis cards of a session.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <numbers>
#include <vector>

#include "TestSupport.h"
#include "embedded/Layout/CombinedAnalysisView.h"
#include "embedded/Layout/FrequencyAnalysisView.h"
#include "embedded/Layout/Preferences.h"
#include "embedded/LocalPluginSource.h"
#include "embedded/PersistedState.h"
#include "platform/Clock.h"
#include "platform/ui/Frame.h"
#include "platform/ui/HeadlessPresenter.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

// The content of the lower card: 952 − 28 wide, 300 − 28 high.
constexpr Size kPanelSize{924, 272};

class FrequencyAnalysisViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        prefs.open("zorva-frequency-panel");
        source = LocalPluginSource::create();
        settings = std::make_shared<SessionSettings>();
    }
    void TearDown() override {
        onMain([&] { windows.clear(); });
        source.reset();
        settings.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        prefs.reset();
        Clock::setCurrent(nullptr);
    }
    struct Window {
        std::shared_ptr<FrequencyAnalysisView> panel;
        std::unique_ptr<HeadlessPresenter> presenter;
    };
    // A panel on screen in a window of its own.
    Window& show(std::shared_ptr<SessionSettings> sessionSettings = nullptr) {
        onMain([&] {
            Window w;
            w.panel = make<FrequencyAnalysisView>(source, source->spectrumStore(),
                                                  sessionSettings ? sessionSettings : settings, prefs.get());
            w.presenter = std::make_unique<HeadlessPresenter>(w.panel, kPanelSize, prefs.get());
            w.presenter->layoutIfNeeded();
            windows.push_back(std::move(w));
        });
        return windows.back();
    }
    static Rect inWindow(const View& v) { return v.transformToRoot().apply(v.bounds()); }
    // Clicks the middle of a segment of a picker.
    void choose(Window& w, SegmentedPicker& picker, int segment) {
        onMain([&] {
            const Rect r = picker.transformToRoot().apply(picker.segmentRect(segment));
            w.presenter->pointer().press({r.midX(), r.midY()});
            w.presenter->pointer().release({r.midX(), r.midY()});
        });
        clock->advance(1.0);  // the next click is not a double click
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    // Publishes one 4096-sample block of a sine through the store.
    void analyse(double rate, double hz = 1000, double amplitude = 0.5) {
        std::vector<float> block(4096);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
        source->spectrumStore()->receiveMonoBlock(block, rate);
        // The store analyses on the source's queue and publishes through it.
        source->flush();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        onMain([&] { ASSERT_FALSE(source->spectrum().isComputing()); });
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(300.0);
    test::PrivatePreferences prefs;
    std::shared_ptr<LocalPluginSource> source;
    std::shared_ptr<SessionSettings> settings;
    std::deque<Window> windows;  // main loop; references stay valid as windows are added
};

}  // namespace

TEST_F(FrequencyAnalysisViewTest, HeaderAboveTheSpectrum) {
    EXPECT_EQ(SpectrumControlsHeader::shortLabel(SpectrumResolution::oneOctave), "1/1");
    EXPECT_EQ(SpectrumControlsHeader::shortLabel(SpectrumResolution::twelfthOctave), "1/12");
    EXPECT_EQ(SpectrumControlsHeader::shortLabel(SpectrumResolution::linear), "lin");
    Window& w = show();
    onMain([&] {
        const Rect resolution = inWindow(w.panel->header().resolutionPicker());
        const Rect mode = inWindow(w.panel->header().modePicker());
        const Rect scale = inWindow(w.panel->header().scalePicker());
        EXPECT_EQ(resolution.width, 420);
        EXPECT_EQ(mode.width, 112);
        EXPECT_EQ(scale.width, 112);
        EXPECT_DOUBLE_EQ(mode.x - resolution.maxX(), 12);
        EXPECT_DOUBLE_EQ(scale.x - mode.maxX(), 12);
        // The row centred over the panel, the drawing 8 below it taking the rest.
        EXPECT_DOUBLE_EQ(resolution.x, (924 - 668) / 2.0);
        EXPECT_EQ(resolution.y, 0);
        EXPECT_EQ(scale.y, 0);
        const Rect spectrum = inWindow(w.panel->spectrum());
        EXPECT_EQ(spectrum, (Rect{0, SegmentedPicker::kHeight + 8, 924, 272 - SegmentedPicker::kHeight - 8}));
    });
    // Narrower than the row: the resolution selector gives way, mode and scale keep 112.
    onMain([&] {
        w.presenter->setSize({400, 272});
        w.presenter->layoutIfNeeded();
        EXPECT_EQ(inWindow(w.panel->header().resolutionPicker()).width, 400 - 2 * (12 + 112));
        EXPECT_EQ(inWindow(w.panel->header().modePicker()).width, 112);
        EXPECT_EQ(inWindow(w.panel->header().scalePicker()).width, 112);
    });
}

TEST_F(FrequencyAnalysisViewTest, HandsTheDrawingTheConfigurationAndTheStoresValues) {
    Window& w = show();
    onMain([&] {
        // Before any sample rate: 20 Hz … 22050 Hz; the configuration's defaults.
        const auto& p = w.panel->spectrum().parameters();
        EXPECT_EQ(p.nyquistHz, 22050);
        EXPECT_EQ(p.minFreq, 20);
        EXPECT_EQ(p.maxFreq, 22050);
        EXPECT_EQ(p.slope, 3.0f);
        // The default label size draws at the size of every scale of the editor.
        EXPECT_EQ(p.fontSize, TextStyle::kAxisLabelSize);
        EXPECT_EQ(p.dbFloor, -72.0f);
        EXPECT_FLOAT_EQ(p.smoothingAlphaPerFFTFrame, 0.1f);
        EXPECT_EQ(p.resolutionRaw, "1/3");
        EXPECT_FALSE(p.rmsMode);

        // A stored configuration out of range is drawn as made usable.
        FFTConfig config;
        config.spectrumDbFloor = -500;
        config.spectrumSlope = 4.5f;
        config.labelFontSize = 28;
        config.spectrumSmoothing = 1.0f;
        // The store's smoothing (which the root view configures) reaches the
        // drawing with the next frame or configuration.
        source->spectrum().configure(1.0f, 30);
        settings->config = config;
        const auto& q = w.panel->spectrum().parameters();
        EXPECT_EQ(q.dbFloor, float(FFTConfigLimits::minSpectrumDbFloor));
        EXPECT_EQ(q.slope, 4.5f);
        EXPECT_DOUBLE_EQ(q.fontSize, 2 * TextStyle::kAxisLabelSize);  // twice the default size
        EXPECT_EQ(q.smoothingAlphaPerFFTFrame, 0.01f);  // never 0
    });
}

TEST_F(FrequencyAnalysisViewTest, StoreFramesReachTheDrawingAndANewRateMovesTheAxisAtOnce) {
    Window& w = show();
    analyse(48000);
    onMain([&] {
        SpectrumSnapshotView& spectrum = w.panel->spectrum();
        EXPECT_EQ(spectrum.parameters().nyquistHz, 24000);
        EXPECT_EQ(spectrum.parameters().maxFreq, 24000);
        ASSERT_TRUE(spectrum.bins());
        EXPECT_EQ(*spectrum.bins(), *source->spectrum().bins.get());
        EXPECT_EQ(*spectrum.peakBins(), *source->spectrum().peakBins.get());
        EXPECT_EQ(*spectrum.rmsBins(), *source->spectrum().rmsBins.get());
    });
    // A tick later the 1 kHz band stands far above its neighbours two octaves away.
    clock->advance(0.05);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    onMain([&] {
        const auto& plot = w.panel->spectrum().plot();
        ASSERT_EQ(plot.barTop.size(), 31u);
        EXPECT_LT(plot.barTop[17] + 50, plot.barTop[11]);  // 1000 Hz above 250 Hz
    });
    // 44.1 kHz: the axis ends at 22050 Hz as soon as the rate is published.
    std::vector<double> seen;
    onMain([&] {
        w.panel->observe(source->spectrum().sampleRate, [&](double) { seen.push_back(w.panel->spectrum().parameters().maxFreq); },
                         ObserveFrom::nextChange);
    });
    analyse(44100);
    onMain([&] {
        EXPECT_EQ(seen, (std::vector<double>{22050}));
        EXPECT_EQ(w.panel->spectrum().parameters().nyquistHz, 22050);
    });
}

TEST_F(FrequencyAnalysisViewTest, EveryOpenPanelFollowsTheResolutionChosenInOne) {
    Window& a = show();
    Window& b = show(std::make_shared<SessionSettings>());  // another instance
    onMain([&] {
        EXPECT_EQ(SpectrumControlsHeader::segmentOf(a.panel->resolutionRaw()), 1);  // "1/3" unless set
        EXPECT_FALSE(b.panel->spectrum().drawsCurve());
    });
    choose(a, a.panel->header().resolutionPicker(), 5);  // "lin"
    onMain([&] {
        EXPECT_EQ(Preferences::get(Preferences::spectrumResolution, *prefs.get()), "linear");
        for (Window* w : {&a, &b}) {
            EXPECT_EQ(w->panel->resolutionRaw(), "linear");
            EXPECT_TRUE(w->panel->spectrum().drawsCurve());
            EXPECT_EQ(SpectrumControlsHeader::segmentOf(w->panel->resolutionRaw()), 5);
        }
    });
    choose(b, b.panel->header().resolutionPicker(), 4);  // "1/24"
    onMain([&] {
        for (Window* w : {&a, &b}) {
            EXPECT_EQ(w->panel->spectrum().resolution(), SpectrumResolution::twentyFourthOctave);
            EXPECT_FALSE(w->panel->spectrum().drawsCurve());
        }
    });
    // A value that names no resolution (written by hand, or by a newer
    // version) selects no segment and is drawn as third-octave bars.
    onMain([&] { prefs->set("spectrumResolution", std::string("1/2")); });
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    onMain([&] {
        EXPECT_EQ(a.panel->resolutionRaw(), "1/2");
        EXPECT_EQ(SpectrumControlsHeader::segmentOf("1/2"), -1);
        EXPECT_EQ(a.panel->spectrum().resolution(), SpectrumResolution::thirdOctave);
        EXPECT_FALSE(a.panel->spectrum().drawsCurve());
    });
}

TEST_F(FrequencyAnalysisViewTest, TheModeIsTheSessionsRmsMode) {
    Window& w = show();
    choose(w, w.panel->header().modePicker(), 1);  // "RMS"
    onMain([&] {
        EXPECT_TRUE(settings->rmsMode.get());
        EXPECT_TRUE(w.panel->spectrum().parameters().rmsMode);
    });
    // A restored state switches it back: the drawing and the control follow.
    onMain([&] { settings->rmsMode = false; });
    onMain([&] {
        EXPECT_FALSE(w.panel->spectrum().parameters().rmsMode);
        RecordingCanvas rec;
        w.panel->header().modePicker().render(rec);
        // The selected segment's face sits under "INST".
        const auto faces = rec.ops(DrawOp::Kind::fill);
        ASSERT_GE(faces.size(), 2u);
        EXPECT_LT(faces[1]->bounds.midX(), inWindow(w.panel->header().modePicker()).midX());
    });
    // Choosing the resolution leaves the mode alone, and the other way round.
    choose(w, w.panel->header().resolutionPicker(), 0);
    onMain([&] {
        EXPECT_FALSE(settings->rmsMode.get());
        EXPECT_EQ(w.panel->resolutionRaw(), "1/1");
    });
}

TEST_F(FrequencyAnalysisViewTest, TheScaleIsChosenInTheHeaderAndStoredWithTheConfiguration) {
    Window& w = show();
    onMain([&] {
        EXPECT_EQ(w.panel->spectrum().parameters().scale, SpectrumScale::fft);
        // On the FFT scale the store measures no bands.
        EXPECT_TRUE(source->spectrum().bands().empty());
    });
    choose(w, w.panel->header().scalePicker(), 1);  // "dBFS"
    onMain([&] {
        EXPECT_EQ(settings->config.get().spectrumScale, SpectrumScale::dbfs);
        EXPECT_EQ(w.panel->spectrum().parameters().scale, SpectrumScale::dbfs);
        EXPECT_FALSE(settings->rmsMode.get());
        // The host project keeps it.
        PersistedState state;
        state.config = settings->config.get();
        const auto block = encodePersistedState(state);
        ASSERT_TRUE(block);
        EXPECT_NE(block->find("\"spectrumScale\":\"dBFS\""), std::string::npos);
        // The store measures the bands the bars show, for as long as they do.
        EXPECT_EQ(source->spectrum().bands(), w.panel->spectrum().drawnBands());
        EXPECT_EQ(source->spectrum().bands().size(), 31u);
    });
    choose(w, w.panel->header().resolutionPicker(), 2);  // "1/6"
    onMain([&] { EXPECT_EQ(source->spectrum().bands(), bands(SpectrumResolution::sixthOctave, 20, 22050)); });
    choose(w, w.panel->header().resolutionPicker(), 5);  // "lin": a curve of bins
    onMain([&] { EXPECT_TRUE(source->spectrum().bands().empty()); });
    choose(w, w.panel->header().resolutionPicker(), 1);
    onMain([&] { EXPECT_EQ(source->spectrum().bands().size(), 31u); });
    // A restored state moves the control and the drawing; off screen the
    // store measures nothing for the panel.
    onMain([&] {
        FFTConfig config = settings->config.get();
        config.spectrumScale = SpectrumScale::fft;
        settings->config = config;
        EXPECT_EQ(w.panel->spectrum().parameters().scale, SpectrumScale::fft);
        RecordingCanvas rec;
        w.panel->header().scalePicker().render(rec);
        // The selected segment's face sits under "FFT".
        const auto faces = rec.ops(DrawOp::Kind::fill);
        ASSERT_GE(faces.size(), 2u);
        EXPECT_LT(faces[1]->bounds.midX(), inWindow(w.panel->header().scalePicker()).midX());
        EXPECT_TRUE(source->spectrum().bands().empty());
    });
    choose(w, w.panel->header().scalePicker(), 1);
    onMain([&] {
        EXPECT_EQ(source->spectrum().bands().size(), 31u);
        w.presenter.reset();
        EXPECT_TRUE(source->spectrum().bands().empty());
    });
}

// A −20 dBFS sine, through the store, reads −20.0 at its band on the dBFS
// scale, in the bar and under the cursor, at any resolution.
TEST_F(FrequencyAnalysisViewTest, OnTheDBFSScaleASineReadsItsLevelAtItsBand) {
    FFTConfig config;
    config.spectrumScale = SpectrumScale::dbfs;
    settings->config = config;
    Window& w = show();
    struct Case {
        const char* resolution;
        double hz;
    };
    const Case cases[] = {{"1/1", 125}, {"1/3", 1000}, {"1/6", 2000}, {"1/12", 4000}, {"1/24", 8000}, {"1/3", 6300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.resolution << ", " << c.hz << " Hz");
        onMain([&] { w.panel->chooseResolution(c.resolution); });
        analyse(48000, c.hz, 0.1);
        clock->advance(1.0 / 60);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        onMain([&] {
            SpectrumSnapshotView& spectrum = w.panel->spectrum();
            const auto list = spectrum.drawnBands();
            const auto at = std::find_if(list.begin(), list.end(), [&](const SpectrumBand& b) { return b.center == c.hz; });
            ASSERT_NE(at, list.end());
            const auto band = std::size_t(at - list.begin());
            const auto layout = spectrum.layoutFor(spectrum.size());
            const double dbPerPoint = 72 / layout.plotH;
            const auto& plot = spectrum.plot();
            ASSERT_EQ(plot.barTop.size(), list.size());
            EXPECT_NEAR(plot.barTop[band], 6 + layout.plotH * 20 / 72, 0.1 / dbPerPoint);
            spectrum.setCursorX(6 + layout.plotW / double(list.size()) * (double(band) + 0.5));
            EXPECT_EQ(spectrum.readoutDbText().text(), "-20.0 dBFS");
            spectrum.setCursorX(std::nullopt);
        });
    }
}

// Through the store as the audio comes: a tone stops, and its bar sinks to
// the plot bottom in the time its smoothing gives (to the floor of −72 dB,
// aiming 12 dB below it: τ · ln((level − −84) / 12)), slowed a little by the
// store's own smoothing of the frames; before, digital silence emptied it in
// a few tenths of a second whatever the smoothing.
TEST_F(FrequencyAnalysisViewTest, AfterAToneStopsItsBarFallsAsTheSmoothingSays) {
    Window& w = show();
    for (float smoothing : {0.5f, 0.9f, 0.98f}) {
        SCOPED_TRACE(smoothing);
        onMain([&] {
            source->spectrum().configure(smoothing, 30);
            FFTConfig config = settings->config.get();
            config.spectrumSmoothing = smoothing;
            settings->config = config;
        });
        const double blockSeconds = 4096.0 / 48000;
        double sinceBlock = 0;
        // Plays a tone (or silence) in blocks at the pace of the audio, the
        // display ticking 60 times a second; the time `until` came true.
        const auto play = [&](double amplitude, double seconds, const std::function<bool()>& until) -> double {
            for (double t = 0; t < seconds; t += 1.0 / 60) {
                sinceBlock += 1.0 / 60;
                if (sinceBlock >= blockSeconds) {
                    sinceBlock -= blockSeconds;
                    analyse(48000, 1000, amplitude);
                }
                clock->advance(1.0 / 60);
                EXPECT_TRUE(Dispatch::waitUntilIdle());
                if (until && onMain(until)) return t + 1.0 / 60;
            }
            return -1.0;
        };
        play(0.1, 1.0, nullptr);
        double level = 0, bottom = 0;
        onMain([&] {
            const auto& plot = w.panel->spectrum().plot();
            bottom = plot.plotBottom;
            level = -72 * (plot.barTop[17] - plot.plotTop) / (plot.plotBottom - plot.plotTop);
        });
        ASSERT_GT(level, -15);
        const double reached =
            play(0.0, 60, [&] { return w.panel->spectrum().plot().barTop[17] >= bottom - 1e-9; });
        const double tau = BarsSmoother::timeConstantSeconds(std::max(1.0f - smoothing, 0.01f));
        const double expected = tau * std::log((level + 84) / 12);
        EXPECT_GE(reached, 0.95 * expected);
        EXPECT_LE(reached, 1.25 * expected + 0.2);
        // Back up for the next case.
        play(0.1, 0.2, nullptr);
    }
}

TEST_F(FrequencyAnalysisViewTest, ASessionsCardsHoldTheSpectrumBelowAnEmptyLoudnessCard) {
    onMain([&] {
        auto cards = make<CombinedAnalysisView>(CombinedAnalysisView::Inputs{
            .source = source,
            .loudnessLive = source->loudnessStore(),
            .loudnessLiveTiles = source->tileStore(),
            .spectrumStore = source->spectrumStore(),
            .settings = settings,
            .defaults = prefs.get(),
        });
        HeadlessPresenter presenter(cards, {976, 632}, prefs.get());
        presenter.layoutIfNeeded();
        EXPECT_EQ(cards->loudnessCard().frame(), (Rect{12, 12, 952, 300}));
        EXPECT_EQ(cards->frequencyCard().frame(), (Rect{12, 320, 952, 300}));
        auto* panel = dynamic_cast<FrequencyAnalysisView*>(&cards->frequencyCard().content());
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(inWindow(*panel), (Rect{26, 334, 924, 272}));
        EXPECT_EQ(cards->loudnessCard().content().children().size(), 0u);
        ASSERT_TRUE(cards->inputs());
        EXPECT_EQ(cards->inputs()->secondsVisible, 60.0);
        EXPECT_EQ(cards->inputs()->loudnessLive, source->loudnessStore());
        // The loudness display takes the upper card.
        auto loudness = make<View>();
        cards->setLoudnessPanel(loudness);
        presenter.layoutIfNeeded();
        EXPECT_EQ(inWindow(*loudness), (Rect{26, 26, 924, 272}));
    });
}
