#pragma once
// The report of one measured file: a few aligned lines for people, or JSON.

#include <string>

#include "FileAnalysis.h"
#include "platform/Json.h"

namespace zorva::cli {

// Above this true peak after normalisation a target's delivery would clip.
inline constexpr float kTruePeakCeilingDBTP = -1.0f;

std::string textReport(const Measurement& m);
json::Json jsonReport(const Measurement& m);

}  // namespace zorva::cli
