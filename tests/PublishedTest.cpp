#include <gtest/gtest.h>

#include <string>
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

TEST(Published, AfterSetObserversSeeTheNewValueOnEveryAssignment) {
    struct Model : ObservableObject {
        Published<int> a{1, this};
    } model;
    std::vector<std::string> order;
    auto before = model.a.observe([&](const int& next) { order.push_back("will " + std::to_string(*model.a) + "->" + std::to_string(next)); });
    auto after = model.a.observeAfterSet([&](const int& v) { order.push_back("did " + std::to_string(v) + " get " + std::to_string(*model.a)); });
    auto willObject = model.objectWillChange.subscribe([&] { order.push_back("object will " + std::to_string(*model.a)); });
    auto didObject = model.objectDidChange.subscribe([&] { order.push_back("object did " + std::to_string(*model.a)); });
    model.a = 2;
    model.a = 2;  // unchanged: still told
    EXPECT_EQ(order, (std::vector<std::string>{
                         "object will 1", "will 1->2", "did 2 get 2", "object did 2",  //
                         "object will 2", "will 2->2", "did 2 get 2", "object did 2"}));
}

TEST(Published, LifetimeEndsWithTheValue) {
    std::weak_ptr<const void> lifetime;
    {
        Published<int> value(0);
        lifetime = value.lifetime();
        EXPECT_FALSE(lifetime.expired());
    }
    EXPECT_TRUE(lifetime.expired());
}
