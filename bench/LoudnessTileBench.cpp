// Rendering one full loudness history tile (300 frames, 30 s of audio) at the
// tile store's default size of 1000 × 500 points. While audio plays and a
// view shows the history, the current tile is re-rendered up to ten times a
// second on the render queue, so a render has to stay well inside 100 ms; at
// scale 2 we hold it under 5 ms (CPU time: these machines are shared).
//
// And what the tile store holds and costs after 10 minutes and after 2 hours
// of audio: with nobody looking (no image), with a timeline of 60 s opened
// at the end, and, as the peer, with the whole history looked at all along
// (which is what the store did for every session before tiles were made
// only for a view).
#include <benchmark/benchmark.h>

#include <cairo.h>
#include <malloc.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "core/LoudnessImageRenderer.h"
#include "core/LoudnessLiveTileStore.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"

namespace {

using zorva::Dispatch::waitUntilIdle;
using zorva::LoudnessFrame;
using zorva::LoudnessImageRenderer;
using zorva::LoudnessLiveTileStore;
using zorva::ManualClock;
using zorva::Subscription;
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

// ---------------------------------------------------------------------------
// The tile store's history

double heapInUseMiB() {
    const auto info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Who looks at the history.
enum Looking { nobody = 0, timelineAtTheEnd = 1, wholeHistoryAllAlong = 2 };

constexpr double kTimelineSeconds = 60;  // the editor's loudness card

// A store on a manual clock that moves a hop (0.1 s, and a microsecond of
// jitter so that every frame passes the ten-a-second throttle, the worst
// case) a frame, as audio at real time would; the frames are one programme
// tile over and over.
struct TileHistory {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<LoudnessLiveTileStore> store;
    std::vector<LoudnessFrame> frames = programmeTile();
    std::int64_t fed = 0;

    explicit TileHistory(double scale) {
        zorva::Clock::setCurrent(clock);
        store = LoudnessLiveTileStore::create({0, 0, 0, 0}, scale);
    }
    ~TileHistory() {
        store.reset();
        waitUntilIdle(60.0);
        zorva::Clock::setCurrent(nullptr);
    }
    // `seconds` of audio; paced: wait for every frame's work, as at real time.
    void play(double seconds, bool paced) {
        const auto count = std::int64_t(std::llround(seconds * 10));
        for (std::int64_t k = 0; k < count; ++k, ++fed) {
            store->receiveFrame(frames[std::size_t(fed % std::int64_t(frames.size()))]);
            clock->advance(0.100001);
            if (paced) waitUntilIdle(60.0);
        }
        waitUntilIdle(120.0);
    }
    std::size_t tilesHeld() {
        std::size_t n = 0;
        zorva::Dispatch::main().sync([&] { n = store->tileImages.get().size(); });
        return n;
    }
};

// Arguments: minutes of audio, who looks, pixels per point. Heap growth of
// one store after that much audio (the frames, and the images of the tiles
// held), at the store's own tile size of 1000 × 500 points.
void BM_TileHistoryFootprint(benchmark::State& state) {
    const double minutes = double(state.range(0));
    const auto looking = Looking(state.range(1));
    const double scale = double(state.range(2));
    double heapMiB = 0;
    std::size_t tiles = 0;
    std::uint64_t rendered = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double before = heapInUseMiB();
        {
            TileHistory history(scale);
            Subscription viewer;
            if (looking == wholeHistoryAllAlong) viewer = history.store->addViewer(std::numeric_limits<double>::infinity());
            history.play(minutes * 60, false);
            if (looking == timelineAtTheEnd) viewer = history.store->addViewer(kTimelineSeconds);
            waitUntilIdle(120.0);
            heapMiB = heapInUseMiB() - before;
            tiles = history.tilesHeld();
            rendered = history.store->tilesRendered();
            viewer.reset();
        }
    }
    state.counters["heap MiB"] = heapMiB;
    state.counters["tiles held"] = double(tiles);
    state.counters["tiles rendered"] = double(rendered);
}
BENCHMARK(BM_TileHistoryFootprint)
    ->ArgNames({"min", "looking", "scale"})
    ->Args({10, nobody, 2})
    ->Args({120, nobody, 2})
    ->Args({10, timelineAtTheEnd, 1})
    ->Args({10, timelineAtTheEnd, 2})
    ->Args({120, timelineAtTheEnd, 2})
    ->Args({10, wholeHistoryAllAlong, 1})
    ->Args({10, wholeHistoryAllAlong, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Arguments: who looks, pixels per point. CPU of the whole process per
// second of audio over a minute played at real time (every frame's work
// done before the next) after ten minutes of history, and the tiles
// rendered per second of audio. The timeline's case renders at the store's
// own size, like the peer.
void BM_TileHistoryCostPerSecond(benchmark::State& state) {
    const auto looking = Looking(state.range(0));
    const double scale = double(state.range(1));
    constexpr double playedSeconds = 60;
    double cpuMsPerSecond = 0, rendersPerSecond = 0;
    for (auto _ : state) {
        TileHistory history(scale);
        Subscription viewer;
        if (looking == wholeHistoryAllAlong) viewer = history.store->addViewer(std::numeric_limits<double>::infinity());
        history.play(600, false);
        if (looking == timelineAtTheEnd) viewer = history.store->addViewer(kTimelineSeconds);
        waitUntilIdle(120.0);
        const std::uint64_t renderedBefore = history.store->tilesRendered();
        const double cpuBefore = processCpuSeconds();
        history.play(playedSeconds, true);
        cpuMsPerSecond = 1e3 * (processCpuSeconds() - cpuBefore) / playedSeconds;
        rendersPerSecond = double(history.store->tilesRendered() - renderedBefore) / playedSeconds;
        viewer.reset();
    }
    state.counters["cpu ms/s audio"] = cpuMsPerSecond;
    state.counters["renders/s audio"] = rendersPerSecond;
}
BENCHMARK(BM_TileHistoryCostPerSecond)
    ->ArgNames({"looking", "scale"})
    ->Args({nobody, 2})
    ->Args({timelineAtTheEnd, 1})
    ->Args({timelineAtTheEnd, 2})
    ->Args({wholeHistoryAllAlong, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
