#pragma once
// The gating blocks that pass the absolute gate, filed by energy, so that
// the blocks at or above any relative gate are counted and their energies
// summed in logarithmic time, however long the programme. The sum is exact,
// rounded once (ExactSum): it is the same, to the bit, as ExactSum gives
// over the same blocks taken in time order, which is how a recomputation
// from the history (an album of files) adds them.
//
// Blocks are keyed by the bits of their energy (a positive double's bits
// order as its value) in groups of 32 binades from 2^-24, just below the
// −70 LUFS gate, up. Within a group a block weighs its 53-bit mantissa
// shifted by its binade in the group, less than 2^84, so a group's weight
// fits 128 bits for 2^44 blocks (over 50 000 years of 100 ms hops). Programme
// audio lies in the first group (below 2^8, +23 LUFS); louder blocks, from
// samples far beyond full scale, open further groups; infinite energies are
// counted apart.
//
// A value. Single-threaded: its owner's thread only.

#include <cstdint>
#include <vector>

#include "core/OrderStatistics.h"
#include "platform/Export.h"

namespace zorva {

class ZORVA_API GatingBlockIndex {
public:
    // The lowest energy filed: 2^-24, below the absolute gate's 1.17e-7.
    static constexpr double kLowestEnergy = 0x1p-24;

    // Files a block of energy ≥ kLowestEnergy (finite or +∞); anything else
    // is outside the contract and left out.
    void insert(double energy);
    // Empties the index; its storage is kept for the blocks to come.
    void clear();

    // The blocks of energy ≥ gate: their number and the exact sum of their
    // energies, rounded once (+∞ when one of them is infinite).
    struct Passing {
        std::int64_t count = 0;
        double energySum = 0.0;
    };
    Passing atLeast(double gate) const;

private:
    using Tree = OrderStatistics<std::uint64_t>;
    static Tree::Weight weightOf(std::uint64_t bits);

    std::vector<Tree> groups_;      // by binade from 2^-24, 32 binades each
    std::int64_t infiniteCount_ = 0;
};

}  // namespace zorva
