#pragma once
// Control messages of the network stream, in both directions: the sender names
// its source and asks the receiver to reset its meters; test-tone requests and
// reports travel the same way.
//
// On the wire a message is a JSON document in an 8-byte frame:
//
//   offset 0  "ZVCM"   the magic, compared byte by byte
//   offset 4  L        payload length, u32 little-endian, at most 65536
//   offset 8  payload  UTF-8 JSON, e.g. {"sourceName":{"name":"Desk"}}
//
// The JSON is an object with exactly one member named after the case, whose
// value is an object of the associated values ({} for cases without).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Export.h"
#include "platform/Json.h"

namespace zorva {

class ZORVA_API ControlMessage {
public:
    // The cases, in declaration order, with their associated values.
    struct StartTestTone {
        double freqHz = 1000.0;
        double levelDBFS = -20.0;
        double maxDurationS = 0.0;
        bool operator==(const StartTestTone&) const = default;
    };
    struct SourceName {
        std::string name;
        bool operator==(const SourceName&) const = default;
    };
    struct StopTestTone {
        bool operator==(const StopTestTone&) const = default;
    };
    struct TestToneStarted {
        bool operator==(const TestToneStarted&) const = default;
    };
    struct TestToneStopped {
        bool operator==(const TestToneStopped&) const = default;
    };
    struct ResetMeters {
        bool operator==(const ResetMeters&) const = default;
    };
    using Value = std::variant<StartTestTone, SourceName, StopTestTone, TestToneStarted, TestToneStopped, ResetMeters>;

    static constexpr std::uint32_t magic = 0x5A56434D;  // "ZVCM" read big-endian
    static constexpr std::array<std::uint8_t, 4> magicBytes{0x5A, 0x56, 0x43, 0x4D};
    static constexpr std::uint32_t maxPayloadBytes = 65536;
    static constexpr std::size_t frameHeaderSize = 8;

    struct ParseResult;
    struct Decoded;

    // A case converts to its message: ControlMessage m = ControlMessage::ResetMeters{};
    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ControlMessage(Case&& value) : value_(std::forward<Case>(value)) {}  // NOLINT(google-explicit-constructor)

    static ControlMessage startTestTone(double freqHz, double levelDBFS, double maxDurationS) {
        return StartTestTone{freqHz, levelDBFS, maxDurationS};
    }
    static ControlMessage sourceName(std::string name) { return SourceName{std::move(name)}; }
    static ControlMessage stopTestTone() { return StopTestTone{}; }
    static ControlMessage testToneStarted() { return TestToneStarted{}; }
    static ControlMessage testToneStopped() { return TestToneStopped{}; }
    static ControlMessage resetMeters() { return ResetMeters{}; }

    const Value& value() const { return value_; }
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value_); }
    template <class Case>
    bool is() const { return std::holds_alternative<Case>(value_); }
    // The case name as it appears in JSON ("startTestTone", …).
    const char* caseName() const;

    // Same case, equal associated values.
    bool operator==(const ControlMessage&) const = default;

    // The JSON form; none when a number is not finite (JSON cannot hold it).
    std::optional<json::Json> toJson() const;
    // Reads the JSON form. The top level must be an object with exactly one
    // member named after a case (other members are ignored), whose value is
    // an object holding that case's values (unknown members ignored).
    static Decoded fromJson(const json::Json& document);

    // The framed message, or none when it cannot be written as JSON (a
    // non-finite number, a name that is not valid UTF-8). No size limit is
    // applied when writing.
    std::optional<std::vector<std::uint8_t>> encodeToWire() const;

    // Examines the start of `bytes` without consuming anything; the caller
    // drops consumedBytes after ok. A length over maxPayloadBytes is refused
    // from the header alone, before the payload arrives.
    static ParseResult parse(std::span<const std::uint8_t> bytes);

private:
    Value value_;
};

// What parse() found at the start of a buffer.
struct ControlMessage::ParseResult {
    enum class Outcome {
        ok,            // a whole message, which took consumedBytes bytes
        needMore,      // may start a message, incomplete
        notControl,    // does not start with the control magic
        framingError,  // a control frame too large, or whose payload is not a message
    };
    Outcome outcome = Outcome::needMore;
    std::optional<ControlMessage> message;  // with ok only
    std::int64_t consumedBytes = 0;         // with ok only

    static ParseResult ok(ControlMessage message, std::int64_t consumedBytes) {
        return {Outcome::ok, std::move(message), consumedBytes};
    }
    static ParseResult needMore() { return {Outcome::needMore, std::nullopt, 0}; }
    static ParseResult notControl() { return {Outcome::notControl, std::nullopt, 0}; }
    static ParseResult framingError() { return {Outcome::framingError, std::nullopt, 0}; }
    bool operator==(const ParseResult&) const = default;
};

// A decoded payload, or the reason it is not a message.
struct ControlMessage::Decoded {
    std::optional<ControlMessage> message;
    std::string errorDescription;  // empty when there is a message
};

}  // namespace zorva
