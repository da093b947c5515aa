#pragma once
// An audio file opened with libsndfile for reading block by block, checked
// against what the meter accepts (8 to 384 kHz, 1 to 1024 channels).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sf_private_tag;

namespace zorva::cli {

struct FileFormat {
    std::string container;  // "WAV", "AIFF", "FLAC", "OGG", …
    std::string encoding;   // "PCM_24", "FLOAT", "VORBIS", …
    double sampleRate = 0;
    int channels = 0;
    std::int64_t frames = 0;  // as the header says; a truncated file holds fewer
};

class AudioFileReader {
public:
    static constexpr double kMinRate = 8000.0;
    static constexpr double kMaxRate = 384000.0;
    static constexpr int kMaxChannels = 1024;

    // The reader, or none and the reason in `error`.
    static std::unique_ptr<AudioFileReader> open(const std::string& path, std::string& error);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    const FileFormat& format() const { return format_; }

    // Up to `frames` interleaved frames (format().channels floats each) into
    // `interleaved`; 0 at the end of the file or on a read error.
    std::int64_t read(float* interleaved, std::int64_t frames);
    // After read returned 0: the read error, if that is why.
    std::optional<std::string> error() const;

private:
    AudioFileReader(sf_private_tag* file, FileFormat format) : file_(file), format_(std::move(format)) {}

    sf_private_tag* file_;
    FileFormat format_;
};

}  // namespace zorva::cli
