#pragma once
// A picture of a whole measurement's loudness history: the plug-in's own
// 30-second tiles laid end to end, with the timeline's dB grid, its scale on
// the right and the dashed target lines of the streaming platforms.

#include <string>

#include "FileAnalysis.h"

namespace zorva::cli {

// Writes a PNG; false (with a reason) when it cannot.
bool writeHistoryPicture(const Measurement& m, const std::string& path, std::string& error);

}  // namespace zorva::cli
