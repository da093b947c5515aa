#include "embedded/Spectrum/SpectrumResolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

namespace zorva {
namespace {

using R = SpectrumResolution;

TEST(SpectrumResolutionTest, RawValuesNameTheCasesInSelectorOrder) {
    struct Case {
        R resolution;
        std::string_view raw;
    };
    const Case cases[] = {{R::oneOctave, "1/1"},      {R::thirdOctave, "1/3"},         {R::sixthOctave, "1/6"},
                          {R::twelfthOctave, "1/12"}, {R::twentyFourthOctave, "1/24"}, {R::linear, "linear"}};
    ASSERT_EQ(allSpectrumResolutions.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].raw);
        EXPECT_EQ(allSpectrumResolutions[i], cases[i].resolution);
        EXPECT_EQ(rawValue(cases[i].resolution), cases[i].raw);
        EXPECT_EQ(spectrumResolutionFromRawValue(cases[i].raw), cases[i].resolution);
    }
}

TEST(SpectrumResolutionTest, ParsingAcceptsNothingButTheRawValues) {
    const std::string_view rejected[] = {"lin",  "1/2",   "",   "Linear", "LINEAR", " 1/3",
                                         "1/3 ", "1/24x", "1/", "third",  std::string_view("1/3\0", 4)};
    for (std::string_view raw : rejected) {
        EXPECT_FALSE(spectrumResolutionFromRawValue(raw).has_value()) << '"' << raw << '"';
    }
}

TEST(SpectrumResolutionTest, BandCountsAtCommonNyquistFrequencies) {
    struct Case {
        R resolution;
        std::size_t at24k;
        std::size_t at22k05;
    };
    const Case cases[] = {{R::oneOctave, 10, 10},       {R::thirdOctave, 31, 31},         {R::sixthOctave, 61, 60},
                          {R::twelfthOctave, 123, 121}, {R::twentyFourthOctave, 246, 243}, {R::linear, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.resolution));
        const auto wide = bands(c.resolution, 20.0, 24000.0);
        EXPECT_EQ(wide.size(), c.at24k);
        EXPECT_EQ(bands(c.resolution, 20.0, 22050.0).size(), c.at22k05);
        EXPECT_TRUE(std::is_sorted(wide.begin(), wide.end(),
                                   [](const SpectrumBand& a, const SpectrumBand& b) { return a.center < b.center; }));
        for (const auto& band : wide) {
            EXPECT_GE(band.center, 20.0);
            EXPECT_LE(band.center, 24000.0);
            EXPECT_LT(band.lo, band.center);
            EXPECT_GT(band.hi, band.center);
        }
    }
    const auto octaves = bands(R::oneOctave, 20.0, 24000.0);
    EXPECT_EQ(octaves.front().center, 31.25);
    EXPECT_DOUBLE_EQ(octaves.back().center, 16000.0);
}

TEST(SpectrumResolutionTest, ThirdOctavesAreTheNominalList) {
    const auto all = bands(R::thirdOctave, 0.0, 1e9);
    ASSERT_EQ(all.size(), 31u);
    EXPECT_EQ(all.front(), (SpectrumBand{20.0, 20.0 / 1.122462048309373, 20.0 * 1.122462048309373}));
    EXPECT_EQ(all[2].center, 31.5);
    EXPECT_EQ(all[5].center, 63.0);
    EXPECT_EQ(all.back().center, 20000.0);
}

TEST(SpectrumResolutionTest, FractionalListsSpanTwelveOctavesAroundOneKilohertz) {
    struct Case {
        R resolution;
        int perOctave;
    };
    const Case cases[] = {{R::oneOctave, 1}, {R::sixthOctave, 6}, {R::twelfthOctave, 12}, {R::twentyFourthOctave, 24}};
    const auto octaves = bands(R::oneOctave, 0.0, 1e9);
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.resolution));
        const auto all = bands(c.resolution, 0.0, 1e9);
        ASSERT_EQ(all.size(), std::size_t(12 * c.perOctave + 1));
        EXPECT_DOUBLE_EQ(all.front().center, 7.8125);
        EXPECT_DOUBLE_EQ(all.back().center, 32000.0);
        // Edges half a band either side: hi / lo spans one band.
        EXPECT_NEAR(all[c.perOctave].hi / all[c.perOctave].lo, std::pow(2.0, 1.0 / c.perOctave), 1e-12);
        // Every finer resolution carries the whole-octave centres bit for bit.
        std::unordered_set<double> centres;
        for (const auto& band : all) centres.insert(band.center);
        for (const auto& octave : octaves) EXPECT_TRUE(centres.count(octave.center)) << octave.center;
    }
}

TEST(SpectrumResolutionTest, CentresOnTheRangeEndsAreIncluded) {
    for (R resolution : allSpectrumResolutions) {
        if (resolution == R::linear) continue;
        SCOPED_TRACE(rawValue(resolution));
        const auto all = bands(resolution, 0.0, 1e9);
        for (std::size_t i : {std::size_t(0), all.size() / 2, all.size() - 1}) {
            const double c = all[i].center;
            const auto only = bands(resolution, c, c);
            ASSERT_EQ(only.size(), 1u) << c;
            EXPECT_EQ(only[0], all[i]);
            EXPECT_EQ(bands(resolution, c, 1e9).front(), all[i]);
            EXPECT_EQ(bands(resolution, 0.0, c).back(), all[i]);
        }
    }
    EXPECT_TRUE(bands(R::linear, 0.0, 1e9).empty());
}

TEST(SpectrumResolutionTest, BandsAreValuesHashedByAllThreeFields) {
    std::unordered_set<SpectrumBand> set;
    for (const auto& band : bands(R::twentyFourthOctave, 0.0, 1e9)) set.insert(band);
    for (const auto& band : bands(R::oneOctave, 0.0, 1e9)) set.insert(band);
    // Octave bands share their centres with 1/24 bands but not their edges.
    EXPECT_EQ(set.size(), 289u + 13u);
    EXPECT_EQ(set.count(bands(R::oneOctave, 1000.0 - 1e-9, 1000.0 + 1e-9).at(0)), 1u);
}

// Element i of the spectrum reads −i dB, so a result −(k + t) names both the
// lower bin k and the interpolation weight t.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> spectrum(n);
    for (std::size_t i = 0; i < n; ++i) spectrum[i] = -float(i);
    return spectrum;
}

TEST(SpectrumResolutionTest, ValueAtFrequencyInterpolatesInLogFrequency) {
    const auto spectrum = ramp(2048);
    const double binHz = 11.71875;  // 48 kHz, 4096 points
    const double t1k = (std::log(1000.0) - std::log(996.09375)) / (std::log(1007.8125) - std::log(996.09375));
    ASSERT_NEAR(t1k, 0.334, 1e-3);
    struct Case {
        const char* name;
        double f;
        float expected;
    };
    const Case cases[] = {
        {"1 kHz between bins 85 and 86", 1000.0, -(85.0f + float(t1k))},
        {"exactly on bin 50", 50 * binHz, -50.0f},
        // Log interpolation: the geometric mean of two bins weighs them equally.
        {"geometric mean of bins 85 and 86", std::sqrt(85.0 * 86.0) * binHz, -85.5f},
        {"below the first bin reads bin 1", 5.0, -1.0f},
        {"zero reads bin 1", 0.0, -1.0f},
        {"negative reads bin 1", -100.0, -1.0f},
        {"on the last bin", 2047 * binHz, -2047.0f},
        {"above the top reads the last bin", 30000.0, -2047.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(valueAtFrequency(spectrum, binHz, c.f), c.expected, 1e-5);
    }
}

TEST(SpectrumResolutionTest, ValueAtFrequencyStaysInsideOddInputs) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto spectrum = ramp(2048);
    // A zero bin width puts every frequency past the top; the collapsed bin
    // edges give no interpolation weight.
    EXPECT_EQ(valueAtFrequency(spectrum, 0.0, 1000.0), -2046.0f);
    EXPECT_EQ(valueAtFrequency(spectrum, -11.71875, 1000.0), -1.0f);
    EXPECT_EQ(valueAtFrequency(spectrum, 11.71875, nan), -1.0f);
    EXPECT_EQ(valueAtFrequency(spectrum, nan, 1000.0), -1.0f);
    // Spectra too short to interpolate give the bin at or below f.
    EXPECT_EQ(valueAtFrequency(std::vector<float>{}, 10.0, 100.0), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(valueAtFrequency(std::vector<float>{-3.0f}, 10.0, 100.0), -3.0f);
    EXPECT_EQ(valueAtFrequency(std::vector<float>{-3.0f, -4.0f}, 10.0, 5.0), -3.0f);
    EXPECT_EQ(valueAtFrequency(std::vector<float>{-3.0f, -4.0f}, 10.0, 100.0), -4.0f);
    // Three values are enough: bin 1 is the only lower bin.
    EXPECT_EQ(valueAtFrequency(std::vector<float>{0.0f, -1.0f, -2.0f}, 10.0, 1000.0), -2.0f);
}

}  // namespace
}  // namespace zorva
