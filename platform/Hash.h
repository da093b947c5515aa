#pragma once
// Combining hash values: the golden-ratio mix of boost::hash_combine, so that
// the order of the fed values matters and equal values in different places
// do not cancel.

#include <cstddef>

namespace zorva {

// Mixes value into seed.
constexpr void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

}  // namespace zorva
