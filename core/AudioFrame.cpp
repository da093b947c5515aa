/*
 * Turns audio frame headers into wire bytes and back, and copies single channels out of
 * interleaved samples. Writing appends to the caller's vector, so a frame takes shape in call
 * order; the readers keep no position, and each takes an explicit offset and checks it against the
 * span. Parsing settles only length and magic, so isPlausible has to be asked before payloadBytes
 * is used to size anything.
 */
#include "core/AudioFrame.h"

#include <bit>
#include <cstring>

namespace zorva {

namespace {
// The magic as it appears on the wire: the characters of its name in order.
constexpr std::uint8_t magicBytes[4] = {0x5A, 0x56, 0x41, 0x46};
}  // namespace

void appendLE(std::vector<std::uint8_t>& into, std::uint16_t value) {
    into.push_back(std::uint8_t(value & 0xFF));
    into.push_back(std::uint8_t(value >> 8));
}

void appendLE(std::vector<std::uint8_t>& into, std::uint32_t value) {
    into.push_back(std::uint8_t(value & 0xFF));
    into.push_back(std::uint8_t((value >> 8) & 0xFF));
    into.push_back(std::uint8_t((value >> 16) & 0xFF));
    into.push_back(std::uint8_t(value >> 24));
}

void appendLE(std::vector<std::uint8_t>& into, float value) { appendLE(into, std::bit_cast<std::uint32_t>(value)); }

std::optional<std::uint32_t> readLEUInt32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Subtracting avoids the wrap that offset + 4 could suffer, and the first test keeps the
    // subtraction itself from wrapping. In 16 bytes, offset 12 passes and 13 fails.
    if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
    const std::uint8_t* p = bytes.data() + offset;
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::optional<std::uint16_t> readLEUInt16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return std::nullopt;
    const std::uint8_t* p = bytes.data() + offset;
    return std::uint16_t(p[0] | (p[1] << 8));
}

std::optional<float> readLEFloat32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    const auto bits = readLEUInt32(bytes, offset);
    if (!bits) return std::nullopt;
    return std::bit_cast<float>(*bits);
}

bool readLEFloat32Channel(std::span<const std::uint8_t> bytes, std::size_t channels, std::size_t channel,
                          std::span<float> into) {
    // The channel test comes first because it also rejects zero channels before the division.
    // Twenty bytes of stereo hold 20 / 4 / 2 = 2 whole frames, so a request for 3 is refused.
    if (channel >= channels || bytes.size() / 4 / channels < into.size()) return false;
    const std::size_t stride = 4 * channels;
    for (std::size_t f = 0; f < into.size(); ++f) {
        std::uint32_t bits;
        // Copied bytewise because a sample may sit at any alignment. Frame 3, channel 1 of stereo
        // starts at 3 · 8 + 4 = 28.
        std::memcpy(&bits, bytes.data() + f * stride + 4 * channel, 4);
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
        into[f] = std::bit_cast<float>(bits);
    }
    return true;
}

void AudioFrameHeader::write(std::vector<std::uint8_t>& into) const {
    into.reserve(into.size() + headerSize);
    for (std::uint8_t b : magicBytes) into.push_back(b);
    // The type of each field picks the overload and so its width: 4 + 4 + 2 + 2 + 4 = 16 bytes
    // with the magic.
    appendLE(into, sampleRate);
    appendLE(into, channels);
    appendLE(into, frameCount);
    appendLE(into, sequence);
}

std::optional<AudioFrameHeader> AudioFrameHeader::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < std::size_t(headerSize)) return std::nullopt;
    for (int i = 0; i < 4; ++i)
        if (bytes[std::size_t(i)] != magicBytes[i]) return std::nullopt;
    AudioFrameHeader header;
    // The length check above covers all four reads, so none of these optionals can be empty.
    header.sampleRate = *readLEUInt32(bytes, 4);
    header.channels = *readLEUInt16(bytes, 8);
    header.frameCount = *readLEUInt16(bytes, 10);
    header.sequence = *readLEUInt32(bytes, 12);
    return header;
}

bool AudioFrameHeader::isPlausible() const {
    return sampleRate >= minSampleRate && sampleRate <= maxSampleRate && channels >= 1 && channels <= maxChannels &&
           frameCount >= 1 && frameCount <= maxFrameCount;
}

}  // namespace zorva
