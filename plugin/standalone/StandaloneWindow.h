#pragma once
// The standalone meter's window: the plug-in's full editor, resizable within
// the editor's limits. Closing it quits the application.

#include <juce_gui_basics/juce_gui_basics.h>

namespace juce {
class AudioProcessorEditor;
}

namespace zorva {

class StandaloneWindow : public juce::DocumentWindow {
public:
    // Owns the editor. A width and height of 0 keep the editor's own size.
    StandaloneWindow(juce::AudioProcessorEditor* editor, int width, int height);

    void closeButtonPressed() override;
};

}  // namespace zorva
