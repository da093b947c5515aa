#include "core/LoudnessMeter.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/LevelRules.h"

namespace zorva {

namespace {

// 10^((−70 + 0.691) / 10): the energy of a −70 LUFS gating block.
constexpr double kAbsoluteGateEnergy = 1.1724653045822981e-7;
// Gating blocks more than 10 LU below the mean of those above the absolute
// gate do not count.
constexpr double kRelativeGateFactor = 0.1;
constexpr double kLoudnessOffset = 0.691;
constexpr float kNoSignalLUFS = -120.0f;
constexpr float kLevelClamp = 1e-10f;  // keeps dB levels finite in silence

constexpr std::size_t kDRBlockHops = 30;  // DR blocks of 3 s

// Mean energy to LUFS in double precision, then rounded; −120 without energy.
float energyToLUFS(double meanEnergy) {
    return meanEnergy > 0.0 ? float(10.0 * std::log10(meanEnergy) - kLoudnessOffset) : kNoSignalLUFS;
}

float finiteOr(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// What the LRA gates keep before the relative gate, and the energy each
// contributes to it.
bool passesLraAbsoluteGate(float v) { return std::isfinite(v) && v >= -70.0f; }
double lraEnergy(float v) { return std::pow(10.0, double(v) / 10.0); }

// 100 ms of samples, rounded half away from zero, at least 1. A rate that is
// not a positive finite number (outside the contract) gets 1 rather than an
// undefined conversion.
std::int64_t hopSamplesFor(double sampleRate) {
    if (!(std::isfinite(sampleRate) && sampleRate > 0.0)) return 1;
    return std::max<std::int64_t>(1, std::llround(sampleRate * 0.1));
}

}  // namespace

void LoudnessMeter::EnergyRing::push(double x) {
    // Written so that a NaN counts as outsized.
    auto outsized = [](double e) { return !(e <= outsizedEnergy); };
    bool outsizedLeft = false;
    if (count < capacity()) {
        ++count;
    } else {
        const double oldest = buf[std::size_t(pos)];
        sum -= oldest;  // the oldest entry leaves
        if (outsized(oldest)) {
            outsizedLeft = true;
            --outsizedCount;
        }
    }
    buf[std::size_t(pos)] = x;
    sum += x;
    pos = (pos + 1) % capacity();
    if (outsized(x)) {
        ++outsizedCount;
    } else if (outsizedLeft && outsizedCount == 0) {
        // The sum is what remains of a rounding that swallowed every smaller
        // entry: add the entries afresh, oldest first.
        sum = 0.0;
        for (std::int64_t i = 0; i < count; ++i) sum += buf[std::size_t((pos - count + i + capacity()) % capacity())];
    }
}

void LoudnessMeter::EnergyRing::clear() {
    std::fill(buf.begin(), buf.end(), 0.0);
    pos = 0;
    count = 0;
    sum = 0.0;
    outsizedCount = 0;
}

LoudnessMeter::LoudnessMeter(double sampleRate, std::int64_t channelCount)
    : sampleRate_(sampleRate),
      channelCount_(channelCount >= 2 ? 2 : 1),
      hopSamples_(hopSamplesFor(sampleRate)),
      kWeighting_(kWeightingFor(sampleRate)),
      delayBufs_(std::size_t(channelCount_), std::array<float, 6>{}),
      kHop_(std::size_t(channelCount_), std::vector<float>(std::size_t(hopSamples_))),
      rawHop_(std::size_t(channelCount_), std::vector<float>(std::size_t(hopSamples_))),
      tpHop_(std::size_t(channelCount_), std::vector<float>(std::size_t(hopSamples_))),
      truePeakOver_(channelCount_) {}

// ---------------------------------------------------------------------------
// K-weighting: a high shelf (the head's acoustic effect) then the RLB
// high-pass, as two single-precision biquads per channel.

std::vector<vec::BiquadCoefficients> LoudnessMeter::kWeightingFor(double sampleRate) {
    if (std::fabs(sampleRate - 44100.0) < 1.0) {
        return {{1.5304514f, -2.65098f, 1.1690791f, -1.6636552f, 0.7125954f},
                {1.0f, -2.0f, 1.0f, -1.9891697f, 0.98919904f}};
    }
    if (std::fabs(sampleRate - 48000.0) < 1.0) {
        // The published 48 kHz coefficients, rounded to floats.
        return {{1.5351249f, -2.6916962f, 1.1983929f, -1.6906593f, 0.73248076f},
                {1.0f, -2.0f, 1.0f, -1.9900475f, 0.99007225f}};
    }
    return bilinear(sampleRate);
}

// Designed in double precision and rounded to floats, the precision the
// cascade runs in (it rounds them once more on creation, which changes
// nothing).
std::vector<vec::BiquadCoefficients> LoudnessMeter::bilinear(double fs) {
    auto rounded = [](double b0, double b1, double b2, double a1, double a2) {
        return vec::BiquadCoefficients{float(b0), float(b1), float(b2), float(a1), float(a2)};
    };

    // High shelf near 1682 Hz, +4 dB.
    const double ks = std::tan(5284.078578647628 / fs);
    const double q = 0.7071752369554196;
    const double vh = 1.584893192;
    const double vb = 1.258925412;
    const double a0 = 1.0 + ks / q + ks * ks;
    const auto shelf = rounded((vh + vb * ks / q + ks * ks) / a0, 2.0 * (ks * ks - vh) / a0,
                               (vh - vb * ks / q + ks * ks) / a0, 2.0 * (ks * ks - 1.0) / a0,
                               (1.0 - ks / q + ks * ks) / a0);

    // RLB high-pass near 38.1 Hz with the pole pair of the published filter
    // (Q ≈ 0.5, numerator 1, −2, 1), so that every rate weights low
    // frequencies as the 44.1 and 48 kHz tables do. A Butterworth pair
    // (Q = 1/√2) here would read a 60 Hz tone 2.2 dB louder at 96 kHz than
    // at 48 kHz.
    const double kh = std::tan(119.80616375823384 / fs);
    const double qh = 0.5003270373238773;
    const double ah = 1.0 + kh / qh + kh * kh;
    const auto highPass = rounded(1.0, -2.0, 1.0, 2.0 * (kh * kh - 1.0) / ah, (1.0 - kh / qh + kh * kh) / ah);
    return {shelf, highPass};
}

// ---------------------------------------------------------------------------
// Blocks to hops.

std::vector<LoudnessFrame> LoudnessMeter::process(const std::vector<std::vector<float>>& channels) {
    if (channels.empty()) return {};
    const std::size_t frameCount = channels[0].size();
    std::array<const float*, 2> pointers{};
    std::size_t given = 0;
    while (given < channels.size() && given < pointers.size() && channels[given].size() >= frameCount) {
        pointers[given] = channels[given].data();
        ++given;
    }
    return processBlock(pointers.data(), given, frameCount);
}

std::vector<LoudnessFrame> LoudnessMeter::process(std::span<const float* const> channels, std::size_t frameCount) {
    std::array<const float*, 2> pointers{};
    std::size_t given = 0;
    while (given < channels.size() && given < pointers.size() && channels[given] != nullptr) {
        pointers[given] = channels[given];
        ++given;
    }
    return processBlock(pointers.data(), given, frameCount);
}

std::vector<LoudnessFrame> LoudnessMeter::processBlock(const float* const* channels, std::size_t channelsGiven,
                                                       std::size_t frameCount) {
    const std::size_t n = std::min(std::size_t(channelCount_), channelsGiven);
    if (n < 1 || frameCount == 0) return {};

    const std::size_t hop = std::size_t(hopSamples_);
    std::vector<LoudnessFrame> frames;
    frames.reserve((hopFill_ + frameCount) / hop);

    // The block is cut at hop boundaries; each piece is filtered, copied and
    // oversampled straight into the hop being assembled. Filter and
    // oversampler carry their state, so the pieces form one continuous stream
    // and the results do not depend on how the owner cuts its blocks.
    std::size_t offset = 0;
    while (offset < frameCount) {
        hopChannels_ = hopFill_ == 0 ? n : std::min(hopChannels_, n);
        const std::size_t piece = std::min(hop - hopFill_, frameCount - offset);
        for (std::size_t c = 0; c < n; ++c) {
            // The unweighted copy comes first, with every faulty sample set to
            // 0; filter and oversampler read the copy. So a fault never
            // reaches the filter's state or the interpolator's history.
            const float* x = channels[c] + offset;
            float* raw = rawHop_[c].data() + hopFill_;
            std::transform(x, x + piece, raw, [](float v) { return LevelRules::isMeasurable(v) ? v : 0.0f; });
            kWeighting_.process(raw, kHop_[c].data() + hopFill_, piece, delayBufs_[c].data());
            truePeakOver_.processMaxPerInput(std::int64_t(c), {raw, piece}, {tpHop_[c].data() + hopFill_, piece});
        }
        hopFill_ += piece;
        offset += piece;
        if (hopFill_ == hop) {
            completeHop(frames);
            hopFill_ = 0;
            hopChannels_ = 0;
        }
    }
    return frames;
}

void LoudnessMeter::restartContinuity() {
    for (auto& state : delayBufs_) state.fill(0.0f);
    hopFill_ = 0;
    hopChannels_ = 0;
    momentaryBuf_.clear();
    shortTermBuf_.clear();
    truePeakOver_.restartContinuity();
}

void LoudnessMeter::completeHop(std::vector<LoudnessFrame>& frames) {
    const std::size_t n = hopChannels_;
    const std::size_t hop = std::size_t(hopSamples_);

    // Per-channel statistics, combined in single precision in channel order.
    // Both channels weigh 1.0 in the hop energy.
    float energy = 0.0f;
    float meanSquareSum = 0.0f;
    float peak = 0.0f;
    float truePeak = 0.0f;
    for (std::size_t c = 0; c < n; ++c) {
        energy += vec::meanSquare(kHop_[c].data(), hop);
        meanSquareSum += vec::meanSquare(rawHop_[c].data(), hop);
        const float sp = vec::maxMagnitude(rawHop_[c].data(), hop);
        const float tp = vec::maxMagnitude(tpHop_[c].data(), hop);  // values are ≥ 0
        if (sp > peak) peak = sp;
        if (tp > truePeak) truePeak = tp;
    }

    const float meanMS = meanSquareSum / float(n);
    const float rmsDB = 10.0f * std::log10(std::max(meanMS, kLevelClamp));
    const float spDB = 20.0f * std::log10(std::max(peak, kLevelClamp));
    const float tpDB = 20.0f * std::log10(std::max(truePeak, kLevelClamp));

    if (filePeakMax_ < tpDB) filePeakMax_ = tpDB;
    if (fileSamplePeakMax_ < spDB) fileSamplePeakMax_ = spDB;
    hopPeaksLinear_.push_back(peak);
    hopMSLinear_.push_back(meanMS);

    momentaryBuf_.push(double(energy));
    shortTermBuf_.push(double(energy));
    // Before the rings are full these are means over the hops seen so far.
    const double momentaryEnergy = momentaryBuf_.sum / double(momentaryBuf_.count);
    const double shortTermEnergy = shortTermBuf_.sum / double(shortTermBuf_.count);
    const float momentaryLUFS = energyToLUFS(momentaryEnergy);
    const float shortTermLUFS = energyToLUFS(shortTermEnergy);

    // A gating block is 400 ms and the hop 100 ms, so once the momentary ring
    // is full every hop closes a block that overlaps the previous by 75 %.
    if (momentaryBuf_.count == momentaryBuf_.capacity()) {
        integratedBlocks_.push_back(momentaryEnergy);
        if (momentaryEnergy >= kAbsoluteGateEnergy) {
            absGatedSum_ += momentaryEnergy;
            ++absGatedCount_;
        }
    }

    shortTermHistory_.push_back(shortTermLUFS);
    if (passesLraAbsoluteGate(shortTermLUFS)) {
        lraGateSums_.energySum += lraEnergy(shortTermLUFS);
        ++lraGateSums_.count;
    }

    ltKMSSum_ += double(energy);
    ltKMSCount_ += 1;
    const float longTermLUFS = energyToLUFS(ltKMSSum_ / double(ltKMSCount_));

    float crest = spDB - rmsDB;
    if (!std::isfinite(crest)) crest = 0.0f;

    frames.push_back(LoudnessFrame{finiteOr(shortTermLUFS, kNoSignalLUFS), finiteOr(momentaryLUFS, kNoSignalLUFS),
                                   finiteOr(longTermLUFS, kNoSignalLUFS), finiteOr(rmsDB, kNoSignalLUFS),
                                   finiteOr(spDB, kNoSignalLUFS), finiteOr(tpDB, kNoSignalLUFS), crest});
}

// ---------------------------------------------------------------------------
// Whole-history figures.

// Mean energy of the gating blocks that pass both gates; none when no block
// passes the absolute gate or the relative one.
std::optional<double> LoudnessMeter::gatedMeanEnergy() const {
    if (absGatedCount_ == 0) return std::nullopt;
    const double relativeGate = absGatedSum_ / double(absGatedCount_) * kRelativeGateFactor;
    double sum = 0.0;
    std::int64_t count = 0;
    for (double e : integratedBlocks_) {
        if (e >= kAbsoluteGateEnergy && e >= relativeGate) {
            sum += e;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / double(count);
}

std::pair<float, float> LoudnessMeter::liveStats(std::optional<std::int64_t> lraWindowHops) const {
    // Until a block passes the gates the live reading shows the ungated
    // long-term loudness rather than a bare floor.
    float integrated = -70.0f;
    const auto gated = gatedMeanEnergy();
    const float gatedLUFS = gated ? energyToLUFS(*gated) : 0.0f;
    if (gated && std::isfinite(gatedLUFS)) {
        integrated = gatedLUFS;
    } else if (ltKMSCount_ >= 1 && ltKMSSum_ / double(ltKMSCount_) > 0.0) {
        integrated = energyToLUFS(ltKMSSum_ / double(ltKMSCount_));
    }
    const float lra = computeLRA(shortTermHistory_, lraWindowHops, lraGateSums_, lraScratch_);
    return {integrated, lra};
}

LoudnessSummary LoudnessMeter::finalize(std::optional<std::int64_t> lraWindowHops) const {
    LoudnessSummary summary;
    summary.truePeakMax = filePeakMax_;
    summary.samplePeakMax = fileSamplePeakMax_;
    summary.dynamicRange = computeDR();

    const auto gated = gatedMeanEnergy();
    if (!gated) return summary;  // (−70, 0, maxima, DR)
    const float integrated = energyToLUFS(*gated);
    summary.integratedLUFS = std::isfinite(integrated) ? integrated : -70.0f;
    summary.loudnessRange = computeLRA(shortTermHistory_, lraWindowHops, lraGateSums_, lraScratch_);
    return summary;
}

float LoudnessMeter::computeLRA(std::span<const float> shortTermHistory, std::optional<std::int64_t> windowHops,
                                std::optional<LraGateSums> wholeHistorySums, std::vector<float>& scratch) {
    std::span<const float> values = shortTermHistory;
    const bool windowed = windowHops && *windowHops >= 1 && *windowHops < std::int64_t(shortTermHistory.size());
    if (windowed) values = shortTermHistory.last(std::size_t(*windowHops));

    // Absolute gate at −70 LUFS. Over the whole history the meter has added
    // these energies hop by hop, in the same order as this loop would.
    LraGateSums gate;
    if (!windowed && wholeHistorySums) {
        gate = *wholeHistorySums;
    } else {
        for (float v : values) {
            if (passesLraAbsoluteGate(v)) {
                gate.energySum += lraEnergy(v);
                ++gate.count;
            }
        }
    }
    if (gate.count < 10) return 0.0f;

    // Relative gate 20 LU below the power mean of what the absolute gate kept.
    const float threshold = float(10.0 * std::log10(gate.energySum / double(gate.count))) - 20.0f;
    scratch.clear();
    for (float v : values)
        if (passesLraAbsoluteGate(v) && v >= threshold) scratch.push_back(v);
    if (scratch.size() < 2) return 0.0f;

    // The 10th and 95th percentiles of the kept values, as indices into their
    // ascending order; selecting the two ranks gives the same values as a sort.
    const double last = double(scratch.size() - 1);
    const auto lo = std::size_t(std::llround(last * 0.1));
    const auto hi = std::size_t(std::llround(last * 0.95));
    std::nth_element(scratch.begin(), scratch.begin() + std::ptrdiff_t(hi), scratch.end());
    const float high = scratch[hi];
    std::nth_element(scratch.begin(), scratch.begin() + std::ptrdiff_t(lo), scratch.begin() + std::ptrdiff_t(hi));
    const float low = lo < hi ? scratch[lo] : high;
    const float range = high - low;
    return range < 0.0f ? 0.0f : range;
}

std::int64_t LoudnessMeter::computeDR() const {
    const std::size_t blocks = hopPeaksLinear_.size() / kDRBlockHops;  // a partial block is ignored
    if (blocks == 0) return 0;

    std::vector<float> peaks(blocks);
    std::vector<float> rms(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t first = b * kDRBlockHops;
        float peak = hopPeaksLinear_[first];
        float ms = 0.0f;
        for (std::size_t i = first; i < first + kDRBlockHops; ++i) {
            if (hopPeaksLinear_[i] > peak) peak = hopPeaksLinear_[i];
            ms += hopMSLinear_[i];
        }
        ms /= float(kDRBlockHops);
        peaks[b] = peak;
        rms[b] = ms > 0.0f ? std::sqrt(ms) : 0.0f;
    }

    // The loudest fifth of the 3 s blocks, by RMS; equal blocks keep their time
    // order. A NaN level (from NaN input) sorts last rather than breaking the
    // ordering.
    const auto topN = std::max<std::int64_t>(1, std::llround(double(blocks) * 0.2));
    std::vector<std::size_t> order(blocks);
    std::iota(order.begin(), order.end(), std::size_t(0));
    auto key = [&](std::size_t b) { return std::isnan(rms[b]) ? -1.0f : rms[b]; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });

    auto dB = [](float v) { return v > kLevelClamp ? 20.0f * std::log10(v) : -160.0f; };
    float d = 0.0f;
    for (std::size_t i = 0; i < std::min(blocks, std::size_t(topN)); ++i)
        d += dB(peaks[order[i]]) - dB(rms[order[i]]);
    const float dr = d / float(topN);
    // A non-finite figure (infinite or NaN input) has no integer value.
    return std::isfinite(dr) ? std::llround(dr) : 0;
}

}  // namespace zorva
