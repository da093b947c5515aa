#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/Clock.h"
#include "platform/Dispatch.h"

using namespace zorva;

namespace {

// Installs a manual clock for the test and restores the steady one after.
class ManualClockTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setCurrent(clock); }
    void TearDown() override {
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(500.0);
};

}  // namespace

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
    SerialQueue queue("test.order");
    std::vector<int> seen;
    std::atomic<int> concurrent{0}, maxConcurrent{0};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            const int now = ++concurrent;
            maxConcurrent = std::max(maxConcurrent.load(), now);
            seen.push_back(i);
            --concurrent;
        });
    }
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(maxConcurrent.load(), 1);
    EXPECT_EQ(queue.label(), "test.order");
}

TEST(SerialQueue, SyncFromTheQueueItselfRunsInline) {
    SerialQueue queue("test.sync");
    bool inner = false;
    queue.sync([&] { queue.sync([&] { inner = queue.isCurrent(); }); });
    EXPECT_TRUE(inner);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, WeakTasksDoNothingOnceTheOwnerIsGone) {
    struct Owner {
        int runs = 0;
    };
    SerialQueue queue("test.weak");
    auto owner = std::make_shared<Owner>();
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    queue.async([opened] { opened.wait(); });
    queue.async(weakly(owner, [](Owner& o) { ++o.runs; }));
    std::weak_ptr<Owner> watch = owner;
    auto kept = owner;
    queue.async(weakly(owner, [](Owner& o) { ++o.runs; }));
    owner.reset();
    kept.reset();  // last strong reference gone while both tasks wait
    EXPECT_TRUE(watch.expired());  // queued work did not keep it alive
    gate.set_value();
    queue.sync([] {});
}

TEST(SerialQueue, DestroyingFromItsOwnTaskDoesNotDeadlock) {
    auto queue = std::make_shared<SerialQueue>("test.selfdestroy");
    std::promise<void> destroyed;
    auto done = destroyed.get_future();
    auto* raw = queue.get();
    raw->async([queue = std::move(queue), &destroyed]() mutable {
        queue.reset();  // the last reference goes inside the queue's own task
        destroyed.set_value();
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(SerialQueue, DroppedTasksAreDestroyedWithTheQueue) {
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    {
        SerialQueue queue("test.drop");
        std::promise<void> gate;
        auto opened = gate.get_future().share();
        queue.async([opened] { opened.wait_for(std::chrono::milliseconds(50)); });
        queue.async([token = std::move(token)] {});
        gate.set_value();
    }
    EXPECT_TRUE(watch.expired());
}

TEST_F(ManualClockTest, DelayedTasksRunWhenTheClockReachesThem) {
    SerialQueue queue("test.delayed");
    std::vector<int> order;
    std::mutex m;
    auto record = [&](int v) {
        std::lock_guard lock(m);
        order.push_back(v);
    };
    queue.asyncAfter(2.0, [&] { record(2); });
    queue.asyncAfter(1.0, [&] { record(1); });
    auto cancelled = queue.asyncAfter(1.5, [&] { record(99); });
    queue.asyncAfter(-5.0, [&] { record(0); });  // a negative delay means now
    cancelled.cancel();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(order, std::vector<int>{0});
    clock->advance(1.0);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    clock->advance(5.0);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(cancelled.isCancelled());
}

TEST_F(ManualClockTest, TimerKeepsItsCadenceAndSkipsMissedFirings) {
    SerialQueue queue("test.timer");
    std::atomic<int> firings{0};
    auto timer = TimerSource::start(queue, 0.05, 1.0 / 30.0, 0.0, [&] { ++firings; });
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(firings.load(), 0);
    clock->advance(0.05);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(firings.load(), 1);
    for (int i = 0; i < 30; ++i) {
        clock->advance(1.0 / 30.0);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    EXPECT_EQ(firings.load(), 31);
    // A stall of ten intervals gives one late firing, not a burst of ten.
    clock->advance(10.0 / 30.0);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(firings.load(), 32);
    clock->advance(1.0 / 30.0);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(firings.load(), 33);
    timer->cancel();
    clock->advance(1.0);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(firings.load(), 33);
}

TEST_F(ManualClockTest, DestroyingTheTimerStopsIt) {
    std::atomic<int> firings{0};
    auto timer = TimerSource::start(Dispatch::main(), 0.0, 0.5, 0.0, [&] { ++firings; });
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(firings.load(), 1);
    timer.reset();
    clock->advance(5.0);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(firings.load(), 1);
}

TEST(TimerGrid, ATimeMovesOnToTheNextWholeMultipleOfTheInterval) {
    // What lets every instance's timers of one interval fire together.
    struct Case {
        double time, interval, expected;
    };
    const Case cases[] = {
        {10.0, 0.1, 10.0},          // already on the grid stays there
        {10.0001, 0.1, 10.1},
        {10.05, 0.1, 10.1},
        {0.0, 1.0 / 30, 0.0},
        {1.0 / 30 + 1e-7, 1.0 / 30, 2.0 / 30},
        {123.4567, 0.25, 123.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_NEAR(TimerSource::onGrid(c.time, c.interval), c.expected, 1e-9);
        EXPECT_GE(TimerSource::onGrid(c.time, c.interval), c.time - 1e-8);
    }
}

TEST(SteadyClockTimer, FiresRepeatedlyInRealTime) {
    SerialQueue queue("test.realtimer");
    std::atomic<int> firings{0};
    std::promise<void> enough;
    auto timer = TimerSource::start(queue, 0.0, 0.002, 0.0, [&] {
        if (++firings == 5) enough.set_value();
    });
    EXPECT_EQ(enough.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    timer->cancel();
}

TEST(MainLoop, RunsOnItsOwnThreadAndStopsCleanly) {
    std::promise<std::thread::id> ran;
    Dispatch::main().async([&] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_FALSE(Dispatch::isMainThread());
    bool onMain = false;
    Dispatch::main().sync([&] { onMain = Dispatch::isMainThread(); });
    EXPECT_TRUE(onMain);

    // Stop and join, then start again on the next use (a host unloading and
    // reloading the plug-in).
    Dispatch::shutdownMainLoop();
    EXPECT_FALSE(Dispatch::isMainLoopRunning());
    Dispatch::shutdownMainLoop();  // a second stop is harmless
    std::promise<void> again;
    Dispatch::main().async([&] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(Dispatch::isMainLoopRunning());
}

TEST(MainLoop, ShutdownWhileATaskPostsToTheMainLoopDoesNotHang) {
    std::promise<void> started;
    Dispatch::main().async([&] {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Dispatch::main().async([] {});
    });
    started.get_future().wait();
    Dispatch::shutdownMainLoop();
    SUCCEED();
}

TEST(WaitUntilIdle, FollowsWorkHandedBetweenQueues) {
    SerialQueue a("test.a"), b("test.b");
    std::atomic<int> hops{0};
    std::function<void(int)> bounce = [&](int left) {
        ++hops;
        if (left == 0) return;
        auto& next = (left % 2) ? b : a;
        next.async([&, left] { bounce(left - 1); });
    };
    a.async([&] { bounce(50); });
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(hops.load(), 51);
}

TEST(ReadWatch, RunsTheCallbackOnTheMainLoopWhenInputArrives) {
    SerialQueue& queue = Dispatch::main();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::promise<bool> fired;
    int id = queue.addReadWatch(fds[0], [&] {
        char c;
        (void)read(fds[0], &c, 1);
        fired.set_value(queue.isCurrent());
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    queue.removeWatch(id);
    close(fds[0]);
    close(fds[1]);
}

TEST(WorkerPool, HundredsOfQueuesShareAFewThreads) {
    // Each queue keeps its own order while all of them run on the pool.
    std::vector<std::unique_ptr<SerialQueue>> queues;
    std::vector<std::vector<int>> seen(300);
    std::mutex threadsMutex;
    std::set<std::thread::id> threads;
    for (int q = 0; q < 300; ++q) queues.push_back(std::make_unique<SerialQueue>("test.many"));
    for (int i = 0; i < 20; ++i)
        for (int q = 0; q < 300; ++q)
            queues[std::size_t(q)]->async([&, q, i] {
                seen[std::size_t(q)].push_back(i);
                std::lock_guard lock(threadsMutex);
                threads.insert(std::this_thread::get_id());
            });
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    for (const auto& order : seen) {
        ASSERT_EQ(order.size(), 20u);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(order[std::size_t(i)], i);
    }
    EXPECT_LE(threads.size(), 4u);
    EXPECT_LE(Dispatch::threadCount(), 5);  // the pool and the main loop
}

TEST(WorkerPool, DestroyingAQueueWaitsForItsRunningTask) {
    auto queue = std::make_unique<SerialQueue>("test.wait");
    std::promise<void> started;
    std::atomic<bool> finished{false};
    queue->async([&] {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        finished = true;
    });
    queue->async([] { ADD_FAILURE() << "a task queued behind the running one must be dropped"; });
    started.get_future().wait();
    queue.reset();
    EXPECT_TRUE(finished.load());
}

TEST(WorkerPool, ThreadsFlushDenormalsToZero) {
    // A filter state decaying through the denormal range must stay cheap on
    // the library's own threads.
    auto flushes = [] {
        volatile float tiny = 1e-30f;
        volatile float scale = 1e-10f;
        return tiny * scale == 0.0f;
    };
    SerialQueue queue("test.denormals");
    bool onPool = false, onMain = false;
    queue.sync([&] { onPool = flushes(); });
    Dispatch::main().sync([&] { onMain = flushes(); });
    EXPECT_TRUE(onPool);
    EXPECT_TRUE(onMain);
}

TEST(Doorbell, RingsFoldIntoOneRunAndARingWhileRunningGivesAnother) {
    SerialQueue queue("test.doorbell");
    std::atomic<int> runs{0};
    std::promise<void> release;
    auto gate = release.get_future().share();
    Doorbell bell(queue, [&] {
        ++runs;
        if (runs.load() == 1) gate.wait();
    });
    bell.ring();
    // The first run is under way (it waits for the gate): rings meanwhile
    // give exactly one more run, however quickly the pool answers each
    // (the run stays due until it starts).
    while (runs.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) bell.ring();
    release.set_value();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(runs.load(), 2);
    for (int i = 0; i < 100; ++i) bell.ring();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_LE(runs.load(), 3 + 99);
    EXPECT_GE(runs.load(), 3);
}

TEST(Doorbell, ADoorbellGoneWhileQueuedIsFreedAndNeverRuns) {
    // Rung from another thread right before its owner lets go, many times:
    // no run after the owner is gone (the handler checks a weak owner, as
    // the library's handlers do), nothing leaks or crashes (sanitizers).
    SerialQueue queue("test.doorbell.gone");
    for (int i = 0; i < 2000; ++i) {
        auto owner = std::make_shared<int>(0);
        auto bell = std::make_unique<Doorbell>(queue, [weak = std::weak_ptr<int>(owner)] {
            if (auto o = weak.lock()) ++*o;
        });
        std::thread ringer([&] { bell->ring(); });
        ringer.join();
        bell.reset();
        owner.reset();
    }
    EXPECT_TRUE(Dispatch::waitUntilIdle());
}

TEST(Doorbell, ARunStillQueuedWhenItsDoorbellGoesIsDropped) {
    // The queue is busy, so the run a ring gives waits on it; the doorbell
    // goes before the run starts (whether the pool has queued it by then
    // or not): its handler never runs, even one that holds what it uses.
    SerialQueue queue("test.doorbell.dropped");
    for (int i = 0; i < 50; ++i) {
        std::promise<void> release;
        queue.async([gate = release.get_future().share()] { gate.wait(); });
        std::atomic<int> runs{0};
        auto bell = std::make_unique<Doorbell>(queue, [&runs] { ++runs; });
        bell->ring();
        if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // answered by then, mostly
        bell.reset();
        release.set_value();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        EXPECT_EQ(runs.load(), 0) << i;
    }
}

TEST(Shutdown, StopsAndJoinsEveryThreadAndStartsAgainOnUse) {
    SerialQueue queue("test.shutdown");
    queue.sync([] {});
    Dispatch::main().sync([] {});
    EXPECT_GE(Dispatch::threadCount(), 3);
    // Work still queued, due later, is dropped, not run after the stop.
    std::atomic<bool> ran{false};
    queue.asyncAfter(0.5, [&] { ran = true; });
    Dispatch::shutdown();
    EXPECT_EQ(Dispatch::threadCount(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(ran.load());
    // A later use starts them again.
    bool again = false;
    queue.sync([&] { again = true; });
    EXPECT_TRUE(again);
    Dispatch::main().sync([] {});
    EXPECT_TRUE(Dispatch::isMainLoopRunning());
}
