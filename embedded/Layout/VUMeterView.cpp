#include "embedded/Layout/VUMeterView.h"

#include <algorithm>
#include <numbers>

#include "platform/Clock.h"
#include "platform/ui/Frame.h"
#include "platform/ui/Padding.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"

namespace zorva {

using namespace ui;

namespace {

constexpr double kSpanDB = double(kMeterTopDB) - double(kMeterFloorDB);  // 43

// Runs `action` on the bar `delaySeconds` after now unless cancelled first;
// the bar may be gone by then.
template <class Bar, class F>
DelayedTask later(Bar& bar, double delaySeconds, F action) {
    std::weak_ptr<View> weak = bar.weak_from_this();
    return Dispatch::main().asyncAfter(delaySeconds, [weak, action = std::move(action)]() mutable {
        if (auto self = weak.lock()) action(static_cast<Bar&>(*self));
    });
}

// Two crest factors are the same when both are NaN (no value) or equal.
bool sameDB(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

double meterFraction(float dB) {
    if (std::isnan(dB)) return 0;
    if (!(dB < kMeterTopDB)) return 1;
    return (double(std::max(dB, kMeterFloorDB)) - double(kMeterFloorDB)) / kSpanDB;
}

Color dynamicRangeColor(float crestDB) {
    if (std::isnan(crestDB)) return Color::white(0.5);
    if (crestDB < 6) return Color::rgb(0.95, 0.30, 0.30);
    if (crestDB < 8) return Color::rgb(1.00, 0.62, 0.22);
    if (crestDB < 11) return Color::rgb(0.95, 0.85, 0.30);
    return Color::rgb(0.35, 0.92, 0.55);
}

// ---------------------------------------------------------------------------
// VUBar

VUBar::VUBar(double width) : width_(width) {}

void VUBar::update(float power, float peakPower, double now) {
    const bool first = !power_;
    if (!first && power != *power_) powerChanged(power, now);
    if (!first && peakPower != *peakPower_) peakPowerChanged(peakPower, now);
    power_ = power;
    peakPower_ = peakPower;
    present(now);
}

// A rise is shown at once, a fall takes 0.45 s.
void VUBar::powerChanged(float power, double now) {
    const double target = meterFraction(power);
    if (smoothLevel_.target() <= target) smoothLevel_.set(target, now, Animation::linear(kPresentationSeconds));
    else smoothLevel_.set(target, now, Animation::linear(kFallSeconds));
}

void VUBar::peakPowerChanged(float peakPower, double now) {
    const double target = meterFraction(peakPower);
    // The marker jumps up to a new peak and is held from there.
    if (peakLevel_.target() < target) {
        peakLevel_.set(target, now, Animation::linear(kPresentationSeconds));
        holdThenRelease(now);
    }
    // Each rise to the top of the scale flashes once.
    const bool clipped = target >= 1;
    if (clipped && !lastInputClipped_) flash(now);
    lastInputClipped_ = clipped;
    // Signal gone: no flash, and the marker comes down quickly.
    if (peakPower <= kMeterFloorDB) {
        peakHoldTask_.cancel();
        flashClearTask_.cancel();
        clipFlashStart_.reset();
        lastInputClipped_ = false;
        peakLevel_.set(0, now, Animation::linear(kSignalGoneFallSeconds));
    }
}

void VUBar::holdThenRelease(double now) {
    peakHoldTask_.cancel();
    // The release starts when the hold ends, however late the loop runs it.
    const double releaseAt = now + kHoldSeconds;
    peakHoldTask_ = later(*this, releaseAt - Clock::hostTime(), [releaseAt](VUBar& bar) {
        bar.peakLevel_.set(0, releaseAt, Animation::linear(kMarkerFallSeconds));
    });
}

void VUBar::flash(double now) {
    clipFlashStart_ = now;
    flashClearTask_.cancel();
    flashClearTask_ = later(*this, now + kFlashSeconds - Clock::hostTime(), [](VUBar& bar) { bar.clipFlashStart_.reset(); });
}

double VUBar::clipAlpha(double at, std::optional<double> flashStart) {
    if (!flashStart) return 0;
    const double t = at - *flashStart;
    if (t < 0 || t >= kFlashSeconds) return 0;
    return std::sin(std::numbers::pi * t / kFlashSeconds);
}

VUBar::Presentation VUBar::presentation(double now) const {
    Presentation p;
    p.fill = smoothLevel_.value(now);
    p.marker = peakLevel_.value(now);
    // The flash shows while the held peak is at the top.
    if (peakLevel_.target() >= 1) p.flashAlpha = clipAlpha(now, clipFlashStart_);
    return p;
}

void VUBar::present(double now) {
    const Presentation p = presentation(now);
    if (p == presented_) return;
    presented_ = p;
    setNeedsDisplay();
}

void VUBar::onDisappear() {
    peakHoldTask_.cancel();
    flashClearTask_.cancel();
    power_.reset();
    peakPower_.reset();
    smoothLevel_ = Animated<double>(0.0);
    peakLevel_ = Animated<double>(0.0);
    clipFlashStart_.reset();
    lastInputClipped_ = false;
    presented_ = {};
}

Size VUBar::measure(const ProposedSize& proposal) { return {width_, proposal.height.value_or(100)}; }

Rect VUBar::drawingBounds() const {
    // The flash's glow reaches past the bar by half its extra width and
    // half its height, plus the blur.
    const double dx = kGlowExtraWidth / 2 + 2 * kGlowBlurRadius;
    const double dy = kGlowHeight / 2 + 2 * kGlowBlurRadius;
    return bounds().inset(-dx, -dy);
}

void VUBar::drawTrack(Canvas& canvas) const {
    canvas.fill(Path::roundedRect(bounds(), kCornerRadius), kTrackColor);
}

// In front of the track (the meter's static layer): the fill, the marker and the flash.
void VUBar::draw(Canvas& canvas) {
    const double w = size().width, h = size().height;
    const Rect bar{0, 0, w, h};
    // The gradient belongs to the bar: a low level shows only blue, a high
    // one reveals the yellow near the top.
    if (presented_.fill > 0) {
        CanvasSave saved(canvas);
        canvas.clipRect({0, h * (1 - presented_.fill), w, h * presented_.fill});
        fill_.paint(canvas, bar, [&](Canvas& c) { c.fill(Path::roundedRect(bar, kCornerRadius), VUMeterView::gradient()); });
    }
    if (presented_.marker <= 0) return;
    const double y = h * (1 - presented_.marker);
    canvas.fillRect({0, y - kMarkerHeight / 2, w, kMarkerHeight}, kMarkerColor);
    if (presented_.flashAlpha <= 0) return;
    const double a = presented_.flashAlpha;
    {
        // The glow: blurred, so limited to where it can reach.
        const Rect glow{-kGlowExtraWidth / 2, y - kGlowHeight / 2, w + kGlowExtraWidth, kGlowHeight};
        const Rect reach = glow.inset(-2 * kGlowBlurRadius, -2 * kGlowBlurRadius);
        CanvasSave saved(canvas);
        canvas.clipRect(reach);
        LayerStyle style;
        style.blurRadius = kGlowBlurRadius;
        style.bounds = reach;
        canvas.beginLayer(style);
        canvas.fillRect(glow, kFlashColor.withAlpha(kGlowOpacity * a));
        canvas.endLayer();
    }
    canvas.fillRect({0, y - kFlashCoreHeight / 2, w, kFlashCoreHeight}, kFlashColor.withAlpha(a));
}

// ---------------------------------------------------------------------------
// DRBar

DRBar::DRBar(double width) : width_(width) {}

void DRBar::update(float rmsDB, float peakDB, float crestDB, double now) {
    if (!seen_) {
        rms_.set(meterFraction(rmsDB), now);
        color_.set(dynamicRangeColor(crestDB), now);
    } else {
        if (peakDB != peakDB_) peakChanged(peakDB, now);
        if (rmsDB != rmsDB_) rms_.set(meterFraction(rmsDB), now, Animation::linear(kGeometrySeconds));
        if (!sameDB(crestDB, crestDB_))
            color_.set(dynamicRangeColor(crestDB), now, Animation::easeInEaseOut(kColorSeconds));
    }
    seen_ = true;
    rmsDB_ = rmsDB;
    peakDB_ = peakDB;
    crestDB_ = crestDB;
    present(now);
}

// The envelope: instant attack, exponential release over wall-clock time, so
// it falls the same whether updates come 30 or 120 times a second.
void DRBar::peakChanged(float peakDB, double now) {
    const double target = std::max(meterFraction(peakDB), 0.0);
    const double dt = lastTick_ != 0 ? std::max(now - lastTick_, 0.0) : kFirstUpdateSeconds;
    lastTick_ = now;
    const double top = topLevel_.target();
    if (top <= target) {
        topLevel_.set(target, now, Animation::linear(kAttackSeconds));
    } else {
        const double a = 1 - std::exp(-dt / kReleaseTimeConstantSeconds);
        topLevel_.set(top + a * (target - top), now, Animation::linear(dt));
    }
}

DRBar::Presentation DRBar::presentation(double now) const {
    Presentation p{rms_.value(now), topLevel_.value(now), color_.value(now)};
    // Only what is drawn counts: without an RMS level on the bar there is
    // neither a band nor a line, and the envelope shows only above the RMS
    // level, so a change of what is not drawn redraws nothing.
    if (!(p.rms > 0)) return {};
    if (!(p.rms < p.top)) p.top = 0;
    return p;
}

void DRBar::present(double now) {
    const Presentation p = presentation(now);
    if (p == presented_) return;
    presented_ = p;
    setNeedsDisplay();
}

void DRBar::onDisappear() {
    seen_ = false;
    topLevel_ = Animated<double>(0.0);
    lastTick_ = 0;
    rms_ = Animated<double>(0.0);
    color_ = Animated<Color>();
    presented_ = {};
}

Size DRBar::measure(const ProposedSize& proposal) { return {width_, proposal.height.value_or(100)}; }

Rect DRBar::drawingBounds() const {
    // Lines centred on the ends of the bar reach past them by half their height.
    return bounds().inset(0, -kEnvelopeLineHeight / 2);
}

void DRBar::drawTrack(Canvas& canvas) const {
    canvas.fill(Path::roundedRect(bounds(), kCornerRadius), kTrackColor);
}

// In front of the track (the meter's static layer): the band, or the RMS line.
void DRBar::draw(Canvas& canvas) {
    const double w = size().width, h = size().height;
    const auto [r, top, c] = presented_;
    const double yR = h * (1 - r), yT = h * (1 - top);
    if (r > 0 && r < top) {
        const double bandHeight = std::max(yR - yT, kMinBandHeight);
        const Rect band{0, (yR + yT) / 2 - bandHeight / 2, w, bandHeight};
        canvas.fill(Path::roundedRect(band, kCornerRadius),
                    LinearGradient::bottomToTop({{0, c.fading(kBandBottomOpacity)}, {1, c.fading(kBandTopOpacity)}}));
        canvas.fillRect({0, yT - kEnvelopeLineHeight / 2, w, kEnvelopeLineHeight}, kEnvelopeColor);
    } else if (r > 0) {
        canvas.fillRect({0, yR - kRMSLineHeight / 2, w, kRMSLineHeight}, c);
    }
}

// ---------------------------------------------------------------------------
// The scale

namespace {

// The scale's column. It draws nothing of its own: its marks are part of
// the meter's static layer.
class VUScale : public View {
public:
    VUScale() {
        const auto style = TextStyle::system(VUMeterView::kLabelSize).withMonospacedDigits();
        for (int dB : VUMeterView::majorMarks()) labels_.emplace_back(VUMeterView::labelText(dB), style);
    }

    Size measure(const ProposedSize& proposal) override {
        return {VUMeterView::kScaleWidth, proposal.height.value_or(100)};
    }
    void draw(Canvas&) override {}

    void drawMarks(Canvas& canvas) const {
        for (int dB : VUMeterView::minorMarks())
            canvas.fillRect({0, yOf(dB) - 0.5, VUMeterView::kMinorMarkWidth, 1}, VUMeterView::kMinorMarkColor);
        const auto& major = VUMeterView::majorMarks();
        for (size_t i = 0; i < major.size(); ++i) {
            const double y = yOf(major[i]);
            canvas.fillRect({0, y - 0.5, VUMeterView::kMajorMarkWidth, 1}, VUMeterView::kMajorMarkColor);
            Text::drawAnchored(canvas, labels_[i], {VUMeterView::kLabelCenterX, y});
        }
    }

private:
    // The height of a whole dB value; the top of the column for +3 and above.
    double yOf(int dB) const { return size().height * (1 - meterFraction(float(dB))); }

    std::vector<TextLayout> labels_;  // of majorMarks, in order
};

}  // namespace

// ---------------------------------------------------------------------------
// VUMeterView

const std::vector<int>& VUMeterView::majorMarks() {
    static const std::vector<int> marks{0, -5, -10, -15, -20, -25, -30, -35};
    return marks;
}

const std::vector<int>& VUMeterView::minorMarks() {
    static const std::vector<int> marks = [] {
        std::vector<int> out;
        const auto& major = majorMarks();
        for (int dB = int(kMeterFloorDB) + 1; dB < int(kMeterTopDB); ++dB)
            if (std::find(major.begin(), major.end(), dB) == major.end()) out.push_back(dB);
        return out;
    }();
    return marks;
}

const LinearGradient& VUMeterView::gradient() {
    static const LinearGradient g = LinearGradient::bottomToTop({
        {0.0, Color::rgb(0.2, 0.75, 1.0)},
        {0.65, Color::rgb(0.2, 0.75, 1.0)},
        {1.0, Color::systemYellow()},
    });
    return g;
}

std::string VUMeterView::labelText(int dB) { return dB > 0 ? "+" + std::to_string(dB) : std::to_string(dB); }

VUMeterView::VUMeterView()
    : barL_(make<VUBar>(kBarWidth)), barR_(make<VUBar>(kBarWidth)), rangeL_(make<DRBar>(kBarWidth)),
      rangeR_(make<DRBar>(kBarWidth)), scale_(make<VUScale>()) {
    auto levelBars = hstack(kBarSpacing, VerticalAlignment::center, {barL_, barR_});
    auto rangeBars = padding(hstack(kBarSpacing, VerticalAlignment::center, {rangeL_, rangeR_}),
                             Insets{0, kRangeBarsLeading, 0, 0});
    auto barsAndScale = hstack(kColumnSpacing, VerticalAlignment::top, {levelBars, rangeBars, scale_});
    addChild(padding(ui::frame(barsAndScale, FrameSpec().setMaxHeight(kUnbounded)), Insets{0, 0, 0, kTrailingPadding}));
}

Rect VUMeterView::drawingBounds() const {
    // A label centred on a mark near an end of a short column reaches past it.
    return bounds().inset(0, -kLabelSize);
}

// Back to front: the static layer (the four tracks and the scale), then what
// moves in each bar. The static layer is one image per size and window
// scale: a redraw of a bar copies it instead of filling tall shapes anew.
void VUMeterView::draw(Canvas& canvas) {
    staticLayer_.paint(canvas, drawingBounds(), [&](Canvas& c) {
        for (const VUBar* bar : {barL_.get(), barR_.get()}) {
            CanvasSave saved(c);
            c.concat(transformTo(*bar));
            bar->drawTrack(c);
        }
        for (const DRBar* bar : {rangeL_.get(), rangeR_.get()}) {
            CanvasSave saved(c);
            c.concat(transformTo(*bar));
            bar->drawTrack(c);
        }
        CanvasSave saved(c);
        c.concat(transformTo(*scale_));
        static_cast<const VUScale&>(*scale_).drawMarks(c);
    });
    drawChildren(canvas);
}

Affine VUMeterView::transformTo(const View& part) const {
    Affine t;
    for (const View* v = &part; v && v != this; v = v->parent()) t = v->transformToParent() * t;
    return t;
}

void VUMeterView::update(const Levels& levels, double now) {
    barL_->update(levels.powerL, levels.peakPowerL, now);
    barR_->update(levels.powerR, levels.peakPowerR, now);
    // The range bars follow the same peaks as the level bars.
    rangeL_->update(levels.rmsDBL, levels.peakPowerL, levels.crestL, now);
    rangeR_->update(levels.rmsDBR, levels.peakPowerR, levels.crestR, now);
}

}  // namespace zorva
