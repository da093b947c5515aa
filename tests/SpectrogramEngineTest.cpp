#include "embedded/Spectrum/SpectrogramEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "TestSupport.h"

namespace zorva {
namespace {

constexpr double pi = std::numbers::pi;
// The level of digital silence at 4096 points: 20 · log10(1e-10) + 12.0412 − 20 · log10(4096).
constexpr float silenceDB = -260.206f;
// A full-scale sine centred on a bin: 20 · log10(0.8165) + 12.0412.
const double sineOnBinDB = 20.0 * std::log10(0.8165) + 12.0412;

FFTConfig engineConfig(std::int64_t nFFT, double sampleRate, double minFrequency, double maxFrequency) {
    FFTConfig config;
    config.nFFT = nFFT;
    config.hopLength = nFFT;
    config.sampleRate = sampleRate;
    config.minFrequency = minFrequency;
    config.maxFrequency = maxFrequency;
    return config;
}

FFTConfig fullRange(std::int64_t nFFT, double sampleRate = 48000.0) {
    return engineConfig(nFFT, sampleRate, 0.0, sampleRate / 2.0);
}

std::vector<float> sineOnBin(std::size_t n, double bin, double amplitude = 1.0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = float(amplitude * std::sin(2.0 * pi * bin * double(i) / double(n)));
    return x;
}

// A constant (DC) plus an alternating (Nyquist) component.
std::vector<float> dcAndNyquist(std::size_t n, double dc, double nyquist) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = float(dc + (i % 2 == 0 ? nyquist : -nyquist));
    return x;
}

// Noise within ±0.5.
std::vector<float> noise(std::size_t n, unsigned seed) { return test::uniformNoise(n, seed, 0.5f); }

// The expected frame from an unscaled double-precision DFT of the Hann-windowed
// block, with the zrip packing (factor 2, DC and Nyquist sharing bin 0).
std::vector<double> referenceLevels(const std::vector<float>& samples) {
    const std::size_t n = samples.size();
    const std::size_t half = n / 2;
    std::vector<double> windowed(n);
    for (std::size_t i = 0; i < n; ++i)
        windowed[i] = double(samples[i]) * 0.8165 * (1.0 - std::cos(2.0 * pi * double(i) / double(n)));
    std::vector<std::complex<double>> twiddle(n);
    for (std::size_t m = 0; m < n; ++m) twiddle[m] = std::polar(1.0, -2.0 * pi * double(m) / double(n));
    auto dft = [&](std::size_t k) {
        std::complex<double> sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += windowed[i] * twiddle[(k * i) % n];
        return sum;
    };
    const double offset = 12.0412 - 20.0 * std::log10(double(n));
    std::vector<double> levels(half);
    levels[0] = 20.0 * std::log10(2.0 * std::hypot(std::abs(dft(0)), std::abs(dft(half)))) + offset;
    for (std::size_t k = 1; k < half; ++k) levels[k] = 20.0 * std::log10(2.0 * std::abs(dft(k))) + offset;
    return levels;
}

TEST(SpectrogramEngineTest, FrameCoversTheConfiguredBins) {
    const double binWidth48k = 48000.0 / 4096.0;
    struct Case {
        const char* name;
        FFTConfig config;
        std::size_t length;
        std::int64_t minBin;
    };
    const Case cases[] = {
        {"48 kHz full range", fullRange(4096, 48000.0), 2048, 0},
        {"44.1 kHz full range", fullRange(4096, 44100.0), 2048, 0},
        {"an odd rate, full range", fullRange(4096, 47999.3), 2048, 0},
        {"lowest three bins dropped", engineConfig(4096, 48000.0, 3 * binWidth48k, 24000.0), 2045, 3},
        {"top clipped to 1 kHz", engineConfig(4096, 48000.0, 0.0, 1000.0), 85, 0},
        {"top beyond Nyquist clipped", engineConfig(4096, 48000.0, 0.0, 96000.0), 2048, 0},
        {"defaults: 2048 points to 20 kHz at 44.1 kHz", FFTConfig{}, 928, 0},
        {"range upside down gives nothing", engineConfig(4096, 48000.0, 5000.0, 1000.0), 0, 426},
        {"negative bottom starts at bin 0", engineConfig(4096, 48000.0, -500.0, 24000.0), 2048, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpectrogramEngine engine(c.config);
        ASSERT_TRUE(engine.isValid());
        EXPECT_EQ(engine.minBin(), c.minBin);
        EXPECT_EQ(engine.frameLength(), c.length);
        const auto frame = engine.computeFrame(noise(std::size_t(c.config.nFFT), 7));
        EXPECT_EQ(frame.size(), c.length);
    }
    EXPECT_EQ(SpectrogramEngine(fullRange(4096)).log2n(), 12u);
}

TEST(SpectrogramEngineTest, RaisedBottomShiftsTheFrame) {
    const auto block = noise(4096, 11);
    SpectrogramEngine full(fullRange(4096));
    SpectrogramEngine raised(engineConfig(4096, 48000.0, 3 * 48000.0 / 4096.0, 24000.0));
    const auto all = full.computeFrame(block);
    const auto shifted = raised.computeFrame(block);
    ASSERT_EQ(shifted.size(), all.size() - 3);
    for (std::size_t j = 0; j < shifted.size(); ++j) ASSERT_EQ(shifted[j], all[j + 3]) << "element " << j;
}

TEST(SpectrogramEngineTest, SilenceReadsTheFloorInEveryBin) {
    SpectrogramEngine engine(fullRange(4096));
    const auto frame = engine.computeFrame(std::vector<float>(4096, 0.0f));
    ASSERT_EQ(frame.size(), 2048u);
    for (std::size_t k = 0; k < frame.size(); ++k) ASSERT_NEAR(frame[k], silenceDB, 1e-3) << "bin " << k;
}

TEST(SpectrogramEngineTest, FullScaleSineReadsAboutTenDBOnItsBin) {
    SpectrogramEngine engine(fullRange(4096));
    for (std::size_t bin : {1u, 2u, 100u, 1000u, 2000u, 2047u}) {
        SCOPED_TRACE(bin);
        const auto frame = engine.computeFrame(sineOnBin(4096, double(bin)));
        EXPECT_NEAR(frame[bin], 10.28, 0.005);
        EXPECT_NEAR(frame[bin], sineOnBinDB, 1e-3);
        // The Hann window spreads a centred sine into its two neighbours at
        // half amplitude (−6.02 dB) and nowhere else.
        if (bin >= 2 && bin + 1 < 2048) {
            EXPECT_NEAR(frame[bin - 1], sineOnBinDB - 20.0 * std::log10(2.0), 1e-3);
            EXPECT_NEAR(frame[bin + 1], sineOnBinDB - 20.0 * std::log10(2.0), 1e-3);
        }
        if (bin >= 3) {
            EXPECT_LT(frame[bin - 2], -90.0f);
        }
        if (bin + 2 < 2048) {
            EXPECT_LT(frame[bin + 2], -90.0f);
        }
    }
}

TEST(SpectrogramEngineTest, DCAndNyquistShareBinZero) {
    // A constant a and an alternation b give 2 · 0.8165 · N · √(a² + b²) in bin 0:
    // +16.30 dB at full scale, as both are whole-window components (not halved like a sine).
    const double fullScaleDB = sineOnBinDB + 20.0 * std::log10(2.0);
    struct Case {
        double dc;
        double nyquist;
    };
    const Case cases[] = {{1.0, 0.0}, {0.0, 1.0}, {0.3, 0.4}, {0.6, 0.8}, {-0.5, 0.0}};
    SpectrogramEngine engine(fullRange(4096));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dc " << c.dc << " nyquist " << c.nyquist);
        const auto frame = engine.computeFrame(dcAndNyquist(4096, c.dc, c.nyquist));
        EXPECT_NEAR(frame[0], fullScaleDB + 20.0 * std::log10(std::hypot(c.dc, c.nyquist)), 1e-3);
        // Their window sidelobes land in bin 1 (DC) and bin 2047 (Nyquist).
        if (c.dc != 0) {
            EXPECT_NEAR(frame[1], sineOnBinDB + 20.0 * std::log10(std::abs(c.dc)), 1e-3);
        }
        if (c.nyquist != 0) {
            EXPECT_NEAR(frame[2047], sineOnBinDB + 20.0 * std::log10(c.nyquist), 1e-3);
        }
        EXPECT_LT(frame[1024], -90.0f);
    }
}

TEST(SpectrogramEngineTest, MatchesAWindowedDFTInEveryBin) {
    for (std::int64_t n : {16, 256, 4096}) {
        SCOPED_TRACE(n);
        const auto block = noise(std::size_t(n), unsigned(n));
        SpectrogramEngine engine(fullRange(n));
        const auto frame = engine.computeFrame(block);
        const auto expected = referenceLevels(block);
        ASSERT_EQ(frame.size(), expected.size());
        for (std::size_t k = 0; k < frame.size(); ++k) ASSERT_NEAR(frame[k], expected[k], 0.01) << "bin " << k;
    }
}

TEST(SpectrogramEngineTest, UsesOnlyTheFirstNFFTSamples) {
    SpectrogramEngine engine(fullRange(4096));
    auto block = noise(4096, 3);
    const auto exact = engine.computeFrame(block);
    block.insert(block.end(), 1000, 0.9f);
    EXPECT_EQ(engine.computeFrame(block), exact);
    // Repeated calls keep no state.
    EXPECT_EQ(engine.computeFrame(block), exact);
}

TEST(SpectrogramEngineTest, TooFewSamplesGiveNoFrame) {
    SpectrogramEngine engine(fullRange(4096));
    EXPECT_TRUE(engine.computeFrame(std::vector<float>(4095, 0.0f)).empty());
    EXPECT_TRUE(engine.computeFrame({}).empty());
}

TEST(SpectrogramEngineTest, UnusableConfigurationsGiveNoFrame) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::int64_t nFFT;
        double sampleRate;
    };
    const Case cases[] = {{0, 48000.0},     {1, 48000.0},   {3, 48000.0},   {3000, 48000.0},
                          {-4096, 48000.0}, {4096, 0.0},    {4096, -48000.0}, {4096, nan},
                          {4096, inf},      {131072, 48000.0}, {std::int64_t(1) << 40, 48000.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "nFFT " << c.nFFT << " rate " << c.sampleRate);
        SpectrogramEngine engine(engineConfig(c.nFFT, c.sampleRate, 0.0, 24000.0));
        EXPECT_FALSE(engine.isValid());
        EXPECT_EQ(engine.frameLength(), 0u);
        EXPECT_TRUE(engine.computeFrame(std::vector<float>(8192, 0.5f)).empty());
    }
}

TEST(SpectrogramEngineTest, SixtyFourKPointsAreTheLargestFFT) {
    SpectrogramEngine engine(fullRange(65536));
    ASSERT_TRUE(engine.isValid());
    EXPECT_EQ(engine.computeFrame(noise(65536, 3)).size(), 32768u);
}

TEST(SpectrogramEngineTest, TwoPointsAreTheSmallestFFT) {
    SpectrogramEngine engine(fullRange(2));
    ASSERT_TRUE(engine.isValid());
    const auto frame = engine.computeFrame(std::vector<float>{0.0f, 0.0f});
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_NEAR(frame[0], 20.0 * std::log10(1e-10) + 12.0412 - 20.0 * std::log10(2.0), 1e-3);
}

}  // namespace
}  // namespace zorva
