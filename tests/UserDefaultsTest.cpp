#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

#include "embedded/Layout/Preferences.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

using namespace zorva;
namespace fs = std::filesystem;

namespace {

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
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    int runWriter(const std::string& key, const std::string& value) {
        const std::string command =
            std::string(ZORVA_PREFS_WRITER) + " '" + file.string() + "' '" + key + "' '" + value + "'";
        return std::system(command.c_str());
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
    // No temporary files are left behind.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "preferences.json");
    }
    EXPECT_EQ(entries, 1);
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
    for (const std::string& content : {garbage, std::string("[1,2]"), std::string("\xff\xfe")}) {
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
