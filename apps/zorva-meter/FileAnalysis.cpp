/*
 * Turns audio into loudness measurements, from a file on disk or a pipe, from samples already in
 * memory, or from measurements made earlier. The first two routes pick a channel layout, push
 * planar blocks through a MeasurementAccumulator and let its finish step complete the Measurement.
 * A file is decoded on a second thread that trades blocks with the measuring thread through two
 * semaphores. The album route decodes nothing: it pools the gating blocks and short-term history
 * kept in its parts and gates them afresh.
 */
#include "FileAnalysis.h"

#include <algorithm>
#include <semaphore>
#include <thread>

#include "MeasurementAccumulator.h"

namespace zorva::cli {

namespace {

// The ring's four blocks thus hold 32768 frames, about 0.68 s at 48 kHz.
constexpr std::int64_t kBlockFrames = 8192;
// BS.1770's weight of the surround channels (+1.5 dB).
constexpr float kSurroundWeight = 1.41f;

}  // namespace

// Weights follow the channel order in each name, with 0 keeping the LFE out of the sum. Dual mono
// weighs its one channel 2.0, which as a power is about 3 dB more than plain mono. Counts without
// a case, such as 4 or 7, get two weights only, so a 4-channel file becomes "first 2 of 4
// channels".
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
    MeasurementAccumulator accumulator(m.format.sampleRate, m.layout, options);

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
        // These pointers stay good because neither the ring nor the sample vectors are resized
        // afterwards.
        for (auto& p : block.planar) block.pointers.push_back(p.data());
    }
    // `free` counts blocks the decoder may fill and `filled` those ready to measure. Both threads
    // walk the ring in the same order, so a block has one user at a time and needs no lock.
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
                // Frame i of channel c sits at i * channels + c: in a 6-channel file, frame 1 of
                // channel 2 is sample 8. The stride is the file's channel count, even when fewer
                // channels are measured.
                for (std::int64_t i = 0; i < block.frames; ++i) out[i] = in[std::size_t(i) * std::size_t(channels)];
            }
            const bool ended = block.frames <= 0;
            // The empty last block is handed over too; without it the measuring loop would wait
            // for ever.
            filled.release();
            if (ended) return;
        }
    });

    FileProgress state{0, m.format.frames, m.format.sampleRate};
    if (progress) progress(state);
    for (std::size_t next = 0;; next = (next + 1) % kBlocksAhead) {
        filled.acquire();
        const Block& block = ring[next];
        // Copied out because the decoder may overwrite the block as soon as `free` is released.
        const std::int64_t got = block.frames;
        if (got > 0) accumulator.push(block.pointers.data(), std::size_t(got));
        free.release();
        if (got <= 0) break;
        state.framesDone += got;
        if (progress) progress(state);
    }
    // The decoder uses the reader until it ends, so the reader's error and truncation state is
    // asked for only after the join.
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
    // The decoded count replaces the header's: a 48 kHz file that promises 480000 frames but
    // yields 240000 is reported as 5 s long, with the promise kept in promisedFrames.
    m.format.frames = done;
    m.durationSeconds = double(done) / m.format.sampleRate;
    accumulator.finish(m);
    result.measurement = std::move(m);
    return result;
}

// The first channel sets the length, so the other measured channel must be at least as long.
// Beyond two channels only the first two are measured, though the format still gives the full
// count.
Measurement analyzeSamples(const std::vector<std::vector<float>>& channels, double sampleRate, bool keepFrames) {
    Measurement m;
    m.path = "(generated)";
    const std::int64_t frames = channels.empty() ? 0 : std::int64_t(channels[0].size());
    m.format = {"generated", "FLOAT", sampleRate, int(channels.size()), frames};
    m.durationSeconds = double(frames) / sampleRate;
    m.layout = channelLayoutFor(std::min(int(channels.size()), 2), false);
    AnalysisOptions options;
    options.keepFrames = keepFrames;
    MeasurementAccumulator accumulator(sampleRate, m.layout, options);
    // The same block size a host would use.
    constexpr std::int64_t block = 512;
    std::vector<const float*> pointers(accumulator.channelsUsed());
    for (std::int64_t at = 0; at < frames; at += block) {
        // The last block may be short: 48000 frames make 93 full blocks and one of 384.
        const std::int64_t n = std::min(block, frames - at);
        for (std::size_t c = 0; c < pointers.size(); ++c) pointers[c] = channels[c].data() + at;
        accumulator.push(pointers.data(), std::size_t(n));
    }
    accumulator.finish(m);
    return m;
}

// Loudness is gated over the pooled blocks of the parts rather than averaged from their results,
// so longer parts count for more. The pointers must not be null; an empty list leaves the format
// and layout at their defaults.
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
        // Strictly greater, so on a tie the earlier part keeps the maximum. Its time moves with
        // it: 12.5 s into a part that follows 180 s of audio becomes 192.5 s. A part without a
        // time clears the old one, which belonged to another level.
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
        // Taken by value, so shifting the times leaves the part's own list as it was.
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
        // A rate or channel count the parts do not share is given as 0, and differing layouts as
        // "mixed" with no weights.
        album.format = {"album", "", sameRate ? first.format.sampleRate : 0.0, sameChannels ? first.format.channels : 0,
                        frames};
        album.layout = sameLayout ? first.layout : ChannelLayout{"mixed", {}};
        album.hopSeconds = first.hopSeconds;
    }
    album.gating = LoudnessMeter::gatingOf(blocks, history);
    album.integratedLUFS = album.gating.integratedLUFS;
    // An exact comparison: -69.9 counts as gated, precisely -70.0 does not.
    album.integratedGated = album.gating.integratedLUFS != -70.0f;
    album.loudnessRange = album.gating.loudnessRange;
    return album;
}

}  // namespace zorva::cli
