#include "core/StreamSplitter.h"

namespace zorva {

void StreamSplitter::append(std::span<const std::uint8_t> bytes) {
    if (failed_ || bytes.empty()) return;
    // What has been handed out goes first, so the buffer holds only the
    // incomplete item and the new bytes.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<StreamSplitter::Item> StreamSplitter::next() {
    if (failed_) return std::nullopt;
    const std::span<const std::uint8_t> bytes(buffer_.data() + start_, buffer_.size() - start_);
    const auto fail = [this](Error error) {
        failed_ = true;
        buffer_.clear();
        start_ = 0;
        return Item(error);
    };

    // Both magics are four bytes long: fewer cannot tell the item's kind.
    if (bytes.size() < 4) return std::nullopt;
    auto control = ControlMessage::parse(bytes);
    using Outcome = ControlMessage::ParseResult::Outcome;
    switch (control.outcome) {
        case Outcome::needMore: return std::nullopt;
        case Outcome::framingError: return fail(Error::controlFraming);
        case Outcome::ok: start_ += std::size_t(control.consumedBytes); return Item(std::move(*control.message));
        case Outcome::notControl: break;
    }

    // Not a control message: it must be an audio frame. Its size is known
    // from the header, which is checked before its samples are waited for.
    if (bytes.size() < std::size_t(AudioFrameHeader::headerSize)) return std::nullopt;
    const auto header = AudioFrameHeader::parse(bytes);
    if (!header) return fail(Error::audioFraming);
    if (!header->isPlausible()) return fail(Error::frameDimensions);
    const std::size_t total = std::size_t(AudioFrameHeader::headerSize) + header->payloadBytes();
    if (bytes.size() < total) return std::nullopt;
    start_ += total;
    return Item(AudioFrame{*header, bytes.subspan(std::size_t(AudioFrameHeader::headerSize), header->payloadBytes())});
}

}  // namespace zorva
