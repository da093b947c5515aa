// The whole editor's cost on a real X server: the built bundle in JUCE's
// VST3 host, its editor open on the screen with every display live, a
// programme playing in real time through the instance (this process is the
// host: its CPU holds the audio path, the analysis and the drawing), or the
// transport stopped (no audio at all: nothing changes, so nothing should be
// drawn). Reports the process's CPU time per second of wall-clock time as a
// percentage of one core, split into the library's main loop, its other
// threads and the host's, and the X server's own (the copies to the window),
// when its process id is known (ZORVA_XVFB_PID, set by with-xvfb.sh).
//
// The host here is JUCE's message loop run by runDispatchLoopUntil, which
// polls every millisecond: its share is the test host's, not the editor's.
//
// Run by hand, under Xvfb:
//
//   plugin/tests/with-xvfb.sh build/plugin/tests/zorva_plugin_host_tests --editor-cpu-bench
//
// (Google Benchmark's own flags follow, e.g. --benchmark_filter=Playing.)
// Targets for the library's threads together (library_pct): at most 8 % of
// a core at scale 1 and 20 % at scale 2 while playing, 0.5 % stopped.
// shared_memory says whether the frames reached the window through memory
// shared with the X server (1) or down the socket (0).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "HostEditorSupport.h"

namespace zorva {
namespace {

using namespace hosttest;

// Playing, the warm-up fills the waveform sweep (20 s) before the measurement.
constexpr double kWarmUpSeconds = 20.0;
constexpr double kIdleWarmUpSeconds = 3.0;
constexpr double kMeasureSeconds = 10.0;

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
         + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A /proc stat file's command name and user plus system time in seconds;
// none when it cannot be read.
struct StatTimes {
    std::string name;
    double cpuSeconds = 0;
};

std::optional<StatTimes> readStat(const std::filesystem::path& path)
{
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    // Fields after the command name (which may hold spaces) start at ") ".
    const auto open = line.find('(');
    const auto close = line.rfind(") ");
    if (open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return StatTimes{line.substr(open + 1, close - open - 1),
                     static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// User and system time of another process, from /proc; none when unknown.
std::optional<double> otherProcessCpuSeconds(const char* pidVariable)
{
    const char* pid = std::getenv(pidVariable);
    if (pid == nullptr || *pid == '\0')
        return std::nullopt;
    const auto times = readStat(std::string("/proc/") + pid + "/stat");
    if (!times)
        return std::nullopt;
    return times->cpuSeconds;
}

// CPU seconds of each thread of this process by its name, folded into the
// library's main loop ("zorva.main": views, drawing), the library's other
// threads (the audio intake and the analysis queues) and the rest (the host:
// its message loop, which here also runs the audio callback, and JUCE's threads).
struct ThreadTimes {
    double libraryMain = 0;
    double libraryOther = 0;
    double host = 0;
};

ThreadTimes threadCpuSeconds()
{
    ThreadTimes times;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto stat = readStat(entry.path() / "stat");
        if (!stat)
            continue;
        if (stat->name == "zorva.main")
            times.libraryMain += stat->cpuSeconds;
        else if (stat->name.rfind("zorva.", 0) == 0)
            times.libraryOther += stat->cpuSeconds;
        else
            times.host += stat->cpuSeconds;
    }
    return times;
}

// Whether a window's back buffer of the library's is memory shared with the
// X server (the library names that memory "zorva-frame").
bool framesGoThroughSharedMemory()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/memfd:zorva-frame") != std::string::npos)
            return true;
    return false;
}

// One editor at a scale, playing or stopped, measured over kMeasureSeconds.
void measureEditor(benchmark::State& state, const char* scale, int width, int height, bool playing)
{
    XPointer x;
    auto instance = loadPlugin(48000.0, 512);
    if (!x.ok() || instance == nullptr || !restoreUiScale(*instance, scale)) {
        state.SkipWithError("no X display or no plug-in");
        return;
    }
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    if (editor == nullptr || !openEditorView(*editor, x, width, height)) {
        state.SkipWithError("the editor did not open");
        return;
    }
    const auto programme = zorva::cli::demoProgramme();
    instance->prepareToPlay(programme.sampleRate, 512);
    // Measured over the loud, dense section: every display moves.
    const double from = 34.0 - kWarmUpSeconds;
    for (auto _ : state) {
        if (playing)
            play(*instance, programme, from, from + kWarmUpSeconds, 1.0);
        else
            runMessageLoopFor(static_cast<int>(kIdleWarmUpSeconds * 1000));
        const ThreadTimes threadsBefore = threadCpuSeconds();
        const double cpuBefore = processCpuSeconds();
        const auto serverBefore = otherProcessCpuSeconds("ZORVA_XVFB_PID");
        const double wallBefore = juce::Time::getMillisecondCounterHiRes() / 1000.0;
        if (playing)
            play(*instance, programme, from + kWarmUpSeconds, from + kWarmUpSeconds + kMeasureSeconds, 1.0);
        else
            runMessageLoopFor(static_cast<int>(kMeasureSeconds * 1000));
        const double wall = juce::Time::getMillisecondCounterHiRes() / 1000.0 - wallBefore;
        const double cpu = processCpuSeconds() - cpuBefore;
        const auto serverAfter = otherProcessCpuSeconds("ZORVA_XVFB_PID");
        const ThreadTimes threadsAfter = threadCpuSeconds();
        // Threads that ended in between are missing here: the three parts
        // may add up to a little less than the whole.
        state.counters["library_main_pct"] = 100.0 * (threadsAfter.libraryMain - threadsBefore.libraryMain) / wall;
        state.counters["library_other_pct"] = 100.0 * (threadsAfter.libraryOther - threadsBefore.libraryOther) / wall;
        state.counters["library_pct"] = state.counters["library_main_pct"] + state.counters["library_other_pct"];
        state.counters["host_pct"] = 100.0 * (threadsAfter.host - threadsBefore.host) / wall;
        state.SetIterationTime(wall);
        state.counters["process_cpu_pct"] = 100.0 * cpu / wall;
        if (serverBefore && serverAfter)
            state.counters["xserver_cpu_pct"] = 100.0 * (*serverAfter - *serverBefore) / wall;
        state.counters["audio_s"] = playing ? kMeasureSeconds : 0.0;
        state.counters["shared_memory"] = framesGoThroughSharedMemory() ? 1.0 : 0.0;
    }
    closeEditor(editor);
    instance->releaseResources();
    runMessageLoopFor(50);
}

void EditorPlayingScale1(benchmark::State& state) { measureEditor(state, "1.0", 1000, 720, true); }
void EditorPlayingScale2(benchmark::State& state) { measureEditor(state, "2.0", 2000, 1440, true); }
void EditorStoppedScale1(benchmark::State& state) { measureEditor(state, "1.0", 1000, 720, false); }
void EditorStoppedScale2(benchmark::State& state) { measureEditor(state, "2.0", 2000, 1440, false); }

BENCHMARK(EditorPlayingScale1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(EditorPlayingScale2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(EditorStoppedScale1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(EditorStoppedScale2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// Runs the benchmarks above; called by the host tests' main for --editor-cpu-bench.
int runEditorCpuBench(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace zorva
