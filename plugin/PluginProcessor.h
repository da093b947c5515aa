#pragma once
// The plug-in's audio processor: passes audio through untouched, hands a copy
// of every block (at most two channels, interleaved) to the embedded session,
// tells the session when playback restarts or jumps back, and stores the
// session's state in the host project.

#include <cstdint>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "embedded/EmbeddedBridge.h"

namespace zorva {

class ZorvaneMeterAudioProcessor : public juce::AudioProcessor {
public:
    ZorvaneMeterAudioProcessor();
    ~ZorvaneMeterAudioProcessor() override;

    const juce::String getName() const override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}

    bool isBusesLayoutSupported(const BusesLayout&) const override { return true; }

    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using juce::AudioProcessor::processBlock;

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    ZorvaSession* getEmbeddedSession() const { return embeddedSession; }

private:
    void trackTransport(int numSamples);

    ZorvaSession* embeddedSession = nullptr;  // message thread creates and destroys it
    // Audio thread only after prepareToPlay. Sized there and never given back,
    // so steady-state blocks do not allocate.
    std::vector<float> interleaveBuffer;
    double currentSampleRate = 0.0;

    // Whether the session was last told that the host renders offline (it
    // starts in real time). Audio thread only.
    bool sessionNonRealtime = false;

    // Transport state machine, audio thread only; survives prepareToPlay.
    bool wasPlaying = false;
    int64_t lastTimeInSamples = 0;
    int64_t stoppedSamples = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZorvaneMeterAudioProcessor)
};

}  // namespace zorva
