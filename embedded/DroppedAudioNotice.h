#pragma once
// The top bar's notice that the readings are partial: shown while blocks of
// audio were lost since the last reset (the host's audio thread ran ahead of
// the analysis in real time and the hand-off was full), empty otherwise.
// Main loop only.

#include <cstdint>
#include <memory>
#include <string>

#include "embedded/LocalPluginSource.h"
#include "platform/ui/Text.h"

namespace zorva {

class DroppedAudioNotice : public ui::Text {
public:
    static constexpr ui::Color kColor = ui::Color::systemOrange();

    explicit DroppedAudioNotice(std::shared_ptr<LocalPluginSource> source);

    // What the notice says for a count of dropped blocks ("" for none).
    static std::string message(std::uint64_t droppedBlocks);
    static std::string helpFor(std::uint64_t droppedBlocks);

    // Hovered while it says something, for its help.
    bool acceptsPointer() const override { return !text().empty(); }

private:
    std::shared_ptr<LocalPluginSource> source_;
};

}  // namespace zorva
