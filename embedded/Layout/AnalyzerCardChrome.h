#pragma once
// The card frame of the analysis panels and of the waveform panel: the
// content may grow to any height, sits 14 points inside the card, and is
// clipped to a rounded rectangle (radius 12, continuous corners) whose edge
// is traced inside by a 1-point border in borderTint. With an outer height
// the card is exactly that tall; without one it is as tall as its padded
// content. The width is left to the parent. The card has no fill: the page
// shows through.

#include <optional>

#include "platform/ui/Wrapper.h"

namespace zorva {

class AnalyzerCardChrome : public ui::Wrapper {
public:
    static constexpr ui::Color borderTint = ui::Color::white(0.14);
    static constexpr double kPadding = 14;
    static constexpr double kCornerRadius = 12;
    static constexpr double kBorderWidth = 1;

    explicit AnalyzerCardChrome(ui::ViewPtr content, std::optional<double> outerHeight = std::nullopt);

    std::optional<double> outerHeight() const { return outerHeight_; }
    // The content's current view, and a way to put another one in its place.
    ui::View& content() const { return *contentFrame_->children()[0]; }
    void setContent(ui::ViewPtr content);

private:
    std::optional<double> outerHeight_;
    ui::View* contentFrame_ = nullptr;  // the unbounded-height frame around the content, its only child
};

}  // namespace zorva
