// The stream splitter on arbitrary bytes, fed whole and in chunks of one
// size (the first byte chooses it): no crash, the same items either way,
// only plausible audio frames, nothing after a fault, and no more held than
// one incomplete item once drained.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "FuzzSupport.h"
#include "core/StreamSplitter.h"

using namespace zorva;

namespace {

// An item with its samples copied out of the splitter's buffer.
struct Seen {
    int kind = 0;  // the variant's index
    std::optional<ControlMessage> message;
    AudioFrameHeader header;
    std::vector<std::uint8_t> samples;
    StreamSplitter::Error error{};
    bool operator==(const Seen&) const = default;
};

constexpr std::size_t largestItem =
    std::max(AudioFrameHeader::maxPlausibleFrameBytes,
             ControlMessage::frameHeaderSize + std::size_t(ControlMessage::maxPayloadBytes));

void drain(StreamSplitter& splitter, std::vector<Seen>& seen) {
    while (auto item = splitter.next()) {
        ZORVA_FUZZ_CHECK(seen.empty() || seen.back().kind != 2);  // nothing after a fault
        Seen s;
        s.kind = int(item->index());
        if (auto* message = std::get_if<ControlMessage>(&*item)) {
            s.message = *message;
        } else if (auto* frame = std::get_if<StreamSplitter::AudioFrame>(&*item)) {
            ZORVA_FUZZ_CHECK(frame->header.isPlausible());
            ZORVA_FUZZ_CHECK(frame->samples.size() == frame->header.payloadBytes());
            s.header = frame->header;
            s.samples.assign(frame->samples.begin(), frame->samples.end());
        } else {
            s.error = std::get<StreamSplitter::Error>(*item);
            ZORVA_FUZZ_CHECK(splitter.hasFailed());
        }
        seen.push_back(std::move(s));
    }
    // Drained, it holds at most one incomplete item.
    ZORVA_FUZZ_CHECK(splitter.bufferedBytes() < largestItem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    StreamSplitter whole;
    std::vector<Seen> atOnce;
    whole.append(stream);
    drain(whole, atOnce);

    StreamSplitter pieces;
    std::vector<Seen> inChunks;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const auto piece = stream.subspan(at, std::min(chunk, stream.size() - at));
        pieces.append(piece);
        drain(pieces, inChunks);
    }
    ZORVA_FUZZ_CHECK(inChunks == atOnce);
    ZORVA_FUZZ_CHECK(pieces.hasFailed() == whole.hasFailed());
    ZORVA_FUZZ_CHECK(pieces.bufferedBytes() == whole.bufferedBytes());
    return 0;
}
