#pragma once
// Non-interleaved 32-bit float audio that carries its own format. Buffers are
// shared by reference (std::shared_ptr), never copied implicitly.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Export.h"

namespace zorva {

class ZORVA_API AudioFormat {
public:
    // No format for a rate that is not a positive finite number, or for 0 channels.
    static std::optional<AudioFormat> standard(double sampleRate, std::uint32_t channelCount);

    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(double sampleRate, std::uint32_t channelCount)
        : sampleRate_(sampleRate), channelCount_(channelCount) {}
    double sampleRate_;
    std::uint32_t channelCount_;
};

class ZORVA_API PcmBuffer {
public:
    // No buffer for a capacity of 0 or one too large to allocate.
    static std::shared_ptr<PcmBuffer> create(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    double sampleRate() const { return format_.sampleRate(); }
    std::uint32_t channelCount() const { return format_.channelCount(); }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    // One array of frameCapacity() floats per channel; nullptr for a channel
    // index out of range. Only the first frameLength() values are meaningful.
    float* channelData(std::uint32_t channel);
    const float* channelData(std::uint32_t channel) const;
    // True when the buffer has per-channel float arrays (always, for buffers
    // made by create(); kept so readers can state the check they make).
    bool hasFloatChannelData() const { return !storage_.empty(); }

    // What a reader of live audio accepts: positive rate, at least one channel,
    // at least one valid frame and float channel data.
    bool isReadable() const;

private:
    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<float> storage_;  // channel-major, channel c at c · capacity
};

}  // namespace zorva
