#include "core/MacStreamDiscovery.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "core/MacStreamReceiver.h"
#include "platform/Dispatch.h"

extern char** environ;

namespace zorva {
namespace {

using namespace std::chrono_literals;
constexpr double kTimeout = 10.0;  // seconds; mDNS announcements take about one

using test::onMain;

template <class F>
bool eventually(F condition, double timeoutSeconds = kTimeout) {
    return test::eventually(condition, timeoutSeconds);
}

std::vector<std::string> names(const std::vector<DiscoveredService>& services) {
    std::vector<std::string> result;
    for (const auto& s : services) result.push_back(s.displayName);
    return result;
}

// --- The list order and the result values, without a daemon ---

TEST(MacStreamDiscoveryTest, ServicesSortByNameIgnoringCaseAndKeepTheirOrderOtherwise) {
    std::vector<DiscoveredService> services;
    for (const char* name : {"studio", "Zeta", "alpha", "Studio", "Ärger", "beta", "STUDIO"})
        services.emplace_back(NetworkEndpoint::service(name, "_zorvane._tcp", "local", 2));
    MacStreamDiscovery::sortServices(services);
    EXPECT_EQ(names(services), (std::vector<std::string>{"alpha", "beta", "studio", "Studio", "STUDIO", "Zeta", "Ärger"}));

    EXPECT_LT(MacStreamDiscovery::compareCaseInsensitive("Äa", "äb"), 0);
    EXPECT_EQ(MacStreamDiscovery::compareCaseInsensitive("ÉCOUTE", "écoute"), 0);
    EXPECT_EQ(MacStreamDiscovery::compareCaseInsensitive("Студия", "СТУДИЯ"), 0);
    EXPECT_LT(MacStreamDiscovery::compareCaseInsensitive("abc", "ABCD"), 0);
    EXPECT_EQ(MacStreamDiscovery::compareCaseInsensitive("bad\xFF", "BAD\xFF"), 0);  // not UTF-8: compared bytewise
}

TEST(MacStreamDiscoveryTest, EntriesComeFromTheirEndpoint) {
    const DiscoveredService onTwo(NetworkEndpoint::service("Desk", "_zorvane._tcp", "local", 2));
    const DiscoveredService onThree(NetworkEndpoint::service("Desk", "_zorvane._tcp", "local", 3));
    EXPECT_EQ(onTwo.displayName, "Desk");
    EXPECT_EQ(onTwo.id, onTwo.endpoint.description());
    EXPECT_EQ(onTwo.displayName, onThree.displayName);
    EXPECT_NE(onTwo.id, onThree.id);  // one sender seen on two interfaces: two entries
    EXPECT_NE(onTwo, onThree);
    EXPECT_NE(std::hash<DiscoveredService>{}(onTwo), std::hash<DiscoveredService>{}(onThree));

    const DiscoveredService any(NetworkEndpoint::service("Desk", "_zorvane._tcp", "local"));
    EXPECT_EQ(any.id, "Desk._zorvane._tcp.local");

    const DiscoveredService direct(NetworkEndpoint::hostPort("192.0.2.7", 5000));
    EXPECT_EQ(direct.id, "192.0.2.7:5000");
    EXPECT_EQ(direct.displayName, direct.id);
    EXPECT_EQ(DiscoveredService(NetworkEndpoint::hostPort("fe80::1%2", 80)).id, "[fe80::1%2]:80");
}

TEST(MacStreamDiscoveryTest, StopWithoutStartReportsNothing) {
    auto discovery = MacStreamDiscovery::create();
    int changes = 0;
    Dispatch::main().sync([&] {
        auto subscription = discovery->objectWillChange.subscribe([&] { ++changes; });
        discovery->stop();
        EXPECT_TRUE(discovery->services.get().empty());
        EXPECT_FALSE(discovery->isScanning.get());
        EXPECT_FALSE(discovery->lastError.get());
        discovery.reset();
    });
    EXPECT_EQ(changes, 2);  // services and isScanning assigned, nothing else
}

// --- A real DNS-SD daemon, confined to a network namespace of the test ---
//
// The daemon runs inside a namespace made for this test, on one end of a veth
// pair (allow-interfaces names it, IPv6 off), with its own D-Bus system bus on
// a private socket, so nothing is announced on the machine's own interfaces
// and no system service is touched. Clients outside the namespace (this test,
// avahi-publish) reach the daemon through that bus; a sender inside the
// namespace is reached over the veth pair, in a documentation subnet.

struct Process {
    pid_t pid = -1;
    int outFd = -1;  // its standard output, when captured
    std::string output;

    // Reads until the output holds `text` (bounded).
    bool waitForOutput(const std::string& text, double timeoutSeconds = kTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || outFd < 0) return false;
            pollfd pfd{outFd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(outFd, chunk, sizeof chunk);
            if (n <= 0) return output.find(text) != std::string::npos;
            output.append(chunk, std::size_t(n));
        }
        return true;
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 200; ++i) {
                int status;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                int status;
                waitpid(pid, &status, 0);
            }
        }
        pid = -1;
        if (outFd >= 0) close(outFd);
        outFd = -1;
    }
    ~Process() { stop(); }
};

// Starts args[0] with its output (stdout and stderr) captured, or with
// stdout appended to a file.
bool start(Process& process, const std::vector<std::string>& args, const std::string& stdoutFile = {}) {
    process.stop();
    process.output.clear();
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFile.empty()) {
        if (pipe(pipeFds) != 0) return false;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&process.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (rc != 0) {
        process.pid = -1;
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        return false;
    }
    process.outFd = pipeFds[0];
    return true;
}

// Runs a command to completion; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
    Process process;
    if (!start(process, args, "/dev/null")) return false;
    int status = 0;
    const pid_t pid = process.pid;
    process.pid = -1;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits (bounded) until a file holds `text`.
bool waitForFileText(const std::string& path, const std::string& text, double timeoutSeconds = kTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        std::ifstream file(path);
        std::stringstream content;
        content << file.rdbuf();
        if (content.str().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The full path of a system tool, which may live outside a test's PATH.
std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

class DnsSdNamespace {
public:
    // Builds everything, or leaves `skipReason` saying why it could not.
    void setUp() {
        if (geteuid() != 0) {
            skipReason = "needs root to create a network namespace";
            return;
        }
        for (const char* name : {"ip", "avahi-daemon", "dbus-daemon", "avahi-publish"}) {
            if (tool(name).empty()) {
                skipReason = std::string(name) + " is not installed (tools/install-deps)";
                return;
            }
        }
        ip = tool("ip");
        const std::string id = std::to_string(getpid());
        ns = "zvdisc" + id;
        outer = "zvd" + id + "o";
        inner = "zvd" + id + "i";
        // A /30 of the documentation range TEST-NET-2, picked by process id.
        const int block = int(getpid() % 64) * 4;
        outerAddress = "198.51.100." + std::to_string(block + 1);
        innerAddress = "198.51.100." + std::to_string(block + 2);

        // One folder per process, the same every time the suite is set up:
        // the private bus's socket lives in it, and D-Bus reads the bus
        // address only once per process.
        dir = "/tmp/zvdisc." + id;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        if (!std::filesystem::create_directory(dir, ignored)) {
            skipReason = "cannot make a temporary directory";
            dir.clear();
            return;
        }
        chmod(dir.c_str(), 0755);

        if (!run({ip, "netns", "add", ns})) {
            skipReason = "cannot create a network namespace (ip netns add)";
            ns.clear();
            return;
        }
        const bool linked =
            run({ip, "link", "add", outer, "type", "veth", "peer", "name", inner}) &&
            run({"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/" + outer + "/disable_ipv6"}) &&
            run({ip, "link", "set", inner, "netns", ns}) &&
            run({ip, "addr", "add", outerAddress + "/30", "dev", outer}) && run({ip, "link", "set", outer, "up"}) &&
            run({ip, "netns", "exec", ns, "/bin/sh", "-c",
                 "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
                 "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6"}) &&
            run({ip, "netns", "exec", ns, ip, "addr", "add", innerAddress + "/30", "dev", inner}) &&
            run({ip, "netns", "exec", ns, ip, "link", "set", inner, "up"}) &&
            run({ip, "netns", "exec", ns, ip, "link", "set", "lo", "up"});
        if (!linked) {
            skipReason = "cannot set up the veth pair in the namespace";
            return;
        }

        // A private system bus: the daemon and every client of this test
        // find it through DBUS_SYSTEM_BUS_ADDRESS.
        busAddress = "unix:path=" + dir + "/system_bus_socket";
        if (!start(bus, {tool("dbus-daemon"), "--config-file=/usr/share/dbus-1/system.conf", "--address=" + busAddress,
                         "--nopidfile", "--nofork", "--print-address=1"}) ||
            !bus.waitForOutput("unix:path=")) {
            skipReason = "cannot start a D-Bus system bus";
            return;
        }
        const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (previous) previousBusAddress = previous;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);

        std::ofstream(dir + "/avahi-daemon.conf") << "[server]\n"
                                                     "host-name=zvdisc"
                                                  << id
                                                  << "\n"
                                                     "use-ipv4=yes\n"
                                                     "use-ipv6=no\n"
                                                     "allow-interfaces="
                                                  << inner
                                                  << "\n"
                                                     "enable-dbus=yes\n"
                                                     "ratelimit-interval-usec=1000000\n"
                                                     "ratelimit-burst=1000\n"
                                                     "[wide-area]\n"
                                                     "enable-wide-area=no\n"
                                                     "[publish]\n"
                                                     "publish-hinfo=no\n"
                                                     "publish-workstation=no\n";
        if (!startDaemon()) skipReason = "cannot start avahi-daemon in the namespace";
    }

    // The daemon keeps its pid file under /run: it gets a /run of its own in
    // the namespace's mount namespace, so it never meets another daemon's.
    // Its log goes to a file, which nothing has to keep reading.
    bool startDaemon() {
        const std::string log = dir + "/avahi-" + std::to_string(++daemonStarts) + ".log";
        if (!start(daemon,
                   {ip, "netns", "exec", ns, "sh", "-c",
                    "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec " + tool("avahi-daemon") + " -f " +
                        dir + "/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title 2>&1"},
                   log))
            return false;
        return waitForFileText(log, "Server startup complete");
    }

    void tearDown() {
        daemon.stop();
        bus.stop();
        if (!ns.empty()) run({ip, "netns", "del", ns});  // takes the veth pair with it
        if (!outer.empty()) run({ip, "link", "del", outer});
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
        if (!busAddress.empty()) {
            if (previousBusAddress.empty()) unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
            else setenv("DBUS_SYSTEM_BUS_ADDRESS", previousBusAddress.c_str(), 1);
        }
    }

    std::string skipReason;
    std::string ip;
    int daemonStarts = 0;
    std::string ns, outer, inner, outerAddress, innerAddress, dir, busAddress, previousBusAddress;
    Process bus;
    Process daemon;
};

class MacStreamDiscoveryDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        env = new DnsSdNamespace;
        env->setUp();
        freshDaemon = true;
    }
    static void TearDownTestSuite() {
        env->tearDown();
        delete env;
        env = nullptr;
    }
    void SetUp() override {
        if (!env->skipReason.empty()) GTEST_SKIP() << "DNS-SD test environment unavailable: " << env->skipReason;
        // A fresh daemon for every test: one that announced, or merely saw,
        // an earlier test's services keeps them in its cache for a while
        // after they are withdrawn, and may report them again.
        if (!freshDaemon) {
            env->daemon.stop();
            ASSERT_TRUE(env->startDaemon());
        }
        freshDaemon = false;
        discovery = MacStreamDiscovery::create();
    }
    void TearDown() override {
        if (discovery) {
            Dispatch::main().sync([&] {
                discovery->stop();
                discovery.reset();
            });
        }
        Dispatch::waitUntilIdle();
    }

    // Announces a service through the daemon until the process is stopped.
    static bool publish(Process& process, const std::string& name, int port) {
        return start(process, {tool("avahi-publish"), "-s", name, "_zorvane._tcp", std::to_string(port)}) &&
               process.waitForOutput("Established under name");
    }
    // Several at once: each announcement takes about a second of probing.
    static bool publishAll(const std::vector<std::pair<Process*, std::string>>& services) {
        int port = 5100;
        for (const auto& [process, name] : services)
            if (!start(*process, {tool("avahi-publish"), "-s", name, "_zorvane._tcp", std::to_string(++port)})) return false;
        for (const auto& [process, name] : services)
            if (!process->waitForOutput("Established under name")) {
                ADD_FAILURE() << name << ": " << process->output;
                return false;
            }
        return true;
    }

    std::vector<std::string> listed() { return onMain([&] { return names(discovery->services.get()); }); }

    static DnsSdNamespace* env;
    static bool freshDaemon;  // the suite's daemon has served no test yet
    std::shared_ptr<MacStreamDiscovery> discovery;
};
DnsSdNamespace* MacStreamDiscoveryDaemonTest::env = nullptr;
bool MacStreamDiscoveryDaemonTest::freshDaemon = false;

TEST_F(MacStreamDiscoveryDaemonTest, ListsSendersSortedAndFollowsTheirComingAndGoing) {
    // DNS-SD names are case-insensitive, so names that differ only in case
    // cannot both be announced; mixed case shows the order instead.
    Process zeta, studio, alpha, beta;
    ASSERT_TRUE(publishAll({{&zeta, "Zeta"}, {&studio, "Studio"}, {&alpha, "alpha"}, {&beta, "beta"}}));

    Dispatch::main().sync([&] {
        discovery->start();
        discovery->start();  // a second start does nothing
    });
    ASSERT_TRUE(eventually([&] { return discovery->services.get().size() == 4; })) << testing::PrintToString(listed());
    EXPECT_EQ(listed(), (std::vector<std::string>{"alpha", "beta", "Studio", "Zeta"}));
    Dispatch::main().sync([&] {
        EXPECT_TRUE(discovery->isScanning.get());
        EXPECT_FALSE(discovery->lastError.get());
        for (const auto& service : discovery->services.get()) {
            EXPECT_TRUE(service.endpoint.isService());
            EXPECT_EQ(service.endpoint.type, "_zorvane._tcp");
            EXPECT_EQ(service.endpoint.domain, "local");
            EXPECT_EQ(service.id, service.endpoint.description());
        }
    });

    zeta.stop();  // withdrawn: the list follows
    EXPECT_TRUE(eventually([&] { return discovery->services.get().size() == 3; }));
    EXPECT_EQ(listed(), (std::vector<std::string>{"alpha", "beta", "Studio"}));

    Dispatch::main().sync([&] { discovery->stop(); });
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(onMain([&] { return discovery->isScanning.get(); }));
    // Nothing the stopped browser had under way brings the list back.
    std::this_thread::sleep_for(200ms);
    Dispatch::waitUntilIdle();
    EXPECT_TRUE(listed().empty());

    Dispatch::main().sync([&] { discovery->start(); });
    EXPECT_TRUE(eventually([&] { return discovery->services.get().size() == 3 && discovery->isScanning.get(); }));
}

#ifdef ZORVA_STREAM_SEND
TEST_F(MacStreamDiscoveryDaemonTest, ReceiverConnectsToADiscoveredSender) {
    // The sender runs inside the namespace; it is reached over the veth pair
    // at the address the daemon resolves its name to.
    Process sender;
    ASSERT_TRUE(start(sender, {env->ip, "netns", "exec", env->ns, ZORVA_STREAM_SEND, "--name", "Namespace Sender", "--tone",
                               "440", "--level", "-10"}));
    ASSERT_TRUE(sender.waitForOutput("announced as Namespace Sender")) << sender.output;

    Dispatch::main().sync([&] { discovery->start(); });
    ASSERT_TRUE(eventually([&] {
        const auto& services = discovery->services.get();
        return std::any_of(services.begin(), services.end(),
                           [](const DiscoveredService& s) { return s.displayName == "Namespace Sender"; });
    }));
    const NetworkEndpoint endpoint = onMain([&] {
        for (const auto& s : discovery->services.get())
            if (s.displayName == "Namespace Sender") return s.endpoint;
        return NetworkEndpoint{};
    });

    auto receiver = MacStreamReceiver::create();
    receiver->connect(endpoint);
    EXPECT_TRUE(eventually([&] {
        return receiver->isConnected.get() && receiver->sourceName.get() == std::optional<std::string>("Namespace Sender") &&
               receiver->sampleRate.get() == 48000.0 && receiver->peakDBL.get() > -10.5f;
    })) << onMain([&] { return receiver->lastError.get().value_or("no error"); });
    EXPECT_TRUE(sender.waitForOutput("receiver connected from " + env->outerAddress));
    receiver->disconnect();
    Dispatch::waitUntilIdle();
    receiver.reset();
}
#endif

TEST_F(MacStreamDiscoveryDaemonTest, ABrowserWhoseDaemonDiesFailsUntilStoppedAndStartedAgain) {
    Process desk;
    ASSERT_TRUE(publish(desk, "Desk", 5010)) << desk.output;
    Dispatch::main().sync([&] { discovery->start(); });
    ASSERT_TRUE(eventually([&] { return discovery->services.get().size() == 1; }));

    env->daemon.stop();
    EXPECT_TRUE(eventually([&] { return discovery->lastError.get().has_value(); }));
    Dispatch::main().sync([&] {
        EXPECT_EQ(*discovery->lastError.get(), "Browser failed: Daemon connection failed");
        EXPECT_FALSE(discovery->isScanning.get());
        EXPECT_EQ(names(discovery->services.get()), std::vector<std::string>{"Desk"});  // the last list is kept
    });

    // Meanwhile a service endpoint cannot be looked up: the receiver waits,
    // retries twice, then gives up.
    auto receiver = MacStreamReceiver::create();
    receiver->connect(NetworkEndpoint::service("Desk", "_zorvane._tcp", "local"));
    EXPECT_TRUE(eventually([&] { return receiver->lastError.get().has_value(); }));
    EXPECT_EQ(onMain([&] { return receiver->lastError.get().value_or(""); }), "Connection timed out: Daemon not running");
    receiver.reset();

    ASSERT_TRUE(env->startDaemon());
    Process again;
    ASSERT_TRUE(publish(again, "Desk Again", 5011)) << again.output;
    Dispatch::main().sync([&] { discovery->start(); });  // still the failed browser: nothing happens
    std::this_thread::sleep_for(300ms);
    Dispatch::waitUntilIdle();
    EXPECT_FALSE(onMain([&] { return discovery->isScanning.get(); }));

    Dispatch::main().sync([&] {
        discovery->stop();
        EXPECT_TRUE(discovery->services.get().empty());
        EXPECT_TRUE(discovery->lastError.get().has_value());  // stop() keeps the error
        discovery->start();
    });
    EXPECT_TRUE(eventually([&] {
        return discovery->isScanning.get() && !discovery->lastError.get() &&
               names(discovery->services.get()) == std::vector<std::string>{"Desk Again"};
    }));
}

TEST_F(MacStreamDiscoveryDaemonTest, ReleasingTheDiscoveryWhileBrowsingCancelsItsBrowser) {
    Process one, two;
    ASSERT_TRUE(publish(one, "One", 5020)) << one.output;
    Dispatch::main().sync([&] { discovery->start(); });
    ASSERT_TRUE(eventually([&] { return discovery->services.get().size() == 1; }));
    std::weak_ptr<MacStreamDiscovery> weak = discovery;
    Dispatch::main().sync([&] { discovery.reset(); });
    EXPECT_TRUE(weak.expired());
    // Results keep changing on the network; nothing is left to receive them.
    ASSERT_TRUE(publish(two, "Two", 5021)) << two.output;
    one.stop();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Dispatch::waitUntilIdle());
}

}  // namespace
}  // namespace zorva
