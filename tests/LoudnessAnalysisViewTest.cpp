// The loudness card: which target lines it draws for a configuration, the
// read-out column and the strip size it chooses, its read-outs following a
// real live store through a reset, and its place in the root view.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/CombinedAnalysisView.h"
#include "embedded/Layout/LoudnessAnalysisView.h"
#include "embedded/Layout/Theme.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/RecordingCanvas.h"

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
// enabled, then the custom target when it is enabled.
TEST_F(LoudnessAnalysisViewTest, TargetLinesFollowTheConfiguration) {
    const auto& platforms = loudnessPlatforms();  // Spotify −14, Apple Music −16, EBU R128 −23
    struct Case {
        const char* name;
        std::set<float> enabled;
        std::optional<float> custom;
        bool customEnabled;
        std::vector<Color> lines;
    };
    const Case cases[] = {
        {"none", {}, -20.0f, false, {}},
        {"two", {-23.0f, -14.0f}, std::nullopt, true, {colorOf(platforms[0]), colorOf(platforms[2])}},
        {"no such platform", {-18.0f}, std::nullopt, true, {}},
        {"custom", {-16.0f}, -20.0f, true, {colorOf(platforms[1]), Theme::accentVioletLight}},
    };
    show({900, 300});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FFTConfig changed;
        changed.enabledLoudnessTargets = c.enabled;
        changed.customLoudnessTarget = c.custom;
        changed.customLoudnessTargetEnabled = c.customEnabled;
        onMain([&] { config = changed; });
        const auto targets = LoudnessAnalysisView::studioTargets(changed);
        ASSERT_EQ(targets.size() + (c.customEnabled && c.custom ? 1 : 0), c.lines.size());
        const RecordingCanvas rec = record();
        const auto lines = targetLines(rec);
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            // Painted with the fade: the line's colour, full at the right.
            const LinearGradient* paint = lines[i]->gradient();
            ASSERT_NE(paint, nullptr);
            EXPECT_EQ(paint->stops.back().color, c.lines[i]);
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
    EXPECT_NEAR(lines[0]->bounds.y, LoudnessLiveTimeline::targetY(0.0f, 288), 1e-9);
}

// The timeline fills the card but its bottom 12 points; the read-out column
// is 360 wide, the full height, and dissolves to the right; the normal
// strip when it fits, else the compact one.
TEST_F(LoudnessAnalysisViewTest, LayoutAndStripSize) {
    const double fullHeight =
        onMain([] { return make<LoudnessLiveBarStripView>(false)->measure(ProposedSize::ideal()).height; });
    const double compactHeight =
        onMain([] { return make<LoudnessLiveBarStripView>(true)->measure(ProposedSize::ideal()).height; });
    ASSERT_LT(compactHeight, fullHeight);
    struct Case {
        double height;
        bool compact;
    };
    const Case cases[] = {{fullHeight + 40, false}, {fullHeight, false}, {fullHeight - 1, true}, {compactHeight, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        show({820, c.height});
        onMain([&] {
            EXPECT_EQ(card->showsCompactStrip(), c.compact);
            EXPECT_EQ(card->strip().isCompact(), c.compact);
            EXPECT_EQ(card->timeline().frame(), (Rect{0, 0, 820, c.height - 12}));
            EXPECT_EQ(card->strip().frame().x, 0);
        });
        const RecordingCanvas rec = record();
        // Only the strip shown is drawn: one "INTEGRATED".
        int captions = 0;
        for (const auto& t : rec.texts()) captions += t == "INTEGRATED";
        EXPECT_EQ(captions, 1);
        const DrawOp* column = nullptr;
        for (const DrawOp* op : rec.ops(DrawOp::Kind::fill))
            if (op->gradient() && op->bounds.width == 360) column = op;
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->bounds, (Rect{0, 0, 360, c.height}));
        const auto& stops = column->gradient()->stops;
        ASSERT_EQ(stops.size(), 4u);
        EXPECT_EQ(stops[0].color, Theme::panelTint.withAlpha(0.85));
        EXPECT_EQ(stops[1].location, 0.5);
        EXPECT_NEAR(stops[2].color.alpha, 0.425, 1e-12);
        EXPECT_EQ(stops[3].color.alpha, 0);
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
