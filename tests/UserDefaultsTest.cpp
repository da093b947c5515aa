#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "embedded/Layout/Preferences.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

using namespace zorva;
namespace fs = std::filesystem;

namespace {

struct HelperResult {
    int exitCode = -1;  // 125: the helper could not become the user asked for
    std::string output;
};

// A copy of the helper program that any user can run. Another user may
// not reach the build tree at all (a build under root's home folder, which
// only root may enter), so a helper run as that user is started from a
// folder of its own in the temporary directory, open to everyone; it goes
// when the test program ends.
class HelperForAnyUser {
public:
    static const HelperForAnyUser& instance() {
        static const HelperForAnyUser helper;
        return helper;
    }
    // Empty when no copy could be made.
    const std::string& program() const { return program_; }

private:
    HelperForAnyUser() {
        std::error_code error;
        folder_ = fs::temp_directory_path(error) / ("zorva-prefs-helper-" + std::to_string(::getpid()));
        fs::remove_all(folder_, error);
        if (!fs::create_directory(folder_, error)) return;
        const auto readAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
        const fs::path copy = folder_ / fs::path(ZORVA_PREFS_WRITER).filename();
        fs::permissions(folder_, readAndRun, error);
        if (error || !fs::copy_file(ZORVA_PREFS_WRITER, copy, error)) return;
        fs::permissions(copy, readAndRun, error);
        if (!error) program_ = copy.string();
    }
    ~HelperForAnyUser() {
        std::error_code error;
        if (!folder_.empty()) fs::remove_all(folder_, error);
    }
    fs::path folder_;
    std::string program_;
};

// Starts the helper process (tests/tools/PrefsWriter.cpp) with these
// arguments: standard input from stdinFd and standard output into stdoutFd
// when given, and as user `uid` when given (the tests run as root, whom
// permission bits do not stop), from the copy any user can run.
pid_t spawnHelper(const std::vector<std::string>& args, int stdinFd = -1, int stdoutFd = -1,
                  std::optional<uid_t> uid = std::nullopt) {
    std::vector<std::string> words{uid ? HelperForAnyUser::instance().program() : std::string(ZORVA_PREFS_WRITER)};
    if (words[0].empty()) return -1;
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (stdinFd >= 0) ::dup2(stdinFd, STDIN_FILENO);
        if (stdoutFd >= 0) ::dup2(stdoutFd, STDOUT_FILENO);
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(*uid)) != 0 || ::setuid(*uid) != 0)) ::_exit(125);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int waitForHelper(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HelperResult runHelper(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt) {
    HelperResult result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    const pid_t pid = spawnHelper(args, -1, out[1], uid);
    ::close(out[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, std::size_t(n));
    }
    ::close(out[0]);
    result.exitCode = pid > 0 ? waitForHelper(pid) : -1;
    return result;
}

// Holds the writers' lock of a preferences file, as a writer in another
// process does while it replaces the file.
class HeldWriteLock {
public:
    explicit HeldWriteLock(const fs::path& preferences)
        : fd_(::open((preferences.string() + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    }
    ~HeldWriteLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldWriteLock(const HeldWriteLock&) = delete;
    HeldWriteLock& operator=(const HeldWriteLock&) = delete;
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zorva-prefs-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "zorvane" / "preferences.json";
    }
    void TearDown() override {
        Dispatch::waitUntilIdle();
        fs::remove_all(dir);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    int runWriter(const std::string& key, const std::string& value) { return runWriterOn(file, key, value); }
    static int runWriterOn(const fs::path& path, const std::string& key, const std::string& value) {
        return runHelper({path.string(), key, value}).exitCode;
    }
    static std::set<std::string> entries(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }
    fs::path dir;
    fs::path file;
};

}  // namespace

TEST_F(UserDefaultsTest, MissingKeysAndWrongTypesReadAsDefaults) {
    write(file, R"({"liveLoudnessShowRMS": "yes", "macStream.correlationSmoothingMs": 250})");
    UserDefaults defaults(file);
    struct Case {
        PreferenceKey<bool> key;
        bool expected;
    };
    const Case cases[] = {
        {Preferences::liveLoudnessShowShortTerm, true},
        {Preferences::liveLoudnessShowMomentary, true},
        {Preferences::liveLoudnessShowLongTerm, true},
        {Preferences::liveLoudnessShowRMS, false},  // stored as text: the default
        {Preferences::liveLoudnessShowPeakMarkers, true},
        {Preferences::performanceEcoMode, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Preferences::get(c.key, defaults), c.expected) << c.key.name;
    EXPECT_EQ(Preferences::get(Preferences::spectrumResolution, defaults), "1/3");
    EXPECT_EQ(Preferences::get(Preferences::correlationSmoothingMs, defaults), 250.0);
}

TEST_F(UserDefaultsTest, WritesAtomicallyAndReadsBack) {
    {
        UserDefaults defaults(file);
        EXPECT_TRUE(Preferences::set(Preferences::liveLoudnessShowRMS, true, defaults));
        EXPECT_TRUE(Preferences::set(Preferences::spectrumResolution, "1/12", defaults));
    }
    UserDefaults again(file);
    EXPECT_TRUE(Preferences::get(Preferences::liveLoudnessShowRMS, again));
    EXPECT_EQ(Preferences::get(Preferences::spectrumResolution, again), "1/12");
    // No temporary files are left behind; the writers' lock file stays.
    EXPECT_EQ(entries(file.parent_path()), (std::set<std::string>{"preferences.json", "preferences.json.lock"}));
}

TEST_F(UserDefaultsTest, TwoUsersInOneProcessShareValuesAndAreTold) {
    // Two session instances both use the one shared store.
    UserDefaults& shared = UserDefaults::shared();
    EXPECT_EQ(&shared, &UserDefaults::shared());
    UserDefaults defaults(file);  // stands in for the shared store
    std::vector<std::string> told;
    auto subscription = defaults.observe([&](const std::string& key) { told.push_back(key); });
    Preferences::set(Preferences::liveLoudnessShowRMS, true, defaults);  // instance A
    EXPECT_TRUE(Preferences::get(Preferences::liveLoudnessShowRMS, defaults));  // instance B
    Preferences::set(Preferences::liveLoudnessShowRMS, true, defaults);  // unchanged: not told
    EXPECT_EQ(told, std::vector<std::string>{"liveLoudnessShowRMS"});
}

TEST_F(UserDefaultsTest, SeesAWriteByAnotherProcess) {
    UserDefaults defaults(file);
    EXPECT_FALSE(Preferences::get(Preferences::performanceEcoMode, defaults));
    std::promise<void> told;
    auto future = told.get_future();
    bool once = false;
    auto subscription = defaults.observe([&](const std::string& key) {
        if (key == "performanceEcoMode" && !once) {
            once = true;
            told.set_value();
        }
    });
    ASSERT_TRUE(Dispatch::waitUntilIdle());  // the folder watch is in place
    ASSERT_EQ(runWriter("performanceEcoMode", "true"), 0);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(Preferences::get(Preferences::performanceEcoMode, defaults));
}

TEST_F(UserDefaultsTest, KeepsKeysAnotherProcessWroteWhenWriting) {
    UserDefaults defaults(file);
    Preferences::set(Preferences::liveLoudnessShowRMS, true, defaults);
    ASSERT_EQ(runWriter("spectrumResolution", "\"1/6\""), 0);
    // No watch is running here: the write itself merges what is on disk.
    Preferences::set(Preferences::performanceEcoMode, true, defaults);
    UserDefaults reader(file);
    EXPECT_TRUE(Preferences::get(Preferences::liveLoudnessShowRMS, reader));
    EXPECT_TRUE(Preferences::get(Preferences::performanceEcoMode, reader));
    EXPECT_EQ(Preferences::get(Preferences::spectrumResolution, reader), "1/6");
}

TEST_F(UserDefaultsTest, CorruptedFileReadsAsDefaultsAndIsKeptAside) {
    const std::string garbage = "{\"liveLoudnessShowRMS\": tru";
    // A whole object, then a NUL byte and more: not one JSON value.
    const std::string nulAndJunk = std::string(R"({"liveLoudnessShowRMS":true})") + '\0' + "junk";
    for (const std::string& content : {garbage, std::string("[1,2]"), std::string("\xff\xfe"), nulAndJunk}) {
        SCOPED_TRACE(content);
        write(file, content);
        UserDefaults defaults(file);
        EXPECT_FALSE(Preferences::get(Preferences::liveLoudnessShowRMS, defaults));
        auto aside = defaults.lastKeptAside();
        ASSERT_TRUE(aside);
        EXPECT_EQ(read(*aside), content);  // the user's file is not destroyed
        EXPECT_TRUE(Preferences::set(Preferences::liveLoudnessShowRMS, true, defaults));
        EXPECT_EQ(read(*aside), content);
        fs::remove(*aside);
    }
}

TEST_F(UserDefaultsTest, WritersInSeveralProcessesLoseNoKey) {
    // Three helper processes and this one write different keys at the same
    // time, each key once: a write that replaced the file without the keys
    // another writer had just stored would lose them for good.
    constexpr int kKeysPerWriter = 50;
    const std::vector<std::string> helpers{"a", "b", "c"};
    fs::create_directories(file.parent_path());
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> writers;
    for (const auto& prefix : helpers)
        writers.push_back(spawnHelper({"--keys", std::to_string(kKeysPerWriter), file.string(), prefix}, go[0]));
    ::close(go[0]);
    UserDefaults defaults(file);
    ::close(go[1]);  // every helper starts now
    for (int i = 0; i < kKeysPerWriter; ++i) EXPECT_TRUE(defaults.set("own" + std::to_string(i), i));
    for (pid_t writer : writers) EXPECT_EQ(waitForHelper(writer), 0);

    UserDefaults reader(file);
    std::vector<std::string> lost;
    for (const std::string prefix : {"a", "b", "c", "own"})
        for (int i = 0; i < kKeysPerWriter; ++i)
            if (reader.value(prefix + std::to_string(i)) != json::Json(i)) lost.push_back(prefix + std::to_string(i));
    EXPECT_EQ(lost, std::vector<std::string>{});
}

TEST_F(UserDefaultsTest, AWriteWaitsForAnotherWriterAndKeepsWhatItStored) {
    write(file, R"({"spectrumResolution":"1/6"})");
    UserDefaults defaults(file, /*lockWaitSeconds=*/60);
    std::optional<HeldWriteLock> other(file);
    ASSERT_TRUE(other->locked());
    auto writing = std::async(std::launch::async, [&] { return defaults.set("liveLoudnessShowRMS", true); });
    // It cannot finish while the other writer holds the lock…
    EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // …which stores its own key meanwhile, then lets go.
    write(file, R"({"spectrumResolution":"1/6","performanceEcoMode":true})");
    other.reset();
    EXPECT_TRUE(writing.get());
    UserDefaults reader(file);
    EXPECT_TRUE(Preferences::get(Preferences::liveLoudnessShowRMS, reader));
    EXPECT_TRUE(Preferences::get(Preferences::performanceEcoMode, reader));
    EXPECT_EQ(Preferences::get(Preferences::spectrumResolution, reader), "1/6");
}

TEST_F(UserDefaultsTest, AWriteGivesUpWhenTheLockIsHeldTooLongAndStoresItsValueLater) {
    const std::string content = R"({"spectrumResolution":"1/6"})";
    write(file, content);
    UserDefaults defaults(file, /*lockWaitSeconds=*/0.05);
    {
        HeldWriteLock other(file);
        ASSERT_TRUE(other.locked());
        EXPECT_FALSE(Preferences::set(Preferences::liveLoudnessShowRMS, true, defaults));
        EXPECT_TRUE(Preferences::get(Preferences::liveLoudnessShowRMS, defaults));  // kept in memory
        EXPECT_EQ(read(file), content);
    }
    // The next write stores both changes and keeps what was there.
    EXPECT_TRUE(Preferences::set(Preferences::performanceEcoMode, true, defaults));
    UserDefaults reader(file);
    EXPECT_TRUE(Preferences::get(Preferences::liveLoudnessShowRMS, reader));
    EXPECT_TRUE(Preferences::get(Preferences::performanceEcoMode, reader));
    EXPECT_EQ(Preferences::get(Preferences::spectrumResolution, reader), "1/6");
}

TEST_F(UserDefaultsTest, APathThatIsNotAReadableFileIsLeftAlone) {
    // Both exist and neither reads, whoever asks: a FIFO (opened to be read,
    // it would wait for a writer for ever) and a folder.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        fs::file_type type;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, fs::file_type::fifo},
        {"folder", [](const fs::path& p) { write(p / "kept", "x"); }, fs::file_type::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        c.make(file);
        UserDefaults defaults(file);
        EXPECT_EQ(Preferences::get(Preferences::spectrumResolution, defaults), "1/3");
        EXPECT_FALSE(Preferences::set(Preferences::liveLoudnessShowRMS, true, defaults));  // says it failed
        EXPECT_TRUE(Preferences::get(Preferences::liveLoudnessShowRMS, defaults));  // kept in memory
        EXPECT_FALSE(defaults.lastKeptAside());
        EXPECT_EQ(fs::symlink_status(file).type(), c.type);
        EXPECT_EQ(entries(file.parent_path()), (std::set<std::string>{"preferences.json", "preferences.json.lock"}));
    }
    EXPECT_EQ(read(file / "kept"), "x");
}

TEST_F(UserDefaultsTest, AFileWithoutReadPermissionIsLeftAlone) {
    // Its values differ from the defaults, so a read that got through shows.
    const std::string content = R"({"performanceEcoMode":true})";
    write(file, content);
    fs::permissions(file, fs::perms::owner_write);  // not even its owner may read it
    // Permission bits do not stop root: as root, the helper process that
    // uses the file runs as the unprivileged user "nobody", from a copy
    // outside the build tree, with the file's folder open to it (so that it
    // could move the file or write over it) and the folder above it passable.
    std::optional<uid_t> user;
    if (::geteuid() == 0) {
        user = 65534;
        ASSERT_FALSE(HelperForAnyUser::instance().program().empty()) << "no copy of the helper for other users";
        fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(file.parent_path(), fs::perms::all);
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    const auto reading = runHelper({"--get", file.string(), "performanceEcoMode"}, user);
    if (reading.exitCode == 125) GTEST_SKIP() << "cannot run a process as an unprivileged user here";
    EXPECT_EQ(reading.exitCode, 0);
    EXPECT_EQ(reading.output, "");  // missing: the default
    EXPECT_EQ(runHelper({file.string(), "liveLoudnessShowRMS", "true"}, user).exitCode, 1);  // failed, and says so

    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the very same file, in place
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(entries(file.parent_path()), (std::set<std::string>{"preferences.json", "preferences.json.lock"}));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read(file), content);
}

TEST_F(UserDefaultsTest, ALinkedFileIsWrittenThroughToItsTarget) {
    // Dotfile managers keep the real file elsewhere and link to it.
    const fs::path repo = dir / "dotfiles";
    const fs::path middle = dir / "middle.json";
    struct Case {
        const char* what;
        fs::path linkText;             // what preferences.json points to
        fs::path target;               // the file finally reached
        std::optional<fs::path> via;   // a link between the two
        bool targetExists;
    };
    const Case cases[] = {
        {"absolute link", repo / "zorvane.json", repo / "zorvane.json", std::nullopt, true},
        {"relative link", "../dotfiles/zorvane.json", repo / "zorvane.json", std::nullopt, true},
        {"link to a file not made yet", repo / "new.json", repo / "new.json", std::nullopt, false},
        {"link to a link", middle, repo / "zorvane.json", middle, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file.parent_path());
        fs::remove_all(repo);
        fs::remove(middle);
        fs::create_directories(file.parent_path());
        fs::create_directories(repo);
        if (c.targetExists) write(c.target, R"({"spectrumResolution":"1/6"})");
        if (c.via) fs::create_symlink(c.target, *c.via);
        fs::create_symlink(c.linkText, file);
        {
            UserDefaults defaults(file);
            EXPECT_EQ(Preferences::get(Preferences::spectrumResolution, defaults), c.targetExists ? "1/6" : "1/3");
            EXPECT_TRUE(Preferences::set(Preferences::liveLoudnessShowRMS, true, defaults));
        }
        // The links stay links; the target holds the values.
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(file)));
        EXPECT_EQ(fs::read_symlink(file), c.linkText);
        if (c.via) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(*c.via)));
        }
        UserDefaults reader(c.target);
        EXPECT_TRUE(Preferences::get(Preferences::liveLoudnessShowRMS, reader));
        EXPECT_EQ(Preferences::get(Preferences::spectrumResolution, reader), c.targetExists ? "1/6" : "1/3");
        // The temp file was made, and the lock taken, beside the target.
        const std::string name = c.target.filename().string();
        EXPECT_EQ(entries(repo), (std::set<std::string>{name, name + ".lock"}));
        EXPECT_EQ(entries(file.parent_path()), std::set<std::string>{"preferences.json"});
    }
}

TEST_F(UserDefaultsTest, SeesAChangeWrittenToTheTargetOfALink) {
    const fs::path target = dir / "dotfiles" / "zorvane.json";
    write(target, "{}");
    fs::create_directories(file.parent_path());
    fs::create_symlink(target, file);
    UserDefaults defaults(file);
    std::promise<void> told;
    auto future = told.get_future();
    bool once = false;
    auto subscription = defaults.observe([&](const std::string& key) {
        if (key == "performanceEcoMode" && !once) {
            once = true;
            told.set_value();
        }
    });
    ASSERT_TRUE(Dispatch::waitUntilIdle());  // the folder watches are in place
    // Written straight to the target: nothing changes in the link's folder.
    ASSERT_EQ(runWriterOn(target, "performanceEcoMode", "true"), 0);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(Preferences::get(Preferences::performanceEcoMode, defaults));
}

TEST_F(UserDefaultsTest, AWriteKeepsTheFilesPermissions) {
    write(file, "{}");
    const auto privateBits = fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(file, privateBits);
    UserDefaults defaults(file);
    EXPECT_TRUE(Preferences::set(Preferences::liveLoudnessShowRMS, true, defaults));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, privateBits);
}

TEST_F(UserDefaultsTest, PathFollowsTheEnvironment) {
    const char* saved = std::getenv("ZORVA_PREFERENCES_FILE");
    const std::string savedValue = saved ? saved : "";
    ::setenv("ZORVA_PREFERENCES_FILE", "/tmp/elsewhere/prefs.json", 1);
    EXPECT_EQ(UserDefaults::defaultPath(), fs::path("/tmp/elsewhere/prefs.json"));
    ::unsetenv("ZORVA_PREFERENCES_FILE");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string xdgValue = xdg ? xdg : "";
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(UserDefaults::defaultPath(), fs::path("/cfg/zorvane/preferences.json"));
    if (xdg) ::setenv("XDG_CONFIG_HOME", xdgValue.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    if (saved) ::setenv("ZORVA_PREFERENCES_FILE", savedValue.c_str(), 1);
}
