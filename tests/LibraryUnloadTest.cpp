// The real shared library, loaded by path, used and unloaded again and again
// in a process of its own (zorva_test_unload_cycle), as a host loads and
// unloads the plug-in: sessions with a backlog of queued analysis, state set
// and copied, views made and embedded, then destroy and dlclose at once.
// After every unload the library must be unmapped, with no thread of ours
// left and no descriptor gained; the heap may not grow from cycle to cycle.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "XvfbServer.h"

namespace {

struct RunResult {
    int exitCode = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string output;
};

RunResult runUnloadCycle(const std::string& arguments, const std::string& environment = "") {
    const std::string command = environment + " '" + std::string(ZORVA_UNLOAD_CYCLE) + "' '" +
                                std::string(ZORVA_LIBRARY_FILE) + "' " + arguments + " 2>&1";
    RunResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// What a cycle may leave on the heap, on average once the first cycles are
// past (--warmup): nothing of ours. The allowance is for caches of the
// libraries that stay loaded (Cairo's pattern pools, GLib's slices,
// fontconfig) and for the dynamic loader's own bookkeeping, a few hundred
// bytes a cycle. A session, a view or a library unloaded with its state
// still allocated costs from some ten kilobytes to megabytes.
constexpr const char* heapLimit = " --max-heap-growth 4096";

// Without a display: many cycles, each with a backlog of loudness, tile and
// spectrum work still queued when the sessions and the library go.
TEST(LibraryUnload, UnloadsCleanlyWithWorkQueued) {
    struct Case {
        const char* name;
        std::string arguments;
    };
    const Case cases[] = {
        {"two sessions, backlog", std::string("--cycles 200 --sessions 2 --seconds 1 --warmup 20") + heapLimit},
        {"unused sessions", std::string("--cycles 200 --sessions 3 --seconds 0 --warmup 20") + heapLimit},
        // More pushed than the hand-over takes at once: the rest is refused
        // while the analysis runs. Caches fill over more cycles than are run
        // here, so only unloading and descriptors are checked.
        {"one session, audio refused", "--cycles 30 --sessions 1 --seconds 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No display: sessions must not need one.
        const auto result = runUnloadCycle(c.arguments, "env -u DISPLAY");
        EXPECT_EQ(result.signal, 0) << "crashed:\n" << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
}

class LibraryUnloadWithViews : public zorva::testing::XvfbSuite {};

// With views: the library must still be unloaded (nothing of a view may pin
// it), and a view whose window an embedder still holds at the unload goes
// with the library's X connection.
TEST_F(LibraryUnloadWithViews, UnloadsCleanlyWithViewsOpen) {
    struct Case {
        const char* name;
        const char* arguments;
    };
    const Case cases[] = {
        {"views held by their sessions", "--cycles 40 --sessions 2 --seconds 2 --view --warmup 10"},
        {"views embedded through the unload", "--cycles 40 --sessions 2 --seconds 2 --embed --warmup 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runUnloadCycle(std::string(c.arguments) + heapLimit, "env DISPLAY=" + server->display());
        EXPECT_EQ(result.signal, 0) << "crashed:\n" << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
}

}  // namespace
