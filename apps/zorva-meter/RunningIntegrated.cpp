#include "RunningIntegrated.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zorva::cli {

namespace {

// The meter's gates: −70 LUFS absolute, then 10 LU below the mean of what
// passes it.
constexpr double kAbsoluteGateEnergy = 1.1724653045822981e-7;
constexpr double kRelativeGateFactor = 0.1;

// Bins by the bits of a positive double, which order as the values do:
// exponent and the top 7 bits of the mantissa, about 0.03 dB wide. Energies
// from 2^-24 (below the absolute gate) up; the last bin takes everything
// from 2^64 on.
constexpr int kMantissaBits = 7;
constexpr std::uint64_t kLowestExponent = 1023 - 24;
constexpr std::size_t kBinCount = (64 + 24 + 1) << kMantissaBits;

}  // namespace

RunningIntegrated::RunningIntegrated()
    : treeSums_(kBinCount + 1, 0.0), treeCounts_(kBinCount + 1, 0), binEntries_(kBinCount) {}

std::size_t RunningIntegrated::binOf(double energy) const {
    const auto bits = std::bit_cast<std::uint64_t>(energy);
    const std::uint64_t key = bits >> (52 - kMantissaBits);
    const std::uint64_t lowest = kLowestExponent << kMantissaBits;
    if (key < lowest) return 0;
    return std::size_t(std::min<std::uint64_t>(key - lowest, kBinCount - 1));
}

void RunningIntegrated::add(double e) {
    // A NaN passes no gate, as in the meter.
    if (!(e >= kAbsoluteGateEnergy)) return;
    absoluteSum_ += e;
    ++absoluteCount_;
    const std::size_t bin = binOf(e);
    binEntries_[bin].push_back(e);
    // Tree position 1 is the highest bin.
    for (std::size_t i = kBinCount - bin; i <= kBinCount; i += i & (~i + 1)) {
        treeSums_[i] += e;
        treeCounts_[i] += 1;
    }
}

void RunningIntegrated::sumAbove(std::size_t bin, double& sum, std::int64_t& count) const {
    sum = 0.0;
    count = 0;
    for (std::size_t i = kBinCount - 1 - bin; i > 0; i -= i & (~i + 1)) {
        sum += treeSums_[i];
        count += treeCounts_[i];
    }
}

std::optional<float> RunningIntegrated::lufs() const {
    if (absoluteCount_ == 0) return std::nullopt;
    const double gate = absoluteSum_ / double(absoluteCount_) * kRelativeGateFactor;
    // Bins wholly above the gate's own bin count whole; the blocks of its
    // bin are compared one by one (below the lowest bin everything counts).
    const std::size_t bin = binOf(gate);
    double sum = 0.0;
    std::int64_t count = 0;
    sumAbove(bin, sum, count);
    for (double e : binEntries_[bin])
        if (e >= gate) {
            sum += e;
            ++count;
        }
    if (count == 0) return std::nullopt;
    const double mean = sum / double(count);
    const float value = float(10.0 * std::log10(mean) - 0.691);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace zorva::cli
