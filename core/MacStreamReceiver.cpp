/*
 * Runs one TCP stream at a time and turns its bytes into control messages, audio buffers and
 * published readings. Network callbacks only post to the receive queue, where bytes are split,
 * frames gathered into buffers, and each buffer gets its gain, is metered, shown to the realtime
 * handler and passed to the pacer. Every connect or disconnect goes through one replacement step
 * that raises a generation number under lifecycleLock_. Queued receive work checks that its stream
 * is still the current one, and main-loop updates tied to a stream compare generations, so late
 * events of an old stream change nothing.
 */
#include "core/MacStreamReceiver.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "platform/Clock.h"
#include "platform/VectorOps.h"

namespace zorva {

// One connection and what arrived on it. A stream is current from the
// connect that made it until the next connect or disconnect; events of a
// stream that is no longer current are dropped.
struct MacStreamReceiver::Stream {
    explicit Stream(const NetworkEndpoint& endpoint)
        : connection(endpoint.isService()
                         ? TcpConnection(DnsSdClient::Service{endpoint.name, endpoint.type, endpoint.domain,
                                                               endpoint.interfaceIndex})
                         : TcpConnection(endpoint.host, endpoint.port)) {}

    TcpConnection connection;
    std::uint64_t generation = 0;  // set once, under lifecycleLock_, before the connection starts
    // Receive queue only.
    int retriesLeft = MacStreamReceiver::retryBudget;  // waiting states the connection may still restart after
    StreamSplitter splitter;                           // received bytes not yet handed out
};

namespace {

// The switch has no default case, so a compiler that checks enum switches can point out a new
// enumerator. The return after it covers a value that matches no case.
const char* errorText(StreamSplitter::Error error) {
    switch (error) {
        case StreamSplitter::Error::audioFraming: return "Framing error — disconnected";
        case StreamSplitter::Error::frameDimensions: return "Invalid frame dimensions — disconnected";
        case StreamSplitter::Error::controlFraming: return "Framing error (control) — disconnected";
    }
    return "";
}

}  // namespace

// The object must be owned by a shared_ptr: queued work reaches it through weak_from_this(), which
// stays empty for any other kind of ownership, and then every posted task would do nothing.
std::shared_ptr<MacStreamReceiver> MacStreamReceiver::create() {
    return std::make_shared<MacStreamReceiver>(Passkey{});
}

MacStreamReceiver::MacStreamReceiver(Passkey)
    : pacer_(StreamPacer::create("Zorvane.MacStreamReceiver.Pacer")),
      queue_("Zorvane.MacStreamReceiver", QueuePriority::userInitiated) {
    gainSubscription_ = gainCompensationDB.observe([this](const float& db) {
        // Decibels become a linear factor once per change rather than once per buffer: 0 dB gives
        // exactly 1, −6 dB about 0.501. Relaxed order is enough because the receive queue reads
        // this one value and nothing else depends on it.
        gainCompensationLinear_.store(std::pow(10.0f, db / 20.0f), std::memory_order_relaxed);
    });
}

MacStreamReceiver::~MacStreamReceiver() {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(lifecycleLock_);
        // The stream is moved out under the lock but destroyed after it is released, so closing
        // the connection does not hold up a thread that waits for lifecycleLock_.
        stream = std::move(current_);
    }
    // Closes the connection: no network callback runs after this. The
    // queues go with the members.
    stream.reset();
}

// --- Connection lifecycle ---

void MacStreamReceiver::connect(const std::string& host, std::uint16_t port) {
    connect(NetworkEndpoint::hostPort(host, port));
}

void MacStreamReceiver::connect(const NetworkEndpoint& endpoint) {
    replaceStream(std::make_shared<Stream>(endpoint), nullptr);
}

void MacStreamReceiver::disconnect() { replaceStream(nullptr, nullptr); }

// Installs `next` (null to disconnect) in place of the current stream. With onlyIf, nothing
// happens unless that stream is still current; the test and the swap share one lock, so the end of
// an old stream cannot tear down one that a connect has just installed.
void MacStreamReceiver::replaceStream(std::shared_ptr<Stream> next, const Stream* onlyIf) {
    // Declared outside the locked scope so that the reference is dropped only after lifecycleLock_
    // has been released.
    std::shared_ptr<Stream> old;
    {
        std::lock_guard lock(lifecycleLock_);
        if (onlyIf && current_.get() != onlyIf) return;
        const std::uint64_t generation = ++generation_;
        old = std::exchange(current_, next);
        if (old) old->connection.cancel();
        // The old stream's cleanup is queued before any event of the new one.
        queue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->resetStreamState();
        });
        // Posted with the lock held, so two competing calls reach the main loop in generation
        // order. From this task on, onMainFor drops whatever was posted for an earlier generation.
        onMain([generation](MacStreamReceiver& self) {
            self.shownGeneration_ = std::max(self.shownGeneration_, generation);
            self.isConnected = false;
            self.sourceName = std::nullopt;
        });
        if (next) {
            next->generation = generation;
            // The handler is stored in the connection, which the stream owns. A strong pointer
            // here would be a cycle that keeps both alive for ever.
            std::weak_ptr<Stream> weakStream = next;
            next->connection.setStateHandler(
                [poster = queue_.poster(), weak = weak_from_this(), weakStream](TcpConnection::State state,
                                                                               const std::string& error) {
                    poster.async([weak, weakStream, state, error] {
                        auto self = weak.lock();
                        auto stream = weakStream.lock();
                        // The locked pointer keeps the stream alive for the whole call, so the
                        // reference passed on stays valid even if the handler replaces the stream.
                        if (self && stream) self->handleConnectionState(*stream, state, error);
                    });
                });
            next->connection.start();
        }
    }
    // `old` goes here: its connection closes, and the network thread lets go
    // of it before this returns.
}

// The answer can be out of date as soon as the lock is released. Code that goes on to change
// shared state therefore checks again under the lock (onlyIf) or by generation on the main loop.
bool MacStreamReceiver::isCurrent(const Stream& stream) const {
    std::lock_guard lock(lifecycleLock_);
    return current_.get() == &stream;
}

// Encoding happens before the lock is taken. A message that cannot be encoded, or one sent while
// there is no stream, is dropped without notice.
void MacStreamReceiver::sendControl(const ControlMessage& message) {
    auto wire = message.encodeToWire();
    if (!wire) return;
    std::lock_guard lock(lifecycleLock_);
    if (current_) current_->connection.send(std::move(*wire));
}

// --- Connection events (receive queue) ---

void MacStreamReceiver::handleConnectionState(Stream& stream, TcpConnection::State state, const std::string& error) {
    // Events of a connection that has been replaced or closed are stale: a
    // late "cancelled" of the old connection must not mark the new one down.
    if (!isCurrent(stream)) return;
    using State = TcpConnection::State;
    const std::uint64_t generation = stream.generation;
    switch (state) {
        case State::ready:
            onMainFor(generation, [](MacStreamReceiver& self) {
                self.isConnected = true;
                self.lastError = std::nullopt;
            });
            // Reading begins only when the connection is ready; after that each handled read asks
            // for the next one.
            receiveNext(stream);
            break;
        case State::waiting:
            // The budget covers the whole life of the stream and is not refilled when the
            // connection becomes ready. A budget of 2 would allow two restarts and give up at the
            // third waiting state.
            if (stream.retriesLeft >= 1) {
                --stream.retriesLeft;
                stream.connection.restart();
            } else {
                onMainFor(generation, [error](MacStreamReceiver& self) {
                    self.isConnected = false;
                    self.showError("Connection timed out: " + error);
                });
                stream.connection.cancel();
            }
            break;
        case State::failed:
            onMainFor(generation, [error](MacStreamReceiver& self) {
                self.isConnected = false;
                self.showError("Connection failed: " + error);
            });
            // The stream stays in current_, so a "cancelled" event that follows is still handled,
            // but it only clears isConnected again and leaves the error text in place.
            stream.connection.cancel();
            break;
        case State::cancelled:
            onMainFor(generation, [](MacStreamReceiver& self) { self.isConnected = false; });
            break;
        case State::setup:
        case State::preparing: break;
    }
}

// Asks for one read of at most maxReadBytes. The next request comes only after handleReceive has
// drained this one, so bytes enter the splitter in order and a slow consumer holds back further
// reads.
void MacStreamReceiver::receiveNext(Stream& stream) {
    std::weak_ptr<Stream> weakStream;
    {
        std::lock_guard lock(lifecycleLock_);
        if (current_.get() != &stream) return;
        // Only a reference came in, so the weak pointer is taken from current_, which has just
        // been found to be the same stream.
        weakStream = current_;
    }
    stream.connection.receive(maxReadBytes, [poster = queue_.poster(), weak = weak_from_this(), weakStream](
                                                 std::vector<std::uint8_t> data, bool isComplete,
                                                 std::optional<std::string> error) {
        poster.async([weak, weakStream, data = std::move(data), isComplete, error = std::move(error)]() mutable {
            auto self = weak.lock();
            auto stream = weakStream.lock();
            if (self && stream) self->handleReceive(*stream, std::move(data), isComplete, error);
        });
    });
}

void MacStreamReceiver::handleReceive(Stream& stream, std::vector<std::uint8_t> data, bool isComplete,
                                      const std::optional<std::string>& error) {
    // A read that completes after its connection was replaced or closed
    // belongs to a stream that is gone: its bytes must not reach the next one,
    // and the cancellation it reports is not an error.
    if (!isCurrent(stream)) return;
    // Bytes delivered together with an error are discarded, while bytes delivered with a normal
    // end are still drained below.
    if (error) {
        // The stream is dead; say so rather than show a connection that
        // delivers nothing. The connection stays stored, as after a failure.
        onMainFor(stream.generation, [text = "Receive error: " + *error](MacStreamReceiver& self) {
            self.isConnected = false;
            self.showError(text);
        });
        stream.connection.cancel();
        return;
    }
    if (!data.empty()) {
        stream.splitter.append(data);
        drain(stream);
    }
    if (!isCurrent(stream)) return;  // the drain disconnected
    // A normal end clears the stream completely, source name and meters included, and shows no
    // error. onlyIf covers a connect that slips in after the check above.
    if (isComplete) replaceStream(nullptr, &stream);
    else receiveNext(stream);
}

void MacStreamReceiver::drain(Stream& stream) {
    // A handler may disconnect or reconnect: what is left then belongs to a
    // closed stream.
    while (isCurrent(stream)) {
        // Nothing comes back when the bytes held so far do not complete an item; the drain then
        // resumes after the next append.
        auto item = stream.splitter.next();
        if (!item) return;
        if (const auto* message = std::get_if<ControlMessage>(&*item)) {
            handleControl(stream, *message);
        } else if (const auto* frame = std::get_if<StreamSplitter::AudioFrame>(&*item)) {
            handleAudio(stream, *frame);
        } else {
            const auto error = std::get<StreamSplitter::Error>(*item);
            // The text must be posted before the stream is replaced. For generation 5 it passes
            // the check while 5 is shown; replaceStream then posts generation 6, after which the
            // text would be dropped.
            onMainFor(stream.generation, [text = std::string(errorText(error))](MacStreamReceiver& self) {
                self.showError(text);
            });
            replaceStream(nullptr, &stream);
            return;
        }
    }
}

void MacStreamReceiver::handleControl(const Stream& stream, const ControlMessage& message) {
    if (message.is<ControlMessage::ResetMeters>()) {
        meter_.resetDynamics();
        updateStreamInfo(stream.generation, [](PendingStreamInfo& info) { ++info.meterResets; });
    } else if (const auto* source = message.as<ControlMessage::SourceName>()) {
        updateStreamInfo(stream.generation, [&](PendingStreamInfo& info) { info.sourceName = source->name; });
    }
    // The handler is copied under the lock and called without it, so it may set a new handler
    // itself. A call already under way can still use the old handler after a setter has returned.
    std::shared_ptr<const ControlMessageHandler> handler;
    {
        std::lock_guard lock(handlerLock_);
        handler = controlMessageHandler_;
    }
    if (handler) (*handler)(message);
}

void MacStreamReceiver::handleAudio(const Stream& stream, const StreamSplitter::AudioFrame& frame) {
    const double rate = double(frame.header.sampleRate);
    const std::int64_t channels = frame.header.channels;
    // Format changes are posted only when they differ from the last ones, not for each frame. The
    // remembered values start at 0 after a reset, so the first frame of a new stream posts both
    // rate and channel count.
    if (std::fabs(postedSampleRate_ - rate) > 0.5) {
        postedSampleRate_ = rate;
        updateStreamInfo(stream.generation, [rate](PendingStreamInfo& info) { info.sampleRate = rate; });
    }
    if (postedChannelCount_ != channels) {
        postedChannelCount_ = channels;
        updateStreamInfo(stream.generation, [channels](PendingStreamInfo& info) { info.channelCount = channels; });
    }
    // One frame may complete no buffer, one or several, so the assembler is emptied in a loop
    // after every frame.
    assembler_.accumulate(frame.samples, frame.header.frameCount, channels, rate);
    flushBuffers();
}

// --- Buffers (receive queue) ---

void MacStreamReceiver::flushBuffers() {
    while (auto buffer = assembler_.nextBuffer()) {
        // Read once per buffer, so a gain change takes effect at a buffer boundary. The gain is
        // applied in place before metering, so the meter, the realtime handler and the paced
        // handler all get the same adjusted samples.
        const float gain = gainCompensationLinear_.load(std::memory_order_relaxed);
        if (gain != 1.0f) {
            for (std::uint32_t c = 0; c < buffer->channelCount(); ++c)
                vec::multiplyScalar(buffer->channelData(c), gain, buffer->channelData(c), buffer->frameLength());
        }
        // Needs no generation check: a reset runs later on this same queue, so the resting values
        // it posts reach the main loop after every reading of the old stream.
        if (const auto reading = meter_.measure(*buffer, Clock::hostTime()))
            onMain([reading = *reading](MacStreamReceiver& self) { self.showReading(reading); });
        std::shared_ptr<const BufferHandler> handler;
        {
            std::lock_guard lock(handlerLock_);
            handler = realtimeBufferHandler_;
        }
        if (handler) (*handler)(buffer);
        // Last, because it gives the buffer away. The second argument is the buffer's duration in
        // seconds: 4800 frames at 48000 Hz would give 0.1.
        pacer_->enqueue(std::move(buffer), double(assembler_.flushFrameCount()) / assembler_.sampleRate());
    }
}

// Runs on the receive queue, after any work of the old stream already there and before the first
// event of the new one, so the assembler and meter never mix two streams.
void MacStreamReceiver::resetStreamState() {
    assembler_.reset();
    meter_.reset();
    postedSampleRate_ = 0.0;
    postedChannelCount_ = 0;
    onMain([](MacStreamReceiver& self) { self.showReading(StreamMeter::rest()); });
    pacer_->stop();
}

// --- Main loop ---

void MacStreamReceiver::onMain(std::function<void(MacStreamReceiver&)> f) {
    // The task holds the receiver weakly, so work still queued when the receiver is destroyed does
    // nothing.
    Dispatch::main().async([weak = weak_from_this(), f = std::move(f)] {
        if (auto self = weak.lock()) f(*self);
    });
}

void MacStreamReceiver::onMainFor(std::uint64_t generation, std::function<void(MacStreamReceiver&)> f) {
    onMain([generation, f = std::move(f)](MacStreamReceiver& self) {
        // With generation 6 shown, an update posted for generation 5 is dropped and one for 6
        // runs.
        if (generation >= self.shownGeneration_) f(self);
    });
}

// A fresh ID marks each error as a new event even when the text repeats. The text is set first, so
// whoever reacts to the ID already reads the matching message.
void MacStreamReceiver::showError(std::string text) {
    lastError = std::move(text);
    errorEventID = Uuid::random();
}

void MacStreamReceiver::showReading(const StreamMeter::Reading& reading) {
    peakDBL = reading.peakDBL;
    peakDBR = reading.peakDBR;
    stereoCorrelation = reading.stereoCorrelation;
    showDynamics(reading.dynamics);
}

// Kept apart from showReading so that resetting the dynamics leaves the peaks and the stereo
// correlation as they are.
void MacStreamReceiver::showDynamics(const DynamicsAnalyzer::Snapshot& snapshot) {
    rmsDBL = snapshot.rmsDBL;
    rmsDBR = snapshot.rmsDBR;
    crestDBL = snapshot.crestDBL;
    crestDBR = snapshot.crestDBR;
}

void MacStreamReceiver::resetDynamics() {
    meter_.resetDynamics();
    auto apply = [](MacStreamReceiver& self) { self.showDynamics(DynamicsAnalyzer::Snapshot::rest); };
    // On the main thread the resting values show before the call returns; from any other thread
    // they follow later through the main loop.
    if (Dispatch::isMainThread()) apply(*this);
    else onMain(apply);
}

// Merges changes that arrive faster than the main loop takes them. Only the first change for a
// generation posts a task; later ones go into the same entry, so a new rate and channel count from
// one frame cost one post. `update` runs with streamInfoLock_ held and must not take it again.
void MacStreamReceiver::updateStreamInfo(std::uint64_t generation,
                                         const std::function<void(PendingStreamInfo&)>& update) {
    bool post = false;
    {
        std::lock_guard lock(streamInfoLock_);
        if (pendingStreamInfo_.empty() || pendingStreamInfo_.back().generation != generation) {
            pendingStreamInfo_.emplace_back();
            pendingStreamInfo_.back().generation = generation;
            post = true;
        }
        update(pendingStreamInfo_.back());
    }
    if (post) onMain([generation](MacStreamReceiver& self) { self.applyStreamInfo(generation); });
}

void MacStreamReceiver::applyStreamInfo(std::uint64_t generation) {
    PendingStreamInfo info;
    {
        std::lock_guard lock(streamInfoLock_);
        const auto it = std::find_if(pendingStreamInfo_.begin(), pendingStreamInfo_.end(),
                                     [generation](const PendingStreamInfo& p) { return p.generation == generation; });
        if (it == pendingStreamInfo_.end()) return;
        info = std::move(*it);
        // Removed before the generation check below, so entries of ended streams do not pile up.
        pendingStreamInfo_.erase(it);
    }
    // Its stream has been ended (and cleared) since: nothing of it may show.
    if (generation < shownGeneration_) return;
    if (info.sampleRate && std::fabs(sampleRate.get() - *info.sampleRate) > 0.5) sampleRate = *info.sampleRate;
    if (info.channelCount && channelCount.get() != *info.channelCount) channelCount = *info.channelCount;
    if (info.sourceName) sourceName = std::move(info.sourceName);
    // Resets are counted rather than flagged: three that arrive before this task runs raise the
    // counter by 3.
    if (info.meterResets > 0) meterResetCounter = meterResetCounter.get() + info.meterResets;
}

// --- Handlers ---

void MacStreamReceiver::setBufferHandler(BufferHandler handler) { pacer_->setHandler(std::move(handler)); }

void MacStreamReceiver::setRealtimeBufferHandler(BufferHandler handler) {
    // An empty handler is stored as a null pointer, so the caller has only the pointer to test
    // before calling.
    auto shared = handler ? std::make_shared<const BufferHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(handlerLock_);
    realtimeBufferHandler_ = std::move(shared);
}

void MacStreamReceiver::setControlMessageHandler(ControlMessageHandler handler) {
    auto shared = handler ? std::make_shared<const ControlMessageHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(handlerLock_);
    controlMessageHandler_ = std::move(shared);
}

}  // namespace zorva
