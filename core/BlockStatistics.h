#pragma once
// The per-block statistics every level meter starts from: the largest
// absolute sample and the sum of squares of each channel, and the sum of the
// left × right products. One routine for the local source and the stream
// receiver, so that the same block gives both the same figures to the bit:
// each sum adds its samples in order, in single precision. A sample that is
// not a number, infinite or beyond ±1e15 counts as silence (see LevelRules),
// so one faulty sample costs a block nothing but itself.

#include <cstddef>
#include <optional>

#include "platform/Export.h"

namespace zorva {

struct ZORVA_API BlockStatistics {
    float peakL = 0.0f;   // largest |sample|
    float peakR = 0.0f;
    float sumSqL = 0.0f;  // Σ sample², in sample order
    float sumSqR = 0.0f;
    float cross = 0.0f;   // Σ left · right, in sample order; 0 for mono
    bool stereo = false;

    // n samples of each channel; right is null for a mono block, whose right
    // figures then repeat the left ones.
    static BlockStatistics measure(const float* left, const float* right, std::size_t n);

    // cross / √(sumSqL · sumSqR), not clamped, when the block is stereo, the
    // root is finite and above `floor`, and cross is finite; otherwise none.
    std::optional<float> correlation(float floor) const;

    bool operator==(const BlockStatistics&) const = default;
};

}  // namespace zorva
