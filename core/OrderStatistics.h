#pragma once
// A multiset of unsigned integer keys in key order that answers, in
// logarithmic time however many keys it holds, how many keys lie below a
// given one and what they weigh together, and which key has a given rank.
// The loudness meter files its short-term values (for the percentiles of the
// LRA) and its gating-block energies (for the sums behind the relative gate)
// in such sets, keyed by the bits of the float or double, which order as the
// values do, so that no figure walks hours of history.
//
// A B+ tree: sorted leaves of up to 64 keys under inner nodes of up to 64
// children, each child kept with the number of keys under it and their
// weight. A key's weight is what the owner's weigher gives for it, an exact
// integer (0 without a weigher), so the weights of any run of keys add up
// to the same total in any order. Keys are only added; clear empties the
// set and keeps its nodes for reuse, as the meter's histories keep their
// storage over a reset. An insertion costs a descent and a shift within one
// leaf, now and then a split.
//
// A value (copies are deep). Single-threaded: its owner's thread only.

#include <cstdint>
#include <deque>

#include "platform/Export.h"

namespace zorva {

template <class Key>
class ZORVA_API OrderStatistics {
public:
    using Weight = unsigned __int128;
    using Weigher = Weight (*)(Key);

    explicit OrderStatistics(Weigher weigher = nullptr) : weigher_(weigher) {}

    void insert(Key key);
    void clear();

    std::int64_t size() const { return size_; }
    Weight totalWeight() const { return totalWeight_; }

    // The keys strictly below `key`: their number and their weight.
    struct Run {
        std::int64_t count = 0;
        Weight weight = 0;
    };
    Run below(Key key) const;
    // The key at `rank` of the ascending order, 0 ≤ rank < size(); equal
    // keys take consecutive ranks.
    Key atRank(std::int64_t rank) const;

private:
    static constexpr std::uint32_t kLeafKeys = 64;
    static constexpr std::uint32_t kChildren = 64;

    struct Leaf {
        std::uint32_t used = 0;
        Key keys[kLeafKeys];  // ascending
    };
    // Every key under a child is ≤ every key under the next one.
    struct Inner {
        std::uint32_t used = 0;
        Key lowest[kChildren];              // smallest key under each child
        std::uint32_t child[kChildren];     // index in leaves_ one level above the leaves, in inners_ higher up
        std::int64_t keysUnder[kChildren];  // number of keys under each child
        Weight weightUnder[kChildren];      // their weight
    };
    // What a node that split hands to its parent: its new right half.
    struct Split {
        Key lowest;
        std::uint32_t node;
        std::int64_t keysUnder;
        Weight weightUnder;
    };

    Weight weightOf(Key key) const { return weigher_ ? weigher_(key) : Weight(0); }
    // Inserts under `node`, which sits `level` levels above the leaves;
    // true with `split` filled when the node had to split.
    bool insertInto(std::uint32_t node, int level, Key key, Weight weight, Split& split);
    std::uint32_t newLeaf();
    std::uint32_t newInner();

    Weigher weigher_;
    // Nodes in pools whose first leavesUsed_ / innersUsed_ are in the tree;
    // a deque never moves what it holds, so references stay valid as the
    // pools grow.
    std::deque<Leaf> leaves_;
    std::deque<Inner> inners_;
    std::uint32_t leavesUsed_ = 0;
    std::uint32_t innersUsed_ = 0;
    std::uint32_t root_ = 0;
    int height_ = 0;  // levels of inner nodes above the leaves; 0: the root is a leaf
    std::int64_t size_ = 0;
    Weight totalWeight_ = 0;
};

extern template class OrderStatistics<std::uint32_t>;
extern template class OrderStatistics<std::uint64_t>;

}  // namespace zorva
