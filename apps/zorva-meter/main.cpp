// zorva-meter: what the plug-in would show at the end of playback, for files.
//
//   zorva-meter analyze [OPTIONS] FILE...
//   zorva-meter demo [--json] [--png PICTURE]
//   zorva-meter snapshot [--json] [--size WxH] --png PICTURE FILE
//   zorva-meter --help
//
// Reports go to standard output; progress, warnings and errors to standard
// error, file names in them made printable.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DemoProgramme.h"
#include "FileAnalysis.h"
#include "GateVerdict.h"
#include "HistoryPicture.h"
#include "ProgressBar.h"
#include "Report.h"
#include "SeriesWriter.h"
#include "Snapshot.h"
#include "platform/Dispatch.h"

namespace {

using namespace zorva;
using namespace zorva::cli;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;     // an input could not be read, an output not written
constexpr int kExitUsage = 2;     // a wrong command line
constexpr int kExitGateFailed = 3;  // gate mode: a file out of tolerance or over the ceiling

constexpr const char* kUsage =
    "usage: zorva-meter analyze [--json] [--jobs N] [--png PICTURE] [--series FILE]\n"
    "                           [--album] [--target NAME|LUFS] [--tolerance LU] [--ceiling DBTP]\n"
    "                           [--dual-mono] FILE...\n"
    "       zorva-meter demo [--json] [--png PICTURE]\n"
    "       zorva-meter snapshot [--json] [--size WxH] --png PICTURE FILE\n"
    "       zorva-meter --help\n";

constexpr const char* kHelp =
    "\n"
    "Commands\n"
    "  analyze   Measures each FILE as the plug-in would have shown it at the end of\n"
    "            playback: integrated loudness with its gate, loudness range (LRA) with\n"
    "            its gate and its low and high percentiles, true and sample peak maxima,\n"
    "            the momentary and short-term maxima and when they were read, every run\n"
    "            of true peak above the ceiling, DR, and the gain to each platform target.\n"
    "              zorva-meter analyze mix.wav\n"
    "  demo      The same on a generated one-minute test programme, with a picture of\n"
    "            its loudness history (zorva-demo.png unless --png says otherwise).\n"
    "              zorva-meter demo --png /tmp/demo.png\n"
    "  snapshot  Plays FILE through a plug-in session in host-sized blocks and draws the\n"
    "            editor view as it stands at the end of playback.\n"
    "              zorva-meter snapshot --png editor.png mix.wav\n"
    "\n"
    "Options\n"
    "  --json           One JSON document on standard output instead of text; every\n"
    "                   measured value's key names its unit (integratedLUFS, ...).\n"
    "                     zorva-meter analyze --json *.flac > report.json\n"
    "  --jobs N         Measure N files at a time (default: the number of cores).\n"
    "                     zorva-meter analyze --jobs 2 a.wav b.wav c.wav\n"
    "  --png PICTURE    Draw the whole loudness history as the plug-in's timeline would\n"
    "                   (analyze: one FILE), or the snapshot's editor view.\n"
    "                     zorva-meter analyze --png history.png mix.wav\n"
    "  --series FILE    Write one row per 100 ms hop of one FILE: time (end of the hop),\n"
    "                   momentary, short-term and running integrated loudness, true peak,\n"
    "                   sample peak and RMS level. CSV when FILE ends in .csv, JSON Lines\n"
    "                   when it ends in .jsonl, .ndjson or .json. Loudness without signal\n"
    "                   is empty (CSV) or null (JSON).\n"
    "                     zorva-meter analyze --series mix.csv mix.wav\n"
    "  --album          Add one summary of all the files as one programme, in the order\n"
    "                   named: gating over all their blocks, maxima over all of them, times\n"
    "                   on the joined timeline.\n"
    "                     zorva-meter analyze --album 01.flac 02.flac 03.flac\n"
    "  --target T       Gate mode: a verdict per file (and for the album) against target T,\n"
    "                   a platform of the plug-in's table (Spotify, \"Apple Music\",\n"
    "                   \"EBU R128\"; case, spaces and dashes ignored) or a loudness in LUFS.\n"
    "                   A file passes when its integrated loudness lies within the\n"
    "                   tolerance of T and no true peak rises above the ceiling.\n"
    "                     zorva-meter analyze --target ebu-r128 spot.wav\n"
    "                     zorva-meter analyze --target -16 --tolerance 0.5 podcast.wav\n"
    "  --tolerance LU   How far from the target a file may be, in LU (default 1.0).\n"
    "                     zorva-meter analyze --target spotify --tolerance 2 master.wav\n"
    "  --ceiling DBTP   The true-peak ceiling for the overs, the targets and the verdict\n"
    "                   (default -1.0 dBTP).\n"
    "                     zorva-meter analyze --ceiling -2 master.wav\n"
    "  --dual-mono      Count a mono file as the same signal on two loudspeakers (+3 LU),\n"
    "                   as broadcast practice asks; other files are not affected.\n"
    "                     zorva-meter analyze --dual-mono voice.wav\n"
    "  --size WxH       The snapshot's size in pixels, 16 to 8192 a side (default: the\n"
    "                   editor's, 1000x720 at a UI scale of 1).\n"
    "                     zorva-meter snapshot --size 2000x1440 --png big.png mix.wav\n"
    "  --help, -h       This text.\n"
    "\n"
    "Channels\n"
    "  Mono and stereo files are measured as the plug-in measures them. Files of 3\n"
    "  (L R C), 5 (L R C Ls Rs), 6 (5.1: L R C LFE Ls Rs) and 8 channels (7.1: L R C LFE\n"
    "  Ls Rs and two rear surrounds) with BS.1770's weights: surround channels +1.5 dB,\n"
    "  the LFE left out of the loudness (its peaks still count). Other channel counts:\n"
    "  the first two channels.\n"
    "\n"
    "Inputs\n"
    "  FILE may be a pipe; - reads standard input (once).\n"
    "    ffmpeg -i film.mkv -f wav - | zorva-meter analyze -\n"
    "  A file that ends before the length its header gives is measured for what it\n"
    "  holds, with a warning, and marked \"truncated\" in JSON.\n"
    "\n"
    "Output\n"
    "  Only the report goes to standard output; progress (on a terminal), warnings and\n"
    "  errors go to standard error.\n"
    "\n"
    "Exit status\n"
    "  0  every file was measured (and, with --target, passed)\n"
    "  1  a file could not be read, or a picture or series not written\n"
    "  2  a wrong command line\n"
    "  3  with --target: every file was measured, and one (or the album) failed the\n"
    "     target's tolerance or the ceiling\n";

int usage() {
    std::fputs(kUsage, stderr);
    std::fputs("Try 'zorva-meter --help' for every option with examples.\n", stderr);
    return kExitUsage;
}

int help() {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return kExitOk;
}

// One line on standard error, its text made printable.
void complain(const std::string& path, const std::string& message) {
    std::fprintf(stderr, "zorva-meter: %s: %s\n", printable(path).c_str(), printable(message).c_str());
}
void complain(const std::string& message) { std::fprintf(stderr, "zorva-meter: %s\n", printable(message).c_str()); }

// Paths are bytes, not necessarily UTF-8: a name that is not valid UTF-8 is
// written with replacement characters rather than failing the document.
void printJson(const json::Json& document) {
    std::puts(document.dump(2, ' ', false, json::Json::error_handler_t::replace).c_str());
}

struct Options {
    bool json = false;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::string> files;
    std::string png;
    std::optional<int> width;
    std::optional<int> height;
    std::string series;
    std::optional<SeriesWriter::Format> seriesFormat;
    bool album = false;
    std::optional<GateVerdict::Target> target;
    std::optional<float> tolerance;
    std::optional<float> ceiling;
    bool dualMono = false;
    bool help = false;
};

// "WxH", each side a whole number of pixels within the snapshot's limits.
bool parseSize(std::string_view text, Options& options) {
    const auto x = text.find('x');
    if (x == std::string_view::npos) return false;
    auto side = [](std::string_view part, std::optional<int>& out) {
        int value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || error != std::errc{} || end != part.data() + part.size()) return false;
        if (value < kSnapshotMinSide || value > kSnapshotMaxSide) return false;
        out = value;
        return true;
    };
    return side(text.substr(0, x), options.width) && side(text.substr(x + 1), options.height);
}

// A decimal number within [lo, hi].
std::optional<float> parseNumber(std::string_view text, float lo, float hi) {
    float value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value < lo || value > hi)
        return std::nullopt;
    return value;
}

std::optional<Options> parseOptions(int argc, char** argv, int first, bool filesAllowed) {
    Options options;
    bool endOfOptions = false;
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (!endOfOptions && arg == "--") {
            endOfOptions = true;
        } else if (!endOfOptions && (arg == "--help" || arg == "-h")) {
            options.help = true;
        } else if (!endOfOptions && arg == "--json") {
            options.json = true;
        } else if (!endOfOptions && arg == "--jobs" && hasValue) {
            const std::string_view value = argv[++i];
            unsigned jobs = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
            if (error != std::errc{} || end != value.data() + value.size() || jobs < 1 || jobs > 256)
                return std::nullopt;
            options.jobs = jobs;
        } else if (!endOfOptions && arg == "--png" && hasValue) {
            options.png = argv[++i];
        } else if (!endOfOptions && arg == "--size" && hasValue) {
            if (!parseSize(argv[++i], options)) return std::nullopt;
        } else if (!endOfOptions && arg == "--series" && hasValue) {
            options.series = argv[++i];
            options.seriesFormat = SeriesWriter::formatFor(options.series);
            if (!options.seriesFormat) {
                complain("--series: the file name must end in .csv, .jsonl, .ndjson or .json");
                return std::nullopt;
            }
        } else if (!endOfOptions && arg == "--album") {
            options.album = true;
        } else if (!endOfOptions && arg == "--target" && hasValue) {
            options.target = GateVerdict::parseTarget(argv[++i]);
            if (!options.target) {
                complain("--target: a platform (Spotify, \"Apple Music\", \"EBU R128\") or a loudness from -70 to 0 LUFS");
                return std::nullopt;
            }
        } else if (!endOfOptions && arg == "--tolerance" && hasValue) {
            options.tolerance = parseNumber(argv[++i], 0.0f, 70.0f);
            if (!options.tolerance) return std::nullopt;
        } else if (!endOfOptions && arg == "--ceiling" && hasValue) {
            options.ceiling = parseNumber(argv[++i], -70.0f, 20.0f);
            if (!options.ceiling) return std::nullopt;
        } else if (!endOfOptions && arg == "--dual-mono") {
            options.dualMono = true;
        } else if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
            return std::nullopt;
        } else if (filesAllowed) {
            options.files.emplace_back(arg);
        } else {
            return std::nullopt;
        }
    }
    // Standard input can be read only once.
    if (std::count(options.files.begin(), options.files.end(), "-") > 1) return std::nullopt;
    return options;
}

// Options that only analyze takes.
bool analyzeOnly(const Options& o) {
    return !o.series.empty() || o.album || o.target || o.tolerance || o.ceiling || o.dualMono;
}

int analyze(const Options& options) {
    const std::size_t count = options.files.size();
    std::vector<std::optional<AnalysisResult>> results(count);
    std::mutex mutex;
    std::condition_variable ready;

    // The series file is created before any measuring starts, so a path that
    // cannot be written costs no time.
    std::unique_ptr<SeriesWriter> series;
    if (!options.series.empty()) {
        std::string error;
        series = SeriesWriter::open(options.series, *options.seriesFormat, error);
        if (!series) {
            complain(error);
            return kExitError;
        }
    }

    AnalysisOptions analysis;
    analysis.keepFrames = !options.png.empty();
    analysis.keepHistories = options.album;
    analysis.dualMono = options.dualMono;
    analysis.ceilingDBTP = options.ceiling.value_or(kDefaultCeilingDBTP);
    analysis.series = series.get();
    const float tolerance = options.tolerance.value_or(1.0f);

    // Each input is opened once, by its worker (a pipe can be read only
    // once), and tells the progress its length when it knows it.
    ProgressBar progress(count);

    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            auto result = analyzeFile(options.files[i], analysis, [&](const FileProgress& p) {
                progress.update(i, p.framesDone, p.framesTotal, p.sampleRate);
            });
            progress.finish(i);
            std::lock_guard lock(mutex);
            results[i] = std::move(result);
            ready.notify_all();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < std::min<std::size_t>(options.jobs, count); ++j) workers.emplace_back(worker);

    // Reports come out in the order the files were named.
    bool failedAnInput = false;
    bool failedTheGate = false;
    json::Json documents = json::Json::array();
    std::vector<Measurement> measured;  // kept for the album
    auto verdictFor = [&](const Measurement& m) -> std::optional<GateVerdict> {
        if (!options.target) return std::nullopt;
        GateVerdict v = GateVerdict::of(m, *options.target, tolerance);
        failedTheGate = failedTheGate || !v.passed;
        return v;
    };
    for (std::size_t i = 0; i < count; ++i) {
        AnalysisResult result;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return results[i].has_value(); });
            result = std::move(*results[i]);
            results[i].reset();
        }
        if (!result.measurement) {
            complain(options.files[i], result.error);
            failedAnInput = true;
            if (options.json) documents.push_back({{"path", options.files[i]}, {"error", result.error}});
            continue;
        }
        Measurement& m = *result.measurement;
        if (m.truncated)
            complain(options.files[i], "truncated: " + truncationNote(m.promisedFrames, m.format.frames.value_or(0),
                                                                       m.format.sampleRate));
        if (!options.png.empty()) {
            std::string error;
            if (!writeHistoryPicture(m, options.png, error)) {
                complain(error);
                failedAnInput = true;
            }
        }
        const auto verdict = verdictFor(m);
        if (options.json) {
            documents.push_back(jsonReport(m, verdict));
        } else {
            std::fputs(textReport(m, verdict).c_str(), stdout);
            if (i + 1 < count || options.album) std::fputs("\n", stdout);
            std::fflush(stdout);
        }
        if (options.album) {
            m.frames.clear();
            measured.push_back(std::move(m));
        }
    }
    for (auto& w : workers) w.join();
    if (series) {
        std::string error;
        if (!series->close(error)) {
            complain(error);
            failedAnInput = true;
        }
    }

    json::Json album;
    if (options.album) {
        // An album with a file missing is not the album: it is reported for
        // the files that were measured, and the run fails anyway.
        std::vector<const Measurement*> parts;
        for (const auto& m : measured) parts.push_back(&m);
        const Measurement whole = albumOf(parts);
        const auto verdict = verdictFor(whole);
        if (options.json)
            album = jsonReport(whole, verdict);
        else
            std::fputs(textReport(whole, verdict).c_str(), stdout);
    }
    if (options.json) {
        json::Json document{{"files", std::move(documents)}};
        if (options.album) document["album"] = std::move(album);
        printJson(document);
    }
    if (failedAnInput) return kExitError;
    return failedTheGate ? kExitGateFailed : kExitOk;
}

int demo(const Options& options) {
    const Programme programme = demoProgramme();
    Measurement m = analyzeSamples(programme.channels, programme.sampleRate, true);
    m.path = "demo programme (generated, 60 s, 48 kHz stereo)";
    const std::string picture = options.png.empty() ? "zorva-demo.png" : options.png;
    std::string error;
    const bool drawn = writeHistoryPicture(m, picture, error);
    if (options.json) {
        json::Json report = jsonReport(m);
        report["picture"] = drawn ? json::Json(picture) : json::Json(nullptr);
        printJson(report);
    } else {
        std::fputs(textReport(m).c_str(), stdout);
        if (drawn) std::printf("\n  %-22s %s\n", "Loudness history", printable(picture).c_str());
    }
    if (!drawn) {
        complain(error);
        return kExitError;
    }
    return kExitOk;
}

int snapshot(const Options& options) {
    SnapshotRequest request{options.files[0], options.png, options.width, options.height};
    const SnapshotOutcome outcome = takeSnapshot(request);
    if (!outcome.result) {
        complain(request.path, outcome.error);
        return kExitError;
    }
    const SnapshotResult& r = *outcome.result;
    if (r.truncated)
        complain(request.path,
                 "truncated: " + truncationNote(r.promisedFrames, r.format.frames.value_or(0), r.format.sampleRate));
    if (options.json)
        printJson(jsonReport(*outcome.result));
    else
        std::fputs(textReport(*outcome.result).c_str(), stdout);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") return help();
    int rc;
    if (command == "analyze") {
        auto options = parseOptions(argc, argv, 2, true);
        if (options && options->help) return help();
        if (!options || options->files.empty() || (!options->png.empty() && options->files.size() != 1) ||
            (!options->series.empty() && options->files.size() != 1) || options->width ||
            (options->tolerance && !options->target))
            return usage();
        rc = analyze(*options);
    } else if (command == "demo") {
        auto options = parseOptions(argc, argv, 2, false);
        if (options && options->help) return help();
        if (!options || options->width || analyzeOnly(*options)) return usage();
        rc = demo(*options);
    } else if (command == "snapshot") {
        auto options = parseOptions(argc, argv, 2, true);
        if (options && options->help) return help();
        if (!options || options->files.size() != 1 || options->png.empty() || analyzeOnly(*options))
            return usage();
        rc = snapshot(*options);
    } else {
        return usage();
    }
    zorva::Dispatch::shutdownMainLoop();
    return rc;
}
