// The shell's VST3 fronts against stand-ins for JUCE's component and
// controller: how an overlong block is cut into slices (where each slice's
// audio and transport start, what goes with the first slice only), what
// passes when nothing can be sliced, and when the restarts a state restore
// asks for reach the host.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <juce_events/juce_events.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include "plugin/Vst3ComponentFront.h"
#include "plugin/Vst3ControllerFront.h"

namespace zorva {
namespace {

using namespace Steinberg;

// Stands for the interfaces JUCE's objects answer beside the fronted ones.
class OtherInterface final : public FUnknown {
public:
    // Sets the pointer to null before refusing, as COM-style callers may look at it even when the
    // result is an error.
    tresult PLUGIN_API queryInterface(const TUID, void** obj) override
    {
        *obj = nullptr;
        return kNoInterface;
    }
    // The counts are constant because the object is a member of a fake and lives as long as that
    // fake; no reference count decides when it goes.
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
};

// Answers IComponent and IAudioProcessor as JUCE's component does, and any
// other interface with `otherInterface`, recording what each process call
// was given.
class FakeComponent final : public Vst::IComponent, public Vst::IAudioProcessor {
public:
    // One entry per process call. Pointers are kept only to compare addresses afterwards, while
    // the context is kept as a copy, because the one passed in may be changed or gone once the
    // call returns.
    struct Call {
        int32 frames;
        const void* firstInput;   // bus 0, channel 0 and 1
        const void* secondInput;
        const void* firstOutput;
        Vst::ProcessContext context;
        bool hadContext;
        Vst::IParameterChanges* inputChanges;
        Vst::IParameterChanges* outputChanges;
        Vst::IEventList* inputEvents;
    };

    std::vector<Call> calls;
    tresult setupResult = kResultOk;
    // Counted from zero: with 1, the first call succeeds and the second is the first to be
    // refused. Any negative value means no call is refused.
    int refuseFromCall = -1;  // process returns kResultFalse from this call on
    OtherInterface otherInterface;
    // Starts at 1, the reference a newly made component hands to its creator. The count only
    // records; reaching zero deletes nothing, so the fake can live on the stack and be checked
    // afterwards.
    int references = 1;

    // Each base class has its own address within the object, so the cast decides which pointer is
    // handed out. FUnknown is reachable through both bases, and a plain conversion would be
    // ambiguous; it is answered through IComponent.
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, Vst::IAudioProcessor::iid))
            *obj = static_cast<Vst::IAudioProcessor*>(this);
        else if (FUnknownPrivate::iidEqual(iid, Vst::IComponent::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid))
            *obj = static_cast<Vst::IComponent*>(this);
        else
            *obj = &otherInterface;
        // Counted on the component even when otherInterface was handed out, whose own release does
        // not bring this count down again.
        ++references;
        return kResultOk;
    }
    uint32 PLUGIN_API addRef() override { return uint32(++references); }
    uint32 PLUGIN_API release() override { return uint32(--references); }

    tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }
    tresult PLUGIN_API getControllerClassId(TUID) override { return kResultOk; }
    tresult PLUGIN_API setIoMode(Vst::IoMode) override { return kResultOk; }
    int32 PLUGIN_API getBusCount(Vst::MediaType, Vst::BusDirection) override { return 1; }
    tresult PLUGIN_API getBusInfo(Vst::MediaType, Vst::BusDirection, int32, Vst::BusInfo&) override { return kResultOk; }
    tresult PLUGIN_API getRoutingInfo(Vst::RoutingInfo&, Vst::RoutingInfo&) override { return kResultOk; }
    tresult PLUGIN_API activateBus(Vst::MediaType, Vst::BusDirection, int32, TBool) override { return kResultOk; }
    tresult PLUGIN_API setActive(TBool) override { return kResultOk; }
    tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API setBusArrangements(Vst::SpeakerArrangement*, int32, Vst::SpeakerArrangement*, int32) override
    {
        return kResultOk;
    }
    tresult PLUGIN_API getBusArrangement(Vst::BusDirection, int32, Vst::SpeakerArrangement&) override { return kResultOk; }
    tresult PLUGIN_API canProcessSampleSize(int32) override { return kResultOk; }
    uint32 PLUGIN_API getLatencySamples() override { return 0; }
    // Answers with setupResult, so a test can make the component refuse a setup that the front has
    // passed on.
    tresult PLUGIN_API setupProcessing(Vst::ProcessSetup&) override { return setupResult; }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    uint32 PLUGIN_API getTailSamples() override { return 0; }

    tresult PLUGIN_API process(Vst::ProcessData& data) override
    {
        Call call{};
        call.frames = data.numSamples;
        // Both input addresses are taken only from a bus of two or more channels; with fewer they
        // stay null. The 32-bit and 64-bit channel lists share one union in AudioBusBuffers, so
        // this also gives the right addresses for a block of doubles.
        if (data.numInputs > 0 && data.inputs[0].numChannels > 1) {
            call.firstInput = data.inputs[0].channelBuffers32[0];
            call.secondInput = data.inputs[0].channelBuffers32[1];
        }
        if (data.numOutputs > 0 && data.outputs[0].numChannels > 0)
            call.firstOutput = data.outputs[0].channelBuffers32[0];
        call.hadContext = data.processContext != nullptr;
        if (call.hadContext)
            call.context = *data.processContext;
        call.inputChanges = data.inputParameterChanges;
        call.outputChanges = data.outputParameterChanges;
        call.inputEvents = data.inputEvents;
        calls.push_back(call);
        // The call is recorded before the answer is chosen, so a refused call counts too. With
        // refuseFromCall at 1, the sizes 1 and 2 after the push give kResultOk, then kResultFalse.
        return refuseFromCall >= 0 && static_cast<int>(calls.size()) > refuseFromCall ? kResultFalse : kResultOk;
    }
};

// A host's stereo block of `frames`, with its buffers (float or double).
template <typename Sample>
struct HostBlock {
    // Inputs start at zero and outputs at 9, so an output that was never written differs from both
    // silence and a copied input.
    explicit HostBlock(int32 frames, int32 inChannels = 2, int32 outChannels = 2)
        : in(static_cast<size_t>(inChannels), std::vector<Sample>(static_cast<size_t>(frames))),
          out(static_cast<size_t>(outChannels), std::vector<Sample>(static_cast<size_t>(frames), Sample(9)))
    {
        // The pointer lists are taken once the sample vectors have their final size. Resizing a
        // channel later could leave the bus pointing at freed memory, so tests change only sample
        // values. For the same reason the block must not be copied: data points into this very
        // object.
        for (auto& channel : in)
            inPointers.push_back(channel.data());
        for (auto& channel : out)
            outPointers.push_back(channel.data());
        inBus.numChannels = inChannels;
        outBus.numChannels = outChannels;
        // The sample size chooses which buffer list is filled, and symbolicSampleSize has to agree
        // with it, as that is how a receiver of the block knows the width of a sample.
        if constexpr (sizeof(Sample) == sizeof(Vst::Sample64)) {
            inBus.channelBuffers64 = inPointers.data();
            outBus.channelBuffers64 = outPointers.data();
            data.symbolicSampleSize = Vst::kSample64;
        } else {
            inBus.channelBuffers32 = inPointers.data();
            outBus.channelBuffers32 = outPointers.data();
            data.symbolicSampleSize = Vst::kSample32;
        }
        data.numSamples = frames;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        data.processContext = &context;
        // These pointers lead to single chars, not to real lists. They may be passed along and
        // compared, but a call through one of them would be undefined behaviour.
        data.inputParameterChanges = reinterpret_cast<Vst::IParameterChanges*>(&inputChanges);
        data.outputParameterChanges = reinterpret_cast<Vst::IParameterChanges*>(&outputChanges);
        data.inputEvents = reinterpret_cast<Vst::IEventList*>(&inputEvents);
        // The flag for the continuous time is not set, yet expectSlices wants continousTimeSamples
        // to move on with each slice all the same, and the flags themselves to stay as they are.
        context.state = Vst::ProcessContext::kPlaying | Vst::ProcessContext::kProjectTimeMusicValid
            | Vst::ProcessContext::kTempoValid;
        context.sampleRate = 48000.0;
        context.tempo = 120.0;
        context.projectTimeSamples = 100000;
        context.continousTimeSamples = 200000;
        context.projectTimeMusic = 10.0;
    }

    std::vector<std::vector<Sample>> in, out;
    std::vector<Sample*> inPointers, outPointers;
    Vst::AudioBusBuffers inBus{}, outBus{};
    Vst::ProcessContext context{};
    Vst::ProcessData data;
    // Only their addresses travel.
    char inputChanges = 0, outputChanges = 0, inputEvents = 0;
};

// The front as the factory makes it, on a fake that outlives it.
struct Fronted {
    // The fake starts with one reference, which the front takes over, and the front's query for
    // the audio processor adds a second. The addRef here is the fixture's own, so the count ends
    // at 1 when the front has gone.
    Fronted() : front(new Vst3ComponentFront(&fake)) { fake.addRef(); }
    // The front is made with new and let go by release, not delete. This body runs before the
    // members are destroyed, so the fake is still there when the front gives its references back.
    ~Fronted() { front->release(); }
    void prepare(int32 maxFrames)
    {
        // The setup says 32-bit even for the case that sends doubles, so there the sample width
        // can be learned only from the block's symbolicSampleSize.
        Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, maxFrames, 48000.0};
        front->setupProcessing(setup);
    }
    FakeComponent fake;
    Vst3ComponentFront* front;
};

// One row of the table: the size prepared, the length of the host's block, and the process calls
// the component should see, by frame count and in order.
struct SliceCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    int32 prepared;  // < 0: no setup at all
    int32 frames;
    std::vector<int32> slices;
    bool doublePrecision = false;
};

// The lengths in slices add up to frames in each row. For 200 frames prepared at 64, three full
// slices cover 192 and leave 8; with no setup, 3000 frames leave 952 after two slices of 1024. An
// empty block still makes one call, with 0 frames.
const SliceCase sliceCases[] = {
    {"ExactlyThePreparedSizeGoesWhole", 64, 64, {64}},
    {"ShorterGoesWhole", 64, 10, {10}},
    {"AnEmptyBlockGoesWhole", 64, 0, {0}},
    {"OneFrameOverIsTwoSlices", 64, 65, {64, 1}},
    {"LongBlockInPreparedSlicesAndARest", 64, 200, {64, 64, 64, 8}},
    {"BeforeAnySetupTheWrappersOwn1024", -1, 3000, {1024, 1024, 952}},
    {"DoublePrecisionToo", 64, 130, {64, 64, 2}, true},
};

class SliceTest : public testing::TestWithParam<SliceCase> {};

// Sends one block through a new front and compares each recorded call with the table row, keeping
// a running offset of the frames already covered.
template <typename Sample>
void expectSlices(const SliceCase& testCase)
{
    Fronted fronted;
    // A negative size skips the setup call altogether, which is not the same as preparing 0
    // frames: that makes the audio bypass the component.
    if (testCase.prepared >= 0)
        fronted.prepare(testCase.prepared);
    HostBlock<Sample> block(testCase.frames);
    ASSERT_EQ(fronted.front->process(block.data), kResultOk);

    const auto& calls = fronted.fake.calls;
    // Must be an ASSERT: the loop below indexes testCase.slices by call number and would run past
    // its end if there were more calls than expected. It leaves only this helper, which has to
    // return void for that.
    ASSERT_EQ(calls.size(), testCase.slices.size());
    int32 offset = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        // Adds the slice number to the message of any failure in this round of the loop.
        SCOPED_TRACE("slice " + std::to_string(i));
        const auto& call = calls[i];
        EXPECT_EQ(call.frames, testCase.slices[i]);
        // Each slice's audio starts where the previous one ended, in every channel.
        EXPECT_EQ(call.firstInput, block.in[0].data() + offset);
        EXPECT_EQ(call.secondInput, block.in[1].data() + offset);
        EXPECT_EQ(call.firstOutput, block.out[0].data() + offset);
        // So does its transport.
        ASSERT_TRUE(call.hadContext);
        // The sample positions move by whole frames. In the 200-frame case the offsets are 0, 64,
        // 128 and 192, so the last slice starts at project sample 100192.
        EXPECT_EQ(call.context.projectTimeSamples, 100000 + offset);
        EXPECT_EQ(call.context.continousTimeSamples, 200000 + offset);
        // At offset 128 this is 10 + 128 / 48000 * 2, about 10.00533 quarter notes. The division
        // is by a double, as whole numbers would give 0.
        EXPECT_DOUBLE_EQ(call.context.projectTimeMusic, 10.0 + offset / 48000.0 * 2.0);  // 120 BPM: 2 beats a second
        EXPECT_EQ(call.context.state, block.context.state);
        // Parameter changes and events go with the first slice; output lists with all.
        EXPECT_EQ(call.inputChanges, i == 0 ? block.data.inputParameterChanges : nullptr);
        // Sent again with a later slice, the same events would be played once more.
        EXPECT_EQ(call.inputEvents, i == 0 ? block.data.inputEvents : nullptr);
        EXPECT_EQ(call.outputChanges, block.data.outputParameterChanges);
        // Moves on by what the component was really given, so a slice of the wrong length also
        // shows in the addresses and times of the next one.
        offset += call.frames;
    }
    // The host's block itself is left as it was.
    EXPECT_EQ(block.data.numSamples, testCase.frames);
    // The host owns this context and may go on using it, so the moved positions may not be left in
    // it.
    EXPECT_EQ(block.context.projectTimeSamples, 100000);
    EXPECT_EQ(block.data.inputs, &block.inBus);
}

TEST_P(SliceTest, SlicesCoverTheBlockInOrder)
{
    // The precision is a run-time field of the row, but HostBlock needs it as a type, so the
    // choice is made here.
    if (GetParam().doublePrecision)
        expectSlices<Vst::Sample64>(GetParam());
    else
        expectSlices<Vst::Sample32>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, SliceTest, testing::ValuesIn(sliceCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(Vst3ComponentFront, ARefusedSetupLeavesThePreparedSize)
{
    Fronted fronted;
    fronted.prepare(64);
    // The fake accepted 64 a moment ago and refuses from here on, so the size that counts is the
    // last one accepted, not the last one asked for.
    fronted.fake.setupResult = kResultFalse;
    fronted.prepare(16);  // refused: the wrapper stays prepared for 64
    HostBlock<Vst::Sample32> block(64);
    fronted.front->process(block.data);
    // Had the front taken over 16, the 64 frames would have arrived as four calls.
    ASSERT_EQ(fronted.fake.calls.size(), 1u);
    EXPECT_EQ(fronted.fake.calls[0].frames, 64);
}

TEST(Vst3ComponentFront, SlicingStopsAtTheFirstSliceTheWrapperRefuses)
{
    Fronted fronted;
    fronted.prepare(64);
    // 300 frames at 64 would need five slices. The second is refused, so the last three must not
    // be sent, and the refusal itself is what the host gets back.
    fronted.fake.refuseFromCall = 1;
    HostBlock<Vst::Sample32> block(300);
    EXPECT_EQ(fronted.front->process(block.data), kResultFalse);
    EXPECT_EQ(fronted.fake.calls.size(), 2u);
}

TEST(Vst3ComponentFront, ANegativeLengthIsRefusedWithoutTheWrapper)
{
    Fronted fronted;
    fronted.prepare(64);
    HostBlock<Vst::Sample32> block(8);
    // Only the length is made invalid; the buffers are real and hold 8 frames, so nothing but the
    // length can cause the refusal.
    block.data.numSamples = -5;
    EXPECT_EQ(fronted.front->process(block.data), kInvalidArgument);
    EXPECT_TRUE(fronted.fake.calls.empty());
}

// A host that prepared no frames at all gets its audio back, unmetered:
// inputs to their outputs, silence where an output has no input.
TEST(Vst3ComponentFront, WithNothingPreparedAudioPassesWithoutTheWrapper)
{
    Fronted fronted;
    fronted.prepare(0);
    // Three outputs for two inputs, so one output is left without a source.
    HostBlock<Vst::Sample32> block(100, 2, 3);
    // Every sample gets its own value, 0 to 99 in the first channel and 1000 to 1099 in the
    // second, so swapped channels or shifted frames would show. A float holds all of these
    // exactly.
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < 100; ++i)
            block.in[c][i] = float(c * 1000 + i);
    ASSERT_EQ(fronted.front->process(block.data), kResultOk);
    EXPECT_TRUE(fronted.fake.calls.empty());
    EXPECT_EQ(block.out[0], block.in[0]);
    EXPECT_EQ(block.out[1], block.in[1]);
    // The output held 9s before the call, so the zeros must have been written by the front.
    EXPECT_EQ(block.out[2], std::vector<float>(100, 0.0f));
}

TEST(Vst3ComponentFront, MoreChannelsThanCanBeSlicedPassThrough)
{
    Fronted fronted;
    fronted.prepare(16);
    // One input channel above the limit, and 40 frames against 16 prepared, so the block is too
    // long to go whole and too wide to be cut.
    HostBlock<Vst::Sample32> block(40, Vst3ComponentFront::maxSlicedChannels + 1, 2);
    // The mark sits in the very last frame. A copy that stopped at the prepared 16 frames would
    // miss it.
    block.in[1][39] = 0.5f;
    ASSERT_EQ(fronted.front->process(block.data), kResultOk);
    EXPECT_TRUE(fronted.fake.calls.empty());
    EXPECT_EQ(block.out[1], block.in[1]);
}

TEST(Vst3ComponentFront, IsTheObjectsAudioProcessorAndHandsOnTheRest)
{
    Fronted fronted;
    void* answer = nullptr;
    ASSERT_EQ(fronted.front->queryInterface(Vst::IAudioProcessor::iid, &answer), kResultOk);
    // The cast matters: the front's two interfaces lie at different addresses, and the answer must
    // be the one that belongs to the interface asked for.
    EXPECT_EQ(answer, static_cast<Vst::IAudioProcessor*>(fronted.front));
    // A successful query gives the caller a reference. Without this release the fixture's own
    // would not be the last, and the front would never be freed.
    fronted.front->release();
    ASSERT_EQ(fronted.front->queryInterface(Vst::IComponent::iid, &answer), kResultOk);
    EXPECT_EQ(answer, static_cast<Vst::IComponent*>(fronted.front));
    fronted.front->release();
    ASSERT_EQ(fronted.front->queryInterface(Vst::IConnectionPoint::iid, &answer), kResultOk);
    // The front does not answer for this interface itself, so the pointer must be the component's
    // own, unchanged.
    EXPECT_EQ(answer, &fronted.fake.otherInterface);
}

// Works without the Fronted fixture, whose extra reference would keep the count from reaching
// zero.
TEST(Vst3ComponentFront, LetsGoOfTheComponentWithItsLastReference)
{
    FakeComponent fake;
    auto* front = new Vst3ComponentFront(&fake);  // takes the fake's first reference
    EXPECT_EQ(fake.references, 2);               // and one more as its audio processor
    // The front counts its own users: a further reference to it and its release leave the
    // component's count at 2. Only the last release gives both back.
    front->addRef();
    front->release();
    EXPECT_EQ(fake.references, 2);
    front->release();
    EXPECT_EQ(fake.references, 0);
}

// ---------------------------------------------------------------------------
// The controller front: JUCE's setComponentState calls the host back before
// it returns; the front holds that call until afterwards.

class FakeController final : public Vst::IEditController {
public:
    // Whatever the front passed to setComponentHandler, which is how the fake, playing the
    // wrapper, calls back. Null until then and after terminate.
    Vst::IComponentHandler* handler = nullptr;
    OtherInterface otherInterface;

    // Gives back the reference to a handler that is still set when the test ends.
    ~FakeController() { setComponentHandler(nullptr); }

    // As the wrapper does: the host is asked to re-read the parameters.
    tresult PLUGIN_API setComponentState(IBStream*) override
    {
        if (handler != nullptr)
            handler->restartComponent(Vst::kParamValuesChanged);
        return kResultOk;
    }
    // Takes the new reference before letting go of the old one, so setting the same handler again
    // cannot drop its count to zero in between.
    tresult PLUGIN_API setComponentHandler(Vst::IComponentHandler* newHandler) override
    {
        if (newHandler != nullptr)
            newHandler->addRef();
        if (handler != nullptr)
            handler->release();
        handler = newHandler;
        return kResultTrue;
    }
    // Lets go of the handler, as a test checks that the front passes terminate on.
    tresult PLUGIN_API terminate() override { return setComponentHandler(nullptr); }

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        *obj = FUnknownPrivate::iidEqual(iid, Vst::IEditController::iid) ? static_cast<FUnknown*>(this) : &otherInterface;
        return kResultOk;
    }
    // Not counted, unlike in FakeComponent: the fixture owns the controller, and no test looks at
    // its references.
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
    tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
    tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }
    int32 PLUGIN_API getParameterCount() override { return 0; }
    tresult PLUGIN_API getParameterInfo(int32, Vst::ParameterInfo&) override { return kResultFalse; }
    tresult PLUGIN_API getParamStringByValue(Vst::ParamID, Vst::ParamValue, Vst::String128) override { return kResultFalse; }
    tresult PLUGIN_API getParamValueByString(Vst::ParamID, Vst::TChar*, Vst::ParamValue&) override { return kResultFalse; }
    Vst::ParamValue PLUGIN_API normalizedParamToPlain(Vst::ParamID, Vst::ParamValue value) override { return value; }
    Vst::ParamValue PLUGIN_API plainParamToNormalized(Vst::ParamID, Vst::ParamValue value) override { return value; }
    Vst::ParamValue PLUGIN_API getParamNormalized(Vst::ParamID) override { return 0.0; }
    tresult PLUGIN_API setParamNormalized(Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }
};

// Records the restarts it gets and whether the host was inside its call.
class RecordingHandler final : public Vst::IComponentHandler {
public:
    // Set by the test around a call into the front. A restart that arrives while it is true came
    // back before that call had returned.
    bool insideHostCall = false;
    std::vector<int32> restarts;
    int restartsInside = 0;
    int edits = 0;
    // Starts at 0, as the fixture owns the object; the number is what others hold, and 0 means
    // that all of them have let go.
    int references = 0;

    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        restarts.push_back(flags);
        restartsInside += insideHostCall ? 1 : 0;
        return kResultOk;
    }
    tresult PLUGIN_API beginEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(Vst::ParamID, Vst::ParamValue) override
    {
        ++edits;
        return kResultOk;
    }
    tresult PLUGIN_API endEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API queryInterface(const TUID, void** obj) override
    {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return uint32(++references); }
    uint32 PLUGIN_API release() override { return uint32(--references); }
};

// The restarts posted to the message thread arrive when it runs.
bool runMessagesUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    // Asks done first and then runs the loop for 10 ms at a time, so it returns soon after the
    // condition holds, at once if it already does, and false after the timeout. JUCE wants the
    // dispatch loop run from the message thread.
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done()) {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    return true;
}

struct ControllerFronted {
    // The fake must be a member declared before the front, since its address goes into the front's
    // constructor.
    ControllerFronted() : front(new Vst3ControllerFront(&fake)) {}
    ~ControllerFronted() { front->release(); }
    FakeController fake;
    RecordingHandler host;
    Vst3ControllerFront* front;
};

TEST(Vst3ControllerFront, RestartAskedForInsideSetComponentStateArrivesAfterTheCall)
{
    ControllerFronted c;
    c.front->setComponentHandler(&c.host);
    c.host.insideHostCall = true;
    // The state stream is null because the fake does not read it; it only asks for
    // kParamValuesChanged through its handler, from within this call.
    EXPECT_EQ(c.front->setComponentState(nullptr), kResultOk);
    c.host.insideHostCall = false;
    // Checked before any message is run, so it is about the call itself: a restart passed straight
    // through would have counted 1.
    EXPECT_EQ(c.host.restartsInside, 0);
    EXPECT_TRUE(runMessagesUntil([&] { return !c.host.restarts.empty(); }));
    EXPECT_EQ(c.host.restarts, std::vector<int32>{Vst::kParamValuesChanged});

    // Two restores before the message thread runs: the host hears once more.
    c.front->setComponentState(nullptr);
    c.front->setComponentState(nullptr);
    // One restart is there from the first half, so 2 in all means one for both restores. The 50 ms
    // afterwards give a wrongly posted third one time to arrive before the count is compared.
    EXPECT_TRUE(runMessagesUntil([&] { return c.host.restarts.size() >= 2; }));
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_EQ(c.host.restarts.size(), 2u);
    EXPECT_EQ(c.host.restartsInside, 0);
}

TEST(Vst3ControllerFront, OtherCallsBackReachTheHostAtOnce)
{
    ControllerFronted c;
    c.front->setComponentHandler(&c.host);
    // The handler is used on the next lines, so the test has to stop here if the front passed none
    // on.
    ASSERT_NE(c.fake.handler, nullptr);
    // Called outside setComponentState, and no message loop runs in this test, so both calls must
    // reach the host before they return.
    c.fake.handler->restartComponent(Vst::kLatencyChanged);
    c.fake.handler->performEdit(1, 0.5);
    EXPECT_EQ(c.host.restarts, std::vector<int32>{Vst::kLatencyChanged});
    EXPECT_EQ(c.host.edits, 1);
}

TEST(Vst3ControllerFront, AHeldRestartIsDroppedWhenTheHostLetsGoFirst)
{
    ControllerFronted c;
    c.front->setComponentHandler(&c.host);
    c.front->setComponentState(nullptr);
    // The restart is still waiting here, as no messages have run since the restore. Letting go of
    // the handler must cancel it.
    c.front->setComponentHandler(nullptr);
    EXPECT_EQ(c.host.references, 0);  // the front and the wrapper hold nothing of the host
    // Nothing is expected, so there is no condition to wait for; the loop runs for a fixed 100 ms
    // to let a message still in the queue do its work.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    EXPECT_TRUE(c.host.restarts.empty());
}

TEST(Vst3ControllerFront, TerminateLetsGoOfTheHostsHandler)
{
    ControllerFronted c;
    c.front->setComponentHandler(&c.host);
    // Makes sure that something was held at all; otherwise the 0 after terminate would prove
    // nothing.
    EXPECT_GT(c.host.references, 0);
    c.front->terminate();
    EXPECT_EQ(c.host.references, 0);
    // The controller's own handler is gone as well, which shows that terminate was passed on and
    // not just dealt with in the front.
    EXPECT_EQ(c.fake.handler, nullptr);
}

TEST(Vst3ControllerFront, IsTheObjectsEditControllerAndHandsOnTheRest)
{
    ControllerFronted c;
    void* answer = nullptr;
    ASSERT_EQ(c.front->queryInterface(Vst::IEditController::iid, &answer), kResultOk);
    EXPECT_EQ(answer, static_cast<Vst::IEditController*>(c.front));
    // Gives back the reference from the query, so that the fixture's release is the front's last.
    c.front->release();
    ASSERT_EQ(c.front->queryInterface(Vst::IConnectionPoint::iid, &answer), kResultOk);
    EXPECT_EQ(answer, &c.fake.otherInterface);
}

}  // namespace
}  // namespace zorva
