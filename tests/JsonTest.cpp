// The strict JSON reader: one value and nothing after it, bounded size and
// nesting, numbers a double can hold. Every reader of outside JSON goes
// through it: host state blocks, the preferences file, control messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ControlMessage.h"
#include "embedded/PersistedState.h"
#include "platform/Json.h"

using namespace zorva;

namespace {

const std::string nul(1, '\0');

std::vector<std::uint8_t> frame(const std::string& payload) {
    std::vector<std::uint8_t> bytes(ControlMessage::magicBytes.begin(), ControlMessage::magicBytes.end());
    const auto length = std::uint32_t(payload.size());
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(std::uint8_t(length >> shift));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

}  // namespace

TEST(JsonTest, AcceptsOneValueAndNothingButWhiteSpaceAfterIt) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"object", R"({"a":1})", true},
        {"white space around", " \t\n{\"a\":1} \r\n", true},
        {"an escaped NUL inside a string", R"({"a":"x\u0000y"})", true},
        {"NUL after the value", R"({"a":1})" + nul, false},
        {"NUL then junk", R"({"a":1})" + nul + "junk", false},
        {"NUL then a second object", R"({"a":1})" + nul + R"({"b":2})", false},
        {"NUL in white space before the value", nul + R"({"a":1})", false},
        {"raw NUL inside a string", "{\"a\":\"x" + nul + "y\"}", false},
        {"junk after the value", R"({"a":1} junk)", false},
        {"a second value", R"({"a":1}{"b":2})", false},
        {"a number then junk", "12abc", false},
        {"empty", "", false},
        {"only white space", "  \n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(json::parse(c.text).has_value(), c.valid);
    }
}

TEST(JsonTest, DeepOrHugeInputFailsCleanly) {
    const json::ParseLimits limits{.maxBytes = 1 << 16, .maxDepth = 8};
    auto nested = [](int depth) { return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']'); };
    EXPECT_TRUE(json::parse(nested(8), limits).has_value());
    EXPECT_FALSE(json::parse(nested(9), limits).has_value());
    // Far deeper than any stack could recurse, and unbalanced: refused
    // before anything is built.
    EXPECT_FALSE(json::parse(std::string(1 << 20, '['), {.maxBytes = 1 << 21, .maxDepth = 64}).has_value());
    EXPECT_FALSE(json::parse(std::string(1 << 20, '{'), {.maxBytes = 1 << 21, .maxDepth = 64}).has_value());
    // Brackets inside strings do not count.
    EXPECT_TRUE(json::parse("[\"" + std::string(100, '[') + "\"]", limits).has_value());
    // One byte over the size limit fails, however good the text.
    const std::string big = "[\"" + std::string((1 << 16) - 4, 'x') + "\"]";
    ASSERT_EQ(big.size(), std::size_t(1 << 16));
    EXPECT_TRUE(json::parse(big, limits).has_value());
    EXPECT_FALSE(json::parse(big + " ", limits).has_value());
    // A number beyond any double, and words JSON does not have.
    for (const char* text : {"[1e400]", "[-1e400]", "[NaN]", "[Infinity]", "[-Infinity]"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(json::parse(text).has_value());
    }
}

TEST(JsonTest, EveryReaderOfOutsideJsonRefusesTrailingBytes) {
    // A host state block: decoded whole or not at all.
    PersistedState state;
    state.config.nFFT = 4096;
    const std::string block = *encodePersistedState(state);
    EXPECT_TRUE(decodePersistedState(block).has_value());
    EXPECT_FALSE(decodePersistedState(block + nul + "junk").has_value());
    EXPECT_FALSE(decodePersistedState(block + nul).has_value());
    EXPECT_FALSE(decodePersistedState(block + "x").has_value());

    // A control message: the frame's payload must be one message exactly.
    const std::string message = R"({"resetMeters":{}})";
    EXPECT_EQ(ControlMessage::parse(frame(message)).outcome, ControlMessage::ParseResult::Outcome::ok);
    EXPECT_EQ(ControlMessage::parse(frame(message + nul + "junk")).outcome,
              ControlMessage::ParseResult::Outcome::framingError);
    EXPECT_EQ(ControlMessage::parse(frame(message + nul)).outcome, ControlMessage::ParseResult::Outcome::framingError);

    // The preferences file: see UserDefaultsTest (kept aside as corrupt).
}
