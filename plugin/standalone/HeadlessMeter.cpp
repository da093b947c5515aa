#include "plugin/standalone/HeadlessMeter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>

#include <jack/ringbuffer.h>
#include <semaphore.h>

#include "FileAnalysis.h"
#include "MeasurementAccumulator.h"
#include "Report.h"
#include "SeriesWriter.h"
#include "plugin/standalone/JackInput.h"

namespace zorva {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
// The ring holds this much audio: the measuring thread may fall this far
// behind (a slow disk under the series file) before samples are lost.
constexpr double kRingSeconds = 4.0;

// Posted by the process thread after each piece and by the stop request;
// sem_post is both real-time and async-signal safe.
sem_t wakeUp;
std::atomic<bool> stopRequested{false};
std::atomic<bool> wakeUpReady{false};

struct Ring {
    jack_ringbuffer_t* ring = nullptr;      // process thread writes, run() reads
    JackInput* input = nullptr;             // set before the client starts
    std::atomic<std::int64_t> droppedFrames{0};  // process thread counts

    static void consume(void* context, const float* const* channels, int frames) {
        auto* self = static_cast<Ring*>(context);
        // Silence before anything is wired is not the source's.
        if (!self->input->heardConnection()) return;
        constexpr std::size_t frameBytes = sizeof(float) * JackInput::kChannels;
        if (jack_ringbuffer_write_space(self->ring) < std::size_t(frames) * frameBytes) {
            self->droppedFrames.fetch_add(frames, std::memory_order_relaxed);
            sem_post(&wakeUp);
            return;
        }
        // Interleaved, written through the ring's two segments in place.
        jack_ringbuffer_data_t parts[2];
        jack_ringbuffer_get_write_vector(self->ring, parts);
        std::size_t part = 0, offset = 0;
        for (int i = 0; i < frames; ++i) {
            for (int c = 0; c < JackInput::kChannels; ++c) {
                if (offset + sizeof(float) > parts[part].len) {
                    ++part;
                    offset = 0;
                }
                // The ring's size is a power of two and a multiple of a
                // float, so a sample never straddles the two parts.
                std::memcpy(parts[part].buf + offset, &channels[c][i], sizeof(float));
                offset += sizeof(float);
            }
        }
        jack_ringbuffer_write_advance(self->ring, std::size_t(frames) * frameBytes);
        sem_post(&wakeUp);
    }
};

void complain(const std::string& message) {
    std::fprintf(stderr, "zorvane-meter: %s\n", cli::printable(message).c_str());
}

}  // namespace

void HeadlessMeter::requestStop() {
    stopRequested.store(true, std::memory_order_release);
    if (wakeUpReady.load(std::memory_order_acquire)) sem_post(&wakeUp);
}

int HeadlessMeter::run(const StandaloneOptions& options, const std::vector<std::vector<std::string>>& remembered) {
    if (sem_init(&wakeUp, 0, 0) != 0) {
        complain("cannot create a semaphore");
        return kExitError;
    }
    wakeUpReady.store(true, std::memory_order_release);

    std::string error;
    auto input = JackInput::open("Zorvane Meter", error);
    if (!input) {
        complain(error);
        return kExitError;
    }
    // The series file is created before metering starts, so a path that
    // cannot be written is said at once.
    auto series = cli::SeriesWriter::open(options.series, options.seriesFormat, error);
    if (!series) {
        complain(error);
        return kExitError;
    }
    const double sampleRate = input->sampleRate();

    Ring ring;
    std::size_t ringBytes = 1;
    while (double(ringBytes) < kRingSeconds * sampleRate * sizeof(float) * JackInput::kChannels) ringBytes <<= 1;
    ring.ring = jack_ringbuffer_create(ringBytes);
    ring.input = input.get();
    if (ring.ring == nullptr) {
        complain("out of memory");
        return kExitError;
    }
    // Kept in memory when the system allows it; a failure only costs
    // safety against paging.
    jack_ringbuffer_mlock(ring.ring);
    std::unique_ptr<jack_ringbuffer_t, void (*)(jack_ringbuffer_t*)> ringOwner(ring.ring, jack_ringbuffer_free);

    cli::Measurement m;
    m.path = "live input (JACK: " + input->clientName() + ")";
    m.format = {"JACK", "FLOAT", sampleRate, JackInput::kChannels, 0};
    m.layout = cli::channelLayoutFor(JackInput::kChannels, false);
    cli::AnalysisOptions analysis;
    analysis.series = series.get();
    cli::MeasurementAccumulator accumulator(sampleRate, m.layout, analysis);

    if (!input->start(&Ring::consume, &ring, error)) {
        complain(error);
        return kExitError;
    }
    if (options.connect) {
        if (!input->connectToCapture(error)) complain(error);
    } else {
        for (std::size_t c = 0; c < remembered.size() && c < std::size_t(JackInput::kChannels); ++c)
            for (const auto& source : remembered[c]) input->connect(int(c), source);
    }

    // Measures what the ring holds, deinterleaved in pieces.
    constexpr std::size_t kPiece = 4096;
    std::vector<float> interleaved(kPiece * JackInput::kChannels);
    std::vector<std::vector<float>> planar(JackInput::kChannels, std::vector<float>(kPiece));
    const float* pointers[JackInput::kChannels];
    for (int c = 0; c < JackInput::kChannels; ++c) pointers[c] = planar[std::size_t(c)].data();
    std::int64_t frames = 0;
    auto drain = [&] {
        constexpr std::size_t frameBytes = sizeof(float) * JackInput::kChannels;
        bool any = false;
        while (const std::size_t available = jack_ringbuffer_read_space(ring.ring) / frameBytes) {
            const std::size_t n = std::min(available, kPiece);
            jack_ringbuffer_read(ring.ring, reinterpret_cast<char*>(interleaved.data()), n * frameBytes);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < JackInput::kChannels; ++c)
                    planar[c][i] = interleaved[i * JackInput::kChannels + c];
            accumulator.push(pointers, n);
            frames += std::int64_t(n);
            any = true;
        }
        if (any) series->flush();
    };

    bool serverLost = false;
    while (!stopRequested.load(std::memory_order_acquire)) {
        if (input->serverGone()) {
            serverLost = true;
            break;
        }
        // Woken by each piece of audio and by a stop; the timeout only
        // notices a server that went away without a word.
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 200'000'000;
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1'000'000'000;
        }
        while (sem_timedwait(&wakeUp, &until) != 0 && errno == EINTR) {
            if (stopRequested.load(std::memory_order_acquire)) break;
        }
        drain();
    }
    // Audio stops before the last of it is measured.
    input.reset();
    drain();

    if (const auto dropped = ring.droppedFrames.load()) {
        complain(std::to_string(dropped) + " frames were lost: the measurement fell behind the input");
    }
    int rc = kExitOk;
    if (serverLost) {
        complain("the JACK server went away; the report covers the audio until then");
        rc = kExitError;
    }
    if (!series->close(error)) {
        complain(error);
        rc = kExitError;
    }
    m.format.frames = frames;
    m.durationSeconds = double(frames) / sampleRate;
    accumulator.finish(m);
    // With the rows on standard output the report goes beside them, not
    // among them.
    std::FILE* out = options.series == "-" ? stderr : stdout;
    if (options.json)
        std::fprintf(out, "%s\n", cli::jsonReport(m).dump(2, ' ', false, json::Json::error_handler_t::replace).c_str());
    else
        std::fputs(cli::textReport(m).c_str(), out);
    std::fflush(out);
    return rc;
}

}  // namespace zorva
