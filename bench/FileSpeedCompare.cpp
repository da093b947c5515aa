// Seconds to measure a ten-minute 48 kHz stereo WAV: zorva-meter's file
// analysis against libebur128 (integrated, LRA, true and sample peak) on the
// same file in this process, and against ffmpeg's ebur128 filter when ffmpeg
// is installed. Prints the times, the ratios and the memory our analysis
// added, and what writing the time series adds. Each side is timed by the
// clock and by the CPU time it used (ours with its decoding thread, ffmpeg
// as a child process): on a shared machine the CPU-time ratio is the steadier
// one, the wall-clock one shows what overlapping decoding with metering gains.
// Each is run three times and its best time kept.
//
//   zorva_file_compare [FILE]   (without FILE a ten-minute test WAV is written
//                                to /tmp and removed afterwards)
#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "../apps/zorva-meter/AudioFileReader.h"
#include "../apps/zorva-meter/FileAnalysis.h"
#include "../apps/zorva-meter/SeriesWriter.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// CPU seconds (user and system) of this process's threads, or of the child
// processes waited for.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto s = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

bool writeProgramme(const std::string& path) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> block(2 * 4800);
    for (int hop = 0; hop < 6000; ++hop) {  // ten minutes of 100 ms blocks with a slow level swing
        const float gain = float(0.3 + 0.7 * std::fabs(std::sin(hop * 0.003)));
        for (auto& v : block) v = std::clamp(gain * noise(rng), -1.0f, 1.0f);
        sf_writef_float(file, block.data(), 4800);
    }
    sf_close(file);
    return true;
}

// Read through the same reader and in the same 8192-frame blocks as our
// analysis, so that only the meters differ.
struct Times {
    double wall = -1;
    double cpu = -1;
};

Times runEbur128(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds(RUSAGE_SELF);
    std::string error;
    auto reader = zorva::cli::AudioFileReader::open(path, error);
    if (!reader) return {};
    const auto& format = reader->format();
    ebur128_state* state = ebur128_init(unsigned(format.channels), (unsigned long)format.sampleRate,
                                        EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK |
                                            EBUR128_MODE_SAMPLE_PEAK);
    constexpr std::int64_t kBlockFrames = 8192;
    std::vector<float> block(std::size_t(kBlockFrames) * std::size_t(format.channels));
    for (std::int64_t got; (got = reader->read(block.data(), kBlockFrames)) > 0;)
        ebur128_add_frames_float(state, block.data(), size_t(got));
    double integrated = 0, range = 0, peak = 0;
    ebur128_loudness_global(state, &integrated);
    ebur128_loudness_range(state, &range);
    ebur128_true_peak(state, 0, &peak);
    ebur128_destroy(&state);
    reader.reset();  // closing the file counts, as it does for ours
    const Times t{seconds(start), cpuSeconds(RUSAGE_SELF) - cpuStart};
    std::printf("libebur128     %7.3f s (CPU %7.3f s)   integrated %.2f LUFS, LRA %.2f LU\n", t.wall, t.cpu,
                integrated, range);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "/tmp/zorva-ten-minutes-" + std::to_string(getpid()) + ".wav";
    const bool generated = argc <= 1;
    if (generated && !writeProgramme(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    constexpr int kRuns = 3;
    auto best = [](Times a, Times b) {
        if (a.wall < 0) return b;
        return Times{std::min(a.wall, b.wall), std::min(a.cpu, b.cpu)};
    };
    const long rssBefore = peakRssKiB();
    Times ours;
    std::optional<zorva::cli::Measurement> measured;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds(RUSAGE_SELF);
        auto result = zorva::cli::analyzeFile(path, zorva::cli::AnalysisOptions{});
        ours = best(ours, Times{seconds(start), cpuSeconds(RUSAGE_SELF) - cpuStart});
        if (!result.measurement) {
            std::fprintf(stderr, "%s\n", result.error.c_str());
            return 1;
        }
        measured = std::move(result.measurement);
    }
    std::printf("zorva-meter    %7.3f s (CPU %7.3f s)   integrated %.2f LUFS, LRA %.2f LU, true peak %.2f dBTP "
                "(+%ld KiB peak memory)\n",
                ours.wall, ours.cpu, measured->integratedLUFS, measured->loudnessRange, measured->truePeakMaxDBTP,
                peakRssKiB() - rssBefore);
    {
        // The same analysis writing its time series: what --series costs.
        const std::string seriesPath = "/tmp/zorva-series-" + std::to_string(getpid()) + ".csv";
        Times withSeries;
        for (int run = 0; run < kRuns; ++run) {
            std::string error;
            auto series = zorva::cli::SeriesWriter::open(seriesPath, zorva::cli::SeriesWriter::Format::csv, error);
            if (!series) break;
            zorva::cli::AnalysisOptions options;
            options.series = series.get();
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = cpuSeconds(RUSAGE_SELF);
            zorva::cli::analyzeFile(path, options);
            series->close(error);
            withSeries = best(withSeries, Times{seconds(start), cpuSeconds(RUSAGE_SELF) - cpuStart});
        }
        std::remove(seriesPath.c_str());
        std::printf("with --series  %7.3f s (CPU %7.3f s)   %+.1f %% CPU over the analysis alone\n", withSeries.wall,
                    withSeries.cpu, 100.0 * (withSeries.cpu / ours.cpu - 1.0));
    }
    Times ebur;
    for (int run = 0; run < kRuns; ++run) ebur = best(ebur, runEbur128(path));
    if (ebur.wall > 0)
        std::printf("speed-up over libebur128: %.2fx (CPU time %.2fx)\n", ebur.wall / ours.wall, ebur.cpu / ours.cpu);
    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        Times ffmpeg;
        int rc = 0;
        for (int run = 0; run < kRuns; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const double childStart = cpuSeconds(RUSAGE_CHILDREN);
            const std::string command = "ffmpeg -hide_banner -nostats -loglevel error -i '" + path +
                                        "' -af ebur128=peak=true -f null - 2>/dev/null";
            rc = std::system(command.c_str());
            ffmpeg = best(ffmpeg, Times{seconds(start), cpuSeconds(RUSAGE_CHILDREN) - childStart});
        }
        std::printf("ffmpeg ebur128 %7.3f s (CPU %7.3f s)   (exit %d)\nspeed-up over ffmpeg: %.2fx (CPU time %.2fx)\n",
                    ffmpeg.wall, ffmpeg.cpu, rc, ffmpeg.wall / ours.wall, ffmpeg.cpu / ours.cpu);
    } else {
        std::printf("ffmpeg not installed: skipped\n");
    }
    if (generated) std::remove(path.c_str());
    return 0;
}
