#include "plugin/standalone/StandaloneWindow.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace zorva {

StandaloneWindow::StandaloneWindow(juce::AudioProcessorEditor* editor, int width, int height)
    : juce::DocumentWindow("Zorvane Meter", juce::Colours::black, juce::DocumentWindow::allButtons)
{
    setUsingNativeTitleBar(true);
    // The window follows the editor when the meter's UI scale changes it, and
    // the editor follows the window when the user drags its edge.
    setContentOwned(editor, true);
    setResizable(true, false);
    if (auto* limits = editor->getConstrainer())
        setResizeLimits(limits->getMinimumWidth(), limits->getMinimumHeight(),
                        limits->getMaximumWidth(), limits->getMaximumHeight());
    if (width > 0 && height > 0)
        setSize(width, height);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
}

void StandaloneWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

}  // namespace zorva
