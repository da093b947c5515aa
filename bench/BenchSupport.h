#pragma once
// Helpers several benchmarks share.

#include <time.h>

#include <cstddef>
#include <random>
#include <vector>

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

}  // namespace zorva::bench
