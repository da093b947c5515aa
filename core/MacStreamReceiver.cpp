#include "core/MacStreamReceiver.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "core/AudioFrame.h"
#include "platform/Clock.h"
#include "platform/Hash.h"
#include "platform/VectorOps.h"

namespace zorva {

// ---------------------------------------------------------------------------
// Endpoint values

NetworkEndpoint NetworkEndpoint::hostPort(std::string host, std::uint16_t port) {
    NetworkEndpoint endpoint;
    endpoint.kind = Kind::hostPort;
    endpoint.host = std::move(host);
    endpoint.port = port;
    return endpoint;
}

NetworkEndpoint NetworkEndpoint::service(std::string name, std::string type, std::string domain, int interfaceIndex) {
    NetworkEndpoint endpoint;
    endpoint.kind = Kind::service;
    endpoint.name = std::move(name);
    endpoint.type = std::move(type);
    endpoint.domain = std::move(domain);
    endpoint.interfaceIndex = interfaceIndex < 0 ? -1 : interfaceIndex;
    return endpoint;
}

std::string NetworkEndpoint::description() const {
    if (kind == Kind::hostPort) {
        const bool bracketed = host.find(':') != std::string::npos;
        return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
    std::string text = name + "." + type + "." + domain;
    if (interfaceIndex >= 0) {
        char ifname[IF_NAMESIZE] = {};
        // The index is the DNS-SD daemon's; when it names no interface here
        // (another network namespace), the number stands in.
        if (if_indextoname(unsigned(interfaceIndex), ifname)) text += "%" + std::string(ifname);
        else text += "%" + std::to_string(interfaceIndex);
    }
    return text;
}

std::size_t NetworkEndpoint::hash() const {
    std::size_t h = std::hash<int>{}(int(kind));
    hashCombine(h, std::hash<std::string>{}(host));
    hashCombine(h, std::hash<std::uint16_t>{}(port));
    hashCombine(h, std::hash<std::string>{}(name));
    hashCombine(h, std::hash<std::string>{}(type));
    hashCombine(h, std::hash<std::string>{}(domain));
    hashCombine(h, std::hash<int>{}(interfaceIndex));
    return h;
}

// ---------------------------------------------------------------------------
// The network I/O thread: one Asio context per process. Its handlers do no
// work of their own beyond the socket calls; they hand results to the
// receive queue of the receiver concerned.

namespace {

struct NetworkIo {
    std::mutex mutex;
    asio::io_context* context = nullptr;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
};

NetworkIo& networkIo() {
    static NetworkIo* io = new NetworkIo;  // never destroyed; its thread comes and goes
    return *io;
}

asio::io_context& networkContext() {
    auto& io = networkIo();
    std::lock_guard lock(io.mutex);
    if (!io.context) io.context = new asio::io_context(1);
    if (!io.thread.joinable()) {
        io.context->restart();
        io.guard.emplace(asio::make_work_guard(*io.context));
        io.thread = std::thread([context = io.context] {
            pthread_setname_np(pthread_self(), "zorva.net");
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (...) {
                    // A handler that throws must not take the thread down.
                }
            }
        });
    }
    return *io.context;
}

// The thread and the context (with Asio's own resolver thread) must be gone
// before the library's code is unmapped.
__attribute__((destructor)) void stopNetworkIoOnUnload() {
    auto& io = networkIo();
    std::lock_guard lock(io.mutex);
    if (!io.context) return;
    io.guard.reset();
    io.context->stop();
    if (io.thread.joinable()) io.thread.join();
    delete io.context;
    io.context = nullptr;
}

// Refused, unreachable and timed-out attempts may succeed later: the
// connection waits. A name that does not exist, or anything else, fails.
bool isTransient(const std::error_code& error) {
    return error == asio::error::connection_refused || error == asio::error::network_unreachable ||
           error == asio::error::host_unreachable || error == asio::error::timed_out ||
           error == asio::error::network_down || error == asio::error::host_not_found_try_again;
}

constexpr double connectTimeoutSeconds = 10.0;
constexpr double retryBackoffSeconds = 0.25;
// Control messages waiting to be written; a peer that reads nothing cannot
// make them pile up.
constexpr std::size_t maxQueuedSendBytes = std::size_t(1) << 20;

// Looks a DNS-SD service instance up to an address and port through the
// daemon (Avahi's threaded poll). The result is handed to `done` on the
// poll thread exactly once; destroy the lookup on another thread.
class ServiceLookup {
public:
    struct Result {
        std::string host;  // numeric address, with %scope for an IPv6 link-local one
        std::uint16_t port = 0;
        std::string error;   // empty on success
        bool transient = false;  // a timeout or a missing daemon: worth retrying
    };
    using Done = std::function<void(Result)>;

    ServiceLookup(const NetworkEndpoint& endpoint, Done done) : done_(std::move(done)) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) {
            finish({{}, 0, avahi_strerror(AVAHI_ERR_NO_MEMORY), false});
            return;
        }
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &ServiceLookup::onClient, this,
                                   &error);
        if (!client_) {
            finish({{}, 0, avahi_strerror(error), error == AVAHI_ERR_NO_DAEMON});
            return;
        }
        const AvahiIfIndex interface = endpoint.interfaceIndex >= 0 ? endpoint.interfaceIndex : AVAHI_IF_UNSPEC;
        resolver_ = avahi_service_resolver_new(client_, interface, AVAHI_PROTO_UNSPEC, endpoint.name.c_str(),
                                               endpoint.type.c_str(), endpoint.domain.empty() ? nullptr : endpoint.domain.c_str(),
                                               AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &ServiceLookup::onResolved, this);
        if (!resolver_) {
            finish({{}, 0, avahi_strerror(avahi_client_errno(client_)), false});
            return;
        }
        started_ = avahi_threaded_poll_start(poll_) == 0;
        if (!started_) finish({{}, 0, avahi_strerror(AVAHI_ERR_FAILURE), false});
    }

    ~ServiceLookup() {
        if (poll_ && started_) avahi_threaded_poll_stop(poll_);
        if (resolver_) avahi_service_resolver_free(resolver_);
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }
    ServiceLookup(const ServiceLookup&) = delete;
    ServiceLookup& operator=(const ServiceLookup&) = delete;

private:
    static void onClient(AvahiClient* client, AvahiClientState state, void* userdata) {
        if (state == AVAHI_CLIENT_FAILURE) {
            const int error = avahi_client_errno(client);
            static_cast<ServiceLookup*>(userdata)->finish(
                {{}, 0, avahi_strerror(error), error == AVAHI_ERR_DISCONNECTED || error == AVAHI_ERR_NO_DAEMON});
        }
    }

    static void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                           const char*, const char*, const char*, const char*, const AvahiAddress* address,
                           std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<ServiceLookup*>(userdata);
        if (event != AVAHI_RESOLVER_FOUND || !address) {
            const int error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
            self->finish({{}, 0, avahi_strerror(error), error == AVAHI_ERR_TIMEOUT});
            return;
        }
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        std::string host = text;
        // A link-local IPv6 address is only meaningful with its interface.
        if (address->proto == AVAHI_PROTO_INET6 && host.rfind("fe80:", 0) == 0 && interface >= 0)
            host += "%" + std::to_string(interface);
        self->finish({std::move(host), port, {}, false});
    }

    void finish(Result result) {
        if (finished_.exchange(true)) return;
        done_(std::move(result));
    }

    Done done_;
    std::atomic<bool> finished_{false};
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceResolver* resolver_ = nullptr;
    bool started_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// The TCP client. Like a Network-framework connection it reports states
// (preparing, waiting, ready, failed, cancelled), can be restarted while
// waiting, and reads up to a maximum length per receive. Everything touching
// the socket runs on the network I/O thread; the handle may be used from any
// thread, and releasing the last handle closes the socket.

class MacStreamReceiver::Connection {
public:
    using State = ConnectionState;
    // Network I/O thread.
    using StateHandler = std::function<void(State state, const std::string& error)>;
    using ReceiveCompletion =
        std::function<void(std::vector<std::uint8_t> data, bool isComplete, std::optional<std::string> error)>;

    explicit Connection(NetworkEndpoint endpoint)
        : impl_(std::make_shared<Impl>(networkContext(), std::move(endpoint))) {}
    ~Connection() {
        asio::post(impl_->io, [impl = impl_] { impl->close(/*report=*/false); });
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setStateHandler(StateHandler handler) {
        asio::post(impl_->io, [impl = impl_, handler = std::move(handler)]() mutable {
            impl->stateHandler = std::move(handler);
        });
    }
    void start() {
        asio::post(impl_->io, [impl = impl_] {
            if (impl->state == State::setup) impl->attempt();
        });
    }
    // From waiting: tries again after a short back-off.
    void restart() {
        asio::post(impl_->io, [impl = impl_] { impl->restartAfterBackoff(); });
    }
    void cancel() {
        asio::post(impl_->io, [impl = impl_] { impl->close(/*report=*/true); });
    }
    // Reads between 1 and maxLength bytes; an orderly close by the peer
    // completes with isComplete and no data.
    void receive(std::size_t maxLength, ReceiveCompletion completion) {
        asio::post(impl_->io, [impl = impl_, maxLength, completion = std::move(completion)]() mutable {
            impl->receive(maxLength, std::move(completion));
        });
    }
    // Writes the bytes as one message after any queued before; held until
    // the connection is ready. The completion is not reported.
    void send(std::vector<std::uint8_t> bytes) {
        asio::post(impl_->io, [impl = impl_, bytes = std::move(bytes)]() mutable { impl->send(std::move(bytes)); });
    }

    // Receive queue only: attempts left after waiting states.
    int retriesLeft = MacStreamReceiver::retryBudget;

private:
    struct Impl : std::enable_shared_from_this<Impl> {
        Impl(asio::io_context& context, NetworkEndpoint endpointIn)
            : io(context), endpoint(std::move(endpointIn)), socket(context), resolver(context), timer(context) {}

        void setState(State newState, const std::string& error = {}) {
            state = newState;
            if (stateHandler) stateHandler(newState, error);
        }

        // One connection attempt: look the service up (if it is one),
        // resolve the host, connect with a deadline.
        void attempt() {
            const unsigned generation = ++attemptGeneration;
            setState(State::preparing);
            if (!endpoint.isService()) {
                resolveAndConnect(endpoint.host, endpoint.port, generation);
                return;
            }
            std::weak_ptr<Impl> weak = weak_from_this();
            lookup = std::make_unique<ServiceLookup>(endpoint, [weak, generation, &context = io](ServiceLookup::Result result) {
                asio::post(context, [weak, generation, result = std::move(result)] {
                    auto self = weak.lock();
                    if (!self || generation != self->attemptGeneration || self->state != State::preparing) return;
                    self->lookup.reset();
                    if (!result.error.empty()) {
                        self->setState(result.transient ? State::waiting : State::failed, result.error);
                        return;
                    }
                    self->resolveAndConnect(result.host, result.port, generation);
                });
            });
        }

        void resolveAndConnect(const std::string& host, std::uint16_t port, unsigned generation) {
            auto self = shared_from_this();
            resolver.async_resolve(
                host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
                [self, generation](const std::error_code& error, asio::ip::tcp::resolver::results_type results) {
                    if (generation != self->attemptGeneration || self->state != State::preparing) return;
                    if (error) {
                        self->setState(isTransient(error) ? State::waiting : State::failed, error.message());
                        return;
                    }
                    self->connect(std::move(results), generation);
                });
        }

        void connect(asio::ip::tcp::resolver::results_type results, unsigned generation) {
            auto self = shared_from_this();
            timedOut = false;
            timer.expires_after(std::chrono::microseconds(std::int64_t(connectTimeoutSeconds * 1e6)));
            timer.async_wait([self, generation](const std::error_code& error) {
                if (error || generation != self->attemptGeneration || self->state != State::preparing) return;
                self->timedOut = true;
                std::error_code ignored;
                self->socket.close(ignored);
            });
            asio::async_connect(socket, results, [self, generation](const std::error_code& error, const asio::ip::tcp::endpoint&) {
                if (generation != self->attemptGeneration || self->state != State::preparing) return;
                self->timer.cancel();
                if (error) {
                    std::error_code ignored;
                    self->socket.close(ignored);
                    if (self->timedOut) self->setState(State::waiting, std::error_code(asio::error::timed_out).message());
                    else self->setState(isTransient(error) ? State::waiting : State::failed, error.message());
                    return;
                }
                std::error_code ignored;
                self->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                self->enableKeepAlive();
                self->setState(State::ready);
                self->writeNext();
            });
        }

        // A sender whose machine vanishes without closing (power, cable)
        // would otherwise leave a connection that looks ready and delivers
        // nothing, forever: after 10 s of silence the kernel probes, and
        // three unanswered probes 5 s apart end the read with an error.
        void enableKeepAlive() {
            const int fd = socket.native_handle();
            const int on = 1, idleSeconds = 10, intervalSeconds = 5, probes = 3;
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        }

        void restartAfterBackoff() {
            if (state != State::waiting) return;
            auto self = shared_from_this();
            const unsigned generation = attemptGeneration;
            timer.expires_after(std::chrono::microseconds(std::int64_t(retryBackoffSeconds * 1e6)));
            timer.async_wait([self, generation](const std::error_code& error) {
                if (error || generation != self->attemptGeneration || self->state != State::waiting) return;
                self->attempt();
            });
        }

        void close(bool report) {
            if (!report) stateHandler = nullptr;
            if (state == State::cancelled) return;
            ++attemptGeneration;
            lookup.reset();
            resolver.cancel();
            timer.cancel();
            std::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            sendQueue.clear();
            queuedSendBytes = 0;
            setState(State::cancelled);
        }

        void receive(std::size_t maxLength, ReceiveCompletion completion) {
            if (state != State::ready || reading) {
                completion({}, false, std::error_code(asio::error::not_connected).message());
                return;
            }
            reading = true;
            readBuffer.resize(std::max<std::size_t>(maxLength, 1));
            auto self = shared_from_this();
            socket.async_read_some(asio::buffer(readBuffer),
                                   [self, completion = std::move(completion)](const std::error_code& error, std::size_t n) {
                                       self->reading = false;
                                       if (error == asio::error::eof) {
                                           completion({}, true, std::nullopt);
                                       } else if (error) {
                                           completion({}, false, error.message());
                                       } else {
                                           completion(std::vector<std::uint8_t>(self->readBuffer.begin(),
                                                                                self->readBuffer.begin() + std::ptrdiff_t(n)),
                                                      false, std::nullopt);
                                       }
                                   });
        }

        void send(std::vector<std::uint8_t> bytes) {
            if (state == State::failed || state == State::cancelled) return;
            if (queuedSendBytes + bytes.size() > maxQueuedSendBytes) return;
            queuedSendBytes += bytes.size();
            sendQueue.push_back(std::move(bytes));
            if (state == State::ready) writeNext();
        }

        void writeNext() {
            if (writing || sendQueue.empty() || state != State::ready) return;
            writing = true;
            auto self = shared_from_this();
            asio::async_write(socket, asio::buffer(sendQueue.front()), [self](const std::error_code& error, std::size_t) {
                self->writing = false;
                if (self->sendQueue.empty()) return;  // cleared by close()
                self->queuedSendBytes -= self->sendQueue.front().size();
                self->sendQueue.pop_front();
                if (!error) self->writeNext();
            });
        }

        asio::io_context& io;
        const NetworkEndpoint endpoint;
        StateHandler stateHandler;
        State state = State::setup;
        unsigned attemptGeneration = 0;  // stale completions of an earlier attempt are ignored
        asio::ip::tcp::socket socket;
        asio::ip::tcp::resolver resolver;
        asio::steady_timer timer;  // connect deadline, then retry back-off
        bool timedOut = false;
        std::unique_ptr<ServiceLookup> lookup;
        std::vector<std::uint8_t> readBuffer;
        bool reading = false;
        std::deque<std::vector<std::uint8_t>> sendQueue;
        std::size_t queuedSendBytes = 0;
        bool writing = false;
    };

    std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Receiver

std::shared_ptr<MacStreamReceiver> MacStreamReceiver::create() {
    return std::make_shared<MacStreamReceiver>(Passkey{});
}

MacStreamReceiver::MacStreamReceiver(Passkey)
    : queue_(std::make_shared<SerialQueue>("Zorvane.MacStreamReceiver", QueuePriority::userInitiated)),
      pacerQueue_(std::make_unique<SerialQueue>("Zorvane.MacStreamReceiver.Pacer", QueuePriority::userInteractive)) {
    gainSubscription_ = gainCompensationDB.observe([this](const float& db) {
        gainCompensationLinear_.store(std::pow(10.0f, db / 20.0f), std::memory_order_relaxed);
    });
}

MacStreamReceiver::~MacStreamReceiver() = default;

void MacStreamReceiver::onMain(std::function<void(MacStreamReceiver&)> f) {
    Dispatch::main().async([weak = weak_from_this(), f = std::move(f)] {
        if (auto self = weak.lock()) f(*self);
    });
}

std::shared_ptr<MacStreamReceiver::Connection> MacStreamReceiver::currentConnection() const {
    std::lock_guard lock(connectionLock_);
    return connection_;
}

void MacStreamReceiver::connect(const std::string& host, std::uint16_t port) {
    connect(NetworkEndpoint::hostPort(host, port));
}

void MacStreamReceiver::connect(const NetworkEndpoint& endpoint) {
    // The old stream's cleanup is queued before any event of the new one.
    disconnect();
    auto connection = std::make_shared<Connection>(endpoint);
    std::weak_ptr<Connection> weakConnection = connection;
    connection->setStateHandler([weak = weak_from_this(), queue = queue_, weakConnection](ConnectionState state,
                                                                                          const std::string& error) {
        queue->async([weak, weakConnection, state, error] {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (self && connection) self->handleConnectionState(connection, state, error);
        });
    });
    {
        std::lock_guard lock(connectionLock_);
        connection_ = connection;
    }
    connection->start();
}

void MacStreamReceiver::disconnect() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(connectionLock_);
        connection = std::move(connection_);
    }
    if (connection) connection->cancel();
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->rxBuffer_.clear();
        self->rxStart_ = 0;
        self->resetAccumulators();
    });
    onMain([](MacStreamReceiver& self) {
        self.isConnected = false;
        self.sourceName = std::nullopt;
    });
}

void MacStreamReceiver::sendControl(const ControlMessage& message) {
    auto connection = currentConnection();
    if (!connection) return;
    auto wire = message.encodeToWire();
    if (!wire) return;
    connection->send(std::move(*wire));
}

void MacStreamReceiver::resetDynamics() {
    dynamics_.reset();
    auto apply = [](MacStreamReceiver& self) { self.showDynamics(DynamicsAnalyzer::Snapshot::rest); };
    if (Dispatch::isMainThread()) apply(*this);
    else onMain(apply);
}

void MacStreamReceiver::setBufferHandler(BufferHandler handler) {
    auto shared = handler ? std::make_shared<const BufferHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(handlerLock_);
    bufferHandler_ = std::move(shared);
}

void MacStreamReceiver::setRealtimeBufferHandler(BufferHandler handler) {
    auto shared = handler ? std::make_shared<const BufferHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(handlerLock_);
    realtimeBufferHandler_ = std::move(shared);
}

void MacStreamReceiver::setControlMessageHandler(ControlMessageHandler handler) {
    auto shared = handler ? std::make_shared<const ControlMessageHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(handlerLock_);
    controlMessageHandler_ = std::move(shared);
}

void MacStreamReceiver::updateStreamInfo(const std::function<void(PendingStreamInfo&)>& update) {
    bool post = false;
    {
        std::lock_guard lock(streamInfoLock_);
        update(pendingStreamInfo_);
        post = !std::exchange(pendingStreamInfo_.posted, true);
    }
    if (!post) return;
    onMain([](MacStreamReceiver& self) {
        PendingStreamInfo info;
        {
            std::lock_guard lock(self.streamInfoLock_);
            info = std::exchange(self.pendingStreamInfo_, {});
        }
        if (info.sampleRate) self.sampleRate = *info.sampleRate;
        if (info.channelCount) self.channelCount = *info.channelCount;
        if (info.sourceName) self.sourceName = std::move(info.sourceName);
        if (info.meterResets > 0) self.meterResetCounter = self.meterResetCounter.get() + info.meterResets;
    });
}

namespace {
void showError(MacStreamReceiver& self, std::string text) {
    self.lastError = std::move(text);
    self.errorEventID = Uuid::random();
}
}  // namespace

void MacStreamReceiver::postError(std::string text) {
    onMain([text = std::move(text)](MacStreamReceiver& self) { showError(self, text); });
}

void MacStreamReceiver::postConnectionLost(std::string text) {
    onMain([text = std::move(text)](MacStreamReceiver& self) {
        self.isConnected = false;
        showError(self, text);
    });
}

// --- Connection events (receive queue) ---

void MacStreamReceiver::handleConnectionState(const std::shared_ptr<Connection>& connection, ConnectionState state,
                                              const std::string& error) {
    // Events of a connection that has been replaced or closed are stale: a
    // late "cancelled" of the old connection must not mark the new one down.
    if (connection != currentConnection()) return;
    switch (state) {
        case ConnectionState::ready:
            onMain([](MacStreamReceiver& self) {
                self.isConnected = true;
                self.lastError = std::nullopt;
            });
            receiveNext(connection);
            break;
        case ConnectionState::waiting:
            if (connection->retriesLeft >= 1) {
                --connection->retriesLeft;
                connection->restart();
            } else {
                postConnectionLost("Connection timed out: " + error);
                connection->cancel();
            }
            break;
        case ConnectionState::failed:
            postConnectionLost("Connection failed: " + error);
            connection->cancel();
            break;
        case ConnectionState::cancelled:
            onMain([](MacStreamReceiver& self) { self.isConnected = false; });
            break;
        case ConnectionState::setup:
        case ConnectionState::preparing: break;
    }
}

void MacStreamReceiver::receiveNext(const std::shared_ptr<Connection>& connection) {
    std::weak_ptr<Connection> weakConnection = connection;
    connection->receive(maxReadBytes, [weak = weak_from_this(), queue = queue_, weakConnection](
                                          std::vector<std::uint8_t> data, bool isComplete, std::optional<std::string> error) {
        queue->async([weak, weakConnection, data = std::move(data), isComplete, error = std::move(error)]() mutable {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (self && connection) self->handleReceive(connection, std::move(data), isComplete, error);
        });
    });
}

void MacStreamReceiver::handleReceive(const std::shared_ptr<Connection>& connection, std::vector<std::uint8_t> data,
                                      bool isComplete, const std::optional<std::string>& error) {
    // A read that completes after its connection was replaced or closed
    // belongs to a stream that is gone: its bytes must not reach the next one,
    // and the cancellation it reports is not an error.
    if (connection != currentConnection()) return;
    if (error) {
        // The stream is dead; say so rather than show a connection that
        // delivers nothing. The connection stays stored, as after a failure.
        postConnectionLost("Receive error: " + *error);
        connection->cancel();
        return;
    }
    if (!data.empty()) {
        if (rxStart_ > 0) {
            rxBuffer_.erase(rxBuffer_.begin(), rxBuffer_.begin() + std::ptrdiff_t(rxStart_));
            rxStart_ = 0;
        }
        rxBuffer_.insert(rxBuffer_.end(), data.begin(), data.end());
        drain(connection);
    }
    if (connection != currentConnection()) return;  // the drain disconnected
    if (isComplete) disconnect();
    else receiveNext(connection);
}

// Splits the received bytes into control messages and audio frames. A frame
// is only taken once it is complete; its size is checked from the header
// first, so the buffer never holds more than one frame and one read.
void MacStreamReceiver::drain(const std::shared_ptr<Connection>& connection) {
    for (;;) {
        // A handler may have disconnected: what is left belongs to a closed stream.
        if (connection != currentConnection()) return;
        const std::span<const std::uint8_t> bytes(rxBuffer_.data() + rxStart_, rxBuffer_.size() - rxStart_);
        if (bytes.size() < 4) break;
        auto result = ControlMessage::parse(bytes);
        if (result.outcome == ControlMessage::ParseResult::Outcome::needMore) break;
        if (result.outcome == ControlMessage::ParseResult::Outcome::framingError) {
            postError("Framing error (control) — disconnected");
            disconnect();
            return;
        }
        if (result.outcome == ControlMessage::ParseResult::Outcome::ok) {
            rxStart_ += std::size_t(result.consumedBytes);
            const ControlMessage& message = *result.message;
            if (message.is<ControlMessage::ResetMeters>()) {
                dynamics_.reset();
                updateStreamInfo([](PendingStreamInfo& info) { ++info.meterResets; });
            } else if (const auto* source = message.as<ControlMessage::SourceName>()) {
                updateStreamInfo([&](PendingStreamInfo& info) { info.sourceName = source->name; });
            }
            std::shared_ptr<const ControlMessageHandler> handler;
            {
                std::lock_guard lock(handlerLock_);
                handler = controlMessageHandler_;
            }
            if (handler) (*handler)(message);
            continue;
        }

        // Not a control message: it must be an audio frame.
        if (bytes.size() < std::size_t(AudioFrameHeader::headerSize)) break;
        const auto header = AudioFrameHeader::parse(bytes);
        if (!header) {
            postError("Framing error — disconnected");
            disconnect();
            return;
        }
        if (!header->isPlausible()) {
            postError("Invalid frame dimensions — disconnected");
            disconnect();
            return;
        }
        const std::size_t total = std::size_t(AudioFrameHeader::headerSize) + header->payloadBytes();
        if (bytes.size() < total) break;

        const double rate = double(header->sampleRate);
        const std::int64_t channels = header->channels;
        if (std::fabs(postedSampleRate_ - rate) > 0.5) {
            postedSampleRate_ = rate;
            updateStreamInfo([rate](PendingStreamInfo& info) { info.sampleRate = rate; });
        }
        if (postedChannelCount_ != channels) {
            postedChannelCount_ = channels;
            updateStreamInfo([channels](PendingStreamInfo& info) { info.channelCount = channels; });
        }
        accumulate(bytes.subspan(std::size_t(AudioFrameHeader::headerSize), header->payloadBytes()), header->frameCount,
                   channels, rate);
        rxStart_ += total;
        flushIfReady();
    }
    if (rxStart_ == rxBuffer_.size()) {
        rxBuffer_.clear();
        rxStart_ = 0;
    }
}

// --- Buffer assembly (receive queue) ---

void MacStreamReceiver::accumulate(std::span<const std::uint8_t> payload, std::int64_t frameCount,
                                   std::int64_t channels, double sampleRate) {
    if (accumChannelCount_ != channels || std::fabs(accumSampleRate_ - sampleRate) > 0.5) {
        // A new format: what was held is discarded, not flushed.
        accumChannels_.assign(std::size_t(channels), {});
        accumSampleRate_ = sampleRate;
        accumChannelCount_ = channels;
        const auto tenthOfASecond = std::int64_t(sampleRate * 0.1);
        currentFlushFrameCount_ = tenthOfASecond > minFlushFrameCount ? tenthOfASecond : minFlushFrameCount;
    }
    const auto room = std::size_t(2 * currentFlushFrameCount_);
    for (auto& list : accumChannels_)
        if (list.capacity() < room) list.reserve(room);
    for (std::int64_t c = 0; c < channels; ++c) {
        auto& list = accumChannels_[std::size_t(c)];
        const std::size_t start = list.size();
        list.resize(start + std::size_t(frameCount));
        // The payload holds exactly frameCount whole frames: the read cannot fail.
        readLEFloat32Channel(payload, std::size_t(channels), std::size_t(c),
                             std::span<float>(list.data() + start, std::size_t(frameCount)));
    }
}

void MacStreamReceiver::flushIfReady() {
    if (accumChannelCount_ <= 0 || !(accumSampleRate_ > 0.0)) return;
    const auto frames = std::size_t(currentFlushFrameCount_);
    while (accumChannels_[0].size() >= frames) {
        const auto format = AudioFormat::standard(accumSampleRate_, std::uint32_t(accumChannelCount_));
        if (!format) return;
        auto buffer = PcmBuffer::create(*format, std::uint32_t(frames));
        if (!buffer) return;
        buffer->setFrameLength(std::uint32_t(frames));
        for (std::uint32_t c = 0; c < std::uint32_t(accumChannelCount_); ++c) {
            auto& list = accumChannels_[c];
            std::copy_n(list.begin(), frames, buffer->channelData(c));
            list.erase(list.begin(), list.begin() + std::ptrdiff_t(frames));
        }
        const float gain = gainCompensationLinear_.load(std::memory_order_relaxed);
        if (gain != 1.0f) {
            for (std::uint32_t c = 0; c < buffer->channelCount(); ++c)
                vec::multiplyScalar(buffer->channelData(c), gain, buffer->channelData(c), frames);
        }
        publishPeaks(*buffer);
        std::shared_ptr<const BufferHandler> handler;
        {
            std::lock_guard lock(handlerLock_);
            handler = realtimeBufferHandler_;
        }
        if (handler) (*handler)(buffer);
        enqueueForPacing(std::move(buffer), accumSampleRate_);
    }
}

void MacStreamReceiver::publishPeaks(const PcmBuffer& buffer) {
    const std::uint32_t n = buffer.frameLength();
    const std::uint32_t k = buffer.channelCount();
    if (!buffer.hasFloatChannelData() || n == 0 || k == 0) return;

    const float* left = buffer.channelData(0);
    const float peakL = vec::maxMagnitude(left, n);
    float sumSqL = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) sumSqL += left[i] * left[i];
    float peakR = peakL;
    float sumSqR = sumSqL;
    float cross = 0.0f;
    if (k >= 2) {
        const float* right = buffer.channelData(1);
        peakR = vec::maxMagnitude(right, n);
        sumSqR = 0.0f;
        for (std::uint32_t i = 0; i < n; ++i) {
            sumSqR += right[i] * right[i];
            cross += left[i] * right[i];
        }
    }

    const double sr = buffer.sampleRate();
    if (sr > 0.0) dynamics_.ingest(std::int64_t(n), sr, peakL, peakR, sumSqL, sumSqR);

    const double now = Clock::hostTime();
    if (now - lastPeakPublishHost_ < 1.0 / 30.0) return;
    lastPeakPublishHost_ = now;

    const float peakDBLNow = peakL > 1e-7f ? 20.0f * std::log10(peakL) : silentPeakDB;
    const float peakDBRNow = peakR > 1e-7f ? 20.0f * std::log10(peakR) : silentPeakDB;
    std::optional<float> correlation;
    if (k < 2) {
        smoothedCorrelation_ = 0.0f;
    } else {
        // Samples that are not numbers (or overflow the sums) say nothing
        // about correlation; they must not leave the smoothing stuck at NaN
        // for the rest of the stream, nor pull it towards 0.
        const float d = std::sqrt(sumSqL * sumSqR);
        if (std::isfinite(d) && std::isfinite(cross)) {
            const float r = d > 1e-9f ? cross / d : 0.0f;
            smoothedCorrelation_ = 0.2f * r + 0.8f * smoothedCorrelation_;
        }
        correlation = std::clamp(smoothedCorrelation_, -1.0f, 1.0f);
    }
    const DynamicsAnalyzer::Snapshot snapshot = dynamics_.snapshot();
    onMain([peakDBLNow, peakDBRNow, correlation, snapshot](MacStreamReceiver& self) {
        self.peakDBL = peakDBLNow;
        self.peakDBR = peakDBRNow;
        self.stereoCorrelation = correlation;
        self.showDynamics(snapshot);
    });
}

// --- Pacing ---

void MacStreamReceiver::enqueueForPacing(std::shared_ptr<PcmBuffer> buffer, double sampleRate) {
    {
        std::lock_guard lock(pacerLock_);
        while (pendingBuffers_.size() >= maxPendingBuffers) pendingBuffers_.pop_front();
        pendingBuffers_.push_back(std::move(buffer));
    }
    ensurePacerRunning(sampleRate);
}

void MacStreamReceiver::ensurePacerRunning(double sampleRate) {
    if (!(sampleRate > 0.0)) return;
    const double interval = double(currentFlushFrameCount_) / sampleRate;
    pacerQueue_->async([weak = weak_from_this(), interval] {
        auto self = weak.lock();
        if (!self) return;
        std::size_t pending;
        {
            std::lock_guard lock(self->pacerLock_);
            pending = self->pendingBuffers_.size();
        }
        if (pending < preRollBuffers) return;
        if (self->pacerTimer_ && std::fabs(self->pacerCurrentIntervalSeconds_ - interval) < 0.0005) return;
        if (self->pacerTimer_) self->pacerTimer_->cancel();
        const double wholeMicroseconds = std::floor(interval * 1e6) / 1e6;
        self->pacerTimer_ = TimerSource::start(*self->pacerQueue_, wholeMicroseconds, wholeMicroseconds, 0.002,
                                               [weak = self->weak_from_this()] {
                                                   if (auto receiver = weak.lock()) receiver->pacerTick();
                                               });
        self->pacerCurrentIntervalSeconds_ = interval;
    });
}

void MacStreamReceiver::pacerTick() {
    std::shared_ptr<PcmBuffer> buffer;
    {
        std::lock_guard lock(pacerLock_);
        if (!pendingBuffers_.empty()) {
            buffer = std::move(pendingBuffers_.front());
            pendingBuffers_.pop_front();
        }
    }
    if (!buffer) return;  // nothing queued: no catch-up later
    std::shared_ptr<const BufferHandler> handler;
    {
        std::lock_guard lock(handlerLock_);
        handler = bufferHandler_;
    }
    if (handler) (*handler)(buffer);
}

void MacStreamReceiver::stopPacer() {
    pacerQueue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (self->pacerTimer_) self->pacerTimer_->cancel();
        self->pacerTimer_.reset();
        self->pacerCurrentIntervalSeconds_ = 0.0;
    });
    std::lock_guard lock(pacerLock_);
    pendingBuffers_.clear();
}

void MacStreamReceiver::resetAccumulators() {
    accumChannels_.clear();
    accumChannelCount_ = 0;
    accumSampleRate_ = 0.0;
    lastPeakPublishHost_ = 0.0;
    smoothedCorrelation_ = 0.0f;
    dynamics_.reset();
    onMain([](MacStreamReceiver& self) {
        self.peakDBL = silentPeakDB;
        self.peakDBR = silentPeakDB;
        self.stereoCorrelation = std::nullopt;
        self.showDynamics(DynamicsAnalyzer::Snapshot::rest);
    });
    stopPacer();
}

void MacStreamReceiver::showDynamics(const DynamicsAnalyzer::Snapshot& snapshot) {
    rmsDBL = snapshot.rmsDBL;
    rmsDBR = snapshot.rmsDBR;
    crestDBL = snapshot.crestDBL;
    crestDBR = snapshot.crestDBR;
}

}  // namespace zorva
