/*
 * Turns the source's count of dropped blocks into the notice's text and hover help, both derived
 * from the same count so that they appear and clear together.
 */
#include "embedded/DroppedAudioNotice.h"

namespace zorva {

// Equal-width digits keep the text from shifting as the count climbs.
DroppedAudioNotice::DroppedAudioNotice(std::shared_ptr<LocalPluginSource> source)
    : ui::Text("", ui::TextStyle::system(ui::TextStyle::kCaptionSize, ui::FontWeight::medium, kColor)
                       .withMonospacedDigits()),
      source_(std::move(source)) {
    observe(source_->droppedBlocksSinceReset(), [this](const std::uint64_t& dropped) {
        setText(message(dropped));
        setHelp(helpFor(dropped));
    });
}

std::string DroppedAudioNotice::message(std::uint64_t droppedBlocks) {
    // Empty text also makes acceptsPointer false, so at zero the notice takes no hover.
    if (droppedBlocks == 0) return "";
    // 1 gives "1 block of audio", 2 gives "2 blocks of audio".
    return std::to_string(droppedBlocks) + (droppedBlocks == 1 ? " block" : " blocks") +
           " of audio skipped since reset: readings are partial";
}

std::string DroppedAudioNotice::helpFor(std::uint64_t droppedBlocks) {
    if (droppedBlocks == 0) return "";
    return "The analysis fell behind the host's audio and skipped whole blocks. Integrated loudness, "
           "LRA, maxima and the history leave them out until the next reset. A host that renders "
           "offline is waited for and never skips.";
}

}  // namespace zorva
