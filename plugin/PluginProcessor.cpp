#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "plugin/PluginEditor.h"

namespace zorva {

namespace {

// A transport that stood still for this long before playing again counts as
// a restart rather than a jump.
constexpr double restartStopSeconds = 0.4;
// Hosts report positions with some jitter; only a jump back of more than this
// many samples resets the loudness.
constexpr int64_t jumpBackToleranceSamples = 64;

// 0.4 × the sample rate, truncated toward zero. Rates that make no sense
// (not yet prepared, NaN, absurdly large) give 0 or saturate instead of
// overflowing the conversion.
int64_t restartThresholdSamples(double sampleRate)
{
    const double samples = restartStopSeconds * sampleRate;
    if (!(samples > 0.0))
        return 0;
    if (samples >= 9.0e18)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(samples);
}

// previous − current > tolerance, without overflow for any pair of positions.
bool movedBackBeyondTolerance(int64_t current, int64_t previous)
{
    if (previous <= current)
        return false;
    return static_cast<uint64_t>(previous) - static_cast<uint64_t>(current)
        > static_cast<uint64_t>(jumpBackToleranceSamples);
}

}  // namespace

ZorvaneMeterAudioProcessor::ZorvaneMeterAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true))
{
    embeddedSession = zorva_session_create();
}

ZorvaneMeterAudioProcessor::~ZorvaneMeterAudioProcessor()
{
    if (embeddedSession != nullptr) {
        zorva_session_destroy(embeddedSession);
        embeddedSession = nullptr;
    }
}

const juce::String ZorvaneMeterAudioProcessor::getName() const
{
    return "Zorvane Meter";
}

// The one program carries the plug-in's name: hosts and Steinberg's validator
// expect every program in a program list to be named. Nothing stored refers
// to it.
const juce::String ZorvaneMeterAudioProcessor::getProgramName(int index)
{
    return index == 0 ? getName() : juce::String();
}

juce::AudioProcessorEditor* ZorvaneMeterAudioProcessor::createEditor()
{
    return new ZorvaneMeterAudioProcessorEditor(*this);
}

void ZorvaneMeterAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    currentSampleRate = sampleRate;
    // assign() keeps the capacity of a larger earlier block, so the buffer
    // never gives memory back and later blocks up to that size stay
    // allocation-free.
    interleaveBuffer.assign(static_cast<size_t>(std::max(maximumExpectedSamplesPerBlock, 0)) * 2, 0.0f);
}

void ZorvaneMeterAudioProcessor::trackTransport(int numSamples)
{
    auto* hostPlayHead = getPlayHead();
    if (hostPlayHead == nullptr)
        return;
    const auto position = hostPlayHead->getPosition();
    if (!position.hasValue())
        return;

    const bool isPlaying = position->getIsPlaying();
    const int64_t pos = position->getTimeInSamples().orFallback(0);

    if (isPlaying) {
        const int64_t threshold = restartThresholdSamples(currentSampleRate);
        const bool restartAfterStop = !wasPlaying && stoppedSamples >= threshold;
        // Compared with the previous block's start: a loop wrap or a
        // relocation lands well behind it.
        const bool jumpedBack = movedBackBeyondTolerance(pos, lastTimeInSamples);
        if (restartAfterStop)
            zorva_session_reset_restart(embeddedSession);
        else if (jumpedBack)
            zorva_session_reset_loudness(embeddedSession);
        stoppedSamples = 0;
    } else {
        const int64_t block = std::max(numSamples, 0);
        stoppedSamples = stoppedSamples > std::numeric_limits<int64_t>::max() - block
            ? std::numeric_limits<int64_t>::max()
            : stoppedSamples + block;
    }

    wasPlaying = isPlaying;
    lastTimeInSamples = pos;
}

void ZorvaneMeterAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The audio in buffer stays exactly as the host supplied it.
    if (embeddedSession != nullptr) {
        // A host that renders offline waits for each block anyway: the
        // session may then wait for its analysis instead of dropping blocks.
        // Told before the first block of either kind, once per change.
        const bool rendersOffline = isNonRealtime();
        if (rendersOffline != sessionNonRealtime) {
            zorva_session_set_non_realtime(embeddedSession, rendersOffline ? 1 : 0);
            sessionNonRealtime = rendersOffline;
        }
        trackTransport(buffer.getNumSamples());
    }

    const int channels = std::min(buffer.getNumChannels(), 2);
    const int frames = buffer.getNumSamples();
    if (embeddedSession == nullptr || channels < 1 || frames < 1)
        return;

    const size_t needed = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    // Only a block larger than the prepared size allocates here.
    if (interleaveBuffer.size() < needed)
        interleaveBuffer.resize(needed, 0.0f);

    float* interleaved = interleaveBuffer.data();
    for (int c = 0; c < channels; ++c) {
        const float* input = buffer.getReadPointer(c);
        for (int i = 0; i < frames; ++i)
            interleaved[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c)] = input[i];
    }

    zorva_session_push_audio(embeddedSession, interleaved, frames, channels, currentSampleRate);
}

void ZorvaneMeterAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    if (embeddedSession == nullptr)
        return;

    int32_t length = 0;
    uint8_t* state = zorva_session_copy_state(embeddedSession, &length);
    if (state == nullptr)
        return;
    if (length > 0)
        destData.replaceAll(state, static_cast<size_t>(length));
    zorva_free(state);
}

void ZorvaneMeterAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (embeddedSession == nullptr || data == nullptr || sizeInBytes <= 0)
        return;
    zorva_session_set_state(embeddedSession, static_cast<const uint8_t*>(data), sizeInBytes);
}

}  // namespace zorva

// JUCE's plug-in wrappers create the processor through this factory.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new zorva::ZorvaneMeterAudioProcessor();
}
