/*
 * Stands between a VST3 host and the wrapped component and cuts over-long audio blocks into pieces
 * the component is prepared for. setupProcessing records the accepted block size and process
 * compares each block with it. A block that fits goes straight on; a longer one goes to
 * processInSlices, which for each slice redirects the bus pointers with pointSlices, moves the
 * transport with advance and calls the wrapped processor. Blocks that cannot be sliced are copied
 * by passThrough instead. The slice tables are members reused by every slice, so two process calls
 * on one front must not overlap.
 */
#include "plugin/Vst3ComponentFront.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <pluginterfaces/vst/ivstprocesscontext.h>

namespace zorva {

using namespace Steinberg;

namespace {

// Strict on purpose: kResultFalse is not an error code in VST3, but here it counts as a refusal
// just like one.
bool isOk(tresult result)
{
    return result == kResultOk;  // == kResultTrue
}

// A bus's channels at the block's sample size.
template <typename Sample>
Sample** channelsOf(const Vst::AudioBusBuffers& bus)
{
    // The branch has to be resolved at compile time, because the field not chosen has a pointer
    // type that does not match the return type.
    if constexpr (std::is_same_v<Sample, Vst::Sample64>)
        return bus.channelBuffers64;
    else
        return bus.channelBuffers32;
}

// The two overloads let pointSlices store its pointers without naming the sample size: the pointer
// type picks the field.
void setChannels(Vst::AudioBusBuffers& bus, Vst::Sample32** channels) { bus.channelBuffers32 = channels; }
void setChannels(Vst::AudioBusBuffers& bus, Vst::Sample64** channels) { bus.channelBuffers64 = channels; }

// The channel counts a block's buses add up to, or -1 when one is negative.
int32_t totalChannels(const Vst::AudioBusBuffers* buses, int32_t count)
{
    // Summed in 64 bits so that large counts from the host cannot wrap. A total beyond INT32_MAX
    // also gives -1, so callers need only one test for an unusable layout.
    int64_t total = 0;
    for (int32_t b = 0; b < count; ++b) {
        if (buses[b].numChannels < 0)
            return -1;
        total += buses[b].numChannels;
    }
    return total > INT32_MAX ? -1 : static_cast<int32_t>(total);
}

// A slice's context: the same transport, moved on to the slice's first frame.
void advance(Vst::ProcessContext& context, int32_t frames)
{
    // For example, 512 frames at 48000 Hz and 120 beats per minute add 512 to both sample
    // positions, about 0.0213 quarter notes to the musical position and about 10.67 million
    // nanoseconds to the system time.
    context.projectTimeSamples += frames;
    context.continousTimeSamples += frames;
    // The sample positions have already moved; the rest needs a division by the rate.
    if (context.sampleRate <= 0.0)
        return;
    const double seconds = frames / context.sampleRate;
    // The musical position can only be moved when the tempo is known as well, so both flags are
    // required.
    if ((context.state & Vst::ProcessContext::kProjectTimeMusicValid) != 0
        && (context.state & Vst::ProcessContext::kTempoValid) != 0)
        context.projectTimeMusic += seconds * context.tempo / 60.0;
    if ((context.state & Vst::ProcessContext::kSystemTimeValid) != 0)
        context.systemTime += static_cast<int64>(seconds * 1.0e9);
}

// What the plug-in does to audio, without it: each output channel carries
// its input channel, or silence when there is none.
template <typename Sample>
void passThrough(Vst::ProcessData& data)
{
    // Buses are paired by index. The caller has already refused negative frame counts, which would
    // turn into a huge byte count below.
    for (int32_t b = 0; b < data.numOutputs && data.outputs != nullptr; ++b) {
        Sample** outputs = channelsOf<Sample>(data.outputs[b]);
        if (outputs == nullptr)
            continue;
        Sample** inputs = b < data.numInputs && data.inputs != nullptr ? channelsOf<Sample>(data.inputs[b]) : nullptr;
        // Zero when the input bus is missing or has no buffers, which sends each of the output
        // channels below to the silence branch.
        const int32_t inputChannels = inputs != nullptr ? data.inputs[b].numChannels : 0;
        for (int32_t c = 0; c < data.outputs[b].numChannels; ++c) {
            Sample* out = outputs[c];
            const Sample* in = c < inputChannels ? inputs[c] : nullptr;
            const size_t bytes = sizeof(Sample) * static_cast<size_t>(data.numSamples);
            // Hosts may process in place, and then the output already holds the input.
            if (out == nullptr || out == in)
                continue;
            // memmove rather than memcpy, since host buffers may overlap without being identical.
            if (in != nullptr)
                std::memmove(out, in, bytes);
            else
                std::memset(out, 0, bytes);
        }
    }
}

}  // namespace

Vst3ComponentFront::Vst3ComponentFront(Vst::IComponent* wrapped) : component(wrapped), processor(nullptr)
{
    // A successful query adds a reference of its own, which the destructor releases separately
    // from the one taken over with the component. On failure processor stays null, and wrap checks
    // for that.
    component->queryInterface(Vst::IAudioProcessor::iid, reinterpret_cast<void**>(&processor));
}

Vst3ComponentFront::~Vst3ComponentFront()
{
    if (processor != nullptr)
        processor->release();
    component->release();
}

FUnknown* Vst3ComponentFront::wrap(Vst::IComponent* component)
{
    if (component == nullptr)
        return nullptr;
    // From here the front owns the caller's reference, and its own count starts at 1 for whoever
    // receives it.
    auto* front = new Vst3ComponentFront(component);
    if (front->processor != nullptr)
        return static_cast<Vst::IComponent*>(front);
    // Releasing the front deletes it, and its destructor releases the component. This extra
    // reference balances that, so the caller gets the component back with its count unchanged;
    // releasing first could destroy it.
    component->addRef();
    front->release();
    return component;
}

// ---------------------------------------------------------------------------
// FUnknown: the front is the object's IComponent and IAudioProcessor; JUCE's
// component answers for everything else.

tresult PLUGIN_API Vst3ComponentFront::queryInterface(const TUID iid, void** obj)
{
    if (obj == nullptr)
        return kInvalidArgument;
    // FUnknown is reachable through both base classes, so one path has to be fixed. It is the
    // IComponent one, as in wrap, so that each query for FUnknown yields the same pointer.
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginBase::iid)
        || FUnknownPrivate::iidEqual(iid, Vst::IComponent::iid)) {
        addRef();
        *obj = static_cast<Vst::IComponent*>(this);
        return kResultOk;
    }
    if (FUnknownPrivate::iidEqual(iid, Vst::IAudioProcessor::iid)) {
        addRef();
        *obj = static_cast<Vst::IAudioProcessor*>(this);
        return kResultOk;
    }
    // A reference handed out here is counted by the wrapped object, not by refCount.
    return component->queryInterface(iid, obj);
}

uint32 PLUGIN_API Vst3ComponentFront::addRef()
{
    return ++refCount;
}

uint32 PLUGIN_API Vst3ComponentFront::release()
{
    // The new count is kept in a local because the member is gone once the object is deleted. The
    // atomic decrement lets exactly one caller see zero.
    const uint32 left = --refCount;
    if (left == 0)
        delete this;
    return left;
}

// ---------------------------------------------------------------------------
// Handed on unchanged.

tresult PLUGIN_API Vst3ComponentFront::initialize(FUnknown* context) { return component->initialize(context); }
tresult PLUGIN_API Vst3ComponentFront::terminate() { return component->terminate(); }
tresult PLUGIN_API Vst3ComponentFront::getControllerClassId(TUID classId) { return component->getControllerClassId(classId); }
tresult PLUGIN_API Vst3ComponentFront::setIoMode(Vst::IoMode mode) { return component->setIoMode(mode); }

int32 PLUGIN_API Vst3ComponentFront::getBusCount(Vst::MediaType type, Vst::BusDirection dir)
{
    return component->getBusCount(type, dir);
}

tresult PLUGIN_API Vst3ComponentFront::getBusInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index,
                                                  Vst::BusInfo& bus)
{
    return component->getBusInfo(type, dir, index, bus);
}

tresult PLUGIN_API Vst3ComponentFront::getRoutingInfo(Vst::RoutingInfo& inInfo, Vst::RoutingInfo& outInfo)
{
    return component->getRoutingInfo(inInfo, outInfo);
}

tresult PLUGIN_API Vst3ComponentFront::activateBus(Vst::MediaType type, Vst::BusDirection dir, int32 index, TBool state)
{
    return component->activateBus(type, dir, index, state);
}

tresult PLUGIN_API Vst3ComponentFront::setActive(TBool state) { return component->setActive(state); }
tresult PLUGIN_API Vst3ComponentFront::setState(IBStream* state) { return component->setState(state); }
tresult PLUGIN_API Vst3ComponentFront::getState(IBStream* state) { return component->getState(state); }

tresult PLUGIN_API Vst3ComponentFront::setBusArrangements(Vst::SpeakerArrangement* inputs, int32 numIns,
                                                          Vst::SpeakerArrangement* outputs, int32 numOuts)
{
    // processor is used without a check here and below: wrap only hands out fronts whose query for
    // it succeeded.
    return processor->setBusArrangements(inputs, numIns, outputs, numOuts);
}

tresult PLUGIN_API Vst3ComponentFront::getBusArrangement(Vst::BusDirection dir, int32 index,
                                                         Vst::SpeakerArrangement& arr)
{
    return processor->getBusArrangement(dir, index, arr);
}

tresult PLUGIN_API Vst3ComponentFront::canProcessSampleSize(int32 symbolicSampleSize)
{
    return processor->canProcessSampleSize(symbolicSampleSize);
}

uint32 PLUGIN_API Vst3ComponentFront::getLatencySamples() { return processor->getLatencySamples(); }
tresult PLUGIN_API Vst3ComponentFront::setProcessing(TBool state) { return processor->setProcessing(state); }
uint32 PLUGIN_API Vst3ComponentFront::getTailSamples() { return processor->getTailSamples(); }

// ---------------------------------------------------------------------------
// The prepared size, and the blocks measured against it.

tresult PLUGIN_API Vst3ComponentFront::setupProcessing(Vst::ProcessSetup& setup)
{
    // When the setup is refused, preparedFrames keeps its earlier value, still matching what the
    // wrapper is prepared for.
    const tresult result = processor->setupProcessing(setup);
    // The wrapper takes the setup only when it accepts it; it then prepares
    // for exactly this many frames (none, for a size below one).
    if (isOk(result))
        preparedFrames.store(std::max<int32_t>(setup.maxSamplesPerBlock, 0), std::memory_order_relaxed);
    return result;
}

tresult PLUGIN_API Vst3ComponentFront::process(Vst::ProcessData& data)
{
    const int32_t prepared = preparedFrames.load(std::memory_order_relaxed);
    // Every block of a conforming host goes this way: one comparison.
    if (data.numSamples >= 0 && data.numSamples <= prepared)
        return processor->process(data);
    // Reached by blocks that are too long and by negative frame counts, which are rejected there.
    // An empty block takes the direct path even when the prepared size is 0.
    return processInSlices(data, prepared);
}

// With 1024 prepared frames, a block of 2500 becomes slices of 1024, 1024 and 452 frames at
// offsets 0, 1024 and 2048.
tresult Vst3ComponentFront::processInSlices(Vst::ProcessData& data, int32_t sliceFrames)
{
    if (data.numSamples < 0 || data.numInputs < 0 || data.numOutputs < 0)
        return kInvalidArgument;
    const bool is64 = data.symbolicSampleSize == Vst::kSample64;
    const int32_t inputChannels = data.inputs != nullptr ? totalChannels(data.inputs, data.numInputs) : 0;
    const int32_t outputChannels = data.outputs != nullptr ? totalChannels(data.outputs, data.numOutputs) : 0;
    // The limits keep pointSlices inside its fixed arrays, and the tests for at least 0 catch the
    // -1 from totalChannels. A slice size of 0 must be excluded too, as the loop below would never
    // advance.
    const bool sliceable = sliceFrames > 0 && data.numInputs <= maxSlicedBuses && data.numOutputs <= maxSlicedBuses
        && inputChannels >= 0 && inputChannels <= maxSlicedChannels && outputChannels >= 0
        && outputChannels <= maxSlicedChannels;
    if (!sliceable) {
        // Nothing JUCE could be given: the audio still passes, unmetered.
        if (is64)
            passThrough<Vst::Sample64>(data);
        else
            passThrough<Vst::Sample32>(data);
        return kResultOk;
    }

    // The copy carries over the fields that are the same for every slice, such as the output
    // lists; buses, context and frame count are then replaced, leaving the host's structure as it
    // was.
    Vst::ProcessData slice = data;
    slice.inputs = data.inputs != nullptr ? sliceInputs.data() : nullptr;
    slice.outputs = data.outputs != nullptr ? sliceOutputs.data() : nullptr;
    Vst::ProcessContext sliceContext{};
    if (data.processContext != nullptr)
        slice.processContext = &sliceContext;

    tresult result = kResultOk;
    // Stops at the first slice that fails and returns its result; later frames are then not
    // processed.
    for (int32_t done = 0; done < data.numSamples && isOk(result); done += slice.numSamples) {
        slice.numSamples = std::min(sliceFrames, data.numSamples - done);
        if (is64)
            pointSlices<Vst::Sample64>(data, done);
        else
            pointSlices<Vst::Sample32>(data, done);
        if (data.processContext != nullptr) {
            sliceContext = *data.processContext;
            // Starts from the host's context each time and moves by the whole offset, so rounding
            // does not build up from slice to slice.
            advance(sliceContext, done);
        }
        // The wrapper applies a parameter's last value to a whole block
        // anyway, and the plug-in takes no events: both go with the first
        // slice. The output lists collect from every slice.
        if (done > 0) {
            // slice is reused by the following rounds, so the inputs stay cleared for them.
            slice.inputParameterChanges = nullptr;
            slice.inputEvents = nullptr;
        }
        result = processor->process(slice);
    }
    return result;
}

// Points the slice's buses at the host's buffers from `offset` on.
template <typename Sample>
void Vst3ComponentFront::pointSlices(Vst::ProcessData& data, int32_t offset)
{
    auto point = [offset](Vst::AudioBusBuffers* from, int32_t buses, Vst::AudioBusBuffers* to, Sample** pointers) {
        for (int32_t b = 0; b < buses; ++b) {
            // Copies the channel count and flags along with the host's pointers, so a bus skipped
            // below keeps its null buffers.
            to[b] = from[b];
            Sample** channels = channelsOf<Sample>(from[b]);
            if (channels == nullptr)
                continue;  // an inactive bus may come without buffers
            // A null channel must stay null: adding the offset would make it look like a real
            // buffer.
            for (int32_t c = 0; c < from[b].numChannels; ++c)
                pointers[c] = channels[c] != nullptr ? channels[c] + offset : nullptr;
            setChannels(to[b], pointers);
            // Each bus gets its own stretch of the shared array: a stereo bus followed by a mono
            // one uses entries 0 and 1, then 2. The total was checked against maxSlicedChannels
            // before slicing began.
            pointers += from[b].numChannels;
        }
    };
    Sample** inputPointers;
    Sample** outputPointers;
    if constexpr (std::is_same_v<Sample, Vst::Sample64>) {
        inputPointers = inputs64.data();
        outputPointers = outputs64.data();
    } else {
        inputPointers = inputs32.data();
        outputPointers = outputs32.data();
    }
    if (data.inputs != nullptr)
        point(data.inputs, data.numInputs, sliceInputs.data(), inputPointers);
    if (data.outputs != nullptr)
        point(data.outputs, data.numOutputs, sliceOutputs.data(), outputPointers);
}

}  // namespace zorva
