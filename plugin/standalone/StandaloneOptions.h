#pragma once
// The standalone application's command line.
//
//   "Zorvane Meter" [--connect]                      the meter in its window
//   "Zorvane Meter" --no-gui [--connect] [--series FILE|-] [--format csv|jsonl] [--json]
//
// The headless run writes one row per 100 ms hop, as zorva-meter analyze's
// --series does, to FILE (format from its name) or to standard output (CSV
// unless --format says otherwise); SIGINT or SIGTERM ends it with the
// report zorva-meter prints for a file.

#include <optional>
#include <string>
#include <vector>

#include "SeriesWriter.h"

namespace zorva {

struct StandaloneOptions {
    bool help = false;
    bool noGui = false;
    bool connect = false;  // the system's capture ports to the inputs at start
    std::string series = "-";
    cli::SeriesWriter::Format seriesFormat = cli::SeriesWriter::Format::csv;
    bool json = false;  // the closing report as JSON

    // None, and the reason in `error`, for a wrong command line.
    static std::optional<StandaloneOptions> parse(const std::vector<std::string>& args, std::string& error);
};

inline constexpr const char* kStandaloneUsage =
    "usage: zorvane-meter [--connect]\n"
    "       zorvane-meter --no-gui [--connect] [--series FILE|-] [--format csv|jsonl] [--json]\n"
    "\n"
    "  --connect        Connect the system's capture ports to the meter's inputs.\n"
    "                   Without it the inputs are connected as they were when the\n"
    "                   window was last closed, if those ports exist.\n"
    "  --no-gui         No window: meter the inputs and write one row per 100 ms\n"
    "                   (as zorva-meter analyze --series) until SIGINT or SIGTERM,\n"
    "                   then print the report zorva-meter prints for a file.\n"
    "                   The clock starts when an input is first connected.\n"
    "  --series FILE    Where the rows go: FILE (.csv, .jsonl, .ndjson or .json) or -\n"
    "                   for standard output (the default). With rows on standard\n"
    "                   output the report goes to standard error.\n"
    "  --format F       csv or jsonl: the rows' format on standard output.\n"
    "  --json           The report as JSON.\n"
    "\n"
    "The meter is a JACK client (jackd, or PipeWire's JACK): \"Zorvane Meter\" with the\n"
    "inputs in_1 and in_2 and no outputs.\n";

}  // namespace zorva
