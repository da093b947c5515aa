/*
 * Converts control messages between a variant, a JSON document and framed bytes. Sending goes
 * through toJson to compact text, which encodeToWire puts behind magic and length; receiving runs
 * the other way, from parse through fromJson to decodeCase. The variant index links both
 * directions, choosing the name on output and the decoder on input. Failures come back as values:
 * empty optionals, a description or a parse outcome.
 */
#include "core/ControlMessage.h"

#include <string_view>

#include "core/AudioFrame.h"

namespace zorva {

namespace {

using json::Json;

// Looked up by variant index, so the order must match both the alternatives of Value and the case
// labels in decodeCase. The assertion below compares only the counts and would not notice two
// swapped names.
constexpr std::string_view caseNames[] = {"startTestTone",   "sourceName",      "stopTestTone",
                                          "testToneStarted", "testToneStopped", "resetMeters"};
static_assert(std::size(caseNames) == std::variant_size_v<ControlMessage::Value>);

ControlMessage::Decoded failure(std::string description) { return {std::nullopt, std::move(description)}; }

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// A number member of a case's values; integers count as numbers.
std::optional<double> numberMember(const Json& values, std::string_view key, std::string& error) {
    const Json* member = json::member(values, key);
    if (!member) {
        error = "No value associated with key " + quoted(key) + ".";
        return std::nullopt;
    }
    auto number = json::toDouble(*member);
    if (!number) error = "Expected a number for key " + quoted(key) + ".";
    return number;
}

ControlMessage::Decoded decodeCase(std::size_t index, const Json& values) {
    // The index comes from the name search in fromJson and is below six, so default stands for 5,
    // resetMeters. The cases without values ignore the members of their object.
    switch (index) {
        case 0: {
            std::string error;
            // Members are read one at a time, so the error names the first one that is missing or
            // mistyped.
            const auto freqHz = numberMember(values, "freqHz", error);
            if (!freqHz) return failure(error);
            const auto levelDBFS = numberMember(values, "levelDBFS", error);
            if (!levelDBFS) return failure(error);
            const auto maxDurationS = numberMember(values, "maxDurationS", error);
            if (!maxDurationS) return failure(error);
            return {ControlMessage::startTestTone(*freqHz, *levelDBFS, *maxDurationS), {}};
        }
        case 1: {
            const Json* member = json::member(values, "name");
            if (!member) return failure("No value associated with key \"name\".");
            auto name = json::toString(*member);
            if (!name) return failure("Expected a string for key \"name\".");
            return {ControlMessage::sourceName(std::move(*name)), {}};
        }
        case 2: return {ControlMessage::stopTestTone(), {}};
        case 3: return {ControlMessage::testToneStarted(), {}};
        case 4: return {ControlMessage::testToneStopped(), {}};
        default: return {ControlMessage::resetMeters(), {}};
    }
}

}  // namespace

// The views are made from string literals, so data() ends in a terminating zero and outlives the
// message.
const char* ControlMessage::caseName() const { return caseNames[value_.index()].data(); }

std::optional<json::Json> ControlMessage::toJson() const {
    // Stays an empty object for a case without values, which gives {"stopTestTone":{}}.
    Json values = Json::object();
    if (const auto* tone = as<StartTestTone>()) {
        values["freqHz"] = tone->freqHz;
        values["levelDBFS"] = tone->levelDBFS;
        values["maxDurationS"] = tone->maxDurationS;
    } else if (const auto* source = as<SourceName>()) {
        values["name"] = source->name;
    }
    Json document = Json::object();
    document[std::string(caseName())] = std::move(values);
    // Refused here rather than when written, so that no caller sends a
    // document the peer cannot read.
    if (!json::dumpCompact(document)) return std::nullopt;
    return document;
}

ControlMessage::Decoded ControlMessage::fromJson(const json::Json& document) {
    if (!document.is_object()) return failure("Expected a JSON object at the top level.");
    std::size_t found = 0;
    std::size_t index = 0;
    const Json* values = nullptr;
    for (std::size_t i = 0; i < std::size(caseNames); ++i) {
        if (const Json* member = json::member(document, caseNames[i])) {
            ++found;
            index = i;
            values = member;
        }
    }
    // Only known names were counted: an extra unknown member does no harm, while stopTestTone
    // beside resetMeters counts 2 and fails. A count of one also guarantees that values is not
    // null below.
    if (found != 1) return failure("Invalid number of keys found, expected one.");
    if (!values->is_object()) return failure("Expected an object for key " + quoted(caseNames[index]) + ".");
    return decodeCase(index, *values);
}

std::optional<std::vector<std::uint8_t>> ControlMessage::encodeToWire() const {
    const auto document = toJson();
    if (!document) return std::nullopt;
    const auto text = json::dumpCompact(*document);
    // The bound here is what the four-byte length field can express.
    if (!text || text->size() > 0xFFFFFFFFu) return std::nullopt;
    std::vector<std::uint8_t> wire;
    wire.reserve(text->size() + frameHeaderSize);
    wire.insert(wire.end(), magicBytes.begin(), magicBytes.end());
    appendLE(wire, std::uint32_t(text->size()));
    wire.insert(wire.end(), text->begin(), text->end());
    return wire;
}

ControlMessage::ParseResult ControlMessage::parse(std::span<const std::uint8_t> bytes) {
    // Fewer than four bytes give needMore even if the first already differs from the magic, so
    // notControl is a verdict on a complete magic.
    if (bytes.size() < magicBytes.size()) return ParseResult::needMore();
    for (std::size_t i = 0; i < magicBytes.size(); ++i)
        if (bytes[i] != magicBytes[i]) return ParseResult::notControl();
    if (bytes.size() < frameHeaderSize) return ParseResult::needMore();
    const std::uint32_t length = *readLEUInt32(bytes, 4);
    // Decided from the header alone: a peer cannot make us wait for (or
    // buffer) a payload we would refuse anyway.
    if (length > maxPayloadBytes) return ParseResult::framingError();
    // The header check above keeps this subtraction from wrapping. With a length of 20, a buffer
    // of 27 bytes has to wait and one of 28 goes on.
    if (bytes.size() - frameHeaderSize < length) return ParseResult::needMore();
    const auto payload = bytes.subspan(frameHeaderSize, length);
    const auto document = json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!document) return ParseResult::framingError();
    // The description of the error is dropped here; the caller learns only that the frame is bad.
    auto decoded = fromJson(*document);
    if (!decoded.message) return ParseResult::framingError();
    // Header and payload together: {"sourceName":{"name":"Desk"}} is 30 bytes of text, so 38 are
    // consumed. Bytes beyond that belong to whatever follows.
    return ParseResult::ok(std::move(*decoded.message), std::int64_t(frameHeaderSize + length));
}

}  // namespace zorva
