#pragma once
// The report of one measured file or snapshot: a few aligned lines for
// people, or JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FileAnalysis.h"
#include "GateVerdict.h"
#include "Snapshot.h"
#include "platform/Json.h"

namespace zorva::cli {

// Text as it may go to a terminal: a file name is bytes, and one holding a
// line break, a tab or an escape sequence must not break a report or drive
// the terminal. Control characters (C0, DEL and C1), bytes that are not
// UTF-8 and the backslash itself are written as C escapes (\n, \t, \x1b,
// \\); everything else is kept.
std::string printable(std::string_view text);

// "the header promises 0:04.000 (192000 frames), the file holds 0:02.000
// (96000 frames)", or less when the header did not say.
std::string truncationNote(std::optional<std::int64_t> promisedFrames, std::int64_t heldFrames, double sampleRate);

// With a verdict when the command line asked for a target. The targets'
// true-peak check after normalisation uses the measurement's ceiling.
std::string textReport(const Measurement& m, const std::optional<GateVerdict>& verdict = std::nullopt);
json::Json jsonReport(const Measurement& m, const std::optional<GateVerdict>& verdict = std::nullopt);

// What the session showed at the end of a snapshot.
std::string textReport(const SnapshotResult& r);
json::Json jsonReport(const SnapshotResult& r);

}  // namespace zorva::cli
