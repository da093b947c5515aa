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

std::shared_ptr<SpectrumAnalyzerStore> SpectrumAnalyzerStore::create(std::shared_ptr<SerialQueue> computeQueue,
                                                                     std::shared_ptr<MainLoopBatch> publications) {
    return std::shared_ptr<SpectrumAnalyzerStore>(
        new SpectrumAnalyzerStore(std::move(computeQueue), std::move(publications)));
}

SpectrumAnalyzerStore::SpectrumAnalyzerStore(std::shared_ptr<SerialQueue> computeQueue,
                                             std::shared_ptr<MainLoopBatch> publications)
    : publications_(std::move(publications)),
      computeQueue_(computeQueue ? std::move(computeQueue)
                                 : std::make_shared<SerialQueue>("zorva.spectrum-analyzer", QueuePriority::utility)) {}

SpectrumAnalyzerStore::~SpectrumAnalyzerStore() = default;

std::shared_ptr<SpectrumAnalyzerStore> SpectrumAnalyzerStore::self() {
    return weak_from_this().lock();
}

void SpectrumAnalyzerStore::toMainLoop(std::function<void()> task) {
    if (publications_)
        publications_->add(std::move(task));
    else
        Dispatch::main().async(std::move(task));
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
    blocksInFlight_.fetch_add(1, std::memory_order_acq_rel);
    computeQueue_->async(weakly(owner, [mono = std::move(mono), blockRate](SpectrumAnalyzerStore& store) {
        store.analyse(mono, blockRate);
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
// One block, on the compute queue: FFT, peak hold, smoothing and the power
// average, then the publication.

void SpectrumAnalyzerStore::analyse(const std::vector<float>& mono, double blockRate) {
    Analysis& a = analysis_;
    // Small drifts of a reported rate do not count as a change; nothing else
    // is reset when the rate does change.
    const bool rateChanged = std::abs(blockRate - a.publishedRate) > 1.0;
    if (rateChanged) a.publishedRate = blockRate;

    if (!a.engine || a.engine->config().sampleRate != blockRate)
        a.engine = std::make_unique<SpectrogramEngine>(analysisConfig(blockRate));
    // The 4096-sample block is exactly one frame of the engine; empty when
    // the engine cannot compute it.
    std::vector<float> spectrumDB = a.engine->computeFrame(mono);

    std::optional<Publication> publication;
    std::vector<float> peakDB;
    std::optional<BandLevels> bandLevels;
    if (!spectrumDB.empty()) {
        peakDB = a.peakHold.push(spectrumDB, std::size_t(a.peakHoldFrames));
        publication = publicationFor(a.smoothed, spectrumDB, a.smoothing, a.powerFrames);
        a.smoothed = publication->bins;
        bandLevels = measureBands(blockRate, spectrumDB.size());
    }
    Outcome outcome{rateChanged,       blockRate,           std::move(publication), std::move(peakDB),
                    std::move(bandLevels), a.peakHold.size(), a.powerFrames.size(), 1};
    if (!publications_) {
        toMainLoop(weakly(self(), [outcome = std::move(outcome)](SpectrumAnalyzerStore& store) mutable {
            store.apply(std::move(outcome));
        }));
        return;
    }
    // Gathered for the owner's main-loop turn, only the newest outcome is
    // kept (the views show the latest spectrum): however fast the audio
    // comes (an offline render), what waits stays one frame's size.
    bool first = false;
    {
        std::lock_guard lock(waitingMutex_);
        first = !waiting_;
        if (waiting_) {
            outcome.rateChanged = outcome.rateChanged || waiting_->rateChanged;
            outcome.blocks += waiting_->blocks;
            if (!outcome.publication) {
                outcome.publication = std::move(waiting_->publication);
                outcome.peakDB = std::move(waiting_->peakDB);
                outcome.bandLevels = std::move(waiting_->bandLevels);
            }
        }
        waiting_ = std::move(outcome);
    }
    if (first)
        publications_->add(weakly(self(), [](SpectrumAnalyzerStore& store) {
            std::optional<Outcome> outcome;
            {
                std::lock_guard lock(store.waitingMutex_);
                outcome.swap(store.waiting_);
            }
            if (outcome) store.apply(std::move(*outcome));
        }));
}

void SpectrumAnalyzerStore::apply(Outcome outcome) {
    // The Nyquist frequency is set first: observers of sampleRate read it.
    if (outcome.rateChanged) {
        nyquistHz_ = outcome.blockRate / 2.0;
        sampleRate = outcome.blockRate;
    }
    if (outcome.publication) {
        bins = std::move(outcome.publication->bins);
        peakBins = std::move(outcome.peakDB);
        rmsBins = std::move(outcome.publication->rmsBins);
        // Absent over absent tells nobody anything, once a frame.
        if (outcome.bandLevels || bandLevels.get()) bandLevels = std::move(outcome.bandLevels);
    }
    peakFrames_ = std::min(outcome.peakFrames, std::size_t(peakHoldFrames_));
    powerFrames_ = outcome.powerFrames;
    blocksInFlight_.fetch_sub(outcome.blocks, std::memory_order_acq_rel);
}

// The bands' levels of the frame whose power the bins' average took in
// last: summed over each band's edges, then smoothed, held and averaged as
// the bins are. None while no bands are asked for.
std::optional<SpectrumAnalyzerStore::BandLevels> SpectrumAnalyzerStore::measureBands(double blockRate,
                                                                                     std::size_t binCount) {
    Analysis& a = analysis_;
    if (!a.bands || a.bands->empty() || a.powerFrames.empty()) return std::nullopt;
    const double binHz = blockRate / double(blockFrames);
    if (a.bandMap.bandCount() != a.bands->size() || a.bandMap.binCount() != binCount || a.bandMap.binHz() != binHz)
        a.bandMap = BandEnergyMap(*a.bands, binCount, binHz);
    a.bandMap.levelsDBFS(a.powerFrames.back(), a.bandFrameDB);
    BandLevels levels;
    levels.bands = a.bands;
    levels.peaks = a.bandPeakHold.push(a.bandFrameDB, std::size_t(a.peakHoldFrames));
    Publication publication = publicationFor(a.bandSmoothed, a.bandFrameDB, a.smoothing, a.bandPowerFrames);
    a.bandSmoothed = publication.bins;
    levels.levels = std::move(publication.bins);
    levels.rms = std::move(publication.rmsBins);
    return levels;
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

// ---------------------------------------------------------------------------

void SpectrumAnalyzerStore::configure(float smoothing, std::int64_t peakHold) {
    using L = FFTConfigLimits;
    if (!std::isnan(smoothing)) smoothing_ = std::clamp(smoothing, L::minSpectrumSmoothing, L::maxSpectrumSmoothing);
    peakHoldFrames_ = std::clamp(peakHold, L::minSpectrumPeakHold, maxPeakHoldFrames);
    peakFrames_ = std::min(peakFrames_, std::size_t(peakHoldFrames_));
    computeQueue_->async(weakly(self(), [smoothing = smoothing_, hold = peakHoldFrames_](SpectrumAnalyzerStore& store) {
        Analysis& a = store.analysis_;
        a.smoothing = smoothing;
        a.peakHoldFrames = hold;
        a.peakHold.trim(std::size_t(hold));
        a.bandPeakHold.trim(std::size_t(hold));
    }));
}

void SpectrumAnalyzerStore::setBands(std::vector<SpectrumBand> list) {
    if (list == *bands_) return;
    bands_ = std::make_shared<const std::vector<SpectrumBand>>(std::move(list));
    if (bands_->empty() && bandLevels.get()) bandLevels = std::nullopt;
    computeQueue_->async(weakly(self(), [bands = bands_](SpectrumAnalyzerStore& store) {
        Analysis& a = store.analysis_;
        a.bands = bands->empty() ? nullptr : bands;
        a.bandMap = BandEnergyMap();
        a.bandSmoothed.reset();
        a.bandPeakHold.clear();
        a.bandPowerFrames.clear();
    }));
}

}  // namespace zorva
