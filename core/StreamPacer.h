#pragma once
// Paced delivery of the stream's buffers: however the network delivered
// them, the handler receives one buffer per buffer duration. Buffers wait in
// a queue of at most eight (the oldest is dropped to make room); a timer on
// the pacer's own queue starts once three are waiting (a pre-roll of about
// 0.3 s at 100 ms buffers) and then releases one per interval. A tick that
// finds the queue empty delivers nothing, and nothing is caught up later.
//
// Threads:
//   producer     enqueue(), one thread (the receiver's receive queue)
//   any          stop(), setHandler()
//   pacer queue  the timer and the handler
// Queued work and the timer hold the pacer weakly.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Export.h"
#include "platform/OwnedQueue.h"
#include "platform/PcmBuffer.h"

namespace zorva {

class ZORVA_API StreamPacer final : public std::enable_shared_from_this<StreamPacer> {
    struct Passkey {};

public:
    using Handler = std::function<void(const std::shared_ptr<PcmBuffer>& buffer)>;

    // Paced delivery holds at most this many buffers (about 0.8 s).
    static constexpr std::size_t maxPendingBuffers = 8;
    // The timer starts when this many buffers are waiting.
    static constexpr std::size_t preRollBuffers = 3;
    // A running timer whose interval is this close to the wanted one is kept.
    static constexpr double intervalToleranceSeconds = 0.0005;
    // How late a tick may fire.
    static constexpr double leewaySeconds = 0.002;

    static std::shared_ptr<StreamPacer> create(std::string label);
    StreamPacer(Passkey, std::string label);
    StreamPacer(const StreamPacer&) = delete;
    StreamPacer& operator=(const StreamPacer&) = delete;

    // Any thread; a copy is taken under a short lock before each call.
    void setHandler(Handler handler);

    // Queues a buffer whose duration is intervalSeconds, dropping the oldest
    // beyond eight, and makes sure the timer runs at that interval once the
    // pre-roll is complete.
    void enqueue(std::shared_ptr<PcmBuffer> buffer, double intervalSeconds);
    // Empties the queue at once and stops the timer (on the pacer queue).
    void stop();

    // Any thread.
    std::size_t pendingCount() const;

private:
    void ensureRunning(double intervalSeconds);  // pacer queue
    void tick();                                 // pacer queue

    mutable std::mutex lock_;  // guards pending_ and handler_, held only to copy or update them
    std::deque<std::shared_ptr<PcmBuffer>> pending_;  // oldest first
    std::shared_ptr<const Handler> handler_;

    // Pacer queue only.
    std::unique_ptr<TimerSource> timer_;
    double currentIntervalSeconds_ = 0.0;  // of the running timer; 0 when none

    OwnedQueue queue_;
};

}  // namespace zorva
