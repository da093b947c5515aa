#include "platform/NetworkIo.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StreamTestSupport.h"

#include "platform/Dispatch.h"
#include "platform/TcpConnection.h"

namespace zorva {
namespace {

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
std::size_t openDescriptors() { return entries("/proc/self/fd"); }
std::size_t threads() { return entries("/proc/self/task"); }

// The states a connection reported, in order.
class States {
public:
    TcpConnection::StateHandler handler() {
        return [this](TcpConnection::State state, const std::string&) {
            std::lock_guard lock(mutex_);
            seen_.push_back(state);
            changed_.notify_all();
        };
    }
    bool waitFor(TcpConnection::State state) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::find(seen_.begin(), seen_.end(), state) != seen_.end();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TcpConnection::State> seen_;
};

// Connects to the peer and waits until both ends see the connection.
bool connectTo(test::TestPeer& peer, TcpConnection& connection, States& states) {
    connection.setStateHandler(states.handler());
    connection.start();
    return peer.accept() && states.waitFor(TcpConnection::State::ready);
}

TEST(NetworkIoTest, ShutdownIsSafeWhenNothingRunsAndAgain) {
    NetworkIo::shutdown();
    NetworkIo::shutdown();
    EXPECT_FALSE(NetworkIo::isRunning());
    EXPECT_TRUE(NetworkIo::context());
    EXPECT_TRUE(NetworkIo::isRunning());
    NetworkIo::shutdown();
    EXPECT_FALSE(NetworkIo::isRunning());
}

// Each start and stop cycle, with a connection made, used and closed in
// between, leaves no descriptor and no thread behind (the I/O thread, Asio's
// resolver thread and the context's descriptors all go at the shutdown).
TEST(NetworkIoTest, StartStopCyclesLeaveNoDescriptorOrThreadBehind) {
    NetworkIo::shutdown();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    test::TestPeer peer;  // its listening socket is part of the baseline
    // ThreadSanitizer starts a thread of its own with the process's first
    // other thread: one made and joined here puts it in the baseline.
    std::thread([] {}).join();
    const std::size_t descriptorsBefore = openDescriptors();
    const std::size_t threadsBefore = threads();
    for (int cycle = 0; cycle < 5; ++cycle) {
        SCOPED_TRACE(cycle);
        {
            States states;
            TcpConnection connection("127.0.0.1", peer.port());
            ASSERT_TRUE(connectTo(peer, connection, states));
            connection.send({1, 2, 3});
            EXPECT_EQ(peer.read(3), (test::Bytes{1, 2, 3}));
        }
        EXPECT_TRUE(peer.seesClose());  // the connection's socket is closed
        peer.close();
        NetworkIo::shutdown();
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
        EXPECT_EQ(threads(), threadsBefore);
    }
}

// A connection made before a shutdown stays silent afterwards; letting it go
// then neither hangs nor leaves its socket open, and the next connection
// starts a new thread.
TEST(NetworkIoTest, AConnectionFromBeforeAShutdownClosesAndANewOneWorks) {
    test::TestPeer first;
    {
        States states;
        auto connection = std::make_unique<TcpConnection>("127.0.0.1", first.port());
        ASSERT_TRUE(connectTo(first, *connection, states));
        NetworkIo::shutdown();
        EXPECT_FALSE(NetworkIo::isRunning());
        connection.reset();
        EXPECT_TRUE(first.seesClose());
    }
    test::TestPeer second;
    States states;
    TcpConnection connection("127.0.0.1", second.port());
    ASSERT_TRUE(connectTo(second, connection, states));
    EXPECT_TRUE(NetworkIo::isRunning());
}

// Destroying a connection waits until the network thread has let go of it:
// neither its state handler nor a pending read's completion runs afterwards.
TEST(NetworkIoTest, NothingIsCalledBackAfterAConnectionIsDestroyed) {
    test::TestPeer peer;
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<bool>>(false);
    {
        States states;
        TcpConnection connection("127.0.0.1", peer.port());
        auto track = states.handler();
        connection.setStateHandler([=](TcpConnection::State state, const std::string& error) {
            if (destroyed->load()) late->store(true);
            ++*calls;
            track(state, error);
        });
        connection.start();
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(states.waitFor(TcpConnection::State::ready));
        connection.receive(100, [=](std::vector<std::uint8_t>, bool, std::optional<std::string>) {
            if (destroyed->load()) late->store(true);
        });
    }
    destroyed->store(true);
    peer.send({1, 2, 3});
    peer.close();
    // Give a stray callback every chance: a round trip through the thread.
    NetworkIo::runAndWait(NetworkIo::context(), [] {});
    EXPECT_FALSE(late->load());
    EXPECT_GE(calls->load(), 2);  // preparing, ready
}

}  // namespace
}  // namespace zorva
