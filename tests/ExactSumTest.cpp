#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/ExactSum.h"

namespace zorva {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

double exactSumOf(const std::vector<double>& values) {
    ExactSum sum;
    for (double v : values) sum.add(v);
    return sum.value();
}

bool sameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Sums whose exact value is known, and how it rounds: where a running sum
// loses what it rounds away at every step, this one keeps it; a tie goes
// to the even mantissa; beyond the largest double is +∞.
TEST(ExactSum, RoundsTheExactSumOnceToNearestEven) {
    struct Case {
        const char* name;
        std::vector<double> values;
        double expected;
    };
    const double ulp1 = 0x1p-52;  // the spacing of doubles above 1
    // 1 and a thousand values of 2^-60, each below half an ulp of 1: 3.9
    // ulps in all, which round to 4.
    std::vector<double> small(1000, 0x1p-60);
    small.insert(small.begin(), 1.0);
    const Case cases[] = {
        {"nothing", {}, 0.0},
        {"zeros of both signs", {0.0, -0.0}, 0.0},
        {"one value is itself", {0.1}, 0.1},
        {"two halves of an ulp add up to one (a running sum stays at 1)", {1.0, ulp1 / 2, ulp1 / 2}, 1.0 + ulp1},
        {"a tie goes down to the even 1", {1.0, ulp1 / 2}, 1.0},
        {"a tie goes up from an odd mantissa", {1.0 + ulp1, ulp1 / 2}, 1.0 + 2 * ulp1},
        {"just above a tie goes up", {1.0, ulp1 / 2, 0x1p-80}, 1.0 + ulp1},
        {"a thousand values a running sum drops one by one", small, 1.0 + 4 * ulp1},
        {"subnormals add exactly", {kTiny, kTiny, kTiny}, 3 * kTiny},
        {"the largest double and less than half its ulp", {kMax, 0x1p969}, kMax},
        {"the largest double and half its ulp rounds to +inf", {kMax, 0x1p970}, kInf},
        {"twice the largest double", {kMax, kMax}, kInf},
        {"an infinite value", {1.0, kInf, 2.0}, kInf},
    };
    for (const auto& c : cases) {
        auto values = c.values;
        EXPECT_TRUE(sameBits(exactSumOf(values), c.expected)) << c.name << ": " << exactSumOf(values);
        std::reverse(values.begin(), values.end());
        EXPECT_TRUE(sameBits(exactSumOf(values), c.expected)) << c.name << " (reversed)";
    }
}

TEST(ExactSum, WhatIsNoEnergyMakesItNotANumber) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), -1.0, -kInf, -kTiny}) {
        ExactSum sum;
        sum.add(1.0);
        sum.add(bad);
        sum.add(kInf);
        EXPECT_TRUE(std::isnan(sum.value())) << bad;
    }
}

// Random sums whose exact value fits 128 bits, rounded by the compiler's own
// conversion from a 128-bit integer, at scales from near the loudness gate's
// energies to far above them: the same bits in any order, and from the
// values' integer units added in parts.
TEST(ExactSum, AgreesWithAnIndependentExactSumInAnyOrder) {
    std::mt19937_64 rng(42);
    for (int scale : {-76 - 20, -1074, -30, 0, 900}) {
        for (int trial = 0; trial < 50; ++trial) {
            SCOPED_TRACE(testing::Message() << "scale " << scale << " trial " << trial);
            const int count = 1 + int(rng() % 1000);
            const int spread = int(rng() % 61);  // exponents of the values within 0 … spread
            std::vector<double> values;
            unsigned __int128 exact = 0;
            ExactSum parts;
            for (int i = 0; i < count; ++i) {
                const std::uint64_t mantissa = (rng() >> 11) | (std::uint64_t(1) << 52);
                const int e = spread == 0 ? 0 : int(rng() % std::uint64_t(spread + 1));
                exact += (unsigned __int128)mantissa << e;
                values.push_back(std::ldexp(double(mantissa), e + scale));
                parts.addUnits((unsigned __int128)mantissa << e, scale + 1074);
            }
            const double expected = std::ldexp(double(exact), scale);
            EXPECT_TRUE(sameBits(exactSumOf(values), expected));
            EXPECT_TRUE(sameBits(parts.value(), expected));
            std::shuffle(values.begin(), values.end(), rng);
            EXPECT_TRUE(sameBits(exactSumOf(values), expected));
        }
    }
}

}  // namespace
}  // namespace zorva
