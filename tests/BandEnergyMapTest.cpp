// Band power from FFT bins: the share of each bin a band takes between its
// edges, and what a sine reads in dBFS at its band through the analysis
// engine at several frequencies, resolutions and rates (and, in bands too
// narrow to hold it, that the bands together still hold its level).
#include "embedded/Spectrum/BandEnergyMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "embedded/Spectrum/SpectrogramEngine.h"

namespace zorva {
namespace {

// The engine's frame of a sine (peak amplitude, Hz) as the store computes it,
// as linear power per bin.
std::vector<float> sinePower(double rate, double hz, double amplitude) {
    FFTConfig config;
    config.nFFT = 4096;
    config.hopLength = 4096;
    config.sampleRate = rate;
    config.minFrequency = 0;
    config.maxFrequency = rate / 2;
    SpectrogramEngine engine(config);
    std::vector<float> samples(4096);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate + 0.3));
    const auto frame = engine.computeFrame(samples);
    std::vector<float> power(frame.size());
    for (std::size_t k = 0; k < frame.size(); ++k) power[k] = float(std::pow(10.0, double(frame[k]) / 10.0));
    return power;
}

std::size_t bandHolding(const std::vector<SpectrumBand>& list, double hz) {
    for (std::size_t b = 0; b < list.size(); ++b)
        if (list[b].lo <= hz && hz < list[b].hi) return b;
    return list.size();
}

TEST(BandEnergyMap, EachBandTakesTheShareOfEveryBinBetweenItsEdges) {
    const double binHz = 48000.0 / 4096;
    const auto list = bands(SpectrumResolution::thirdOctave, 20, 24000);
    const BandEnergyMap map(list, 2048, binHz);
    ASSERT_EQ(map.bandCount(), list.size());
    // The 1 kHz band runs from 890.9 to 1122.5 Hz: 76.02 … 95.78 bin widths.
    const std::size_t kHz = bandHolding(list, 1000);
    const double lo = list[kHz].lo / binHz, hi = list[kHz].hi / binHz;
    EXPECT_NEAR(map.share(kHz, 76), 76.5 - lo, 1e-6);
    EXPECT_EQ(map.share(kHz, 77), 1.0);
    EXPECT_EQ(map.share(kHz, 95), 1.0);
    EXPECT_NEAR(map.share(kHz, 96), hi - 95.5, 1e-6);
    EXPECT_EQ(map.share(kHz, 75), 0.0);
    EXPECT_EQ(map.share(kHz, 97), 0.0);

    // Bands of a fractional resolution meet edge to edge: a bin they share
    // is split whole between them. Bin 0 (DC and Nyquist) is in none.
    const auto sixths = bands(SpectrumResolution::sixthOctave, 20, 24000);
    const BandEnergyMap fine(sixths, 2048, binHz);
    for (std::size_t bin = 40; bin < 2000; bin += 37) {
        double total = 0;
        for (std::size_t b = 0; b < sixths.size(); ++b) total += fine.share(b, bin);
        EXPECT_NEAR(total, 1.0, 1e-6) << "bin " << bin;
    }
    const auto octaves = bands(SpectrumResolution::oneOctave, 5, 24000);
    const BandEnergyMap wide(octaves, 2048, binHz);
    EXPECT_LT(octaves.front().lo, binHz / 2);
    for (std::size_t b = 0; b < octaves.size(); ++b) EXPECT_EQ(wide.share(b, 0), 0.0);
}

TEST(BandEnergyMap, ASineReadsItsLevelInTheBandThatHoldsIt) {
    // Each tone lies at least the window's main lobe (two bins each side)
    // inside its band, some on a bin, most between two.
    struct Case {
        double rate;
        SpectrumResolution resolution;
        double hz;
    };
    const Case cases[] = {
        {48000, SpectrumResolution::oneOctave, 125},
        {48000, SpectrumResolution::oneOctave, 4400},
        {48000, SpectrumResolution::thirdOctave, 315},
        {48000, SpectrumResolution::thirdOctave, 1000},
        {48000, SpectrumResolution::thirdOctave, 9600},
        {48000, SpectrumResolution::sixthOctave, 1960},
        {48000, SpectrumResolution::twelfthOctave, 4030},
        {48000, SpectrumResolution::twentyFourthOctave, 8000},
        {48000, SpectrumResolution::twentyFourthOctave, 48000.0 / 4096 * 1000},  // on bin 1000
        {44100, SpectrumResolution::thirdOctave, 2500},
        {44100, SpectrumResolution::twelfthOctave, 11300},
        {96000, SpectrumResolution::oneOctave, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << rawValue(c.resolution) << ", " << c.hz << " Hz");
        const double binHz = c.rate / 4096;
        const auto list = bands(c.resolution, 20, c.rate / 2);
        const std::size_t b = bandHolding(list, c.hz);
        ASSERT_LT(b, list.size());
        ASSERT_GE(c.hz - 2 * binHz, list[b].lo);
        ASSERT_LE(c.hz + 2 * binHz, list[b].hi);
        const BandEnergyMap map(list, 2048, binHz);
        std::vector<float> levels;
        map.levelsDBFS(sinePower(c.rate, c.hz, 0.1), levels);
        ASSERT_EQ(levels.size(), list.size());
        EXPECT_NEAR(levels[b], -20.0, 0.1);
        // Its neighbours hold next to nothing of it.
        if (b > 0) EXPECT_LT(levels[b - 1], -45.0);
        if (b + 1 < list.size()) EXPECT_LT(levels[b + 1], -45.0);
    }
}

TEST(BandEnergyMap, ATooNarrowBandSharesItsToneWithItsNeighbours) {
    // At 50 Hz a third octave is 11.6 Hz wide, one bin: the tone's power
    // spreads over the bands around it, which together hold its level.
    const double binHz = 48000.0 / 4096;
    const auto list = bands(SpectrumResolution::thirdOctave, 20, 24000);
    const BandEnergyMap map(list, 2048, binHz);
    std::vector<float> levels;
    map.levelsDBFS(sinePower(48000, 50, 0.1), levels);
    double total = 0;
    for (float level : levels) total += std::pow(10.0, double(level) / 10.0);
    EXPECT_NEAR(10 * std::log10(total), -20.0, 0.1);
    const std::size_t b = bandHolding(list, 50);
    EXPECT_LT(levels[b], -20.5);
    EXPECT_GT(levels[b], -26.0);
}

TEST(BandEnergyMap, SilenceAndEmptyBandsStayFinite) {
    const double binHz = 48000.0 / 4096;
    const std::vector<SpectrumBand> list{{1000, 1000, 1000}, {1000, 900, 1100}};  // no width; some
    const BandEnergyMap map(list, 2048, binHz);
    std::vector<float> levels;
    map.levelsDBFS(std::vector<float>(2048, 0.0f), levels);
    ASSERT_EQ(levels.size(), 2u);
    for (float level : levels) {
        EXPECT_TRUE(std::isfinite(level));
        EXPECT_LT(level, -250.0f);
    }
}

}  // namespace
}  // namespace zorva
