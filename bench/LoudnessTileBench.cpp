// Rendering one full loudness history tile (300 frames, 30 s of audio) at the
// tile store's default size of 1000 × 500 points. While audio plays the
// current tile is re-rendered up to ten times a second on the render queue,
// so a render has to stay well inside 100 ms; at scale 2 we hold it under
// 5 ms (CPU time: these machines are shared).
#include <benchmark/benchmark.h>

#include <cairo.h>

#include <cmath>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "core/LoudnessImageRenderer.h"

namespace {

using zorva::LoudnessFrame;
using zorva::LoudnessImageRenderer;
using zorva::bench::threadCpuSeconds;

// Thirty seconds of a loud, lively programme, measured the way the meter
// does: one block energy per 100 ms hop (music-like, varying by a few dB from
// hop to hop), momentary over the last 4 blocks, short-term over the last 30,
// long-term over all, RMS per hop, and peaks about 10 dB above the RMS that
// clip now and then. The momentary and RMS curves cross most pixel rows many
// times, as they do in real material.
std::vector<LoudnessFrame> programmeTile() {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> energies;
    double wobbleDB = 0, energySum = 0;
    std::vector<LoudnessFrame> frames;
    for (int hop = -30; hop < 300; ++hop) {
        wobbleDB = 0.6 * wobbleDB + 2.5 * noise(rng);
        const double blockDB = -14.0 + 4.0 * std::sin(hop * 0.03) + wobbleDB;
        energies.push_back(std::pow(10.0, blockDB / 10.0));
        energySum += energies.back();
        if (hop < 0) continue;  // the windows fill before the tile starts
        auto windowDB = [&](std::size_t blocks) {
            double sum = 0;
            for (std::size_t j = 0; j < blocks; ++j) sum += energies[energies.size() - 1 - j];
            return static_cast<float>(10.0 * std::log10(sum / static_cast<double>(blocks)));
        };
        LoudnessFrame f;
        f.momentaryLUFS = windowDB(4);
        f.shortTermLUFS = windowDB(30);
        f.longTermLUFS = static_cast<float>(10.0 * std::log10(energySum / static_cast<double>(energies.size())));
        f.rmsDBFS = static_cast<float>(blockDB - 3.0 + 0.5 * noise(rng));
        f.samplePeakDBFS = f.rmsDBFS + static_cast<float>(10.0 + noise(rng));
        f.truePeakDBTP = f.samplePeakDBFS + 0.3f;
        f.crestFactorDB = f.samplePeakDBFS - f.rmsDBFS;
        frames.push_back(f);
    }
    return frames;
}

// Arguments: pixels per point; 1 draws the RMS curve as well (the default
// style draws short-term with its area, momentary, long-term and markers).
void BM_LoudnessTileRender(benchmark::State& state) {
    const double scale = static_cast<double>(state.range(0));
    LoudnessImageRenderer::Style style;  // short-term, momentary, long-term, markers
    style.showRMS = state.range(1) != 0;
    const auto frames = programmeTile();
    const LoudnessFrame boundary = frames.front();
    for (auto _ : state) {
        auto image = LoudnessImageRenderer::renderCGImage(frames, boundary, 300, {1000, 500}, scale, style);
        benchmark::DoNotOptimize(image.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoudnessTileRender)
    ->ArgNames({"scale", "rms"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

// The same tile drawn through Cairo's own paths (draw() into a new bitmap of
// the same size, what the tile bitmap reproduces), timed in the same loop on
// this thread's CPU clock. Counter "speedup" is Cairo paths ÷ tile bitmap.
void BM_LoudnessTileVsCairoPaths(benchmark::State& state) {
    const double scale = static_cast<double>(state.range(0));
    const LoudnessImageRenderer::Style style;
    const auto frames = programmeTile();
    const LoudnessFrame boundary = frames.front();
    double tileSeconds = 0, cairoSeconds = 0;
    for (auto _ : state) {
        const double t0 = threadCpuSeconds();
        auto image = LoudnessImageRenderer::renderCGImage(frames, boundary, 300, {1000, 500}, scale, style);
        benchmark::DoNotOptimize(image.get());
        const double t1 = threadCpuSeconds();
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(1000 * scale),
                                                              static_cast<int>(500 * scale));
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, scale, scale);
        LoudnessImageRenderer::draw(cr, 1000, 500, frames, boundary, 300, style);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        const double t2 = threadCpuSeconds();
        tileSeconds += t1 - t0;
        cairoSeconds += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tileMs"] = 1e3 * tileSeconds / n;
    state.counters["cairoPathsMs"] = 1e3 * cairoSeconds / n;
    state.counters["speedup"] = tileSeconds > 0 ? cairoSeconds / tileSeconds : 0.0;
}
BENCHMARK(BM_LoudnessTileVsCairoPaths)->ArgName("scale")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
