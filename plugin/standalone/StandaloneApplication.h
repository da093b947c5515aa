#pragma once
// "Zorvane Meter" on its own: the plug-in's processor and editor held by the
// application instead of a host, fed by a JACK client of two inputs. Its
// inputs are never muted (JUCE's own holder mutes them by default and meters
// silence) and it has no outputs, so the meter cannot feed its input back.
// With no play head nothing resets on its own.
//
// --no-gui runs HeadlessMeter instead: no window, no processor.

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/standalone/JackInput.h"
#include "plugin/standalone/StandaloneOptions.h"

namespace zorva {

class ZorvaneMeterAudioProcessor;
class StandaloneWindow;

class StandaloneApplication : public juce::JUCEApplication, private juce::Timer {
public:
    StandaloneApplication();
    ~StandaloneApplication() override;

    const juce::String getApplicationName() override { return "Zorvane Meter"; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override;
    void anotherInstanceStarted(const juce::String&) override {}

private:
    // JACK's process thread: the inputs into the processor, as they are.
    static void feed(void* self, const float* const* channels, int frames);
    void timerCallback() override;
    void fail(const juce::String& message);

    // Message thread: made in initialise, destroyed in shutdown (audio
    // first, then the window, then the processor).
    std::unique_ptr<ZorvaneMeterAudioProcessor> processor;
    std::unique_ptr<JackInput> input;
    std::unique_ptr<StandaloneWindow> window;
    bool saveOnQuit = false;

    // Process thread only after start: sized for JACK's longest piece, so
    // no block allocates.
    juce::AudioBuffer<float> scratch;
    juce::MidiBuffer midi;
};

}  // namespace zorva
