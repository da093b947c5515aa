// The spectrum card as `zorva-meter snapshot` draws it at the end of pink
// noise and of a 1 kHz sine, as third-octave bars (the stored resolution
// unset) and as a curve (stored "linear"); and the editor drawn in the same
// way on both level scales at the end of a −20 dBFS tone, pink noise,
// speech-like bursts, a clipped master and silence. The pictures stay in the
// test output (spectrum-card/) to be looked at, at 1 and 2 pixels a point.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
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
#include "platform/ui/ScaledRoot.h"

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

namespace {

// The editor of a session whose settings are given (or, with a resolution
// of its own, the spectrum panel alone at the card's size), after `audio`
// (mono, played on both channels) has played through its source in
// host-sized blocks at the pace of the audio, the view on screen and ticking
// as it would be in a host.
struct PlayedEditor {
    std::shared_ptr<LocalPluginSource> source = LocalPluginSource::create();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(50.0);
    ViewPtr root;
    std::shared_ptr<FrequencyAnalysisView> panel;
    std::unique_ptr<HeadlessPresenter> page;
    test::PrivatePreferences defaults;

    PlayedEditor(std::shared_ptr<SessionSettings> settings, const std::vector<float>& audio,
                 std::optional<std::string> panelResolution = std::nullopt) {
        Clock::setCurrent(clock);
        defaults.open("zorva-spectrum-scale-pictures");
        onMain([&] {
            if (panelResolution) {
                defaults->set("spectrumResolution", *panelResolution);
                panel = make<FrequencyAnalysisView>(source, source->spectrumStore(), settings, defaults.get());
                root = panel;
                page = std::make_unique<HeadlessPresenter>(root, Size{924, 272}, defaults.get());
            } else {
                root = EmbeddedRootView::makeScaledRoot(source, settings);
                page = std::make_unique<HeadlessPresenter>(root, Size{1000, 720}, defaults.get());
            }
            page->layoutIfNeeded();
        });
        constexpr std::size_t block = 512;
        std::vector<float> stereo(2 * block);
        for (std::size_t at = 0; at + block <= audio.size(); at += block) {
            for (std::size_t i = 0; i < block; ++i) stereo[2 * i] = stereo[2 * i + 1] = audio[at + i];
            source->push(stereo.data(), std::int64_t(block), 2, kRate);
            source->flush();
            clock->advance(double(block) / kRate);
            EXPECT_TRUE(Dispatch::waitUntilIdle());
        }
    }
    ~PlayedEditor() {
        onMain([&] {
            page.reset();
            root.reset();
            panel.reset();
        });
        source.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }
    SpectrumSnapshotView& spectrum() const {
        if (panel) return panel->spectrum();
        auto& cards = static_cast<EmbeddedRootView&>(*root->children()[0]).analysisCards();
        return dynamic_cast<FrequencyAnalysisView&>(cards.frequencyCard().content()).spectrum();
    }
};

std::vector<float> speechLikeBursts(std::size_t n) {
    // 0.6 s of noise, 0.9 s of digital silence, over and over; the end lies
    // 0.75 s into a pause.
    auto noise = pinkNoise(n);
    const auto period = std::size_t(1.5 * kRate), talk = std::size_t(0.6 * kRate);
    const std::size_t endPhase = talk + std::size_t(0.75 * kRate);
    const std::size_t shift = (endPhase + period - n % period) % period;  // phase of sample n: endPhase
    for (std::size_t i = 0; i < n; ++i)
        if ((i + shift) % period >= talk) noise[i] = 0;
    for (auto& v : noise) v *= 3;
    return noise;
}

std::vector<float> clippedMaster(std::size_t n) {
    auto noise = pinkNoise(n);
    for (auto& v : noise) v = std::clamp(v * 12, -1.0f, 1.0f);
    return noise;
}

}  // namespace

TEST_F(SpectrumCardSnapshot, BothLevelScalesAtTheEndOfFiveSignals) {
    const auto n = std::size_t(4.0 * kRate);
    struct Signal {
        const char* name;
        std::vector<float> audio;
    };
    const Signal signals[] = {
        {"tone-20dBFS", sine(n, 1000, 0.1)},
        {"pink-noise", pinkNoise(n)},
        {"speech-bursts", speechLikeBursts(n)},
        {"clipped-master", clippedMaster(n)},
        {"silence", std::vector<float>(n, 0.0f)},
    };
    for (SpectrumScale scale : allSpectrumScales) {
        for (const auto& signal : signals) {
            const std::string name = std::string("editor-") + signal.name + "-" + std::string(toText(scale));
            SCOPED_TRACE(name);
            auto settings = std::make_shared<SessionSettings>();
            FFTConfig config;
            config.spectrumScale = scale;
            settings->config = config;
            PlayedEditor editor(settings, signal.audio);
            onMain([&] {
                EXPECT_TRUE(editor.page->writePng((dir / (name + ".png")).string(), 1));
                EXPECT_TRUE(editor.page->writePng((dir / (name + "@2x.png")).string(), 2));
                SpectrumSnapshotView& spectrum = editor.spectrum();
                const auto& plot = spectrum.plot();
                ASSERT_EQ(plot.barTop.size(), 31u);
                const double bottom = plot.plotBottom, height = plot.plotBottom - plot.plotTop;
                const auto levelOf = [&](std::size_t band) { return -72 * (plot.barTop[band] - plot.plotTop) / height; };
                if (signal.name == std::string("tone-20dBFS") && scale == SpectrumScale::dbfs) {
                    // The tone's band reads its level; two octaves away, nothing.
                    EXPECT_NEAR(levelOf(17), -20.0, 0.1);
                    EXPECT_EQ(plot.barTop[11], bottom);
                    EXPECT_EQ(plot.barTop[23], bottom);
                }
                if (signal.name == std::string("silence")) {
                    // Nothing drawn: no bar, no peak marker along the bottom.
                    for (double top : plot.barTop) EXPECT_EQ(top, bottom);
                    EXPECT_TRUE(plot.peakTop.empty());
                }
                if (signal.name == std::string("speech-bursts")) {
                    // 0.75 s into a pause the bars are still on their way
                    // down, below the peaks the talk left.
                    for (std::size_t band : {std::size_t(10), std::size_t(17), std::size_t(25)}) {
                        EXPECT_LT(plot.barTop[band], bottom - height / 10) << band;
                        const auto marker = std::find(plot.peakX.begin(), plot.peakX.end(), plot.barX[band]);
                        ASSERT_NE(marker, plot.peakX.end()) << band;
                        EXPECT_GT(plot.barTop[band], plot.peakTop[std::size_t(marker - plot.peakX.begin())] + 3) << band;
                    }
                }
            });
        }
        // The curve, of the tone and the noise (the panel alone, with a
        // resolution of its own).
        for (const auto& signal : {signals[0], signals[1]}) {
            const std::string name = std::string("panel-") + signal.name + "-" + std::string(toText(scale)) + "-curve";
            SCOPED_TRACE(name);
            auto settings = std::make_shared<SessionSettings>();
            FFTConfig config;
            config.spectrumScale = scale;
            settings->config = config;
            PlayedEditor editor(settings, signal.audio, "linear");
            onMain([&] {
                // The panel alone, over the card's dark face.
                const Color face = Color::rgb(0.06, 0.06, 0.08);
                EXPECT_TRUE(editor.page->writePng((dir / (name + ".png")).string(), 1, face));
                EXPECT_TRUE(editor.page->writePng((dir / (name + "@2x.png")).string(), 2, face));
                SpectrumSnapshotView& spectrum = editor.spectrum();
                ASSERT_TRUE(spectrum.drawsCurve());
                if (signal.name == std::string("tone-20dBFS") && scale == SpectrumScale::dbfs) {
                    // The tone's highest column reads its level, less what
                    // falling between two bins costs it in the Hann window's
                    // response: 1000 Hz lies a third of a bin from bin 85,
                    // sin(πd) / (πd (1 − d²)) = 0.930 (−0.63 dB).
                    const auto& plot = spectrum.plot();
                    const double top = *std::min_element(plot.curveY.begin(), plot.curveY.end());
                    const double level = -72 * (top - plot.plotTop) / (plot.plotBottom - plot.plotTop);
                    const double d = 1000 / (48000.0 / 4096) - 85, pd = std::numbers::pi * d;
                    EXPECT_NEAR(level, -20 + 20 * std::log10(std::sin(pd) / (pd * (1 - d * d))), 0.05);
                }
            });
        }
    }
}
