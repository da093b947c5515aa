#pragma once
// Drawing effects on one child that do not change its layout: offset, uniform
// scale about the top-left corner, clipping to a shape, and a composited
// layer with opacity, blur, a silhouette tint (glows) or a gradient mask.

#include <optional>

#include "platform/ui/Shape.h"
#include "platform/ui/Wrapper.h"

namespace zorva::ui {

struct EffectSpec {
    Point offset;
    double scale = 1;
    std::optional<Shape> clip;
    double opacity = 1;
    double blurRadius = 0;
    std::optional<Color> tint;
    std::optional<LinearGradient> mask;  // relative to the child's bounds

    EffectSpec& setOffset(double dx, double dy) { offset = {dx, dy}; return *this; }
    EffectSpec& setScale(double s) { scale = s; return *this; }
    EffectSpec& setClip(Shape s) { clip = std::move(s); return *this; }
    EffectSpec& setOpacity(double o) { opacity = o; return *this; }
    EffectSpec& setBlur(double radius) { blurRadius = radius; return *this; }
    EffectSpec& setTint(Color c) { tint = c; return *this; }
    EffectSpec& setMask(LinearGradient g) { mask = std::move(g); return *this; }
};

class Effect : public Wrapper {
public:
    Effect(ViewPtr child, EffectSpec spec) : spec_(std::move(spec)) { addChild(std::move(child)); }
    const EffectSpec& spec() const { return spec_; }
    void setSpec(EffectSpec spec) {
        spec_ = std::move(spec);
        setNeedsDisplay();
    }
    void setOpacity(double opacity) {
        spec_.opacity = opacity;
        setNeedsDisplay();
    }

    Affine contentTransform() const override {
        return Affine::translation(spec_.offset.x, spec_.offset.y) * Affine::scaling(spec_.scale, spec_.scale);
    }
    void draw(Canvas& canvas) override;

private:
    EffectSpec spec_;
};

inline ViewPtr clipped(ViewPtr child, Shape shape) { return make<Effect>(std::move(child), EffectSpec().setClip(std::move(shape))); }
inline ViewPtr withOpacity(ViewPtr child, double opacity) { return make<Effect>(std::move(child), EffectSpec().setOpacity(opacity)); }
inline ViewPtr offset(ViewPtr child, double dx, double dy) { return make<Effect>(std::move(child), EffectSpec().setOffset(dx, dy)); }
inline ViewPtr blurred(ViewPtr child, double radius) { return make<Effect>(std::move(child), EffectSpec().setBlur(radius)); }
inline ViewPtr masked(ViewPtr child, LinearGradient mask) { return make<Effect>(std::move(child), EffectSpec().setMask(std::move(mask))); }

}  // namespace zorva::ui
