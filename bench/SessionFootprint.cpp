// What live sessions cost a host: threads, memory and CPU for 1, 10 and 100
// plug-in instances, each fed the same audio through the session interface.
//
//   zorva_session_footprint [--counts 1,10,100] [--minutes 10,120]
//                           [--realtime S] [--view]
//     --counts    how many sessions to measure, each count on its own
//     --minutes   history lengths: audio pushed into each session before
//                 measuring memory (as an offline render does, so that none
//                 is dropped), each length on its own
//     --realtime  then this many seconds of audio at real time, pushed to
//                 every session block by block from one thread, as a host's
//                 audio thread does (SCHED_FIFO where it may): the CPU and
//                 context switches of the library's threads per second of
//                 audio (0: none; default 10)
//     --view      each session also makes its view (needs an X display)
//
// Threads are those of the process (/proc/self/task), with the library's own
// ("zorva.*") apart. Memory is the heap in use (mallinfo2, with one malloc
// arena so that it counts every thread) and the resident set, both as the
// growth over the process before the sessions were made; the analysis has
// drained (the queues are idle) when it is taken. "history" is what the
// first session's loudness history holds then: seconds analysed and tile
// images kept. CPU is the library threads' time on a CPU (schedstat) over the
// real-time phase, as a share of one core; the pushing thread's own time is
// the host's and is shown apart. Run by hand.
#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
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

// The history: `seconds` of the signal (repeated) pushed in host-sized
// blocks into every session, which is told the host renders offline so that
// the audio thread waits for the analysis rather than drop a block.
void pushHistory(const std::vector<ZorvaSession*>& sessions, const std::vector<float>& signal, double seconds) {
    constexpr int blockFrames = 512;
    const int signalFrames = int(signal.size() / 2);
    for (ZorvaSession* session : sessions) zorva_session_set_non_realtime(session, 1);
    const auto total = std::int64_t(seconds * 48000.0);
    int at = 0;
    for (std::int64_t done = 0; done + blockFrames <= total; done += blockFrames) {
        if (at + blockFrames > signalFrames) at = 0;
        for (ZorvaSession* session : sessions)
            zorva_session_push_audio(session, signal.data() + std::size_t(at) * 2, blockFrames, 2, 48000.0);
        at += blockFrames;
    }
    for (ZorvaSession* session : sessions) {
        session->session->source()->flush();
        zorva_session_set_non_realtime(session, 0);
    }
    zorva::Dispatch::waitUntilIdle(600.0);
}

// Time on a CPU (ns) and context switches of every thread of the process,
// the library's own ("zorva.*") and the others apart.
struct ThreadTimes {
    double libraryCpuSeconds = 0;
    long long librarySwitches = 0;
    double otherCpuSeconds = 0;
    long long otherSwitches = 0;
};

ThreadTimes threadTimes() {
    ThreadTimes times;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string task = std::string("/proc/self/task/") + entry->d_name;
            std::string name;
            std::getline(std::ifstream(task + "/comm") >> std::ws, name);
            unsigned long long onCpuNs = 0;
            std::ifstream(task + "/schedstat") >> onCpuNs;
            long long switches = 0;
            std::ifstream status(task + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    switches += std::atoll(line.substr(line.find(':') + 1).c_str());
            }
            const bool library = name.rfind("zorva.", 0) == 0;
            (library ? times.libraryCpuSeconds : times.otherCpuSeconds) += double(onCpuNs) * 1e-9;
            (library ? times.librarySwitches : times.otherSwitches) += switches;
        }
        closedir(dir);
    }
    return times;
}

struct RealTimeCost {
    double libraryCpuPercent = 0;     // of one core
    double switchesPerAudioSecond = 0;
    double pusherCpuPercent = 0;      // the host's audio thread: pushing and waiting
    bool scheduledFifo = false;
    std::uint64_t dropped = 0;
};

// `seconds` of audio at real time: every 512 frames (10.7 ms) one block to
// each session, from one thread that sleeps in between, as an audio thread.
RealTimeCost measureRealTime(const std::vector<ZorvaSession*>& sessions, const std::vector<float>& signal,
                             double seconds) {
    RealTimeCost cost;
    constexpr int blockFrames = 512;
    std::uint64_t droppedBefore = 0;
    for (ZorvaSession* session : sessions) droppedBefore += session->session->source()->droppedBlockCount();
    ThreadTimes before, after;
    double pusherCpu = 0;
    std::thread audio([&] {
        sched_param fifo{};
        fifo.sched_priority = 70;
        cost.scheduledFifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
        pthread_setname_np(pthread_self(), "host.audio");
        const int signalFrames = int(signal.size() / 2);
        const auto blocks = std::int64_t(seconds * 48000.0 / blockFrames);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        timespec cpuStart{}, cpuEnd{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
        before = threadTimes();
        int at = 0;
        for (std::int64_t b = 0; b < blocks; ++b) {
            if (at + blockFrames > signalFrames) at = 0;
            for (ZorvaSession* session : sessions)
                zorva_session_push_audio(session, signal.data() + std::size_t(at) * 2, blockFrames, 2, 48000.0);
            at += blockFrames;
            const long long periodNs = 1'000'000'000LL * blockFrames / 48000;
            next.tv_nsec += long(periodNs);
            while (next.tv_nsec >= 1'000'000'000L) {
                next.tv_nsec -= 1'000'000'000L;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        after = threadTimes();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
        pusherCpu = double(cpuEnd.tv_sec - cpuStart.tv_sec) + 1e-9 * double(cpuEnd.tv_nsec - cpuStart.tv_nsec);
    });
    audio.join();
    cost.libraryCpuPercent = 100.0 * (after.libraryCpuSeconds - before.libraryCpuSeconds) / seconds;
    cost.switchesPerAudioSecond = double(after.librarySwitches - before.librarySwitches) / seconds;
    cost.pusherCpuPercent = 100.0 * pusherCpu / seconds;
    std::uint64_t droppedAfter = 0;
    for (ZorvaSession* session : sessions) droppedAfter += session->session->source()->droppedBlockCount();
    cost.dropped = droppedAfter - droppedBefore;
    return cost;
}

struct Options {
    std::vector<int> counts{1, 10, 100};
    std::vector<double> minutes{10, 120};
    double realtimeSeconds = 10.0;
    bool view = false;
};

template <class T, class Parse>
bool parseList(const char* text, std::vector<T>& out, Parse parse) {
    out.clear();
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        const T value = parse(item);
        if (!(value > 0)) return false;
        out.push_back(value);
    }
    return !out.empty();
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--view") {
            options.view = true;
        } else if (arg == "--counts" && i + 1 < argc) {
            if (!parseList(argv[++i], options.counts, [](const std::string& s) { return std::atoi(s.c_str()); }))
                return false;
        } else if (arg == "--minutes" && i + 1 < argc) {
            if (!parseList(argv[++i], options.minutes, [](const std::string& s) { return std::atof(s.c_str()); }))
                return false;
        } else if (arg == "--realtime" && i + 1 < argc) {
            options.realtimeSeconds = std::atof(argv[++i]);
            if (!(options.realtimeSeconds >= 0.0)) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_ARENA_MAX, 1);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--counts 1,10,100] [--minutes 10,120] [--realtime S] [--view]\n", argv[0]);
        return 2;
    }
    // A minute of signal, repeated for longer histories.
    const std::vector<float> signal = makeSignal(int(60.0 * 48000.0));

    // One session made, fed and destroyed first: what every process pays
    // once (FFTW's planner, fonts, the dispatch threads) is not counted
    // against the sessions.
    {
        ZorvaSession* warmup = zorva_session_create();
        if (options.view && !zorva_session_make_view(warmup)) {
            std::fprintf(stderr, "no X display for --view\n");
            return 1;
        }
        pushHistory({warmup}, signal, 1.0);
        zorva_session_destroy(warmup);
        zorva::Dispatch::waitUntilIdle(60.0);
        malloc_trim(0);
    }

    std::printf("%-9s %8s %8s %8s %10s %12s %10s %12s %10s | %9s %10s %9s %8s\n", "sessions", "minutes", "threads",
                "library", "heap MiB", "KiB/session", "RSS MiB", "KiB/session", "history", "lib CPU %", "switches/s",
                "push CPU%", "dropped");
    const Threads idleThreads = countThreads();
    std::printf("%-9d %8s %8d %8d\n", 0, "-", idleThreads.total, idleThreads.library);
    for (int count : options.counts) {
        for (double minutes : options.minutes) {
            malloc_trim(0);
            const double heapBefore = heapInUseMiB();
            const double residentBefore = residentMiB();
            std::vector<ZorvaSession*> sessions;
            for (int i = 0; i < count; ++i) {
                sessions.push_back(zorva_session_create());
                if (options.view) zorva_session_make_view(sessions.back());
            }
            pushHistory(sessions, signal, minutes * 60.0);
            const Threads threads = countThreads();
            const double heap = heapInUseMiB() - heapBefore;
            const double resident = residentMiB() - residentBefore;
            const History history = historyOf(sessions.front());
            std::printf("%-9d %8.0f %8d %8d %10.1f %12.0f %10.1f %12.0f %5.0fs/%zut", count, minutes, threads.total,
                        threads.library, heap, heap * 1024.0 / count, resident, resident * 1024.0 / count,
                        history.seconds, history.tiles);
            if (options.realtimeSeconds > 0) {
                const RealTimeCost cost = measureRealTime(sessions, signal, options.realtimeSeconds);
                std::printf(" | %9.2f %10.0f %9.2f %8llu%s", cost.libraryCpuPercent, cost.switchesPerAudioSecond,
                            cost.pusherCpuPercent, static_cast<unsigned long long>(cost.dropped),
                            cost.scheduledFifo ? "" : " (pusher not SCHED_FIFO)");
            }
            std::printf("\n");
            std::fflush(stdout);
            for (ZorvaSession* session : sessions) zorva_session_destroy(session);
            zorva::Dispatch::waitUntilIdle(60.0);
        }
    }
    return 0;
}
