#pragma once
// Turns the audio frames of a stream, whatever their sizes, into equal
// multichannel buffers of about 100 ms: each frame's interleaved samples are
// split into one list per channel, and a buffer is cut whenever the lists
// hold enough frames. A change of channel count or sample rate discards what
// was held (it is not flushed) and changes the buffer length.
//
// An engine: no queues, no locks. Its owner calls it from one thread.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/Export.h"
#include "platform/PcmBuffer.h"

namespace zorva {

class ZORVA_API StreamBufferAssembler {
public:
    // Buffers hold a tenth of a second, but never fewer frames than this
    // (4800 frames at 48 kHz, 4410 at 44.1 kHz, 4096 at 32 kHz and below).
    static constexpr std::int64_t minFlushFrameCount = 4096;

    // The samples of one plausible frame: frameCount frames of `channels`
    // interleaved little-endian binary32 samples.
    void accumulate(std::span<const std::uint8_t> samples, std::int64_t frameCount, std::int64_t channels,
                    double sampleRate);
    // The next complete buffer (flushFrameCount() frames, in the stream's
    // format), or null when fewer frames are held. Each is a new buffer.
    std::shared_ptr<PcmBuffer> nextBuffer();
    // Forgets the held samples and the format; the buffer length stays
    // until the next format is seen.
    void reset();

    std::int64_t flushFrameCount() const { return currentFlushFrameCount_; }
    double sampleRate() const { return accumSampleRate_; }
    std::int64_t channelCount() const { return accumChannelCount_; }
    // Frames held, not yet cut into a buffer.
    std::int64_t heldFrames() const { return accumChannels_.empty() ? 0 : std::int64_t(accumChannels_[0].size()); }

private:
    std::vector<std::vector<float>> accumChannels_;  // one list per channel
    double accumSampleRate_ = 0.0;                   // Hz
    std::int64_t accumChannelCount_ = 0;
    std::int64_t currentFlushFrameCount_ = minFlushFrameCount;
};

}  // namespace zorva
