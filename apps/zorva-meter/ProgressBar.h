#pragma once
// A progress bar on standard error, shown only when standard error is a
// terminal and the work has taken more than a second.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zorva::cli {

class ProgressBar {
public:
    explicit ProgressBar(std::int64_t totalFrames);
    ~ProgressBar();  // clears the line
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void add(std::int64_t frames) { done_.fetch_add(frames, std::memory_order_relaxed); }

private:
    void run();
    const std::int64_t total_;
    std::atomic<std::int64_t> done_{0};
    const bool enabled_;
    bool drawn_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zorva::cli
