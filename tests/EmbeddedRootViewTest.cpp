// The root view on a headless presenter with a manual clock: the scale
// table, the page geometry, the slots the displays fill, the top bar's
// buttons and help, pushing the configuration into the analysers, and the
// page rendered to PNG.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <numbers>
#include <vector>

#include "FrameBufferTestSupport.h"
#include "LocalPluginSourceTestAccess.h"
#include "TestSupport.h"
#include "embedded/DroppedAudioNotice.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/CombinedAnalysisView.h"
#include "embedded/Layout/Theme.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Frame.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

class EmbeddedRootViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        defaults.open("zorva-root-view");
        source = LocalPluginSource::create();
        settings = std::make_shared<SessionSettings>();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    void TearDown() override {
        onMain([&] {
            presenter.reset();
            page = nullptr;
        });
        source.reset();
        settings.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();  // closes the store and removes its folder
        Clock::setCurrent(nullptr);
    }
    // Shows a new root view in a window of this size (points).
    void show(Size window) {
        onMain([&] {
            auto root = EmbeddedRootView::makeScaledRoot(source, settings);
            page = static_cast<EmbeddedRootView*>(root->children()[0].get());
            presenter = std::make_unique<HeadlessPresenter>(root, window, defaults.get());
            presenter->layoutIfNeeded();
        });
    }
    // A view's rectangle in window coordinates.
    static Rect inWindow(const View& v) { return v.transformToRoot().apply(v.bounds()); }
    Rect rectOf(const View& v) {
        Rect r;
        onMain([&] {
            presenter->layoutIfNeeded();
            r = inWindow(v);
        });
        return r;
    }
    static Point centre(const Rect& r) { return {r.midX(), r.midY()}; }
    void click(Point p) {
        onMain([&] {
            presenter->pointer().press(p);
            presenter->pointer().release(p);
        });
    }
    void advance(double seconds) {
        clock->advance(seconds);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(500.0);
    test::PrivatePreferences defaults;
    std::shared_ptr<LocalPluginSource> source;
    std::shared_ptr<SessionSettings> settings;
    std::unique_ptr<HeadlessPresenter> presenter;
    EmbeddedRootView* page = nullptr;
};

const DrawOp* pageBackground(const RecordingCanvas& rec) {
    for (const DrawOp* op : rec.ops(DrawOp::Kind::fill))
        if (op->gradient() && op->gradient()->stops == Theme::pageGradient().stops) return op;
    return nullptr;
}

}  // namespace

TEST_F(EmbeddedRootViewTest, TheDesignCanvasIsScaledIntoTheWindow) {
    struct Case {
        Size window;
        double scale;
        Rect canvas;  // where the page lands in the window
    };
    const Case cases[] = {
        {{1000, 720}, 1.0, {0, 0, 1000, 720}},  // fills the window exactly
        {{2000, 720}, 1.0, {0, 0, 1000, 720}},  // the right half stays empty
        {{750, 540}, 0.75, {0, 0, 750, 540}},   // the editor's smallest window
        {{50, 50}, 0.1, {0, 0, 100, 72}},       // never below a tenth
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window.width << " x " << c.window.height);
        show(c.window);
        onMain([&] {
            auto* scaled = static_cast<ScaledRoot*>(presenter->root());
            EXPECT_DOUBLE_EQ(scaled->scale(), c.scale);
            // The page is always laid out at the design size.
            EXPECT_EQ(page->size(), (Size{1000, 720}));
            const RecordingCanvas rec = presenter->record();
            const DrawOp* background = pageBackground(rec);
            ASSERT_NE(background, nullptr);
            EXPECT_NEAR(background->bounds.x, c.canvas.x, 1e-9);
            EXPECT_NEAR(background->bounds.y, c.canvas.y, 1e-9);
            EXPECT_NEAR(background->bounds.width, c.canvas.width, 1e-9);
            EXPECT_NEAR(background->bounds.height, c.canvas.height, 1e-9);
            // Nothing is drawn in the leftover strip.
            for (const auto& op : rec.ops()) {
                if (op.kind != DrawOp::Kind::fill && op.kind != DrawOp::Kind::stroke && op.kind != DrawOp::Kind::text)
                    continue;
                EXPECT_LE(op.bounds.maxX(), c.canvas.maxX() + 1e-9);
                EXPECT_LE(op.bounds.maxY(), c.canvas.maxY() + 1e-9);
            }
        });
    }
}

TEST_F(EmbeddedRootViewTest, TopBarPutsBothButtonsAtTheRightEdge) {
    show({1000, 720});
    const Rect bar = rectOf(page->topBar());
    const Rect settingsRect = rectOf(page->settingsButton());
    const Rect reset = rectOf(page->resetButton());
    EXPECT_EQ(bar.x, 10);
    EXPECT_EQ(bar.y, 10);
    EXPECT_EQ(bar.width, 980);
    EXPECT_DOUBLE_EQ(reset.maxX(), 990);
    EXPECT_DOUBLE_EQ(settingsRect.maxX(), reset.minX() - 12);
    // Vertically centred in the bar, which is as tall as its taller button.
    EXPECT_DOUBLE_EQ(bar.height, std::max(settingsRect.height, reset.height));
    EXPECT_DOUBLE_EQ(settingsRect.midY(), bar.midY());
    EXPECT_DOUBLE_EQ(reset.midY(), bar.midY());
    EXPECT_EQ(settingsRect.width, EmbeddedRootView::kSettingsIconSize);
    // The reset face: the tinted bezel, the symbol and the caption text.
    onMain([&] {
        const RecordingCanvas rec = presenter->record();
        const DrawOp* label = rec.findText("Reset");
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textStyle.size, TextStyle::kCaptionSize);
        EXPECT_EQ(label->textStyle.weight, FontWeight::medium);
        bool bezel = false;
        for (const DrawOp* op : rec.ops(DrawOp::Kind::fill)) {
            const Color c = op->color();
            if (op->bounds == reset && c.withAlpha(1) == EmbeddedRootView::kResetTint) bezel = true;
        }
        EXPECT_TRUE(bezel);
    });
}

TEST_F(EmbeddedRootViewTest, AudioLostSinceTheLastResetIsNoticedAtTheLeftOfTheTopBar) {
    // Nothing said while nothing was lost; a count at the bar's left edge,
    // clear of the buttons, with help that says what it means; gone again
    // after a reset.
    show({1000, 720});
    const auto noticeText = [&] {
        std::string shown;
        onMain([&] {
            const RecordingCanvas rec = presenter->record();
            for (const DrawOp* op : rec.ops(DrawOp::Kind::text))
                if (op->text.find("skipped since reset") != std::string::npos) shown = op->text;
        });
        return shown;
    };
    EXPECT_EQ(noticeText(), "");
    // The analysis stalls while the audio thread pushes a second and a half
    // of 100 ms blocks: the hand-off holds a second, the rest is lost.
    const auto dropBlocks = [&](int lost) {
        std::promise<void> gate;
        LocalPluginSourceTestAccess::stallConsumer(*source, gate.get_future().share());
        const std::vector<float> block(2 * 4800, 0.25f);
        for (int i = 0; i < 10 + lost; ++i) source->push(block.data(), 4800, 2, 48000.0);
        gate.set_value();
        source->flush();
        advance(0.05);  // the meters' publish tick
    };

    dropBlocks(15);
    EXPECT_EQ(noticeText(), "15 blocks of audio skipped since reset: readings are partial");
    const Rect bar = rectOf(page->topBar());
    const Rect notice = rectOf(page->droppedAudioNotice());
    const Rect settingsRect = rectOf(page->settingsButton());
    EXPECT_DOUBLE_EQ(notice.minX(), bar.minX());
    EXPECT_LT(notice.maxX() + EmbeddedRootView::kTopBarSpacing, settingsRect.minX());
    EXPECT_DOUBLE_EQ(notice.midY(), bar.midY());
    onMain([&] {
        const RecordingCanvas rec = presenter->record();
        const DrawOp* op = rec.findText(DroppedAudioNotice::message(15));
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(op->color(), DroppedAudioNotice::kColor);
        EXPECT_EQ(op->textStyle.size, TextStyle::kCaptionSize);
        // A picture to look at.
        std::filesystem::create_directories(ZORVA_TEST_OUTPUT_DIR);
        const auto image = presenter->renderImage(2, Color::black());
        EXPECT_TRUE(image->writePng((std::filesystem::path(ZORVA_TEST_OUTPUT_DIR) / "root-view-audio-lost.png").string()));
    });
    onMain([&] { presenter->pointer().move(centre(notice)); });
    advance(1.1);
    onMain([&] { EXPECT_EQ(presenter->pointer().visibleHelp(), DroppedAudioNotice::helpFor(15)); });

    click(centre(rectOf(page->resetButton())));
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(noticeText(), "");
    advance(0.05);
    EXPECT_EQ(noticeText(), "");  // and stays so
    dropBlocks(1);
    EXPECT_EQ(noticeText(), "1 block of audio skipped since reset: readings are partial");
    // The buttons keep their places whatever the notice says.
    EXPECT_DOUBLE_EQ(rectOf(page->resetButton()).maxX(), 990);
}

TEST_F(EmbeddedRootViewTest, ContentRowHoldsTheMeterColumnTheAnalysisAreaAndTheWaveformCard) {
    show({1000, 720});
    const Rect bar = rectOf(page->topBar());
    const Rect row = rectOf(page->contentRow());
    const Rect meter = rectOf(page->meterColumn());
    const Rect analysis = rectOf(page->analysisCards());
    const Rect card = rectOf(page->waveformCard());
    // The row fills what the top bar leaves, 8 below it, to the bottom padding.
    EXPECT_DOUBLE_EQ(row.y, bar.maxY() + 8);
    EXPECT_DOUBLE_EQ(row.maxY(), 710);
    EXPECT_DOUBLE_EQ(row.x, 10);
    EXPECT_DOUBLE_EQ(row.width, 980);
    EXPECT_EQ(meter, (Rect{10, row.y, 104, row.height}));
    // The analysis column: 10 right of the meters, to the right padding.
    EXPECT_DOUBLE_EQ(analysis.x, 124);
    EXPECT_DOUBLE_EQ(analysis.width, 866);
    EXPECT_DOUBLE_EQ(analysis.y, row.y);
    EXPECT_DOUBLE_EQ(analysis.height, row.height - 8 - 92);
    // The waveform card: 92 tall at the bottom, inset 12 on both sides.
    EXPECT_EQ(card, (Rect{136, 710 - 92, 842, 92}));
}

TEST_F(EmbeddedRootViewTest, DisplaysPutIntoTheSlotsTakeTheirPlacesOnThePage) {
    show({1000, 720});
    const Rect row = rectOf(page->contentRow());
    // The analysis column above the waveform card: 866 wide, the row's
    // height less the card and the gap; each analysis card takes half of it
    // less the 8-point gap and 12 points of padding above and below.
    const double analysisH = row.height - 8 - 92;
    const double cardH = (analysisH - 8 - 24) / 2;
    struct Case {
        const char* slot;
        std::function<void(EmbeddedRootView&, ViewPtr)> put;
        Rect expected;  // where a display that takes what it is offered lands
    };
    const Case cases[] = {
        {"meter column", [](EmbeddedRootView& p, ViewPtr v) { p.setMeterColumn(std::move(v)); }, {10, row.y, 104, row.height}},
        // Inside the cards' 14 points of padding.
        {"loudness panel", [](EmbeddedRootView& p, ViewPtr v) { p.setLoudnessPanel(std::move(v)); }, {124 + 12 + 14, row.y + 12 + 14, 866 - 24 - 28, cardH - 28}},
        {"frequency panel", [](EmbeddedRootView& p, ViewPtr v) { p.setFrequencyPanel(std::move(v)); },
         {124 + 12 + 14, row.y + 12 + cardH + 8 + 14, 866 - 24 - 28, cardH - 28}},
        {"waveform strip", [](EmbeddedRootView& p, ViewPtr v) { p.setWaveformStrip(std::move(v)); }, {136 + 14, 710 - 92 + 14, 842 - 28, 92 - 28}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        auto display = make<View>();
        onMain([&] { c.put(*page, display); });
        const Rect placed = rectOf(*display);
        EXPECT_NEAR(placed.x, c.expected.x, 1e-9);
        EXPECT_NEAR(placed.y, c.expected.y, 1e-9);
        EXPECT_NEAR(placed.width, c.expected.width, 1e-9);
        EXPECT_NEAR(placed.height, c.expected.height, 1e-9);
        onMain([&] {
            EXPECT_TRUE(display->isOnScreen());
            // Emptying the slot takes the display off the page.
            c.put(*page, nullptr);
            EXPECT_FALSE(display->isOnScreen());
            EXPECT_EQ(display->parent(), nullptr);
        });
        // The rest of the page has not moved.
        EXPECT_EQ(rectOf(page->contentRow()), row);
    }

    // The settings panel is on screen with the page, open or closed. Open,
    // it lies in the loudness card's place, at least as tall, and taller
    // only when it needs more room; nothing under it moves.
    const Rect loudnessCard = rectOf(page->analysisCards().loudnessCard());
    for (double height : {150.0, cardH + 40}) {
        SCOPED_TRACE(height);
        ViewPtr panel = frame(make<View>(), FrameSpec::fixedHeight(height).setMaxWidth(kUnbounded));
        onMain([&] {
            page->setSettingsPanel(panel);
            EXPECT_TRUE(panel->isOnScreen());
            page->setShowSettings(true, false);
        });
        const Rect sheet = rectOf(page->settingsPanel());
        EXPECT_EQ(sheet, (Rect{loudnessCard.x, loudnessCard.y, loudnessCard.width, std::max(loudnessCard.height, height)}));
        // The content along the sheet's top, at its own height.
        EXPECT_EQ(rectOf(*panel), (Rect{sheet.x, sheet.y, sheet.width, height}));
        EXPECT_EQ(rectOf(page->contentRow()), row);
        EXPECT_EQ(rectOf(page->analysisCards().loudnessCard()), loudnessCard);
        onMain([&] { page->setShowSettings(false, false); });
    }
}

TEST_F(EmbeddedRootViewTest, SettingsToggleOpensThePanelWithItsAnimationAndColours) {
    show({1000, 720});
    const Rect rowClosed = rectOf(page->contentRow());
    const Rect toggle = rectOf(page->settingsButton());
    onMain([&] {
        EXPECT_FALSE(page->showSettings());
        EXPECT_EQ(page->settingsIcon().primaryAt(Clock::hostTime()), EmbeddedRootView::kSettingsClosedColor);
        EXPECT_FALSE(page->settingsPanel().isPresented());
    });
    click(centre(toggle));
    onMain([&] {
        EXPECT_TRUE(page->showSettings());
        EXPECT_TRUE(page->settingsPanel().isPresented());
        EXPECT_DOUBLE_EQ(page->settingsPanel().progress(Clock::hostTime()), 0);
    });
    // Half way through the 0.15 s ease-in-ease-out: half done, by symmetry.
    advance(0.075);
    onMain([&] {
        const double now = Clock::hostTime();
        EXPECT_NEAR(page->settingsPanel().progress(now), 0.5, 1e-6);
        const Color c = page->settingsIcon().primaryAt(now);
        EXPECT_NEAR(c.blue, (EmbeddedRootView::kSettingsClosedColor.blue + EmbeddedRootView::kSettingsOpenColor.blue) / 2, 1e-6);
        EXPECT_NEAR(c.red, (EmbeddedRootView::kSettingsClosedColor.red + EmbeddedRootView::kSettingsOpenColor.red) / 2, 1e-6);
    });
    advance(0.075);
    onMain([&] {
        EXPECT_EQ(page->settingsIcon().primaryAt(Clock::hostTime()), EmbeddedRootView::kSettingsOpenColor);
        EXPECT_DOUBLE_EQ(page->settingsPanel().progress(Clock::hostTime()), 1);
    });
    // The sheet lies over the loudness card; the cards keep their places
    // and sizes, and the card under the sheet no longer draws.
    const Rect panel = rectOf(page->settingsPanel());
    EXPECT_EQ(panel, rectOf(page->analysisCards().loudnessCard()));
    EXPECT_EQ(rectOf(page->contentRow()), rowClosed);
    onMain([&] {
        EXPECT_TRUE(page->settingsPanel().covers());
        EXPECT_TRUE(page->analysisCards().loudnessCard().isHidden());
        EXPECT_FALSE(page->analysisCards().frequencyCard().isHidden());
    });

    // Leaving, the card under it is back at once, under the fading sheet.
    click(centre(toggle));
    onMain([&] {
        EXPECT_FALSE(page->settingsPanel().covers());
        EXPECT_FALSE(page->analysisCards().loudnessCard().isHidden());
    });
    advance(0.15);
    onMain([&] {
        EXPECT_FALSE(page->showSettings());
        EXPECT_EQ(page->settingsIcon().primaryAt(Clock::hostTime()), EmbeddedRootView::kSettingsClosedColor);
    });
    EXPECT_EQ(rectOf(page->contentRow()), rowClosed);

    // The state is the view's own: a new view starts closed.
    click(centre(toggle));
    show({1000, 720});
    onMain([&] { EXPECT_FALSE(page->showSettings()); });
}

TEST_F(EmbeddedRootViewTest, ButtonsShowTheirHelpAfterTheRestingDelay) {
    show({1000, 720});
    struct Case {
        View* button;
        const char* help;
    };
    const Case cases[] = {{&page->settingsButton(), EmbeddedRootView::kSettingsHelp},
                          {&page->resetButton(), EmbeddedRootView::kResetHelp}};
    for (const auto& c : cases) {
        const Point at = centre(rectOf(*c.button));
        onMain([&] { presenter->pointer().move(at); });
        advance(0.9);
        onMain([&] { EXPECT_EQ(presenter->pointer().visibleHelp(), ""); });
        advance(0.2);
        onMain([&] {
            EXPECT_EQ(presenter->pointer().visibleHelp(), c.help);
            EXPECT_NE(presenter->record().findText(c.help), nullptr);
        });
        onMain([&] { presenter->pointer().move({500, 400}); });  // away from both
    }
}

TEST_F(EmbeddedRootViewTest, ResetClearsTheLoudnessStoresAndTheWaveform) {
    // One second of a loud stereo sine, pushed as the host's audio thread would.
    const double rate = 48000;
    std::vector<float> block(2 * 480);
    for (int b = 0; b < 100; ++b) {
        for (int i = 0; i < 480; ++i) {
            const float v = 0.5f * float(std::sin(2 * std::numbers::pi * 997 * (b * 480 + i) / rate));
            block[2 * i] = block[2 * i + 1] = v;
        }
        source->push(block.data(), 480, 2, rate);
    }
    source->flush();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    onMain([&] {
        EXPECT_GT(source->waveformState().emitted, 0u);
        EXPECT_GT(source->loudness().hopsProcessed.get(), 0);
        EXPECT_GT(source->loudness().truePeakMax.get(), -10.0f);
    });

    show({750, 540});  // clicks go through the window scale
    click(centre(rectOf(page->resetButton())));
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    onMain([&] {
        const auto wave = source->waveformState();
        EXPECT_TRUE(wave.cols.empty());
        EXPECT_EQ(wave.emitted, 0u);
        EXPECT_EQ(source->loudness().hopsProcessed.get(), 0);
        EXPECT_EQ(source->loudness().truePeakMax.get(), -160.0f);
        EXPECT_EQ(source->loudness().integratedLUFS.get(), -70.0f);
    });
}

TEST_F(EmbeddedRootViewTest, ComingOnScreenAppliesTheConfigurationAndReportsTheScale) {
    std::vector<double> reported;
    onMain([&] {
        FFTConfig config;
        config.spectrumSmoothing = 0.5f;
        config.spectrumPeakHold = 45;
        config.peakMode = PeakMode::sample;
        // Restored while no view exists: nothing reaches the analysers yet.
        settings->config = config;
        settings->uiScale = 1.5;
        settings->setApplyScaleToWindow([&](double scale) { reported.push_back(scale); });
        EXPECT_FLOAT_EQ(source->spectrum().smoothing(), 0.9f);
    });
    show({1000, 720});
    onMain([&] {
        EXPECT_FLOAT_EQ(source->spectrum().smoothing(), 0.5f);
        EXPECT_EQ(source->spectrum().peakHoldFrames(), 45);
        EXPECT_EQ(reported, (std::vector<double>{1.5}));
        // A scale change by itself does not resize the window.
        settings->uiScale = 2.0;
        EXPECT_EQ(reported.size(), 1u);
        // Every appearance reports the scale in force.
        presenter->setVisible(false);
        presenter->setVisible(true);
        EXPECT_EQ(reported, (std::vector<double>{1.5, 2.0}));
        settings->setApplyScaleToWindow({});
        presenter->setVisible(false);
        presenter->setVisible(true);  // no handler: nothing to call
        EXPECT_EQ(reported.size(), 2u);
    });
}

TEST_F(EmbeddedRootViewTest, OnlyAnUnequalConfigurationIsAppliedAgain) {
    show({1000, 720});
    onMain([&] {
        // A value of the store's own that only applyConfig would overwrite.
        source->spectrum().configure(0.2f, 7);
        settings->config = FFTConfig{};  // equal to the current one
        EXPECT_FLOAT_EQ(source->spectrum().smoothing(), 0.2f);
        EXPECT_EQ(source->spectrum().peakHoldFrames(), 7);

        FFTConfig changed;
        changed.spectrumSmoothing = 0.6f;
        settings->config = changed;
        EXPECT_FLOAT_EQ(source->spectrum().smoothing(), 0.6f);
        EXPECT_EQ(source->spectrum().peakHoldFrames(), 30);

        // Off screen, changes wait for the next appearance.
        presenter->setVisible(false);
        changed.spectrumPeakHold = 12;
        settings->config = changed;
        EXPECT_EQ(source->spectrum().peakHoldFrames(), 30);
        presenter->setVisible(true);
        EXPECT_EQ(source->spectrum().peakHoldFrames(), 12);
    });
}

TEST_F(EmbeddedRootViewTest, RendersADarkPageToPng) {
    const std::filesystem::path out = ZORVA_TEST_OUTPUT_DIR;
    std::filesystem::create_directories(out);
    struct Case {
        Size window;
        double pixelsPerPoint;
        const char* name;
    };
    const Case cases[] = {{{1000, 720}, 1, "root-view-1000x720.png"}, {{1000, 720}, 2, "root-view-2000x1440.png"}};
    for (const auto& c : cases) {
        show(c.window);
        onMain([&] {
            auto image = presenter->renderImage(c.pixelsPerPoint, Color::black());
            ASSERT_TRUE(image->writePng((out / c.name).string()));
            cairo_surface_t* s = image->surface();
            cairo_surface_flush(s);
            const double k = c.pixelsPerPoint;
            auto px = [&](double xPt, double yPt) {
                const auto* row = cairo_image_surface_get_data(s) + int(yPt * k) * cairo_image_surface_get_stride(s);
                const uint32_t v = reinterpret_cast<const uint32_t*>(row)[int(xPt * k)];
                return Color::rgb((v >> 16 & 0xff) / 255.0, (v >> 8 & 0xff) / 255.0, (v & 0xff) / 255.0);
            };
            // The page gradient from top to bottom.
            EXPECT_NEAR(px(2, 1).red, 0.03, 0.01);
            EXPECT_NEAR(px(2, 1).blue, 0.048, 0.01);
            EXPECT_NEAR(px(2, 719).blue, 0.022, 0.01);
            // The orange reset button at the top right.
            const Rect reset = inWindow(page->resetButton());
            const Color bezel = px(reset.x + 2, reset.midY());
            EXPECT_GT(bezel.red, bezel.blue + 0.1);
            // An empty card's border in the analysis area: light against the page.
            const Rect card = inWindow(page->waveformCard());
            EXPECT_GT(px(card.x + 0.5, card.midY()).green, px(card.x + 5, card.midY()).green + 0.05);
        });
    }
}

TEST_F(EmbeddedRootViewTest, TheWindowsBackBufferShowsThePageAsIfClearedFirst) {
    // The page's opaque backdrop makes clearing a redrawn rectangle needless
    // inside the scaled canvas; beside it (the strip a wider window leaves)
    // the clear still paints. Either way the pixels are those of clearing
    // every rectangle first, over memory that held something else.
    struct Case {
        Size window;
        double pixelsPerPoint;
        bool wholeFrameCovered;  // no strip beside the canvas
    };
    const Case cases[] = {{{1000, 720}, 1, true}, {{1000, 720}, 1.5, true}, {{1000, 720}, 2, true},
                          {{1100, 720}, 1, false},
                          // 937.5 pixels wide: the last column is half page.
                          {{750, 540}, 1.25, false}};
    const Color background = Color::rgb(0.3, 0.1, 0.1);
    for (const Case& c : cases) {
        show(c.window);
        onMain([&] {
            SCOPED_TRACE(std::to_string(c.window.width) + "x" + std::to_string(c.window.height) + " @" +
                         std::to_string(c.pixelsPerPoint));
            const int widthPx = int(std::lround(c.window.width * c.pixelsPerPoint));
            const int heightPx = int(std::lround(c.window.height * c.pixelsPerPoint));
            const int stride = widthPx * 4;
            std::vector<unsigned char> memory(std::size_t(stride) * std::size_t(heightPx), 0xa5);
            FrameBuffer buffer;
            buffer.resizeInto(memory.data(), widthPx, heightPx, stride);
            cairo_surface_t* before = cairo_image_surface_create(CAIRO_FORMAT_RGB24, widthPx, heightPx);
            // The whole window, then the waveform card and the meter column alone.
            for (int frameNumber = 0; frameNumber < 2; ++frameNumber) {
                if (frameNumber == 1) {
                    presenter->invalidate(inWindow(page->waveformCard()));
                    presenter->invalidate(inWindow(page->meterColumn()));
                }
                const int skippedBefore = buffer.clearsSkipped();
                ASSERT_FALSE(buffer.draw(*presenter, c.pixelsPerPoint, background).isEmpty());
                for (const PixelRect& r : buffer.drawnRects())
                    test::drawAsBefore(before, *presenter, r, c.pixelsPerPoint, background);
                EXPECT_EQ(test::firstDifference(buffer.pixels(), cairo_image_surface_get_data(before), widthPx, heightPx,
                                                stride),
                          -1)
                    << "frame " << frameNumber;
                const int skipped = buffer.clearsSkipped() - skippedBefore;
                EXPECT_EQ(skipped, frameNumber == 1 || c.wholeFrameCovered ? int(buffer.drawnRects().size()) : 0)
                    << "frame " << frameNumber;
            }
            cairo_surface_destroy(before);
        });
    }
}
