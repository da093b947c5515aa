#include "core/StreamBufferAssembler.h"

#include <algorithm>
#include <cmath>

#include "core/AudioFrame.h"

namespace zorva {

void StreamBufferAssembler::accumulate(std::span<const std::uint8_t> samples, std::int64_t frameCount,
                                       std::int64_t channels, double sampleRate) {
    if (frameCount <= 0 || channels <= 0) return;
    // Rates that differ by half a hertz or less are one format.
    if (accumChannelCount_ != channels || std::fabs(accumSampleRate_ - sampleRate) > 0.5) {
        accumChannels_.assign(std::size_t(channels), {});
        accumSampleRate_ = sampleRate;
        accumChannelCount_ = channels;
        const auto tenthOfASecond = std::int64_t(sampleRate * 0.1);
        currentFlushFrameCount_ = tenthOfASecond > minFlushFrameCount ? tenthOfASecond : minFlushFrameCount;
    }
    // Room for two buffers: appending never reallocates in the steady state.
    const auto room = std::size_t(2 * currentFlushFrameCount_);
    for (auto& list : accumChannels_)
        if (list.capacity() < room) list.reserve(room);
    for (std::int64_t c = 0; c < channels; ++c) {
        auto& list = accumChannels_[std::size_t(c)];
        const std::size_t start = list.size();
        list.resize(start + std::size_t(frameCount));
        // A frame's samples hold exactly frameCount whole frames; anything
        // shorter is the caller's fault and leaves silence.
        if (!readLEFloat32Channel(samples, std::size_t(channels), std::size_t(c),
                                  std::span<float>(list.data() + start, std::size_t(frameCount))))
            std::fill(list.begin() + std::ptrdiff_t(start), list.end(), 0.0f);
    }
}

std::shared_ptr<PcmBuffer> StreamBufferAssembler::nextBuffer() {
    if (accumChannelCount_ <= 0 || !(accumSampleRate_ > 0.0)) return nullptr;
    const auto frames = std::size_t(currentFlushFrameCount_);
    if (accumChannels_[0].size() < frames) return nullptr;
    const auto format = AudioFormat::standard(accumSampleRate_, std::uint32_t(accumChannelCount_));
    if (!format) return nullptr;
    auto buffer = PcmBuffer::create(*format, std::uint32_t(frames));
    if (!buffer) return nullptr;
    buffer->setFrameLength(std::uint32_t(frames));
    for (std::uint32_t c = 0; c < std::uint32_t(accumChannelCount_); ++c) {
        auto& list = accumChannels_[c];
        std::copy_n(list.begin(), frames, buffer->channelData(c));
        list.erase(list.begin(), list.begin() + std::ptrdiff_t(frames));
    }
    return buffer;
}

void StreamBufferAssembler::reset() {
    accumChannels_.clear();
    accumChannelCount_ = 0;
    accumSampleRate_ = 0.0;
}

}  // namespace zorva
