#include "ProgressBar.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace zorva::cli {

ProgressBar::ProgressBar(std::size_t inputCount)
    : count_(inputCount), slots_(new Slot[inputCount]), enabled_(::isatty(STDERR_FILENO) == 1) {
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

void ProgressBar::update(std::size_t index, std::int64_t framesDone, std::optional<std::int64_t> total,
                         double sampleRate) {
    if (index >= count_) return;
    Slot& slot = slots_[index];
    slot.total.store(total.value_or(-1), std::memory_order_relaxed);
    slot.sampleRate.store(sampleRate, std::memory_order_relaxed);
    slot.done.store(framesDone, std::memory_order_relaxed);
    slot.open.store(true, std::memory_order_release);
}

void ProgressBar::finish(std::size_t index) {
    if (index < count_) slots_[index].finished.store(true, std::memory_order_release);
}

std::string ProgressBar::line(double elapsedSeconds) const {
    // Each input weighs the same; one of unknown length counts only once done.
    double fraction = 0.0;
    double secondsRead = 0.0;
    std::size_t finished = 0;
    bool lengthUnknown = false;
    for (std::size_t i = 0; i < count_; ++i) {
        const Slot& slot = slots_[i];
        const bool open = slot.open.load(std::memory_order_acquire);
        const double rate = slot.sampleRate.load(std::memory_order_relaxed);
        const auto done = slot.done.load(std::memory_order_relaxed);
        const auto total = slot.total.load(std::memory_order_relaxed);
        if (open && rate > 0.0) secondsRead += double(done) / rate;
        if (slot.finished.load(std::memory_order_acquire)) {
            ++finished;
            fraction += 1.0;
        } else if (open && total > 0) {
            fraction += std::min(1.0, double(done) / double(total));
        } else if (open) {
            lengthUnknown = true;
        }
    }
    fraction /= double(std::max<std::size_t>(count_, 1));

    char text[160];
    if (lengthUnknown) {
        const auto seconds = std::int64_t(secondsRead);
        std::snprintf(text, sizeof text, "%lld:%02lld of audio read", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    } else {
        const int width = 40;
        const int filled = int(fraction * width);
        std::string bar(std::size_t(filled), '=');
        bar.resize(width, ' ');
        std::snprintf(text, sizeof text, "[%s] %3d%%", bar.c_str(), int(fraction * 100.0));
    }
    std::string out = text;
    if (count_ > 1) out += "  " + std::to_string(finished) + " of " + std::to_string(count_) + " files";
    std::snprintf(text, sizeof text, "  %.0f s", std::floor(elapsedSeconds));
    return out + text;
}

void ProgressBar::run() {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    std::unique_lock lock(mutex_);
    // Nothing is drawn for work that ends within a second.
    if (wake_.wait_for(lock, seconds(1), [this] { return stop_; })) return;
    while (!stop_) {
        const double elapsed = duration<double>(steady_clock::now() - start).count();
        std::fprintf(stderr, "\r%s\033[K", line(elapsed).c_str());
        std::fflush(stderr);
        drawn_ = true;
        wake_.wait_for(lock, milliseconds(100), [this] { return stop_; });
    }
}

}  // namespace zorva::cli
