#pragma once
// Splits the bytes of a stream connection into what they carry: framed
// control messages and audio frames (header and samples), in stream order,
// told apart by their first four bytes. Bytes may arrive in chunks of any
// size; an item is only handed out once it is complete.
//
// No sockets, no queues, no threads: feed it with append(), then call next()
// until it has nothing more. The first fault ends the stream for good (the
// wire has no marker to find the next item by), so after an error next()
// returns nothing and append() ignores its bytes.
//
// Memory: a declared length is checked before anything waits for it, and
// nothing is reserved from it; the splitter holds at most one incomplete
// item plus the last chunk appended, provided next() is drained between
// appends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/AudioFrame.h"
#include "core/ControlMessage.h"
#include "platform/Export.h"

namespace zorva {

class ZORVA_API StreamSplitter {
public:
    // One audio frame. The samples are a view into the splitter's buffer,
    // valid until the next call to append() or next().
    struct AudioFrame {
        AudioFrameHeader header;  // plausible
        std::span<const std::uint8_t> samples;  // 4 · frameCount · channels bytes
    };
    enum class Error {
        audioFraming,     // neither magic where an item should start
        frameDimensions,  // an audio header that is not plausible
        controlFraming,   // a control frame too large, or whose payload is not a message
    };
    using Item = std::variant<ControlMessage, AudioFrame, Error>;

    // Adds received bytes after those held.
    void append(std::span<const std::uint8_t> bytes);
    // The next complete item, or none while more bytes are needed.
    std::optional<Item> next();

    // Bytes held and not yet handed out.
    std::size_t bufferedBytes() const { return buffer_.size() - start_; }
    bool hasFailed() const { return failed_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;  // the first byte not yet handed out
    bool failed_ = false;
};

}  // namespace zorva
