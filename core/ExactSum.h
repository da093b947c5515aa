#pragma once
// The sum of non-negative doubles, kept exactly and rounded to the nearest
// double once, ties to even, when it is read. A running double sum rounds
// after every addition, so its last bits depend on the order in which the
// values came; this one does not: any order, or sums of parts added
// together, give the same bits. The integrated loudness adds the energies of
// the gating blocks that pass its gates with it, so that a sum kept by value
// (GatingBlockIndex) and one taken over the blocks in time order agree.
//
// A fixed-point number of units of 2^-1074 (the smallest subnormal), wide
// enough for 2^64 additions of the largest double: 34 words, added into
// with a carry, read by finding its highest bit.
//
// A value.

#include <array>
#include <cstdint>

#include "platform/Export.h"

namespace zorva {

class ZORVA_API ExactSum {
public:
    // Adds a value ≥ 0 (−0 counts as 0). +∞ makes the sum +∞; a NaN or a
    // negative value, which is no energy, makes it NaN.
    void add(double value);
    // Adds units · 2^(shift − 1074): the weight of a run of values that
    // share their units (GatingBlockIndex's groups of binades). shift + 128
    // must not exceed the accumulator's width, kWords · 64.
    void addUnits(unsigned __int128 units, int shift);

    // The exact sum rounded to the nearest double, ties to even; +∞ beyond
    // the largest double.
    double value() const;

    // Accumulator width in 64-bit words: 2098 bits for any double, 64 more
    // for the carries of 2^64 additions.
    static constexpr int kWords = 34;

private:
    // Adds `bits` at bit position `at` of the accumulator.
    void addAt(std::uint64_t bits, int at);

    std::array<std::uint64_t, kWords> words_{};  // little-endian: words_[0] holds units 2^0 … 2^63
    bool infinite_ = false;
    bool notANumber_ = false;
};

}  // namespace zorva
