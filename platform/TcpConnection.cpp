/*
 * Turns a host and port, or a service instance, into a connected socket in asynchronous steps:
 * optional lookup, resolve, connect against a deadline, then reads and queued writes. Public calls
 * are posted to the network I/O context and the destructor waits on it, so Impl keeps its state
 * without a mutex. Each attempt takes a new generation number, and a step that completes with an
 * old one, or finds the state moved on, does nothing. From ready, the state changes only through
 * close(): a failed read or write leaves it ready, so the owner must cancel.
 */
#include "platform/TcpConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "platform/NetworkIo.h"

namespace zorva {

namespace {

// Refused, unreachable and timed-out attempts may succeed later: the
// connection waits. A name that does not exist, or anything else, fails.
bool isTransient(const std::error_code& error) {
    // host_not_found_try_again is a name server's temporary failure and so may pass; plain
    // host_not_found is absent here and ends in failed.
    return error == asio::error::connection_refused || error == asio::error::network_unreachable ||
           error == asio::error::host_unreachable || error == asio::error::timed_out ||
           error == asio::error::network_down || error == asio::error::host_not_found_try_again;
}

// Asio's timers take whole clock ticks, not a double: 0.25 s becomes 250000 µs, with any fraction
// of a microsecond cut off.
std::chrono::microseconds microseconds(double seconds) { return std::chrono::microseconds(std::int64_t(seconds * 1e6)); }

}  // namespace

// Network I/O thread only, apart from construction.
struct TcpConnection::Impl : std::enable_shared_from_this<Impl> {
    using State = TcpConnection::State;

    Impl(asio::io_context& context, std::string hostIn, std::uint16_t portIn, std::optional<DnsSdClient::Service> serviceIn)
        : io(context), host(std::move(hostIn)), port(portIn), service(std::move(serviceIn)), socket(context),
          resolver(context), timer(context) {}

    // The state is stored before the handler runs. The handler runs inside this call, before the
    // caller's next step.
    void setState(State newState, const std::string& error = {}) {
        state = newState;
        if (stateHandler) stateHandler(newState, error);
    }

    // One connection attempt: look the service up (if it is one), resolve
    // the host, connect with a deadline.
    void attempt() {
        // Taken before anything asynchronous starts. If attempt 1 ends in waiting and a restart
        // makes this 2, a late completion still carrying 1 no longer matches and is dropped.
        const unsigned generation = ++attemptGeneration;
        setState(State::preparing);
        if (!service) {
            resolveAndConnect(host, port, generation);
            return;
        }
        // Weak, because this object owns the lookup: a strong reference in the lookup's callback
        // would make the two keep each other alive. It is locked only after the post, so the
        // lookup's thread never holds what might be the last reference; that is also why the
        // context is captured separately.
        std::weak_ptr<Impl> weak = weak_from_this();
        lookup = std::make_unique<DnsSdClient>(DnsSdClient::DaemonPolicy::required);
        // The lookup's own thread hands the answer to this one.
        lookup->resolve(*service, [weak, generation, &context = io](DnsSdClient::Resolved result) {
            asio::post(context, [weak, generation, result = std::move(result)] {
                auto self = weak.lock();
                if (!self || generation != self->attemptGeneration || self->state != State::preparing) return;
                // Freed here, on the network thread, and not from within the lookup's own
                // callback. The answer was moved into this handler, so it outlives the lookup.
                self->lookup.reset();
                if (!result.error.empty()) {
                    self->setState(result.transient ? State::waiting : State::failed, result.error);
                    return;
                }
                // The answer's host and port are used, since a service connection's own members
                // are an empty string and 0.
                self->resolveAndConnect(result.host, result.port, generation);
            });
        });
        lookup->start();
    }

    void resolveAndConnect(const std::string& name, std::uint16_t servicePort, unsigned generation) {
        // numeric_service says that the port is already digits, so no service name is looked up
        // for it.
        resolver.async_resolve(
            name, std::to_string(servicePort), asio::ip::tcp::resolver::numeric_service,
            [self = shared_from_this(), generation](const std::error_code& error,
                                                    asio::ip::tcp::resolver::results_type results) {
                if (generation != self->attemptGeneration || self->state != State::preparing) return;
                if (error) {
                    self->setState(isTransient(error) ? State::waiting : State::failed, error.message());
                    return;
                }
                self->connect(std::move(results), generation);
            });
    }

    // Races the timer against async_connect, which tries the resolved addresses in turn. The
    // deadline covers the whole list: once the timer closes the socket, async_connect stops
    // instead of trying the next address.
    void connect(asio::ip::tcp::resolver::results_type results, unsigned generation) {
        auto self = shared_from_this();
        timedOut = false;
        timer.expires_after(microseconds(connectTimeoutSeconds));
        timer.async_wait([self, generation](const std::error_code& error) {
            // A timer that expired just as the connect succeeded may still run with no error; the
            // state is then ready, and the new connection must not be closed.
            if (error || generation != self->attemptGeneration || self->state != State::preparing) return;
            self->timedOut = true;
            std::error_code ignored;
            self->socket.close(ignored);
        });
        asio::async_connect(socket, results, [self, generation](const std::error_code& error, const asio::ip::tcp::endpoint&) {
            if (generation != self->attemptGeneration || self->state != State::preparing) return;
            self->timer.cancel();
            std::error_code ignored;
            if (error) {
                self->socket.close(ignored);
                // After the deadline closed the socket, async_connect reports an aborted
                // operation, which isTransient() would class as failed. The flag turns it into a
                // timeout, and so into waiting.
                if (self->timedOut) self->setState(State::waiting, std::error_code(asio::error::timed_out).message());
                else self->setState(isTransient(error) ? State::waiting : State::failed, error.message());
                return;
            }
            self->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            self->enableKeepAlive();
            // Ready has to come first, as writeNext() does nothing in another state. It then
            // starts on the messages queued while connecting.
            self->setState(State::ready);
            self->writeNext();
        });
    }

    // A sender whose machine vanishes without closing (power, cable) would
    // otherwise leave a connection that looks ready and delivers nothing,
    // forever: after 10 s of silence the kernel probes, and three unanswered
    // probes 5 s apart end the read with an error.
    void enableKeepAlive() {
        // With these values a silent peer is probed at 10, 15 and 20 s, and given up at about 25
        // s.
        const int fd = socket.native_handle();
        const int on = 1, idleSeconds = 10, intervalSeconds = 5, probes = 3;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }

    // The state stays waiting during the pause. A second call moves the timer's expiry, which
    // aborts the first wait, so the pause begins again and one attempt follows.
    void restartAfterBackoff() {
        if (state != State::waiting) return;
        const unsigned generation = attemptGeneration;
        timer.expires_after(microseconds(retryBackoffSeconds));
        timer.async_wait([self = shared_from_this(), generation](const std::error_code& error) {
            if (error || generation != self->attemptGeneration || self->state != State::waiting) return;
            self->attempt();
        });
    }

    // report: the handler hears cancelled. Without, nothing is called back
    // any more: the owner is going away.
    void close(bool report) {
        // Done before the check for cancelled, so that destroying an already cancelled connection
        // still drops a receive completion that has not run.
        if (!report) {
            stateHandler = nullptr;
            pendingReceive = nullptr;
        }
        if (state == State::cancelled) return;
        ++attemptGeneration;
        lookup.reset();
        resolver.cancel();
        timer.cancel();
        std::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        // The front message may belong to a write that has not completed yet. Its completion finds
        // the queue empty and subtracts nothing, so the count set to 0 here cannot wrap below
        // zero. send() refuses once cancelled, so the queue stays empty.
        sendQueue.clear();
        queuedSendBytes = 0;
        setState(State::cancelled);
    }

    void receive(std::size_t maxLength, ReceiveCompletion completion) {
        if (state != State::ready || pendingReceive) {
            completion({}, false, std::error_code(asio::error::not_connected).message());
            return;
        }
        // Kept here rather than in Asio's handler, so that close() can drop it.
        pendingReceive = std::move(completion);
        // At least one byte, because a read into an empty buffer completes at once with no data
        // and no error. The buffer is shared by all reads, which is why a second receive is
        // refused while one is pending.
        readBuffer.resize(std::max<std::size_t>(maxLength, 1));
        socket.async_read_some(asio::buffer(readBuffer), [self = shared_from_this()](const std::error_code& error, std::size_t n) {
            auto completion = std::exchange(self->pendingReceive, nullptr);
            if (!completion) return;
            if (error == asio::error::eof) completion({}, true, std::nullopt);
            else if (error) completion({}, false, error.message());
            else
                completion(std::vector<std::uint8_t>(self->readBuffer.begin(), self->readBuffer.begin() + std::ptrdiff_t(n)),
                           false, std::nullopt);
        });
    }

    // Messages are kept through setup, preparing and waiting, across attempts. The limit counts
    // the one being written: with 600000 bytes queued, another 500000 would pass 1048576 and is
    // dropped whole, while a later 400000 still fits.
    void send(std::vector<std::uint8_t> bytes) {
        if (state == State::failed || state == State::cancelled) return;
        if (queuedSendBytes + bytes.size() > maxQueuedSendBytes) return;
        queuedSendBytes += bytes.size();
        sendQueue.push_back(std::move(bytes));
        if (state == State::ready) writeNext();
    }

    // One write at a time, since overlapping async_write calls could mix their bytes. The message
    // stays at the front until written; push_back on a deque does not move it, so Asio's buffer
    // stays valid while send() adds more.
    void writeNext() {
        if (writing || sendQueue.empty() || state != State::ready) return;
        writing = true;
        asio::async_write(socket, asio::buffer(sendQueue.front()), [self = shared_from_this()](const std::error_code& error,
                                                                                             std::size_t) {
            self->writing = false;
            if (self->sendQueue.empty()) return;  // cleared by close()
            self->queuedSendBytes -= self->sendQueue.front().size();
            self->sendQueue.pop_front();
            // After an error the failed message is gone and the rest stay queued; the next send()
            // tries the front one again.
            if (!error) self->writeNext();
        });
    }

    asio::io_context& io;
    const std::string host;
    const std::uint16_t port;
    const std::optional<DnsSdClient::Service> service;
    StateHandler stateHandler;
    State state = State::setup;
    unsigned attemptGeneration = 0;  // stale completions of an earlier attempt are ignored
    asio::ip::tcp::socket socket;
    asio::ip::tcp::resolver resolver;
    asio::steady_timer timer;  // connect deadline, then retry back-off
    bool timedOut = false;
    // Null except while a service lookup is under way.
    std::unique_ptr<DnsSdClient> lookup;
    std::vector<std::uint8_t> readBuffer;
    ReceiveCompletion pendingReceive;  // the read under way
    std::deque<std::vector<std::uint8_t>> sendQueue;
    // The sum of the sizes in sendQueue, including the message being written.
    std::size_t queuedSendBytes = 0;
    bool writing = false;
};

TcpConnection::TcpConnection(std::string host, std::uint16_t port) : context_(NetworkIo::context()) {
    // Must be owned by a shared_ptr, as the steps call shared_from_this() and weak_from_this().
    impl_ = std::make_shared<Impl>(*context_, std::move(host), port, std::nullopt);
}

TcpConnection::TcpConnection(DnsSdClient::Service service) : context_(NetworkIo::context()) {
    impl_ = std::make_shared<Impl>(*context_, std::string(), std::uint16_t(0), std::move(service));
}

TcpConnection::~TcpConnection() {
    NetworkIo::runAndWait(context_, [impl = impl_] { impl->close(/*report=*/false); });
    // Asio's pending handlers may still hold the rest for a moment; they no
    // longer call anyone back. The context goes last.
    impl_.reset();
}

void TcpConnection::setStateHandler(StateHandler handler) {
    asio::post(*context_, [impl = impl_, handler = std::move(handler)]() mutable { impl->stateHandler = std::move(handler); });
}

void TcpConnection::start() {
    asio::post(*context_, [impl = impl_] {
        // Checked on the network thread, so a second start(), or one that runs after a cancel,
        // does nothing.
        if (impl->state == State::setup) impl->attempt();
    });
}

void TcpConnection::restart() {
    asio::post(*context_, [impl = impl_] { impl->restartAfterBackoff(); });
}

void TcpConnection::cancel() {
    asio::post(*context_, [impl = impl_] { impl->close(/*report=*/true); });
}

// Even a refusal reaches the completion later, on the network thread, and not inside this call.
void TcpConnection::receive(std::size_t maxLength, ReceiveCompletion completion) {
    asio::post(*context_, [impl = impl_, maxLength, completion = std::move(completion)]() mutable {
        impl->receive(maxLength, std::move(completion));
    });
}

void TcpConnection::send(std::vector<std::uint8_t> bytes) {
    asio::post(*context_, [impl = impl_, bytes = std::move(bytes)]() mutable { impl->send(std::move(bytes)); });
}

}  // namespace zorva
