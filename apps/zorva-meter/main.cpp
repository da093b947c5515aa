// zorva-meter: what the plug-in would show at the end of playback, for files.
//
//   zorva-meter analyze [--json] [--jobs N] [--png PICTURE] FILE...
//   zorva-meter demo [--json] [--png PICTURE]
//   zorva-meter snapshot [--json] [--size WxH] --png PICTURE FILE
//
// Reports go to standard output; progress, warnings and errors to standard
// error, file names in them made printable.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DemoProgramme.h"
#include "FileAnalysis.h"
#include "HistoryPicture.h"
#include "ProgressBar.h"
#include "Report.h"
#include "Snapshot.h"
#include "platform/Dispatch.h"

namespace {

using namespace zorva;
using namespace zorva::cli;

int usage() {
    std::fprintf(stderr,
                 "usage: zorva-meter analyze [--json] [--jobs N] [--png PICTURE] FILE...\n"
                 "       zorva-meter demo [--json] [--png PICTURE]\n"
                 "       zorva-meter snapshot [--json] [--size WxH] --png PICTURE FILE\n"
                 "\n"
                 "analyze  measures each file as the plug-in would have shown it at the end of\n"
                 "         playback: integrated loudness, LRA, true and sample peak maxima, DR,\n"
                 "         momentary and short-term maxima, and the gain to each platform target.\n"
                 "demo     the same on a generated one-minute test programme.\n"
                 "snapshot plays FILE through a plug-in session in host-sized blocks and draws\n"
                 "         the editor view as it stands at the end of playback.\n"
                 "--json   one JSON document on standard output instead of text.\n"
                 "--jobs N measure N files at a time (default: the number of cores).\n"
                 "--png    draw the whole loudness history as the plug-in's timeline would\n"
                 "         (one file; the demo writes zorva-demo.png unless told otherwise).\n"
                 "--size   the snapshot's size in pixels, 16 to 8192 a side (default: the\n"
                 "         editor's, 1000x720 at a UI scale of 1).\n"
                 "\n"
                 "FILE may be a pipe; - reads standard input (once).\n"
                 "A file that ends before the length its header gives is measured for what it\n"
                 "holds, with a warning, and marked \"truncated\" in JSON.\n"
                 "Exit status: 0 when every file was measured, 1 when one could not be read or\n"
                 "a picture not written, 2 for a wrong command line.\n");
    return 2;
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

std::optional<Options> parseOptions(int argc, char** argv, int first, bool filesAllowed) {
    Options options;
    bool endOfOptions = false;
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!endOfOptions && arg == "--") {
            endOfOptions = true;
        } else if (!endOfOptions && arg == "--json") {
            options.json = true;
        } else if (!endOfOptions && arg == "--jobs" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            unsigned jobs = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
            if (error != std::errc{} || end != value.data() + value.size() || jobs < 1 || jobs > 256)
                return std::nullopt;
            options.jobs = jobs;
        } else if (!endOfOptions && arg == "--png" && i + 1 < argc) {
            options.png = argv[++i];
        } else if (!endOfOptions && arg == "--size" && i + 1 < argc) {
            if (!parseSize(argv[++i], options)) return std::nullopt;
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

int analyze(const Options& options) {
    const std::size_t count = options.files.size();
    std::vector<std::optional<AnalysisResult>> results(count);
    std::mutex mutex;
    std::condition_variable ready;

    // Each input is opened once, by its worker (a pipe can be read only
    // once), and tells the progress its length when it knows it.
    ProgressBar progress(count);

    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            auto result = analyzeFile(options.files[i], !options.png.empty(), [&](const FileProgress& p) {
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
    int exitCode = 0;
    json::Json documents = json::Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        AnalysisResult result;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return results[i].has_value(); });
            result = std::move(*results[i]);
        }
        if (!result.measurement) {
            complain(options.files[i], result.error);
            exitCode = 1;
            if (options.json) documents.push_back({{"path", options.files[i]}, {"error", result.error}});
            continue;
        }
        const Measurement& m = *result.measurement;
        if (m.truncated)
            complain(options.files[i], "truncated: " + truncationNote(m.promisedFrames, m.format.frames.value_or(0),
                                                                       m.format.sampleRate));
        if (!options.png.empty()) {
            std::string error;
            if (!writeHistoryPicture(m, options.png, error)) {
                complain(error);
                exitCode = 1;
            }
        }
        if (options.json) {
            documents.push_back(jsonReport(m));
        } else {
            std::fputs(textReport(m).c_str(), stdout);
            if (i + 1 < count) std::fputs("\n", stdout);
            std::fflush(stdout);
        }
    }
    for (auto& w : workers) w.join();
    if (options.json) {
        printJson(json::Json{{"files", std::move(documents)}});
    }
    return exitCode;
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
        return 1;
    }
    return 0;
}

int snapshot(const Options& options) {
    SnapshotRequest request{options.files[0], options.png, options.width, options.height};
    const SnapshotOutcome outcome = takeSnapshot(request);
    if (!outcome.result) {
        complain(request.path, outcome.error);
        return 1;
    }
    const SnapshotResult& r = *outcome.result;
    if (r.truncated)
        complain(request.path,
                 "truncated: " + truncationNote(r.promisedFrames, r.format.frames.value_or(0), r.format.sampleRate));
    if (options.json)
        printJson(jsonReport(*outcome.result));
    else
        std::fputs(textReport(*outcome.result).c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    int rc;
    if (command == "analyze") {
        auto options = parseOptions(argc, argv, 2, true);
        if (!options || options->files.empty() || (!options->png.empty() && options->files.size() != 1) ||
            options->width)
            return usage();
        rc = analyze(*options);
    } else if (command == "demo") {
        auto options = parseOptions(argc, argv, 2, false);
        if (!options || options->width) return usage();
        rc = demo(*options);
    } else if (command == "snapshot") {
        auto options = parseOptions(argc, argv, 2, true);
        if (!options || options->files.size() != 1 || options->png.empty()) return usage();
        rc = snapshot(*options);
    } else {
        return usage();
    }
    zorva::Dispatch::shutdownMainLoop();
    return rc;
}
