#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/ExactSum.h"
#include "core/GatingBlockIndex.h"

namespace zorva {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// What a walk over the blocks in time order gives: the blocks at or above
// the gate, their energies added exactly.
GatingBlockIndex::Passing walk(const std::vector<double>& blocks, double gate) {
    GatingBlockIndex::Passing p;
    ExactSum sum;
    for (double e : blocks)
        if (e >= gate) {
            ++p.count;
            sum.add(e);
        }
    p.energySum = sum.value();
    return p;
}

void expectSame(const GatingBlockIndex& index, const std::vector<double>& blocks, double gate) {
    const auto got = index.atLeast(gate);
    const auto expected = walk(blocks, gate);
    EXPECT_EQ(got.count, expected.count) << "gate " << gate;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.energySum), std::bit_cast<std::uint64_t>(expected.energySum))
        << "gate " << gate << ": " << got.energySum << " against " << expected.energySum;
}

// Programme-like energies around −20 LUFS with runs of equal blocks (a
// steady tone), energies at the edges of the groups of binades (2^8 and
// 2^40 open the second and the third), far above them, and the lowest that
// is filed: every gate, whether it falls on a block, between blocks, on a
// group's edge or below everything, counts and sums what a walk over the
// blocks does, to the bit.
TEST(GatingBlockIndex, CountsAndSumsWhatAWalkOverTheBlocksDoes) {
    std::mt19937_64 rng(3);
    std::lognormal_distribution<double> programme(std::log(0.01), 1.5);
    std::vector<double> blocks;
    for (int i = 0; i < 30000; ++i) blocks.push_back(std::max(programme(rng), GatingBlockIndex::kLowestEnergy));
    blocks.insert(blocks.end(), 500, 0.0125);
    for (double e : {0x1p8, std::nextafter(0x1p8, 0.0), 0x1p40, 3e20, 1e30, 1e300, std::numeric_limits<double>::max(),
                     GatingBlockIndex::kLowestEnergy, 1.1724653045822981e-7})
        blocks.push_back(e);
    std::shuffle(blocks.begin(), blocks.end(), rng);

    GatingBlockIndex index;
    for (double e : blocks) index.insert(e);

    std::vector<double> gates = {0.0, -1.0, 1e-30, GatingBlockIndex::kLowestEnergy, 1.1724653045822981e-7, 0.0125,
                                 std::nextafter(0.0125, 1.0), 0x1p8, std::nextafter(0x1p8, 0.0), 0x1p40, 1e25,
                                 std::numeric_limits<double>::max()};
    for (int i = 0; i < 200; ++i) {
        const double e = blocks[rng() % blocks.size()];
        gates.insert(gates.end(), {e, std::nextafter(e, 0.0), std::nextafter(e, kInf)});
    }
    for (double gate : gates) expectSame(index, blocks, gate);

    // Nothing reaches +∞ until a block is infinite; then such blocks are
    // counted apart and make every sum that takes them infinite.
    EXPECT_EQ(index.atLeast(kInf).count, 0);
    EXPECT_EQ(index.atLeast(kInf).energySum, 0.0);
    index.insert(kInf);
    blocks.push_back(kInf);
    for (double gate : {0.01, 1e300, kInf}) expectSame(index, blocks, gate);
    EXPECT_EQ(index.atLeast(std::numeric_limits<double>::quiet_NaN()).count, 0);
}

// Cleared, the index holds nothing, then only the blocks after.
TEST(GatingBlockIndex, ClearStartsAfresh) {
    GatingBlockIndex index;
    for (double e : {0.5, 2e9, kInf}) index.insert(e);
    index.clear();
    EXPECT_EQ(index.atLeast(0.0).count, 0);
    EXPECT_EQ(index.atLeast(0.0).energySum, 0.0);
    const std::vector<double> after = {0.25, 0.125, 3e12};
    for (double e : after) index.insert(e);
    for (double gate : {0.0, 0.2, 1e10}) expectSame(index, after, gate);
}

}  // namespace
}  // namespace zorva
