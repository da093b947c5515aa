#include "DemoProgramme.h"

#include <cmath>
#include <numbers>
#include <random>

namespace zorva::cli {

namespace {

// Pink-ish noise: white noise through a gentle one-pole low-pass, which
// tilts it toward programme material.
class TiltedNoise {
public:
    explicit TiltedNoise(unsigned seed) : rng_(seed) {}
    float next() {
        state_ = 0.96f * state_ + 0.04f * 6.0f * dist_(rng_);
        return 0.5f * state_ + 0.5f * 0.25f * dist_(rng_);
    }

private:
    std::mt19937 rng_;
    std::uniform_real_distribution<float> dist_{-1.0f, 1.0f};
    float state_ = 0.0f;
};

float dbToGain(double db) { return float(std::pow(10.0, db / 20.0)); }

}  // namespace

Programme demoProgramme() {
    Programme p;
    const double fs = p.sampleRate;
    const std::size_t n = std::size_t(60.0 * fs);
    p.channels.assign(2, std::vector<float>(n, 0.0f));
    TiltedNoise left(1), right(2);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / fs;
        const double twoPi = 2.0 * std::numbers::pi;
        float l = 0.0f, r = 0.0f;
        if (t < 12.0) {  // noise near the broadcast target
            l = dbToGain(-14.0) * left.next();
            r = dbToGain(-14.0) * right.next();
        } else if (t < 20.0) {  // a steady 997 Hz tone at −18 dBFS
            l = r = dbToGain(-18.0) * float(std::sin(twoPi * 997.0 * t));
        } else if (t < 30.0) {  // a quiet passage
            l = dbToGain(-30.0) * left.next();
            r = dbToGain(-30.0) * right.next();
        } else if (t < 45.0) {  // dense and pulsing, streaming-loud
            const double beat = std::fmod(t * 2.0, 1.0);
            const float envelope = float(0.35 + 0.65 * std::exp(-6.0 * beat));
            const float kick = float(std::sin(twoPi * 55.0 * t) * std::exp(-12.0 * beat));
            l = envelope * dbToGain(-9.0) * left.next() + dbToGain(-9.0) * kick;
            r = envelope * dbToGain(-9.0) * right.next() + dbToGain(-9.0) * kick;
        } else if (t < 50.0) {
            // silence
        } else if (t < 53.0) {  // a quarter-rate sine whose samples miss its crests by 3 dB
            const float tone = float(std::sin(twoPi * (fs / 4.0) * t + std::numbers::pi / 4.0));
            const float swell = float((t - 50.0) / 3.0);
            l = r = dbToGain(-3.0) * swell * tone;
        } else if (t < 55.0) {
            // silence
        } else {  // noise fading out
            const float fade = float((60.0 - t) / 5.0);
            l = fade * dbToGain(-14.0) * left.next();
            r = fade * dbToGain(-14.0) * right.next();
        }
        p.channels[0][i] = l;
        p.channels[1][i] = r;
    }
    return p;
}

}  // namespace zorva::cli
