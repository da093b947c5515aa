// Writing to a socket whose peer has gone: under a guard the write fails
// with EPIPE instead of killing the process, the signal it raised is gone
// afterwards, the thread's mask is as it was, and a SIGPIPE that was pending
// before the guard is left for its owner.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SigpipeGuard.h"

using namespace zorva;

namespace {

bool sigpipeIsPending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipeIsBlocked() {
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// A connected socket whose peer is closed: the next write raises SIGPIPE.
struct BrokenSocket {
    int fd = -1;
    BrokenSocket() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        close(fds[1]);
        fd = fds[0];
    }
    ~BrokenSocket() {
        if (fd >= 0) close(fd);
    }
    // write() as a library that cannot pass MSG_NOSIGNAL does it.
    int writeErrno() const {
        const char byte = 0;
        return ::write(fd, &byte, 1) < 0 ? errno : 0;
    }
};

}  // namespace

TEST(SigpipeGuard, AWriteToAVanishedPeerFailsWithoutKillingTheProcess) {
    // The test process keeps SIGPIPE's default action: without the guard the
    // write below would end it.
    struct sigaction action {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    ASSERT_EQ(action.sa_handler, SIG_DFL);
    ASSERT_FALSE(sigpipeIsBlocked());

    BrokenSocket socket;
    ASSERT_GE(socket.fd, 0);
    {
        const SigpipeGuard guard;
        EXPECT_TRUE(sigpipeIsBlocked());
        EXPECT_EQ(socket.writeErrno(), EPIPE);
        EXPECT_EQ(socket.writeErrno(), EPIPE);  // twice: still one pending signal
        EXPECT_TRUE(sigpipeIsPending());
    }
    EXPECT_FALSE(sigpipeIsPending());
    EXPECT_FALSE(sigpipeIsBlocked());
}

TEST(SigpipeGuard, LeavesTheThreadsOwnBlockAndPendingSignalAlone) {
    // A thread (the host's) that blocks SIGPIPE itself and has one pending.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    pthread_kill(pthread_self(), SIGPIPE);
    ASSERT_TRUE(sigpipeIsPending());

    BrokenSocket socket;
    {
        const SigpipeGuard outer;
        const SigpipeGuard nested;
        EXPECT_EQ(socket.writeErrno(), EPIPE);
    }
    EXPECT_TRUE(sigpipeIsPending());
    EXPECT_TRUE(sigpipeIsBlocked());

    // Clean up: take the pending signal, unblock.
    const timespec now{0, 0};
    EXPECT_EQ(sigtimedwait(&set, nullptr, &now), SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
