#pragma once
// An audio source fed by a TCP stream from another machine. The receiver
// connects to a sender (found by MacStreamDiscovery, or given as host and
// port), splits the byte stream into audio frames and control messages
// (StreamSplitter), cuts the audio into equal multichannel buffers of about
// 100 ms (StreamBufferAssembler), meters them (StreamMeter) and delivers each
// buffer twice: at once to the real-time handler, and paced to one buffer per
// buffer duration to the buffer handler (StreamPacer). Connection state,
// stream format, source name and meters are published on the main loop.
//
// Threads:
//   caller (any)  connect(), disconnect(), sendControl(); the setters of the handlers
//   main loop     every published value; resetDynamics(); gainCompensationDB
//   receive queue connection events, splitting, buffer assembly, metering,
//                 the real-time and control-message handlers
//   pacer queue   the pacing timer and the buffer handler
//   network I/O   the process-wide Asio thread (NetworkIo): socket calls only;
//                 it hands every event to the receive queue
//   DNS-SD        while a service endpoint is looked up: the lookup's own
//                 Avahi thread, which hands the address to the network thread
// Queued work and network callbacks hold the receiver weakly. Destroying it
// closes its connection and joins its queues: nothing of it runs afterwards.
// The handlers must not wait for the main loop.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ControlMessage.h"
#include "core/DynamicsAnalyzer.h"
#include "core/NetworkEndpoint.h"
#include "core/StreamBufferAssembler.h"
#include "core/StreamMeter.h"
#include "core/StreamPacer.h"
#include "core/StreamSplitter.h"
#include "platform/Dispatch.h"
#include "platform/Export.h"
#include "platform/OwnedQueue.h"
#include "platform/PcmBuffer.h"
#include "platform/Published.h"
#include "platform/TcpConnection.h"
#include "platform/Uuid.h"

namespace zorva {

class ZORVA_API MacStreamReceiver final : public ObservableObject,
                                         public std::enable_shared_from_this<MacStreamReceiver> {
    struct Passkey {};

public:
    using BufferHandler = std::function<void(const std::shared_ptr<PcmBuffer>& buffer)>;
    using ControlMessageHandler = std::function<void(const ControlMessage& message)>;

    // Buffers hold at least this many frames (100 ms above 40.96 kHz).
    static constexpr std::int64_t minFlushFrameCount = StreamBufferAssembler::minFlushFrameCount;
    // Paced delivery holds at most this many buffers (about 0.8 s).
    static constexpr std::size_t maxPendingBuffers = StreamPacer::maxPendingBuffers;
    // The pacing timer starts when this many buffers are queued.
    static constexpr std::size_t preRollBuffers = StreamPacer::preRollBuffers;
    // Connection attempts a connection may repeat after a waiting state.
    static constexpr int retryBudget = 2;
    // Largest read from the connection.
    static constexpr std::size_t maxReadBytes = 65536;
    // The peak reading of silence, and of meters after a reset (dBFS).
    static constexpr float silentPeakDB = StreamMeter::silentPeakDB;

    // Queued work and network callbacks hold the receiver weakly.
    static std::shared_ptr<MacStreamReceiver> create();
    explicit MacStreamReceiver(Passkey);
    // Closes an open connection and joins the queues; posts nothing.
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

private:
    // One connection and what arrived on it (defined with the receiver).
    struct Stream;

    // --- Connection lifecycle (any thread) ---
    // Ends the current stream, unless `onlyIf` is given and another stream
    // is current by now, and makes `next` (if any) the current one: the old
    // connection is cancelled, the stream state reset on the receive queue
    // and the published stream values cleared on the main loop, in this
    // order and before any event of the next connection.
    void replaceStream(std::shared_ptr<Stream> next, const Stream* onlyIf);
    bool isCurrent(const Stream& stream) const;

    // --- Receive queue ---
    void handleConnectionState(Stream& stream, TcpConnection::State state, const std::string& error);
    void receiveNext(Stream& stream);
    void handleReceive(Stream& stream, std::vector<std::uint8_t> data, bool isComplete,
                       const std::optional<std::string>& error);
    void drain(Stream& stream);
    void handleControl(const Stream& stream, const ControlMessage& message);
    void handleAudio(const Stream& stream, const StreamSplitter::AudioFrame& frame);
    // Cuts, meters and delivers the buffers the assembler has complete.
    void flushBuffers();
    void resetStreamState();

    // --- Main loop ---
    // Runs f on the main loop while the receiver lives.
    void onMain(std::function<void(MacStreamReceiver&)> f);
    // The same, unless a stream later than `generation` has been cleared by
    // then: what a replaced connection reports never outlives its successor.
    void onMainFor(std::uint64_t generation, std::function<void(MacStreamReceiver&)> f);
    // lastError, then a new errorEventID.
    void showError(std::string text);
    void showReading(const StreamMeter::Reading& reading);
    void showDynamics(const DynamicsAnalyzer::Snapshot& snapshot);

    // What the stream itself tells the main loop (format, source name, meter
    // resets). Updates of one stream made before the main loop has taken the
    // last ones merge into one task, so that a peer flooding tiny messages
    // cannot pile up work on the main loop; each stream (generation) has a
    // record of its own, so that nothing of one merges into its successor's.
    struct PendingStreamInfo {
        std::uint64_t generation = 0;
        std::optional<double> sampleRate;
        std::optional<std::int64_t> channelCount;
        std::optional<std::string> sourceName;
        std::int64_t meterResets = 0;
    };
    void updateStreamInfo(std::uint64_t generation, const std::function<void(PendingStreamInfo&)>& update);
    void applyStreamInfo(std::uint64_t generation);  // main loop

    // Receive queue: buffer assembly and metering.
    StreamBufferAssembler assembler_;
    StreamMeter meter_;  // resetDynamics() from any thread
    // The format last posted for the current stream, so that the main loop
    // is only told about changes.
    double postedSampleRate_ = 0.0;
    std::int64_t postedChannelCount_ = 0;

    std::atomic<float> gainCompensationLinear_{1.0f};
    Subscription gainSubscription_;  // keeps the linear gain in step

    // Guarded by handlerLock_: copied out before each call.
    mutable std::mutex handlerLock_;
    std::shared_ptr<const BufferHandler> realtimeBufferHandler_;
    std::shared_ptr<const ControlMessageHandler> controlMessageHandler_;

    // Guarded by lifecycleLock_, which is held through a whole connect or
    // disconnect so that their steps reach the queues in order: the current
    // stream (kept after a failure until the next connect or disconnect) and
    // the number of streams begun or ended so far.
    mutable std::mutex lifecycleLock_;
    std::shared_ptr<Stream> current_;
    std::uint64_t generation_ = 0;

    // Main loop: the generation whose clearing was shown last.
    std::uint64_t shownGeneration_ = 0;
    std::mutex streamInfoLock_;
    std::deque<PendingStreamInfo> pendingStreamInfo_;  // guarded by streamInfoLock_, oldest first

    // Paced delivery, with the buffer handler (its own queue).
    std::shared_ptr<StreamPacer> pacer_;
    // Connection events, parsing and assembly. Network callbacks post
    // through its poster, which never keeps it alive.
    OwnedQueue queue_;
};

}  // namespace zorva
