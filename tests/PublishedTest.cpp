#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Published.h"

using namespace zorva;

TEST(Published, ObserversRunBeforeTheValueChangesOnEveryAssignment) {
    Published<int> value(1);
    std::vector<std::pair<int, int>> calls;  // (old as seen, new)
    auto subscription = value.observe([&](const int& next) { calls.emplace_back(value.get(), next); });
    value = 2;
    value = 2;  // unchanged: still told
    value.set(5);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}, {2, 5}}));
    EXPECT_EQ(*value, 5);
}

TEST(Published, ObserversRunOnTheAssigningThread) {
    Published<double> value(0.0);
    std::thread::id seen;
    auto subscription = value.observe([&](const double&) { seen = std::this_thread::get_id(); });
    std::thread writer([&] { value = 1.0; });
    const auto writerId = writer.get_id();
    writer.join();
    EXPECT_EQ(seen, writerId);
}

TEST(Published, EndedSubscriptionsAreNotCalledAndMayOutliveTheValue) {
    int calls = 0;
    Subscription kept;
    {
        Published<int> value(0);
        auto dropped = value.observe([&](const int&) { calls += 100; });
        kept = value.observe([&](const int&) { ++calls; });
        dropped.reset();
        value = 1;
    }
    EXPECT_EQ(calls, 1);
    kept.reset();  // the value is gone: harmless
}

TEST(Published, OwnerIsToldBeforeAnyMemberChanges) {
    struct Model : ObservableObject {
        Published<int> a{0, this};
        Published<bool> b{false, this};
    } model;
    std::vector<std::pair<int, bool>> seen;
    auto subscription = model.objectWillChange.subscribe([&] { seen.emplace_back(*model.a, *model.b); });
    model.a = 3;
    model.b = true;
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{0, false}, {3, false}}));
}

TEST(Published, CallbackMayUnsubscribeItselfWhileRunning) {
    Published<int> value(0);
    int calls = 0;
    Subscription self;
    self = value.observe([&](const int&) {
        ++calls;
        self.reset();
    });
    value = 1;
    value = 2;
    EXPECT_EQ(calls, 1);
}
