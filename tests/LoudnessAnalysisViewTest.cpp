// The loudness card: which target lines it draws for a configuration, the
// read-out column and the strip size it chooses, its read-outs following a
// real live store through a reset, and its place in the root view.
#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ClipTrackingCanvas.h"
#include "TestSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/CombinedAnalysisView.h"
#include "embedded/Layout/LoudnessAnalysisView.h"
#include "core/LoudnessImageRenderer.h"
#include "embedded/Layout/Theme.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/RecordingCanvas.h"
#include "platform/ui/ScaledRoot.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

constexpr double kStart = 1000.0;

Color colorOf(const PlatformRef& p) { return Color::rgb(p.color.red, p.color.green, p.color.blue); }

class LoudnessAnalysisViewTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setCurrent(clock); }
    void TearDown() override {
        onMain([&] {
            presenter.reset();
            card.reset();
        });
        live.reset();
        tiles.reset();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }
    void show(Size size) {
        onMain([&] {
            presenter.reset();
            card = make<LoudnessAnalysisView>(live, tiles, config, 60.0);
            presenter = std::make_unique<HeadlessPresenter>(card, size);
            presenter->layoutIfNeeded();
        });
    }
    RecordingCanvas record() {
        return onMain([&] {
            presenter->layoutIfNeeded();
            RecordingCanvas rec;
            card->render(rec);
            return rec;
        });
    }
    std::vector<const DrawOp*> targetLines(const RecordingCanvas& rec) {
        std::vector<const DrawOp*> out;
        for (const DrawOp* op : rec.ops(DrawOp::Kind::stroke))
            if (!op->stroke.dash.empty()) out.push_back(op);
        return out;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    std::shared_ptr<LoudnessLiveStore> live = LoudnessLiveStore::create();
    std::shared_ptr<LoudnessLiveTileStore> tiles = LoudnessLiveTileStore::create({0, 0, 0, 0}, 1.0);
    Published<FFTConfig> config;                   // main loop
    std::shared_ptr<LoudnessAnalysisView> card;    // main loop
    std::unique_ptr<HeadlessPresenter> presenter;  // main loop
};

}  // namespace

// Platforms in their table's order whatever the set's order, only those
// enabled, then the custom target whenever it is enabled: at −18 LUFS while
// it has no value of its own, as the settings show it. Each line is named at
// its right end, in its colour, in the column right of the plot.
TEST_F(LoudnessAnalysisViewTest, TargetLinesFollowTheConfiguration) {
    const auto& platforms = loudnessPlatforms();  // Spotify −14, Apple Music −16, EBU R128 −23
    struct Line {
        float lufs;
        Color color;
        std::string label;
    };
    const Line spotify{-14.0f, colorOf(platforms[0]), "Spotify"};
    const Line apple{-16.0f, colorOf(platforms[1]), "Apple Music"};
    const Line ebu{-23.0f, colorOf(platforms[2]), "EBU R128"};
    struct Case {
        const char* name;
        std::set<float> enabled;
        std::optional<float> custom;
        bool customEnabled;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {"none", {}, -20.0f, false, {}},
        {"two", {-23.0f, -14.0f}, std::nullopt, false, {spotify, ebu}},
        {"no such platform", {-18.0f}, std::nullopt, false, {}},
        {"custom", {-16.0f}, -20.5f, true, {apple, {-20.5f, Theme::accentVioletLight, "Custom -20.5"}}},
        {"custom before its slider moved", {}, std::nullopt, true, {{-18.0f, Theme::accentVioletLight, "Custom -18"}}},
        {"the defaults", FFTConfig{}.enabledLoudnessTargets, std::nullopt, true,
         {spotify, apple, ebu, {-18.0f, Theme::accentVioletLight, "Custom -18"}}},
    };
    show({900, 300});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FFTConfig changed;
        changed.enabledLoudnessTargets = c.enabled;
        changed.customLoudnessTarget = c.custom;
        changed.customLoudnessTargetEnabled = c.customEnabled;
        onMain([&] { config = changed; });
        const RecordingCanvas rec = record();
        const auto lines = targetLines(rec);
        ASSERT_EQ(lines.size(), c.lines.size());
        const auto g = onMain([&] { return card->timeline().geometry(); });
        const double plotRight = onMain([&] { return card->timeline().frame().x; }) + g.plotX + g.plotWidth;
        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(c.lines[i].label);
            // Nothing lies over the history: the line is its plain colour.
            EXPECT_EQ(lines[i]->color(), c.lines[i].color);
            EXPECT_NEAR(lines[i]->bounds.y, LoudnessLiveTimeline::targetY(c.lines[i].lufs, g.plotHeight), 1e-9);
            EXPECT_NEAR(lines[i]->bounds.maxX(), plotRight, 1e-9);
            const DrawOp* label = rec.findText(c.lines[i].label);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->color(), c.lines[i].color);
            EXPECT_GT(label->bounds.minX(), plotRight);
            EXPECT_LT(label->bounds.minX(), plotRight + 10);
        }
    }
}

// A restored custom target far out of range is drawn where the settings
// can put it: at 0 LUFS, its top end.
TEST_F(LoudnessAnalysisViewTest, CustomTargetOutOfRangeIsDrawnInRange) {
    show({900, 300});
    FFTConfig stored;
    stored.enabledLoudnessTargets = {};
    stored.customLoudnessTarget = 1e30f;
    onMain([&] { config = stored; });
    const RecordingCanvas rec = record();
    const auto lines = targetLines(rec);
    ASSERT_EQ(lines.size(), 1u);
    const double plotHeight = onMain([&] { return card->timeline().geometry().plotHeight; });
    EXPECT_NEAR(lines[0]->bounds.y, LoudnessLiveTimeline::targetY(0.0f, plotHeight), 1e-9);
    EXPECT_NE(rec.findText("Custom 0"), nullptr);
}

// The read-outs at the leading edge, the history beside them over the rest
// of the card (60 s across its plot, a time axis under it, no fade); the
// read-out column is as wide as the strip shown, the full height, and
// dissolves to the right; the normal strip when it fits, else the compact
// one.
TEST_F(LoudnessAnalysisViewTest, LayoutAndStripSize) {
    const Size fullSize = onMain([] { return make<LoudnessLiveBarStripView>(false)->measure(ProposedSize::ideal()); });
    const Size compactSize = onMain([] { return make<LoudnessLiveBarStripView>(true)->measure(ProposedSize::ideal()); });
    ASSERT_LT(compactSize.height, fullSize.height);
    struct Case {
        double height;
        bool compact;
    };
    const Case cases[] = {{fullSize.height + 40, false}, {fullSize.height, false}, {fullSize.height - 1, true},
                          {compactSize.height, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        show({820, c.height});
        const double readoutWidth = c.compact ? compactSize.width : fullSize.width;
        onMain([&] {
            EXPECT_EQ(card->showsCompactStrip(), c.compact);
            EXPECT_EQ(card->strip().isCompact(), c.compact);
            EXPECT_EQ(card->strip().frame().x, 0);
            EXPECT_EQ(card->timeline().frame(), (Rect{readoutWidth, 0, 820 - readoutWidth, c.height}));
            const auto g = card->timeline().geometry();
            EXPECT_DOUBLE_EQ(g.plotWidth / g.pxPerSec, 60);
            EXPECT_DOUBLE_EQ(g.timeAxisHeight, LoudnessAnalysisView::kTimeAxisHeight);
            EXPECT_LE(card->timeline().options().leadingFadeWidth, 0);
        });
        const RecordingCanvas rec = record();
        // Only the strip shown is drawn: one "INTEGRATED".
        int captions = 0;
        for (const auto& t : rec.texts()) captions += t == "INTEGRATED";
        EXPECT_EQ(captions, 1);
        const DrawOp* column = nullptr;
        for (const DrawOp* op : rec.ops(DrawOp::Kind::fill))
            if (op->gradient() && op->bounds.x == 0 && op->bounds.y == 0) column = op;
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->bounds, (Rect{0, 0, readoutWidth, c.height}));
        const auto& stops = column->gradient()->stops;
        ASSERT_EQ(stops.size(), 4u);
        EXPECT_EQ(stops[0].color, Theme::panelTint.withAlpha(0.85));
        EXPECT_EQ(stops[1].location, 0.5);
        EXPECT_NEAR(stops[2].color.alpha, 0.425, 1e-12);
        EXPECT_EQ(stops[3].color.alpha, 0);
        // The time axis by how long ago: the plot's left edge is 60 s ago.
        EXPECT_NE(rec.findText("-60 s"), nullptr);
        EXPECT_NE(rec.findText("now"), nullptr);
    }
}

// Every line on the history is told apart from every other at a glance: the
// four targets and the curves lie at least 30 apart in CIELAB (ΔE*ab; about
// 2.3 is a just noticeable difference), and the read-outs of curves drawn in
// the history take their curves' colours.
TEST(LoudnessCardColours, TargetsAndCurvesAreToldApart) {
    const auto lab = [](Color c) {
        const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        const double r = linear(c.red), g = linear(c.green), b = linear(c.blue);
        const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
        const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
        const auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
        return std::array<double, 3>{116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
    };
    const auto& curves = LoudnessImageRenderer::palette();
    std::vector<std::pair<std::string, Color>> lines{{"short-term", curves.shortTermLine},
                                                     {"momentary", curves.momentaryLine},
                                                     {"long-term", curves.longTermLine},
                                                     {"RMS", curves.rmsLine},
                                                     {"custom", Theme::accentVioletLight}};
    for (const auto& p : loudnessPlatforms()) lines.emplace_back(std::string(p.lineLabel), colorOf(p));
    for (size_t i = 0; i < lines.size(); ++i)
        for (size_t j = i + 1; j < lines.size(); ++j) {
            const auto a = lab(lines[i].second), b = lab(lines[j].second);
            const double distance = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
            EXPECT_GE(distance, 30.0) << lines[i].first << " and " << lines[j].first;
        }
    EXPECT_EQ(LoudnessLiveBarStripView::shortTermColor(), curves.shortTermLine.withAlpha(1));
    EXPECT_EQ(LoudnessLiveBarStripView::momentaryColor(), curves.momentaryLine.withAlpha(1));
    EXPECT_EQ(Theme::accent, curves.longTermLine.withAlpha(1));  // the integrated read-out
}

// The loudness card's content in the editor (1000 × 720 points).
Size editorCardSize() {
    test::PrivatePreferences defaults;
    defaults.open("zorva-loudness-card-size");
    auto source = LocalPluginSource::create();
    const Size size = onMain([&] {
        auto page = make<EmbeddedRootView>(source, std::make_shared<SessionSettings>());
        HeadlessPresenter presenter(page, Size{1000, 720}, defaults.get());
        presenter.layoutIfNeeded();
        return page->analysisCards().loudnessCard().content().size();
    });
    source.reset();
    EXPECT_TRUE(Dispatch::waitUntilIdle());
    return size;
}

// At every window scale and at the card's sizes (the editor's, and around
// the change from the normal to the compact strip), with the widest readings
// and history all across the plot: no curve, target line or gridline is
// drawn under any text of the read-outs, no text overlaps another, and every
// text lies whole inside the card.
TEST_F(LoudnessAnalysisViewTest, NoCurveUnderANumberNoTextOverAnother) {
    const Size editor = editorCardSize();
    ASSERT_GT(editor.width, 500);
    const double fullHeight =
        onMain([] { return make<LoudnessLiveBarStripView>(false)->measure(ProposedSize::ideal()).height; });
    const double compactHeight =
        onMain([] { return make<LoudnessLiveBarStripView>(true)->measure(ProposedSize::ideal()).height; });
    const Size sizes[] = {editor, {editor.width, fullHeight}, {editor.width, fullHeight - 1},
                          {editor.width, compactHeight}, {editor.width, fullHeight + 120}};
    // The readings at their widest: every figure with three digits before
    // the point, the time in hours.
    live = LoudnessLiveStore::create();
    LoudnessFrame frame;
    frame.shortTermLUFS = -119.9f;
    frame.momentaryLUFS = -119.9f;
    frame.truePeakDBTP = -119.9f;
    onMain([&] {
        live->currentFrame = frame;
        live->integratedLUFS = -68.9f;
        live->loudnessRange = 45.5f;
        live->truePeakMax = -119.9f;
        live->momentaryMaxLUFS = -119.9f;
        live->shortTermMaxLUFS = -119.9f;
        live->loudnessRangeLowLUFS = -69.9f;
        live->loudnessRangeHighLUFS = -24.4f;
        live->measuredSeconds = 10 * 3600 - 1;
        // The targets as close together as the settings put them.
        FFTConfig c;
        c.customLoudnessTarget = -15.0f;
        config = c;
    });
    for (const Size size : sizes) {
        for (double scale : {0.75, 1.0, 1.25, 1.5, 2.0}) {
            SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << " at " << scale);
            std::vector<test::ClipTrackingCanvas::Mark> marks;
            Rect column, whole;
            onMain([&] {
                presenter.reset();
                card = make<LoudnessAnalysisView>(live, tiles, config, 60.0);
                auto root = make<ScaledRoot>(card, size);
                presenter = std::make_unique<HeadlessPresenter>(root, Size{size.width * scale, size.height * scale});
                presenter->layoutIfNeeded();
                // Tiles all across the plot at 75 s.
                const auto g = card->timeline().geometry();
                std::shared_ptr<const Image> tile =
                    Image::adopt(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(g.tileWidth), int(g.plotHeight)));
                tiles->tileImages = LoudnessLiveTileStore::TileImages{{0, tile}, {1, tile}, {2, tile}};
                tiles->snapshotNowTimeSec = 75.0;
                tiles->snapshotWallClock = Clock::hostTime();
                presenter->layoutIfNeeded();
                test::ClipTrackingCanvas canvas;
                canvas.scale(scale, scale);
                card->render(canvas);
                marks = canvas.marks();
                column = Affine::scaling(scale, scale).apply(card->readoutColumn());
                whole = Affine::scaling(scale, scale).apply(Rect::fromSize(size));
            });
            using Kind = test::ClipTrackingCanvas::Mark::Kind;
            std::vector<const test::ClipTrackingCanvas::Mark*> texts, numbers;
            int images = 0;
            for (const auto& m : marks) {
                if (m.kind != Kind::text) continue;
                texts.push_back(&m);
                if (m.visible.minX() < column.maxX()) numbers.push_back(&m);
            }
            ASSERT_GE(numbers.size(), 25u);  // every read-out drawn
            for (const auto& m : marks) {
                if (m.kind != Kind::image && m.kind != Kind::stroke) continue;
                images += m.kind == Kind::image;
                for (const auto* n : numbers)
                    EXPECT_TRUE(m.visible.intersect(n->visible).isEmpty()) << "under " << n->text;
            }
            EXPECT_GE(images, 2);  // the history is drawn
            for (size_t i = 0; i < texts.size(); ++i) {
                const Rect& r = texts[i]->visible;
                EXPECT_TRUE(r.x >= whole.x - 1e-9 && r.y >= whole.y - 1e-9 && r.maxX() <= whole.maxX() + 1e-9 &&
                            r.maxY() <= whole.maxY() + 1e-9)
                    << texts[i]->text << " leaves the card";
                for (size_t j = i + 1; j < texts.size(); ++j)
                    EXPECT_TRUE(r.intersect(texts[j]->visible).isEmpty())
                        << texts[i]->text << " overlaps " << texts[j]->text;
            }
        }
    }
}

// The read-outs show what the live store publishes, and after a reset its
// cleared values at once: nothing of the old readings stays on screen.
TEST_F(LoudnessAnalysisViewTest, ReadoutsFollowTheLiveStoreThroughAReset) {
    show({900, 400});
    const auto tone = test::uniformNoise(48000 * 4, 3, 0.3f);
    live->receiveLiveBuffer(*test::makeBuffer(48000, {tone, tone}));
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    const auto format = [](float v) {
        char s[32];
        std::snprintf(s, sizeof s, "%.1f", double(v));
        return std::string(s);
    };
    onMain([&] {
        const auto& strip = card->strip();
        ASSERT_TRUE(live->currentFrame.get().has_value());
        EXPECT_GT(live->integratedLUFS.get(), -69.0f);
        EXPECT_EQ(strip.integratedValue().text(), format(live->integratedLUFS.get()));
        EXPECT_EQ(strip.shortTermValue().text(), format(live->currentFrame.get()->shortTermLUFS));
        EXPECT_EQ(strip.peakRow().valueView().text(), format(live->truePeakMax.get()));
        EXPECT_EQ(strip.lraValue().text(), format(live->loudnessRange.get()));
    });

    live->reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    const std::string none = "\u2013\u221E";
    onMain([&] {
        const auto& strip = card->strip();
        EXPECT_EQ(strip.integratedValue().text(), none);
        EXPECT_EQ(strip.shortTermValue().text(), none);
        EXPECT_EQ(strip.peakRow().valueView().text(), none);
        EXPECT_EQ(strip.lraValue().text(), "0.0");
    });
}

// The root view puts the card in its upper analysis slot.
TEST(LoudnessCardInRootView, FillsTheUpperAnalysisCard) {
    Clock::setCurrent(std::make_shared<ManualClock>(kStart));
    test::PrivatePreferences defaults;
    defaults.open("zorva-loudness-card");
    auto source = LocalPluginSource::create();
    onMain([&] {
        auto page = make<EmbeddedRootView>(source, std::make_shared<SessionSettings>());
        HeadlessPresenter presenter(page, Size{1000, 720}, defaults.get());
        presenter.layoutIfNeeded();
        View* content = &page->analysisCards().loudnessCard().content();
        while (content && !dynamic_cast<LoudnessAnalysisView*>(content))
            content = content->children().empty() ? nullptr : content->children()[0].get();
        ASSERT_NE(content, nullptr);
        EXPECT_TRUE(content->isOnScreen());
        EXPECT_EQ(&static_cast<LoudnessAnalysisView*>(content)->timeline().store(), &source->tiles());
    });
    source.reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    Clock::setCurrent(nullptr);
}
