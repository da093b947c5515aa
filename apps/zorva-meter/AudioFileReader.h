#pragma once
// An audio file opened with libsndfile for reading block by block, checked
// against what the meter accepts (8 to 384 kHz, 1 to 1024 channels).
//
// The input is opened once, so it may be a pipe: "-" names standard input,
// and /dev/stdin or a named pipe work too. libsndfile reads through our own
// input layer, which lets it look back over the header of a stream; every
// format it reads from a file is read from a pipe as well (WAV, AIFF, AU,
// W64, RF64, CAF, FLAC, Ogg Vorbis and Opus, MP3 among them). A pipe cannot
// be looked at ahead, so its length is whatever its header says, and unknown
// for the formats whose header does not say (Ogg, Opus, W64).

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
    // Frames as the header says, none when it does not say (see above); a
    // measurement replaces it with the frames the input held.
    std::optional<std::int64_t> frames;
};

class AudioFileReader {
public:
    static constexpr double kMinRate = 8000.0;
    static constexpr double kMaxRate = 384000.0;
    static constexpr int kMaxChannels = 1024;

    // The reader, or none and the reason in `error`. "-" is standard input.
    static std::unique_ptr<AudioFileReader> open(const std::string& path, std::string& error);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    const FileFormat& format() const { return format_; }

    // Up to `frames` interleaved frames (format().channels floats each) into
    // `interleaved`; 0 at the end of the input or on a read error.
    std::int64_t read(float* interleaved, std::int64_t frames);

    // After read returned 0:
    // The read error, if that is why; a file that merely ends early is not
    // one (see truncated).
    std::optional<std::string> error() const;
    // The input ended before the frames its header promised (a file cut
    // short by a copy, a download or a crash): what was read is all there is.
    bool truncated() const;
    // What the header promised, when it says (for a file on disk this may
    // be more than format().frames, which counts what the file holds).
    std::optional<std::int64_t> promisedFrames() const { return promisedFrames_; }
    std::int64_t framesRead() const { return framesRead_; }

private:
    class Input;  // what libsndfile reads through

    AudioFileReader(std::unique_ptr<Input> input, sf_private_tag* file, FileFormat format,
                    std::optional<std::int64_t> promisedFrames);

    std::unique_ptr<Input> input_;
    sf_private_tag* file_;
    FileFormat format_;
    std::optional<std::int64_t> promisedFrames_;
    std::int64_t framesRead_ = 0;
};

}  // namespace zorva::cli
