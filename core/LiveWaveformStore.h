#pragma once
// Reduces a live stereo stream to min/max columns for a scrolling waveform:
// 60 columns per second of audio, each the smallest and largest sample of
// the left and right channel over its span. The producer fills columns
// without a lock and appends finished ones under the lock; readers copy the
// columns and the running count of columns ever emitted, which tells them how
// far the waveform has scrolled since their last look.

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/Export.h"
#include "platform/PcmBuffer.h"
#include "platform/Published.h"

namespace zorva {

// One column: the sample range of each channel over 1/60 s.
struct WaveColumn {
    float lMin;
    float lMax;
    float rMin;
    float rMax;
    bool operator==(const WaveColumn&) const = default;
};

// Observable so that a view can hold it as its model; it publishes nothing
// itself, readers poll waveformState() when they redraw.
class ZORVA_API LiveWaveformStore final : public ObservableObject {
public:
    static constexpr double columnsPerSec = 60.0;
    static constexpr std::int64_t maxCols = 2400;  // 40 s at 60 per second

    // A copy of the shared state.
    struct WaveState {
        std::vector<WaveColumn> cols;  // oldest first, at most maxCols
        std::uint64_t emitted = 0;     // columns appended since the last reset
        bool operator==(const WaveState&) const = default;
    };

    LiveWaveformStore();
    LiveWaveformStore(const LiveWaveformStore&) = delete;
    LiveWaveformStore& operator=(const LiveWaveformStore&) = delete;

    // From one producer thread at a time. Buffers without float data, frames,
    // channels or a positive rate are ignored. A column that is not full at
    // the end of a buffer continues in the next one. A sample that is not a
    // number, infinite or beyond ±1e15 counts as 0 (see LevelRules).
    void receiveLiveBuffer(const PcmBuffer& buffer);

    // Any thread: the columns and the emitted count, copied under the lock.
    WaveState waveformState() const;
    // Any thread: the same, but only the newest maxColumns columns, into a
    // state whose memory is reused: a reader that redraws often copies no
    // more than it draws and allocates only the first time.
    void copyNewest(std::size_t maxColumns, WaveState& into) const;
    // Any thread: how many times the history was emptied; a reader that
    // keeps pictures of columns it drew reads it after its copy to tell a
    // new history from a longer one.
    std::uint64_t clearCount() const { return clears_.load(std::memory_order_acquire); }

    // Any thread: empties the columns and zeroes the count at once; the
    // column being filled is dropped by the producer before its next buffer.
    void reset();

    // Any thread: empties the columns and zeroes the count; the column being
    // filled carries on.
    void clearHistory();

    // Any thread: only the column being filled is dropped (before the next
    // buffer), so that the next column starts with the next sample; the
    // history stays. For a stream that lost samples in between.
    void restartColumn() { columnResetRequested_.store(true, std::memory_order_release); }

private:
    static constexpr float emptyMin = std::numeric_limits<float>::max();
    static constexpr float emptyMax = -std::numeric_limits<float>::max();
    // Finished columns wait here, at most this many, before they are
    // appended in one locked step; the producer never allocates.
    static constexpr std::size_t pendingCapacity = 256;

    void flushPending();

    // Guarded by lock_: a ring of maxCols columns, the oldest at ringStart_.
    mutable std::mutex lock_;
    std::vector<WaveColumn> ring_;
    std::size_t ringStart_ = 0;
    std::size_t ringCount_ = 0;
    std::uint64_t emitted_ = 0;
    std::atomic<std::uint64_t> clears_{0};  // written under lock_

    // Producer thread only: the column being filled.
    float colLMin_ = emptyMin;
    float colLMax_ = emptyMax;
    float colRMin_ = emptyMin;
    float colRMax_ = emptyMax;
    std::int64_t colSampleCount_ = 0;
    std::array<WaveColumn, pendingCapacity> pending_;
    std::size_t pendingCount_ = 0;

    // Set by reset() from any thread, consumed by the producer.
    std::atomic<bool> columnResetRequested_{false};
};

}  // namespace zorva
