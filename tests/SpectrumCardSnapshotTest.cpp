// The spectrum card as `zorva-meter snapshot` draws it at the end of pink
// noise and of a 1 kHz sine, as third-octave bars (the stored resolution
// unset) and as a curve (stored "linear"). The pictures stay in the test
// output to be looked at.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ImageTestSupport.h"
#include "TestSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/CombinedAnalysisView.h"
#include "embedded/Layout/FrequencyAnalysisView.h"
#include "platform/Clock.h"
#include "platform/Image.h"
#include "platform/ui/HeadlessPresenter.h"

using namespace zorva;
using namespace zorva::ui;
namespace fs = std::filesystem;
using zorva::test::loadPng;
using zorva::test::onMain;

namespace {

constexpr int kRate = 48000;
constexpr double kSeconds = 8.0;

void writeWav(const fs::path& path, const std::vector<float>& mono) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames;
    for (float s : mono) frames.insert(frames.end(), {s, s});
    sf_writef_float(file, frames.data(), sf_count_t(mono.size()));
    sf_close(file);
}

// Pink noise (−3 dB per octave): white noise through Paul Kellet's filter.
std::vector<float> pinkNoise(std::size_t n) {
    std::mt19937 rng(11);
    std::normal_distribution<double> white(0.0, 1.0);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    std::vector<float> out(n);
    for (auto& s : out) {
        const double w = white(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        s = float(0.02 * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362));
        b6 = w * 0.115926;
    }
    return out;
}

std::vector<float> sine(std::size_t n, double hz, double amplitude) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / kRate));
    return out;
}

// Where the plot is on the editor, laid out as the snapshot lays it out.
struct PlotPlace {
    Rect plot;  // window points
    SpectrumSnapshotView::Parameters parameters;
    std::vector<double> bandCentres;  // third octaves at 48 kHz
};

PlotPlace plotPlace() {
    PlotPlace place;
    Clock::setCurrent(std::make_shared<ManualClock>(10.0));
    test::PrivatePreferences defaults;
    defaults.open("zorva-spectrum-card-layout");
    auto source = LocalPluginSource::create();
    onMain([&] {
        auto root = EmbeddedRootView::makeScaledRoot(source, std::make_shared<SessionSettings>());
        HeadlessPresenter page(root, Size{1000, 720}, defaults.get());
        page.layoutIfNeeded();
        auto& cards = static_cast<EmbeddedRootView&>(*root->children()[0]).analysisCards();
        auto& panel = dynamic_cast<FrequencyAnalysisView&>(cards.frequencyCard().content());
        SpectrumSnapshotView& spectrum = panel.spectrum();
        const auto layout = spectrum.layoutFor(spectrum.size());
        place.plot = spectrum.transformToRoot().apply(layout.plotRect());
        place.parameters = spectrum.parameters();
    });
    source.reset();
    EXPECT_TRUE(Dispatch::waitUntilIdle());
    Clock::setCurrent(nullptr);
    for (const auto& b : bands(SpectrumResolution::thirdOctave, 20, 24000)) place.bandCentres.push_back(b.center);
    return place;
}

class SpectrumCardSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(ZORVA_TEST_OUTPUT_DIR) / "spectrum-card";
        fs::create_directories(dir);
    }
    // Runs the snapshot with preferences of its own; resolution: the stored
    // "spectrumResolution", none when empty.
    std::shared_ptr<const Image> snapshot(const fs::path& wav, const std::string& name, const std::string& resolution) {
        const fs::path prefs = dir / (name + "-preferences.json");
        fs::remove(prefs);
        if (!resolution.empty()) std::ofstream(prefs) << "{\"spectrumResolution\":\"" << resolution << "\"}";
        const fs::path png = dir / (name + ".png");
        const std::string command = "ZORVA_PREFERENCES_FILE='" + prefs.string() + "' " + ZORVA_METER_BIN +
                                    " snapshot --png '" + png.string() + "' '" + wav.string() + "' > /dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return loadPng(png);
    }
    fs::path dir;
};

bool isSpectrumBlue(Rgba8 p) { return p.blue > 120 && p.blue > p.red + 60; }

// The highest row (window points) in a column of the plot where the spectrum's
// blue shows, scanning down from the plot top; the plot bottom when none does.
double topOfBlue(const Image& picture, const Rect& plot, double x) {
    for (int y = int(plot.y); y < int(plot.maxY()); ++y)
        if (isSpectrumBlue(picture.pixel(int(x), y))) return y;
    return plot.maxY();
}

}  // namespace

TEST_F(SpectrumCardSnapshot, PinkNoiseAndASineAsBarsAndAsACurve) {
    const PlotPlace place = plotPlace();
    const auto n = std::size_t(kSeconds * kRate);
    const fs::path pink = dir / "pink-noise.wav", tone = dir / "sine-1k.wav";
    writeWav(pink, pinkNoise(n));
    writeWav(tone, sine(n, 1000, 0.5));

    const double plotH = place.plot.height;
    const auto slotW = place.plot.width / double(place.bandCentres.size());
    const auto barX = [&](std::size_t band) { return place.plot.x + slotW * (double(band) + 0.5); };
    const auto curveX = [&](double hz) {
        return place.plot.x + place.plot.width * std::log(hz / 20) / std::log(24000.0 / 20);
    };
    const auto band = [&](double hz) {
        return std::size_t(std::find(place.bandCentres.begin(), place.bandCentres.end(), hz) - place.bandCentres.begin());
    };

    // Bars.
    auto picture = snapshot(tone, "sine-1k-bars", "");
    ASSERT_NE(picture, nullptr);
    const double top1k = topOfBlue(*picture, place.plot, barX(band(1000)));
    // The tone's band stands far above bands two octaves away.
    EXPECT_LT(top1k + plotH / 4, topOfBlue(*picture, place.plot, barX(band(250))));
    EXPECT_LT(top1k + plotH / 4, topOfBlue(*picture, place.plot, barX(band(4000))));

    picture = snapshot(pink, "pink-noise-bars", "");
    ASSERT_NE(picture, nullptr);
    // Pink noise falls 3 dB per octave in each bin; the default tilt of 3 dB
    // per octave shows it roughly level from 100 Hz to 10 kHz.
    std::vector<double> tops;
    for (double hz : {100.0, 1000.0, 10000.0}) tops.push_back(topOfBlue(*picture, place.plot, barX(band(hz))));
    for (double t : tops) {
        EXPECT_LT(t, place.plot.maxY() - plotH / 4);
        EXPECT_NEAR(t, tops[1], plotH / 6);
    }

    // Curve.
    picture = snapshot(tone, "sine-1k-curve", "linear");
    ASSERT_NE(picture, nullptr);
    EXPECT_LT(topOfBlue(*picture, place.plot, curveX(1000)) + plotH / 4, topOfBlue(*picture, place.plot, curveX(250)));
    picture = snapshot(pink, "pink-noise-curve", "linear");
    ASSERT_NE(picture, nullptr);
    const double curve1k = topOfBlue(*picture, place.plot, curveX(1000));
    EXPECT_LT(curve1k, place.plot.maxY() - plotH / 4);
    EXPECT_NEAR(topOfBlue(*picture, place.plot, curveX(8000)), curve1k, plotH / 6);
}
