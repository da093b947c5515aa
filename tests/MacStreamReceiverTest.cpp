/*
 * Drives a MacStreamReceiver over loopback TCP and checks what comes out: assembled buffers,
 * control messages, published state and connection errors. A TestPeer plays the sending side, and
 * the fixture's handlers copy everything the receiver delivers into collections that the test
 * thread reads. Most tests follow one path: connect, send bytes ending in a numbered marker
 * message, wait until the marker has been handled, then compare. Published properties are read or
 * awaited separately, because they are updated through the main loop and may trail the handlers.
 * Pacing tests replace the system clock with a manual one, so timer deliveries depend on explicit
 * advances.
 */
#include "core/MacStreamReceiver.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StreamTestSupport.h"
#include "TestSupport.h"

#include "core/AudioFrame.h"
#include "core/ControlMessage.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"

namespace zorva {
namespace {

using namespace std::chrono_literals;
using test::audioFrame;
using test::Bytes;
using test::Child;
using test::Collected;
using test::concat;
using test::spawn;
using test::TestPeer;
using test::testSample;
using test::wire;

constexpr double kTimeout = test::kStreamTimeout;

// --- Reading the receiver's published state (main loop) ---

using test::onMain;

// Conditions may be tried many times before they hold, so they should only read state and never
// change it.
template <class F>
bool eventually(F condition, double timeoutSeconds = kTimeout) {
    return test::eventually(condition, timeoutSeconds);
}

// A buffer reduced to what the tests compare: format and samples.
struct BufferCopy {
    double sampleRate = 0;
    std::uint32_t frames = 0;
    std::vector<std::vector<float>> channels;
    // The comparison is exact, sample by sample, so it suits samples that are passed through or
    // scaled identically. A buffer containing NaN would not even equal itself.
    bool operator==(const BufferCopy&) const = default;
};

// Takes a deep copy inside the handler, so later comparisons depend neither on the buffer's
// lifetime nor on what happens to its storage.
BufferCopy copyOf(const PcmBuffer& buffer) {
    BufferCopy copy{buffer.sampleRate(), buffer.frameLength(), {}};
    for (std::uint32_t c = 0; c < buffer.channelCount(); ++c)
        copy.channels.emplace_back(buffer.channelData(c), buffer.channelData(c) + buffer.frameLength());
    return copy;
}

// The buffer the receiver should assemble from stream frames [first, first + frames).
BufferCopy expectedBuffer(double rate, std::uint32_t channels, std::uint64_t first, std::uint32_t frames,
                          float gain = 1.0f) {
    BufferCopy copy{rate, frames, std::vector<std::vector<float>>(channels)};
    // With a gain of exactly 1 the test sample is used as it is. Otherwise it is multiplied once
    // in float, and the result must match the receiver's own scaling bit for bit.
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint64_t f = first; f < first + frames; ++f)
            copy.channels[c].push_back(gain == 1.0f ? testSample(c, f) : testSample(c, f) * gain);
    return copy;
}

// A marker message: once the control handler has seen it, everything sent
// before it has been processed.
ControlMessage marker(int n) { return ControlMessage::sourceName("marker " + std::to_string(n)); }

// Owns one receiver wired to three collections. The handlers capture the fixture, so the receiver
// has to be gone before the collections are, which TearDown takes care of.
class MacStreamReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiver = MacStreamReceiver::create();
        receiver->setRealtimeBufferHandler([this](const std::shared_ptr<PcmBuffer>& b) { realtime.add(copyOf(*b)); });
        receiver->setBufferHandler([this](const std::shared_ptr<PcmBuffer>& b) { paced.add(copyOf(*b)); });
        receiver->setControlMessageHandler([this](const ControlMessage& m) { messages.add(m); });
    }

    // The order matters. Disconnecting and draining the queues first lets pending work finish
    // while the receiver exists. The second drain covers work caused by releasing it. Only then is
    // the current clock put back, so nothing left of a manual-clock test is running when it
    // changes. The null check serves tests that have already released the receiver.
    void TearDown() override {
        if (receiver) receiver->disconnect();
        Dispatch::waitUntilIdle();
        receiver.reset();
        Dispatch::waitUntilIdle();
        Clock::setCurrent(nullptr);
    }

    // Calling this while another peer is connected replaces that connection. The ASSERT macros
    // return only from this helper, so a failure here marks the test as failed but does not stop
    // the calling test.
    void connectToPeer(TestPeer& to) {
        receiver->connect("127.0.0.1", to.port());
        ASSERT_TRUE(to.accept());
        ASSERT_TRUE(eventually([&] { return receiver->isConnected.get(); }));
    }

    // Sends a marker after `bytes` and waits until the receiver got that far.
    void sendAndSettle(TestPeer& to, const Bytes& bytes, std::size_t chunk = 0) {
        // The number grows for the whole test, across connections, so a marker left in the
        // collection by an earlier call cannot end this wait.
        const int n = ++markers_;
        // The marker follows the payload in the same stream, so it can be parsed only after the
        // payload. The payload must therefore end on a message boundary: after half a frame, the
        // marker would be swallowed as sample data.
        to.send(concat({bytes, wire(marker(n))}), chunk);
        ASSERT_TRUE(eventually([&] {
            for (const auto& m : messages.items())
                if (m == marker(n)) return true;
            return false;
        }));
    }

    std::optional<std::string> lastError() { return onMain([&] { return receiver->lastError.get(); }); }

    // Waits for the control-message handler (on the receive queue, not the
    // main loop) to have seen the message.
    bool handled(const ControlMessage& message) {
        // Polls from the test thread and never enters the main loop, so it also works while a
        // MainLoopHold blocks that loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTimeout);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto all = messages.items();
            if (std::find(all.begin(), all.end(), message) != all.end()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    std::shared_ptr<MacStreamReceiver> receiver;
    TestPeer peer;
    Collected<BufferCopy> realtime;
    Collected<BufferCopy> paced;
    Collected<ControlMessage> messages;

private:
    // Counts the markers sent so far; the first one in each test is "marker 1".
    int markers_ = 0;
};

// --- Stream parsing and buffer assembly ---

TEST_F(MacStreamReceiverTest, PublishesConnectionSourceNameAndFormat) {
    // Taken before connecting, so the final comparison shows that an ordinary connection raises no
    // error event.
    const Uuid initialEvent = receiver->errorEventID.get();
    connectToPeer(peer);
    peer.send(concat({wire(ControlMessage::sourceName("Desk A")), audioFrame(44100, 2, 1024, 0)}));
    EXPECT_TRUE(eventually([&] {
        return receiver->sourceName.get() == std::optional<std::string>("Desk A") && receiver->sampleRate.get() == 44100.0 &&
               receiver->channelCount.get() == 2;
    }));
    EXPECT_FALSE(lastError());
    EXPECT_EQ(onMain([&] { return receiver->errorEventID.get(); }), initialEvent);
}

TEST_F(MacStreamReceiverTest, FirstBufferOf4800FramesCompletesDuringTheFifthFrame) {
    connectToPeer(peer);
    Bytes four;
    // Four frames of 1024 make 4096 samples per channel, 704 short of the 4800 needed.
    for (int i = 0; i < 4; ++i) four = concat({four, audioFrame(48000, 2, 1024, std::uint64_t(i) * 1024)});
    sendAndSettle(peer, four);
    EXPECT_EQ(realtime.size(), 0u);

    // The fifth frame brings the total to 5120, which completes one buffer of 4800 and leaves 320.
    sendAndSettle(peer, audioFrame(48000, 2, 1024, 4096));
    ASSERT_EQ(realtime.size(), 1u);
    EXPECT_EQ(realtime.items()[0], expectedBuffer(48000, 2, 0, 4800));

    // The 320 frames left over start the next buffer.
    Bytes more;
    // Five more frames add 5120 to the 320 held, giving 5440: one more full buffer, with 640 left
    // over.
    for (int i = 5; i < 10; ++i) more = concat({more, audioFrame(48000, 2, 1024, std::uint64_t(i) * 1024)});
    sendAndSettle(peer, more);
    ASSERT_EQ(realtime.size(), 2u);
    EXPECT_EQ(realtime.items()[1], expectedBuffer(48000, 2, 4800, 4800));
}

TEST_F(MacStreamReceiverTest, BufferLengthIsATenthOfASecondButAtLeast4096Frames) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t frames;
    };
    // A tenth of a second is 9600 frames at 96 kHz and 4410 at 44.1 kHz. At 32 kHz it would be
    // 3200 and at 8 kHz 800, so the minimum of 4096 applies to both.
    for (const Case c : {Case{96000, 9600}, Case{44100, 4410}, Case{32000, 4096}, Case{8000, 4096}}) {
        SCOPED_TRACE(c.rate);
        TestPeer sender;
        connectToPeer(sender);
        // The collection keeps growing across the cases, so each one counts from where the
        // previous one ended.
        const std::size_t before = realtime.size();
        // One frame short of the expected length must deliver nothing; the single frame sent next
        // must then complete the buffer. Together they pin the length exactly.
        sendAndSettle(sender, audioFrame(c.rate, 1, std::uint16_t(c.frames - 1), 0));
        EXPECT_EQ(realtime.size(), before);
        sendAndSettle(sender, audioFrame(c.rate, 1, 1, c.frames - 1));
        ASSERT_EQ(realtime.size(), before + 1);
        EXPECT_EQ(realtime.items().back(), expectedBuffer(c.rate, 1, 0, c.frames));
    }
}

TEST_F(MacStreamReceiverTest, FragmentedDeliveryGivesTheSameBuffersAndMessages) {
    // Control messages between frames of mixed sizes, 2.5 buffers of audio.
    Bytes stream = wire(ControlMessage::sourceName("Frag"));
    std::uint64_t at = 0;
    int k = 0;
    // These sizes add up to 10017 frames, so none of the buffer edges at 4800 and 9600 falls on a
    // frame edge. The final frame adds 1983 to reach 12000.
    for (std::uint16_t frames : {1000, 3, 4096, 17, 1200, 900, 2000, 800, 1}) {
        stream = concat({stream, audioFrame(48000, 2, frames, at)});
        at += frames;
        // Hits after the third, sixth and ninth frame, which gives three resets. With the source
        // name sent at the start, that makes four messages.
        if (++k % 3 == 0) stream = concat({stream, wire(ControlMessage::resetMeters())});
    }
    stream = concat({stream, audioFrame(48000, 2, std::uint16_t(12000 - at), at)});

    std::vector<BufferCopy> reference;
    std::vector<ControlMessage> referenceMessages;
    // The pass with 0 has to come first, because it fills the references that the other passes
    // compare against. With a chunk of 1, headers, lengths and samples are all split at every
    // possible point.
    for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(1499)}) {
        SCOPED_TRACE(chunk);
        TestPeer sender;
        connectToPeer(sender);
        const std::size_t buffersBefore = realtime.size();
        const std::size_t messagesBefore = messages.size();
        sendAndSettle(sender, stream, chunk);
        const auto buffers = realtime.items();
        const std::vector<BufferCopy> got(buffers.begin() + std::ptrdiff_t(buffersBefore), buffers.end());
        auto allMessages = messages.items();
        // The last message is dropped because it is the marker added by sendAndSettle, whose
        // number differs in each pass.
        std::vector<ControlMessage> gotMessages(allMessages.begin() + std::ptrdiff_t(messagesBefore), allMessages.end() - 1);
        if (chunk == 0) {
            // Of the 12000 frames, 9600 form two buffers; the remaining 2400 stay pending and must
            // not be delivered.
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0], expectedBuffer(48000, 2, 0, 4800));
            EXPECT_EQ(got[1], expectedBuffer(48000, 2, 4800, 4800));
            ASSERT_EQ(gotMessages.size(), 4u);
            reference = got;
            referenceMessages = gotMessages;
        } else {
            EXPECT_EQ(got, reference);
            EXPECT_EQ(gotMessages, referenceMessages);
        }
        EXPECT_FALSE(lastError());
    }
}

TEST_F(MacStreamReceiverTest, ControlMessagesAndAudioAreHandledInStreamOrder) {
    std::vector<std::string> order;
    std::mutex orderLock;
    // Replaces the fixture's handler, so it must still add to messages, or sendAndSettle would
    // never see its marker. The name is recorded before that, so the order is complete once the
    // marker shows up.
    receiver->setControlMessageHandler([&](const ControlMessage& m) {
        std::lock_guard lock(orderLock);
        if (const auto* name = m.as<ControlMessage::SourceName>()) order.push_back(name->name);
        messages.add(m);
    });
    // Replaces the collecting handler as well; only the position of the buffer among the messages
    // matters here, not its samples.
    receiver->setRealtimeBufferHandler([&](const std::shared_ptr<PcmBuffer>&) {
        std::lock_guard lock(orderLock);
        order.push_back("buffer");
    });
    connectToPeer(peer);
    // One write: a message, the audio completing a buffer, another message.
    sendAndSettle(peer, concat({wire(ControlMessage::sourceName("before")), audioFrame(48000, 1, 4800, 0),
                                wire(ControlMessage::sourceName("after"))}));
    std::lock_guard lock(orderLock);
    // The 4800 mono frames complete exactly one buffer, so a single "buffer" entry must stand
    // between the two names.
    EXPECT_EQ(order, (std::vector<std::string>{"before", "buffer", "after", "marker 1"}));
}

TEST_F(MacStreamReceiverTest, ResetMetersCountsEachMessageOnce) {
    connectToPeer(peer);
    sendAndSettle(peer, concat({wire(ControlMessage::resetMeters()), wire(ControlMessage::resetMeters()),
                                wire(ControlMessage::resetMeters())}));
    // The marker proves only that the messages were handled; the counter is published separately
    // and still has to be waited for.
    EXPECT_TRUE(eventually([&] { return receiver->meterResetCounter.get() == 3; }));

    // A flood of them (20 000 in one write) is counted exactly as well.
    const Bytes one = wire(ControlMessage::resetMeters());
    // Appends in place, because building a new concatenation on every pass would copy the growing
    // flood 20 000 times.
    Bytes flood;
    for (int i = 0; i < 20000; ++i) flood.insert(flood.end(), one.begin(), one.end());
    sendAndSettle(peer, flood);
    // The counter carries on from the three resets above: 3 + 20000 = 20003.
    EXPECT_TRUE(eventually([&] { return receiver->meterResetCounter.get() == 20003; }));
    EXPECT_TRUE(onMain([&] { return receiver->isConnected.get(); }));
}

TEST_F(MacStreamReceiverTest, SampleRateAndBufferSizeFollowAFormatChange) {
    connectToPeer(peer);
    // 3000 frames at 48 kHz are held, then discarded by the change to 44.1 kHz.
    sendAndSettle(peer, audioFrame(48000, 2, 3000, 0));
    // Waits until the first format has been published, so that the change to 44.1 kHz is seen as a
    // change and not just as the first value.
    EXPECT_TRUE(eventually([&] { return receiver->sampleRate.get() == 48000.0; }));
    // A tenth of a second at 44.1 kHz is 4410 frames, so this one frame fills a buffer by itself.
    // Its samples start at position 3000, so any of the held 48 kHz samples, 0 to 2999, would show
    // up in the comparison.
    sendAndSettle(peer, audioFrame(44100, 2, 4410, 3000));
    EXPECT_TRUE(eventually([&] { return receiver->sampleRate.get() == 44100.0; }));
    ASSERT_EQ(realtime.size(), 1u);
    EXPECT_EQ(realtime.items()[0], expectedBuffer(44100, 2, 3000, 4410));

    // A channel-count change discards as well.
    sendAndSettle(peer, concat({audioFrame(44100, 2, 100, 0), audioFrame(44100, 1, 4410, 0)}));
    // The 100 stereo frames are dropped when the mono frame arrives, so the second buffer holds
    // mono samples from 0 to 4409 only.
    EXPECT_TRUE(eventually([&] { return receiver->channelCount.get() == 1; }));
    ASSERT_EQ(realtime.size(), 2u);
    EXPECT_EQ(realtime.items()[1], expectedBuffer(44100, 1, 0, 4410));
}

TEST_F(MacStreamReceiverTest, GainCompensationScalesSamplesAndPeaks) {
    connectToPeer(peer);
    // Alternates between −0.5 and 0.5, so the absolute peak is 0.5 wherever the measurement
    // starts.
    const auto square = [](std::uint32_t, std::uint64_t f) { return (f % 2) ? 0.5f : -0.5f; };

    sendAndSettle(peer, audioFrame(48000, 2, 4800, 0));  // 0 dB: samples untouched
    ASSERT_EQ(realtime.size(), 1u);
    EXPECT_EQ(realtime.items()[0], expectedBuffer(48000, 2, 0, 4800));

    // The gain is set on the main loop, and the synchronous call returns only once it is stored,
    // so the next audio sent is already scaled by it.
    Dispatch::main().sync([&] { receiver->gainCompensationDB = -6.0f; });
    const float gain = receiver->gainCompensationLinear();
    EXPECT_FLOAT_EQ(gain, std::pow(10.0f, -6.0f / 20.0f));
    sendAndSettle(peer, audioFrame(48000, 2, 4800, 4800));
    ASSERT_EQ(realtime.size(), 2u);
    EXPECT_EQ(realtime.items()[1], expectedBuffer(48000, 2, 4800, 4800, gain));

    // Peaks are measured after the gain (a publication needs 1/30 s to pass).
    std::this_thread::sleep_for(40ms);
    sendAndSettle(peer, audioFrame(48000, 2, 4800, 0, square));
    // −6 dB is a factor of about 0.501, so a peak of 0.5 becomes about 0.251, or −12.02 dB.
    // Measured before the gain it would read −6.02 dB.
    const float expectedDB = 20.0f * std::log10(0.5f * gain);
    EXPECT_TRUE(eventually([&] { return std::fabs(receiver->peakDBL.get() - expectedDB) < 1e-4f; }));
}

TEST_F(MacStreamReceiverTest, MonoShowsOneChannelOnBothMetersAndNoCorrelation) {
    connectToPeer(peer);
    // The larger magnitude, 0.25, gives a peak of about −12.04 dB. The plain RMS is the root of (2
    // · 0.0625 + 0.015625) / 3, about 0.217 or −13.3 dB, which leaves room above the −20 dB bound
    // checked below.
    const auto quarter = [](std::uint32_t, std::uint64_t f) { return (f % 3) ? 0.25f : -0.125f; };
    sendAndSettle(peer, audioFrame(48000, 1, 4800, 0, quarter));
    EXPECT_TRUE(eventually([&] {
        return std::fabs(receiver->peakDBL.get() - 20.0f * std::log10(0.25f)) < 1e-4f &&
               receiver->peakDBR.get() == receiver->peakDBL.get() && receiver->rmsDBL.get() > -20.0f;
    }));
    // Correlation needs two channels, so mono must leave it without a value, which is different
    // from a value of 0.
    EXPECT_FALSE(onMain([&] { return receiver->stereoCorrelation.get(); }));
}

TEST_F(MacStreamReceiverTest, CorrelationIsSmoothedPerPublication) {
    connectToPeer(peer);
    // Ignores the channel index, so left and right are identical and their correlation is 1.
    const auto same = [](std::uint32_t, std::uint64_t f) { return std::sin(0.01f * float(f)) * 0.5f; };
    sendAndSettle(peer, audioFrame(48000, 2, 4800, 0, same));
    // r = 1 moves the smoothed value from 0 to 0.2.
    EXPECT_TRUE(eventually([&] {
        const auto r = receiver->stereoCorrelation.get();
        return r && std::fabs(*r - 0.2f) < 1e-4f;
    }));

    // Each step needs its own publication, so the interval has to pass between buffers. The
    // expected values form a chain, 0.2, then 0.16, then 0.328, and a skipped or extra publication
    // would break it.
    std::this_thread::sleep_for(40ms);
    // Samples that are not numbers read as silence, which moves it toward 0
    // for that one reading, and no further.
    const auto nan = [](std::uint32_t, std::uint64_t) { return std::numeric_limits<float>::quiet_NaN(); };
    sendAndSettle(peer, audioFrame(48000, 2, 4800, 0, nan));
    EXPECT_TRUE(eventually([&] {
        const auto r = receiver->stereoCorrelation.get();
        return r && std::fabs(*r - 0.16f) < 1e-4f;  // 0.2 · 0 + 0.8 · 0.2
    }));
    std::this_thread::sleep_for(40ms);
    sendAndSettle(peer, audioFrame(48000, 2, 4800, 0, same));
    EXPECT_TRUE(eventually([&] {
        const auto r = receiver->stereoCorrelation.get();
        return r && std::fabs(*r - 0.328f) < 1e-4f;  // 0.2 · 1 + 0.8 · 0.16
    }));
}

// --- Faults in the stream ---

TEST_F(MacStreamReceiverTest, MalformedStreamsDisconnectWithTheirError) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* error;
    };
    // Sixteen bytes are enough for the framing error; with fewer, the receiver keeps waiting for
    // more.
    Bytes garbage(16, 0x41);
    Bytes reversedMagic = audioFrame(48000, 2, 16, 0);
    std::swap(reversedMagic[0], reversedMagic[3]);
    std::swap(reversedMagic[1], reversedMagic[2]);
    // Builds a header with no samples after it. The error must therefore come from the header
    // alone, without waiting for the payload it announces.
    const auto header = [](std::uint32_t rate, std::uint16_t channels, std::uint16_t frames) {
        Bytes bytes;
        AudioFrameHeader{rate, channels, frames, 0}.write(bytes);
        return bytes;
    };
    Bytes hugeControl = {0x5A, 0x56, 0x43, 0x4D};
    // Announces a payload of almost 4 GiB but sends none of it. The receiver has to refuse the
    // length itself instead of waiting for that much data or reserving room for it.
    appendLE(hugeControl, std::uint32_t(0xFFFFFFF0u));
    Bytes garbageJson = {0x5A, 0x56, 0x43, 0x4D};
    // The length matches the five payload bytes that follow, so the framing is correct and the
    // fault lies in the content.
    appendLE(garbageJson, std::uint32_t(5));
    garbageJson.insert(garbageJson.end(), {'{', '"', 'x', '"', '}'});
    // The out-of-range dimensions are tried one at a time, with the other fields valid, so each
    // case fails for a single reason. 7999 Hz sits directly below 8000 Hz, which the buffer-length
    // test uses successfully.
    const Case cases[] = {
        {"16 bytes of neither magic", garbage, "Framing error — disconnected"},
        {"audio magic reversed", reversedMagic, "Framing error — disconnected"},
        {"0 channels", header(48000, 0, 1024), "Invalid frame dimensions — disconnected"},
        {"9 channels", header(48000, 9, 1024), "Invalid frame dimensions — disconnected"},
        {"0 frames", header(48000, 2, 0), "Invalid frame dimensions — disconnected"},
        {"16385 frames", header(48000, 2, 16385), "Invalid frame dimensions — disconnected"},
        {"7999 Hz", header(7999, 2, 1024), "Invalid frame dimensions — disconnected"},
        {"384001 Hz", header(384001, 2, 1024), "Invalid frame dimensions — disconnected"},
        {"control length near 4 GiB", hugeControl, "Framing error (control) — disconnected"},
        {"control payload not a message", garbageJson, "Framing error (control) — disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer sender;
        connectToPeer(sender);
        // Several cases share the same error text, so the text alone cannot show that a new error
        // occurred. The event ID has to change for each fault.
        const Uuid eventBefore = onMain([&] { return receiver->errorEventID.get(); });
        // Valid audio first: the fault is found after good frames too.
        sender.send(concat({wire(ControlMessage::sourceName("ok")), audioFrame(48000, 2, 512, 0), c.bytes}));
        EXPECT_TRUE(eventually([&] { return receiver->lastError.get() == std::optional<std::string>(c.error); }));
        EXPECT_TRUE(eventually([&] { return !receiver->isConnected.get() && !receiver->sourceName.get(); }));
        EXPECT_NE(onMain([&] { return receiver->errorEventID.get(); }), eventBefore);
        EXPECT_TRUE(sender.seesClose());
        // Clears the error so that the next case cannot pass its wait on an identical text left
        // over from this one.
        Dispatch::main().sync([&] { receiver->lastError = std::nullopt; });
    }
}

TEST_F(MacStreamReceiverTest, FewerThanSixteenUnknownBytesWaitForMore) {
    connectToPeer(peer);
    peer.send(Bytes(15, 0x41));
    // No marker can be used here, since its bytes would complete the sixteen and trigger the
    // error. The pause gives the fifteen bytes time to arrive and be examined.
    std::this_thread::sleep_for(100ms);
    Dispatch::waitUntilIdle();
    EXPECT_TRUE(onMain([&] { return receiver->isConnected.get(); }));
    EXPECT_FALSE(lastError());
    // The sixteenth byte settles the matter, which also shows that the first fifteen were kept.
    peer.send(Bytes(1, 0x41));
    EXPECT_TRUE(eventually([&] { return receiver->lastError.get() == std::optional<std::string>("Framing error — disconnected"); }));
}

TEST_F(MacStreamReceiverTest, PeerClosingAfterTheLastBytesDisconnectsAfterProcessingThem) {
    connectToPeer(peer);
    // The final frame completes the first buffer; a truncated frame follows.
    Bytes truncated = audioFrame(48000, 2, 1024, 4800);
    // Cuts the frame in the middle of its samples, so the receiver holds an incomplete frame when
    // the connection ends.
    truncated.resize(truncated.size() / 2);
    peer.send(concat({wire(ControlMessage::sourceName("Leaving")), audioFrame(48000, 2, 4800, 0), truncated}));
    peer.close();
    // Waits for the buffer itself, because a marker sent after the truncated frame would be taken
    // for its missing samples.
    ASSERT_TRUE(realtime.waitForCount(1));
    EXPECT_EQ(realtime.items()[0], expectedBuffer(48000, 2, 0, 4800));
    EXPECT_TRUE(eventually([&] { return !receiver->isConnected.get() && !receiver->sourceName.get(); }));
    Dispatch::waitUntilIdle();
    EXPECT_FALSE(lastError());  // an orderly end is not an error
    EXPECT_EQ(realtime.size(), 1u);
}

TEST_F(MacStreamReceiverTest, PeerVanishingIsAReceiveErrorAndTheReceiverShowsItDown) {
    connectToPeer(peer);
    // Settles first, so the connection is known to be up and reading before it is aborted. The
    // failure then belongs to receiving and not to connecting.
    sendAndSettle(peer, wire(ControlMessage::sourceName("Gone soon")));
    peer.abort();
    EXPECT_TRUE(eventually([&] {
        const auto error = receiver->lastError.get();
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // the prefix.
        return error && error->rfind("Receive error: ", 0) == 0 && !receiver->isConnected.get();
    }));
    EXPECT_EQ(*lastError(), "Receive error: Connection reset by peer");
}

// --- Connection states ---

TEST_F(MacStreamReceiverTest, RefusedConnectionWaitsRetriesTwiceThenTimesOut) {
    std::uint16_t closedPort;
    {
        // The peer lives only long enough to obtain a port number. Once it is destroyed nothing
        // listens there, and connecting to the port is refused.
        TestPeer gone;
        closedPort = gone.port();
    }
    receiver->connect("127.0.0.1", closedPort);
    EXPECT_TRUE(eventually([&] { return receiver->lastError.get().has_value(); }));
    EXPECT_EQ(*lastError(), "Connection timed out: Connection refused");
    EXPECT_FALSE(onMain([&] { return receiver->isConnected.get(); }));
}

TEST_F(MacStreamReceiverTest, UnknownHostFails) {
    // The .invalid domain is reserved and never resolves. The resolver's wording may differ
    // between systems, so only the prefix of the error is compared.
    receiver->connect("no-such-host.invalid", 9);
    EXPECT_TRUE(eventually([&] { return receiver->lastError.get().has_value(); }));
    const auto error = *lastError();
    EXPECT_EQ(error.rfind("Connection failed: ", 0), 0u) << error;
    EXPECT_FALSE(onMain([&] { return receiver->isConnected.get(); }));
}

TEST_F(MacStreamReceiverTest, DisconnectCancelsQuietlyAndResetsTheStream) {
    connectToPeer(peer);
    // The first frame completes a buffer and so moves the meters; the other 100 samples per
    // channel are still pending when the receiver disconnects.
    sendAndSettle(peer, concat({wire(ControlMessage::sourceName("Bye")), audioFrame(48000, 2, 4800, 0),
                                audioFrame(48000, 2, 100, 4800)}));
    // The meters must have left their resting values first, or the reset checked below would pass
    // without anything having been reset.
    EXPECT_TRUE(eventually([&] { return receiver->peakDBL.get() > -160.0f && receiver->rmsDBL.get() > -120.0f; }));

    receiver->disconnect();
    EXPECT_TRUE(peer.seesClose());
    // Waits for all values in one condition, since they need not change together. The crest values
    // rest at NaN, which is unequal to itself and therefore needs isnan.
    EXPECT_TRUE(eventually([&] {
        return !receiver->isConnected.get() && !receiver->sourceName.get() && receiver->peakDBL.get() == -160.0f &&
               receiver->peakDBR.get() == -160.0f && !receiver->stereoCorrelation.get() &&
               receiver->rmsDBL.get() == -120.0f && receiver->rmsDBR.get() == -120.0f &&
               std::isnan(receiver->crestDBL.get()) && std::isnan(receiver->crestDBR.get());
    }));
    Dispatch::waitUntilIdle();
    EXPECT_FALSE(lastError());  // cancelling is not an error
    // The last stream's format stays on show.
    EXPECT_EQ(onMain([&] { return receiver->sampleRate.get(); }), 48000.0);
    EXPECT_EQ(onMain([&] { return receiver->channelCount.get(); }), 2);
}

TEST_F(MacStreamReceiverTest, ReconnectingStartsACleanStream) {
    TestPeer first;
    connectToPeer(first);
    // Half a frame of the first stream is pending when the receiver moves on.
    Bytes half = audioFrame(48000, 2, 4000, 0);
    half.resize(half.size() / 2);
    // These 3000 frames are too few for a buffer, so they wait in the receiver as assembled
    // samples, next to the raw half frame sent after them.
    sendAndSettle(first, concat({wire(ControlMessage::sourceName("First")), audioFrame(48000, 2, 3000, 0)}));
    // Sent without a marker, which would be swallowed by the unfinished frame; the pause below
    // gives the bytes time to arrive.
    first.send(half);
    std::this_thread::sleep_for(50ms);

    TestPeer second;
    connectToPeer(second);
    EXPECT_TRUE(first.seesClose());
    sendAndSettle(second, concat({wire(ControlMessage::sourceName("Second")), audioFrame(48000, 2, 4800, 0)}));
    // Nothing of the first stream reaches the second one's buffers.
    ASSERT_EQ(realtime.size(), 1u);
    // Had the 3000 held samples survived, the buffer would start over from sample 0 at position
    // 3000 and differ from the expected run.
    EXPECT_EQ(realtime.items()[0], expectedBuffer(48000, 2, 0, 4800));
    // Checked again because the wait in connectToPeer may have been met by the first connection's
    // flag. The end of the first stream must not leave the receiver marked as disconnected.
    EXPECT_TRUE(eventually([&] { return receiver->isConnected.get(); }));
    EXPECT_FALSE(lastError());
    // The marker names the source last; the stream's own name came before it.
    const auto all = messages.items();
    EXPECT_NE(std::find(all.begin(), all.end(), ControlMessage::sourceName("Second")), all.end());
}

TEST_F(MacStreamReceiverTest, SendControlWritesTheFramedMessage) {
    receiver->sendControl(ControlMessage::stopTestTone());  // no connection: nothing happens
    connectToPeer(peer);
    const ControlMessage request = ControlMessage::startTestTone(440, -12, 3);
    receiver->sendControl(request);
    receiver->sendControl(ControlMessage::startTestTone(std::nan(""), 0, 0));  // cannot be encoded: dropped
    receiver->sendControl(ControlMessage::stopTestTone());
    // The two valid messages must follow each other directly. Any byte written for the call
    // without a connection or for the NaN frequency would shift the comparison.
    const Bytes expected = concat({wire(request), wire(ControlMessage::stopTestTone())});
    EXPECT_EQ(peer.read(expected.size()), expected);
}

// --- Reconnecting, and letting go of the receiver ---

// Keeps the main loop busy with one task until released.
class MainLoopHold {
public:
    // Returns only once the blocking task is running, so anything posted to the main loop
    // afterwards queues up behind it. Until release, the test must not wait for work on the main
    // loop, or it would wait forever.
    MainLoopHold() {
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        // The task holds the promise and the shared future by value, so neither depends on the
        // lifetime of this object.
        Dispatch::main().async([started, release = release_->get_future().share()] {
            started->set_value();
            release.wait();
        });
        running.wait();
    }
    // Releasing here keeps the main loop from staying blocked when a failed ASSERT leaves the test
    // early.
    ~MainLoopHold() { release(); }
    void release() {
        // A promise can be fulfilled only once and throws on a second attempt. The flag lets an
        // explicit release be followed by the one in the destructor.
        if (!std::exchange(released_, true)) release_->set_value();
    }

private:
    std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
    bool released_ = false;
};

// A stream's name is posted to the main loop; when the main loop is late and
// the receiver moves on to another stream meanwhile, the new stream's name
// must not merge into the old stream's pending update and then be wiped by
// the old stream's clearing.
TEST_F(MacStreamReceiverTest, AReconnectWhileTheMainLoopIsBusyShowsTheNewStreamsName) {
    TestPeer first;
    connectToPeer(first);
    MainLoopHold hold;
    first.send(wire(ControlMessage::sourceName("First")));
    // Makes sure the first name has been received before the receiver moves on; otherwise the old
    // stream might end with no update pending and the test would prove nothing.
    ASSERT_TRUE(handled(ControlMessage::sourceName("First")));

    TestPeer second;
    // Connects by hand, because connectToPeer waits for published state that belongs to the main
    // loop, which is blocked here.
    receiver->connect("127.0.0.1", second.port());
    ASSERT_TRUE(second.accept());
    second.send(wire(ControlMessage::sourceName("Second")));
    ASSERT_TRUE(handled(ControlMessage::sourceName("Second")));
    hold.release();

    ASSERT_TRUE(Dispatch::waitUntilIdle());
    // Both values are read in one main-loop task, after everything queued has run, so they
    // describe the same final state.
    Dispatch::main().sync([&] {
        EXPECT_EQ(receiver->sourceName.get(), std::optional<std::string>("Second"));
        EXPECT_TRUE(receiver->isConnected.get());
    });
    EXPECT_TRUE(first.seesClose());
}

// The same with a disconnect: the old stream's name may still show first,
// but the clearing comes after it, and nothing of the old stream after that.
TEST_F(MacStreamReceiverTest, ADisconnectWhileTheMainLoopIsBusyEndsWithNothingShown) {
    connectToPeer(peer);
    std::vector<std::optional<std::string>> shown;  // main loop
    Subscription subscription;
    Dispatch::main().sync([&] {
        // Records every change in order, since the final value alone could not reveal a stale name
        // shown briefly after the clearing.
        subscription = receiver->sourceName.observe([&](const std::optional<std::string>& name) { shown.push_back(name); });
    });
    {
        // The inner scope ends after disconnect, so the destructor frees the main loop only when
        // both the name and the clearing have been set in motion.
        MainLoopHold hold;
        peer.send(wire(ControlMessage::sourceName("Leaving")));
        ASSERT_TRUE(handled(ControlMessage::sourceName("Leaving")));
        receiver->disconnect();
    }
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    Dispatch::main().sync([&] {
        EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{"Leaving", std::nullopt}));
        EXPECT_FALSE(receiver->isConnected.get());
        subscription.reset();
    });
}

TEST_F(MacStreamReceiverTest, DisconnectThenDestroyLeavesNothingRunning) {
    connectToPeer(peer);
    Bytes four;
    // Four full buffers are more than the three that start paced delivery.
    for (int k = 0; k < 4; ++k) four = concat({four, audioFrame(48000, 2, 4800, std::uint64_t(k) * 4800)});
    sendAndSettle(peer, four);  // the pacer's timer runs
    std::weak_ptr<MacStreamReceiver> weak = receiver;
    receiver->disconnect();
    // Releases the receiver right after disconnect, without draining first, so the work started by
    // disconnecting overlaps with its destruction. The weak pointer then shows whether anything
    // still holds it.
    receiver.reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(peer.seesClose());
}

#ifdef ZORVA_STREAM_SEND
// Destroying the receiver in the middle of a stream closes the connection and
// joins its queues: none of its threads is left to call a handler.
TEST_F(MacStreamReceiverTest, DestroyingWhileStreamingLeavesNothingRunning) {
    Child sender;
    // Asks for port 0, so the system picks a free one; the first output line then tells which.
    // Reading that line also waits until the sender is listening.
    ASSERT_TRUE(spawn(sender, {ZORVA_STREAM_SEND, "--no-announce", "--port", "0", "--frames", "256"}));
    char line[256] = {};
    ASSERT_TRUE(fgets(line, sizeof line, sender.out));
    int port = 0;
    ASSERT_EQ(std::sscanf(line, "listening on port %d", &port), 1) << line;

    receiver->connect("127.0.0.1", std::uint16_t(port));
    ASSERT_TRUE(paced.waitForCount(1));  // the pacer's timer runs, buffers keep coming
    std::weak_ptr<MacStreamReceiver> weak = receiver;
    // There is no disconnect beforehand, so the destructor has to stop a live connection, its
    // queues and the running timer by itself.
    receiver.reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_TRUE(weak.expired());
}
#endif

// The owner may let go of its last reference from inside a handler: the
// receiver then ends on one of its own threads, which cannot join itself;
// the main loop joins it, and nothing touches freed memory meanwhile.
TEST_F(MacStreamReceiverTest, LettingGoInsideItsOwnHandlerIsSafe) {
    receiver.reset();  // the fixture's own
    for (const bool fromPacedHandler : {false, true}) {
        SCOPED_TRACE(fromPacedHandler ? "buffer handler" : "real-time handler");
        // The handler shares this holder, and the holder keeps the receiver that stores the
        // handler. Moving the pointer out breaks the cycle and leaves the handler with the last
        // reference.
        auto owner = std::make_shared<std::shared_ptr<MacStreamReceiver>>(MacStreamReceiver::create());
        auto ownerLock = std::make_shared<std::mutex>();
        std::weak_ptr<MacStreamReceiver> weak = *owner;
        const auto letGo = [owner, ownerLock](const std::shared_ptr<PcmBuffer>&) {
            // Declared before the lock, so it is destroyed after it: the receiver goes away with
            // the mutex already released. Should the handler run again, the holder is empty and
            // the move does nothing.
            std::shared_ptr<MacStreamReceiver> last;
            std::lock_guard lock(*ownerLock);
            last = std::move(*owner);
        };
        if (fromPacedHandler) (*owner)->setBufferHandler(letGo);
        else (*owner)->setRealtimeBufferHandler(letGo);

        TestPeer sender;
        (*owner)->connect("127.0.0.1", sender.port());
        ASSERT_TRUE(sender.accept());
        Bytes four;
        // Paced delivery starts only at the third buffer, so the case that lets go in the buffer
        // handler needs at least three.
        for (int k = 0; k < 4; ++k) four = concat({four, audioFrame(48000, 2, 4800, std::uint64_t(k) * 4800)});
        sender.send(four);
        // The test never disconnects, so the peer sees the connection close only because the
        // handler dropped the receiver.
        EXPECT_TRUE(sender.seesClose());
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        EXPECT_TRUE(weak.expired());
    }
}

// --- Pacing and meter publication on a manual clock ---

class MacStreamPacerTest : public MacStreamReceiverTest {
protected:
    // Installs the manual clock before connecting, so the stream is timed by it from the start.
    // The base TearDown puts the current clock back.
    void SetUp() override {
        MacStreamReceiverTest::SetUp();
        Clock::setCurrent(clock);
        connectToPeer(peer);
    }
    // Buffer k of a 48 kHz stereo stream of 4800-frame buffers.
    void sendBuffers(int from, int to) {
        Bytes bytes;
        for (int k = from; k < to; ++k) bytes = concat({bytes, audioFrame(48000, 2, 4800, std::uint64_t(k) * 4800)});
        // Settling covers the receiving side; the drain after it completes work handed on to other
        // queues, so the pacer is up to date before the clock moves.
        sendAndSettle(peer, bytes);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    void advance(double seconds) {
        clock->advance(seconds);
        // Advancing only makes timers due; draining lets their deliveries finish before the test
        // counts them.
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    static BufferCopy buffer(int k) { return expectedBuffer(48000, 2, std::uint64_t(k) * 4800, 4800); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    // The small excess avoids landing on an interval edge. Over the 12 ticks of the longest run it
    // adds up to 6 ms, far less than an interval, so a tick never covers two deliveries.
    static constexpr double tick = 0.1005;  // a little over one 100 ms interval
};

TEST_F(MacStreamPacerTest, PreRollsThreeBuffersThenDeliversOnePerInterval) {
    sendBuffers(0, 2);
    advance(1.0);
    EXPECT_EQ(paced.size(), 0u);  // two buffers do not start the timer

    sendBuffers(2, 3);
    advance(0.099);
    EXPECT_EQ(paced.size(), 0u);
    // The two advances add up to 100.5 ms, so the delivery falls between 99 ms and that point.
    advance(0.0015);  // one interval after the third buffer
    ASSERT_EQ(paced.size(), 1u);
    EXPECT_EQ(paced.items()[0], buffer(0));

    advance(tick);
    advance(tick);
    ASSERT_EQ(paced.size(), 3u);
    EXPECT_EQ(paced.items()[2], buffer(2));

    advance(tick);  // nothing pending: nothing delivered, and no catch-up later
    EXPECT_EQ(paced.size(), 3u);
    // The timer is still running, so a single buffer is delivered at the next tick without another
    // pre-roll of three.
    sendBuffers(3, 4);
    advance(tick);
    ASSERT_EQ(paced.size(), 4u);
    EXPECT_EQ(paced.items()[3], buffer(3));
    advance(tick);
    EXPECT_EQ(paced.size(), 4u);
    EXPECT_EQ(realtime.size(), 4u);
}

TEST_F(MacStreamPacerTest, ASlowConsumerLosesTheOldestBuffersBeyondEight) {
    // The clock stands still while all twelve arrive, so none is delivered in between and the
    // queue has to drop buffers 0 to 3.
    sendBuffers(0, 12);
    EXPECT_EQ(realtime.size(), 12u);
    // Twelve ticks for eight remaining buffers: the last four deliver nothing, which shows that
    // the dropped buffers do not return.
    for (int i = 0; i < 12; ++i) advance(tick);
    const auto got = paced.items();
    ASSERT_EQ(got.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[std::size_t(i)], buffer(i + 4)) << i;
}

TEST_F(MacStreamPacerTest, DisconnectEmptiesThePacerAndStopsItsTimer) {
    sendBuffers(0, 5);
    advance(tick);
    ASSERT_EQ(paced.size(), 1u);
    receiver->disconnect();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    // Four buffers were still queued at the disconnect, and five ticks would have been enough to
    // deliver them all.
    for (int i = 0; i < 5; ++i) advance(tick);
    EXPECT_EQ(paced.size(), 1u);
}

TEST_F(MacStreamPacerTest, PeaksArePublishedAtMostThirtyTimesASecond) {
    const auto level = [](float peak) {
        // The second channel has half the amplitude, so a mix-up of left and right would show: a
        // level of 0.5 gives about −6.02 dB on the left and −12.04 dB on the right.
        return [peak](std::uint32_t c, std::uint64_t f) { return (f % 2 ? peak : -peak) * (c ? 0.5f : 1.0f); };
    };
    std::vector<float> published;  // main loop
    Subscription subscription;
    Dispatch::main().sync([&] { subscription = receiver->peakDBL.observe([&](const float& v) { published.push_back(v); }); });
    sendAndSettle(peer, audioFrame(48000, 2, 4800, 0, level(0.5f)));
    sendAndSettle(peer, audioFrame(48000, 2, 4800, 0, level(0.9f)));  // same instant: not published
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(onMain([&] { return receiver->peakDBL.get(); }), 20.0f * std::log10(0.5f));
    EXPECT_EQ(onMain([&] { return receiver->peakDBR.get(); }), 20.0f * std::log10(0.25f));

    // The extra microsecond keeps rounding from leaving the clock just short of the interval.
    advance(1.0 / 30.0 + 1e-6);
    sendAndSettle(peer, audioFrame(48000, 2, 4800, 0, level(0.125f)));
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    Dispatch::main().sync([&] {
        // The second value is about −18.06 dB, the peak of the third buffer alone. The louder 0.9
        // that was skipped is neither published late nor carried into the next reading.
        EXPECT_EQ(published, (std::vector<float>{20.0f * std::log10(0.5f), 20.0f * std::log10(0.125f)}));
        // The analyzer saw all three buffers: its RMS is smoothed over them.
        EXPECT_GT(receiver->rmsDBL.get(), -120.0f);
        subscription.reset();
    });
}

// --- The sender tool, over loopback ---

#ifdef ZORVA_STREAM_SEND
TEST_F(MacStreamReceiverTest, SenderToolStreamsAToneAndAnswersTestToneRequests) {
    Child sender;
    ASSERT_TRUE(spawn(sender, {ZORVA_STREAM_SEND, "--no-announce", "--port", "0", "--name", "Loop Sender", "--tone",
                               "1000", "--level", "-6", "--channels", "2"}));
    // Its first line names the port: "listening on port N".
    char line[256] = {};
    ASSERT_TRUE(fgets(line, sizeof line, sender.out));
    int port = 0;
    ASSERT_EQ(std::sscanf(line, "listening on port %d", &port), 1) << line;

    receiver->connect("127.0.0.1", std::uint16_t(port));
    EXPECT_TRUE(eventually([&] {
        return receiver->isConnected.get() && receiver->sourceName.get() == std::optional<std::string>("Loop Sender") &&
               receiver->sampleRate.get() == 48000.0 && receiver->channelCount.get() == 2;
    }));
    ASSERT_TRUE(realtime.waitForCount(2));
    // A −6 dBFS sine: the buffer peak is within a hair of 10^(−6/20).
    const auto first = realtime.items()[1];
    float peak = 0;
    // At 48 samples per cycle, the sample nearest a crest is at most 3.75 degrees away from it.
    // That costs less than 0.02 dB, well within the tolerance of 0.05.
    for (float s : first.channels[0]) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(20.0f * std::log10(peak), -6.0f, 0.05f);

    receiver->sendControl(ControlMessage::startTestTone(440, -20, 30));
    receiver->sendControl(ControlMessage::stopTestTone());
    ASSERT_TRUE(eventually([&] {
        const auto all = messages.items();
        return std::find(all.begin(), all.end(), ControlMessage::testToneStopped()) != all.end();
    }));
    const auto all = messages.items();
    const auto started = std::find(all.begin(), all.end(), ControlMessage::testToneStarted());
    const auto stopped = std::find(all.begin(), all.end(), ControlMessage::testToneStopped());
    // If the started message were absent, its iterator would be the end of the list and the
    // comparison would fail, so this checks its presence as well as the order.
    EXPECT_LT(started, stopped);
}
#endif

}  // namespace
}  // namespace zorva
