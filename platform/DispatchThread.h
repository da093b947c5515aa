#pragma once
// Inside the dispatch layer: what each of its own threads (pool workers, the
// main loop) does first.

#include <string>

namespace zorva::detail {

// Denormals flushed to zero (and read as zero) on our own threads: a filter
// state decaying through the denormal range would otherwise cost a hundred
// times its normal price per sample.
void flushDenormalsOnThisThread();

// The label as the thread's name (cut to the 15 characters Linux keeps), so
// that top and a debugger show whose thread it is.
void nameThisThread(const std::string& label);

}  // namespace zorva::detail
