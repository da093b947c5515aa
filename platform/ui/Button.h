#pragma once
// A push button around a label view: the action runs when a press is released
// over the button. Plain buttons show only their label (dimmed while
// pressed); bordered buttons sit on a rounded face tinted with their colour.

#include <functional>

#include "platform/ui/View.h"

namespace zorva::ui {

class Button : public View {
public:
    enum class Style { plain, bordered };
    Button(ViewPtr label, std::function<void()> action, Style style = Style::plain, Color tint = Color::accent());

    bool isPressed() const { return pressed_; }
    Size measure(const ProposedSize& proposal) override;
    void draw(Canvas& canvas) override;
    bool acceptsPointer() const override { return true; }
    void pointerEvent(const PointerEvent& event) override;
    // The label does not take the pointer: the button does.
    View* hitTest(Point local) override { return allowsHitTesting() && bounds().contains(local) ? this : nullptr; }

protected:
    void layoutChildren(Size size) override;

private:
    Insets chrome() const;
    std::function<void()> action_;
    Style style_;
    Color tint_;
    bool pressed_ = false;
};

}  // namespace zorva::ui
