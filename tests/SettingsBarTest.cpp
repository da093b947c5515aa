// The settings panel in the page, driven by the pointer through the window's
// scale: first-run state, targets, the custom row, the scale picker and its
// reports, slider narrowing, whole-record edits, curve preferences written
// here and by another process, and what survives a new view.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/Layout/CombinedAnalysisView.h"
#include "embedded/Layout/Preferences.h"
#include "embedded/Layout/Theme.h"
#include "embedded/SettingsBar.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;
using Curve = SettingsBar::Curve;
using Parameter = SettingsBar::Parameter;

namespace {

class SettingsBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        defaults.open("zorva-settings-bar");
        source = LocalPluginSource::create();
        settings = std::make_shared<SessionSettings>();
        settings->setApplyScaleToWindow([this](double scale) { reported.push_back(scale); });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    void TearDown() override {
        onMain([&] {
            presenter.reset();
            page = nullptr;
            bar = nullptr;
        });
        source.reset();
        settings.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();
        Clock::setCurrent(nullptr);
    }

    // A new page in a window of this size, its panel reading the test's own
    // preferences and reporting the scale as the page's own panel does; the
    // panel open unless asked otherwise. Clears what was reported so far.
    void show(Size window, bool open = true) {
        onMain([&] {
            presenter.reset();
            auto root = EmbeddedRootView::makeScaledRoot(source, settings);
            page = static_cast<EmbeddedRootView*>(root->children()[0].get());
            auto panel = make<SettingsBar>(settings, source->tileStore(), page->showSettingsBinding(),
                                           [s = settings](double scale) { s->applyScaleToWindow(scale); }, defaults.get());
            bar = panel.get();
            page->setSettingsPanel(panel);
            presenter = std::make_unique<HeadlessPresenter>(root, window, defaults.get());
            page->setShowSettings(open, false);
            presenter->layoutIfNeeded();
            reported.clear();
        });
    }
    static Point inWindow(const View& v, Point local) { return v.transformToRoot().apply(local); }
    static Point centreOf(const View& v) { return inWindow(v, {v.size().width / 2, v.size().height / 2}); }
    void click(Point p) {
        onMain([&] {
            presenter->layoutIfNeeded();
            presenter->pointer().press(p);
            presenter->pointer().release(p);
        });
    }
    void clickCentre(View& v) { click(onMain([&] { presenter->layoutIfNeeded(); return centreOf(v); })); }
    void clickSegment(SegmentedPicker& picker, int index) {
        click(onMain([&] {
            presenter->layoutIfNeeded();
            const Rect r = picker.segmentRect(index);
            return inWindow(picker, {r.midX(), r.midY()});
        }));
    }
    // Presses the slider where the first value lies, drags through the
    // others, releases at the last.
    void drag(Slider& slider, std::vector<double> values) {
        onMain([&] {
            presenter->layoutIfNeeded();
            const double y = slider.size().height / 2;
            presenter->pointer().press(inWindow(slider, {slider.positionOf(values.front()), y}));
            for (double v : values) presenter->pointer().move(inWindow(slider, {slider.positionOf(v), y}));
            presenter->pointer().release(inWindow(slider, {slider.positionOf(values.back()), y}));
        });
    }
    // Whether the pointer at this window point would reach `view` or a view inside it.
    bool reaches(Point where, const View& view) {
        for (const View* v = presenter->root()->hitTest(where); v; v = v->parent())
            if (v == &view) return true;
        return false;
    }
    FFTConfig config() { return onMain([&] { return settings->config.get(); }); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(700.0);
    test::PrivatePreferences defaults;
    std::shared_ptr<LocalPluginSource> source;
    std::shared_ptr<SessionSettings> settings;
    std::unique_ptr<HeadlessPresenter> presenter;
    EmbeddedRootView* page = nullptr;
    SettingsBar* bar = nullptr;
    std::vector<double> reported;
};

}  // namespace

TEST_F(SettingsBarTest, FirstRunShowsTheDefaultsAndSeedsTheTileStore) {
    // The store starts from the opposite of every default; the panel coming
    // on screen hands it the stored (default) choices.
    for (auto set : {&LoudnessLiveTileStore::setShowShortTerm, &LoudnessLiveTileStore::setShowMomentary,
                     &LoudnessLiveTileStore::setShowLongTerm, &LoudnessLiveTileStore::setShowPeakMarkers})
        (source->tiles().*set)(false);
    source->tiles().setShowRMS(true);
    show({1000, 720}, /*open*/ false);
    const auto style = source->tiles().renderStyle();
    EXPECT_TRUE(style.showShortTerm);
    EXPECT_TRUE(style.showMomentary);
    EXPECT_TRUE(style.showLongTerm);
    EXPECT_FALSE(style.showRMS);
    EXPECT_TRUE(style.showPeakMarkers);

    onMain([&] { page->setShowSettings(true, false); });
    onMain([&] {
        presenter->layoutIfNeeded();
        EXPECT_TRUE(bar->curveCheckbox(Curve::shortTerm).isOn());
        EXPECT_TRUE(bar->curveCheckbox(Curve::momentary).isOn());
        EXPECT_TRUE(bar->curveCheckbox(Curve::longTerm).isOn());
        EXPECT_FALSE(bar->curveCheckbox(Curve::rms).isOn());
        EXPECT_TRUE(bar->curveCheckbox(Curve::peakMarkers).isOn());
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(bar->platformCheckbox(i).isOn());
        // The custom row reads -18 with its slider shown, though no value is stored.
        EXPECT_TRUE(bar->customCheckbox().isOn());
        EXPECT_EQ(bar->customText().text(), "Custom (-18)");
        EXPECT_FALSE(bar->customSliderRow().isCollapsed());
        EXPECT_GT(bar->customSlider().size().width, 0);
        EXPECT_FALSE(settings->config->customLoudnessTarget.has_value());
        EXPECT_EQ(bar->scalePicker().size().width, 300);
        EXPECT_EQ(bar->peakModePicker().size().width, 150);
        EXPECT_EQ(bar->customSlider().size().width, 150);

        const RecordingCanvas rec = presenter->record();
        for (const char* label : {"UI SCALE", "CURVES", "TARGETS", "PEAK MODE", "75%", "200%", "True", "Sample",
                                  "Short-term", "Peak markers", "Spotify (-14)", "Apple Music (-16)", "EBU R128 (-23)",
                                  "Custom (-18)", "Tilt", "dB floor", "Smoothing", "Peak hold", "3.0 dB/oct", "-72 dB",
                                  "0.90", "30 fr"})
            EXPECT_NE(rec.findText(label), nullptr) << label;
        // The selected segments: 100 % and True.
        EXPECT_EQ(rec.findText("100%")->color(), Color::white());
        EXPECT_EQ(rec.findText("True")->color(), Color::white());
        EXPECT_NE(rec.findText("75%")->color(), Color::white());
    });
}

TEST_F(SettingsBarTest, TheCardLiesOverTheLoudnessCardAndTakesNoSpaceOrInputWhileClosed) {
    show({1000, 720}, /*open*/ false);
    const auto rectOf = [](const View& v) { return v.transformToRoot().apply(v.bounds()); };
    const Rect rowClosed = onMain([&] { return rectOf(page->contentRow()); });
    const Rect loudness = onMain([&] { return rectOf(page->analysisCards().loudnessCard()); });
    // Closed: a click where the scale picker would be reaches nothing of the panel.
    const Point where = onMain([&] { return centreOf(bar->scalePicker()); });
    onMain([&] { EXPECT_FALSE(reaches(where, *bar)); });
    click(where);
    onMain([&] { EXPECT_EQ(settings->uiScale.get(), 1.0); });

    onMain([&] { page->setShowSettings(true, false); });
    onMain([&] {
        presenter->layoutIfNeeded();
        // The sheet takes the loudness card's place; the card, with all of
        // the panel's rows, lies along its top, inside it.
        const Rect sheet = rectOf(page->settingsPanel());
        const Rect card = rectOf(bar->card());
        EXPECT_EQ(sheet, loudness);
        EXPECT_EQ(card.x, sheet.x);
        EXPECT_EQ(card.y, sheet.y);
        EXPECT_EQ(card.width, sheet.width);
        EXPECT_LE(card.maxY(), sheet.maxY());
        for (const View* part : {static_cast<const View*>(&bar->parameterSlider(Parameter::peakHold)),
                                 static_cast<const View*>(&bar->scalePicker()),
                                 static_cast<const View*>(&bar->customSlider())}) {
            const Rect r = rectOf(*part);
            EXPECT_GE(r.x, card.x + SettingsBar::kPadding);
            EXPECT_LE(r.maxX(), card.maxX() - SettingsBar::kPadding);
            EXPECT_LE(r.maxY(), card.maxY() - SettingsBar::kPadding);
        }
        // Nothing under the sheet moves, and nothing under it takes the pointer.
        EXPECT_EQ(rectOf(page->contentRow()), rowClosed);
        EXPECT_TRUE(reaches({sheet.maxX() - 20, sheet.maxY() - 5}, page->settingsPanel()));
        EXPECT_FALSE(reaches({sheet.maxX() - 20, sheet.maxY() - 5}, page->analysisCards().loudnessCard()));
    });
}

TEST_F(SettingsBarTest, PlatformTargetsSwitchOffAndOnWithTheSameMembers) {
    show({1000, 720});
    const auto before = config().enabledLoudnessTargets;
    clickCentre(bar->platformCheckbox(1));  // Apple Music
    EXPECT_EQ(config().enabledLoudnessTargets, (std::set<float>{-14.0f, -23.0f}));
    onMain([&] { EXPECT_FALSE(bar->platformCheckbox(1).isOn()); });
    clickCentre(bar->platformCheckbox(1));
    EXPECT_EQ(config().enabledLoudnessTargets, before);
    onMain([&] { EXPECT_TRUE(bar->platformCheckbox(1).isOn()); });
}

TEST_F(SettingsBarTest, CustomTargetOffHidesTheSliderAndKeepsTheValue) {
    show({1000, 720});
    drag(bar->customSlider(), {-30.0, -9.0});
    FFTConfig c = config();
    ASSERT_TRUE(c.customLoudnessTarget.has_value());
    const float stored = *c.customLoudnessTarget;
    EXPECT_NEAR(stored, -9.0f, 1e-4);
    onMain([&] { EXPECT_EQ(bar->customText().text(), "Custom (-9)"); });

    clickCentre(bar->customCheckbox());
    c = config();
    EXPECT_FALSE(c.customLoudnessTargetEnabled);
    EXPECT_EQ(c.customLoudnessTarget, stored);
    onMain([&] {
        presenter->layoutIfNeeded();
        EXPECT_TRUE(bar->customSliderRow().isCollapsed());
        EXPECT_EQ(bar->customText().text(), "Custom (-9)");
        // Hidden, the slider takes no input.
        EXPECT_FALSE(reaches(centreOf(bar->customSlider()), bar->customSlider()));
    });
    clickCentre(bar->customCheckbox());
    onMain([&] {
        presenter->layoutIfNeeded();
        EXPECT_FALSE(bar->customSliderRow().isCollapsed());
        EXPECT_DOUBLE_EQ(bar->customSlider().valueAt(bar->customSlider().positionOf(stored)), double(stored));
    });
}

TEST_F(SettingsBarTest, ChoosingAScaleStoresItAndReportsItOnceAtEveryWindowScale) {
    // The picker answers the pointer wherever the window's scale puts it.
    const Size windows[] = {{750, 540}, {1000, 720}, {1500, 1080}, {2000, 1440}};
    for (const Size& window : windows) {
        SCOPED_TRACE(window.width);
        onMain([&] { settings->uiScale = 1.0; });
        show(window);
        clickSegment(bar->scalePicker(), 3);  // 150%
        onMain([&] {
            EXPECT_EQ(settings->uiScale.get(), 1.5);
            EXPECT_EQ(reported, (std::vector<double>{1.5}));
        });
        // The selected segment again: nothing.
        clickSegment(bar->scalePicker(), 3);
        onMain([&] { EXPECT_EQ(reported.size(), 1u); });
    }
}

TEST_F(SettingsBarTest, OnlyScaleChangesWhileThePanelIsOpenAreReported) {
    show({1000, 720}, /*open*/ false);
    onMain([&] {
        settings->uiScale = 1.25;  // restored while closed: the page reports it when it next appears
        EXPECT_TRUE(reported.empty());
        page->setShowSettings(true, false);
        settings->uiScale = 1.25;  // the same value again: no change
        EXPECT_TRUE(reported.empty());
        settings->uiScale = 1.75;  // restored while open: the window follows at once
        EXPECT_EQ(reported, (std::vector<double>{1.75}));
        settings->uiScale = 1.1;   // not an option: reported, and no segment selected
        EXPECT_EQ(reported, (std::vector<double>{1.75, 1.1}));
        const RecordingCanvas rec = presenter->record();
        for (const char* title : {"75%", "100%", "125%", "150%", "175%", "200%"})
            EXPECT_NE(rec.findText(title)->color(), Color::white()) << title;
    });
}

TEST_F(SettingsBarTest, SlidersStoreTheirValuesNarrowedAndShowWhatWasStored) {
    struct Case {
        Parameter parameter;
        double dragTo;
        std::function<double(const FFTConfig&)> stored;
        double expected;
        const char* text;
    };
    const Case cases[] = {
        {Parameter::peakHold, 45.9, [](const FFTConfig& c) { return double(c.spectrumPeakHold); }, 45, "45 fr"},
        {Parameter::tilt, 4.25, [](const FFTConfig& c) { return double(c.spectrumSlope); }, double(4.25f), "4.2 dB/oct"},
        {Parameter::smoothing, 0.5, [](const FFTConfig& c) { return double(c.spectrumSmoothing); }, double(0.5f), "0.50"},
        {Parameter::dbFloor, -80.4, [](const FFTConfig& c) { return c.spectrumDbFloor; }, -80.4, "-80 dB"},
    };
    for (const Size& window : {Size{750, 540}, Size{2000, 1440}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(SettingsBar::spec(c.parameter).label);
            SCOPED_TRACE(window.width);
            onMain([&] { settings->config = FFTConfig{}; });
            show(window);
            drag(bar->parameterSlider(c.parameter), {c.dragTo});
            EXPECT_NEAR(c.stored(config()), c.expected, 1e-6);
            onMain([&] {
                EXPECT_EQ(bar->parameterValue(c.parameter).text(), c.text);
                Slider& slider = bar->parameterSlider(c.parameter);
                // The knob shows the stored value, not where the pointer let go.
                const RecordingCanvas rec = presenter->record();
                EXPECT_NE(rec.findText(c.text), nullptr);
                EXPECT_NEAR(slider.valueAt(slider.positionOf(c.expected)), c.expected, 1e-9);
            });
        }
    }
    // The analysers follow the stored peak hold.
    onMain([&] { settings->config = FFTConfig{}; });
    show({1000, 720});
    drag(bar->parameterSlider(Parameter::peakHold), {45.9});
    onMain([&] { EXPECT_EQ(source->spectrum().peakHoldFrames(), 45); });
}

TEST_F(SettingsBarTest, EveryDragStepIsOneWholeRecord) {
    show({1000, 720});
    std::vector<FFTConfig> seen;
    Subscription watch;
    const FFTConfig start = config();
    onMain([&] { watch = settings->config.observeAfterSet([&](const FFTConfig& c) { seen.push_back(c); }); });
    drag(bar->parameterSlider(Parameter::smoothing), {0.1, 0.3, 0.7, 0.95});
    onMain([&] { watch.reset(); });
    ASSERT_GE(seen.size(), 4u);
    for (const FFTConfig& c : seen) {
        FFTConfig others = c;
        others.spectrumSmoothing = start.spectrumSmoothing;
        EXPECT_EQ(others, start);  // nothing but the dragged field moved
    }
    EXPECT_NEAR(seen.back().spectrumSmoothing, 0.95f, 1e-6);
    onMain([&] { EXPECT_FLOAT_EQ(source->spectrum().smoothing(), seen.back().spectrumSmoothing); });
}

TEST_F(SettingsBarTest, PeakModePickerSetsTheRecordAndTheTileStore) {
    show({1000, 720});
    clickSegment(bar->peakModePicker(), 1);
    EXPECT_EQ(config().peakMode, PeakMode::sample);
    EXPECT_EQ(source->tiles().renderStyle().peakMode, PeakMode::sample);
    clickSegment(bar->peakModePicker(), 0);
    EXPECT_EQ(config().peakMode, PeakMode::truePeak);
}

TEST_F(SettingsBarTest, CurveCheckboxesStoreThenTellTheTileStore) {
    show({1000, 720});
    clickCentre(bar->curveCheckbox(Curve::rms));
    clickCentre(bar->curveCheckbox(Curve::shortTerm));
    onMain([&] {
        EXPECT_TRUE(Preferences::get(Preferences::liveLoudnessShowRMS, *defaults.get()));
        EXPECT_FALSE(Preferences::get(Preferences::liveLoudnessShowShortTerm, *defaults.get()));
    });
    auto style = source->tiles().renderStyle();
    EXPECT_TRUE(style.showRMS);
    EXPECT_FALSE(style.showShortTerm);

    // A new view (the editor closed and opened again) shows and seeds what was stored.
    source->tiles().setShowRMS(false);
    show({1000, 720});
    onMain([&] {
        EXPECT_TRUE(bar->curveCheckbox(Curve::rms).isOn());
        EXPECT_FALSE(bar->curveCheckbox(Curve::shortTerm).isOn());
    });
    EXPECT_TRUE(source->tiles().renderStyle().showRMS);
}

TEST_F(SettingsBarTest, AnotherProcessesCurveChangeOnlyRedrawsTheCheckbox) {
    show({1000, 720});
    const auto seeded = source->tiles().renderStyle();
    ASSERT_FALSE(seeded.showRMS);
    onMain([&] { presenter->takeDirtyRegion(); });
    const std::string command = std::string(ZORVA_PREFS_WRITER) + " '" + defaults.file().string() + "' " +
                                std::string(Preferences::liveLoudnessShowRMS.name) + " true";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(test::eventually([&] { return bar->curveCheckbox(Curve::rms).isOn(); }, 10.0));
    onMain([&] {
        const View& box = bar->curveCheckbox(Curve::rms);
        const Rect boxRect = box.transformToRoot().apply(box.bounds());
        const Rect dirty = presenter->takeDirtyRegion();
        EXPECT_EQ(dirty.unite(boxRect), dirty);  // the box is redrawn
    });
    EXPECT_EQ(source->tiles().renderStyle(), seeded);
}

TEST_F(SettingsBarTest, ConfigurationEditsSurviveANewView) {
    show({1000, 720});
    clickSegment(bar->peakModePicker(), 1);
    clickCentre(bar->platformCheckbox(0));
    drag(bar->parameterSlider(Parameter::peakHold), {12.5});
    show({1250, 900});
    onMain([&] {
        EXPECT_FALSE(bar->platformCheckbox(0).isOn());
        EXPECT_EQ(bar->parameterValue(Parameter::peakHold).text(), "12 fr");
        const RecordingCanvas rec = presenter->record();
        EXPECT_EQ(rec.findText("Sample")->color(), Color::white());
    });
}

TEST_F(SettingsBarTest, RendersTheOpenPanelToPng) {
    const std::filesystem::path out = ZORVA_TEST_OUTPUT_DIR;
    std::filesystem::create_directories(out);
    struct Case {
        double pixelsPerPoint;
        const char* name;
    };
    for (const Case& c : {Case{1, "settings-panel-1000x720.png"}, Case{2, "settings-panel-2000x1440.png"}}) {
        show({1000, 720});
        onMain([&] {
            auto image = presenter->renderImage(c.pixelsPerPoint, Color::black());
            ASSERT_TRUE(image->writePng((out / c.name).string()));
            cairo_surface_t* s = image->surface();
            cairo_surface_flush(s);
            // Inside the card, left of the scale picker: the panel tint.
            const Rect card = bar->card().transformToRoot().apply(bar->card().bounds());
            const int x = int((card.x + 5) * c.pixelsPerPoint);
            const int y = int((card.y + 40) * c.pixelsPerPoint);
            const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
            const uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
            EXPECT_NEAR((v >> 16 & 0xff) / 255.0, Theme::panelTint.red, 0.01);
            EXPECT_NEAR((v & 0xff) / 255.0, Theme::panelTint.blue, 0.01);
        });
    }
}
