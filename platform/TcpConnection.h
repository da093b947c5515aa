#pragma once
// A TCP client connection on Asio, with the states of a Network-framework
// connection: preparing, waiting (worth trying again: refused, unreachable,
// timed out), ready, failed (for good: no such host, …) and cancelled. It can
// be restarted while waiting, reads up to a maximum length per receive, and
// writes whole messages in order. No-delay is on (Nagle off), and a peer
// that vanishes without closing is noticed by TCP keep-alive.
//
// The target is a host (name or address) and port, or a DNS-SD service
// instance, looked up to an address and port at every attempt.
//
// Threads:
//   any            the operations below
//   network I/O    every socket call, and the state handler and receive
//                  completions, which must only hand their results on
// Destroying the connection closes it and waits until the network thread
// has let go of it: no handler or completion runs after the destructor.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DnsSdClient.h"
#include "platform/Export.h"

namespace asio {
class io_context;
}

namespace zorva {

class ZORVA_API TcpConnection {
public:
    enum class State { setup, preparing, waiting, ready, failed, cancelled };
    // Network I/O thread; `error` describes waiting and failed.
    using StateHandler = std::function<void(State state, const std::string& error)>;
    // Network I/O thread: between 1 and the requested number of bytes; or,
    // when the peer closed its side in order, no data and isComplete; or an
    // error.
    using ReceiveCompletion =
        std::function<void(std::vector<std::uint8_t> data, bool isComplete, std::optional<std::string> error)>;

    // A connection attempt gives up after this long without an answer (waiting).
    static constexpr double connectTimeoutSeconds = 10.0;
    // restart() tries again after this pause.
    static constexpr double retryBackoffSeconds = 0.25;
    // Messages waiting to be written beyond this are dropped, so a peer that
    // reads nothing cannot make them pile up.
    static constexpr std::size_t maxQueuedSendBytes = std::size_t(1) << 20;

    TcpConnection(std::string host, std::uint16_t port);
    explicit TcpConnection(DnsSdClient::Service service);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Before start().
    void setStateHandler(StateHandler handler);
    // setup → preparing → ready, waiting or failed.
    void start();
    // From waiting: tries again after the back-off.
    void restart();
    // Closes the connection; the handler hears cancelled.
    void cancel();
    // One read, once ready; its completion runs once (an error when the
    // connection is not ready or already reading).
    void receive(std::size_t maxLength, ReceiveCompletion completion);
    // Writes the bytes as one message after those queued before; held until
    // the connection is ready. The outcome is not reported.
    void send(std::vector<std::uint8_t> bytes);

private:
    struct Impl;
    std::shared_ptr<asio::io_context> context_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorva
