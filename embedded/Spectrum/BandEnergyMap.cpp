#include "embedded/Spectrum/BandEnergyMap.h"

#include <algorithm>
#include <cmath>

#include "embedded/Spectrum/SpectrogramEngine.h"

namespace zorva {

BandEnergyMap::BandEnergyMap(std::span<const SpectrumBand> bands, std::size_t binCount, double binHz)
    : binCount_(binCount), binHz_(binHz) {
    start_.reserve(bands.size() + 1);
    start_.push_back(0);
    for (const SpectrumBand& band : bands) {
        if (binHz > 0 && binCount > 1 && band.hi > band.lo) {
            // In bin widths; bin k covers k − ½ … k + ½.
            const double lo = band.lo / binHz, hi = band.hi / binHz;
            const double first = std::max(std::ceil(lo - 0.5), 1.0);
            for (double k = first; k < double(binCount) && k - 0.5 < hi; ++k) {
                const double part = std::min(hi, k + 0.5) - std::max(lo, k - 0.5);
                if (part <= 0) continue;
                bin_.push_back(std::uint32_t(k));
                share_.push_back(float(part));
            }
        }
        start_.push_back(std::uint32_t(bin_.size()));
    }
}

void BandEnergyMap::bandPowers(std::span<const float> power, std::span<double> out) const {
    const std::size_t bands = std::min(bandCount(), out.size());
    for (std::size_t b = 0; b < bands; ++b) {
        double sum = 0;
        for (std::uint32_t e = start_[b]; e < start_[b + 1]; ++e)
            if (bin_[e] < power.size()) sum += double(share_[e]) * double(power[bin_[e]]);
        out[b] = sum;
    }
}

void BandEnergyMap::levelsDBFS(std::span<const float> power, std::vector<float>& out) const {
    // A band with no power at all (no bin inside it) reads as far below
    // anything drawn as digital silence does, never −∞.
    constexpr double kLeast = 1e-30;
    std::vector<double> sums(bandCount());
    bandPowers(power, sums);
    out.resize(sums.size());
    for (std::size_t b = 0; b < sums.size(); ++b)
        out[b] = float(10.0 * std::log10(std::max(sums[b], kLeast))) - SpectrogramEngine::kFullScalePowerDB;
}

double BandEnergyMap::share(std::size_t band, std::size_t bin) const {
    if (band >= bandCount()) return 0;
    for (std::uint32_t e = start_[band]; e < start_[band + 1]; ++e)
        if (bin_[e] == bin) return share_[e];
    return 0;
}

}  // namespace zorva
