// The control-message parser on arbitrary bytes: no crash, an outcome that
// agrees with the frame's header, and every message it reads written back
// and read again as the same message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "FuzzSupport.h"
#include "core/ControlMessage.h"

using namespace zorva;
using Outcome = ControlMessage::ParseResult::Outcome;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto result = ControlMessage::parse(bytes);

    // What the first eight bytes alone decide.
    if (size < 4) {
        ZORVA_FUZZ_CHECK(result.outcome == Outcome::needMore);
        return 0;
    }
    if (std::memcmp(data, "ZVCM", 4) != 0) {
        ZORVA_FUZZ_CHECK(result.outcome == Outcome::notControl);
        return 0;
    }
    if (size < 8) {
        ZORVA_FUZZ_CHECK(result.outcome == Outcome::needMore);
        return 0;
    }
    const std::uint64_t length = std::uint64_t(data[4]) | std::uint64_t(data[5]) << 8 |
                                 std::uint64_t(data[6]) << 16 | std::uint64_t(data[7]) << 24;
    if (length > ControlMessage::maxPayloadBytes) {
        ZORVA_FUZZ_CHECK(result.outcome == Outcome::framingError);
        return 0;
    }
    if (size < 8 + length) {
        ZORVA_FUZZ_CHECK(result.outcome == Outcome::needMore);
        return 0;
    }
    ZORVA_FUZZ_CHECK(result.outcome == Outcome::ok || result.outcome == Outcome::framingError);
    ZORVA_FUZZ_CHECK(result.message.has_value() == (result.outcome == Outcome::ok));
    if (result.outcome != Outcome::ok) return 0;
    ZORVA_FUZZ_CHECK(result.consumedBytes == std::int64_t(8 + length));

    // Every shorter prefix of a whole message waits for more.
    for (std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(7), std::size_t(8 + length - 1)})
        if (cut < 8 + length) ZORVA_FUZZ_CHECK(ControlMessage::parse(bytes.first(cut)).outcome == Outcome::needMore);

    // A message that was read can be written, and reads back the same.
    const auto wire = result.message->encodeToWire();
    ZORVA_FUZZ_CHECK(wire.has_value());
    const auto again = ControlMessage::parse(*wire);
    ZORVA_FUZZ_CHECK(again.outcome == Outcome::ok);
    ZORVA_FUZZ_CHECK(again.consumedBytes == std::int64_t(wire->size()));
    ZORVA_FUZZ_CHECK(again.message == result.message);
    return 0;
}
