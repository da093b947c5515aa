// The editor as `zorva-meter snapshot` draws it after a programme of quiet
// and loud passages: the loudness card shows the history, the target lines
// and the read-outs. The pictures stay in the test output (loudness-card/)
// to be looked at, at 1 and 2 pixels per point.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/CombinedAnalysisView.h"
#include "embedded/Layout/LoudnessAnalysisView.h"
#include "platform/Clock.h"
#include "platform/ui/HeadlessPresenter.h"

namespace fs = std::filesystem;
using namespace zorva;
using namespace zorva::ui;

namespace {

// Runs a shell command line and collects its standard output.
std::string runShell(const std::string& command, int& exitCode) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The value after a label in the text report ("Integrated    -17.2 LUFS").
std::string reported(const std::string& report, const std::string& label) {
    const auto at = report.find(label);
    if (at == std::string::npos) return {};
    std::size_t i = report.find_first_not_of(' ', at + label.size());
    const std::size_t end = report.find(' ', i);
    return report.substr(i, end - i);
}

struct Pixels {
    cairo_surface_t* surface = nullptr;
    explicit Pixels(const fs::path& png) : surface(cairo_image_surface_create_from_png(png.c_str())) {
        cairo_surface_flush(surface);
    }
    ~Pixels() { cairo_surface_destroy(surface); }
    bool ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
    Color at(double x, double y) const {
        const auto* row = cairo_image_surface_get_data(surface) + int(y) * cairo_image_surface_get_stride(surface);
        const uint32_t v = reinterpret_cast<const uint32_t*>(row)[int(x)];
        return Color::rgb((v >> 16 & 0xff) / 255.0, (v >> 8 & 0xff) / 255.0, (v & 0xff) / 255.0);
    }
};

}  // namespace

TEST(LoudnessCardSnapshot, ShowsHistoryTargetsAndReadouts) {
    const fs::path dir = fs::path(ZORVA_TEST_OUTPUT_DIR) / "loudness-card";
    fs::create_directories(dir);
    const fs::path wav = dir / "quiet-and-loud.wav";
    constexpr int rate = 48000;
    constexpr double seconds = 40.0;
    {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        const auto noiseL = test::uniformNoise(std::size_t(seconds * rate), 11, 1.0f);
        const auto noiseR = test::uniformNoise(std::size_t(seconds * rate), 12, 1.0f);
        std::vector<float> frames;
        frames.reserve(noiseL.size() * 2);
        for (std::size_t i = 0; i < noiseL.size(); ++i) {
            const double t = double(i) / rate;
            const double sine = std::sin(2 * std::numbers::pi * 440 * t);
            double l = 0, r = 0;
            if (t < 10) l = 0.06 * noiseL[i], r = 0.06 * noiseR[i];        // quiet
            else if (t < 20) l = 0.25 * noiseL[i], r = 0.25 * noiseR[i];   // loud
            else if (t < 28) l = 0.03 * noiseL[i], r = 0.03 * noiseR[i];   // very quiet
            else if (t < 33) l = r = 0.5 * sine;                           // a loud tone
            else if (t < 33.2) l = r = 1.06 * sine;                        // over full scale
            else l = 0.12 * noiseL[i], r = 0.12 * noiseR[i];                // moderate to the end
            frames.push_back(float(l));
            frames.push_back(float(r));
        }
        sf_writef_float(file, frames.data(), sf_count_t(noiseL.size()));
        sf_close(file);
    }

    // Where the timeline's plot lies in the editor, laid out as the snapshot lays it out.
    Rect plot;
    {
        Clock::setCurrent(std::make_shared<ManualClock>(10.0));
        test::PrivatePreferences defaults;
        defaults.open("zorva-loudness-card-layout");
        auto source = LocalPluginSource::create();
        test::onMain([&] {
            auto root = EmbeddedRootView::makeScaledRoot(source, std::make_shared<SessionSettings>());
            HeadlessPresenter page(root, Size{1000, 720}, defaults.get());
            page.layoutIfNeeded();
            View* v = &static_cast<EmbeddedRootView&>(*root->children()[0]).analysisCards().loudnessCard().content();
            while (!dynamic_cast<LoudnessAnalysisView*>(v)) v = v->children()[0].get();
            const auto& timeline = static_cast<LoudnessAnalysisView&>(*v).timeline();
            const auto g = timeline.geometry();
            plot = timeline.transformToRoot().apply(g.plot());
        });
        source.reset();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }

    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const fs::path png = dir / ("loudness-card@" + std::to_string(scale) + "x.png");
        const std::string size = std::to_string(1000 * scale) + "x" + std::to_string(720 * scale);
        int exitCode = -1;
        const std::string report = runShell(std::string(ZORVA_METER_BIN) + " snapshot --size " + size + " --png '" +
                                                png.string() + "' '" + wav.string() + "' 2>&1",
                                            exitCode);
        ASSERT_EQ(exitCode, 0) << report;
        std::ofstream(dir / ("loudness-card@" + std::to_string(scale) + "x.txt")) << report;
        // The programme's figures: integrated between its passages, a peak over full scale.
        const double integrated = std::stod(reported(report, "Integrated"));
        EXPECT_GT(integrated, -20.0);
        EXPECT_LT(integrated, -8.0);
        EXPECT_GT(std::stod(reported(report, "True peak max")), 0.0);
        EXPECT_GT(std::stod(reported(report, "Loudness range")), 5.0);

        const Pixels pixels(png);
        ASSERT_TRUE(pixels.ok());
        // Spotify's line (−14 LUFS) crosses the whole plot, undimmed, in its
        // near-white; the plot starts right of the read-outs.
        const double y = (plot.y + plot.height * (-14.0 - 3.0) / -43.0) * scale;
        int white = 0, samples = 0;
        for (double x = plot.x + 2; x < plot.maxX() - 2; x += 0.5, ++samples) {
            const Color c = pixels.at(x * scale, y);
            // Grey to white (a 1-point line between two pixel rows is grey).
            const double lo = std::min({c.red, c.green, c.blue}), hi = std::max({c.red, c.green, c.blue});
            if (lo > 0.4 && hi - lo < 0.12) ++white;
        }
        EXPECT_GT(white, samples / 4);
        // The short-term history's green shows in the right part of the plot.
        int green = 0;
        for (double yy = plot.y; yy < plot.maxY(); yy += 1)
            for (double x = plot.maxX() - 200; x < plot.maxX(); x += 4) {
                const Color c = pixels.at(x * scale, yy * scale);
                if (c.green > c.red + 0.2 && c.green > c.blue + 0.1) ++green;
            }
        EXPECT_GT(green, 50);
    }
}
