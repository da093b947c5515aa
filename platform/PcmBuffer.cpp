/*
 * Builds float audio blocks whose samples sit in one zero-filled vector, one channel after
 * another. Sample rate and channel count are checked when the format is made and the size when the
 * buffer is made, so later calls only compare indexes and lengths against those fixed limits.
 */
#include "platform/PcmBuffer.h"

#include <cmath>
#include <limits>
#include <new>

namespace zorva {

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, std::uint32_t channelCount) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate) || channelCount == 0) return std::nullopt;
    return AudioFormat(sampleRate, channelCount);
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity),
      storage_(std::size_t(format.channelCount()) * frameCapacity, 0.0f) {}

std::shared_ptr<PcmBuffer> PcmBuffer::create(const AudioFormat& format, std::uint32_t frameCapacity) {
    if (frameCapacity == 0) return nullptr;
    // A quarter of a gigabyte of samples per buffer is far beyond any block a
    // host or a stream sends; refuse rather than exhaust memory.
    constexpr std::size_t kMaxSamples = std::size_t(1) << 26;
    // Widened before multiplying: 65536 channels of 65536 frames would wrap to 0 in 32 bits and
    // pass.
    if (std::size_t(format.channelCount()) * frameCapacity > kMaxSamples) return nullptr;
    try {
        // The constructor is private, so std::make_shared could not call it.
        return std::shared_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
    frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_;
}

float* PcmBuffer::channelData(std::uint32_t channel) {
    if (channel >= format_.channelCount() || storage_.empty()) return nullptr;
    // Channels are spaced by capacity, not by frame length: with a capacity of 512, channel 1
    // starts at sample 512.
    return storage_.data() + std::size_t(channel) * frameCapacity_;
}

const float* PcmBuffer::channelData(std::uint32_t channel) const {
    return const_cast<PcmBuffer*>(this)->channelData(channel);
}

bool PcmBuffer::isReadable() const {
    // A new buffer has a frame length of 0, so it is not readable until setFrameLength() is
    // called.
    return sampleRate() > 0 && channelCount() > 0 && frameLength_ > 0 && hasFloatChannelData();
}

}  // namespace zorva
