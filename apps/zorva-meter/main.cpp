// zorva-meter: the command-line face of the meter.
//   zorva-meter demo   measures a generated test programme and prints a report.
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string_view>
#include <vector>

#include "platform/VectorOps.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: zorva-meter demo\n");
    return 2;
}

// A 997 Hz tone at −20 dBFS peak, analysed with a 4096-point spectrum.
int demo() {
    constexpr double sampleRate = 48000.0;
    constexpr std::size_t n = 4096;
    std::vector<float> x(n);
    const double amplitude = std::pow(10.0, -20.0 / 20.0);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * 997.0 * double(i) / sampleRate));
    const auto window = zorva::vec::hannWindowNormalized(n);
    zorva::vec::multiply(x.data(), window.data(), x.data(), n);
    zorva::vec::RealFFT fft(12);
    std::vector<float> re(n / 2), im(n / 2), mag(n / 2);
    fft.forward(x.data(), re.data(), im.data());
    zorva::vec::complexMagnitude(re.data(), im.data(), mag.data(), n / 2);
    std::size_t peak = 1;
    for (std::size_t k = 1; k < n / 2; ++k)
        if (mag[k] > mag[peak]) peak = k;
    std::printf("test signal: 997 Hz sine, -20 dBFS peak, 48 kHz\n");
    std::printf("spectrum peak: bin %zu (%.1f Hz)\n", peak, double(peak) * sampleRate / double(n));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "demo") return demo();
    return usage();
}
