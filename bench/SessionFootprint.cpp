// What live sessions cost a host: threads and memory for 1, 10 and 100
// plug-in instances, each fed the same audio through the session interface.
//
//   zorva_session_footprint [--counts 1,10,100] [--seconds S] [--view]
//     --counts   how many sessions to measure, each count on its own
//     --seconds  audio pushed into each session before measuring (default
//                35: one whole 30-second loudness tile and the next begun)
//     --view     each session also makes its view (needs an X display)
//
// Threads are those of the process (/proc/self/task), with the library's own
// ("zorva.*") apart. Memory is the heap in use (mallinfo2, with one malloc
// arena so that it counts every thread) and the resident set, both as the
// growth over the process before the sessions were made; the analysis has
// drained (the queues are idle) when it is taken. "history" is what the
// first session's loudness history holds then: seconds analysed and tile
// images kept. Run by hand.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/LoudnessLiveTileStore.h"
#include "embedded/EmbeddedBridge.h"
#include "embedded/EmbeddedSession.h"
#include "platform/Dispatch.h"

namespace {

struct Threads {
    int total = 0;
    int library = 0;
};

Threads countThreads() {
    Threads threads;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            ++threads.total;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("zorva.", 0) == 0) ++threads.library;
        }
        closedir(dir);
    }
    return threads;
}

double heapInUseMiB() {
    const auto info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::vector<float> makeSignal(int frames) {
    std::vector<float> samples(std::size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / 48000.0;
        const double envelope = 0.25 + 0.2 * std::sin(2.0 * M_PI * 0.5 * t);
        samples[std::size_t(i) * 2] = float(envelope * std::sin(2.0 * M_PI * 997.0 * t));
        samples[std::size_t(i) * 2 + 1] = float(envelope * std::sin(2.0 * M_PI * 3001.0 * t));
    }
    return samples;
}

// What the first session's loudness history holds: seconds analysed and tile
// images kept (read on the main loop, where they are published).
struct History {
    double seconds = 0;
    std::size_t tiles = 0;
};

History historyOf(ZorvaSession* session) {
    History history;
    const auto& tiles = session->session->source()->tileStore();
    zorva::Dispatch::main().sync([&] {
        history.seconds = tiles->snapshotNowTimeSec.get();
        history.tiles = tiles->tileImages.get().size();
    });
    return history;
}

// Pushes in host-sized blocks, half a second of audio at a time, and waits
// until every session has analysed it: a session's hand-over buffer holds
// one second and its consumer drains it on a timer, so audio pushed faster
// than that would be refused (as from a host that outruns the analysis).
void push(const std::vector<ZorvaSession*>& sessions, const std::vector<float>& signal) {
    constexpr int blockFrames = 512;
    constexpr int blocksPerTurn = 47;  // half a second at 48 kHz
    const int frames = int(signal.size() / 2);
    int offset = 0;
    while (offset + blockFrames <= frames) {
        for (int block = 0; block < blocksPerTurn && offset + blockFrames <= frames; ++block, offset += blockFrames)
            for (ZorvaSession* session : sessions)
                zorva_session_push_audio(session, signal.data() + std::size_t(offset) * 2, blockFrames, 2, 48000.0);
        // Loudness hops are 0.1 s: the history trails the audio by less.
        const double pushedSeconds = double(offset) / 48000.0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (ZorvaSession* session : sessions) {
            while (historyOf(session).seconds < pushedSeconds - 0.2 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    zorva::Dispatch::waitUntilIdle(120.0);
}

struct Options {
    std::vector<int> counts{1, 10, 100};
    double seconds = 35.0;
    bool view = false;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--view") {
            options.view = true;
        } else if (arg == "--counts" && i + 1 < argc) {
            options.counts.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) {
                const int n = std::atoi(item.c_str());
                if (n < 1) return false;
                options.counts.push_back(n);
            }
        } else if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
            if (!(options.seconds >= 0.0)) return false;
        } else {
            return false;
        }
    }
    return !options.counts.empty();
}

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_ARENA_MAX, 1);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--counts 1,10,100] [--seconds S] [--view]\n", argv[0]);
        return 2;
    }
    const std::vector<float> signal = makeSignal(int(options.seconds * 48000.0));

    // One session made, fed and destroyed first: what every process pays
    // once (FFTW's planner, fonts, the dispatch threads) is not counted
    // against the sessions.
    {
        ZorvaSession* warmup = zorva_session_create();
        if (options.view && !zorva_session_make_view(warmup)) {
            std::fprintf(stderr, "no X display for --view\n");
            return 1;
        }
        push({warmup}, makeSignal(48000));
        zorva_session_destroy(warmup);
        zorva::Dispatch::waitUntilIdle(60.0);
        malloc_trim(0);
    }

    std::printf("%-9s %8s %8s %12s %12s %12s %12s %10s\n", "sessions", "threads", "library", "heap MiB",
                "KiB/session", "RSS MiB", "KiB/session", "history");
    const Threads idleThreads = countThreads();
    std::printf("%-9d %8d %8d %12s %12s %12s %12s\n", 0, idleThreads.total, idleThreads.library, "-", "-", "-", "-");
    for (int count : options.counts) {
        malloc_trim(0);
        const double heapBefore = heapInUseMiB();
        const double residentBefore = residentMiB();
        std::vector<ZorvaSession*> sessions;
        for (int i = 0; i < count; ++i) {
            sessions.push_back(zorva_session_create());
            if (options.view) zorva_session_make_view(sessions.back());
        }
        push(sessions, signal);
        const Threads threads = countThreads();
        const double heap = heapInUseMiB() - heapBefore;
        const double resident = residentMiB() - residentBefore;
        const History history = historyOf(sessions.front());
        std::printf("%-9d %8d %8d %12.1f %12.0f %12.1f %12.0f %4.0fs/%zut\n", count, threads.total, threads.library, heap,
                    heap * 1024.0 / count, resident, resident * 1024.0 / count, history.seconds, history.tiles);
        std::fflush(stdout);
        for (ZorvaSession* session : sessions) zorva_session_destroy(session);
        zorva::Dispatch::waitUntilIdle(60.0);
    }
    return 0;
}
