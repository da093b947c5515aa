#pragma once
// The power of fractional-octave bands, read from the bins of one FFT frame.
// Bin k (k ≥ 1) stands for the power between (k − ½) and (k + ½) bin widths,
// and each band takes the part of it that lies between the band's edges: a
// band of noise holds its energy whatever its width, and a sine its whole
// power wherever the window's main lobe (four bins) lies inside one band.
// In a band narrower than that (below about 200 Hz at third octaves and
// 48 kHz) a sine's power is shared with its neighbours, so a tone there
// reads low in its own band while the bands together still hold its level.
// Bin 0, which carries DC and the Nyquist term together, counts for no band.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "embedded/Spectrum/SpectrumResolution.h"

namespace zorva {

class BandEnergyMap {
public:
    BandEnergyMap() = default;
    // For frames of binCount values, bin k at k · binHz.
    BandEnergyMap(std::span<const SpectrumBand> bands, std::size_t binCount, double binHz);

    std::size_t bandCount() const { return start_.empty() ? 0 : start_.size() - 1; }
    std::size_t binCount() const { return binCount_; }
    double binHz() const { return binHz_; }

    // Each band's share of the frame's power: Σ share · power[k], with
    // power[k] linear (10^(dB/10) of the engine's level) over binCount
    // values. `out` gets bandCount values.
    void bandPowers(std::span<const float> power, std::span<double> out) const;
    // The same as levels relative to a full-scale sine (dBFS), in out.
    void levelsDBFS(std::span<const float> power, std::vector<float>& out) const;

    // The share of bin k's power (1 ≤ k < binCount) that falls in band b;
    // 0 elsewhere.
    double share(std::size_t band, std::size_t bin) const;

private:
    std::size_t binCount_ = 0;
    double binHz_ = 0;
    std::vector<std::uint32_t> start_;  // per band, where its entries begin; one more at the end
    std::vector<std::uint32_t> bin_;    // entries: the bin and its share
    std::vector<float> share_;
};

}  // namespace zorva
