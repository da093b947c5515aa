#include "core/ControlMessage.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/AudioFrame.h"

namespace zorva {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = ControlMessage::ParseResult::Outcome;

// A control frame around any payload text, with the length it declares.
Bytes frame(const std::string& payload, std::optional<std::uint32_t> declaredLength = std::nullopt) {
    Bytes bytes = {0x5A, 0x56, 0x43, 0x4D};
    appendLE(bytes, declaredLength.value_or(std::uint32_t(payload.size())));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::string outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok: return "ok";
        case Outcome::needMore: return "needMore";
        case Outcome::notControl: return "notControl";
        case Outcome::framingError: return "framingError";
    }
    return "?";
}

TEST(ControlMessageTest, EncodeToWireFramesCompactJson) {
    const auto wire = ControlMessage::resetMeters().encodeToWire();
    ASSERT_TRUE(wire);
    Bytes expected = {0x5A, 0x56, 0x43, 0x4D, 0x12, 0x00, 0x00, 0x00};
    const std::string json = R"({"resetMeters":{}})";
    expected.insert(expected.end(), json.begin(), json.end());
    EXPECT_EQ(*wire, expected);

    const auto tone = ControlMessage::startTestTone(1000, -20.5, 3).encodeToWire();
    ASSERT_TRUE(tone);
    EXPECT_EQ(std::string(tone->begin() + 8, tone->end()),
              R"({"startTestTone":{"freqHz":1000.0,"levelDBFS":-20.5,"maxDurationS":3.0}})");
}

TEST(ControlMessageTest, EveryCaseSurvivesTheWire) {
    const ControlMessage cases[] = {
        ControlMessage::startTestTone(997.0, -18.0, 2.5),
        ControlMessage::startTestTone(0.1, -0.0001, 1e9),
        ControlMessage::sourceName("Desk \"A\" — Mix\n"),
        ControlMessage::sourceName(""),
        ControlMessage::stopTestTone(),
        ControlMessage::testToneStarted(),
        ControlMessage::testToneStopped(),
        ControlMessage::resetMeters(),
    };
    for (const auto& message : cases) {
        SCOPED_TRACE(message.caseName());
        const auto wire = message.encodeToWire();
        ASSERT_TRUE(wire);
        const auto result = ControlMessage::parse(*wire);
        ASSERT_EQ(result.outcome, Outcome::ok);
        EXPECT_EQ(*result.message, message);
        EXPECT_EQ(result.consumedBytes, std::int64_t(wire->size()));
    }
}

TEST(ControlMessageTest, EncodingRefusesWhatJsonCannotHold) {
    EXPECT_FALSE(ControlMessage::startTestTone(std::numeric_limits<double>::quiet_NaN(), -20, 1).encodeToWire());
    EXPECT_FALSE(ControlMessage::startTestTone(1000, -std::numeric_limits<double>::infinity(), 1).encodeToWire());
    EXPECT_FALSE(ControlMessage::sourceName(std::string("bad \xFF utf-8")).encodeToWire());
}

TEST(ControlMessageTest, ParseOutcomesFromTheFrameHeader) {
    struct Case {
        const char* name;
        Bytes bytes;
        Outcome outcome;
    };
    const Bytes magic = {0x5A, 0x56, 0x43, 0x4D};
    Bytes fullLength = frame("", 65536);
    Bytes overLength = frame("", 65537);
    Bytes hugeLength = frame("", 0xFFFFFFFFu);
    Bytes incomplete = frame(R"({"resetMeters":{}})");
    incomplete.pop_back();
    const Case cases[] = {
        {"empty", {}, Outcome::needMore},
        {"three bytes, whatever they hold", {0x5A, 0x56, 0x58}, Outcome::needMore},
        {"third byte differs", {0x5A, 0x56, 0x58, 0x00}, Outcome::notControl},
        {"audio frame magic", {0x5A, 0x56, 0x41, 0x46, 0, 0, 0, 0}, Outcome::notControl},
        {"magic alone", magic, Outcome::needMore},
        {"magic and three length bytes", {0x5A, 0x56, 0x43, 0x4D, 1, 0, 0}, Outcome::needMore},
        {"length 65536, payload missing", fullLength, Outcome::needMore},
        {"length 65537", overLength, Outcome::framingError},
        {"length 2^32 - 1", hugeLength, Outcome::framingError},
        {"length 0", frame(""), Outcome::framingError},
        {"payload incomplete", incomplete, Outcome::needMore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeName(ControlMessage::parse(c.bytes).outcome), outcomeName(c.outcome));
    }
}

TEST(ControlMessageTest, ALengthOfExactlyTheLimitIsAccepted) {
    const std::string name(65536 - std::string(R"({"sourceName":{"name":""}})").size(), 'x');
    const std::string payload = R"({"sourceName":{"name":")" + name + R"("}})";
    ASSERT_EQ(payload.size(), 65536u);
    const auto result = ControlMessage::parse(frame(payload));
    ASSERT_EQ(result.outcome, Outcome::ok);
    EXPECT_EQ(*result.message, ControlMessage::sourceName(name));
}

TEST(ControlMessageTest, PayloadDecoding) {
    struct Case {
        const char* payload;
        std::optional<ControlMessage> expected;  // none: framing error
    };
    const Case cases[] = {
        {R"({"resetMeters":{},"extra":1})", ControlMessage::resetMeters()},
        {R"(  { "stopTestTone" : { "ignored" : [1, 2] } } )", ControlMessage::stopTestTone()},
        {R"({"startTestTone":{"maxDurationS":2,"levelDBFS":-20,"freqHz":1000}})",
         ControlMessage::startTestTone(1000, -20, 2)},
        {R"({"sourceName":{"name":"Studio","id":7}})", ControlMessage::sourceName("Studio")},
        {R"({"resetMeters":{},"stopTestTone":{}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"unknown":{}})", std::nullopt},
        {R"({"resetMeters":null})", std::nullopt},
        {R"({"resetMeters":[]})", std::nullopt},
        {R"({"startTestTone":{"freqHz":1000,"levelDBFS":-20}})", std::nullopt},
        {R"({"startTestTone":{"freqHz":"1000","levelDBFS":-20,"maxDurationS":1}})", std::nullopt},
        {R"({"startTestTone":{"freqHz":true,"levelDBFS":-20,"maxDurationS":1}})", std::nullopt},
        {R"({"startTestTone":{"freqHz":1e999,"levelDBFS":-20,"maxDurationS":1}})", std::nullopt},
        {R"({"sourceName":{"name":42}})", std::nullopt},
        {R"({"sourceName":{}})", std::nullopt},
        {R"(["resetMeters"])", std::nullopt},
        {R"("resetMeters")", std::nullopt},
        {R"({"resetMeters":{})", std::nullopt},
        {"\xFF\xFE", std::nullopt},
        {R"({"sourceName":{"name":"\uD800"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto result = ControlMessage::parse(frame(c.payload));
        if (c.expected) {
            ASSERT_EQ(outcomeName(result.outcome), "ok");
            EXPECT_EQ(*result.message, *c.expected);
        } else {
            EXPECT_EQ(outcomeName(result.outcome), "framingError");
        }
    }
}

TEST(ControlMessageTest, DeeplyNestedPayloadFailsCleanly) {
    std::string payload = R"({"resetMeters":)";
    payload += std::string(30000, '[') + std::string(30000, ']') + "}";
    EXPECT_EQ(outcomeName(ControlMessage::parse(frame(payload)).outcome), "framingError");
}

TEST(ControlMessageTest, DecoderExplainsAWrongNumberOfCases) {
    for (const char* text : {R"({})", R"({"resetMeters":{},"testToneStarted":{}})", R"({"other":{}})"}) {
        SCOPED_TRACE(text);
        const auto decoded = ControlMessage::fromJson(*json::parse(text));
        EXPECT_FALSE(decoded.message);
        EXPECT_EQ(decoded.errorDescription, "Invalid number of keys found, expected one.");
    }
    const auto decoded = ControlMessage::fromJson(*json::parse(R"({"testToneStopped":{}})"));
    ASSERT_TRUE(decoded.message);
    EXPECT_TRUE(decoded.errorDescription.empty());
}

TEST(ControlMessageTest, BackToBackMessagesParseOneAtATime) {
    Bytes stream = *ControlMessage::sourceName("A").encodeToWire();
    const std::size_t first = stream.size();
    const Bytes second = *ControlMessage::resetMeters().encodeToWire();
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), {0x5A, 0x56});  // the start of a third

    const auto a = ControlMessage::parse(stream);
    ASSERT_EQ(a.outcome, Outcome::ok);
    EXPECT_EQ(*a.message, ControlMessage::sourceName("A"));
    EXPECT_EQ(a.consumedBytes, std::int64_t(first));
    EXPECT_EQ(stream.size(), first + second.size() + 2);  // parse consumes nothing

    const auto rest = std::span<const std::uint8_t>(stream).subspan(first);
    const auto b = ControlMessage::parse(rest);
    ASSERT_EQ(b.outcome, Outcome::ok);
    EXPECT_EQ(*b.message, ControlMessage::resetMeters());
    EXPECT_EQ(outcomeName(ControlMessage::parse(rest.subspan(std::size_t(b.consumedBytes))).outcome), "needMore");
}

TEST(ControlMessageTest, EqualityIsCaseAndValues) {
    EXPECT_EQ(ControlMessage::startTestTone(1, 2, 3), ControlMessage::startTestTone(1, 2, 3));
    EXPECT_NE(ControlMessage::startTestTone(1, 2, 3), ControlMessage::startTestTone(1, 2, 4));
    EXPECT_NE(ControlMessage::sourceName("a"), ControlMessage::sourceName("A"));
    EXPECT_NE(ControlMessage::testToneStarted(), ControlMessage::testToneStopped());
}

}  // namespace
}  // namespace zorva
