#pragma once
// Gated integrated loudness after every hop, for a time series: the meter's
// own figure recomputes over every gating block so far, which over hours of
// hops would cost more than the measurement itself. Here each block is
// filed once by its energy, and the relative gate is applied through sums
// kept per energy bin; only the blocks of the one bin the gate falls in are
// compared one by one. The blocks kept are exactly those the meter keeps;
// only the order in which their energies are added differs, which can move
// the result by a rounding of the last bit.

#include <cstdint>
#include <optional>
#include <vector>

namespace zorva::cli {

class RunningIntegrated {
public:
    RunningIntegrated();

    // The next gating block (its mean energy), in time order.
    void add(double blockEnergy);
    // Integrated loudness in LUFS over the blocks added so far; none while
    // no block passes both gates.
    std::optional<float> lufs() const;

private:
    std::size_t binOf(double energy) const;
    // Sum and count over the bins above `bin`.
    void sumAbove(std::size_t bin, double& sum, std::int64_t& count) const;

    // Blocks above the absolute gate: their sum in time order (which sets
    // the relative gate exactly as the meter does) and their number.
    double absoluteSum_ = 0.0;
    std::int64_t absoluteCount_ = 0;
    // Per bin, as a Fenwick tree over the bins from the highest down.
    std::vector<double> treeSums_;
    std::vector<std::int64_t> treeCounts_;
    std::vector<std::vector<double>> binEntries_;
};

}  // namespace zorva::cli
