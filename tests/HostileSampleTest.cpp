// Every store and view through hostile samples.
//
// A faulty sample, one that is not a number, infinite or beyond ±1e15, is
// measured as silence by every meter (core/LevelRules). Each row here plays
// clean audio, then a stretch holding faulty samples, then clean audio again,
// in three runs: with the faults, with silence where they were ("silenced"),
// and the clean audio alone. At every step the faulty run publishes and draws
// exactly what the silenced run does, and nothing it publishes or draws is
// other than finite; after a stated time it is back to what the clean run
// shows. Each row walks the table of faults: not a number, ±infinity, 1e20
// (finite, but far beyond any level) and a mixture of them.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/LiveWaveformStore.h"
#include "core/LoudnessImageRenderer.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/CombinedAnalysisView.h"
#include "embedded/Layout/FrequencyAnalysisView.h"
#include "embedded/Layout/PeakSourceVUMeter.h"
#include "embedded/LocalPluginSource.h"
#include "embedded/Spectrum/SpectrogramEngine.h"
#include "embedded/Spectrum/SpectrumAnalyzerStore.h"
#include "platform/Clock.h"
#include "platform/Image.h"
#include "platform/ui/HeadlessPresenter.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = SpectrumAnalyzerStore::blockFrames;

// What the faulty samples hold, written in turn.
struct Fault {
    const char* name;
    std::vector<float> values;
};
const std::vector<Fault>& faults() {
    static const std::vector<Fault> table{
        {"not a number", {kNaN}},
        {"+infinity", {kInf}},
        {"-infinity", {-kInf}},
        {"1e20", {1e20f}},
        {"a mixture", {kNaN, kInf, 1e20f, -kInf, -1e20f, 3e38f, -kNaN}},
    };
    return table;
}

// Stereo audio, one array per channel.
struct Stereo {
    std::vector<float> left, right;
};

// Sines centred on FFT bins (88 and 256 of 4096, about 1031 and 3000 Hz at
// 48 kHz), so that every 4096-sample block of the clean audio has the same
// spectrum, and its far bins lie at the engine's silence level.
Stereo tones(std::size_t frames) {
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2 * std::numbers::pi * double(i) / double(kBlock);
        s.left[i] = float(0.5 * std::sin(88 * phase));
        s.right[i] = float(0.25 * std::sin(256 * phase));
    }
    return s;
}

// Which samples are faulty, from sample `at` on: in the left channel a run of
// 1700 (more than two waveform columns of 800, so that one column at least is
// nothing but faults), in the right channel every 61st sample over 4096.
constexpr std::size_t kLeftRun = 1700;
constexpr std::size_t kRightSpan = 4096;
constexpr std::size_t kRightStride = 61;

enum class Audio { clean, silenced, faulty };

// The tones with the faults of `fault` (faulty run), zeros in their place
// (silenced run), or nothing changed (clean run).
Stereo programme(std::size_t frames, std::size_t at, Audio run, const Fault* fault = nullptr) {
    Stereo s = tones(frames);
    if (run == Audio::clean) return s;
    std::size_t n = 0;
    const auto value = [&] { return run == Audio::silenced ? 0.0f : fault->values[n++ % fault->values.size()]; };
    for (std::size_t i = at; i < at + kLeftRun && i < frames; ++i) s.left[i] = value();
    for (std::size_t i = at; i < at + kRightSpan && i < frames; i += kRightStride) s.right[i] = value();
    return s;
}

// The first index where two arrays differ (NaN differs from everything), or
// none; arrays of different lengths differ at the shorter's end.
std::optional<std::size_t> firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (!(a[i] == b[i])) return i;
    if (a.size() != b.size()) return n;
    return std::nullopt;
}

std::optional<std::size_t> firstNotFinite(const std::vector<float>& a) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!std::isfinite(a[i])) return i;
    return std::nullopt;
}

// Checks that `got` equals `want`, naming the first element that does not.
void expectSame(const std::optional<std::vector<float>>& got, const std::optional<std::vector<float>>& want,
                const std::string& what) {
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!got) return;
    if (const auto i = firstDifference(*got, *want))
        ADD_FAILURE() << what << "[" << *i << "] = " << (i < got->size() ? (*got)[*i] : kNaN) << ", expected "
                      << (i < want->size() ? (*want)[*i] : kNaN);
}

// Checks that `got` is finite and equal to `want`, naming the first element that is not.
void expectSameFinite(const std::optional<std::vector<float>>& got, const std::optional<std::vector<float>>& want,
                      const std::string& what) {
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!got) return;
    if (const auto i = firstNotFinite(*got)) ADD_FAILURE() << what << "[" << *i << "] = " << (*got)[*i];
    expectSame(got, want, what);
}

// ---------------------------------------------------------------------------
// The spectrum store, block by block

struct SpectrumReading {
    std::optional<std::vector<float>> bins, peakBins, rmsBins;
};

// Plays `blocks` blocks of 4096 frames through a store configured with
// (smoothing, peak hold), the faults starting 1000 samples into block 3, and
// returns what the store published after each block.
std::vector<SpectrumReading> spectrumRun(Audio run, const Fault* fault, float smoothing, std::int64_t peakHold,
                                         std::size_t blocks) {
    const Stereo audio = programme(blocks * kBlock, 3 * kBlock + 1000, run, fault);
    auto store = SpectrumAnalyzerStore::create();
    onMain([&] { store->configure(smoothing, peakHold); });
    std::vector<SpectrumReading> readings;
    for (std::size_t b = 0; b < blocks; ++b) {
        const auto from = std::ptrdiff_t(b * kBlock), to = std::ptrdiff_t((b + 1) * kBlock);
        store->receiveLiveBuffer(test::makeBuffer(kRate, {{audio.left.begin() + from, audio.left.begin() + to},
                                                          {audio.right.begin() + from, audio.right.begin() + to}}));
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        readings.push_back(onMain([&] { return SpectrumReading{store->bins.get(), store->peakBins.get(), store->rmsBins.get()}; }));
    }
    store.reset();
    EXPECT_TRUE(Dispatch::waitUntilIdle());
    return readings;
}

// Frames of the smoothing's release for a bin to come within 1 dB of where
// it belongs from anywhere in the 300 dB a frame can span: (1 − α)^n · 300 ≤ 1.
std::size_t releaseFrames(float smoothing) {
    const double alpha = std::max(1.0 - double(smoothing), 0.01);
    if (alpha >= 1) return 1;
    return std::size_t(std::ceil(std::log(300.0) / -std::log(1 - alpha)));
}

// ---------------------------------------------------------------------------
// What a recording draws, reduced to what two drawings compare by

bool finitePoint(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool finiteRect(const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}
bool finiteColor(const Color& c) {
    return std::isfinite(c.red) && std::isfinite(c.green) && std::isfinite(c.blue) && std::isfinite(c.alpha);
}
bool finitePaint(const Paint& paint) {
    if (const auto* c = std::get_if<Color>(&paint)) return finiteColor(*c);
    const auto& g = std::get<LinearGradient>(paint);
    for (const auto& stop : g.stops)
        if (!std::isfinite(stop.location) || !finiteColor(stop.color)) return false;
    return finitePoint(g.start) && finitePoint(g.end);
}
// A text that shows a number that is not one: "nan", "inf", "-inf".
bool showsNonNumber(const std::string& text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower.find("nan") != std::string::npos || lower.find("inf") != std::string::npos;
}

// Empty when everything the operation draws is finite; else what is not.
std::string notFinite(const DrawOp& op) {
    const Affine& t = op.transform;
    if (!(std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) && std::isfinite(t.d) && std::isfinite(t.tx) &&
          std::isfinite(t.ty)))
        return "transform";
    for (const auto& e : op.path.elements())
        for (const Point& p : e.points)
            if (!finitePoint(p)) return "path point";
    if (!finiteRect(op.bounds)) return "bounds";
    if (!finitePaint(op.paint)) return "paint";
    if (!std::isfinite(op.stroke.width) || !std::isfinite(op.opacity)) return "stroke width or opacity";
    if (op.kind == DrawOp::Kind::text && (!finitePoint(op.baseline) || showsNonNumber(op.text)))
        return "text \"" + op.text + "\"";
    if (op.kind == DrawOp::Kind::beginLayer && (!finiteRect(op.layer.bounds) || !std::isfinite(op.layer.blurRadius)))
        return "layer";
    return {};
}

bool samePixels(const std::shared_ptr<const Image>& a, const std::shared_ptr<const Image>& b) {
    if (!a || !b) return a == b;
    if (a->width() != b->width() || a->height() != b->height()) return false;
    cairo_surface_flush(a->surface());
    cairo_surface_flush(b->surface());
    const int stride = cairo_image_surface_get_stride(a->surface());
    if (stride != cairo_image_surface_get_stride(b->surface())) return false;
    return std::memcmp(cairo_image_surface_get_data(a->surface()), cairo_image_surface_get_data(b->surface()),
                       std::size_t(stride) * std::size_t(a->height())) == 0;
}

bool sameOp(const DrawOp& a, const DrawOp& b) {
    return a.kind == b.kind && a.transform == b.transform && a.path == b.path && a.bounds == b.bounds &&
           a.paint == b.paint && a.stroke == b.stroke && a.opacity == b.opacity && a.text == b.text &&
           a.baseline == b.baseline && a.layer == b.layer && a.layerDepth == b.layerDepth && samePixels(a.image, b.image);
}

std::string describe(const DrawOp& op) {
    std::ostringstream out;
    static const char* const kinds[] = {"fill", "stroke", "text", "image", "clip", "layer", "end of layer"};
    out << kinds[int(op.kind)] << " at (" << op.bounds.x << ", " << op.bounds.y << ", " << op.bounds.width << " × "
        << op.bounds.height << ")";
    if (!op.text.empty()) out << " text \"" << op.text << "\"";
    return out.str();
}

// Checks that a drawing is finite throughout and the same as the silenced run's.
void expectSameFiniteDrawing(const RecordingCanvas& got, const RecordingCanvas& want, const std::string& what) {
    const auto& a = got.ops();
    const auto& b = want.ops();
    for (const DrawOp& op : a) {
        const std::string bad = notFinite(op);
        if (!bad.empty()) {
            ADD_FAILURE() << what << ": not finite (" << bad << ") in " << describe(op);
            break;
        }
    }
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size() && i < b.size() && sameOp(a[i], b[i])) continue;
        ADD_FAILURE() << what << ": drawing " << i << " of " << a.size() << " (silenced run: " << b.size() << ") is "
                      << (i < a.size() ? describe(a[i]) : "missing") << ", silenced run "
                      << (i < b.size() ? describe(b[i]) : "missing");
        break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine: a frame of faulty samples is the frame of their silence.

TEST(HostileSamples, SpectrogramEngineMeasuresFaultySamplesAsSilence) {
    FFTConfig config;
    config.nFFT = 4096;
    config.hopLength = 4096;
    config.sampleRate = kRate;
    config.minFrequency = 0;
    config.maxFrequency = kRate / 2;
    SpectrogramEngine engine(config);
    const auto clean = engine.computeFrame(tones(kBlock).left);
    const auto silenced = engine.computeFrame(programme(kBlock, 1000, Audio::silenced).left);
    ASSERT_EQ(silenced.size(), 2048u);
    for (const Fault& fault : faults()) {
        SCOPED_TRACE(fault.name);
        expectSameFinite(engine.computeFrame(programme(kBlock, 1000, Audio::faulty, &fault).left), silenced, "frame");
        // Nothing stays behind: the next clean block gives the clean frame.
        expectSame(engine.computeFrame(tones(kBlock).left), clean, "next frame");
    }
}

// The store: smoothing, peak hold and power average. The fault's block is
// its silenced block at every step, and each figure is back to the clean
// run's within its own span: the peak hold's frames, the power average's 60
// frames, and the release of the smoothing to within 1 dB.
TEST(HostileSamples, SpectrumStoreRecoversWithinItsHoldAverageAndRelease) {
    struct Config {
        float smoothing;
        std::int64_t peakHold;
    };
    // The default; no smoothing and a one-frame hold (back on the next
    // frame); the slowest release the store allows (α = 0.01 per frame).
    const Config configs[] = {{0.9f, 30}, {0.0f, 1}, {1.0f, 30}};
    // The faults start in block 3 and reach into block 4.
    constexpr std::size_t lastFaultBlock = 4;
    for (const Config& c : configs) {
        SCOPED_TRACE(testing::Message() << "smoothing " << c.smoothing << ", peak hold " << c.peakHold);
        const std::size_t release = releaseFrames(c.smoothing);
        const std::size_t blocks = lastFaultBlock + 1 + std::max<std::size_t>(release, SpectrumAnalyzerStore::powerAverageFrames) + 2;
        const auto clean = spectrumRun(Audio::clean, nullptr, c.smoothing, c.peakHold, blocks);
        const auto silenced = spectrumRun(Audio::silenced, nullptr, c.smoothing, c.peakHold, blocks);
        ASSERT_EQ(clean.size(), blocks);
        ASSERT_EQ(silenced.size(), blocks);
        // The silenced blocks are a real change: their frames are not the clean ones.
        ASSERT_NE(silenced[lastFaultBlock - 1].bins, clean[lastFaultBlock - 1].bins);

        for (const Fault& fault : faults()) {
            SCOPED_TRACE(fault.name);
            const auto got = spectrumRun(Audio::faulty, &fault, c.smoothing, c.peakHold, blocks);
            ASSERT_EQ(got.size(), blocks);
            for (std::size_t b = 0; b < blocks; ++b) {
                SCOPED_TRACE(testing::Message() << "block " << b);
                expectSameFinite(got[b].bins, silenced[b].bins, "bins");
                expectSameFinite(got[b].peakBins, silenced[b].peakBins, "peakBins");
                expectSameFinite(got[b].rmsBins, silenced[b].rmsBins, "rmsBins");
                if (HasFailure()) return;
                // Back to the clean run: the peaks once the fault's frame has
                // left the hold, the average once it has left the 60 frames.
                if (b >= lastFaultBlock + std::size_t(c.peakHold)) expectSame(got[b].peakBins, clean[b].peakBins, "clean peakBins");
                if (b >= lastFaultBlock + SpectrumAnalyzerStore::powerAverageFrames)
                    expectSame(got[b].rmsBins, clean[b].rmsBins, "clean rmsBins");
                if (b >= lastFaultBlock + release) {
                    for (std::size_t k = 0; k < clean[b].bins->size(); ++k)
                        ASSERT_NEAR((*got[b].bins)[k], (*clean[b].bins)[k], 1.0) << "bin " << k;
                }
            }
        }
    }
}

// The waveform store: the column that holds nothing but faults is a silent
// one, the others keep their range; the columns after the fault are the
// clean run's.
TEST(HostileSamples, WaveformStoreDrawsFaultsAsSilence) {
    constexpr std::size_t frames = 48000, at = 12345, piece = 512;
    const auto run = [&](Audio kind, const Fault* fault) {
        const Stereo audio = programme(frames, at, kind, fault);
        LiveWaveformStore store;
        std::vector<LiveWaveformStore::WaveState> states;
        for (std::size_t from = 0; from < frames; from += piece) {
            const auto to = std::min(from + piece, frames);
            store.receiveLiveBuffer(*test::makeBuffer(
                kRate, {{audio.left.begin() + std::ptrdiff_t(from), audio.left.begin() + std::ptrdiff_t(to)},
                        {audio.right.begin() + std::ptrdiff_t(from), audio.right.begin() + std::ptrdiff_t(to)}}));
            states.push_back(store.waveformState());
        }
        return states;
    };
    const auto clean = run(Audio::clean, nullptr);
    const auto silenced = run(Audio::silenced, nullptr);
    // 800 samples a column: one holds only faults, and it reads (0, 0).
    const std::size_t allFaults = at / 800 + 1;
    ASSERT_EQ(silenced.back().cols[allFaults], (WaveColumn{0, 0, silenced.back().cols[allFaults].rMin,
                                                           silenced.back().cols[allFaults].rMax}));
    // Columns past the last faulty sample.
    const std::size_t firstAfter = (at + kRightSpan) / 800 + 1;
    for (const Fault& fault : faults()) {
        SCOPED_TRACE(fault.name);
        const auto got = run(Audio::faulty, &fault);
        ASSERT_EQ(got.size(), silenced.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "buffer " << i);
            ASSERT_EQ(got[i], silenced[i]);
            for (const WaveColumn& c : got[i].cols)
                ASSERT_TRUE(std::isfinite(c.lMin) && std::isfinite(c.lMax) && std::isfinite(c.rMin) && std::isfinite(c.rMax));
        }
        const auto& last = got.back().cols;
        ASSERT_EQ(last.size(), clean.back().cols.size());
        for (std::size_t k = firstAfter; k < last.size(); ++k) ASSERT_EQ(last[k], clean.back().cols[k]) << "column " << k;
    }
}

// The image renderer, given a frame whose every field is faulty among
// ordinary ones (a meter without the rules would make one): the tile is
// drawn, the faulty frame's columns show silence at the bottom edge or a
// clipped value at the top, and everything outside the columns that read the
// faulty frame is the clean tile's, pixel for pixel.
TEST(HostileSamples, LoudnessTileAroundAFaultyFrameIsTheCleanTileElsewhere) {
    constexpr int width = 1000, height = 400;
    constexpr std::int64_t tileFrames = 300;
    constexpr std::size_t faulty = 150;
    std::vector<LoudnessFrame> frames(300);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const float wobble = float(std::sin(double(i) / 7));
        frames[i] = {-14 + wobble, -12 + 2 * wobble, -15, -18 + wobble, -3 + wobble, -2 + wobble, 12};
    }
    LoudnessImageRenderer::Style style;
    style.showRMS = true;
    const auto render = [&](const std::vector<LoudnessFrame>& f) {
        return LoudnessImageRenderer::renderCGImage(f, std::nullopt, tileFrames, {width, height}, 1.0, style);
    };
    const auto clean = render(frames);
    ASSERT_TRUE(clean);
    // The columns that read frame 150 lie between frames 149 and 151, and the
    // strokes reach a few points further.
    const int reachFrom = int(double(width - 1) * double(faulty - 1) / tileFrames) - 4;
    const int reachTo = int(double(width - 1) * double(faulty + 1) / tileFrames) + 5;
    for (const Fault& fault : faults()) {
        for (float value : fault.values) {
            SCOPED_TRACE(testing::Message() << fault.name << ": " << value);
            auto withFault = frames;
            LoudnessFrame& f = withFault[faulty];
            f.shortTermLUFS = f.momentaryLUFS = f.longTermLUFS = f.rmsDBFS = f.samplePeakDBFS = f.truePeakDBTP =
                f.crestFactorDB = value;
            const auto got = render(withFault);
            ASSERT_TRUE(got);
            ASSERT_EQ(got->width(), clean->width());
            ASSERT_EQ(got->height(), clean->height());
            for (int x = 0; x < width; ++x) {
                if (x >= reachFrom && x <= reachTo) continue;
                for (int y = 0; y < height; ++y)
                    ASSERT_EQ(got->pixel(x, y), clean->pixel(x, y)) << "x " << x << ", y " << y;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The whole editor, fed through the local source as a host feeds it

namespace {

// Plays a programme into a local source with the editor on screen, as the
// snapshot tool does: each 1/30 s of audio is taken in, then the clock moves
// on by as much and every queue finishes what is due. Besides the page (bars,
// instantaneous), three spectrum panels of their own draw the other modes:
// the curve, and both in RMS mode.
class Editor {
public:
    static constexpr std::size_t kStepFrames = 1600;
    static constexpr double kStepSeconds = double(kStepFrames) / kRate;
    static constexpr Size kPanelSize{924, 272};

    struct Panel {
        const char* name;
        const char* resolution;
        bool rmsMode;
    };
    static constexpr Panel kPanels[] = {{"curve", "linear", false}, {"bars, RMS", "1/3", true}, {"curve, RMS", "linear", true}};

    Editor() {
        Clock::setCurrent(clock_);
        prefs_.open("zorva-hostile-page");
        source_ = LocalPluginSource::create();
        settings_ = std::make_shared<SessionSettings>();
        onMain([&] {
            auto root = EmbeddedRootView::makeScaledRoot(source_, settings_);
            page_ = static_cast<EmbeddedRootView*>(root->children()[0].get());
            pagePresenter_ = std::make_unique<HeadlessPresenter>(root, Size{1000, 720}, prefs_.get());
            pagePresenter_->layoutIfNeeded();
        });
        panels_.reserve(std::size(kPanels));
        for (const Panel& p : kPanels) {
            auto& w = panels_.emplace_back();
            w.prefs = std::make_unique<test::PrivatePreferences>();
            w.prefs->open(std::string("zorva-hostile-panel-") + std::to_string(panels_.size()));
            w.settings = std::make_shared<SessionSettings>();
            onMain([&] {
                w.settings->rmsMode = p.rmsMode;
                w.panel = make<FrequencyAnalysisView>(source_, source_->spectrumStore(), w.settings, w.prefs->get());
                w.presenter = std::make_unique<HeadlessPresenter>(w.panel, kPanelSize, w.prefs->get());
                w.panel->chooseResolution(p.resolution);
                w.presenter->layoutIfNeeded();
                EXPECT_EQ(w.panel->spectrum().drawsCurve(), std::string(p.resolution) == "linear") << p.name;
                EXPECT_EQ(w.panel->spectrum().parameters().rmsMode, p.rmsMode) << p.name;
            });
        }
        EXPECT_TRUE(Dispatch::waitUntilIdle());
    }
    ~Editor() {
        onMain([&] {
            for (auto& w : panels_) {
                w.presenter.reset();
                w.panel.reset();
            }
            pagePresenter_.reset();
            page_ = nullptr;
        });
        source_.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        for (auto& w : panels_) w.prefs->reset();
        prefs_.reset();
        Clock::setCurrent(nullptr);
    }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    // Plays the next step of the programme.
    void step(const Stereo& audio, std::size_t stepIndex) {
        std::vector<float> interleaved(2 * kStepFrames);
        for (std::size_t i = 0; i < kStepFrames; ++i) {
            interleaved[2 * i] = audio.left[stepIndex * kStepFrames + i];
            interleaved[2 * i + 1] = audio.right[stepIndex * kStepFrames + i];
        }
        source_->push(interleaved.data(), std::int64_t(kStepFrames), 2, kRate);
        source_->flush();
        // Everything the audio brings is done before the clock moves: the
        // tile store reads the clock when a frame arrives, to pace its renders.
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        clock_->advance(kStepSeconds);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }

    // What every window draws now: the page, then the three panels.
    std::vector<RecordingCanvas> record() {
        std::vector<RecordingCanvas> out;
        onMain([&] {
            out.push_back(pagePresenter_->record());
            for (auto& w : panels_) out.push_back(w.presenter->record());
        });
        return out;
    }

    // What the displays show, for a comparison with another run.
    struct Shown {
        std::vector<SpectrumSnapshotView::Plot> plots;  // the page's, then the panels'
        std::vector<VUBar::Presentation> levelBars;
        std::vector<std::string> readouts;  // held peaks, crests, correlation
        std::optional<LoudnessFrame> loudness;
        LiveWaveformStore::WaveState waveform;
    };
    Shown shown() {
        Shown s;
        onMain([&] {
            auto& cards = page_->analysisCards();
            s.plots.push_back(dynamic_cast<FrequencyAnalysisView&>(cards.frequencyCard().content()).spectrum().plot());
            for (auto& w : panels_) s.plots.push_back(w.panel->spectrum().plot());
            const auto& meter = *viewsOf<PeakSourceVUMeter>(*page_).at(0);
            for (const auto* bar : viewsOf<VUBar>(meter.vuMeter())) s.levelBars.push_back(bar->presented());
            for (LRChannel c : {LRChannel::left, LRChannel::right}) {
                s.readouts.push_back(meter.peakLabel(c).text());
                s.readouts.push_back(meter.crestLabel(c).text());
            }
            s.readouts.push_back(meter.correlationRow().valueLabel().text());
            s.loudness = source_->loudness().currentFrame.get();
        });
        s.waveform = source_->waveformState();
        return s;
    }

private:
    // Every view of a type in a tree, in tree order.
    template <class T>
    static std::vector<const T*> viewsOf(const View& v) {
        std::vector<const T*> out;
        if (const auto* match = dynamic_cast<const T*>(&v)) out.push_back(match);
        for (const auto& child : v.children())
            for (const T* match : viewsOf<T>(*child)) out.push_back(match);
        return out;
    }

    struct PanelWindow {
        std::unique_ptr<test::PrivatePreferences> prefs;
        std::shared_ptr<SessionSettings> settings;
        std::shared_ptr<FrequencyAnalysisView> panel;
        std::unique_ptr<HeadlessPresenter> presenter;
    };

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(500.0);
    test::PrivatePreferences prefs_;
    std::shared_ptr<LocalPluginSource> source_;
    std::shared_ptr<SessionSettings> settings_;
    EmbeddedRootView* page_ = nullptr;
    std::unique_ptr<HeadlessPresenter> pagePresenter_;
    std::vector<PanelWindow> panels_;
};

// 2 s of the tones, the faults, then 10 s of the tones again.
constexpr std::size_t kFaultStep = 60;
constexpr std::size_t kSteps = kFaultStep + 300;
// The drawings compared: every step from just before the fault to a second
// after it, then every half second.
bool isCheckpoint(std::size_t step) {
    return (step + 3 >= kFaultStep && step <= kFaultStep + 30) || step % 15 == 14;
}

}  // namespace

// Every display of the editor: the spectrum in each of its modes (bars and
// curve, instantaneous and RMS: the store's smoothing, peak hold and power
// average, the drawing's own smoothing of bars and peaks), the level meter
// column, the loudness card (tiles, readouts) and the waveform strip. At each
// step the faulty run draws what the silenced run draws, all of it finite;
// 10 s after the fault (the store's release at α = 0.1 per frame and the
// drawing's 0.79 s time constant, the 2.56 s peak hold, the 5.12 s power
// average, the level meter's 2 s hold and 1.5 s release, the 3 s short-term
// loudness window) every display is back to what the clean run shows.
TEST(HostileSamples, EveryDisplayOfTheEditorShowsAFaultAsSilenceAndRecovers) {
    const std::size_t frames = kSteps * Editor::kStepFrames;
    const std::size_t at = kFaultStep * Editor::kStepFrames + 300;

    const auto play = [&](Audio run, const Fault* fault, const std::function<void(std::size_t, Editor&)>& atCheckpoint) {
        const Stereo audio = programme(frames, at, run, fault);
        Editor editor;
        for (std::size_t s = 0; s < kSteps; ++s) {
            editor.step(audio, s);
            if (isCheckpoint(s)) atCheckpoint(s, editor);
        }
        return editor.shown();
    };

    std::vector<std::vector<RecordingCanvas>> silencedDrawings;
    const Editor::Shown silenced =
        play(Audio::silenced, nullptr, [&](std::size_t, Editor& e) { silencedDrawings.push_back(e.record()); });
    const Editor::Shown clean = play(Audio::clean, nullptr, [](std::size_t, Editor&) {});
    // The silence is visible in the histories: the waveform has a silent column.
    ASSERT_NE(silenced.waveform, clean.waveform);

    for (const Fault& fault : faults()) {
        SCOPED_TRACE(fault.name);
        std::size_t checkpoint = 0;
        const Editor::Shown got = play(Audio::faulty, &fault, [&](std::size_t s, Editor& e) {
            const auto drawings = e.record();
            const auto& want = silencedDrawings[checkpoint++];
            ASSERT_EQ(drawings.size(), want.size());
            for (std::size_t w = 0; w < drawings.size(); ++w) {
                if (testing::Test::HasFailure()) return;
                const std::string window = w == 0 ? "page" : Editor::kPanels[w - 1].name;
                expectSameFiniteDrawing(drawings[w], want[w],
                                        window + " at " + std::to_string(double(s + 1) * Editor::kStepSeconds) + " s");
            }
        });
        if (HasFailure()) return;

        // Back to the clean run. The spectrum, in every mode, to 0.05 point.
        ASSERT_EQ(got.plots.size(), clean.plots.size());
        for (std::size_t p = 0; p < got.plots.size(); ++p) {
            SCOPED_TRACE(testing::Message() << "spectrum " << (p == 0 ? "page" : Editor::kPanels[p - 1].name));
            const auto& a = got.plots[p];
            const auto& b = clean.plots[p];
            EXPECT_FALSE(a.differsFrom(b, 0.05));
            EXPECT_FALSE(a.barTop.empty() && a.curveY.empty());
        }
        // The level meter column.
        ASSERT_EQ(got.levelBars.size(), clean.levelBars.size());
        for (std::size_t i = 0; i < got.levelBars.size(); ++i) {
            EXPECT_NEAR(got.levelBars[i].fill, clean.levelBars[i].fill, 1e-3) << "level bar " << i;
            EXPECT_NEAR(got.levelBars[i].marker, clean.levelBars[i].marker, 1e-3) << "level bar " << i;
            EXPECT_EQ(got.levelBars[i].flashAlpha, clean.levelBars[i].flashAlpha) << "level bar " << i;
        }
        EXPECT_EQ(got.readouts, clean.readouts);
        // The live loudness (the tiles keep the moment of silence: history).
        ASSERT_TRUE(got.loudness && clean.loudness);
        EXPECT_NEAR(got.loudness->momentaryLUFS, clean.loudness->momentaryLUFS, 0.01);
        EXPECT_NEAR(got.loudness->shortTermLUFS, clean.loudness->shortTermLUFS, 0.01);
        EXPECT_NEAR(got.loudness->truePeakDBTP, clean.loudness->truePeakDBTP, 0.01);
        // The waveform: every column after the fault's is the clean run's.
        const auto& cols = got.waveform.cols;
        ASSERT_EQ(cols.size(), clean.waveform.cols.size());
        const std::size_t firstAfter = (at + kRightSpan) / 800 + 1;
        for (std::size_t k = firstAfter; k < cols.size(); ++k) ASSERT_EQ(cols[k], clean.waveform.cols[k]) << "column " << k;
    }
}
