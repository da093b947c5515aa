#pragma once
// The plug-in's editor: draws nothing itself. It embeds the library's X11
// window so that it always fills the editor, and decides the window size: the
// 1000 × 720 base scaled by the session's UI scale, within fixed limits.

#include <cstdint>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

namespace zorva {

class ZorvaneMeterAudioProcessor;
class EmbeddedWindowComponent;

class ZorvaneMeterAudioProcessorEditor : public juce::AudioProcessorEditor {
public:
    static constexpr int baseWidth = 1000;
    static constexpr int baseHeight = 720;
    static constexpr double minScale = 0.75;
    static constexpr double maxScale = 2.0;
    // Component ID of the child that holds the library's view.
    static constexpr const char* viewComponentID = "zorvaView";

    explicit ZorvaneMeterAudioProcessorEditor(ZorvaneMeterAudioProcessor& owner);
    ~ZorvaneMeterAudioProcessorEditor() override;

    // Sets the size to the base size × scale (limited to minScale … maxScale),
    // each side rounded to the nearest pixel.
    void applyScale(double scale);

    void resized() override;
    // A host's display scale (LV2's ui:scaleFactor, VST3's content scale
    // factor): JUCE makes it a transform of the editor, whose size in points
    // stays while its pixels grow, and the library's window follows.
    void setScaleFactor(float newScale) override;

private:
    ZorvaneMeterAudioProcessor& audioProcessor;
    // Fills the editor: the embedded library window when there is one,
    // otherwise an empty component. Message thread only.
    std::unique_ptr<juce::Component> viewComponent;
    EmbeddedWindowComponent* embeddedView = nullptr;  // viewComponent when it embeds a window
    // What the library hands back to the resize handler: a number unique to
    // this editor, never its address.
    const uintptr_t resizeToken;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZorvaneMeterAudioProcessorEditor)
};

// The resize callback handed to the session; context is an editor's resize
// token. Safe on any thread: it always hops to the message thread and resizes
// only if that editor still exists then.
void zorvaResizeThunk(void* context, double scale);

}  // namespace zorva
