#pragma once
// Helpers several benchmarks share.

#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/UserDefaults.h"

namespace zorva::bench {

// n samples drawn uniformly from [-amplitude, amplitude), the same for the
// same seed.
inline std::vector<float> uniformNoise(std::size_t n, unsigned seed, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    return x;
}

// CPU time of the calling thread in seconds: what a worker spent, whatever
// else the machine was doing.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// View preferences of one benchmark in a folder of its own, removed with it.
struct TempPreferences {
    explicit TempPreferences(const std::string& name)
        : dir(std::filesystem::temp_directory_path() / ("zorva-bench-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir);
        defaults = std::make_unique<UserDefaults>(dir / "preferences.json");
    }
    ~TempPreferences() {
        defaults.reset();
        std::filesystem::remove_all(dir);
    }
    TempPreferences(const TempPreferences&) = delete;
    TempPreferences& operator=(const TempPreferences&) = delete;

    std::filesystem::path dir;
    std::unique_ptr<UserDefaults> defaults;
};

}  // namespace zorva::bench
