#pragma once
// What the standalone application keeps between runs, in
// $XDG_CONFIG_HOME/zorvane-meter/standalone.json (~/.config when unset):
// what fed each input, the meter's state (its settings and UI scale, the
// same block a host project stores) and the window's size.
//
// A missing or unreadable file gives the defaults; it is replaced whole
// when written, so a run that stops mid-write leaves the old one.

#include <string>
#include <vector>

#include <juce_core/juce_core.h>

namespace zorva {

struct StandaloneSettings {
    std::vector<std::vector<std::string>> inputs;  // per input, full port names
    juce::MemoryBlock state;                       // empty: the meter's defaults
    int windowWidth = 0;                           // 0: the editor's own size
    int windowHeight = 0;

    static juce::File file();
    static StandaloneSettings load();
    bool save() const;
};

}  // namespace zorva
