#include "embedded/Spectrum/SlidingPeakHold.h"

#include <algorithm>

#include "platform/VectorOps.h"

namespace zorva {

const std::vector<float>& SlidingPeakHold::push(const std::vector<float>& frame, std::size_t hold) {
    // Frames of another length take no part in the maximum: they go.
    const bool otherLength = (!newer_.empty() && newer_.front().size() != frame.size()) ||
                             (!older_.empty() && older_.back().size() != frame.size());
    if (otherLength) {
        older_.clear();
        newer_.clear();
        newerMax_.clear();
    }
    std::vector<float> copy;
    if (!spare_.empty()) {
        copy = std::move(spare_.back());
        spare_.pop_back();
    }
    copy.assign(frame.begin(), frame.end());
    if (newer_.empty())
        newerMax_ = copy;
    else
        vec::maximum(newerMax_.data(), copy.data(), newerMax_.data(), newerMax_.size());
    newer_.push_back(std::move(copy));
    trim(hold);

    // (Dropping may have moved every frame, the new one too, to the older stack.)
    if (newer_.empty()) {
        result_ = older_.back();
    } else {
        result_ = newerMax_;
        if (!older_.empty()) vec::maximum(result_.data(), older_.back().data(), result_.data(), result_.size());
    }
    return result_;
}

void SlidingPeakHold::trim(std::size_t hold) {
    const std::size_t keep = std::max<std::size_t>(hold, 1);
    while (size() > keep) dropOldest();
}

void SlidingPeakHold::clear() {
    while (size() > 0) dropOldest();
}

void SlidingPeakHold::dropOldest() {
    if (older_.empty()) {
        // The newer frames become the older stack, newest first, each
        // holding the maximum of itself and everything after it.
        while (!newer_.empty()) {
            std::vector<float> frame = std::move(newer_.back());
            newer_.pop_back();
            if (!older_.empty()) vec::maximum(frame.data(), older_.back().data(), frame.data(), frame.size());
            older_.push_back(std::move(frame));
        }
        newerMax_.clear();
    }
    spare_.push_back(std::move(older_.back()));
    older_.pop_back();
}

}  // namespace zorva
