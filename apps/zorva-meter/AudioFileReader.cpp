#include "AudioFileReader.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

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

// Bytes per sample of the encodings stored as plain samples; 0 for the others.
int bytesPerSample(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

// More frames than any recording holds (about 260 days at 48 kHz): a count
// beyond it is libsndfile's way of saying it does not know.
constexpr sf_count_t kMostFrames = sf_count_t(1) << 40;

// The frame count of a header, when it means one. Programs that write a WAV,
// AIFF or AU file to a pipe leave the largest size a 32-bit field holds as a
// placeholder, since they do not know the length yet; that is no promise.
std::optional<std::int64_t> meaningfulFrames(const SF_INFO& info) {
    if (info.frames <= 0 || info.frames > kMostFrames) return std::nullopt;
    if (const int sampleBytes = bytesPerSample(info.format); sampleBytes > 0) {
        const std::int64_t bytes = std::int64_t(info.frames) * sampleBytes * info.channels;
        constexpr std::int64_t largest32 = 0xFFFFFFFFLL;
        if (bytes > largest32 - 64 && bytes <= largest32) return std::nullopt;
    }
    return std::int64_t(info.frames);
}

}  // namespace

// ---------------------------------------------------------------------------
// What libsndfile reads through: a file on disk as it is, or a stream (a
// pipe, standard input) made to look like a file that can be read again from
// any point libsndfile has already seen. While the header is parsed every
// byte read is kept, so a parser may step back; after that only what lies
// ahead is kept. A stream's length is never known, and a look far ahead (a
// parser seeking to the end of the audio for trailing chunks) is refused,
// which every parser takes in its stride.

class AudioFileReader::Input {
public:
    Input(int fd, bool ownsFd, bool seekable, std::int64_t size)
        : fd_(fd), ownsFd_(ownsFd), seekable_(seekable), size_(size) {}
    ~Input() {
        if (ownsFd_) ::close(fd_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    SF_VIRTUAL_IO* io() { return &io_; }

    // A file on disk only: libsndfile is told nothing of its length, so a
    // header reports what it promises rather than what the file holds.
    void hideLength(bool hidden) { lengthHidden_ = hidden; }
    // A file on disk only: back to the start, for another look at the header.
    void rewind() { pos_ = 0; }
    // The header has been parsed: a stream forgets what lies behind, and
    // from here on the end of the input is the end of the audio.
    void settle() {
        settled_ = true;
        ended_ = false;
        forgetBehind();
    }

    // The audio was read up to the end of the input.
    bool reachedEnd() const { return ended_; }
    const std::string& ioError() const { return ioError_; }

private:
    // The most a stream keeps for a parser to step back over or to look
    // ahead through while the header is parsed.
    static constexpr std::int64_t kMaxKeptBytes = std::int64_t(16) << 20;
    static constexpr std::size_t kChunkBytes = std::size_t(64) << 10;
    static constexpr std::int64_t kForgetBytes = std::int64_t(1) << 20;
    static constexpr int kMaxEmptyReadsInARow = 1000;
    static constexpr std::size_t kMinReadAheadBytes = std::size_t(32) << 10;
    static constexpr std::size_t kMaxReadAheadBytes = std::size_t(1) << 20;

    sf_count_t length() const {
        if (seekable_ && !lengthHidden_) return sf_count_t(size_);
        return std::numeric_limits<sf_count_t>::max();
    }

    sf_count_t seek(sf_count_t offset, int whence) {
        std::int64_t target;
        switch (whence) {
            case SEEK_SET: target = offset; break;
            case SEEK_CUR: target = pos_ + offset; break;
            case SEEK_END:
                if (!seekable_) return -1;  // the end of a stream is not known
                target = size_ + offset;
                break;
            default: return -1;
        }
        if (target < 0) return -1;
        if (target != pos_) emptyReadsInARow_ = 0;
        if (!seekable_) {
            if (target < keptStart_ || (settled_ && target < pos_)) return -1;  // already forgotten
            if (target > keptEnd() && !skipTo(target)) return -1;
        }
        pos_ = target;
        return pos_;
    }

    sf_count_t read(void* to, sf_count_t n) {
        const sf_count_t done = readSome(to, n);
        if (n > 0) emptyReadsInARow_ = done > 0 ? 0 : emptyReadsInARow_ + 1;
        return done;
    }

    // A parser that keeps reading at the end of the input because it was
    // told no length (a stream, or a file's first look) may believe there is
    // more for ever: libsndfile's W64 reader spins on a damaged header,
    // leaving its loop only once it stands at the length. After many reads
    // in a row that found nothing, it is told it stands there.
    sf_count_t tell() const {
        return emptyReadsInARow_ >= kMaxEmptyReadsInARow ? length() : sf_count_t(pos_);
    }

    sf_count_t readSome(void* to, sf_count_t n) {
        char* out = static_cast<char*>(to);
        sf_count_t done = 0;
        if (seekable_) {
            // A decoder reads on in pieces of a few kilobytes: they are served
            // from a window read ahead of it, so that a long file costs a few
            // hundred system calls rather than tens of thousands. The window
            // doubles while reading goes on, up to a megabyte. A read after a
            // jump (a parser looking here and there) reads what it asks for.
            const bool onward = pos_ == readEnd_;
            while (done < n) {
                if (pos_ >= aheadStart_ && pos_ < aheadStart_ + std::int64_t(aheadSize_)) {
                    const auto from = std::size_t(pos_ - aheadStart_);
                    const auto count = std::min<std::size_t>(std::size_t(n - done), aheadSize_ - from);
                    std::memcpy(out + done, ahead_.get() + from, count);
                    done += sf_count_t(count);
                    pos_ += sf_count_t(count);
                    continue;
                }
                ssize_t got;
                if (onward) {
                    if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(kMaxReadAheadBytes);
                    aheadNext_ = std::min(2 * aheadNext_, kMaxReadAheadBytes);
                    // A parser told nothing of the length may look near the
                    // largest offset there is: no read reaches past it.
                    const auto want = std::size_t(
                        std::min<std::int64_t>(std::int64_t(aheadNext_), std::numeric_limits<off_t>::max() - pos_));
                    got = preadFully(ahead_.get(), want, pos_);
                    aheadStart_ = pos_;
                    aheadSize_ = std::size_t(std::max<ssize_t>(got, 0));
                } else {
                    aheadNext_ = kMinReadAheadBytes;
                    const auto want = std::size_t(
                        std::min<std::int64_t>(n - done, std::numeric_limits<off_t>::max() - pos_));
                    got = preadFully(out + done, want, pos_);
                    if (got > 0) {
                        done += got;
                        pos_ += got;
                    }
                }
                if (got < 0) break;
                if (got == 0 || (!onward && done < n)) {
                    ended_ = true;
                    break;
                }
            }
            readEnd_ = pos_;
            return done;
        }
        // A stream: first what is kept, then on from the descriptor.
        if (settled_) forgetBehind();
        if (pos_ < keptEnd()) {
            const auto from = std::size_t(pos_ - keptStart_);
            const auto count = std::min<std::size_t>(std::size_t(n), kept_.size() - from);
            std::memcpy(out, kept_.data() + from, count);
            done += sf_count_t(count);
            pos_ += sf_count_t(count);
        }
        if (done == n || pos_ > keptEnd()) return done;  // beyond keptEnd: past the end of the input
        if (!settled_) {
            // Everything read while the header is parsed is kept.
            fillTo(pos_ + (n - done));
            const auto count = std::size_t(std::min<std::int64_t>(n - done, keptEnd() - pos_));
            std::memcpy(out + done, kept_.data() + std::size_t(pos_ - keptStart_), count);
            done += sf_count_t(count);
            pos_ += sf_count_t(count);
            return done;
        }
        // All that was kept has been read: on straight from the descriptor.
        kept_.clear();
        while (done < n) {
            const ssize_t got = readDescriptor(out + done, std::size_t(n - done));
            if (got <= 0) break;
            done += got;
            pos_ += got;
        }
        keptStart_ = pos_;
        return done;
    }

    std::int64_t keptEnd() const { return keptStart_ + std::int64_t(kept_.size()); }

    // Reads the stream on until what is kept reaches `end` or the input ends.
    void fillTo(std::int64_t end) {
        while (keptEnd() < end && !ended_ && ioError_.empty()) {
            const std::size_t old = kept_.size();
            kept_.resize(old + kChunkBytes);
            const ssize_t got = readDescriptor(kept_.data() + old, kChunkBytes);
            kept_.resize(old + std::size_t(std::max<ssize_t>(got, 0)));
        }
        // A parser reading far into a stream keeps only the latest bytes
        // behind its position.
        if (std::int64_t(kept_.size()) > kMaxKeptBytes) {
            const auto drop = std::size_t(
                std::min(std::int64_t(kept_.size()) - kMaxKeptBytes, std::max<std::int64_t>(pos_ - keptStart_, 0)));
            kept_.erase(kept_.begin(), kept_.begin() + std::ptrdiff_t(drop));
            keptStart_ += std::int64_t(drop);
        }
    }

    // A look ahead in a stream: kept while the header is parsed, within
    // limits; skipped over once the audio is being read.
    bool skipTo(std::int64_t target) {
        if (!settled_) {
            if (target - keptStart_ > kMaxKeptBytes) return false;
            fillTo(target);
            return true;
        }
        // Everything kept lies before the target.
        keptStart_ = keptEnd();
        kept_.clear();
        std::vector<char> scratch(kChunkBytes);
        while (keptStart_ < target) {
            const ssize_t got =
                readDescriptor(scratch.data(), std::size_t(std::min<std::int64_t>(target - keptStart_, kChunkBytes)));
            if (got <= 0) break;
            keptStart_ += got;
        }
        return true;
    }

    // Frees what lies behind the position, once nothing will step back: all
    // of it when the position has passed what is kept, else in pieces of at
    // least a megabyte, so that reading through what is kept stays linear.
    void forgetBehind() {
        const std::int64_t behind = pos_ - keptStart_;
        if (behind >= std::int64_t(kept_.size())) {
            kept_.clear();
            kept_.shrink_to_fit();
            keptStart_ = pos_;
        } else if (behind >= kForgetBytes) {
            kept_.erase(kept_.begin(), kept_.begin() + std::ptrdiff_t(behind));
            keptStart_ = pos_;
        }
    }

    // Up to n bytes from `at`, fewer only at the end of the file; -1 on an
    // error (kept in ioError_).
    ssize_t preadFully(char* to, std::size_t n, std::int64_t at) {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, to + done, n - done, off_t(at + std::int64_t(done)));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                ioError_ = std::strerror(errno);
                return -1;
            }
            if (got == 0) break;
            done += std::size_t(got);
        }
        return ssize_t(done);
    }

    ssize_t readDescriptor(char* to, std::size_t n) {
        for (;;) {
            const ssize_t got = ::read(fd_, to, n);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) ioError_ = std::strerror(errno);
            if (got == 0) ended_ = true;
            return got;
        }
    }

    static Input& self(void* user) { return *static_cast<Input*>(user); }
    SF_VIRTUAL_IO io_{
        [](void* user) { return self(user).length(); },
        [](sf_count_t offset, int whence, void* user) { return self(user).seek(offset, whence); },
        [](void* to, sf_count_t n, void* user) { return self(user).read(to, n); },
        nullptr,
        [](void* user) { return self(user).tell(); },
    };

    const int fd_;
    const bool ownsFd_;
    const bool seekable_;     // a file on disk
    const std::int64_t size_;  // its length in bytes
    bool lengthHidden_ = false;
    std::int64_t pos_ = 0;
    // A file's bytes [aheadStart_, aheadStart_ + aheadSize_), read ahead;
    // the next window, if reading goes on from this one, is aheadNext_.
    std::unique_ptr<char[]> ahead_;
    std::int64_t aheadStart_ = 0;
    std::size_t aheadSize_ = 0;
    std::size_t aheadNext_ = kMinReadAheadBytes;
    std::int64_t readEnd_ = 0;  // where the last read ended
    int emptyReadsInARow_ = 0;
    // A stream's bytes [keptStart_, keptStart_ + kept_.size()).
    std::vector<char> kept_;
    std::int64_t keptStart_ = 0;
    bool settled_ = false;
    bool ended_ = false;  // the descriptor said end of input
    std::string ioError_;
};

// ---------------------------------------------------------------------------

AudioFileReader::AudioFileReader(std::unique_ptr<Input> input, SNDFILE* file, FileFormat format,
                                 std::optional<std::int64_t> promisedFrames)
    : input_(std::move(input)), file_(file), format_(std::move(format)), promisedFrames_(promisedFrames) {}

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::string& path, std::string& error) {
    const bool standardInput = path == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? "is a directory" : std::strerror(errno);
        if (!standardInput) ::close(fd);
        return nullptr;
    }
    const bool onDisk = S_ISREG(status.st_mode);
    auto input = std::make_unique<Input>(fd, !standardInput, onDisk, onDisk ? std::int64_t(status.st_size) : -1);

    // libsndfile gives the frames a file on disk holds, having cut the
    // header's count to the file's length. What the header promised comes
    // from a first look with the length hidden.
    // libsndfile keeps the error of an open that failed in one buffer for
    // the whole process: files opened on several threads at once (--jobs)
    // would write it together and could read each other's reason. Opening
    // is brief; decoding, on a handle of its own, runs freely.
    static std::mutex openMutex;
    std::unique_lock openLock(openMutex);
    std::optional<std::int64_t> promised;
    bool readsWithLengthHidden = false;
    if (onDisk) {
        SF_INFO header{};
        input->hideLength(true);
        if (SNDFILE* probe = sf_open_virtual(input->io(), SFM_READ, &header, input.get())) {
            promised = meaningfulFrames(header);
            readsWithLengthHidden = true;
            sf_close(probe);
        }
        input->hideLength(false);
        input->rewind();
    }

    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(input->io(), SFM_READ, &info, input.get());
    if (!file && readsWithLengthHidden) {
        // Some parsers refuse a file cut short (CAF does) that they read
        // well when its length is not known: read it as a stream.
        input->hideLength(true);
        input->rewind();
        info = SF_INFO{};
        file = sf_open_virtual(input->io(), SFM_READ, &info, input.get());
    }
    if (!file) {
        error = sf_strerror(nullptr);
        return nullptr;
    }
    openLock.unlock();
    input->settle();
    if (!onDisk) promised = meaningfulFrames(info);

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
                      info.channels, meaningfulFrames(info)};
    return std::unique_ptr<AudioFileReader>(new AudioFileReader(std::move(input), file, std::move(format), promised));
}

AudioFileReader::~AudioFileReader() { sf_close(file_); }

std::int64_t AudioFileReader::read(float* interleaved, std::int64_t frames) {
    const sf_count_t got = sf_readf_float(file_, interleaved, sf_count_t(frames));
    if (got <= 0) return 0;
    framesRead_ += got;
    return std::int64_t(got);
}

// A decoder that loses its footing where the input ends (FLAC does) met a
// file cut short, not a fault in it.
std::optional<std::string> AudioFileReader::error() const {
    if (!input_->ioError().empty()) return input_->ioError();
    if (sf_error(file_) == SF_ERR_NO_ERROR || input_->reachedEnd()) return std::nullopt;
    return std::string(sf_strerror(file_));
}

bool AudioFileReader::truncated() const {
    if (!input_->ioError().empty()) return false;
    if (promisedFrames_ && framesRead_ < *promisedFrames_) return true;
    return sf_error(file_) != SF_ERR_NO_ERROR && input_->reachedEnd();
}

}  // namespace zorva::cli
