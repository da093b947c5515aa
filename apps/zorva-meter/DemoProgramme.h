#pragma once
// A generated one-minute stereo programme that exercises every reading:
// noise at broadcast level, a steady tone, a quiet passage, a dense and
// pulsing loud section, silence, a swell with inter-sample peaks and a fade.

#include <vector>

namespace zorva::cli {

struct Programme {
    double sampleRate = 48000.0;
    std::vector<std::vector<float>> channels;  // left, right
};

Programme demoProgramme();

}  // namespace zorva::cli
