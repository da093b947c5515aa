#include "core/LoudnessMeter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include <emmintrin.h>

#include "core/ExactSum.h"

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

// A linear peak (≥ 0) in dB; −200 in silence.
float peakDB(float linear) { return 20.0f * std::log10(std::max(linear, kLevelClamp)); }

float finiteOr(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// What the LRA gates keep before the relative gate, and the energy each
// contributes to it.
bool passesLraAbsoluteGate(float v) { return std::isfinite(v) && v >= -70.0f; }
double lraEnergy(float v) { return std::pow(10.0, double(v) / 10.0); }
// The relative LRA gate over what the absolute gate kept: 20 LU below their
// power mean; none when fewer than ten values are kept.
std::optional<float> lraRelativeGate(double energySum, std::int64_t count) {
    if (count < 10) return std::nullopt;
    return float(10.0 * std::log10(energySum / double(count))) - 20.0f;
}
// The 10th and 95th percentiles of `kept` values as indices into their
// ascending order.
std::pair<std::size_t, std::size_t> lraPercentileRanks(std::size_t kept) {
    const double last = double(kept - 1);
    return {std::size_t(std::llround(last * 0.1)), std::size_t(std::llround(last * 0.95))};
}

// A float's bits as an unsigned key that orders as the values do (negative
// values' bits reversed, positive ones' above them), and back. −0 is filed
// as +0, which it equals.
std::uint32_t orderKey(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v == 0.0f ? 0.0f : v);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}
float valueOfKey(std::uint32_t key) {
    return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key);
}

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

namespace {
std::vector<float> unitWeights(std::int64_t channelCount) {
    return std::vector<float>(channelCount >= 2 ? 2 : 1, 1.0f);
}
// 1 … maxChannels weights; a weight that is not a finite number ≥ 0 counts 0.
std::vector<float> checkedWeights(std::span<const float> weights, std::int64_t most) {
    std::vector<float> w(weights.begin(), weights.begin() + std::ptrdiff_t(std::min<std::size_t>(weights.size(), std::size_t(most))));
    if (w.empty()) w.push_back(1.0f);
    for (float& v : w)
        if (!(std::isfinite(v) && v >= 0.0f)) v = 0.0f;
    return w;
}
}  // namespace

LoudnessMeter::LoudnessMeter(double sampleRate, std::int64_t channelCount)
    : LoudnessMeter(sampleRate, std::span<const float>(unitWeights(channelCount))) {}

LoudnessMeter::LoudnessMeter(double sampleRate, std::span<const float> channelWeights)
    : sampleRate_(sampleRate),
      channelWeights_(checkedWeights(channelWeights, maxChannels)),
      hopSamples_(hopSamplesFor(sampleRate)),
      truePeakOver_(std::int64_t(channelWeights_.size())) {
    channelCount_ = std::int64_t(channelWeights_.size());
    const auto n = std::size_t(channelCount_);
    delayBufs_.assign(n, std::array<float, 6>{});
    hopSums_.assign((n + 3) / 4, HopSums{});
    truePeakMax_.assign(n, 0.0f);
    sanitized_.assign(4 * std::size_t(hopSamples_), 0.0f);
    zeros_.assign(std::size_t(hopSamples_), 0.0f);
    channelScratch_.assign(n, nullptr);
    // Rounded to floats once, as the filter runs them.
    const auto sections = kWeightingFor(sampleRate);
    for (std::size_t s = 0; s < 2 && s < sections.size(); ++s) {
        kCoefficients_[s][0] = float(sections[s].b0);
        kCoefficients_[s][1] = float(sections[s].b1);
        kCoefficients_[s][2] = float(sections[s].b2);
        kCoefficients_[s][3] = float(sections[s].a1);
        kCoefficients_[s][4] = float(sections[s].a2);
    }
}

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
// filter runs in.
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
    std::size_t given = 0;
    while (given < channels.size() && given < channelScratch_.size() && channels[given].size() >= frameCount) {
        channelScratch_[given] = channels[given].data();
        ++given;
    }
    return processBlock(channelScratch_.data(), given, frameCount);
}

std::vector<LoudnessFrame> LoudnessMeter::process(std::span<const float* const> channels, std::size_t frameCount) {
    std::size_t given = 0;
    while (given < channels.size() && given < channelScratch_.size() && channels[given] != nullptr) {
        channelScratch_[given] = channels[given];
        ++given;
    }
    return processBlock(channelScratch_.data(), given, frameCount);
}

std::vector<LoudnessFrame> LoudnessMeter::processBlock(const float* const* channels, std::size_t channelsGiven,
                                                       std::size_t frameCount) {
    const std::size_t n = std::min(std::size_t(channelCount_), channelsGiven);
    if (n < 1 || frameCount == 0) return {};

    const std::size_t hop = std::size_t(hopSamples_);
    std::vector<LoudnessFrame> frames;
    frames.reserve((hopFill_ + frameCount) / hop);

    // The block is cut at hop boundaries. Each piece is oversampled for its
    // true peak (the oversampler takes a faulty sample as a hole in the
    // signal, not as a sample of 0, and never interpolates across it), then
    // taken as the oversampler copied it, every faulty sample set to 0 (so a
    // fault never reaches the filter's state), and filtered with the
    // channels of its group side by side, its squares and peaks added to the
    // hop's sums. Filter and oversampler carry their
    // state, so the pieces form one continuous stream and the results do not
    // depend on how the owner cuts its blocks.
    std::size_t offset = 0;
    while (offset < frameCount) {
        hopChannels_ = hopFill_ == 0 ? n : std::min(hopChannels_, n);
        const std::size_t piece = std::min(hop - hopFill_, frameCount - offset);
        for (std::size_t group = 0; 4 * group < n; ++group) {
            const std::size_t lanes = std::min<std::size_t>(4, n - 4 * group);
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                const std::size_t c = 4 * group + lane;
                const float* x = channels[c] + offset;
                const float tp = truePeakOver_.processMax(std::int64_t(c), {x, piece});
                if (tp > truePeakMax_[c]) truePeakMax_[c] = tp;
                const auto measured = truePeakOver_.lastBlockMeasured();
                std::copy(measured.begin(), measured.end(), sanitized_.begin() + std::ptrdiff_t(lane * hop));
            }
            weighGroup(group, lanes, piece, hopFill_);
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

void LoudnessMeter::weighGroup(std::size_t group, std::size_t lanes, std::size_t count, std::size_t position) {
    // Direct form I per section, each lane a channel: the same operations in
    // the same order as vec::BiquadCascade runs them one channel at a time.
    alignas(16) float state[6][4] = {};
    for (std::size_t lane = 0; lane < lanes; ++lane)
        for (std::size_t k = 0; k < 6; ++k) state[k][lane] = delayBufs_[4 * group + lane][k];
    __m128 x1 = _mm_load_ps(state[0]), x2 = _mm_load_ps(state[1]);
    __m128 ya1 = _mm_load_ps(state[2]), ya2 = _mm_load_ps(state[3]);
    __m128 yb1 = _mm_load_ps(state[4]), yb2 = _mm_load_ps(state[5]);
    const __m128 a0 = _mm_set1_ps(kCoefficients_[0][0]), a1 = _mm_set1_ps(kCoefficients_[0][1]),
                 a2 = _mm_set1_ps(kCoefficients_[0][2]), a3 = _mm_set1_ps(kCoefficients_[0][3]),
                 a4 = _mm_set1_ps(kCoefficients_[0][4]);
    const __m128 b0 = _mm_set1_ps(kCoefficients_[1][0]), b1 = _mm_set1_ps(kCoefficients_[1][1]),
                 b2 = _mm_set1_ps(kCoefficients_[1][2]), b3 = _mm_set1_ps(kCoefficients_[1][3]),
                 b4 = _mm_set1_ps(kCoefficients_[1][4]);
    const __m128 magnitudeMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));

    HopSums& sums = hopSums_[group];
    __m128 kLanes[8], rawLanes[8];
    for (int j = 0; j < 8; ++j) {
        kLanes[j] = _mm_loadu_ps(sums.kLanes[j]);
        rawLanes[j] = _mm_loadu_ps(sums.rawLanes[j]);
    }
    __m128 peak = _mm_loadu_ps(sums.rawPeak);
    const std::size_t wholeEights = std::size_t(hopSamples_) & ~std::size_t(7);
    // Each lane reads its channel's sanitized samples; lanes beyond the
    // group's channels read zeros and are never stored back.
    const std::size_t hop = std::size_t(hopSamples_);
    const float* in[4];
    for (std::size_t lane = 0; lane < 4; ++lane)
        in[lane] = lane < lanes ? sanitized_.data() + lane * hop : zeros_.data();
    for (std::size_t i = 0; i < count; ++i) {
        const __m128 x = _mm_unpacklo_ps(_mm_unpacklo_ps(_mm_load_ss(in[0] + i), _mm_load_ss(in[2] + i)),
                                         _mm_unpacklo_ps(_mm_load_ss(in[1] + i), _mm_load_ss(in[3] + i)));
        const __m128 y = _mm_sub_ps(
            _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(a0, x), _mm_mul_ps(a1, x1)), _mm_mul_ps(a2, x2)),
                       _mm_mul_ps(a3, ya1)),
            _mm_mul_ps(a4, ya2));
        const __m128 k = _mm_sub_ps(
            _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(b0, y), _mm_mul_ps(b1, ya1)), _mm_mul_ps(b2, ya2)),
                       _mm_mul_ps(b3, yb1)),
            _mm_mul_ps(b4, yb2));
        x2 = x1;
        x1 = x;
        ya2 = ya1;
        ya1 = y;
        yb2 = yb1;
        yb1 = k;

        const std::size_t q = position + i;
        const __m128 kk = _mm_mul_ps(k, k);
        const __m128 xx = _mm_mul_ps(x, x);
        if (q < wholeEights) {
            kLanes[q & 7] = _mm_add_ps(kLanes[q & 7], kk);
            rawLanes[q & 7] = _mm_add_ps(rawLanes[q & 7], xx);
        } else {
            _mm_storeu_ps(sums.kTail[q - wholeEights], kk);
            _mm_storeu_ps(sums.rawTail[q - wholeEights], xx);
        }
        peak = _mm_max_ps(_mm_and_ps(x, magnitudeMask), peak);
    }
    for (int j = 0; j < 8; ++j) {
        _mm_storeu_ps(sums.kLanes[j], kLanes[j]);
        _mm_storeu_ps(sums.rawLanes[j], rawLanes[j]);
    }
    _mm_storeu_ps(sums.rawPeak, peak);

    _mm_store_ps(state[0], x1);
    _mm_store_ps(state[1], x2);
    _mm_store_ps(state[2], ya1);
    _mm_store_ps(state[3], ya2);
    _mm_store_ps(state[4], yb1);
    _mm_store_ps(state[5], yb2);
    for (std::size_t lane = 0; lane < lanes; ++lane)
        for (std::size_t k = 0; k < 6; ++k) delayBufs_[4 * group + lane][k] = state[k][lane];
}

LoudnessMeter::PartialHopPeaks LoudnessMeter::partialHopPeaks() const {
    if (hopFill_ == 0) return {};
    float peak = 0.0f, truePeak = 0.0f;
    for (std::size_t c = 0; c < hopChannels_; ++c) {
        peak = std::max(peak, hopSums_[c / 4].rawPeak[c % 4]);
        truePeak = std::max(truePeak, truePeakMax_[c]);
    }
    return {peakDB(peak), peakDB(truePeak)};
}

void LoudnessMeter::clearHopSums() {
    std::fill(hopSums_.begin(), hopSums_.end(), HopSums{});
    std::fill(truePeakMax_.begin(), truePeakMax_.end(), 0.0f);
}

void LoudnessMeter::restartContinuity() {
    for (auto& state : delayBufs_) state.fill(0.0f);
    hopFill_ = 0;
    hopChannels_ = 0;
    clearHopSums();
    momentaryBuf_.clear();
    shortTermBuf_.clear();
    truePeakOver_.restartContinuity();
}

void LoudnessMeter::resetMeasurement() {
    hopFill_ = 0;
    hopChannels_ = 0;
    clearHopSums();
    momentaryBuf_.clear();
    shortTermBuf_.clear();
    // Cleared, not released: the owner resets on its measuring thread, and
    // the histories grow back to their size soon.
    integratedBlocks_.clear();
    shortTermHistory_.clear();
    shortTermStretches_.clear();
    hopPeaksLinear_.clear();
    hopMSLinear_.clear();
    ltKMSSum_ = 0.0;
    ltKMSCount_ = 0;
    filePeakMax_ = -160.0f;
    fileSamplePeakMax_ = -160.0f;
    absGatedSum_ = 0.0;
    absGatedCount_ = 0;
    lraGateSums_ = {};
    gatedBlocks_.clear();
    lraValues_.clear();
}

void LoudnessMeter::completeHop(std::vector<LoudnessFrame>& frames) {
    const std::size_t n = hopChannels_;
    const std::size_t hop = std::size_t(hopSamples_);

    // The mean of squares of one channel's samples of the hop from its lanes
    // and tail, added as a vectorised mean of squares adds them.
    const std::size_t wholeEights = hop & ~std::size_t(7);
    auto meanOf = [&](const float (&lanes)[8][4], const float (&tail)[8][4], std::size_t lane) {
        float sum = 0.0f;
        for (int j = 0; j < 8; ++j) sum += lanes[j][lane];
        for (std::size_t t = 0; t < hop - wholeEights; ++t) sum += tail[t][lane];
        return sum / float(hop);
    };

    // Per-channel statistics, combined in single precision in channel order.
    // Each channel's mean square enters the hop energy times its weight (1
    // unless the owner asked for others; a product with 1 is exact).
    float energy = 0.0f;
    float meanSquareSum = 0.0f;
    float peak = 0.0f;
    float truePeak = 0.0f;
    for (std::size_t c = 0; c < n; ++c) {
        const HopSums& sums = hopSums_[c / 4];
        const std::size_t lane = c % 4;
        if (channelWeights_[c] != 0.0f) energy += channelWeights_[c] * meanOf(sums.kLanes, sums.kTail, lane);
        meanSquareSum += meanOf(sums.rawLanes, sums.rawTail, lane);
        const float sp = sums.rawPeak[lane];
        const float tp = truePeakMax_[c];  // values are ≥ 0
        if (sp > peak) peak = sp;
        if (tp > truePeak) truePeak = tp;
    }
    clearHopSums();

    const float meanMS = meanSquareSum / float(n);
    const float rmsDB = 10.0f * std::log10(std::max(meanMS, kLevelClamp));
    const float spDB = peakDB(peak);
    const float tpDB = peakDB(truePeak);

    if (filePeakMax_ < tpDB) filePeakMax_ = tpDB;
    if (fileSamplePeakMax_ < spDB) fileSamplePeakMax_ = spDB;
    const auto hopIndex = std::int64_t(hopPeaksLinear_.size());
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
            gatedBlocks_.insert(momentaryEnergy);
        }
    }

    // Only a full 3 s window gives a short-term value of the programme; the
    // reading over the hops seen so far (the frame's, until then) would
    // weigh the first seconds of a fade-in or of a quiet start as if they
    // had lasted 3 s, and widen the range.
    if (shortTermBuf_.count == shortTermBuf_.capacity()) {
        const bool continuesStretch =
            !shortTermStretches_.empty() &&
            shortTermStretches_.back().firstHop +
                    std::int64_t(shortTermHistory_.size() - shortTermStretches_.back().firstEntry) ==
                hopIndex;
        if (!continuesStretch) shortTermStretches_.push_back({hopIndex, shortTermHistory_.size()});
        shortTermHistory_.push_back(shortTermLUFS);
        if (passesLraAbsoluteGate(shortTermLUFS)) {
            lraGateSums_.energySum += lraEnergy(shortTermLUFS);
            ++lraGateSums_.count;
            lraValues_.insert(orderKey(shortTermLUFS));
        }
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
// passes the absolute gate or the relative one. The index holds the blocks
// above the absolute gate; those at or above the relative one are counted
// and their energies summed exactly, rounded once.
std::optional<double> LoudnessMeter::gatedMeanEnergy() const {
    if (absGatedCount_ == 0) return std::nullopt;
    const double relativeGate = absGatedSum_ / double(absGatedCount_) * kRelativeGateFactor;
    const auto passing = gatedBlocks_.atLeast(relativeGate);
    if (passing.count == 0) return std::nullopt;
    return passing.energySum / double(passing.count);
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
    return {integrated, rangeOf(shortTermValuesOfLastHops(lraWindowHops))};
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
    summary.loudnessRange = rangeOf(shortTermValuesOfLastHops(lraWindowHops));
    return summary;
}

LoudnessGating LoudnessMeter::gating(std::optional<std::int64_t> lraWindowHops) const {
    // The integrated loudness as finalize gives it, without the DR, which
    // takes the whole history.
    LoudnessGating g;
    if (absGatedCount_ > 0)
        g.integratedGateLUFS = energyToLUFS(absGatedSum_ / double(absGatedCount_) * kRelativeGateFactor);
    const auto gated = gatedMeanEnergy();
    if (!gated) return g;  // finalize leaves the LRA out too
    const float integrated = energyToLUFS(*gated);
    g.integratedLUFS = std::isfinite(integrated) ? integrated : -70.0f;
    // A window that leaves values out is taken afresh, as rangeOf takes it.
    const auto values = shortTermValuesOfLastHops(lraWindowHops);
    const auto lra =
        values.size() == shortTermHistory_.size() ? wholeHistoryLra() : lraFigures(values, lraScratch_);
    g.loudnessRange = lra.range;
    g.loudnessRangeGateLUFS = lra.gateLUFS;
    g.loudnessRangeLowLUFS = lra.lowLUFS;
    g.loudnessRangeHighLUFS = lra.highLUFS;
    return g;
}

LoudnessGating LoudnessMeter::gatingOf(std::span<const double> gatingBlocks, std::span<const float> shortTermHistory) {
    // The same sums as a meter keeps while it measures: the absolute gate's
    // in time order, the relative gate's exact.
    double absSum = 0.0;
    std::int64_t absCount = 0;
    for (double e : gatingBlocks)
        if (e >= kAbsoluteGateEnergy) {
            absSum += e;
            ++absCount;
        }
    LoudnessGating g;
    if (absCount == 0) return g;
    const double relativeGate = absSum / double(absCount) * kRelativeGateFactor;
    g.integratedGateLUFS = energyToLUFS(relativeGate);
    ExactSum sum;
    std::int64_t count = 0;
    for (double e : gatingBlocks)
        if (e >= kAbsoluteGateEnergy && e >= relativeGate) {
            sum.add(e);
            ++count;
        }
    if (count == 0) return g;
    const float integrated = energyToLUFS(sum.value() / double(count));
    g.integratedLUFS = std::isfinite(integrated) ? integrated : -70.0f;
    std::vector<float> scratch;
    const auto lra = lraFigures(shortTermHistory, scratch);
    g.loudnessRange = lra.range;
    g.loudnessRangeGateLUFS = lra.gateLUFS;
    g.loudnessRangeLowLUFS = lra.lowLUFS;
    g.loudnessRangeHighLUFS = lra.highLUFS;
    return g;
}

std::span<const float> LoudnessMeter::shortTermValuesOfLastHops(std::optional<std::int64_t> windowHops) const {
    const auto hops = std::int64_t(hopPeaksLinear_.size());
    if (!windowHops || *windowHops < 1 || *windowHops >= hops) return shortTermHistory_;
    // The entries of the hops before the window: all of those of the
    // stretches that begin before it, up to its first hop.
    const std::int64_t firstHop = hops - *windowHops;
    const auto later = std::partition_point(shortTermStretches_.begin(), shortTermStretches_.end(),
                                            [&](const ShortTermStretch& s) { return s.firstHop < firstHop; });
    std::size_t before = 0;
    if (later != shortTermStretches_.begin()) {
        const ShortTermStretch& s = *std::prev(later);
        const std::size_t end = later == shortTermStretches_.end() ? shortTermHistory_.size() : later->firstEntry;
        before = std::min(s.firstEntry + std::size_t(firstHop - s.firstHop), end);
    }
    return std::span<const float>(shortTermHistory_).subspan(before);
}

float LoudnessMeter::rangeOf(std::span<const float> shortTermValues) const {
    // A window that leaves values out is taken afresh: its gate sums are
    // added over its own values in time order, as a recomputation adds
    // them, so they cannot be kept as values leave it.
    if (shortTermValues.size() == shortTermHistory_.size()) return wholeHistoryLra().range;
    return computeLRA(shortTermValues, lraScratch_);
}

float LoudnessMeter::computeLRA(std::span<const float> shortTermValues, std::vector<float>& scratch) {
    return lraFigures(shortTermValues, scratch).range;
}

LoudnessMeter::LraFigures LoudnessMeter::lraFigures(std::span<const float> values, std::vector<float>& scratch) {
    LraFigures figures;

    // Absolute gate at −70 LUFS.
    LraGateSums gate;
    for (float v : values) {
        if (passesLraAbsoluteGate(v)) {
            gate.energySum += lraEnergy(v);
            ++gate.count;
        }
    }
    const auto threshold = lraRelativeGate(gate.energySum, gate.count);
    if (!threshold) return figures;
    figures.gateLUFS = *threshold;
    scratch.clear();
    for (float v : values)
        if (passesLraAbsoluteGate(v) && v >= *threshold) scratch.push_back(v);
    if (scratch.size() < 2) return figures;

    // Selecting the two ranks gives the same values as a sort.
    const auto [lo, hi] = lraPercentileRanks(scratch.size());
    std::nth_element(scratch.begin(), scratch.begin() + std::ptrdiff_t(hi), scratch.end());
    const float high = scratch[hi];
    std::nth_element(scratch.begin(), scratch.begin() + std::ptrdiff_t(lo), scratch.begin() + std::ptrdiff_t(hi));
    const float low = lo < hi ? scratch[lo] : high;
    const float range = high - low;
    figures.range = range < 0.0f ? 0.0f : range;
    figures.lowLUFS = low;
    figures.highLUFS = high;
    return figures;
}

LoudnessMeter::LraFigures LoudnessMeter::wholeHistoryLra() const {
    LraFigures figures;
    // The gate sums were added hop by hop in time order, as lraFigures adds
    // them; the values kept are those filed at or above the threshold, and
    // the percentiles their ranks counted from the first of them.
    const auto threshold = lraRelativeGate(lraGateSums_.energySum, lraGateSums_.count);
    if (!threshold) return figures;
    figures.gateLUFS = *threshold;
    const std::int64_t below = lraValues_.below(orderKey(*threshold)).count;
    const auto kept = std::size_t(lraValues_.size() - below);
    if (kept < 2) return figures;
    const auto [lo, hi] = lraPercentileRanks(kept);
    const float high = valueOfKey(lraValues_.atRank(below + std::int64_t(hi)));
    const float low = valueOfKey(lraValues_.atRank(below + std::int64_t(lo)));
    const float range = high - low;
    figures.range = range < 0.0f ? 0.0f : range;
    figures.lowLUFS = low;
    figures.highLUFS = high;
    return figures;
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
