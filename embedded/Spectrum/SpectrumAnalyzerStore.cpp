#include "embedded/Spectrum/SpectrumAnalyzerStore.h"

#include <algorithm>
#include <cmath>

#include "core/LevelRules.h"

namespace zorva {

namespace {

// The engine's configuration for one block: defaults except the framing
// (4096 points, no overlap) and the range 0 Hz … Nyquist.
FFTConfig analysisConfig(double blockRate) {
    FFTConfig config;
    config.nFFT = SpectrumAnalyzerStore::blockFrames;
    config.hopLength = SpectrumAnalyzerStore::blockFrames;
    config.sampleRate = blockRate;
    config.minFrequency = 0.0;
    config.maxFrequency = blockRate / 2.0;
    return config;
}

// sum[k] += p[k]. Blocks of eight on arrays that never overlap let the
// compiler use vector adds even at -O2; each bin still sums its frames in order.
void accumulate(float* __restrict sum, const float* __restrict p, std::size_t n) {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8)
        for (std::size_t j = 0; j < 8; ++j) sum[k + j] += p[k + j];
    for (; k < n; ++k) sum[k] += p[k];
}

}  // namespace

std::shared_ptr<SpectrumAnalyzerStore> SpectrumAnalyzerStore::create() {
    return std::shared_ptr<SpectrumAnalyzerStore>(new SpectrumAnalyzerStore());
}

SpectrumAnalyzerStore::SpectrumAnalyzerStore()
    : computeQueue_("zorva.spectrum-analyzer", QueuePriority::utility) {}

SpectrumAnalyzerStore::~SpectrumAnalyzerStore() = default;

std::shared_ptr<SpectrumAnalyzerStore> SpectrumAnalyzerStore::self() {
    return weak_from_this().lock();
}

// ---------------------------------------------------------------------------
// Intake, on the caller's thread: the mono mix and one post.

void SpectrumAnalyzerStore::receiveLiveBuffer(std::shared_ptr<PcmBuffer> buffer) {
    if (!buffer || buffer->frameLength() < blockFrames) return;
    receiveMonoBlock(mixToMono(*buffer), buffer->sampleRate());
}

void SpectrumAnalyzerStore::receiveMonoBlock(std::vector<float> mono, double blockRate) {
    if (mono.size() != blockFrames || !(blockRate > 0) || !std::isfinite(blockRate)) return;
    const auto owner = self();
    if (!owner) return;
    Dispatch::main().async(weakly(owner, [mono = std::move(mono), blockRate](SpectrumAnalyzerStore& store) mutable {
        store.enqueueBlock(std::move(mono), blockRate);
    }));
}

std::vector<float> SpectrumAnalyzerStore::mixToMono(const PcmBuffer& buffer) {
    const std::uint32_t channels = buffer.channelCount();
    if (!buffer.hasFloatChannelData() || channels == 0 || buffer.frameLength() < blockFrames)
        return std::vector<float>(blockFrames, 0.0f);
    std::vector<const float*> data(channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        data[c] = buffer.channelData(c);
        if (!data[c]) return std::vector<float>(blockFrames, 0.0f);
    }
    return mixToMono(data.data(), channels);
}

std::vector<float> SpectrumAnalyzerStore::mixToMono(const float* const* channels, std::uint32_t channelCount) {
    // A faulty sample is silence in its own channel only: the other channel's
    // sample at that moment still counts, as it does for the level meters.
    const auto measured = [](float s) { return LevelRules::isMeasurable(s) ? s : 0.0f; };
    std::vector<float> mono(blockFrames);
    const float* first = channels[0];
    for (std::size_t i = 0; i < blockFrames; ++i) mono[i] = measured(first[i]);
    if (channelCount == 1) return mono;
    for (std::uint32_t c = 1; c < channelCount; ++c) {
        const float* channel = channels[c];
        for (std::size_t i = 0; i < blockFrames; ++i) mono[i] += measured(channel[i]);
    }
    vec::multiplyScalar(mono.data(), 1.0f / float(channelCount), mono.data(), blockFrames);
    return mono;
}

// ---------------------------------------------------------------------------
// Block start, on the main loop.

void SpectrumAnalyzerStore::enqueueBlock(std::vector<float> mono, double blockRate) {
    if (waiting_.size() >= maxWaitingBlocks) waiting_.pop_front();
    waiting_.push_back({std::move(mono), blockRate});
    startNextBlock();
}

void SpectrumAnalyzerStore::startNextBlock() {
    if (isComputing_ || waiting_.empty()) return;
    WaitingBlock block = std::move(waiting_.front());
    waiting_.pop_front();
    isComputing_ = true;

    // Small drifts of a reported rate do not count as a change; nothing else
    // is reset when the rate does change. The Nyquist frequency is set first:
    // observers of sampleRate read it.
    if (std::abs(block.sampleRate - sampleRate.get()) > 1.0) {
        nyquistHz_ = block.sampleRate / 2.0;
        sampleRate = block.sampleRate;
    }

    computeQueue_.async(weakly(self(), [samples = std::move(block.mono), blockRate = block.sampleRate,
                                        held = peakBuffer_,
                                        hold = peakHoldFrames_](SpectrumAnalyzerStore& store) mutable {
        store.runFFT(samples, blockRate, std::move(held), hold);
    }));
}

// ---------------------------------------------------------------------------
// FFT, peak hold and trimming, on the compute queue.

void SpectrumAnalyzerStore::runFFT(const std::vector<float>& samples, double blockRate,
                                   std::deque<HeldFrame> heldFrames, std::int64_t holdFrames) {
    if (!engine_ || engine_->config().sampleRate != blockRate)
        engine_ = std::make_unique<SpectrogramEngine>(analysisConfig(blockRate));

    // The 4096-sample block is exactly one frame of the engine; empty when
    // the engine cannot compute it.
    std::vector<float> spectrumDB = engine_->computeFrame(samples);

    if (spectrumDB.empty()) {
        Dispatch::main().async(weakly(self(), [](SpectrumAnalyzerStore& store) { store.finishWithoutFrame(); }));
        return;
    }

    auto frame = std::make_shared<const std::vector<float>>(spectrumDB);
    auto peakDB = holdPeaks(heldFrames, std::move(frame), holdFrames);
    Dispatch::main().async(weakly(self(), [spectrumDB = std::move(spectrumDB), peakDB = std::move(peakDB),
                                           heldFrames = std::move(heldFrames)](SpectrumAnalyzerStore& store) mutable {
        store.publish(std::move(spectrumDB), std::move(peakDB), std::move(heldFrames));
    }));
}

std::vector<float> SpectrumAnalyzerStore::holdPeaks(std::deque<HeldFrame>& heldFrames, HeldFrame frame,
                                                    std::int64_t holdFrames) {
    std::vector<float> peak = *frame;
    heldFrames.push_back(std::move(frame));
    const auto keep = std::size_t(std::max<std::int64_t>(holdFrames, 1));
    while (heldFrames.size() > keep) heldFrames.pop_front();

    for (const auto& held : heldFrames) {
        if (held->size() != peak.size()) continue;
        vec::maximum(peak.data(), held->data(), peak.data(), peak.size());
    }
    return peak;
}

// ---------------------------------------------------------------------------
// Publishing, on the main loop.

SpectrumAnalyzerStore::Publication SpectrumAnalyzerStore::publicationFor(
    const std::optional<std::vector<float>>& previousBins, const std::vector<float>& spectrumDB, float smoothing,
    std::deque<std::vector<float>>& powerFrames) {
    const std::size_t n = spectrumDB.size();
    Publication result;

    // Instant rise, exponential fall; the fall never stops entirely. Every
    // later step would keep a value that is not finite, so such a value is
    // replaced (the engine's frames are always finite; this is the last
    // line against anything else).
    if (previousBins && previousBins->size() == n && n > 0) {
        const float alpha = std::max(1.0f - smoothing, 0.01f);
        const float* previous = previousBins->data();
        result.bins.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const float next = spectrumDB[k];
            const float before = previous[k];
            result.bins[k] = before <= next || !std::isfinite(before) ? next : before + alpha * (next - before);
        }
    } else {
        result.bins = spectrumDB;
    }

    // The oldest power frame's storage is reused once the average is full.
    std::vector<float> power;
    if (powerFrames.size() >= powerAverageFrames) {
        power = std::move(powerFrames.front());
        powerFrames.pop_front();
    }
    power.resize(n);
    for (std::size_t k = 0; k < n; ++k) power[k] = float(std::pow(10.0, double(spectrumDB[k]) / 10.0));
    powerFrames.push_back(std::move(power));
    while (powerFrames.size() > powerAverageFrames) powerFrames.pop_front();

    // Summed oldest first in single precision; frames of another length
    // (none arise from the store) take no part.
    std::vector<float> sum(n, 0.0f);
    std::size_t counted = 0;
    for (const auto& frame : powerFrames) {
        if (frame.size() != n) continue;
        accumulate(sum.data(), frame.data(), n);
        ++counted;
    }
    const float frames = float(counted);
    result.rmsBins.resize(n);
    for (std::size_t k = 0; k < n; ++k) result.rmsBins[k] = 10.0f * std::log10(sum[k] / frames);
    return result;
}

void SpectrumAnalyzerStore::publish(std::vector<float> spectrumDB, std::vector<float> peakDB,
                                    std::deque<HeldFrame> heldFrames) {
    auto publication = publicationFor(bins.get(), spectrumDB, smoothing_, rmsBuffer_);
    bins = std::move(publication.bins);
    peakBins = std::move(peakDB);
    // configure() may have trimmed the buffer meanwhile; the block's own
    // trimmed copy replaces it.
    peakBuffer_ = std::move(heldFrames);
    rmsBins = std::move(publication.rmsBins);
    isComputing_ = false;
    startNextBlock();
}

void SpectrumAnalyzerStore::finishWithoutFrame() {
    isComputing_ = false;
    startNextBlock();
}

// ---------------------------------------------------------------------------

void SpectrumAnalyzerStore::configure(float smoothing, std::int64_t peakHold) {
    using L = FFTConfigLimits;
    if (!std::isnan(smoothing)) smoothing_ = std::clamp(smoothing, L::minSpectrumSmoothing, L::maxSpectrumSmoothing);
    peakHoldFrames_ = std::clamp(peakHold, L::minSpectrumPeakHold, maxPeakHoldFrames);
    while (peakBuffer_.size() > std::size_t(peakHoldFrames_)) peakBuffer_.pop_front();
}

}  // namespace zorva
