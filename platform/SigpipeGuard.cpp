#include "platform/SigpipeGuard.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace zorva {
namespace {

sigset_t sigpipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
    wasPending_ = sigpipePending();
    const sigset_t set = sigpipeOnly();
    sigset_t previous;
    sigemptyset(&previous);
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    wasBlocked_ = sigismember(&previous, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
    const int savedErrno = errno;  // the caller may still be reading the write's error
    const sigset_t set = sigpipeOnly();
    // Consume what the guarded writes raised, never what was there before;
    // then unblock, so nothing is delivered.
    if (!wasPending_ && sigpipePending()) {
        const timespec now{0, 0};
        while (sigtimedwait(&set, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    if (!wasBlocked_) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    errno = savedErrno;
}

}  // namespace zorva
