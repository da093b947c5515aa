// The command-line meter's file reader on arbitrary bytes, handed to it as a
// file on disk or as a pipe (the first byte chooses): no crash, no fault
// found by the sanitizers, and a reader that opens reports a usable format
// and reads no more frames than it is asked for.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "apps/zorva-meter/AudioFileReader.h"

using zorva::cli::AudioFileReader;

namespace {

// Writes all of `bytes` (what fits, for a pipe) and returns the path under
// which the reader opens the other end; the descriptor to close afterwards
// goes to `keep`.
std::string asFile(const std::uint8_t* data, std::size_t size, int& keep) {
    keep = ::memfd_create("zorva-fuzz-file", MFD_CLOEXEC);
    ZORVA_FUZZ_CHECK(keep >= 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(keep, data + done, size - done);
        ZORVA_FUZZ_CHECK(n > 0);
        done += std::size_t(n);
    }
    return "/proc/self/fd/" + std::to_string(keep);
}

std::string asPipe(const std::uint8_t* data, std::size_t size, int& keep) {
    int ends[2];
    ZORVA_FUZZ_CHECK(::pipe2(ends, O_CLOEXEC) == 0);
    // As much as the pipe holds (1 MiB where the system allows it); the
    // writer then goes away, so the reader meets the end of the input.
    ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(ends[1], data + done, size - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    ::close(ends[1]);
    keep = ends[0];
    return "/proc/self/fd/" + std::to_string(keep);
}

}  // namespace

// libsndfile 1.2.0 loses libvorbis's stream information when it gives up on
// a malformed Ogg Vorbis header (a plain sf_open of such a file leaks the
// same). That leak is libvorbis's allocation alone; leaks through libsndfile
// itself (a reader that forgot sf_close) are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbis.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool pipe = data[0] & 1;
    int keep = -1;
    const std::string path = pipe ? asPipe(data + 1, size - 1, keep) : asFile(data + 1, size - 1, keep);

    std::string error;
    auto reader = AudioFileReader::open(path, error);
    ::close(keep);
    if (!reader) {
        ZORVA_FUZZ_CHECK(!error.empty());
        return 0;
    }
    const auto& format = reader->format();
    ZORVA_FUZZ_CHECK(format.channels >= 1 && format.channels <= AudioFileReader::kMaxChannels);
    ZORVA_FUZZ_CHECK(format.sampleRate >= AudioFileReader::kMinRate && format.sampleRate <= AudioFileReader::kMaxRate);
    ZORVA_FUZZ_CHECK(!format.container.empty() && !format.encoding.empty());
    if (format.frames) ZORVA_FUZZ_CHECK(*format.frames > 0);

    // Read to the end in blocks, as the meter does (bounded: a decoder that
    // makes endless audio of a few bytes is not the reader's fault).
    constexpr std::int64_t blockFrames = 256;
    constexpr std::int64_t mostFrames = std::int64_t(1) << 24;
    std::vector<float> block(std::size_t(blockFrames) * std::size_t(format.channels));
    std::int64_t total = 0;
    for (;;) {
        const std::int64_t got = reader->read(block.data(), blockFrames);
        ZORVA_FUZZ_CHECK(got >= 0 && got <= blockFrames);
        if (got == 0) break;
        total += got;
        if (total >= mostFrames) return 0;
    }
    ZORVA_FUZZ_CHECK(reader->framesRead() == total);
    // How the input ended, as the meter reports it.
    (void)reader->error();
    (void)reader->truncated();
    return 0;
}
