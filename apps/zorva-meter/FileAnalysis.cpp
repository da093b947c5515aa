#include "FileAnalysis.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace zorva::cli {

namespace {

constexpr double kMinRate = 8000.0;
constexpr double kMaxRate = 384000.0;
constexpr std::int64_t kBlockFrames = 8192;

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

std::string formatName(int format, int mask) {
    const int command = mask == SF_FORMAT_TYPEMASK ? SFC_GET_FORMAT_MAJOR_COUNT : SFC_GET_FORMAT_SUBTYPE_COUNT;
    int count = 0;
    sf_command(nullptr, command, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO candidate{};
        candidate.format = i;
        sf_command(nullptr, mask == SF_FORMAT_TYPEMASK ? SFC_GET_FORMAT_MAJOR : SFC_GET_FORMAT_SUBTYPE, &candidate,
                   sizeof candidate);
        if (candidate.format == (format & mask) && candidate.extension)
            return mask == SF_FORMAT_TYPEMASK ? std::string(candidate.extension) : std::string(candidate.name);
    }
    return "unknown";
}

std::string containerName(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV: return "WAV";
        case SF_FORMAT_WAVEX: return "WAV";
        case SF_FORMAT_RF64: return "RF64";
        case SF_FORMAT_W64: return "W64";
        case SF_FORMAT_AIFF: return "AIFF";
        case SF_FORMAT_FLAC: return "FLAC";
        case SF_FORMAT_OGG: return "OGG";
        case SF_FORMAT_CAF: return "CAF";
        default: return formatName(format, SF_FORMAT_TYPEMASK);
    }
}

std::string encodingName(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8: return "PCM_S8";
        case SF_FORMAT_PCM_U8: return "PCM_U8";
        case SF_FORMAT_PCM_16: return "PCM_16";
        case SF_FORMAT_PCM_24: return "PCM_24";
        case SF_FORMAT_PCM_32: return "PCM_32";
        case SF_FORMAT_FLOAT: return "FLOAT";
        case SF_FORMAT_DOUBLE: return "DOUBLE";
        case SF_FORMAT_VORBIS: return "VORBIS";
        case SF_FORMAT_OPUS: return "OPUS";
        default: return formatName(format, SF_FORMAT_SUBMASK);
    }
}

SndfileHandle open(const std::string& path, SF_INFO& info, std::string& error) {
    info = SF_INFO{};
    SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        error = sf_strerror(nullptr);
        return nullptr;
    }
    if (!(info.samplerate >= kMinRate && info.samplerate <= kMaxRate)) {
        error = "unsupported sample rate " + std::to_string(info.samplerate) + " Hz (8 to 384 kHz)";
        return nullptr;
    }
    if (info.channels < 1 || info.channels > 1024) {
        error = "unsupported channel count " + std::to_string(info.channels);
        return nullptr;
    }
    return file;
}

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

std::optional<FileFormat> probeFile(const std::string& path, std::string& error) {
    SF_INFO info;
    auto file = open(path, info, error);
    if (!file) return std::nullopt;
    return FileFormat{containerName(info.format), encodingName(info.format), double(info.samplerate),
                      info.channels, std::int64_t(info.frames)};
}

AnalysisResult analyzeFile(const std::string& path, bool keepFrames, const ProgressCallback& progress) {
    AnalysisResult result;
    SF_INFO info;
    auto file = open(path, info, result.error);
    if (!file) return result;

    Measurement m;
    m.path = path;
    m.format = {containerName(info.format), encodingName(info.format), double(info.samplerate), info.channels,
                std::int64_t(info.frames)};
    Accumulator accumulator(info.samplerate, info.channels, keepFrames);

    const int channels = info.channels;
    std::vector<float> interleaved(std::size_t(kBlockFrames) * channels);
    std::vector<std::vector<float>> planar(std::min(channels, 2), std::vector<float>(kBlockFrames));
    std::vector<const float*> pointers;
    for (auto& p : planar) pointers.push_back(p.data());

    std::int64_t done = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), kBlockFrames);
        if (got <= 0) break;
        for (std::size_t c = 0; c < planar.size(); ++c)
            for (sf_count_t i = 0; i < got; ++i) planar[c][i] = interleaved[std::size_t(i) * channels + c];
        accumulator.push(pointers.data(), std::size_t(got));
        done += got;
        if (progress) progress(done);
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        result.error = std::string("read error: ") + sf_strerror(file.get());
        return result;
    }
    // A header that promises more than the file holds is a truncated file:
    // measure what is there, but say how long it really was.
    m.format.frames = done;
    m.durationSeconds = double(done) / info.samplerate;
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
