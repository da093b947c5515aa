// The standalone application as a user runs it, on a JACK server of the
// test's own (jackd with the dummy backend: no sound card), fed by a tone
// client of the test's own.
#include <gtest/gtest.h>

#include <jack/jack.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kRate = 48000.0;
constexpr double kToneHz = 997.0;
constexpr double kToneAmplitude = 0.1;  // −20 dBFS

// Polls `condition` until it holds or `timeout` passes; generous timeouts,
// since CI machines are loaded.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s,
             std::chrono::milliseconds poll = 20ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process with its output in files.
class Child {
public:
    Child(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    bool running() const { return pid_ > 0 && !status_; }
    void signal(int number) const { kill(pid_, number); }
    // The exit status, or none when it neither exited nor was killed by a
    // signal in time.
    std::optional<int> wait(std::chrono::milliseconds timeout = 30s) {
        waitFor([&] {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
            return status_.has_value();
        }, timeout);
        if (!status_) return std::nullopt;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// jackd with the dummy backend under a name no other test uses, found by
// the clients of this process and its children through JACK_DEFAULT_SERVER.
class JackServer {
public:
    JackServer() : name_("zorva-test-" + std::to_string(getpid()) + "-" + std::to_string(counter()++)) {
        // Polling a server that is still starting is expected to fail.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        const fs::path log = fs::temp_directory_path() / (name_ + ".log");
        server_ = std::make_unique<Child>(
            // A loaded machine may run a client late: a long client
            // timeout keeps it from being thrown out.
            std::vector<std::string>{"/usr/bin/jackd", "--no-realtime", "-t", "10000", "-n", name_, "-d", "dummy",
                                     "-r", "48000", "-p", "1024"},
            log, log);
        ready_ = waitFor([&] {
            jack_status_t status{};
            jack_client_t* probe = jack_client_open("zorva probe", JackNoStartServer, &status);
            if (probe == nullptr) return false;
            // Running, not only listening: a client can be started.
            const bool runs = jack_activate(probe) == 0 && jack_deactivate(probe) == 0;
            jack_client_close(probe);
            return runs;
        });
    }
    ~JackServer() {
        server_->signal(SIGTERM);
        if (!server_->wait(20s)) server_->signal(SIGKILL);
    }
    bool ready() const { return ready_; }

private:
    static int& counter() {
        static int next = 0;
        return next;
    }
    std::string name_;
    std::unique_ptr<Child> server_;
    bool ready_ = false;
};

// A steady sine on two output ports; a client of the test's own.
class ToneClient {
public:
    ToneClient() {
        client_ = jack_client_open("zorva tone", JackNoStartServer, &status_);
        if (client_ == nullptr) return;
        for (int c = 0; c < 2; ++c)
            ports_[c] = jack_port_register(client_, c == 0 ? "out_1" : "out_2", JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsOutput, 0);
        jack_set_process_callback(client_, &ToneClient::process, this);
        activateResult_ = jack_activate(client_);
        active_ = activateResult_ == 0;
    }
    std::string why() const {
        return "status " + std::to_string(int(status_)) + ", activate " + std::to_string(activateResult_);
    }
    ~ToneClient() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    bool active() const { return active_; }
    jack_client_t* client() const { return client_; }
    // False until the meter's client is active (its ports exist a moment
    // before it is).
    bool connectTo(const std::string& meterClient) {
        for (int c = 0; c < 2; ++c) {
            const int rc = jack_connect(client_, jack_port_name(ports_[c]),
                                        (meterClient + ":in_" + std::to_string(c + 1)).c_str());
            if (rc != 0 && rc != EEXIST) return false;
        }
        return true;
    }
    bool portExists(const std::string& name) const { return jack_port_by_name(client_, name.c_str()) != nullptr; }
    // The full names of a client's ports with these flags.
    std::vector<std::string> portsOf(const std::string& client, unsigned long flags) const {
        std::vector<std::string> names;
        if (const char** found = jack_get_ports(client_, ("^" + client + ":").c_str(), nullptr, flags)) {
            for (int i = 0; found[i] != nullptr; ++i) names.emplace_back(found[i]);
            jack_free(found);
        }
        return names;
    }
    bool connected(const std::string& source, const std::string& destination) const {
        jack_port_t* port = jack_port_by_name(client_, destination.c_str());
        return port != nullptr && jack_port_connected_to(port, source.c_str());
    }

private:
    static int process(jack_nframes_t frames, void* opaque) {
        auto* self = static_cast<ToneClient*>(opaque);
        auto* left = static_cast<float*>(jack_port_get_buffer(self->ports_[0], frames));
        auto* right = static_cast<float*>(jack_port_get_buffer(self->ports_[1], frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const auto v = float(kToneAmplitude * std::sin(2.0 * M_PI * kToneHz * double(self->frame_++) / kRate));
            left[i] = v;
            right[i] = v;
        }
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {};
    std::int64_t frame_ = 0;  // process thread only
    bool active_ = false;
    jack_status_t status_{};
    int activateResult_ = -1;
};

// The same tone as a file, for zorva-meter analyze.
bool writeToneFile(const fs::path& path, double seconds) {
    SF_INFO info{};
    info.samplerate = int(kRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    std::vector<float> samples;
    const auto frames = std::int64_t(seconds * kRate);
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto v = float(kToneAmplitude * std::sin(2.0 * M_PI * kToneHz * double(i) / kRate));
        samples.push_back(v);
        samples.push_back(v);
    }
    const bool written = sf_writef_float(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && written;
}

std::size_t lineCount(const fs::path& path) {
    const std::string text = readFile(path);
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

class StandaloneTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zorva-standalone-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "config");
        // The settings of a user's own runs are never read or written.
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir);
    }

    std::unique_ptr<Child> meter(std::vector<std::string> args, const std::string& tag = "meter") {
        args.insert(args.begin(), ZORVA_TEST_STANDALONE);
        return std::make_unique<Child>(args, dir / (tag + ".out"), dir / (tag + ".err"));
    }
    std::string out(const std::string& tag = "meter") { return readFile(dir / (tag + ".out")); }
    std::string err(const std::string& tag = "meter") { return readFile(dir / (tag + ".err")); }

    fs::path dir;
};

// The loudness zorva-meter analyze reads in the same tone from a file.
std::optional<double> analyzedLoudness(const fs::path& dir) {
    if (!writeToneFile(dir / "tone.wav", 10.0)) return std::nullopt;
    Child analyze({ZORVA_TEST_METER, "analyze", "--json", (dir / "tone.wav").string()}, dir / "analyze.json",
                  dir / "analyze.err");
    if (analyze.wait() != 0) return std::nullopt;
    const auto report = nlohmann::json::parse(readFile(dir / "analyze.json"));
    return report["files"][0]["integratedLUFS"].get<double>();
}

TEST_F(StandaloneTest, HeadlessReadsToneAsAnalyzeDoesAndEndsCleanlyOnSigint) {
    JackServer server;
    ASSERT_TRUE(server.ready());
    ToneClient tone;
    ASSERT_TRUE(tone.active()) << tone.why();

    auto run = meter({"--no-gui", "--json", "--series", (dir / "rows.csv").string()});
    ASSERT_TRUE(run->started());
    ASSERT_TRUE(waitFor([&] { return tone.portExists("Zorvane Meter:in_2"); })) << err();
    ASSERT_TRUE(waitFor([&] { return tone.connectTo("Zorvane Meter"); }));
    // Four seconds of the tone: the header and 40 rows, written as they come.
    ASSERT_TRUE(waitFor([&] { return lineCount(dir / "rows.csv") >= 41; }, 60s)) << err();
    run->signal(SIGINT);
    ASSERT_EQ(run->wait(), 0) << err();

    const auto expected = analyzedLoudness(dir);
    ASSERT_TRUE(expected);
    const auto report = nlohmann::json::parse(out());
    EXPECT_NEAR(report["integratedLUFS"].get<double>(), *expected, 0.1) << out();
    EXPECT_GE(report["durationSeconds"].get<double>(), 4.0) << out();

    // The rows: the CLI's series, the clock from the connection on (the
    // first row already reads the tone's peak).
    std::istringstream rows(readFile(dir / "rows.csv"));
    std::string line;
    std::getline(rows, line);
    EXPECT_EQ(line, "timeSeconds,momentaryLUFS,shortTermLUFS,integratedLUFS,truePeakDBTP,samplePeakDBFS,rmsDBFS");
    std::getline(rows, line);
    EXPECT_EQ(line.rfind("0.1,", 0), 0u) << line;
    auto fields = [](const std::string& row) {
        std::vector<std::string> out;
        std::istringstream in(row);
        for (std::string field; std::getline(in, field, ',');) out.push_back(field);
        return out;
    };
    const auto first = fields(line);
    ASSERT_EQ(first.size(), 7u) << line;
    EXPECT_NEAR(std::stod(first[5]), -20.0, 0.1) << line;
    std::string last;
    while (std::getline(rows, line)) last = line;
    const auto final = fields(last);
    ASSERT_GE(final.size(), 4u) << last;
    EXPECT_NEAR(std::stod(final[2]), *expected, 0.1) << last;  // short-term
    EXPECT_NEAR(std::stod(final[3]), *expected, 0.1) << last;  // integrated so far
}

TEST_F(StandaloneTest, HeadlessRowsOnStandardOutputReportOnStandardErrorOnSigterm) {
    JackServer server;
    ASSERT_TRUE(server.ready());
    ToneClient tone;
    ASSERT_TRUE(tone.active()) << tone.why();

    auto run = meter({"--no-gui", "--format", "jsonl"});
    ASSERT_TRUE(waitFor([&] { return tone.portExists("Zorvane Meter:in_2"); })) << err();
    ASSERT_TRUE(waitFor([&] { return tone.connectTo("Zorvane Meter"); }));
    ASSERT_TRUE(waitFor([&] { return lineCount(dir / "meter.out") >= 10; }, 60s)) << err();
    run->signal(SIGTERM);
    ASSERT_EQ(run->wait(), 0) << err();

    std::istringstream rows(out());
    std::string line;
    int count = 0;
    while (std::getline(rows, line)) {
        const auto row = nlohmann::json::parse(line);
        EXPECT_NEAR(row["timeSeconds"].get<double>(), 0.1 * ++count, 1e-6) << line;
        EXPECT_TRUE(row.contains("momentaryLUFS")) << line;
    }
    EXPECT_GE(count, 10);
    // The report zorva-meter prints for a file.
    const std::string report = err();
    EXPECT_NE(report.find("live input (JACK: Zorvane Meter)"), std::string::npos) << report;
    EXPECT_NE(report.find("Integrated"), std::string::npos) << report;
    // A −20 dBFS sine in both channels.
    EXPECT_NE(report.find("-20.0 LUFS"), std::string::npos) << report;
}

// A Ctrl-C while the client is still starting ends the run like any other.
TEST_F(StandaloneTest, SignalsWhileStartingEndTheRunCleanly) {
    JackServer server;
    ASSERT_TRUE(server.ready());
    ToneClient probe;
    ASSERT_TRUE(probe.active()) << probe.why();
    auto run = meter({"--no-gui", "--series", (dir / "rows.csv").string()});
    // The ports are there a moment before the client is active.
    ASSERT_TRUE(waitFor([&] { return probe.portExists("Zorvane Meter:in_1"); }, 60s, 0ms)) << err();
    for (int i = 0; i < 200 && run->running() && !probe.connectTo("Zorvane Meter"); ++i) {
        run->signal(SIGINT);
        std::this_thread::sleep_for(100us);
    }
    run->signal(SIGINT);
    EXPECT_EQ(run->wait(), 0) << err();
    EXPECT_NE(out().find("live input (JACK: Zorvane Meter)"), std::string::npos) << err();
}

TEST_F(StandaloneTest, ConnectWiresTheSystemCapturePorts) {
    JackServer server;
    ASSERT_TRUE(server.ready());
    ToneClient probe;  // only to look at the graph
    ASSERT_TRUE(probe.active());
    // Settings that cannot be read are the defaults, not a failure.
    fs::create_directories(dir / "config" / "zorvane-meter");
    std::ofstream(dir / "config" / "zorvane-meter" / "standalone.json") << "{\"inputs\": [[\"sys";
    auto run = meter({"--no-gui", "--connect", "--series", (dir / "rows.jsonl").string()});
    EXPECT_TRUE(waitFor([&] {
        return probe.connected("system:capture_1", "Zorvane Meter:in_1") &&
               probe.connected("system:capture_2", "Zorvane Meter:in_2");
    })) << err();
    // Two inputs and nothing to feed back through.
    EXPECT_EQ(probe.portsOf("Zorvane Meter", JackPortIsInput),
              (std::vector<std::string>{"Zorvane Meter:in_1", "Zorvane Meter:in_2"}));
    EXPECT_TRUE(probe.portsOf("Zorvane Meter", JackPortIsOutput).empty());
    run->signal(SIGINT);
    EXPECT_EQ(run->wait(), 0) << err();
}

TEST_F(StandaloneTest, WithoutAServerSaysSoAndFails) {
    setenv("JACK_DEFAULT_SERVER", ("zorva-test-none-" + std::to_string(getpid())).c_str(), 1);
    for (const auto* mode : {"--no-gui", "--connect"}) {
        auto run = meter({mode}, mode + 2);
        const auto status = run->wait(20s);
        ASSERT_TRUE(status) << mode << ": still running without a server";
        EXPECT_EQ(*status, 1) << mode;
        EXPECT_NE(err(mode + 2).find("no JACK server is running"), std::string::npos) << err(mode + 2);
    }
}

TEST_F(StandaloneTest, WrongCommandLinesAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option"},
        {{"--series", "rows.csv"}, "need --no-gui"},
        {{"--no-gui", "--series", "rows.txt"}, "must end in"},
        {{"--no-gui", "--series", "rows.csv", "--format", "jsonl"}, "contradicts"},
        {{"--no-gui", "--format", "xml"}, "csv or jsonl"},
    };
    for (const auto& c : cases) {
        auto run = meter(c.args);
        EXPECT_EQ(run->wait(20s), 2) << c.args[0];
        EXPECT_NE(err().find(c.says), std::string::npos) << err();
    }
}

// The window: opens on a display, closes cleanly on SIGTERM and remembers
// what fed its inputs for the next run.
TEST_F(StandaloneTest, WindowOpensClosesAndRemembersItsInputs) {
    if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under with-xvfb.sh)";
    JackServer server;
    ASSERT_TRUE(server.ready());
    ToneClient tone;
    ASSERT_TRUE(tone.active()) << tone.why();

    auto windowShown = [&] {
        FILE* tree = popen("xwininfo -root -tree 2>/dev/null", "r");
        if (tree == nullptr) return false;
        std::string text;
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, tree)) text.append(buffer, n);
        pclose(tree);
        return text.find("\"Zorvane Meter\"") != std::string::npos;
    };
    {
        auto run = meter({}, "first");
        ASSERT_TRUE(waitFor([&] { return tone.portExists("Zorvane Meter:in_2"); }, 60s)) << err("first");
        ASSERT_TRUE(waitFor(windowShown, 60s)) << err("first");
        ASSERT_TRUE(waitFor([&] { return tone.connectTo("Zorvane Meter"); }));
        run->signal(SIGTERM);
        ASSERT_EQ(run->wait(), 0) << err("first");
        EXPECT_FALSE(windowShown());
    }
    const std::string settings = readFile(dir / "config" / "zorvane-meter" / "standalone.json");
    EXPECT_NE(settings.find("zorva tone:out_1"), std::string::npos) << settings;
    {
        auto run = meter({}, "second");
        EXPECT_TRUE(waitFor([&] {
            return tone.connected("zorva tone:out_1", "Zorvane Meter:in_1") &&
                   tone.connected("zorva tone:out_2", "Zorvane Meter:in_2");
        }, 60s)) << err("second");
        run->signal(SIGINT);
        EXPECT_EQ(run->wait(), 0) << err("second");
    }
}

}  // namespace
