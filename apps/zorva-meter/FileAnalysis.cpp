#include "FileAnalysis.h"

#include <algorithm>

namespace zorva::cli {

namespace {

constexpr std::int64_t kBlockFrames = 8192;

// Feeds the meter and keeps the running maxima of what the plug-in displays.
class Accumulator {
public:
    Accumulator(double sampleRate, int channels, bool keepFrames)
        : meter_(sampleRate, std::min(channels, 2)), keepFrames_(keepFrames) {}

    void push(const float* const* channels, std::size_t frameCount) {
        const std::size_t used = std::size_t(meter_.channelCount());
        auto frames = meter_.process(std::span<const float* const>(channels, used), frameCount);
        for (const auto& f : frames) {
            momentaryMax_ = std::max(momentaryMax_, f.momentaryLUFS);
            shortTermMax_ = std::max(shortTermMax_, f.shortTermLUFS);
        }
        hops_ += std::int64_t(frames.size());
        if (keepFrames_) frames_.insert(frames_.end(), frames.begin(), frames.end());
    }

    void finish(Measurement& m) {
        const auto [integrated, lra] = meter_.liveStats();
        const auto summary = meter_.finalize();
        m.integratedLUFS = integrated;
        m.loudnessRange = lra;
        // finalize() falls back to exactly −70 when no block passes the gates.
        m.integratedGated = summary.integratedLUFS != -70.0f;
        m.truePeakMaxDBTP = summary.truePeakMax;
        m.samplePeakMaxDBFS = summary.samplePeakMax;
        m.dynamicRange = summary.dynamicRange;
        m.momentaryMaxLUFS = momentaryMax_;
        m.shortTermMaxLUFS = shortTermMax_;
        m.hops = hops_;
        m.frames = std::move(frames_);
    }

private:
    LoudnessMeter meter_;
    bool keepFrames_;
    float momentaryMax_ = -120.0f;
    float shortTermMax_ = -120.0f;
    std::int64_t hops_ = 0;
    std::vector<LoudnessFrame> frames_;
};

}  // namespace

AnalysisResult analyzeFile(const std::string& path, bool keepFrames, const ProgressCallback& progress) {
    AnalysisResult result;
    auto reader = AudioFileReader::open(path, result.error);
    if (!reader) return result;

    Measurement m;
    m.path = path;
    m.format = reader->format();
    const int channels = m.format.channels;
    Accumulator accumulator(m.format.sampleRate, channels, keepFrames);

    std::vector<float> interleaved(std::size_t(kBlockFrames) * channels);
    std::vector<std::vector<float>> planar(std::min(channels, 2), std::vector<float>(kBlockFrames));
    std::vector<const float*> pointers;
    for (auto& p : planar) pointers.push_back(p.data());

    FileProgress state{0, m.format.frames, m.format.sampleRate};
    if (progress) progress(state);
    for (std::int64_t got; (got = reader->read(interleaved.data(), kBlockFrames)) > 0;) {
        for (std::size_t c = 0; c < planar.size(); ++c)
            for (std::int64_t i = 0; i < got; ++i) planar[c][i] = interleaved[std::size_t(i) * channels + c];
        accumulator.push(pointers.data(), std::size_t(got));
        state.framesDone += got;
        if (progress) progress(state);
    }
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
    Accumulator accumulator(sampleRate, int(channels.size()), keepFrames);
    // The same block size a host would use.
    constexpr std::int64_t block = 512;
    std::vector<const float*> pointers(std::min<std::size_t>(channels.size(), 2));
    for (std::int64_t at = 0; at < frames; at += block) {
        const std::int64_t n = std::min(block, frames - at);
        for (std::size_t c = 0; c < pointers.size(); ++c) pointers[c] = channels[c].data() + at;
        accumulator.push(pointers.data(), std::size_t(n));
    }
    accumulator.finish(m);
    return m;
}

}  // namespace zorva::cli
