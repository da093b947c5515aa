#pragma once
// The standalone application without a window: meters the JACK inputs as
// zorva-meter measures a file, writes a row per 100 ms hop as it goes, and
// when asked to stop prints the report zorva-meter prints for a file.
//
// The process thread only copies samples into a ring; measuring, writing
// and reporting happen on the calling thread. The clock starts with the
// first cycle in which an input is connected, so a run started before its
// source is wired counts no silence and its rows' times are the source's.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/standalone/StandaloneOptions.h"

namespace zorva {

class HeadlessMeter {
public:
    // Connections to restore at start when --connect is not given (from the
    // settings of the last windowed run): per input, full port names.
    static int run(const StandaloneOptions& options, const std::vector<std::vector<std::string>>& remembered);

    // Async-signal-safe: ends a run under way (or the next one at once).
    static void requestStop();
};

}  // namespace zorva
