// The audio frame header reader and the sample reader on arbitrary bytes:
// no crash, and what is read is what the bytes say.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "FuzzSupport.h"
#include "core/AudioFrame.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto header = AudioFrameHeader::parse(bytes);
    const bool hasMagic = size >= 4 && std::memcmp(data, "ZVAF", 4) == 0;
    ZORVA_FUZZ_CHECK(header.has_value() == (size >= 16 && hasMagic));
    if (!header) return 0;

    // Written back, the header is the 16 bytes it was read from.
    std::vector<std::uint8_t> written;
    header->write(written);
    ZORVA_FUZZ_CHECK(written.size() == 16 && std::memcmp(written.data(), data, 16) == 0);
    ZORVA_FUZZ_CHECK(AudioFrameHeader::parse(written) == header);

    const bool plausible = header->sampleRate >= 8000 && header->sampleRate <= 384000 && header->channels >= 1 &&
                           header->channels <= 8 && header->frameCount >= 1 && header->frameCount <= 16384;
    ZORVA_FUZZ_CHECK(header->isPlausible() == plausible);
    if (!plausible) return 0;
    ZORVA_FUZZ_CHECK(16 + header->payloadBytes() <= AudioFrameHeader::maxPlausibleFrameBytes);

    // The samples that have arrived, channel by channel, as a receiver reads
    // them; a request for more frames than arrived is refused whole.
    const auto samples = bytes.subspan(16);
    const std::size_t channels = header->channels;
    const std::size_t arrived = samples.size() / (4 * channels);
    const std::size_t frames = std::min<std::size_t>(header->frameCount, arrived);
    std::vector<float> channel(frames);
    for (std::size_t c = 0; c < channels; ++c) {
        ZORVA_FUZZ_CHECK(readLEFloat32Channel(samples, channels, c, channel));
        for (std::size_t f = 0; f < frames; ++f) {
            const auto expected = readLEFloat32(samples, 4 * (f * channels + c));
            ZORVA_FUZZ_CHECK(expected && std::memcmp(&*expected, &channel[f], 4) == 0);
        }
    }
    std::vector<float> tooMany(arrived + 1);
    ZORVA_FUZZ_CHECK(!readLEFloat32Channel(samples, channels, 0, tooMany));
    ZORVA_FUZZ_CHECK(!readLEFloat32Channel(samples, channels, channels, channel));
    return 0;
}
