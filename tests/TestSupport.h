#pragma once
// Small helpers several test files share.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/PcmBuffer.h"

namespace zorva::test {

// A buffer whose channels hold the given signals (all of one length).
inline std::shared_ptr<PcmBuffer> makeBuffer(double sampleRate, const std::vector<std::vector<float>>& channels) {
    auto format = AudioFormat::standard(sampleRate, std::uint32_t(channels.size()));
    auto buffer = PcmBuffer::create(*format, std::uint32_t(channels[0].size()));
    for (std::uint32_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer->channelData(c));
    buffer->setFrameLength(std::uint32_t(channels[0].size()));
    return buffer;
}

// Runs f on the main loop and returns its result.
template <class F>
auto onMain(F f) {
    decltype(f()) result{};
    Dispatch::main().sync([&] { result = f(); });
    return result;
}

// Polls a main-loop condition until it holds or the time is up.
template <class F>
bool eventually(F condition, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (onMain(condition)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return onMain(condition);
}

}  // namespace zorva::test
