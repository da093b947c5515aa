#pragma once
// Keeps a socket write on the calling thread from killing the process with
// SIGPIPE when the peer has gone (an X server that exits under a live
// window). libxcb writes with writev/sendmsg and cannot ask for
// MSG_NOSIGNAL, and a library must not change the host's process-wide
// disposition; so for the guard's lifetime SIGPIPE is blocked on this thread
// only. A SIGPIPE that the guarded writes raise stays pending while blocked
// and is consumed before the previous mask returns; the write itself then
// fails with EPIPE, which the caller sees as a broken connection.
//
// A SIGPIPE that was already pending when the guard began is left alone: it
// belongs to someone else. Any thread; guards may nest.

namespace zorva {

class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    bool wasPending_ = false;
    bool wasBlocked_ = false;
};

}  // namespace zorva
