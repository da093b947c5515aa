#include "ProgressBar.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace zorva::cli {

ProgressBar::ProgressBar(std::int64_t totalFrames)
    : total_(std::max<std::int64_t>(totalFrames, 1)), enabled_(::isatty(STDERR_FILENO) == 1) {
    if (enabled_) thread_ = std::thread([this] { run(); });
}

ProgressBar::~ProgressBar() {
    if (!enabled_) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (drawn_) std::fprintf(stderr, "\r\033[K");
}

void ProgressBar::run() {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    std::unique_lock lock(mutex_);
    // Nothing is drawn for work that ends within a second.
    if (wake_.wait_for(lock, seconds(1), [this] { return stop_; })) return;
    while (!stop_) {
        const double fraction = std::min(1.0, double(done_.load()) / double(total_));
        const int width = 40;
        const int filled = int(fraction * width);
        const double elapsed = duration<double>(steady_clock::now() - start).count();
        std::string bar(std::size_t(filled), '=');
        bar.resize(width, ' ');
        std::fprintf(stderr, "\r[%s] %3d%%  %.0f s", bar.c_str(), int(fraction * 100.0), elapsed);
        std::fflush(stderr);
        drawn_ = true;
        wake_.wait_for(lock, milliseconds(100), [this] { return stop_; });
    }
}

}  // namespace zorva::cli
