#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/OrderStatistics.h"

namespace zorva {
namespace {

// Each key weighs its own value times three, so that a wrong weight of any
// run of keys shows in the sums.
template <class Key>
typename OrderStatistics<Key>::Weight tripled(Key key) {
    return typename OrderStatistics<Key>::Weight(key) * 3;
}

// The tree against a sorted copy of what went in: the count and weight of
// the keys below keys that are in the set, between them, beyond both ends;
// the key at ranks across the whole order.
template <class Key>
void expectMatchesSorted(const OrderStatistics<Key>& tree, std::vector<Key> keys, std::mt19937_64& rng) {
    using Weight = typename OrderStatistics<Key>::Weight;
    std::sort(keys.begin(), keys.end());
    ASSERT_EQ(tree.size(), std::int64_t(keys.size()));
    std::vector<Weight> prefix(keys.size() + 1, 0);
    for (std::size_t i = 0; i < keys.size(); ++i) prefix[i + 1] = prefix[i] + tripled(keys[i]);
    ASSERT_TRUE(tree.totalWeight() == prefix.back());

    std::vector<Key> probes = {Key(0), std::numeric_limits<Key>::max()};
    for (int i = 0; i < 200 && !keys.empty(); ++i) {
        const Key k = keys[rng() % keys.size()];
        probes.insert(probes.end(), {k, Key(k - 1), Key(k + 1)});
    }
    for (Key probe : probes) {
        const auto n = std::size_t(std::lower_bound(keys.begin(), keys.end(), probe) - keys.begin());
        const auto run = tree.below(probe);
        ASSERT_EQ(run.count, std::int64_t(n)) << "below " << probe;
        ASSERT_TRUE(run.weight == prefix[n]) << "weight below " << probe;
    }
    for (int i = 0; i < 200 && !keys.empty(); ++i) {
        const std::size_t rank = i < 2 ? (i == 0 ? 0 : keys.size() - 1) : rng() % keys.size();
        ASSERT_EQ(tree.atRank(std::int64_t(rank)), keys[rank]) << "rank " << rank;
    }
}

// Orders that take every path of a split: keys that only ever go to the
// right end or to the left end, at random, all equal (runs of equal keys
// across leaves and inner nodes), and from a few values only.
template <class Key>
void checkOrders() {
    struct Case {
        const char* name;
        Key (*next)(std::size_t i, std::mt19937_64& rng);
    };
    const Case cases[] = {
        {"ascending", [](std::size_t i, std::mt19937_64&) { return Key(i * 7); }},
        {"descending", [](std::size_t i, std::mt19937_64&) { return Key(std::numeric_limits<Key>::max() - i * 5); }},
        {"random", [](std::size_t, std::mt19937_64& rng) { return Key(rng()); }},
        {"all equal", [](std::size_t, std::mt19937_64&) { return Key(12345); }},
        {"few values", [](std::size_t, std::mt19937_64& rng) { return Key(1000 + rng() % 5); }},
    };
    // Beyond 64 · 64 · 32 keys the tree has three levels above its leaves.
    const std::size_t checkpoints[] = {0, 1, 63, 64, 65, 2000, 4097, 140000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(7);
        OrderStatistics<Key> tree(&tripled<Key>);
        std::vector<Key> keys;
        for (std::size_t target : checkpoints) {
            while (keys.size() < target) {
                keys.push_back(c.next(keys.size(), rng));
                tree.insert(keys.back());
            }
            SCOPED_TRACE(target);
            expectMatchesSorted(tree, keys, rng);
        }
        // Cleared, it is an empty set, then holds only what comes after.
        tree.clear();
        expectMatchesSorted(tree, {}, rng);
        std::vector<Key> again;
        for (std::size_t i = 0; i < 5000; ++i) {
            again.push_back(c.next(i + 3, rng));
            tree.insert(again.back());
        }
        expectMatchesSorted(tree, again, rng);
    }
}

TEST(OrderStatistics, CountsWeighsAndRanksAsASortedCopy32) { checkOrders<std::uint32_t>(); }
TEST(OrderStatistics, CountsWeighsAndRanksAsASortedCopy64) { checkOrders<std::uint64_t>(); }

// Without a weigher every key weighs 0; counts and ranks are unchanged.
TEST(OrderStatistics, WithoutAWeigherKeysWeighNothing) {
    OrderStatistics<std::uint32_t> tree;
    for (std::uint32_t k : {5u, 1u, 9u, 5u}) tree.insert(k);
    EXPECT_TRUE(tree.totalWeight() == 0);
    EXPECT_EQ(tree.below(6).count, 3);
    EXPECT_TRUE(tree.below(6).weight == 0);
    EXPECT_EQ(tree.atRank(2), 5u);
}

// A copy is a set of its own.
TEST(OrderStatistics, CopiesAreDeep) {
    OrderStatistics<std::uint64_t> tree(&tripled<std::uint64_t>);
    for (std::uint64_t k = 0; k < 1000; ++k) tree.insert(k * 2);
    auto copy = tree;
    for (std::uint64_t k = 0; k < 1000; ++k) copy.insert(1);
    EXPECT_EQ(tree.size(), 1000);
    EXPECT_EQ(tree.below(2).count, 1);
    EXPECT_EQ(copy.below(2).count, 1001);
}

}  // namespace
}  // namespace zorva
