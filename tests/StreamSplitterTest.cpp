/*
 * Checks that a byte stream of control messages and audio frames is split into the same items
 * however the reads cut it. The feed helper appends the stream in chunks, drains the splitter
 * after each and returns an Outcome, which the tests compare with a written expectation or with
 * that of a single read. Drained items are copied, because audio samples are only lent until the
 * next append. The tests also fix the accepted limits, what stays buffered while an item is
 * incomplete and the fact that the first error ends the stream.
 */
#include "core/StreamSplitter.h"

#include <algorithm>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "StreamTestSupport.h"

namespace zorva {
namespace {

using test::audioFrame;
using test::Bytes;
using test::concat;
using test::wire;
using Error = StreamSplitter::Error;

// What the splitter handed out, copied so that it outlives the splitter's buffer.
struct Frame {
    AudioFrameHeader header;
    Bytes samples;
    bool operator==(const Frame&) const = default;
};
using Seen = std::variant<ControlMessage, Frame, Error>;

// Serves failure messages only; the comparisons themselves use the items' own equality.
std::string describe(const Seen& item) {
    if (const auto* m = std::get_if<ControlMessage>(&item)) return std::string("message ") + m->caseName();
    if (const auto* f = std::get_if<Frame>(&item))
        return "frame " + std::to_string(f->header.frameCount) + "x" + std::to_string(f->header.channels);
    return "error " + std::to_string(int(std::get<Error>(item)));
}

void drainInto(StreamSplitter& splitter, std::vector<Seen>& seen) {
    // Ends when the splitter needs more bytes. It also ends after an error, since an error is
    // handed out once and next() then returns nothing.
    while (auto item = splitter.next()) {
        if (const auto* m = std::get_if<ControlMessage>(&*item)) seen.emplace_back(*m);
        else if (const auto* f = std::get_if<StreamSplitter::AudioFrame>(&*item))
            seen.emplace_back(Frame{f->header, Bytes(f->samples.begin(), f->samples.end())});
        else seen.emplace_back(std::get<Error>(*item));
    }
}

// Equality covers the order of the items, the bytes still waiting and the failure state, so a run
// that yields the right items but holds on to extra bytes still differs.
struct Outcome {
    std::vector<Seen> items;
    std::size_t buffered = 0;
    bool failed = false;
    bool operator==(const Outcome&) const = default;
};

// Feeds the bytes in chunks that end at the given offsets (and at the end),
// draining after each.
Outcome feed(const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    StreamSplitter splitter;
    Outcome outcome;
    std::size_t at = 0;
    // The cuts are expected in ascending order. One beyond the end is clamped, and one before the
    // current position is skipped. A cut at the current position appends an empty span, so empty
    // reads are exercised too.
    auto ends = cuts;
    ends.push_back(bytes.size());
    for (std::size_t end : ends) {
        end = std::min(end, bytes.size());
        if (end < at) continue;
        splitter.append(std::span<const std::uint8_t>(bytes.data() + at, end - at));
        drainInto(splitter, outcome.items);
        at = end;
    }
    // Counts only bytes not yet handed out. In the case of a name message followed by a truncated
    // frame, it equals the size of the truncated frame alone, although both came in one append.
    outcome.buffered = splitter.bufferedBytes();
    outcome.failed = splitter.hasFailed();
    return outcome;
}

// The header of a control frame declaring `length` bytes of payload.
Bytes controlHeader(std::uint32_t length) {
    // Four bytes of magic and four of length, 8 in all. The length counts the payload only, not
    // this header.
    Bytes bytes(ControlMessage::magicBytes.begin(), ControlMessage::magicBytes.end());
    appendLE(bytes, length);
    return bytes;
}

Bytes audioHeader(std::uint32_t rate, std::uint16_t channels, std::uint16_t frames) {
    Bytes bytes;
    AudioFrameHeader{rate, channels, frames, 9}.write(bytes);
    return bytes;
}

// A sourceName message whose JSON payload is padded with spaces to exactly `length` bytes.
Bytes paddedNameMessage(std::uint32_t length) {
    std::string json = R"({"sourceName":{"name":"padded"}})";
    // Trailing spaces are valid JSON whitespace, so the message still parses. A length shorter
    // than the text would cut it off instead.
    json.resize(length, ' ');
    Bytes bytes = controlHeader(length);
    bytes.insert(bytes.end(), json.begin(), json.end());
    return bytes;
}

Frame frameOf(const Bytes& bytes) {
    // Needs the bytes of exactly one well-formed frame: the parsed header is dereferenced
    // unchecked, and everything after it is taken as samples.
    return {*AudioFrameHeader::parse(bytes), Bytes(bytes.begin() + AudioFrameHeader::headerSize, bytes.end())};
}

TEST(StreamSplitterTest, SplitsEveryStreamTheSameWayWhereverTheReadsEnd) {
    const Bytes name = wire(ControlMessage::sourceName("Desk"));
    const Bytes reset = wire(ControlMessage::resetMeters());
    const Bytes stereo = audioFrame(48000, 2, 3, 0);
    const Bytes mono = audioFrame(44100, 1, 5, 100);
    Bytes truncated = audioFrame(48000, 2, 64, 0);
    truncated.pop_back();
    const Bytes largest = audioFrame(384000, 8, 16384, 0, [](std::uint32_t c, std::uint64_t f) { return float(c) - float(f % 3); });
    // The declared length matches the five payload bytes, so the error must come from the content
    // and not from the count.
    Bytes notMessage = controlHeader(5);
    notMessage.insert(notMessage.end(), {'{', '"', 'x', '"', '}'});

    struct Case {
        const char* name;
        Bytes bytes;
        Outcome expected;
    };
    // Many cases sit in pairs around a limit. Fifteen unknown bytes wait while sixteen fail,
    // because an audio header takes 16 bytes. A control length of 65536 waits for its payload,
    // while 65537 fails from the header alone. Each expected outcome lists the items, the bytes
    // left waiting and whether the splitter failed; every failed case leaves 0 bytes.
    const Case cases[] = {
        {"messages and frames in stream order", concat({name, stereo, reset, mono, reset}),
         {{ControlMessage::sourceName("Desk"), frameOf(stereo), ControlMessage::resetMeters(), frameOf(mono),
           ControlMessage::resetMeters()},
          0,
          false}},
        {"a frame missing its last byte waits", concat({name, truncated}),
         {{ControlMessage::sourceName("Desk")}, truncated.size(), false}},
        {"a header cut short waits", Bytes(stereo.begin(), stereo.begin() + 15), {{}, 15, false}},
        {"three bytes of a control magic wait", {0x5A, 0x56, 0x43}, {{}, 3, false}},
        {"a control magic alone waits", controlHeader(18), {{}, 8, false}},
        {"fifteen unknown bytes wait", Bytes(15, 0x41), {{}, 15, false}},
        {"sixteen unknown bytes are a framing error", Bytes(16, 0x41), {{Error::audioFraming}, 0, true}},
        {"a magic differing in its third byte is not audio either",
         concat({Bytes{0x5A, 0x56, 0x58, 0x46}, Bytes(12, 0)}),
         {{Error::audioFraming}, 0, true}},
        {"garbage after a message", concat({name, Bytes(16, 0xFF)}),
         {{ControlMessage::sourceName("Desk"), Error::audioFraming}, 0, true}},
        {"the audio magic with zero fields", audioHeader(0, 0, 0), {{Error::frameDimensions}, 0, true}},
        {"zero frames", audioHeader(48000, 2, 0), {{Error::frameDimensions}, 0, true}},
        {"nine channels", audioHeader(48000, 9, 1024), {{Error::frameDimensions}, 0, true}},
        {"16385 frames", audioHeader(48000, 2, 16385), {{Error::frameDimensions}, 0, true}},
        {"7999 Hz", audioHeader(7999, 2, 1024), {{Error::frameDimensions}, 0, true}},
        {"the largest plausible frame", largest, {{frameOf(largest)}, 0, false}},
        {"a control length at the limit waits for its payload", concat({controlHeader(65536), Bytes(100, ' ')}),
         {{}, 108, false}},
        {"a control length at the limit", concat({paddedNameMessage(65536), reset}),
         {{ControlMessage::sourceName("padded"), ControlMessage::resetMeters()}, 0, false}},
        {"a control length one beyond the limit fails from the header", controlHeader(65537),
         {{Error::controlFraming}, 0, true}},
        {"a control length near 4 GiB", controlHeader(0xFFFFFFF0u), {{Error::controlFraming}, 0, true}},
        {"a zero-length control payload", controlHeader(0), {{Error::controlFraming}, 0, true}},
        {"a control payload that is not a message", notMessage, {{Error::controlFraming}, 0, true}},
        {"nothing after an error", concat({Bytes(16, 0x41), name, stereo}), {{Error::audioFraming}, 0, true}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = feed(c.bytes, {});
        EXPECT_EQ(whole, c.expected) << (whole.items.empty() ? "nothing" : describe(whole.items.back()));
        // Every split point for short streams; a spread of them otherwise.
        const std::size_t step = c.bytes.size() <= 4096 ? 1 : c.bytes.size() / 97;
        for (std::size_t cut = 0; cut <= c.bytes.size(); cut += step) ASSERT_EQ(feed(c.bytes, {cut}), c.expected) << cut;
        std::vector<std::size_t> everyByte;
        // The largest frame has 8 * 16384 samples, far over this bound, so its cut list stays
        // empty and it is fed whole once more. The padded message is still fed byte by byte.
        if (c.bytes.size() <= 70000)
            for (std::size_t i = 1; i < c.bytes.size(); ++i) everyByte.push_back(i);
        EXPECT_EQ(feed(c.bytes, everyByte), c.expected) << "one byte at a time";
    }
}

// A fault ends the stream for good: there is no marker to find the next item
// by, so nothing later is trusted, and nothing more is held.
TEST(StreamSplitterTest, AfterAnErrorNothingMoreComesOutOrIsKept) {
    StreamSplitter splitter;
    // Beyond the 65536 limit, so the header is enough for the error and no payload is needed.
    const Bytes bad = controlHeader(70000);
    splitter.append(bad);
    const auto first = splitter.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<Error>(*first), Error::controlFraming);
    // Valid bytes arriving in a later append, unlike the table's case where they share one append
    // with the fault. They must be dropped on arrival, not merely left unread.
    splitter.append(wire(ControlMessage::resetMeters()));
    EXPECT_FALSE(splitter.next());
    EXPECT_TRUE(splitter.hasFailed());
    EXPECT_EQ(splitter.bufferedBytes(), 0u);
}

// Handed-out bytes are let go at the next append: after many items the
// splitter holds only what is incomplete.
TEST(StreamSplitterTest, HoldsOnlyTheIncompleteRest) {
    StreamSplitter splitter;
    const Bytes frame = audioFrame(48000, 2, 1024, 0);
    std::vector<Seen> seen;
    // The first append of each round brings an incomplete frame while the previous one has already
    // been handed out; the splitter must drop the old frame yet keep these 1000 bytes for the
    // second append to complete.
    for (int i = 0; i < 200; ++i) {
        splitter.append(std::span<const std::uint8_t>(frame.data(), 1000));
        splitter.append(std::span<const std::uint8_t>(frame.data() + 1000, frame.size() - 1000));
        drainInto(splitter, seen);
    }
    EXPECT_EQ(seen.size(), 200u);
    splitter.append(std::span<const std::uint8_t>(frame.data(), 10));
    EXPECT_EQ(splitter.bufferedBytes(), 10u);
}

// Random streams of valid items, some corrupted, read in random chunk sizes:
// whatever the input, the splitter hands out the same items as for one read,
// never more than the bytes it was given, and keeps nothing after a fault.
TEST(StreamSplitterTest, RandomStreamsSplitAlikeInAnyChunks) {
    // A fixed seed, so a failing round can be run again with the same standard library.
    std::mt19937 rng(20261214);
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 300; ++round) {
        Bytes stream;
        // At least one item, and each adds at least one byte, so the stream is never empty and the
        // index for the flipped byte is always in range. The flip uses a nonzero mask, so it
        // really changes the byte.
        const int items = uniform(1, 8);
        for (int i = 0; i < items; ++i) {
            switch (uniform(0, 3)) {
                case 0: stream = concat({stream, wire(ControlMessage::resetMeters())}); break;
                case 1: stream = concat({stream, wire(ControlMessage::sourceName(std::string(std::size_t(uniform(0, 40)), 'n')))}); break;
                // Rate, channels and frame count all stay within the accepted limits, so faults
                // come only from noise or from the flipped byte.
                case 2:
                    stream = concat({stream, audioFrame(std::uint32_t(uniform(8000, 96000)), std::uint16_t(uniform(1, 8)),
                                                        std::uint16_t(uniform(1, 300)), 0)});
                    break;
                default: {
                    // May be shorter than a magic; the copy below is bounded by the noise length
                    // and then writes only part of one.
                    Bytes noise(std::size_t(uniform(1, 40)));
                    for (auto& b : noise) b = std::uint8_t(uniform(0, 255));
                    // Sometimes noise wearing a magic, so that headers with wild fields are read too.
                    if (uniform(0, 1)) std::copy_n(uniform(0, 1) ? "ZVAF" : "ZVCM", std::min<std::size_t>(4, noise.size()), noise.begin());
                    stream = concat({stream, noise});
                }
            }
        }
        // Now and then a flipped byte anywhere.
        if (uniform(0, 2) == 0) stream[std::size_t(uniform(0, int(stream.size()) - 1))] ^= std::uint8_t(uniform(1, 255));

        std::vector<std::size_t> cuts;
        // The first cut is 0, so each chunked run begins with an empty read. Steps of up to 700
        // bytes can end inside a header or span several small items.
        for (std::size_t at = 0; at < stream.size(); at += std::size_t(uniform(1, 700))) cuts.push_back(at);
        const auto whole = feed(stream, {});
        const auto chunked = feed(stream, cuts);
        ASSERT_EQ(chunked, whole) << "round " << round;
        // Counts only audio frames, at 16 header bytes plus samples each. Control messages are
        // left out, which is why the sum is checked as an upper bound and not for equality with
        // the stream size.
        std::size_t handedOut = 0;
        for (const auto& item : whole.items) {
            if (const auto* f = std::get_if<Frame>(&item)) handedOut += 16 + f->samples.size();
        }
        EXPECT_LE(handedOut + whole.buffered, stream.size());
        if (whole.failed) {
            EXPECT_EQ(whole.buffered, 0u);
        }
    }
}

}  // namespace
}  // namespace zorva
