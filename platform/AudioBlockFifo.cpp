#include "platform/AudioBlockFifo.h"

#include <algorithm>
#include <new>

namespace zorva {

bool AudioBlockFifo::reset(std::size_t capacityFrames, std::size_t capacityEntries) {
    left_.reset();
    right_.reset();
    entries_.reset();
    capacityFrames_ = capacityEntries_ = 0;
    framesWritten_.store(0);
    entriesWritten_.store(0);
    framesRead_.store(0);
    entriesRead_.store(0);
    pendingFrames_ = 0;
    if (capacityFrames == 0 || capacityEntries == 0) return true;

    left_.reset(new (std::nothrow) float[capacityFrames]);
    right_.reset(new (std::nothrow) float[capacityFrames]);
    entries_.reset(new (std::nothrow) Entry[capacityEntries]);
    if (!left_ || !right_ || !entries_) {
        left_.reset();
        right_.reset();
        entries_.reset();
        return false;
    }
    capacityFrames_ = capacityFrames;
    capacityEntries_ = capacityEntries;
    return true;
}

// ---------------------------------------------------------------------------
// Producer

bool AudioBlockFifo::beginWrite(std::size_t frames, WriteRegion& region) noexcept {
    const std::uint64_t written = framesWritten_.load(std::memory_order_relaxed);
    const std::uint64_t freeFrames = capacityFrames_ - (written - framesRead_.load(std::memory_order_acquire));
    const std::uint64_t freeEntries =
        capacityEntries_ - (entriesWritten_.load(std::memory_order_relaxed) - entriesRead_.load(std::memory_order_acquire));
    if (frames > freeFrames || freeEntries == 0) return false;

    const std::size_t start = std::size_t(written % capacityFrames_);
    const std::size_t first = std::min(frames, capacityFrames_ - start);
    region.left[0] = left_.get() + start;
    region.right[0] = right_.get() + start;
    region.frames[0] = first;
    region.left[1] = left_.get();
    region.right[1] = right_.get();
    region.frames[1] = frames - first;
    pendingFrames_ = frames;
    return true;
}

void AudioBlockFifo::commitWrite(const Entry& entry) noexcept {
    const std::uint64_t index = entriesWritten_.load(std::memory_order_relaxed);
    entries_[index % capacityEntries_] = entry;
    framesWritten_.store(framesWritten_.load(std::memory_order_relaxed) + pendingFrames_, std::memory_order_release);
    pendingFrames_ = 0;
    // The consumer acquires this count, and with it the samples and the entry.
    entriesWritten_.store(index + 1, std::memory_order_release);
}

bool AudioBlockFifo::pushRequest(const Entry& entry) noexcept {
    const std::uint64_t index = entriesWritten_.load(std::memory_order_relaxed);
    if (capacityEntries_ == 0 || index - entriesRead_.load(std::memory_order_acquire) >= capacityEntries_) return false;
    Entry request = entry;
    request.frames = 0;
    entries_[index % capacityEntries_] = request;
    entriesWritten_.store(index + 1, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------------------
// Consumer

bool AudioBlockFifo::front(Entry& entry) const noexcept {
    const std::uint64_t index = entriesRead_.load(std::memory_order_relaxed);
    if (index == entriesWritten_.load(std::memory_order_acquire)) return false;
    entry = entries_[index % capacityEntries_];
    return true;
}

void AudioBlockFifo::readFront(float* left, float* right) const noexcept {
    const Entry& entry = entries_[entriesRead_.load(std::memory_order_relaxed) % capacityEntries_];
    const std::size_t frames = entry.frames;
    const std::size_t start = std::size_t(framesRead_.load(std::memory_order_relaxed) % capacityFrames_);
    const std::size_t first = std::min(frames, capacityFrames_ - start);
    std::copy_n(left_.get() + start, first, left);
    std::copy_n(left_.get(), frames - first, left + first);
    if (right && entry.channelCount >= 2) {
        std::copy_n(right_.get() + start, first, right);
        std::copy_n(right_.get(), frames - first, right + first);
    }
}

void AudioBlockFifo::pop() noexcept {
    const std::uint64_t index = entriesRead_.load(std::memory_order_relaxed);
    const std::uint32_t frames = entries_[index % capacityEntries_].frames;
    // The samples go back to the producer before the entry does.
    framesRead_.store(framesRead_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
    entriesRead_.store(index + 1, std::memory_order_release);
}

std::size_t AudioBlockFifo::framesQueued() const noexcept {
    const std::uint64_t read = framesRead_.load(std::memory_order_acquire);
    const std::uint64_t written = framesWritten_.load(std::memory_order_acquire);
    return written > read ? std::size_t(written - read) : 0;
}

bool AudioBlockFifo::isEmpty() const noexcept {
    return entriesRead_.load(std::memory_order_acquire) == entriesWritten_.load(std::memory_order_acquire);
}

}  // namespace zorva
