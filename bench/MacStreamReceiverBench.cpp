// The receive path of the network stream over loopback TCP: reading, framing,
// de-interleaving into 100 ms buffers, gain, metering and the pacing queue,
// for 48 kHz stereo sent in 1024-frame audio frames. The peer reads the same
// bytes from another loopback connection and does nothing with them, timed in
// the same loop, so the ratio (receiver time / plain read time) survives a
// noisy machine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/AudioFrame.h"
#include "core/ControlMessage.h"
#include "core/MacStreamReceiver.h"
#include "platform/Dispatch.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr int framesPerWrite = 47;  // about one second of audio per iteration
constexpr std::uint16_t framesPerFrame = 1024;

Bytes audio(std::uint32_t first) {
    Bytes bytes;
    for (int k = 0; k < framesPerWrite; ++k) {
        zorva::AudioFrameHeader{48000, 2, framesPerFrame, first + std::uint32_t(k)}.write(bytes);
        for (int i = 0; i < framesPerFrame * 2; ++i) zorva::appendLE(bytes, 0.25f * std::sin(0.01f * float(i)));
    }
    return bytes;
}

// Counts markers seen by the receiver's control-message handler.
struct Markers {
    std::mutex mutex;
    std::condition_variable seen;
    std::int64_t count = 0;
    void add() {
        std::lock_guard lock(mutex);
        ++count;
        seen.notify_all();
    }
    void waitFor(std::int64_t n) {
        std::unique_lock lock(mutex);
        seen.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
};

void BM_MacStreamReceiverLoopback(benchmark::State& state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

    auto receiver = zorva::MacStreamReceiver::create();
    Markers markers;
    receiver->setControlMessageHandler([&](const zorva::ControlMessage&) { markers.add(); });
    std::int64_t buffers = 0;
    receiver->setRealtimeBufferHandler([&](const std::shared_ptr<zorva::PcmBuffer>&) { ++buffers; });
    receiver->connect("127.0.0.1", acceptor.local_endpoint().port());
    tcp::socket toReceiver(io);
    acceptor.accept(toReceiver);
    toReceiver.set_option(tcp::no_delay(true));

    // The peer: a plain reader on its own loopback connection.
    tcp::socket peerWriter(io), peerReader(io);
    peerWriter.connect(acceptor.local_endpoint());
    acceptor.accept(peerReader);
    peerWriter.set_option(tcp::no_delay(true));

    const Bytes block = audio(0);
    const Bytes marker = *zorva::ControlMessage::resetMeters().encodeToWire();
    Bytes stream = block;
    stream.insert(stream.end(), marker.begin(), marker.end());
    std::vector<std::uint8_t> sink(stream.size());

    double receiverSeconds = 0, plainSeconds = 0;
    std::int64_t iterations = 0;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        asio::write(toReceiver, asio::buffer(stream));
        markers.waitFor(iterations + 1);
        auto t1 = SteadyClock::now();
        std::thread reader([&] { asio::read(peerReader, asio::buffer(sink)); });
        asio::write(peerWriter, asio::buffer(stream));
        reader.join();
        auto t2 = SteadyClock::now();
        receiverSeconds += std::chrono::duration<double>(t1 - t0).count();
        plainSeconds += std::chrono::duration<double>(t2 - t1).count();
        ++iterations;
    }
    state.SetItemsProcessed(iterations * framesPerWrite * framesPerFrame);
    state.SetBytesProcessed(iterations * std::int64_t(stream.size()));
    state.counters["buffers"] = double(buffers);
    state.counters["receiver/plainRead"] = plainSeconds > 0 ? receiverSeconds / plainSeconds : 0.0;
    state.counters["audioSecondsPerSecond"] =
        receiverSeconds > 0 ? double(iterations * framesPerWrite * framesPerFrame) / 48000.0 / receiverSeconds : 0.0;
    receiver->disconnect();
    zorva::Dispatch::waitUntilIdle();
}
BENCHMARK(BM_MacStreamReceiverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
