#include "core/OrderStatistics.h"

#include <algorithm>

namespace zorva {

template <class Key>
std::uint32_t OrderStatistics<Key>::newLeaf() {
    if (leavesUsed_ == leaves_.size()) leaves_.emplace_back();
    leaves_[leavesUsed_].used = 0;
    return leavesUsed_++;
}

template <class Key>
std::uint32_t OrderStatistics<Key>::newInner() {
    if (innersUsed_ == inners_.size()) inners_.emplace_back();
    inners_[innersUsed_].used = 0;
    return innersUsed_++;
}

template <class Key>
void OrderStatistics<Key>::clear() {
    size_ = 0;
    totalWeight_ = 0;
}

template <class Key>
void OrderStatistics<Key>::insert(Key key) {
    if (size_ == 0) {
        // A fresh tree, on the nodes of the last one if there was one.
        leavesUsed_ = 0;
        innersUsed_ = 0;
        height_ = 0;
        root_ = newLeaf();
    }
    const Weight weight = weightOf(key);
    Split split{};
    const bool grew = insertInto(root_, height_, key, weight, split);
    ++size_;
    totalWeight_ += weight;
    if (!grew) return;
    // The root split: a new root above its two halves.
    const std::uint32_t left = root_;
    const Key leftLowest = height_ == 0 ? leaves_[left].keys[0] : inners_[left].lowest[0];
    const std::uint32_t top = newInner();
    Inner& root = inners_[top];
    root.used = 2;
    root.lowest[0] = leftLowest;
    root.child[0] = left;
    root.keysUnder[0] = size_ - split.keysUnder;
    root.weightUnder[0] = totalWeight_ - split.weightUnder;
    root.lowest[1] = split.lowest;
    root.child[1] = split.node;
    root.keysUnder[1] = split.keysUnder;
    root.weightUnder[1] = split.weightUnder;
    root_ = top;
    ++height_;
}

template <class Key>
bool OrderStatistics<Key>::insertInto(std::uint32_t node, int level, Key key, Weight weight, Split& split) {
    if (level == 0) {
        Leaf& leaf = leaves_[node];
        // After the keys equal to it, so equal keys keep their order of arrival.
        auto place = [](Leaf& l, Key k) {
            Key* at = std::upper_bound(l.keys, l.keys + l.used, k);
            std::copy_backward(at, l.keys + l.used, l.keys + l.used + 1);
            *at = k;
            ++l.used;
        };
        if (leaf.used < kLeafKeys) {
            place(leaf, key);
            return false;
        }
        // Full: the upper half moves to a new leaf, and the key goes where it
        // belongs.
        const std::uint32_t rightIndex = newLeaf();
        Leaf& right = leaves_[rightIndex];
        constexpr std::uint32_t half = kLeafKeys / 2;
        std::copy(leaf.keys + half, leaf.keys + kLeafKeys, right.keys);
        right.used = kLeafKeys - half;
        leaf.used = half;
        place(key < right.keys[0] ? leaf : right, key);
        Weight rightWeight = 0;
        if (weigher_)
            for (std::uint32_t i = 0; i < right.used; ++i) rightWeight += weigher_(right.keys[i]);
        split = {right.keys[0], rightIndex, std::int64_t(right.used), rightWeight};
        return true;
    }

    Inner& inner = inners_[node];
    // The last child whose lowest key is ≤ key; the first when key is below
    // them all, which makes it that child's new lowest.
    auto i = std::uint32_t(std::upper_bound(inner.lowest, inner.lowest + inner.used, key) - inner.lowest);
    i = i == 0 ? 0 : i - 1;
    if (key < inner.lowest[i]) inner.lowest[i] = key;
    inner.keysUnder[i] += 1;
    inner.weightUnder[i] += weight;
    Split below{};
    if (!insertInto(inner.child[i], level - 1, key, weight, below)) return false;

    // The child split: its right half becomes a child of its own, after it.
    inner.keysUnder[i] -= below.keysUnder;
    inner.weightUnder[i] -= below.weightUnder;
    auto place = [](Inner& n, std::uint32_t at, const Split& s) {
        std::copy_backward(n.lowest + at, n.lowest + n.used, n.lowest + n.used + 1);
        std::copy_backward(n.child + at, n.child + n.used, n.child + n.used + 1);
        std::copy_backward(n.keysUnder + at, n.keysUnder + n.used, n.keysUnder + n.used + 1);
        std::copy_backward(n.weightUnder + at, n.weightUnder + n.used, n.weightUnder + n.used + 1);
        n.lowest[at] = s.lowest;
        n.child[at] = s.node;
        n.keysUnder[at] = s.keysUnder;
        n.weightUnder[at] = s.weightUnder;
        ++n.used;
    };
    if (inner.used < kChildren) {
        place(inner, i + 1, below);
        return false;
    }
    const std::uint32_t rightIndex = newInner();
    Inner& right = inners_[rightIndex];
    constexpr std::uint32_t half = kChildren / 2;
    std::copy(inner.lowest + half, inner.lowest + kChildren, right.lowest);
    std::copy(inner.child + half, inner.child + kChildren, right.child);
    std::copy(inner.keysUnder + half, inner.keysUnder + kChildren, right.keysUnder);
    std::copy(inner.weightUnder + half, inner.weightUnder + kChildren, right.weightUnder);
    right.used = kChildren - half;
    inner.used = half;
    if (i + 1 < half) {
        place(inner, i + 1, below);
    } else {
        place(right, i + 1 - half, below);
    }
    split = {right.lowest[0], rightIndex, 0, 0};
    for (std::uint32_t c = 0; c < right.used; ++c) {
        split.keysUnder += right.keysUnder[c];
        split.weightUnder += right.weightUnder[c];
    }
    return true;
}

template <class Key>
typename OrderStatistics<Key>::Run OrderStatistics<Key>::below(Key key) const {
    Run run;
    if (size_ == 0) return run;
    std::uint32_t node = root_;
    for (int level = height_; level > 0; --level) {
        const Inner& inner = inners_[node];
        // Children from the first whose lowest key is ≥ key on hold no key
        // below it; every key under the children before the one in front of
        // them is below it, and that one may hold some.
        const auto j = std::uint32_t(std::lower_bound(inner.lowest, inner.lowest + inner.used, key) - inner.lowest);
        if (j == 0) return run;
        for (std::uint32_t c = 0; c + 1 < j; ++c) {
            run.count += inner.keysUnder[c];
            run.weight += inner.weightUnder[c];
        }
        node = inner.child[j - 1];
    }
    const Leaf& leaf = leaves_[node];
    const auto n = std::uint32_t(std::lower_bound(leaf.keys, leaf.keys + leaf.used, key) - leaf.keys);
    run.count += n;
    if (weigher_)
        for (std::uint32_t i = 0; i < n; ++i) run.weight += weigher_(leaf.keys[i]);
    return run;
}

template <class Key>
Key OrderStatistics<Key>::atRank(std::int64_t rank) const {
    std::uint32_t node = root_;
    for (int level = height_; level > 0; --level) {
        const Inner& inner = inners_[node];
        std::uint32_t c = 0;
        while (c + 1 < inner.used && rank >= inner.keysUnder[c]) rank -= inner.keysUnder[c++];
        node = inner.child[c];
    }
    const Leaf& leaf = leaves_[node];
    return leaf.keys[std::min<std::int64_t>(rank, std::int64_t(leaf.used) - 1)];
}

template class OrderStatistics<std::uint32_t>;
template class OrderStatistics<std::uint64_t>;

}  // namespace zorva
