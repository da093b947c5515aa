#pragma once
// A picture of a whole measurement's loudness history, drawn by the plug-in's
// own loudness timeline: its 30-second tiles laid end to end across the plot,
// the dB grid, the scale on the right, the dashed target lines of the
// streaming platforms (named at their right ends, and with their loudness in
// the header) and a time axis of the file's time under the plot.

#include <string>

#include "FileAnalysis.h"

namespace zorva::cli {

// Writes a PNG; false (with a reason) when it cannot.
bool writeHistoryPicture(const Measurement& m, const std::string& path, std::string& error);

}  // namespace zorva::cli
