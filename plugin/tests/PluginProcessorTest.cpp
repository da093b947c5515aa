// The audio processor against the stand-in session: transport rules,
// interleaving, allocation-free blocks and the state calls.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "BridgeStandIn.h"
#include "plugin/PluginProcessor.h"

namespace zorva {
namespace {

using standin::CallKind;

class ScriptedPlayHead : public juce::AudioPlayHead {
public:
    // No value: the host has a play head but reports no position.
    std::optional<PositionInfo> position;

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (!position)
            return {};
        return *position;
    }

    void set(bool playing, std::optional<int64_t> timeInSamples)
    {
        PositionInfo info;
        info.setIsPlaying(playing);
        if (timeInSamples)
            info.setTimeInSamples(*timeInSamples);
        position = info;
    }
};

class ProcessorTest : public testing::Test {
protected:
    void SetUp() override { standin::reset(); }

    // Processes one block whose samples are all `value` on every channel.
    static void process(ZorvaneMeterAudioProcessor& processor, int channels, int frames, float value = 0.25f)
    {
        juce::AudioBuffer<float> buffer(channels, frames);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), value, frames);
        juce::MidiBuffer midi;
        processor.processBlock(buffer, midi);
    }

    // The reset calls recorded since `from`, as 'R' (restart) and 'L'
    // (loudness), or "." when there were none.
    static std::string resetsSince(size_t from)
    {
        std::string resets;
        const auto kinds = standin::kinds();
        for (size_t i = from; i < kinds.size(); ++i) {
            if (kinds[i] == CallKind::resetRestart)
                resets += 'R';
            if (kinds[i] == CallKind::resetLoudness)
                resets += 'L';
        }
        return resets.empty() ? "." : resets;
    }

    static std::vector<standin::Call> pushes()
    {
        std::vector<standin::Call> result;
        for (const auto& call : standin::calls())
            if (call.kind == CallKind::pushAudio)
                result.push_back(call);
        return result;
    }
};

// ---------------------------------------------------------------------------
// Transport: a restart after a stop of at least 0.4 s, a jump back of more
// than 64 samples while playing, at most one reset per block.

struct Step {
    enum Action { playing, stopped, noPosition, noPlayHead, prepare } action;
    std::optional<int64_t> position;  // time in samples the host reports
    int frames = 480;
    int repeat = 1;
    char expect = '.';  // resets caused by the last repetition; earlier ones cause none
};

struct TransportCase {
    const char* name;
    bool prepared;  // prepareToPlay(48000, 512) before the first block
    std::vector<Step> steps;
};

// At 48 kHz the restart threshold is 19200 samples = 40 blocks of 480.
const TransportCase transportCases[] = {
    {"FirstPlayingBlockAfterLoading", true, {{Step::playing, 0}}},
    {"FirstPlayingBlockInTheMiddleOfTheSong", true, {{Step::playing, 480000}}},
    {"StopOfExactlyTheThresholdRestarts",
     true,
     {{Step::playing, 0}, {Step::stopped, 480, 480, 40}, {Step::playing, 480, 480, 1, 'R'}}},
    {"StopOneSampleShortOfTheThreshold",
     true,
     {{Step::playing, 0}, {Step::stopped, 480, 480, 39}, {Step::stopped, 480, 479}, {Step::playing, 480}}},
    {"StopAccumulatesOverBlocksOfAnySize",
     true,
     {{Step::playing, 0}, {Step::stopped, 480, 19000}, {Step::stopped, 480, 200}, {Step::playing, 480, 480, 1, 'R'}}},
    {"JumpBackOf64WhilePlaying", true, {{Step::playing, 10000}, {Step::playing, 9936}}},
    {"JumpBackOf65WhilePlaying", true, {{Step::playing, 10000}, {Step::playing, 9935, 480, 1, 'L'}}},
    {"ComparesWithThePreviousBlockStartNotItsEnd",
     true,
     {{Step::playing, 10000, 4096}, {Step::playing, 9937}}},
    {"LoopWrap", true, {{Step::playing, 0}, {Step::playing, 480, 480, 10}, {Step::playing, 0, 480, 1, 'L'}}},
    {"ForwardJumpWhilePlaying", true, {{Step::playing, 0}, {Step::playing, 96000}}},
    {"ShortStopWithRelocation",
     true,
     // The host still reports where it stopped; playback then starts earlier.
     {{Step::playing, 96000}, {Step::stopped, 96480, 480, 10}, {Step::playing, 0, 480, 1, 'L'}}},
    {"RelocationReportedWhileStoppedIsNotAJump",
     true,
     // Stopped blocks record their position too, so the start is compared with it.
     {{Step::playing, 96000}, {Step::stopped, 0, 480, 10}, {Step::playing, 0}}},
    {"LongStopWithRelocationRestartsOnly",
     true,
     {{Step::playing, 96000}, {Step::stopped, 96480, 480, 40}, {Step::playing, 0, 480, 1, 'R'}}},
    {"PlayingAgainClearsTheStopCount",
     true,
     {{Step::playing, 0},
      {Step::stopped, 480, 480, 30},
      {Step::playing, 480},
      {Step::stopped, 960, 480, 30},
      {Step::playing, 960}}},
    {"NoPlayHeadNeverResets", true, {{Step::noPlayHead, {}, 480, 100}, {Step::noPlayHead, {}, 480, 1}}},
    {"BlocksWithoutPositionChangeNothing",
     true,
     // Had the silent blocks counted as stopped this would be a restart;
     // they leave the transport as it was, so playing on from 0 is a jump.
     {{Step::playing, 10000}, {Step::noPosition, {}, 480, 100}, {Step::playing, 0, 480, 1, 'L'}}},
    {"PositionWithoutTimeCountsAsZero", true, {{Step::playing, 10000}, {Step::playing, {}, 480, 1, 'L'}}},
    {"TransportSurvivesPrepareToPlay",
     true,
     {{Step::playing, 0},
      {Step::stopped, 480, 480, 20},
      {Step::prepare, {}},
      {Step::stopped, 480, 480, 20},
      {Step::playing, 480, 480, 1, 'R'}}},
    {"UnpreparedFirstPlayingBlockRestarts", false, {{Step::playing, 0, 480, 1, 'R'}}},
    {"UnpreparedPlayAfterAnyStopRestarts",
     false,
     {{Step::playing, 0, 480, 1, 'R'}, {Step::playing, 480}, {Step::stopped, 960}, {Step::playing, 960, 480, 1, 'R'}}},
    {"UnpreparedRestartWinsOverJump",
     false,
     {{Step::playing, 10000, 480, 1, 'R'}, {Step::stopped, 10000}, {Step::playing, 0, 480, 1, 'R'}}},
};

class TransportTest : public ProcessorTest, public testing::WithParamInterface<TransportCase> {};

TEST_P(TransportTest, ResetsFollowTheTransport)
{
    const auto& testCase = GetParam();
    ZorvaneMeterAudioProcessor processor;
    ScriptedPlayHead playHead;
    if (testCase.prepared)
        processor.prepareToPlay(48000.0, 512);

    int blockIndex = 0;
    for (const auto& step : testCase.steps) {
        if (step.action == Step::prepare) {
            processor.prepareToPlay(48000.0, 512);
            continue;
        }
        for (int r = 0; r < step.repeat; ++r, ++blockIndex) {
            processor.setPlayHead(step.action == Step::noPlayHead ? nullptr : &playHead);
            if (step.action == Step::noPosition)
                playHead.position.reset();
            else
                playHead.set(step.action == Step::playing, step.position);

            const size_t before = standin::calls().size();
            process(processor, 2, step.frames);
            const char expected = r + 1 == step.repeat ? step.expect : '.';
            EXPECT_EQ(resetsSince(before), std::string(1, expected)) << "block " << blockIndex;
        }
    }
    // Whatever the transport did, every block reached the session.
    EXPECT_EQ(static_cast<int>(pushes().size()), blockIndex);
}

INSTANTIATE_TEST_SUITE_P(Table, TransportTest, testing::ValuesIn(transportCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(ProcessorTest, ResetsGoToTheProcessorsOwnSession)
{
    ZorvaneMeterAudioProcessor processor;
    ScriptedPlayHead playHead;
    processor.setPlayHead(&playHead);
    playHead.set(true, 0);
    process(processor, 2, 480);  // unprepared: a restart
    const auto calls = standin::calls();
    ASSERT_EQ(calls.front().kind, CallKind::create);
    for (const auto& call : calls)
        if (call.kind == CallKind::resetRestart || call.kind == CallKind::pushAudio) {
            EXPECT_EQ(call.session, calls.front().session);
        }
}

// ---------------------------------------------------------------------------
// Interleaving: at most two channels, the host's buffer left untouched.

struct LayoutCase {
    const char* name;
    juce::AudioChannelSet layout;
    int bufferChannels;
    int pushedChannels;
};

const LayoutCase layoutCases[] = {
    {"Mono", juce::AudioChannelSet::mono(), 1, 1},
    {"Stereo", juce::AudioChannelSet::stereo(), 2, 2},
    {"EightChannels", juce::AudioChannelSet::create7point1(), 8, 2},
};

class LayoutTest : public ProcessorTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, PushesTheFirstTwoChannelsInterleavedAndLeavesAudioAlone)
{
    const auto& testCase = GetParam();
    ZorvaneMeterAudioProcessor processor;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(testCase.layout);
    layout.outputBuses.add(testCase.layout);
    ASSERT_TRUE(processor.setBusesLayout(layout));
    processor.prepareToPlay(44100.0, 256);

    constexpr int frames = 200;
    juce::AudioBuffer<float> buffer(testCase.bufferChannels, frames);
    for (int c = 0; c < testCase.bufferChannels; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(c, i, static_cast<float>(c * 1000 + i) * (i % 2 == 0 ? 1.0f : -1.0f));
    juce::AudioBuffer<float> original;
    original.makeCopyOf(buffer);

    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);

    const auto pushed = pushes();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].frames, frames);
    EXPECT_EQ(pushed[0].channels, testCase.pushedChannels);
    EXPECT_EQ(pushed[0].sampleRate, 44100.0);
    const auto samples = standin::pushedSamples(pushed[0]);
    ASSERT_EQ(samples.size(), static_cast<size_t>(frames * testCase.pushedChannels));
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < testCase.pushedChannels; ++c) {
            ASSERT_EQ(samples[static_cast<size_t>(i * testCase.pushedChannels + c)], original.getSample(c, i))
                << "frame " << i << " channel " << c;
        }
    }

    for (int c = 0; c < testCase.bufferChannels; ++c)
        EXPECT_EQ(std::memcmp(buffer.getReadPointer(c), original.getReadPointer(c), sizeof(float) * frames), 0)
            << "channel " << c;
}

INSTANTIATE_TEST_SUITE_P(Table, LayoutTest, testing::ValuesIn(layoutCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(ProcessorTest, AnOfflineRenderIsToldToTheSessionAheadOfItsBlocks)
{
    // The session starts in real time; each change of the host's mode
    // reaches it once, before the first block pushed in the new mode.
    ZorvaneMeterAudioProcessor processor;
    processor.prepareToPlay(48000.0, 512);
    const auto sequence = [](size_t from) {
        std::string seen;
        const auto calls = standin::calls();
        for (size_t i = from; i < calls.size(); ++i) {
            if (calls[i].kind == CallKind::pushAudio)
                seen += 'p';
            if (calls[i].kind == CallKind::setNonRealtime)
                seen += calls[i].nonRealtime != 0 ? 'O' : 'R';
        }
        return seen;
    };
    size_t from = standin::calls().size();
    process(processor, 2, 256);
    EXPECT_EQ(sequence(from), "p");

    processor.setNonRealtime(true);
    from = standin::calls().size();
    process(processor, 2, 256);
    process(processor, 2, 256);
    EXPECT_EQ(sequence(from), "Opp");

    processor.setNonRealtime(false);
    from = standin::calls().size();
    process(processor, 2, 256);
    EXPECT_EQ(sequence(from), "Rp");
}

TEST_F(ProcessorTest, EmptyBlocksAndChannellessBuffersPushNothing)
{
    ZorvaneMeterAudioProcessor processor;
    processor.prepareToPlay(48000.0, 512);
    process(processor, 2, 0);
    process(processor, 0, 256);
    EXPECT_TRUE(pushes().empty());
}

TEST_F(ProcessorTest, SteadyStateBlocksDoNotAllocate)
{
    ZorvaneMeterAudioProcessor processor;
    ScriptedPlayHead playHead;
    processor.setPlayHead(&playHead);
    processor.prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    buffer.clear();
    juce::MidiBuffer midi;

    test::AllocationCounter allocations;
    for (int block = 0; block < 50; ++block) {
        // Playing, stopping and jumping: the transport path must not allocate either.
        playHead.set(block % 10 < 7, block % 20 == 0 ? 0 : block * 512);
        buffer.setSize(2, block % 2 == 0 ? 512 : 100, true, false, true);
        processor.processBlock(buffer, midi);
    }
    const int allocated = allocations.stop();
    EXPECT_EQ(allocated, 0);

    // Every block handed the session the same, prepared buffer.
    const auto pushed = pushes();
    ASSERT_EQ(pushed.size(), 50u);
    for (const auto& call : pushed)
        EXPECT_EQ(call.samples, pushed.front().samples);
}

TEST_F(ProcessorTest, BlockLargerThanPreparedGrowsTheBufferOnceAndKeepsIt)
{
    ZorvaneMeterAudioProcessor processor;
    processor.prepareToPlay(48000.0, 64);

    constexpr int largeFrames = 4096;
    juce::AudioBuffer<float> large(2, largeFrames);
    for (int i = 0; i < largeFrames; ++i) {
        large.setSample(0, i, static_cast<float>(i));
        large.setSample(1, i, -static_cast<float>(i));
    }
    juce::MidiBuffer midi;
    processor.processBlock(large, midi);

    auto pushed = pushes();
    ASSERT_EQ(pushed.size(), 1u);
    const auto samples = standin::pushedSamples(pushed[0]);
    ASSERT_EQ(samples.size(), 2u * largeFrames);
    EXPECT_EQ(samples[2 * 4095], 4095.0f);
    EXPECT_EQ(samples[2 * 4095 + 1], -4095.0f);

    // The grown buffer stays: the same and smaller blocks no longer allocate.
    test::AllocationCounter allocations;
    processor.processBlock(large, midi);
    juce::AudioBuffer<float> small(2, 64);
    small.clear();
    processor.processBlock(small, midi);
    const int allocated = allocations.stop();
    EXPECT_EQ(allocated, 0);

    pushed = pushes();
    ASSERT_EQ(pushed.size(), 3u);
    EXPECT_EQ(pushed[1].samples, pushed[0].samples);
    EXPECT_EQ(pushed[2].samples, pushed[0].samples);
}

TEST_F(ProcessorTest, ProcessBeforePrepareToPlayPushesWithRateZero)
{
    ZorvaneMeterAudioProcessor processor;
    process(processor, 2, 300, 0.5f);
    const auto pushed = pushes();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].sampleRate, 0.0);
    EXPECT_EQ(pushed[0].frames, 300);
    const auto samples = standin::pushedSamples(pushed[0]);
    ASSERT_EQ(samples.size(), 600u);
    EXPECT_EQ(samples.back(), 0.5f);
}

// ---------------------------------------------------------------------------
// State: the session's block, copied whole and freed; opaque bytes back.

TEST_F(ProcessorTest, StateIsTheSessionsBlockAndIsFreed)
{
    standin::setStateBlock(R"({"version":1,"uiScale":1.25})");
    ZorvaneMeterAudioProcessor processor;
    juce::MemoryBlock destination("stale contents that must go", 27);
    processor.getStateInformation(destination);
    EXPECT_EQ(destination.toString(), R"({"version":1,"uiScale":1.25})");

    const auto calls = standin::calls();
    const void* block = nullptr;
    for (const auto& call : calls)
        if (call.kind == CallKind::copyState)
            block = call.pointer;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(standin::count(CallKind::freeBlock), 1u);
    EXPECT_EQ(calls.back().kind, CallKind::freeBlock);
    EXPECT_EQ(calls.back().pointer, block);
}

TEST_F(ProcessorTest, FailedOrEmptyCopyLeavesTheDestinationAlone)
{
    ZorvaneMeterAudioProcessor processor;
    juce::MemoryBlock destination("kept", 4);

    standin::setCopyStateFails(true);
    processor.getStateInformation(destination);
    EXPECT_EQ(destination.toString(), "kept");
    EXPECT_EQ(standin::count(CallKind::freeBlock), 0u);

    standin::setCopyStateFails(false);
    standin::setCopyStateReturnsEmpty(true);
    processor.getStateInformation(destination);
    EXPECT_EQ(destination.toString(), "kept");
    EXPECT_EQ(standin::count(CallKind::freeBlock), 1u);  // an empty block is still the caller's to free
}

TEST_F(ProcessorTest, SetStateForwardsTheBytesAndIgnoresNothing)
{
    ZorvaneMeterAudioProcessor processor;
    const std::string bytes = R"({"version":1})";
    processor.setStateInformation(bytes.data(), static_cast<int>(bytes.size()));
    const auto stored = standin::lastSetState();
    EXPECT_EQ(std::string(stored.begin(), stored.end()), bytes);

    processor.setStateInformation(nullptr, 10);
    processor.setStateInformation(bytes.data(), 0);
    processor.setStateInformation(bytes.data(), -1);
    EXPECT_EQ(standin::count(CallKind::setState), 1u);
}

// ---------------------------------------------------------------------------
// Session lifetime and the processor's fixed answers.

TEST_F(ProcessorTest, SessionLivesAsLongAsTheProcessor)
{
    ZorvaSession* created = nullptr;
    {
        ZorvaneMeterAudioProcessor processor;
        created = processor.getEmbeddedSession();
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(standin::count(CallKind::destroy), 0u);
    }
    const auto calls = standin::calls();
    ASSERT_EQ(calls.back().kind, CallKind::destroy);
    EXPECT_EQ(calls.back().session, created);
    EXPECT_EQ(standin::count(CallKind::destroy), 1u);
}

TEST_F(ProcessorTest, WithoutSessionAudioPassesAndNothingIsCalled)
{
    standin::setCreateReturnsNull(true);
    {
        ZorvaneMeterAudioProcessor processor;
        ScriptedPlayHead playHead;
        playHead.set(true, 0);
        processor.setPlayHead(&playHead);
        processor.prepareToPlay(48000.0, 512);
        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        buffer.setSample(1, 7, 0.75f);
        juce::MidiBuffer midi;
        processor.processBlock(buffer, midi);
        EXPECT_EQ(buffer.getSample(1, 7), 0.75f);

        juce::MemoryBlock destination("kept", 4);
        processor.getStateInformation(destination);
        EXPECT_EQ(destination.toString(), "kept");
        processor.setStateInformation("{}", 2);
    }
    EXPECT_EQ(standin::kinds(), std::vector<CallKind>{CallKind::create});
}

TEST_F(ProcessorTest, DescribesItselfAsAStereoEffect)
{
    ZorvaneMeterAudioProcessor processor;
    EXPECT_EQ(processor.getName(), "Zorvane Meter");
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_EQ(processor.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE(processor.hasEditor());
    EXPECT_EQ(processor.getNumPrograms(), 1);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    EXPECT_EQ(processor.getProgramName(0), "Zorvane Meter");
    EXPECT_EQ(processor.getProgramName(1), "");
    ASSERT_EQ(processor.getBusCount(true), 1);
    ASSERT_EQ(processor.getBusCount(false), 1);
    EXPECT_EQ(processor.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(processor.getBus(true, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(processor.getBus(false, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE(processor.getBus(true, 0)->isEnabledByDefault());
    EXPECT_TRUE(processor.getBus(false, 0)->isEnabledByDefault());
}

}  // namespace
}  // namespace zorva
