#include "AudioFileReader.h"

#include <sndfile.h>

namespace zorva::cli {

namespace {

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

}  // namespace

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::string& path, std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        error = sf_strerror(nullptr);
        return nullptr;
    }
    if (!(info.samplerate >= kMinRate && info.samplerate <= kMaxRate)) {
        error = "unsupported sample rate " + std::to_string(info.samplerate) + " Hz (8 to 384 kHz)";
        sf_close(file);
        return nullptr;
    }
    if (info.channels < 1 || info.channels > kMaxChannels) {
        error = "unsupported channel count " + std::to_string(info.channels);
        sf_close(file);
        return nullptr;
    }
    FileFormat format{containerName(info.format), encodingName(info.format), double(info.samplerate),
                      info.channels, std::int64_t(info.frames)};
    return std::unique_ptr<AudioFileReader>(new AudioFileReader(file, std::move(format)));
}

AudioFileReader::~AudioFileReader() { sf_close(file_); }

std::int64_t AudioFileReader::read(float* interleaved, std::int64_t frames) {
    const sf_count_t got = sf_readf_float(file_, interleaved, sf_count_t(frames));
    return got > 0 ? std::int64_t(got) : 0;
}

std::optional<std::string> AudioFileReader::error() const {
    if (sf_error(file_) == SF_ERR_NO_ERROR) return std::nullopt;
    return std::string(sf_strerror(file_));
}

}  // namespace zorva::cli
