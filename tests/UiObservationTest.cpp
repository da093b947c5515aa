// A view's observations: called after each assignment with the value in
// force, subscribed only while the view is on screen, handed the current
// value again when it comes back, never called once it has left, stopped
// observing or been destroyed, even by an emission already under way.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "platform/Dispatch.h"
#include "platform/Published.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/Stack.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

struct Model : ObservableObject {
    Published<int> a{0, this};
    Published<int> b{0, this};
};

class UiObservationTest : public ::testing::Test {
protected:
    void SetUp() override { defaults.open("zorva-ui-observation"); }
    void TearDown() override {
        onMain([&] {
            presenter.reset();
            column.reset();
        });
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();
    }
    // Shows the views in a column (main loop).
    void show(std::vector<ViewPtr> views) {
        column = vstack(0, std::move(views));
        presenter = std::make_unique<HeadlessPresenter>(column, Size{100, 100}, defaults.get());
    }

    test::PrivatePreferences defaults;
    std::shared_ptr<VStack> column;
    std::unique_ptr<HeadlessPresenter> presenter;
};

using Seen = std::vector<std::pair<int, int>>;  // (argument, get() at the call)

}  // namespace

TEST_F(UiObservationTest, CallbacksRunAfterTheValueIsSetOnEveryAssignment) {
    onMain([&] {
        Published<int> value(1);
        auto view = make<View>();
        Seen seen;
        view->observe(value, [&](int v) { seen.emplace_back(v, value.get()); });
        show({view});
        value = 2;
        value = 2;  // unchanged: still told
        value.set(5);
        EXPECT_EQ(seen, (Seen{{1, 1}, {2, 2}, {2, 2}, {5, 5}}));

        // Observed while already on screen: the current value at once.
        Seen late;
        view->observe(value, [&](int v) { late.emplace_back(v, value.get()); });
        EXPECT_EQ(late, (Seen{{5, 5}}));

        // A whole object: after any member has changed.
        Model model;
        Seen object;
        view->observe(model.objectDidChange, [&] { object.emplace_back(*model.a, *model.b); }, ObserveFrom::nextChange);
        model.a = 3;
        model.b = 4;
        EXPECT_EQ(object, (Seen{{3, 0}, {3, 4}}));
    });
}

TEST_F(UiObservationTest, OffScreenNothingIsCalledAndComingBackHandsOverTheCurrentValue) {
    struct Case {
        ObserveFrom from;
        std::vector<int> expected;
    };
    const Case cases[] = {
        // Shown (1); 2 while on screen; 3 and 4 while away; back (4); then 5.
        {ObserveFrom::current, {1, 2, 4, 5}},
        {ObserveFrom::nextChange, {2, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from == ObserveFrom::current ? "current" : "nextChange");
        std::vector<int> hidden, removed;  // the window unmapped; the view taken out of the tree
        onMain([&] {
            Published<int> value(1);
            auto a = make<View>(), b = make<View>();
            a->observe(value, [&](int v) { hidden.push_back(v); }, c.from);
            b->observe(value, [&](int v) { removed.push_back(v); }, c.from);
            show({a, b});
            value = 2;
            presenter->setVisible(false);
            column->removeChild(b.get());
            value = 3;
            value = 4;
            presenter->setVisible(true);
            column->addChild(b);
            value = 5;
        });
        EXPECT_EQ(hidden, c.expected);
        EXPECT_EQ(removed, c.expected);
    }
}

TEST_F(UiObservationTest, ADestroyedViewIsNeverCalledEvenByAnEmissionUnderWay) {
    onMain([&] {
        Published<int> value(0);
        auto calls = std::make_shared<int>(0);  // outlives the views
        auto first = make<View>(), second = make<View>(), third = make<View>();
        std::weak_ptr<View> secondGone = second, thirdGone = third;
        // The first observer destroys the second, which was to be called next
        // in the same emission.
        first->observe(value, [&](int v) {
            if (v == 1) {
                column->removeChild(second.get());
                second.reset();
            }
        });
        second->observe(value, [calls](int) { ++*calls; }, ObserveFrom::nextChange);
        third->observe(value, [calls](int) { ++*calls; }, ObserveFrom::nextChange);
        show({first, second, third});
        value = 1;
        EXPECT_TRUE(secondGone.expired());
        EXPECT_EQ(*calls, 1);  // the third only

        // Destroyed while off screen.
        column->removeChild(third.get());
        third.reset();
        EXPECT_TRUE(thirdGone.expired());
        value = 2;
        EXPECT_EQ(*calls, 1);
    });
}

TEST_F(UiObservationTest, ACallbackMayStopObservationsAndDestroyItsOwnView) {
    onMain([&] {
        Published<int> value(0);
        auto view = make<View>(), other = make<View>();
        std::vector<int> calls;
        View::ObservationId firstId = 0, secondId = 0;
        firstId = view->observe(value, [&](int v) {
            calls.push_back(1);
            view->stopObserving(secondId);  // not called in this emission
            view->stopObserving(firstId);   // nor in any later one
        }, ObserveFrom::nextChange);
        secondId = view->observe(value, [&](int) { calls.push_back(2); }, ObserveFrom::nextChange);
        show({view, other});
        value = 1;
        value = 2;
        EXPECT_EQ(calls, (std::vector<int>{1}));

        // A view that drops the last reference to itself from its callback;
        // the emission goes on to the next observer.
        std::weak_ptr<View> gone = other;
        other->observe(value, [&](int) {
            calls.push_back(3);
            column->removeChild(other.get());
            other.reset();
        }, ObserveFrom::nextChange);
        view->observe(value, [&](int) { calls.push_back(4); }, ObserveFrom::nextChange);
        value = 3;
        EXPECT_TRUE(gone.expired());
        EXPECT_EQ(calls, (std::vector<int>{1, 3, 4}));
    });
}

TEST_F(UiObservationTest, AnAppearanceCallbackMayRearrangeTheTree) {
    onMain([&] {
        Published<int> value(7);
        auto first = make<View>(), second = make<View>(), third = make<View>();
        std::vector<int> calls;
        // Coming on screen, the first view takes the second out of the tree.
        const auto firstId = first->observe(value, [&](int) {
            calls.push_back(1);
            column->removeChild(second.get());
        });
        second->observe(value, [&](int) { calls.push_back(2); });
        third->observe(value, [&](int) { calls.push_back(3); });
        show({first, second, third});
        EXPECT_EQ(calls, (std::vector<int>{1, 3}));
        EXPECT_FALSE(second->isOnScreen());
        EXPECT_TRUE(third->isOnScreen());

        // Or hides the whole window: nothing further is delivered.
        calls.clear();
        presenter->setVisible(false);
        first->stopObserving(firstId);
        first->observe(value, [&](int) {
            calls.push_back(1);
            presenter->setVisible(false);
        });
        presenter->setVisible(true);
        EXPECT_EQ(calls, (std::vector<int>{1}));
        EXPECT_FALSE(third->isOnScreen());
    });
}

TEST_F(UiObservationTest, TheObservedValueMayBeDestroyedFirst) {
    onMain([&] {
        auto value = std::make_unique<Published<int>>(1);
        auto view = make<View>();
        int calls = 0;
        const auto id = view->observe(*value, [&](int) { ++calls; });
        show({view});
        EXPECT_EQ(calls, 1);
        value.reset();
        presenter->setVisible(false);
        presenter->setVisible(true);  // nothing left to read or subscribe to
        view->stopObserving(id);
        EXPECT_EQ(calls, 1);
    });
}
