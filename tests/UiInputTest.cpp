// Pointer input: mapping through the window scale, capture, drags, double
// clicks, hover and the hover-help delay; and the controls' responses.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Button.h"
#include "platform/ui/Checkbox.h"
#include "platform/ui/Effect.h"
#include "platform/ui/Frame.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/ScaledRoot.h"
#include "platform/ui/SegmentedPicker.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Text.h"
#include "platform/ui/ZStack.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

// Records the presses, drags and releases that reach it (hover events aside).
class Probe : public View {
public:
    bool acceptsPointer() const override { return true; }
    void pointerEvent(const PointerEvent& e) override {
        if (e.phase == PointerEvent::Phase::down || e.phase == PointerEvent::Phase::drag || e.phase == PointerEvent::Phase::up)
            events.push_back(e);
        else
            hovers.push_back(e.phase);
    }
    std::vector<PointerEvent::Phase> hovers;
    Size measure(const ProposedSize&) override { return {200, 100}; }
    std::vector<PointerEvent> events;
};

// A window at half scale (500 × 360 for the 1000 × 720 design) on the main
// loop, with a manual clock and private preferences.
class UiInput : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        defaults.open("zorva-ui-input");
    }
    void TearDown() override {
        onMain([&] { presenter.reset(); });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();  // closes the store and removes its folder
        Clock::setCurrent(nullptr);
    }
    // Places `content` at (x, y) of the design canvas and shows it at half scale.
    void show(ViewPtr content, double x, double y) {
        auto placed = make<ZStack>(Alignment::topLeading(), std::vector<ViewPtr>{
            frame(make<View>(), 1000, 720),  // fills the canvas so the stack is design-sized
        });
        auto positioned = make<Effect>(content, EffectSpec().setOffset(x, y));
        placed->addChild(positioned);
        onMain([&] {
            presenter = std::make_unique<HeadlessPresenter>(make<ScaledRoot>(placed), Size{500, 360}, defaults.get());
            presenter->layoutIfNeeded();
        });
    }
    void press(Point p) { onMain([&] { presenter->pointer().press(p); }); }
    void move(Point p) { onMain([&] { presenter->pointer().move(p); }); }
    void release(Point p) { onMain([&] { presenter->pointer().release(p); }); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(50.0);
    test::PrivatePreferences defaults;
    std::unique_ptr<HeadlessPresenter> presenter;
};

}  // namespace

TEST_F(UiInput, PositionsReachViewsThroughTheInverseScale) {
    auto probe = make<Probe>();
    show(probe, 300, 200);
    // Window (160, 110) is design (320, 220): 20, 20 inside the probe.
    press({160, 110});
    move({163, 114});  // 5 window points = 10 design points
    release({170, 130});
    ASSERT_EQ(probe->events.size(), 3u);
    EXPECT_EQ(probe->events[0].phase, PointerEvent::Phase::down);
    EXPECT_NEAR(probe->events[0].location.x, 20, 1e-9);
    EXPECT_NEAR(probe->events[0].location.y, 20, 1e-9);
    EXPECT_EQ(probe->events[1].phase, PointerEvent::Phase::drag);
    EXPECT_NEAR(probe->events[1].dragDistance, 10, 1e-9);
    EXPECT_EQ(probe->events[2].phase, PointerEvent::Phase::up);
    EXPECT_NEAR(probe->events[2].location.x, 40, 1e-9);
    EXPECT_NEAR(probe->events[2].location.y, 60, 1e-9);
    // Outside the probe nothing reaches it; a drag that leaves it still does.
    probe->events.clear();
    press({140, 90});
    EXPECT_TRUE(probe->events.empty());
    release({140, 90});
    press({160, 110});
    move({400, 300});
    release({400, 300});
    ASSERT_EQ(probe->events.size(), 3u);
    EXPECT_FALSE(probe->events[2].inside);
    // Hover: entered after the first release over it, left when the pointer moved off.
    using P = PointerEvent::Phase;
    ASSERT_GE(probe->hovers.size(), 2u);
    EXPECT_EQ(probe->hovers.front(), P::enter);
    EXPECT_EQ(probe->hovers.back(), P::exit);
}

TEST_F(UiInput, DoubleClickNeedsASecondPressSoonAndNearby) {
    auto probe = make<Probe>();
    show(probe, 0, 0);
    struct Step {
        double afterSeconds;
        Point at;
        int clickCount;
    };
    const Step steps[] = {
        {0.0, {10, 10}, 1}, {0.3, {11, 11}, 2}, {0.3, {11, 11}, 3},
        {0.8, {11, 11}, 1},   // too late
        {0.1, {30, 30}, 1},   // too far
    };
    for (const auto& s : steps) {
        clock->advance(s.afterSeconds);
        press(s.at);
        release(s.at);
        ASSERT_FALSE(probe->events.empty());
        EXPECT_EQ(probe->events[probe->events.size() - 2].clickCount, s.clickCount);
    }
}

TEST_F(UiInput, HoverHelpAppearsAfterTheDelayAndGoesOnPress) {
    int actions = 0;
    auto button = make<Button>(text("Reset", TextStyle::system(10)), [&] { ++actions; }, Button::Style::bordered,
                               Color::systemOrange());
    button->setHelp("Reset loudness (Integrated / LRA / max peaks) and clear the waveform");
    show(button, 100, 100);
    const Point over{55, 55};  // design (110, 110)
    move(over);
    clock->advance(PointerRouter::kHelpDelaySeconds * 0.9);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(presenter->pointer().visibleHelp(), "");
    clock->advance(PointerRouter::kHelpDelaySeconds * 0.2);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(presenter->pointer().visibleHelp(), button->help());
    RecordingCanvas shown;
    onMain([&] { shown = presenter->record(); });
    EXPECT_NE(shown.findText(button->help()), nullptr);

    press(over);
    EXPECT_EQ(presenter->pointer().visibleHelp(), "");
    release(over);
    EXPECT_EQ(actions, 1);
    // Released outside: no action.
    press(over);
    release({400, 300});
    EXPECT_EQ(actions, 1);
}

TEST_F(UiInput, ControlsWriteTheirBindings) {
    auto on = std::make_shared<bool>(false);
    auto level = std::make_shared<double>(-18);
    auto segment = std::make_shared<int>(1);
    int writes = 0;
    Binding<int> counted{[segment] { return *segment; }, [segment, &writes](const int& v) { *segment = v, ++writes; }};
    auto box = make<Checkbox>(Binding<bool>::to(on), text("Momentary", TextStyle::system(10)));
    auto slider = frame(make<Slider>(Binding<double>::to(level), -36, 0), 150, Slider::kHeight);
    auto picker = frame(make<SegmentedPicker>(std::vector<std::string>{"75%", "100%", "125%"}, counted), 300,
                        SegmentedPicker::kHeight);
    auto column = make<ZStack>(Alignment::topLeading(), std::vector<ViewPtr>{
        box, make<Effect>(slider, EffectSpec().setOffset(0, 40)), make<Effect>(picker, EffectSpec().setOffset(0, 80))});
    show(column, 0, 0);  // at half scale: window = design / 2

    press({3, 3});
    release({3, 3});
    EXPECT_TRUE(*on);
    // The knob travels 150 − 16 points; the middle of the travel is −18.
    press({(8 + 67) / 2.0, 50 / 2.0});
    EXPECT_NEAR(*level, -18, 1e-9);
    move({(8 + 134) / 2.0, 50 / 2.0});
    EXPECT_NEAR(*level, 0, 1e-9);
    move({-50, 25});
    EXPECT_NEAR(*level, -36, 1e-9);
    release({-50, 25});
    // Segment 2 of three in 300 points starts at 200; choosing the selected one writes nothing.
    press({250 / 2.0, 90 / 2.0});
    release({250 / 2.0, 90 / 2.0});
    EXPECT_EQ(*segment, 2);
    press({250 / 2.0, 90 / 2.0});
    release({250 / 2.0, 90 / 2.0});
    EXPECT_EQ(writes, 1);
}
