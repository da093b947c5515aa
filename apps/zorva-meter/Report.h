#pragma once
// The report of one measured file or snapshot: a few aligned lines for
// people, or JSON.

#include <string>

#include "FileAnalysis.h"
#include "Snapshot.h"
#include "platform/Json.h"

namespace zorva::cli {

// Above this true peak after normalisation a target's delivery would clip.
inline constexpr float kTruePeakCeilingDBTP = -1.0f;

std::string textReport(const Measurement& m);
json::Json jsonReport(const Measurement& m);

// What the session showed at the end of a snapshot.
std::string textReport(const SnapshotResult& r);
json::Json jsonReport(const SnapshotResult& r);

}  // namespace zorva::cli
