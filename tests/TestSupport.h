#pragma once
// Small helpers several test files share.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/PcmBuffer.h"
#include "platform/UserDefaults.h"

namespace zorva::test {

// A buffer whose channels hold the given signals (all of one length).
inline std::shared_ptr<PcmBuffer> makeBuffer(double sampleRate, const std::vector<std::vector<float>>& channels) {
    auto format = AudioFormat::standard(sampleRate, std::uint32_t(channels.size()));
    auto buffer = PcmBuffer::create(*format, std::uint32_t(channels[0].size()));
    for (std::uint32_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer->channelData(c));
    buffer->setFrameLength(std::uint32_t(channels[0].size()));
    return buffer;
}

// n samples drawn uniformly from [-amplitude, amplitude), the same for the
// same seed.
inline std::vector<float> uniformNoise(std::size_t n, unsigned seed, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    return x;
}

// Runs f on the main loop and returns its result, if it has one.
template <class F>
auto onMain(F f) {
    if constexpr (std::is_void_v<decltype(f())>) {
        Dispatch::main().sync(f);
    } else {
        decltype(f()) result{};
        Dispatch::main().sync([&] { result = f(); });
        return result;
    }
}

// Polls a main-loop condition until it holds or the time is up.
template <class F>
bool eventually(F condition, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (onMain(condition)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return onMain(condition);
}

// Preferences of the test's own, used like a std::unique_ptr<UserDefaults>:
// open() makes a store on preferences.json in a fresh folder under the
// temporary directory (named after `name` and the process); reset() closes
// the store and then removes the folder, as does going out of scope.
class PrivatePreferences {
public:
    PrivatePreferences() = default;
    ~PrivatePreferences() { reset(); }
    PrivatePreferences(const PrivatePreferences&) = delete;
    PrivatePreferences& operator=(const PrivatePreferences&) = delete;

    void open(const std::string& name) {
        reset();
        dir_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        defaults_ = std::make_unique<UserDefaults>(dir_ / "preferences.json");
    }
    void reset() {
        defaults_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        dir_.clear();
    }

    UserDefaults* get() const { return defaults_.get(); }
    UserDefaults* operator->() const { return defaults_.get(); }
    // The store's file, for another process to write.
    std::filesystem::path file() const { return dir_ / "preferences.json"; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<UserDefaults> defaults_;
};

}  // namespace zorva::test
