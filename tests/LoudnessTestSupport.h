#pragma once
// Helpers the loudness tests share: tile frames, programmes whose loudness
// range depends on their first seconds, and what a reference meter reads of
// them.

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/LoudnessMeter.h"
#include "platform/Image.h"

namespace zorva::test {

// A frame with every curve at `lufs` and peaks far below full scale.
inline LoudnessFrame flatFrame(float lufs) {
    LoudnessFrame f;
    f.shortTermLUFS = f.momentaryLUFS = f.longTermLUFS = f.rmsDBFS = lufs;
    f.samplePeakDBFS = f.truePeakDBTP = -30.0f;
    return f;
}

// The alpha-weighted centre (pixel units, y of pixel centres) of what is drawn
// in column x; NaN when the column is empty.
inline double columnCentroid(const Image& image, int x) {
    double sum = 0, weight = 0;
    for (int y = 0; y < image.height(); ++y) {
        const double a = image.pixel(x, y).alpha;
        sum += a * (y + 0.5);
        weight += a;
    }
    return weight > 0 ? sum / weight : std::numeric_limits<double>::quiet_NaN();
}

// ---------------------------------------------------------------------------
// Programmes. Levels are of the sine peak or of the noise's full scale.

// A sine sweeping exponentially from fromHz to toHz over `seconds`.
inline std::vector<float> logSweep(double seconds, double fromHz, double toHz, double peakDBFS, double rate) {
    const auto n = std::size_t(std::llround(seconds * rate));
    const double amplitude = std::pow(10.0, peakDBFS / 20.0);
    const double k = std::log(toHz / fromHz);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        x[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * fromHz * seconds / k * (std::exp(k * t / seconds) - 1.0)));
    }
    return x;
}

inline std::vector<float> sine(double seconds, double freqHz, double peakDBFS, double rate) {
    const auto n = std::size_t(std::llround(seconds * rate));
    const double amplitude = std::pow(10.0, peakDBFS / 20.0);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * freqHz * double(i) / rate));
    return x;
}

// Pink noise (white noise through Paul Kellet's filter), peaking near
// `gain`; the same for the same seed.
inline std::vector<float> pinkNoise(double seconds, unsigned seed, float gain, double rate) {
    const auto n = std::size_t(std::llround(seconds * rate));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    double b[7] = {};
    std::vector<float> x(n);
    for (auto& v : x) {
        const double w = white(rng);
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        v = float(gain * 0.11 * (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362));
        b[6] = w * 0.115926;
    }
    return x;
}

// x with its amplitude rising linearly from 0 over the first `seconds`.
inline std::vector<float> fadedIn(std::vector<float> x, double seconds, double rate) {
    const double samples = seconds * rate;
    for (std::size_t i = 0; i < x.size() && double(i) < samples; ++i) x[i] = float(x[i] * (double(i) / samples));
    return x;
}

// x with every sample from `fromSeconds` on raised by gainDB.
inline std::vector<float> louderFrom(std::vector<float> x, double fromSeconds, double gainDB, double rate) {
    const float gain = float(std::pow(10.0, gainDB / 20.0));
    for (std::size_t i = std::size_t(std::llround(fromSeconds * rate)); i < x.size(); ++i) x[i] *= gain;
    return x;
}

struct Programme {
    std::string name;
    double sampleRate;
    std::vector<std::vector<float>> channels;
};

// Programmes whose loudness range a meter gets wrong when it counts the
// readings of its first seconds (over less than 3 s of audio) as
// short-term values: fade-ins, quiet starts, a sweep, files too short for
// a single value, and steady tones for contrast.
inline std::vector<Programme> loudnessRangeProgrammes() {
    constexpr double r = 48000.0;
    std::vector<Programme> list;
    const auto sweep = logSweep(20.0, 20.0, 20000.0, -20.0, r);
    list.push_back({"20 s sine sweep 20 Hz - 20 kHz", r, {sweep, sweep}});
    list.push_back({"30 s pink noise, 4 s fade-in", r,
                    {fadedIn(pinkNoise(30.0, 1, 1.0f, r), 4.0, r), fadedIn(pinkNoise(30.0, 2, 1.0f, r), 4.0, r)}});
    list.push_back({"mono 1 kHz tone, 6 s fade-in", r, {fadedIn(sine(20.0, 1000.0, -20.0, r), 6.0, r)}});
    list.push_back({"2 s quiet noise, then 20 dB louder", r,
                    {louderFrom(uniformNoise(std::size_t(20 * r), 3, 0.01f), 2.0, 20.0, r),
                     louderFrom(uniformNoise(std::size_t(20 * r), 4, 0.01f), 2.0, 20.0, r)}});
    list.push_back({"44.1 kHz mono tone, 5 s fade-in", 44100.0, {fadedIn(sine(15.0, 997.0, -18.0, 44100.0), 5.0, 44100.0)}});
    const auto steady = sine(20.0, 997.0, -23.0, r);
    list.push_back({"steady tone", r, {steady, steady}});
    // 3.8 s give nine full windows, too few for a range; 3.9 s ten.
    for (double seconds : {1.0, 2.9, 3.8, 3.9}) {
        const auto faded = fadedIn(sine(seconds, 1000.0, -20.0, r), seconds, r);
        list.push_back({std::to_string(seconds).substr(0, 3) + " s fade-in", r, {faded, faded}});
    }
    return list;
}

// ---------------------------------------------------------------------------
// What libebur128 reads of a programme: integrated loudness, and the
// loudness range after EBU Tech 3342 computed here from its short-term
// loudness of each full 3 s window, one every 100 ms, as it ends (which
// libebur128's own range, taken once a second, does not give).
struct ReferenceLoudness {
    double integratedLUFS = -70.0;
    double loudnessRangeLU = 0.0;
    std::vector<double> shortTermLUFS;  // one per full window
};

inline double rangeOfShortTermValues(const std::vector<double>& values) {
    std::vector<double> kept;
    double energy = 0.0;
    for (double v : values)
        if (v >= -70.0) {
            kept.push_back(v);
            energy += std::pow(10.0, v / 10.0);
        }
    if (kept.size() < 10) return 0.0;
    const double gate = 10.0 * std::log10(energy / double(kept.size())) - 20.0;
    std::erase_if(kept, [&](double v) { return v < gate; });
    if (kept.size() < 2) return 0.0;
    std::sort(kept.begin(), kept.end());
    const double last = double(kept.size() - 1);
    return kept[std::size_t(std::llround(last * 0.95))] - kept[std::size_t(std::llround(last * 0.1))];
}

inline ReferenceLoudness referenceLoudness(const Programme& p) {
    ReferenceLoudness ref;
    const auto channels = unsigned(p.channels.size());
    ebur128_state* st = ebur128_init(channels, (unsigned long)p.sampleRate, EBUR128_MODE_S | EBUR128_MODE_I);
    if (!st) return ref;
    if (channels == 1) ebur128_set_channel(st, 0, EBUR128_LEFT);  // weight 1, as the meter's one channel
    const auto hop = std::size_t(std::llround(p.sampleRate * 0.1));
    const std::size_t frames = p.channels[0].size();
    std::vector<float> interleaved(hop * channels);
    std::size_t hops = 0;
    for (std::size_t at = 0; at < frames; at += hop) {
        const std::size_t n = std::min(hop, frames - at);
        for (std::size_t i = 0; i < n; ++i)
            for (unsigned c = 0; c < channels; ++c) interleaved[i * channels + c] = p.channels[c][at + i];
        ebur128_add_frames_float(st, interleaved.data(), n);
        if (n == hop && ++hops >= 30) {
            double shortTerm = 0.0;
            if (ebur128_loudness_shortterm(st, &shortTerm) == EBUR128_SUCCESS) ref.shortTermLUFS.push_back(shortTerm);
        }
    }
    double integrated = 0.0;
    if (ebur128_loudness_global(st, &integrated) == EBUR128_SUCCESS && std::isfinite(integrated))
        ref.integratedLUFS = integrated;
    ebur128_destroy(&st);
    ref.loudnessRangeLU = rangeOfShortTermValues(ref.shortTermLUFS);
    return ref;
}

}  // namespace zorva::test
