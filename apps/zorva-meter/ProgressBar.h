#pragma once
// Progress over a list of inputs, on standard error, shown only when standard
// error is a terminal and the work has taken more than a second. Each input
// reports on its own once it is open; inputs of unknown length (pipes) show
// how much audio has been read instead of a bar.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zorva::cli {

class ProgressBar {
public:
    explicit ProgressBar(std::size_t inputCount);
    ~ProgressBar();  // clears the line
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Any thread, for input `index`: frames read so far, of `total` when known.
    void update(std::size_t index, std::int64_t framesDone, std::optional<std::int64_t> total, double sampleRate);
    // Any thread: input `index` is done with (measured or not).
    void finish(std::size_t index);

    // The line shown: "[=====     ]  42%  3 s" while every input being read
    // has a known length, "1:23 of audio read  3 s" otherwise, with the count
    // of inputs done when there are several.
    std::string line(double elapsedSeconds) const;

private:
    // One input's progress, written by its worker and read by the drawing
    // thread.
    struct Slot {
        std::atomic<std::int64_t> done{0};
        std::atomic<std::int64_t> total{-1};  // −1: not known (or not open yet)
        std::atomic<double> sampleRate{0.0};
        std::atomic<bool> open{false};
        std::atomic<bool> finished{false};
    };

    void run();

    const std::size_t count_;
    std::unique_ptr<Slot[]> slots_;
    const bool enabled_;
    bool drawn_ = false;  // drawing thread only
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace zorva::cli
