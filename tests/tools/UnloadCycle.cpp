// Loads the shared library the way a host loads a plug-in's, uses it, and
// unloads it again, over and over, checking after every unload that nothing
// of the library is left in the process.
//
//   zorva_test_unload_cycle LIBRARY [options]
//     --cycles N      load/unload cycles (default 100)
//     --sessions N    sessions per cycle (default 2)
//     --seconds S     audio pushed into each session at once before it is
//                     destroyed, in seconds at 48 kHz (default 4): a backlog
//                     of loudness, tile and spectrum work is still queued at
//                     the unload (a session's hand-over buffer takes about a
//                     second at a time and refuses the rest, as from a host
//                     that outruns the analysis)
//     --view          each session makes a view (needs an X display) before
//                     the audio is pushed, and still holds it when it is
//                     destroyed
//     --embed         as --view, and each view's window sits in a window of
//                     this program's own (as in an editor) through the
//                     destroy and the unload; after the unload the window
//                     must be gone with the library's X connection
//     --warmup N      cycles before the descriptor and memory baselines are
//                     taken (default 3): the first loads bring in libraries
//                     that stay (glib, fontconfig) with their one-time state
//     --max-heap-growth BYTES
//                     fail when the heap in use grew by more than this per
//                     cycle after the warm-up (default: no limit); the
//                     growth is taken between the lowest figures of the
//                     first and of the last ten cycles measured
//
// After each dlclose: the library's loaded segments must no longer be mapped
// (/proc/self/maps at the addresses they had, and dlopen with RTLD_NOLOAD
// finds nothing), no memory it shared with the X server may still be mapped,
// no thread named "zorva.*" may
// be left (/proc/self/task), and the count of open descriptors must be what it
// was after the warm-up. Prints a summary line with the descriptors and the
// heap in use (mallinfo2) per cycle; exit 0 when every check held, 1 when one
// failed (with the reason), 2 on bad arguments. A crash while the library is
// unloaded (code of ours still running) shows as the signal that kills the
// process.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ZorvaSession;
using ResizeCallback = void (*)(void*, double);

// The session interface, resolved by name from the loaded library.
struct Api {
    ZorvaSession* (*create)() = nullptr;
    void (*destroy)(ZorvaSession*) = nullptr;
    void* (*makeView)(ZorvaSession*) = nullptr;
    void (*pushAudio)(ZorvaSession*, const float*, std::int32_t, std::int32_t, double) = nullptr;
    void (*resetLoudness)(ZorvaSession*) = nullptr;
    void (*resetRestart)(ZorvaSession*) = nullptr;
    std::uint8_t* (*copyState)(ZorvaSession*, std::int32_t*) = nullptr;
    void (*setState)(ZorvaSession*, const std::uint8_t*, std::int32_t) = nullptr;
    double (*getScale)(ZorvaSession*) = nullptr;
    void (*setResizeHandler)(ZorvaSession*, void*, ResizeCallback) = nullptr;
    void (*free)(void*) = nullptr;
};

template <class F>
bool resolve(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    if (!function) std::fprintf(stderr, "unload-cycle: %s not found in the library\n", name);
    return function != nullptr;
}

bool resolveAll(void* library, Api& api) {
    return resolve(library, "zorva_session_create", api.create) &&
           resolve(library, "zorva_session_destroy", api.destroy) &&
           resolve(library, "zorva_session_make_view", api.makeView) &&
           resolve(library, "zorva_session_push_audio", api.pushAudio) &&
           resolve(library, "zorva_session_reset_loudness", api.resetLoudness) &&
           resolve(library, "zorva_session_reset_restart", api.resetRestart) &&
           resolve(library, "zorva_session_copy_state", api.copyState) &&
           resolve(library, "zorva_session_set_state", api.setState) &&
           resolve(library, "zorva_session_get_scale", api.getScale) &&
           resolve(library, "zorva_session_set_resize_handler", api.setResizeHandler) &&
           resolve(library, "zorva_free", api.free);
}

// The resize handler lives in this program, so it survives the unload.
void ignoreResize(void*, double) {}

struct Options {
    std::string library;
    int cycles = 100;
    int sessions = 2;
    double seconds = 4.0;
    bool view = false;
    bool embed = false;
    int warmup = 3;
    long long maxHeapGrowthBytes = -1;
};

int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count - 1;  // the directory's own descriptor
}

// Threads whose name starts with "zorva." (the library names all of its own).
std::vector<std::string> libraryThreads() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("zorva.", 0) == 0) names.push_back(name + " (" + entry->d_name + ")");
        }
        closedir(dir);
    }
    return names;
}

// The address ranges the loader mapped the library's segments to, page
// aligned; empty when the library is not loaded.
struct AddressRange {
    std::uintptr_t begin = 0, end = 0;
};
std::vector<AddressRange> loadedSegmentsOf(const std::string& path) {
    struct Search {
        const std::string* path;
        std::vector<AddressRange> ranges;
    } search{&path, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& search = *static_cast<Search*>(data);
            if (!info->dlpi_name || *search.path != info->dlpi_name) return 0;
            const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD) continue;
                const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
                search.ranges.push_back({begin & ~(page - 1), (begin + header.p_memsz + page - 1) & ~(page - 1)});
            }
            return 1;
        },
        &search);
    return search.ranges;
}

// Lines of /proc/self/maps that map the library's file inside one of the
// given ranges. A mapping of the file elsewhere is not the library: the
// sanitizers' symbolizers map a module's debug sections to read them, and
// keep them after the module is gone.
std::vector<std::string> mappingsOf(const std::string& path, const std::vector<AddressRange>& ranges) {
    std::vector<std::string> lines;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(path) == std::string::npos) continue;
        unsigned long long begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &begin, &end) != 2) continue;
        for (const AddressRange& range : ranges)
            if (begin < range.end && range.begin < end) {
                lines.push_back(line);
                break;
            }
    }
    return lines;
}

// Lines of /proc/self/maps that map memory the library shared with the X
// server (its windows' back buffers, memory files named "zorva-…") or any
// System V segment: every one must go with the window that used it.
std::vector<std::string> sharedMemoryMappings() {
    std::vector<std::string> lines;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/memfd:zorva-") != std::string::npos || line.find("/SYSV") != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::size_t heapInUseBytes() { return mallinfo2().uordblks; }

long long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A stereo signal with content across the spectrum and a level that moves, so
// that every analyser has work: two tones and a little noise.
std::vector<float> makeSignal(int frames) {
    std::vector<float> samples(std::size_t(frames) * 2);
    std::uint32_t noise = 12345;
    for (int i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float n = float(int(noise >> 9) - (1 << 22)) / float(1 << 23);
        const float t = float(i) / 48000.0f;
        const float envelope = 0.25f + 0.2f * std::sin(6.2831853f * 0.5f * t);
        samples[std::size_t(i) * 2] = envelope * std::sin(6.2831853f * 997.0f * t) + 0.05f * n;
        samples[std::size_t(i) * 2 + 1] = envelope * std::sin(6.2831853f * 3001.0f * t) - 0.05f * n;
    }
    return samples;
}

// The program's own X connection, standing for the editor that embeds a view:
// one parent window per view, kept through the destroy and the unload.
class Embedder {
public:
    ~Embedder() {
        if (c_) xcb_disconnect(c_);
    }
    bool connect() {
        int screenNumber = 0;
        c_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(c_)) return false;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        screen_ = it.data;
        return screen_ != nullptr;
    }
    // Reparents the view into a new mapped parent window, as an embedder
    // does, and waits until the server has done it.
    bool embed(xcb_window_t view) {
        const xcb_window_t parent = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, parent, screen_->root, 0, 0, 1000, 720, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        xcb_map_window(c_, parent);
        xcb_reparent_window(c_, view, parent, 0, 0);
        xcb_map_window(c_, view);
        parents_.push_back(parent);
        sync();
        auto* reply = xcb_query_tree_reply(c_, xcb_query_tree(c_, view), nullptr);
        const bool inside = reply && reply->parent == parent;
        std::free(reply);
        return inside;
    }
    bool exists(xcb_window_t window) {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        std::free(reply);
        return reply != nullptr;
    }
    void destroyParents() {
        if (!c_) return;
        for (xcb_window_t parent : parents_) xcb_destroy_window(c_, parent);
        parents_.clear();
        sync();
        // Errors of the existence checks arrive as events: nobody reads them.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::vector<xcb_window_t> parents_;
};

bool fail(int cycle, const std::string& what) {
    std::fprintf(stderr, "unload-cycle: cycle %d: %s\n", cycle, what.c_str());
    return false;
}

// One load, use and unload. False (with the reason on stderr) when a check
// failed.
bool runCycle(const Options& options, const std::vector<float>& signal, Embedder& embedder, int cycle) {
    void* library = dlopen(options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return fail(cycle, std::string("dlopen failed: ") + dlerror());
    Api api;
    if (!resolveAll(library, api)) return fail(cycle, "the session interface is incomplete");

    std::vector<ZorvaSession*> sessions;
    for (int i = 0; i < options.sessions; ++i) {
        ZorvaSession* session = api.create();
        if (!session) return fail(cycle, "zorva_session_create returned null");
        sessions.push_back(session);
    }
    // A view made early, before any audio, as an editor opened at once.
    std::vector<xcb_window_t> views;
    if (options.view) {
        for (ZorvaSession* session : sessions) {
            api.setResizeHandler(session, nullptr, ignoreResize);
            api.getScale(session);
            void* view = api.makeView(session);
            if (!view) return fail(cycle, "zorva_session_make_view returned null (no display?)");
            views.push_back(xcb_window_t(reinterpret_cast<std::uintptr_t>(view)));
        }
    }
    if (options.embed) {
        for (xcb_window_t view : views) {
            if (!embedder.embed(view)) return fail(cycle, "cannot embed the view's window");
        }
    }

    // The backlog: pushes are quick, the analysis they queue is not.
    constexpr int blockFrames = 512;
    const int totalFrames = int(signal.size() / 2);
    for (int offset = 0; offset + blockFrames <= totalFrames; offset += blockFrames) {
        for (ZorvaSession* session : sessions)
            api.pushAudio(session, signal.data() + std::size_t(offset) * 2, blockFrames, 2, 48000.0);
        if (offset == totalFrames / 2)
            for (ZorvaSession* session : sessions) api.resetRestart(session);
    }

    // State round trip; the settings update it queues on the main loop holds
    // the session past its destroy call.
    for (ZorvaSession* session : sessions) {
        std::int32_t length = 0;
        std::uint8_t* state = api.copyState(session, &length);
        if (!state || length <= 0) return fail(cycle, "zorva_session_copy_state failed");
        api.setState(session, state, length);
        api.free(state);
    }
    for (ZorvaSession* session : sessions) {
        api.setResizeHandler(session, nullptr, nullptr);
        api.destroy(session);
    }

    const std::vector<AddressRange> segments = loadedSegmentsOf(options.library);
    if (segments.empty()) return fail(cycle, "the loader does not list the library it loaded");
    if (dlclose(library) != 0) return fail(cycle, std::string("dlclose failed: ") + dlerror());

    if (const auto maps = mappingsOf(options.library, segments); !maps.empty())
        return fail(cycle, "the library is still mapped after dlclose: " + maps.front());
    if (const auto shared = sharedMemoryMappings(); !shared.empty())
        return fail(cycle, "memory shared with the X server is still mapped after dlclose: " + shared.front());
    if (void* still = dlopen(options.library.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        return fail(cycle, "the library is still loaded after dlclose");
    }
    // A joined thread can still be listed for a moment: the kernel wakes the
    // joiner before it has taken the thread's entry away.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto threads = libraryThreads();
    while (!threads.empty() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        threads = libraryThreads();
    }
    if (!threads.empty()) return fail(cycle, "a thread of the library is left: " + threads.front());
    for (xcb_window_t view : views)
        if (embedder.exists(view)) return fail(cycle, "a view's window outlived the library");
    embedder.destroyParents();
    return true;
}

bool parse(int argc, char** argv, Options& options) {
    if (argc < 2) return false;
    options.library = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "unload-cycle: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--view") {
            options.view = true;
        } else if (arg == "--embed") {
            options.view = options.embed = true;
        } else if (arg == "--cycles" || arg == "--sessions" || arg == "--warmup") {
            const char* value = next(arg.c_str());
            if (!value) return false;
            const int n = std::atoi(value);
            if (n < 0) return false;
            (arg == "--cycles" ? options.cycles : arg == "--sessions" ? options.sessions : options.warmup) = n;
        } else if (arg == "--seconds") {
            const char* value = next("--seconds");
            if (!value) return false;
            options.seconds = std::atof(value);
            if (!(options.seconds >= 0.0)) return false;
        } else if (arg == "--max-heap-growth") {
            const char* value = next("--max-heap-growth");
            if (!value) return false;
            options.maxHeapGrowthBytes = std::atoll(value);
        } else {
            std::fprintf(stderr, "unload-cycle: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    // Relative paths would not match the absolute names in /proc/self/maps.
    char resolved[PATH_MAX];
    if (!realpath(options.library.c_str(), resolved)) {
        std::fprintf(stderr, "unload-cycle: %s does not exist\n", options.library.c_str());
        return false;
    }
    options.library = resolved;
    return options.cycles > options.warmup || options.cycles > 0;
}

}  // namespace

int main(int argc, char** argv) {
    // One malloc arena, before any thread exists: mallinfo2 reports the main
    // arena only, and the library's threads would otherwise allocate in
    // arenas of their own.
    mallopt(M_ARENA_MAX, 1);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s LIBRARY [--cycles N] [--sessions N] [--seconds S] [--view | --embed]\n"
                     "       [--warmup N] [--max-heap-growth BYTES]\n",
                     argv[0]);
        return 2;
    }
    const std::vector<float> signal = makeSignal(int(options.seconds * 48000.0));
    // Connected before the baselines, and kept for the whole run.
    Embedder embedder;
    if (options.view && !embedder.connect()) {
        std::fprintf(stderr, "unload-cycle: cannot open the X display\n");
        return 1;
    }

    const int warmup = std::max(0, std::min(options.warmup, options.cycles - 1));
    int baselineDescriptors = -1;
    std::vector<double> heapAfterCycle;  // bytes in use after each cycle past the warm-up
    std::vector<long long> residentAfterCycle;
    for (int cycle = 0; cycle < options.cycles; ++cycle) {
        if (!runCycle(options, signal, embedder, cycle)) return 1;
        if (cycle + 1 < warmup) continue;
        if (baselineDescriptors < 0) {
            baselineDescriptors = openDescriptors();
        } else if (openDescriptors() != baselineDescriptors) {
            std::fprintf(stderr, "unload-cycle: cycle %d: %d descriptors open, %d after the warm-up\n", cycle,
                         openDescriptors(), baselineDescriptors);
            return 1;
        }
        heapAfterCycle.push_back(double(heapInUseBytes()));
        residentAfterCycle.push_back(residentKiB());
    }
    // Growth per cycle from the lowest figure of the first cycles measured to
    // the lowest of the last ones: a leak moves every cycle's figure up, while
    // caches of the libraries that stay loaded only add a spike now and then.
    auto growthPerCycle = [](const auto& series) {
        const std::size_t n = series.size();
        const std::size_t window = std::max<std::size_t>(1, std::min<std::size_t>(10, n / 3));
        if (n < 2 * window) return 0.0;
        const double first = double(*std::min_element(series.begin(), series.begin() + std::ptrdiff_t(window)));
        const double last = double(*std::min_element(series.end() - std::ptrdiff_t(window), series.end()));
        return (last - first) / double(n - window);
    };
    // A library that stays loaded may also set up a cache of its own once, at
    // whichever cycle first needs it (a step of some hundred kilobytes that
    // then stays): that moves one cycle's figure, not every one. The median
    // of the steps from cycle to cycle ignores it, while a leak moves the
    // median as much as the window figure; the lower of the two is reported.
    auto medianStep = [](const auto& series) {
        if (series.size() < 2) return 0.0;
        std::vector<double> steps;
        for (std::size_t i = 1; i < series.size(); ++i) steps.push_back(double(series[i]) - double(series[i - 1]));
        std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
        return steps[steps.size() / 2];
    };
    const double heapPerCycle = std::min(growthPerCycle(heapAfterCycle), medianStep(heapAfterCycle));
    const double residentPerCycle = growthPerCycle(residentAfterCycle);
    std::printf("unload-cycle: %d cycles, %d sessions each%s: descriptors %d (flat), heap in use %+.0f bytes per cycle, "
                "resident %+.1f KiB per cycle\n",
                options.cycles, options.sessions, options.embed ? ", views embedded" : options.view ? ", views" : "",
                openDescriptors(), heapPerCycle, residentPerCycle);
    if (options.maxHeapGrowthBytes >= 0 && heapPerCycle > double(options.maxHeapGrowthBytes)) {
        std::fprintf(stderr, "unload-cycle: the heap grew by %.0f bytes per cycle (limit %lld)\n", heapPerCycle,
                     options.maxHeapGrowthBytes);
        return 1;
    }
    return 0;
}
