#pragma once
// An audio source fed by a TCP stream from another machine. The receiver
// connects to a sender (found by MacStreamDiscovery, or given as host and
// port), splits the byte stream into audio frames and control messages, cuts
// the audio into equal multichannel buffers of about 100 ms, meters them and
// delivers each buffer twice: at once to the real-time handler, and paced to
// one buffer per buffer duration to the buffer handler. Connection state,
// stream format, source name and meters are published on the main loop.
//
// Threads:
//   caller (any)  connect(), disconnect(), sendControl(); the setters of the handlers
//   main loop     every published value; resetDynamics(); gainCompensationDB
//   receive queue connection events, parsing, buffer assembly, metering,
//                 the real-time and control-message handlers
//   pacer queue   the pacing timer and the buffer handler
//   network I/O   a process-wide Asio thread that only hands events to the
//                 receive queue

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ControlMessage.h"
#include "core/DynamicsAnalyzer.h"
#include "platform/Dispatch.h"
#include "platform/Export.h"
#include "platform/PcmBuffer.h"
#include "platform/Published.h"
#include "platform/Uuid.h"

namespace zorva {

// Where to connect: a host (name or address) and port, or a DNS-SD service
// instance as discovery reports it, resolved to host and port on connect.
struct ZORVA_API NetworkEndpoint {
    enum class Kind { hostPort, service };

    Kind kind = Kind::hostPort;
    // hostPort
    std::string host;
    std::uint16_t port = 0;
    // service: instance name, type ("_zorvane._tcp"), domain ("local"), and
    // the index of the interface it was seen on (-1: any)
    std::string name;
    std::string type;
    std::string domain;
    int interfaceIndex = -1;

    static NetworkEndpoint hostPort(std::string host, std::uint16_t port);
    static NetworkEndpoint service(std::string name, std::string type, std::string domain, int interfaceIndex = -1);

    bool isService() const { return kind == Kind::service; }
    // "host:port" ("[v6]:port"), or "name.type.domain" followed by
    // "%interface" when the interface is known.
    std::string description() const;

    bool operator==(const NetworkEndpoint&) const = default;
    std::size_t hash() const;
};

class ZORVA_API MacStreamReceiver final : public ObservableObject,
                                         public std::enable_shared_from_this<MacStreamReceiver> {
    struct Passkey {};

public:
    using BufferHandler = std::function<void(const std::shared_ptr<PcmBuffer>& buffer)>;
    using ControlMessageHandler = std::function<void(const ControlMessage& message)>;

    // Buffers hold at least this many frames (100 ms above 40.96 kHz).
    static constexpr std::int64_t minFlushFrameCount = 4096;
    // Paced delivery holds at most this many buffers (about 0.8 s).
    static constexpr std::size_t maxPendingBuffers = 8;
    // The pacing timer starts when this many buffers are queued.
    static constexpr std::size_t preRollBuffers = 3;
    // Connection attempts a connection may repeat after a waiting state.
    static constexpr int retryBudget = 2;
    // Largest read from the connection.
    static constexpr std::size_t maxReadBytes = 65536;
    // The peak reading of silence, and of meters after a reset (dBFS).
    static constexpr float silentPeakDB = -160.0f;

    // Queued work and network callbacks hold the receiver weakly.
    static std::shared_ptr<MacStreamReceiver> create();
    explicit MacStreamReceiver(Passkey);
    // Releases what it holds; an open connection is closed with it.
    ~MacStreamReceiver();
    MacStreamReceiver(const MacStreamReceiver&) = delete;
    MacStreamReceiver& operator=(const MacStreamReceiver&) = delete;

    // --- Published on the main loop ---
    Published<bool> isConnected{false, this};
    Published<std::optional<std::string>> lastError{std::nullopt, this};
    // Replaced with every reported error (after lastError), so that repeated
    // identical errors are still noticed.
    Published<Uuid> errorEventID{Uuid::random(), this};
    Published<double> sampleRate{0.0, this};            // Hz; kept after a disconnect
    Published<std::int64_t> channelCount{0, this};      // kept after a disconnect
    Published<std::optional<std::string>> sourceName{std::nullopt, this};
    Published<std::int64_t> meterResetCounter{0, this};  // +1 per resetMeters from the peer
    Published<float> peakDBL{silentPeakDB, this};  // dBFS
    Published<float> peakDBR{silentPeakDB, this};
    Published<std::optional<float>> stereoCorrelation{std::nullopt, this};  // none for mono
    // RMS and crest start (and restart) at the idle meter's reading.
    Published<float> rmsDBL{DynamicsAnalyzer::Snapshot::rest.rmsDBL, this};  // dBFS
    Published<float> rmsDBR{DynamicsAnalyzer::Snapshot::rest.rmsDBR, this};
    Published<float> crestDBL{DynamicsAnalyzer::Snapshot::rest.crestDBL, this};  // dB, NaN = none
    Published<float> crestDBR{DynamicsAnalyzer::Snapshot::rest.crestDBR, this};
    // Gain applied to the received audio before metering and delivery.
    // Assign on the main loop; the linear factor follows every assignment.
    Published<float> gainCompensationDB{0.0f, this};

    // --- Connection (any thread) ---
    // Disconnects first, then connects with TCP_NODELAY; states and errors
    // arrive through the published values.
    void connect(const std::string& host, std::uint16_t port);
    void connect(const NetworkEndpoint& endpoint);
    // Closes the connection and resets the stream: received bytes, buffer
    // assembly, pacing and meters. isConnected and sourceName are cleared;
    // sampleRate and channelCount keep the last stream's values.
    void disconnect();
    // Sends one message to the peer; nothing without a connection or when the
    // message cannot be encoded.
    void sendControl(const ControlMessage& message);

    // Main loop: restarts RMS and crest measurement (peaks and correlation
    // are left as they are).
    void resetDynamics();

    // Any thread. Each handler runs on the queue named above; the receiver
    // takes a copy under a short lock before calling it.
    void setBufferHandler(BufferHandler handler);
    void setRealtimeBufferHandler(BufferHandler handler);
    void setControlMessageHandler(ControlMessageHandler handler);

    // Any thread: 10^(gainCompensationDB / 20) as it is applied.
    float gainCompensationLinear() const { return gainCompensationLinear_.load(std::memory_order_relaxed); }

    // The states a connection reports, as a Network-framework connection does.
    enum class ConnectionState { setup, preparing, waiting, ready, failed, cancelled };
    class Connection;  // the TCP client (private; defined with the receiver)

private:
    // --- receive queue ---
    void handleConnectionState(const std::shared_ptr<Connection>& connection, ConnectionState state,
                               const std::string& error);
    void receiveNext(const std::shared_ptr<Connection>& connection);
    void handleReceive(const std::shared_ptr<Connection>& connection, std::vector<std::uint8_t> data,
                       bool isComplete, const std::optional<std::string>& error);
    void drain(const std::shared_ptr<Connection>& connection);
    // Main loop, in this order: lastError, then a new errorEventID.
    void postError(std::string text);
    // The same, after marking the connection down.
    void postConnectionLost(std::string text);
    std::shared_ptr<Connection> currentConnection() const;

    // Buffer assembly and pacing (receive queue unless noted).
    void accumulate(std::span<const std::uint8_t> payload, std::int64_t frameCount, std::int64_t channels,
                    double sampleRate);
    void flushIfReady();
    void publishPeaks(const PcmBuffer& buffer);
    void enqueueForPacing(std::shared_ptr<PcmBuffer> buffer, double sampleRate);
    void ensurePacerRunning(double sampleRate);
    void pacerTick();  // pacer queue
    void stopPacer();  // pacer queue and caller
    void resetAccumulators();
    // Main loop: the RMS and crest values of a reading.
    void showDynamics(const DynamicsAnalyzer::Snapshot& snapshot);

    // Runs f on the main loop while the receiver lives.
    void onMain(std::function<void(MacStreamReceiver&)> f);

    // What the stream itself tells the main loop (format, source name, meter
    // resets). Updates made before the main loop has taken the last ones
    // merge into one task, so that a peer flooding tiny messages cannot pile
    // up work on the main loop.
    struct PendingStreamInfo {
        std::optional<double> sampleRate;
        std::optional<std::int64_t> channelCount;
        std::optional<std::string> sourceName;
        std::int64_t meterResets = 0;
        bool posted = false;
    };
    void updateStreamInfo(const std::function<void(PendingStreamInfo&)>& update);

    // Receive queue: correlation smoothing state and meter throttle.
    float smoothedCorrelation_ = 0.0f;
    DynamicsAnalyzer dynamics_;  // ingested on the receive queue; reset() from any thread
    std::atomic<float> gainCompensationLinear_{1.0f};
    Subscription gainSubscription_;  // keeps the linear gain in step
    double lastPeakPublishHost_ = 0.0;

    // Guarded by handlerLock_: copied out before each call.
    mutable std::mutex handlerLock_;
    std::shared_ptr<const BufferHandler> bufferHandler_;
    std::shared_ptr<const BufferHandler> realtimeBufferHandler_;
    std::shared_ptr<const ControlMessageHandler> controlMessageHandler_;

    // Guarded by connectionLock_: the current connection (kept after a
    // failure until the next connect or disconnect).
    mutable std::mutex connectionLock_;
    std::shared_ptr<Connection> connection_;

    // Shared with the network callbacks, which hop onto it without touching
    // the receiver.
    std::shared_ptr<SerialQueue> queue_;

    // Receive queue: buffer assembly.
    std::vector<std::vector<float>> accumChannels_;
    double accumSampleRate_ = 0.0;
    std::int64_t accumChannelCount_ = 0;
    std::int64_t currentFlushFrameCount_ = minFlushFrameCount;

    std::unique_ptr<SerialQueue> pacerQueue_;
    std::mutex pacerLock_;
    std::deque<std::shared_ptr<PcmBuffer>> pendingBuffers_;  // guarded by pacerLock_, oldest first
    // Pacer queue only.
    std::unique_ptr<TimerSource> pacerTimer_;
    double pacerCurrentIntervalSeconds_ = 0.0;

    // Receive queue: bytes received and not yet consumed, from rxStart_ on.
    std::vector<std::uint8_t> rxBuffer_;
    std::size_t rxStart_ = 0;
    // Receive queue: the format last posted, so that the main loop is only
    // told about changes.
    double postedSampleRate_ = 0.0;
    std::int64_t postedChannelCount_ = 0;
    std::mutex streamInfoLock_;
    PendingStreamInfo pendingStreamInfo_;  // guarded by streamInfoLock_
};

}  // namespace zorva

template <>
struct std::hash<zorva::NetworkEndpoint> {
    std::size_t operator()(const zorva::NetworkEndpoint& endpoint) const noexcept { return endpoint.hash(); }
};
