#pragma once
// A single-producer, single-consumer FIFO of audio blocks: the one hand-off
// between a host's audio thread and the thread that analyses its audio.
//
// Each block is an entry (what it is, its frame count, rate and channels)
// plus its samples, one planar lane per channel (left, right). Entries
// without samples carry requests that must keep their place among the
// blocks (a reset between two blocks). The producer writes a block's
// samples straight into the lanes and then commits the entry; the consumer
// reads entries in order and copies their samples out.
//
// Memory is allocated only in reset(); writing and reading never allocate,
// lock or wait, and a write that does not fit fails (returns false) rather
// than overwrite anything.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Export.h"

namespace zorva {

class ZORVA_API AudioBlockFifo {
public:
    enum class Kind : std::uint8_t {
        audio,          // frames of samples follow
        resetLoudness,  // restart the loudness measurement and its history
        resetRestart,   // the same, and restart the smoothed RMS
    };

    struct Entry {
        Kind kind = Kind::audio;
        std::uint32_t frames = 0;          // samples per lane (audio only)
        std::uint32_t channelCount = 0;    // lanes holding samples: 1 or 2 (audio only)
        std::int64_t channelsPushed = 0;   // as the host pushed them, not limited to 2
        double sampleRate = 0.0;
        std::uint64_t blocksDroppedBefore = 0;  // blocks lost to a full FIFO just before this one
        bool operator==(const Entry&) const = default;
    };

    // Where the producer writes a block's samples: up to two runs per lane,
    // the second one non-empty only when the block wraps around the end.
    struct WriteRegion {
        float* left[2] = {nullptr, nullptr};
        float* right[2] = {nullptr, nullptr};
        std::size_t frames[2] = {0, 0};
    };

    AudioBlockFifo() = default;
    AudioBlockFifo(const AudioBlockFifo&) = delete;
    AudioBlockFifo& operator=(const AudioBlockFifo&) = delete;

    // Allocates room for capacityFrames samples per lane and capacityEntries
    // entries, and empties the FIFO. Not while either side is using it.
    // False (and an empty FIFO without room) when the memory is not there.
    bool reset(std::size_t capacityFrames, std::size_t capacityEntries);

    std::size_t capacityFrames() const { return capacityFrames_; }
    std::size_t capacityEntries() const { return capacityEntries_; }

    // --- Producer (one thread at a time) ---

    // Room for a block of `frames`: the region to write into, or false when
    // the lanes or the entries are full.
    bool beginWrite(std::size_t frames, WriteRegion& region) noexcept;
    // Publishes the block begun with beginWrite; entry.frames must be the
    // frame count given there.
    void commitWrite(const Entry& entry) noexcept;
    // An entry without samples (entry.frames is ignored and taken as 0).
    bool pushRequest(const Entry& entry) noexcept;

    // --- Consumer (one thread at a time) ---

    // The oldest entry, or false when there is none.
    bool front(Entry& entry) const noexcept;
    // Copies the front entry's samples into left and, for two lanes, right
    // (each with room for entry.frames values).
    void readFront(float* left, float* right) const noexcept;
    // Releases the front entry and its samples to the producer.
    void pop() noexcept;

    bool isEmpty() const noexcept;
    // Either side: samples per lane written and not yet released (the
    // other side's count may have moved on meanwhile).
    std::size_t framesQueued() const noexcept;

private:
    std::unique_ptr<float[]> left_;
    std::unique_ptr<float[]> right_;
    std::unique_ptr<Entry[]> entries_;
    std::size_t capacityFrames_ = 0;
    std::size_t capacityEntries_ = 0;

    // Monotonic counts: each is written by one side and read by the other.
    // Producer: framesWritten_, entriesWritten_. Consumer: framesRead_,
    // entriesRead_. Positions are the counts modulo the capacities.
    alignas(64) std::atomic<std::uint64_t> framesWritten_{0};
    std::atomic<std::uint64_t> entriesWritten_{0};
    alignas(64) std::atomic<std::uint64_t> framesRead_{0};
    std::atomic<std::uint64_t> entriesRead_{0};
    // Producer only: the frames of the block begun and not yet committed.
    std::size_t pendingFrames_ = 0;
};

}  // namespace zorva
