#include "FileAnalysis.h"

#include <algorithm>
#include <semaphore>
#include <thread>

#include "RunningIntegrated.h"
#include "SeriesWriter.h"

namespace zorva::cli {

namespace {

constexpr std::int64_t kBlockFrames = 8192;
// BS.1770's weight of the surround channels (+1.5 dB).
constexpr float kSurroundWeight = 1.41f;
constexpr float kNoSignalLUFS = -120.0f;

// Feeds the meter and keeps what the report needs beyond the meter's own
// figures: maxima with their times, the runs of true peak over the ceiling,
// and the time series.
class Accumulator {
public:
    Accumulator(double sampleRate, const ChannelLayout& layout, const AnalysisOptions& options)
        : meter_(sampleRate, std::span<const float>(layout.weights)),
          sampleRate_(sampleRate),
          options_(options) {
        if (options_.series) running_.emplace();
    }

    std::size_t channelsUsed() const { return std::size_t(meter_.channelCount()); }

    void push(const float* const* channels, std::size_t frameCount) {
        const std::size_t blocksBefore = meter_.gatingBlocks().size();
        const std::size_t shortTermBefore = meter_.shortTermHistory().size();
        auto frames = meter_.process(std::span<const float* const>(channels, channelsUsed()), frameCount);
        if (frames.empty()) return;
        // Every gating block so far, those these hops closed included.
        const auto blocks = meter_.gatingBlocks();
        // The hops whose 400 ms and 3 s windows were whole: one gating block
        // and one short-term value each, and within one call the last ones.
        const std::size_t wholeMomentary = std::min(blocks.size() - blocksBefore, frames.size());
        const std::size_t wholeShortTerm = std::min(meter_.shortTermHistory().size() - shortTermBefore, frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            onHop(frames[i], blocks, frames.size() - i <= wholeMomentary, frames.size() - i <= wholeShortTerm);
        if (options_.keepFrames) frames_.insert(frames_.end(), frames.begin(), frames.end());
    }

    // m.durationSeconds set: where the input ended.
    void finish(Measurement& m) {
        // The samples after the last whole hop make no hop of their own, but
        // a peak among them (a click in the last moments of a file, a file
        // shorter than a hop) is a peak of the file like any other.
        const auto tail = meter_.partialHopPeaks();
        if (tail.truePeakDBTP > options_.ceilingDBTP) {
            if (!overStartHop_) {
                overStartHop_ = hops_;
                overHighest_ = tail.truePeakDBTP;
            }
            overHighest_ = std::max(overHighest_, tail.truePeakDBTP);
            closeOver(m.durationSeconds);
        } else {
            closeOver();
        }
        const auto [integrated, lra] = meter_.liveStats();
        const auto summary = meter_.finalize();
        m.integratedLUFS = integrated;
        m.loudnessRange = lra;
        // finalize() falls back to exactly −70 when no block passes the gates.
        m.integratedGated = summary.integratedLUFS != -70.0f;
        m.gating = meter_.gating();
        m.truePeakMaxDBTP = std::max(summary.truePeakMax, tail.truePeakDBTP);
        m.samplePeakMaxDBFS = std::max(summary.samplePeakMax, tail.samplePeakDBFS);
        m.dynamicRange = summary.dynamicRange;
        m.momentaryMaxLUFS = momentaryMax_;
        m.shortTermMaxLUFS = shortTermMax_;
        if (momentaryMaxHop_ >= 0) m.momentaryMaxSeconds = hopEndSeconds(momentaryMaxHop_);
        if (shortTermMaxHop_ >= 0) m.shortTermMaxSeconds = hopEndSeconds(shortTermMaxHop_);
        m.ceilingDBTP = options_.ceilingDBTP;
        m.overs = std::move(overs_);
        m.hops = hops_;
        m.hopSeconds = double(meter_.hopSamples()) / sampleRate_;
        m.frames = std::move(frames_);
        if (options_.keepHistories) {
            m.gatingBlocks.assign(meter_.gatingBlocks().begin(), meter_.gatingBlocks().end());
            m.shortTermHistory.assign(meter_.shortTermHistory().begin(), meter_.shortTermHistory().end());
        }
    }

private:
    double hopEndSeconds(std::int64_t hop) const { return double((hop + 1) * meter_.hopSamples()) / sampleRate_; }
    double hopStartSeconds(std::int64_t hop) const { return double(hop * meter_.hopSamples()) / sampleRate_; }

    // wholeMomentary, wholeShortTerm: the hop's 400 ms, 3 s window is whole.
    void onHop(const LoudnessFrame& f, std::span<const double> blocks, bool wholeMomentary, bool wholeShortTerm) {
        const std::int64_t hop = hops_++;
        // The maxima, as the plug-in shows them, count whole windows only: a
        // window still filling reads its first hops as if they lasted the
        // whole window. The first hop that reads the maximum gives its time.
        if (wholeMomentary && f.momentaryLUFS > momentaryMax_) {
            momentaryMax_ = f.momentaryLUFS;
            momentaryMaxHop_ = hop;
        }
        if (wholeShortTerm && f.shortTermLUFS > shortTermMax_) {
            shortTermMax_ = f.shortTermLUFS;
            shortTermMaxHop_ = hop;
        }

        if (f.truePeakDBTP > options_.ceilingDBTP) {
            if (!overStartHop_) {
                overStartHop_ = hop;
                overHighest_ = f.truePeakDBTP;
            }
            overHighest_ = std::max(overHighest_, f.truePeakDBTP);
            overEndHop_ = hop;
        } else {
            closeOver();
        }

        if (options_.series) {
            // From the fourth hop on, every hop closes one gating block.
            while (blocksSeen_ < blocks.size() && std::int64_t(blocksSeen_) <= hop - 3)
                running_->add(blocks[blocksSeen_++]);
            auto loudness = [](float v) { return v > kNoSignalLUFS ? std::optional<float>(v) : std::nullopt; };
            options_.series->write({hopEndSeconds(hop), loudness(f.momentaryLUFS), loudness(f.shortTermLUFS),
                                    running_->lufs(), f.truePeakDBTP, f.samplePeakDBFS, f.rmsDBFS});
        }
    }

    // The run so far ends with its last hop, or at endSeconds when the
    // input's last samples, short of a hop, are in it too.
    void closeOver(std::optional<double> endSeconds = std::nullopt) {
        if (!overStartHop_) return;
        overs_.push_back(
            {hopStartSeconds(*overStartHop_), endSeconds.value_or(hopEndSeconds(overEndHop_)), overHighest_});
        overStartHop_.reset();
    }

    LoudnessMeter meter_;
    double sampleRate_;
    AnalysisOptions options_;
    float momentaryMax_ = kNoSignalLUFS;
    float shortTermMax_ = kNoSignalLUFS;
    std::int64_t momentaryMaxHop_ = -1;
    std::int64_t shortTermMaxHop_ = -1;
    std::int64_t hops_ = 0;
    std::vector<TruePeakOver> overs_;
    std::optional<std::int64_t> overStartHop_;  // the run of hops over the ceiling so far
    std::int64_t overEndHop_ = 0;
    float overHighest_ = -200.0f;
    std::optional<RunningIntegrated> running_;
    std::size_t blocksSeen_ = 0;
    std::vector<LoudnessFrame> frames_;
};

}  // namespace

ChannelLayout channelLayoutFor(int channels, bool dualMono) {
    const float s = kSurroundWeight;
    switch (channels) {
        case 1: return dualMono ? ChannelLayout{"dual mono", {2.0f}} : ChannelLayout{"mono", {1.0f}};
        case 2: return {"stereo", {1.0f, 1.0f}};
        case 3: return {"3.0 (L R C)", {1.0f, 1.0f, 1.0f}};
        case 5: return {"5.0 (L R C Ls Rs)", {1.0f, 1.0f, 1.0f, s, s}};
        case 6: return {"5.1 (L R C LFE Ls Rs)", {1.0f, 1.0f, 1.0f, 0.0f, s, s}};
        case 8: return {"7.1 (L R C LFE Ls Rs Lrs Rrs)", {1.0f, 1.0f, 1.0f, 0.0f, s, s, s, s}};
        default: return {"first 2 of " + std::to_string(channels) + " channels", {1.0f, 1.0f}};
    }
}

AnalysisResult analyzeFile(const std::string& path, const AnalysisOptions& options, const ProgressCallback& progress) {
    AnalysisResult result;
    auto reader = AudioFileReader::open(path, result.error);
    if (!reader) return result;

    Measurement m;
    m.path = path;
    m.format = reader->format();
    const int channels = m.format.channels;
    m.layout = channelLayoutFor(channels, options.dualMono);
    Accumulator accumulator(m.format.sampleRate, m.layout, options);

    // Decoding runs on a thread of its own, a few blocks ahead of the
    // measurement: a ring of blocks that go back and forth, so memory stays
    // the same however long the input.
    struct Block {
        std::vector<std::vector<float>> planar;
        std::vector<const float*> pointers;
        std::int64_t frames = 0;  // 0: the input has ended
    };
    constexpr std::size_t kBlocksAhead = 4;
    std::vector<Block> ring(kBlocksAhead);
    for (auto& block : ring) {
        block.planar.assign(accumulator.channelsUsed(), std::vector<float>(kBlockFrames));
        for (auto& p : block.planar) block.pointers.push_back(p.data());
    }
    std::counting_semaphore<kBlocksAhead> free(std::ptrdiff_t{kBlocksAhead});
    std::counting_semaphore<kBlocksAhead> filled(0);
    std::thread decoder([&] {
        std::vector<float> interleaved(std::size_t(kBlockFrames) * std::size_t(channels));
        for (std::size_t next = 0;; next = (next + 1) % kBlocksAhead) {
            free.acquire();
            Block& block = ring[next];
            block.frames = reader->read(interleaved.data(), kBlockFrames);
            for (std::size_t c = 0; c < block.planar.size(); ++c) {
                float* out = block.planar[c].data();
                const float* in = interleaved.data() + c;
                for (std::int64_t i = 0; i < block.frames; ++i) out[i] = in[std::size_t(i) * std::size_t(channels)];
            }
            const bool ended = block.frames <= 0;
            filled.release();
            if (ended) return;
        }
    });

    FileProgress state{0, m.format.frames, m.format.sampleRate};
    if (progress) progress(state);
    for (std::size_t next = 0;; next = (next + 1) % kBlocksAhead) {
        filled.acquire();
        const Block& block = ring[next];
        const std::int64_t got = block.frames;
        if (got > 0) accumulator.push(block.pointers.data(), std::size_t(got));
        free.release();
        if (got <= 0) break;
        state.framesDone += got;
        if (progress) progress(state);
    }
    decoder.join();
    if (auto error = reader->error()) {
        result.error = "read error: " + *error;
        return result;
    }
    // A file that ends before what its header promised is measured for what
    // it holds, and says so.
    const std::int64_t done = state.framesDone;
    m.truncated = reader->truncated();
    m.promisedFrames = reader->promisedFrames();
    m.format.frames = done;
    m.durationSeconds = double(done) / m.format.sampleRate;
    accumulator.finish(m);
    result.measurement = std::move(m);
    return result;
}

Measurement analyzeSamples(const std::vector<std::vector<float>>& channels, double sampleRate, bool keepFrames) {
    Measurement m;
    m.path = "(generated)";
    const std::int64_t frames = channels.empty() ? 0 : std::int64_t(channels[0].size());
    m.format = {"generated", "FLOAT", sampleRate, int(channels.size()), frames};
    m.durationSeconds = double(frames) / sampleRate;
    m.layout = channelLayoutFor(std::min(int(channels.size()), 2), false);
    AnalysisOptions options;
    options.keepFrames = keepFrames;
    Accumulator accumulator(sampleRate, m.layout, options);
    // The same block size a host would use.
    constexpr std::int64_t block = 512;
    std::vector<const float*> pointers(accumulator.channelsUsed());
    for (std::int64_t at = 0; at < frames; at += block) {
        const std::int64_t n = std::min(block, frames - at);
        for (std::size_t c = 0; c < pointers.size(); ++c) pointers[c] = channels[c].data() + at;
        accumulator.push(pointers.data(), std::size_t(n));
    }
    accumulator.finish(m);
    return m;
}

Measurement albumOf(const std::vector<const Measurement*>& parts) {
    Measurement album;
    album.path = "album of " + std::to_string(parts.size()) + (parts.size() == 1 ? " file" : " files");
    album.dynamicRange.reset();
    std::vector<double> blocks;
    std::vector<float> history;
    double offset = 0;  // where the part starts on the album's timeline
    std::int64_t frames = 0;
    bool sameRate = true, sameChannels = true, sameLayout = true;
    for (const Measurement* p : parts) {
        blocks.insert(blocks.end(), p->gatingBlocks.begin(), p->gatingBlocks.end());
        history.insert(history.end(), p->shortTermHistory.begin(), p->shortTermHistory.end());
        album.truePeakMaxDBTP = std::max(album.truePeakMaxDBTP, p->truePeakMaxDBTP);
        album.samplePeakMaxDBFS = std::max(album.samplePeakMaxDBFS, p->samplePeakMaxDBFS);
        if (p->momentaryMaxLUFS > album.momentaryMaxLUFS) {
            album.momentaryMaxLUFS = p->momentaryMaxLUFS;
            album.momentaryMaxSeconds = p->momentaryMaxSeconds ? std::optional(offset + *p->momentaryMaxSeconds)
                                                               : std::nullopt;
        }
        if (p->shortTermMaxLUFS > album.shortTermMaxLUFS) {
            album.shortTermMaxLUFS = p->shortTermMaxLUFS;
            album.shortTermMaxSeconds = p->shortTermMaxSeconds ? std::optional(offset + *p->shortTermMaxSeconds)
                                                               : std::nullopt;
        }
        for (TruePeakOver over : p->overs) {
            over.startSeconds += offset;
            over.endSeconds += offset;
            album.overs.push_back(over);
        }
        album.ceilingDBTP = p->ceilingDBTP;
        album.hops += p->hops;
        album.truncated = album.truncated || p->truncated;
        frames += p->format.frames.value_or(0);
        offset += p->durationSeconds;
        if (p != parts.front()) {
            sameRate = sameRate && p->format.sampleRate == parts.front()->format.sampleRate;
            sameChannels = sameChannels && p->format.channels == parts.front()->format.channels;
            sameLayout = sameLayout && p->layout.name == parts.front()->layout.name;
        }
    }
    album.durationSeconds = offset;
    if (!parts.empty()) {
        const Measurement& first = *parts.front();
        album.format = {"album", "", sameRate ? first.format.sampleRate : 0.0, sameChannels ? first.format.channels : 0,
                        frames};
        album.layout = sameLayout ? first.layout : ChannelLayout{"mixed", {}};
        album.hopSeconds = first.hopSeconds;
    }
    album.gating = LoudnessMeter::gatingOf(blocks, history);
    album.integratedLUFS = album.gating.integratedLUFS;
    album.integratedGated = album.gating.integratedLUFS != -70.0f;
    album.loudnessRange = album.gating.loudnessRange;
    return album;
}

}  // namespace zorva::cli
