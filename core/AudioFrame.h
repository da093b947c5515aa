#pragma once
// One audio frame of the network stream: a 16-byte header followed by
// frameCount × channels little-endian binary32 samples, interleaved by frame.
//
//   offset 0   "ZVAF"       the magic, compared byte by byte
//   offset 4   sampleRate   u32 little-endian
//   offset 8   channels     u16 little-endian
//   offset 10  frameCount   u16 little-endian
//   offset 12  sequence     u32 little-endian (the sender's own counter)
//   offset 16  samples
//
// Audio frames share the byte stream with framed control messages; the first
// four bytes tell them apart. The next frame starts right after the samples,
// without padding.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/Export.h"

namespace zorva {

struct ZORVA_API AudioFrameHeader {
    static constexpr std::uint32_t magic = 0x5A564146;  // "ZVAF" read big-endian
    static constexpr int headerSize = 16;
    static constexpr int maxChannels = 8;
    static constexpr int maxFrameCount = 16384;
    static constexpr std::uint32_t minSampleRate = 8000;
    static constexpr std::uint32_t maxSampleRate = 384000;
    // 16 + 4 · 16384 · 8 bytes: the longest frame a receiver accepts.
    static constexpr std::size_t maxPlausibleFrameBytes =
        std::size_t(headerSize) + 4u * std::size_t(maxFrameCount) * std::size_t(maxChannels);

    std::uint32_t sampleRate = 0;  // Hz
    std::uint16_t channels = 0;
    std::uint16_t frameCount = 0;  // sample frames (samples per channel)
    std::uint32_t sequence = 0;

    bool operator==(const AudioFrameHeader&) const = default;

    // Appends the 16 header bytes (no samples) to the end of `into`.
    void write(std::vector<std::uint8_t>& into) const;

    // The header at the start of `bytes`: none for fewer than 16 bytes or a
    // wrong magic. Fields are not range-checked; bytes after the header are
    // ignored, so the samples need not have arrived.
    static std::optional<AudioFrameHeader> parse(std::span<const std::uint8_t> bytes);

    // What the receiver accepts: 8000 … 384000 Hz, 1 … 8 channels,
    // 1 … 16384 frames.
    bool isPlausible() const;

    // Bytes of samples that follow the header: 4 · frameCount · channels.
    std::size_t payloadBytes() const { return 4u * std::size_t(frameCount) * std::size_t(channels); }
};

// Little-endian helpers of the wire formats. The readers count offsets from
// the first byte of the span they are given (a view into a larger buffer
// reads correctly) and return none when the value does not fit.
ZORVA_API void appendLE(std::vector<std::uint8_t>& into, std::uint16_t value);
ZORVA_API void appendLE(std::vector<std::uint8_t>& into, std::uint32_t value);
// The IEEE-754 bits of the float, lowest byte first.
ZORVA_API void appendLE(std::vector<std::uint8_t>& into, float value);
ZORVA_API std::optional<std::uint32_t> readLEUInt32(std::span<const std::uint8_t> bytes, std::size_t offset);
ZORVA_API std::optional<std::uint16_t> readLEUInt16(std::span<const std::uint8_t> bytes, std::size_t offset);
ZORVA_API std::optional<float> readLEFloat32(std::span<const std::uint8_t> bytes, std::size_t offset);
// One channel of interleaved little-endian binary32 samples: fills `into`
// with sample `channel` of each of the first into.size() frames of `bytes`
// (frames of `channels` samples). False, with nothing written, when `bytes`
// holds fewer whole frames or the channel is not one of them.
ZORVA_API bool readLEFloat32Channel(std::span<const std::uint8_t> bytes, std::size_t channels, std::size_t channel,
                                    std::span<float> into);

}  // namespace zorva
