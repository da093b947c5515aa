#include "platform/ui/SymbolIcon.h"

#include <numbers>

#include "platform/Clock.h"

namespace zorva::ui {

std::string_view systemName(Symbol symbol) {
    switch (symbol) {
        case Symbol::sliderHorizontal3: return "slider.horizontal.3";
        case Symbol::arrowCounterclockwise: return "arrow.counterclockwise";
        case Symbol::xmarkCircleFill: return "xmark.circle.fill";
    }
    return {};
}

SymbolIcon::SymbolIcon(Symbol symbol, double pointSize, Color primary, Color secondary)
    : symbol_(symbol), pointSize_(pointSize), primary_(primary), secondary_(secondary) {}

void SymbolIcon::setPrimary(Color c, std::optional<Animation> animation) {
    if (c == primary_.target()) return;
    primary_.set(c, Clock::hostTime(), animation);
    if (animation) animateUntil(primary_.endTime());
    else setNeedsDisplay();
}

void SymbolIcon::draw(Canvas& canvas) {
    const double s = std::min(size().width, size().height);
    drawSymbol(canvas, symbol_, {(size().width - s) / 2, (size().height - s) / 2, s, s}, primary_.value(Clock::hostTime()),
               secondary_);
}

void SymbolIcon::drawSymbol(Canvas& canvas, Symbol symbol, const Rect& box, Color primary, Color secondary) {
    const double s = box.width;
    auto at = [&](double u, double v) { return Point{box.x + u * s, box.y + v * s}; };
    const StrokeStyle line = StrokeStyle::ofWidth(0.09 * s).withCap(LineCap::round).withJoin(LineJoin::round);
    switch (symbol) {
    case Symbol::sliderHorizontal3: {
        // Three rails, each with a knob at a different position.
        const double rails[3][2] = {{0.25, 0.66}, {0.5, 0.34}, {0.75, 0.58}};
        for (const auto& r : rails) {
            canvas.stroke(Path().moveTo(at(0.08, r[0])).lineTo(at(0.92, r[0])), primary, line);
            const Rect knob{box.x + (r[1] - 0.07) * s, box.y + (r[0] - 0.11) * s, 0.14 * s, 0.22 * s};
            canvas.fill(Path::capsule(knob), primary);
        }
        break;
    }
    case Symbol::arrowCounterclockwise: {
        // An open circle turning counter-clockwise, its arrowhead at the top.
        const double pi = std::numbers::pi;
        const Point c = at(0.5, 0.54);
        const double r = 0.36 * s;
        canvas.stroke(Path().arc(c, r, -pi / 2, 1.25 * pi), primary, line);
        const Point tip = at(0.5 - 0.16, 0.54 - 0.36);
        Path head;
        head.moveTo(tip).lineTo(at(0.56, 0.54 - 0.36 - 0.14)).lineTo(at(0.56, 0.54 - 0.36 + 0.14)).close();
        canvas.fill(head, primary);
        break;
    }
    case Symbol::xmarkCircleFill: {
        canvas.fill(Path::ellipse(box), secondary);
        const StrokeStyle cross = StrokeStyle::ofWidth(0.1 * s).withCap(LineCap::round);
        canvas.stroke(Path().moveTo(at(0.34, 0.34)).lineTo(at(0.66, 0.66)), primary, cross);
        canvas.stroke(Path().moveTo(at(0.66, 0.34)).lineTo(at(0.34, 0.66)), primary, cross);
        break;
    }
    }
}

}  // namespace zorva::ui
