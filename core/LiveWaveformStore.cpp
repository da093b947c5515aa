#include "core/LiveWaveformStore.h"

#include <algorithm>

#include "core/LevelRules.h"

namespace zorva {

LiveWaveformStore::LiveWaveformStore() : ring_(static_cast<std::size_t>(maxCols)) {}

void LiveWaveformStore::receiveLiveBuffer(const PcmBuffer& buffer) {
    if (!buffer.isReadable()) return;

    if (columnResetRequested_.exchange(false, std::memory_order_acq_rel)) {
        colLMin_ = colRMin_ = emptyMin;
        colLMax_ = colRMax_ = emptyMax;
        colSampleCount_ = 0;
    }

    const float* left = buffer.channelData(0);
    const float* right = buffer.channelCount() >= 2 ? buffer.channelData(1) : left;
    // 800 samples at 48 kHz, 735 at 44.1 kHz; never fewer than 8. The rate
    // is bounded before the conversion so an absurd one cannot overflow it.
    const double samplesPerColumn = std::min(buffer.sampleRate() / columnsPerSec, 1e15);
    const std::int64_t span = std::max<std::int64_t>(8, static_cast<std::int64_t>(samplesPerColumn));

    const std::uint32_t frames = buffer.frameLength();
    for (std::uint32_t i = 0; i < frames; ++i) {
        // A faulty sample (not a number, infinite or beyond ±1e15) is drawn
        // as the meters measure it, as silence: left in, a column of them
        // would keep its empty range, or reach to infinity.
        const float l = LevelRules::isMeasurable(left[i]) ? left[i] : 0.0f;
        const float r = LevelRules::isMeasurable(right[i]) ? right[i] : 0.0f;
        if (l < colLMin_) colLMin_ = l;
        if (l > colLMax_) colLMax_ = l;
        if (r < colRMin_) colRMin_ = r;
        if (r > colRMax_) colRMax_ = r;
        if (++colSampleCount_ >= span) {
            pending_[pendingCount_++] = {colLMin_, colLMax_, colRMin_, colRMax_};
            colLMin_ = colRMin_ = emptyMin;
            colLMax_ = colRMax_ = emptyMax;
            colSampleCount_ = 0;
            if (pendingCount_ == pending_.size()) flushPending();
        }
    }
    if (pendingCount_ > 0) flushPending();
}

void LiveWaveformStore::flushPending() {
    const std::size_t capacity = ring_.size();
    {
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < pendingCount_; ++i) {
            if (ringCount_ < capacity) {
                ring_[(ringStart_ + ringCount_) % capacity] = pending_[i];
                ++ringCount_;
            } else {
                // Full: the new column takes the oldest one's place.
                ring_[ringStart_] = pending_[i];
                ringStart_ = (ringStart_ + 1) % capacity;
            }
        }
        emitted_ += pendingCount_;
    }
    pendingCount_ = 0;
}

LiveWaveformStore::WaveState LiveWaveformStore::waveformState() const {
    WaveState state;
    // Allocated before the lock so the producer never waits on an allocation.
    state.cols.reserve(ring_.size());
    std::lock_guard guard(lock_);
    const std::size_t capacity = ring_.size();
    const std::size_t firstRun = std::min(ringCount_, capacity - ringStart_);
    state.cols.insert(state.cols.end(), ring_.begin() + static_cast<std::ptrdiff_t>(ringStart_),
                      ring_.begin() + static_cast<std::ptrdiff_t>(ringStart_ + firstRun));
    state.cols.insert(state.cols.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ringCount_ - firstRun));
    state.emitted = emitted_;
    return state;
}

void LiveWaveformStore::copyNewest(std::size_t maxColumns, WaveState& into) const {
    const std::size_t capacity = ring_.size();
    // Sized before the lock so the producer never waits on an allocation.
    into.cols.reserve(std::min(maxColumns, capacity));
    into.cols.clear();
    std::lock_guard guard(lock_);
    const std::size_t count = std::min(maxColumns, ringCount_);
    const std::size_t first = (ringStart_ + (ringCount_ - count)) % capacity;
    const std::size_t firstRun = std::min(count, capacity - first);
    into.cols.insert(into.cols.end(), ring_.begin() + static_cast<std::ptrdiff_t>(first),
                     ring_.begin() + static_cast<std::ptrdiff_t>(first + firstRun));
    into.cols.insert(into.cols.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(count - firstRun));
    into.emitted = emitted_;
}

void LiveWaveformStore::reset() {
    restartColumn();
    clearHistory();
}

void LiveWaveformStore::clearHistory() {
    std::lock_guard guard(lock_);
    ringStart_ = 0;
    ringCount_ = 0;
    emitted_ = 0;
    clears_.fetch_add(1, std::memory_order_release);
}

}  // namespace zorva
