#include "core/ExactSum.h"

#include <bit>
#include <cmath>
#include <limits>

namespace zorva {

void ExactSum::addAt(std::uint64_t bits, int at) {
    if (bits == 0) return;
    auto word = std::size_t(at / 64);
    const int offset = at % 64;
    // The bits straddle two words unless they start on a word boundary.
    const std::uint64_t low = bits << offset;
    const std::uint64_t high = offset == 0 ? 0 : bits >> (64 - offset);
    std::uint64_t carry = 0;
    auto addWord = [&](std::size_t w, std::uint64_t v) {
        const std::uint64_t sum = words_[w] + v;
        const std::uint64_t withCarry = sum + carry;
        carry = std::uint64_t(sum < v) + std::uint64_t(withCarry < sum);
        words_[w] = withCarry;
    };
    addWord(word, low);
    if (++word < words_.size()) addWord(word, high);
    while (carry != 0 && ++word < words_.size()) addWord(word, 0);
}

void ExactSum::add(double value) {
    if (!(value >= 0.0)) {
        notANumber_ = true;
        return;
    }
    if (value == std::numeric_limits<double>::infinity()) {
        infinite_ = true;
        return;
    }
    // A double is its mantissa times 2^(exponent − 1075), or its mantissa
    // times 2^-1074 when subnormal: the mantissa, with its leading 1 when
    // normal, shifted by the exponent.
    const auto bits = std::bit_cast<std::uint64_t>(value) & ~(std::uint64_t(1) << 63);  // −0 as +0
    const auto exponent = int(bits >> 52);
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    if (exponent == 0) {
        addAt(fraction, 0);
    } else {
        addAt(fraction | (std::uint64_t(1) << 52), exponent - 1);
    }
}

void ExactSum::addUnits(unsigned __int128 units, int shift) {
    addAt(std::uint64_t(units), shift);
    addAt(std::uint64_t(units >> 64), shift + 64);
}

double ExactSum::value() const {
    if (notANumber_) return std::numeric_limits<double>::quiet_NaN();
    if (infinite_) return std::numeric_limits<double>::infinity();
    int top = kWords - 1;
    while (top >= 0 && words_[std::size_t(top)] == 0) --top;
    if (top < 0) return 0.0;
    // Position of the highest set bit.
    const int highest = 64 * top + 63 - std::countl_zero(words_[std::size_t(top)]);
    // The 64 bits at and below `at`, as far as they exist.
    auto bitsFrom = [&](int at) {
        if (at < 0) return std::uint64_t(0);
        const auto word = std::size_t(at / 64);
        const int offset = at % 64;
        std::uint64_t v = words_[word] >> offset;
        if (offset != 0 && word + 1 < words_.size()) v |= words_[word + 1] << (64 - offset);
        return v;
    };
    if (highest < 53) return std::ldexp(double(words_[0]), -1074);  // exact, at most 53 bits

    // 53 bits of mantissa from the highest down, then the bit that decides
    // the rounding and whether anything at all lies below it.
    const int lowest = highest - 52;
    std::uint64_t mantissa = bitsFrom(lowest) & ((std::uint64_t(1) << 53) - 1);
    const int roundAt = lowest - 1;
    const bool roundBit = (bitsFrom(roundAt) & 1) != 0;
    bool sticky = false;
    if (roundAt > 0) {
        const auto word = std::size_t(roundAt / 64);
        const int offset = roundAt % 64;
        sticky = (words_[word] & ((std::uint64_t(1) << offset) - 1)) != 0;
        for (std::size_t w = 0; w < word && !sticky; ++w) sticky = words_[w] != 0;
    }
    int exponent = lowest - 1074;
    if (roundBit && (sticky || (mantissa & 1) != 0)) {
        ++mantissa;
        if (mantissa == (std::uint64_t(1) << 53)) {
            mantissa >>= 1;
            ++exponent;
        }
    }
    // Exact: a 53-bit integer times a power of two; +∞ beyond the range.
    return std::ldexp(double(mantissa), exponent);
}

}  // namespace zorva
