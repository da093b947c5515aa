/*
 * Files energies by their bit patterns and answers how many reach a gate and what they sum to. The
 * exponent picks the group, and weightOf turns the mantissa into an integer in units the whole
 * group shares, so taking away the part below the gate is exact. atLeast walks from the gate's
 * group upward and leaves the only rounding to ExactSum.
 */
#include "core/GatingBlockIndex.h"

#include <bit>
#include <cmath>
#include <limits>

#include "core/ExactSum.h"

namespace zorva {

namespace {

// The exponent field of kLowestEnergy: the first binade of the first group.
constexpr int kLowestExponent = 1023 - 24;
constexpr int kGroupBinades = 32;

// Holds for positive values only: a sign bit would land in the result.
int exponentOf(std::uint64_t bits) { return int(bits >> 52); }
std::size_t groupOf(std::uint64_t bits) { return std::size_t((exponentOf(bits) - kLowestExponent) / kGroupBinades); }

}  // namespace

GatingBlockIndex::Tree::Weight GatingBlockIndex::weightOf(std::uint64_t bits) {
    // Restores the leading 1 that a normal double leaves out; filed energies are at least 2^-24,
    // so all are normal.
    const std::uint64_t mantissa = (bits & ((std::uint64_t(1) << 52) - 1)) | (std::uint64_t(1) << 52);
    return Tree::Weight(mantissa) << ((exponentOf(bits) - kLowestExponent) % kGroupBinades);
}

void GatingBlockIndex::insert(double energy) {
    if (energy == std::numeric_limits<double>::infinity()) {
        ++infiniteCount_;
        return;
    }
    // Negated so that a NaN fails it too.
    if (!(energy >= kLowestEnergy && std::isfinite(energy))) return;
    const auto bits = std::bit_cast<std::uint64_t>(energy);
    const std::size_t group = groupOf(bits);
    while (groups_.size() <= group) groups_.emplace_back(&weightOf);
    groups_[group].insert(bits);
}

void GatingBlockIndex::clear() {
    for (auto& g : groups_) g.clear();
    infiniteCount_ = 0;
}

GatingBlockIndex::Passing GatingBlockIndex::atLeast(double gate) const {
    Passing passing;
    if (std::isnan(gate)) return passing;  // nothing is ≥ NaN
    passing.count = infiniteCount_;
    if (gate == std::numeric_limits<double>::infinity()) {
        passing.energySum = infiniteCount_ > 0 ? gate : 0.0;
        return passing;
    }
    // Groups above the gate's count whole; in the gate's own group, the
    // blocks at or above its key. Below the lowest energy every block counts.
    const auto gateBits = std::bit_cast<std::uint64_t>(gate);
    // Also catches negative gates, whose bits would give no valid group.
    const bool belowAll = !(gate >= kLowestEnergy);
    const std::size_t gateGroup = belowAll ? 0 : groupOf(gateBits);
    ExactSum sum;
    for (std::size_t g = gateGroup; g < groups_.size(); ++g) {
        const Tree& tree = groups_[g];
        std::int64_t count = tree.size();
        Tree::Weight weight = tree.totalWeight();
        if (g == gateGroup && !belowAll) {
            const auto under = tree.below(gateBits);
            count -= under.count;
            weight -= under.weight;
        }
        passing.count += count;
        // In group 0 the shift is 999 − 1 = 998: the energy 2^-24 weighs 2^52, and 52 + 998 − 1074
        // = −24.
        sum.addUnits(weight, kLowestExponent - 1 + kGroupBinades * int(g));
    }
    passing.energySum = infiniteCount_ > 0 ? std::numeric_limits<double>::infinity() : sum.value();
    return passing;
}

}  // namespace zorva
