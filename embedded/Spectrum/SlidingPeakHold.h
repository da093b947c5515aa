#pragma once
// The per-bin maximum of the last N spectrum frames, kept as frames come
// instead of recomputed over all N for each new one: the frames wait in two
// stacks, the newer with their running maximum, the older with the maximum
// of each and every frame after it (refilled from the newer when it runs
// dry), so a frame costs a few passes over its bins whatever N is. Maxima
// are exact, so the result is the one a pass over the N frames gives.
// One thread at a time (the store's compute queue).

#include <cstddef>
#include <deque>
#include <vector>

namespace zorva {

class SlidingPeakHold {
public:
    // Appends a frame, keeps the last `hold` (at least one) and returns their
    // per-bin maximum, valid until the next call. Kept frames of another
    // length than the new one are dropped.
    const std::vector<float>& push(const std::vector<float>& frame, std::size_t hold);
    // Drops the oldest frames beyond `hold` (at least one is kept).
    void trim(std::size_t hold);
    // Drops every frame.
    void clear();
    std::size_t size() const { return older_.size() + newer_.size(); }

private:
    void dropOldest();

    // Older frames as the maximum of each and all frames after it within
    // this stack; the oldest at the back.
    std::vector<std::vector<float>> older_;
    // Newer frames, oldest first, and their running maximum.
    std::deque<std::vector<float>> newer_;
    std::vector<float> newerMax_;
    std::vector<float> result_;
    std::vector<std::vector<float>> spare_;  // storage of dropped frames, for reuse
};

}  // namespace zorva
