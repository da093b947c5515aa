#include "embedded/Layout/VUMeterView.h"

#include <algorithm>
#include <numbers>

#include "platform/ui/Frame.h"
#include "platform/ui/Padding.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"

namespace zorva {

using namespace ui;

namespace {

constexpr double kSpanDB = double(kMeterTopDB) - double(kMeterFloorDB);  // 43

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

void VUBar::update(float power, float peakPower, double now, bool peakArrived) {
    if (!power_ || power != *power_) powerChanged(power, now);
    power_ = power;
    peakArrivedAt(peakArrived ? std::optional<float>(peakPower) : std::nullopt, now);
    present(now);
}

// A rise is shown at once, a fall takes 0.45 s.
void VUBar::powerChanged(float power, double now) {
    const double target = meterFraction(power);
    if (smoothLevel_.target() <= target) smoothLevel_.set(target, now, Animation::linear(kPresentationSeconds));
    else smoothLevel_.set(target, now, Animation::linear(kFallSeconds));
}

// A peak that arrived counts, changed or not: a steady signal is a peak
// that keeps arriving. The holds run out whether one came or not.
void VUBar::peakArrivedAt(std::optional<float> arrived, double now) {
    if (clipFlashStart_ && now >= *clipFlashStart_ + kFlashSeconds) clipFlashStart_.reset();
    // The hold has ended: the marker slides down from the moment it ended,
    // however late this refresh comes.
    if (holdUntil_ && now >= *holdUntil_) {
        peakLevel_.set(0, *holdUntil_, Animation::linear(kMarkerFallSeconds));
        holdUntil_.reset();
    }
    if (!arrived || std::isnan(*arrived)) return;
    const float peakPower = *arrived;

    // A full-scale peak lights the clip indication, and each onset glows.
    const bool clipped = peakPower >= kClipLevelDB;
    if (clipped) {
        clipUntil_ = now + kClipHoldSeconds;
        if (!lastInputClipped_) clipFlashStart_ = now;
    }
    lastInputClipped_ = clipped;
    // Signal gone: the marker comes down quickly.
    if (peakPower <= kMeterFloorDB) {
        holdUntil_.reset();
        if (peakLevel_.target() != 0) peakLevel_.set(0, now, Animation::linear(kSignalGoneFallSeconds));
        return;
    }
    // A peak at or above the marker holds it there, from now. A sliding
    // marker that a peak catches stops where the peak is, at once: it was
    // drawn just above it a refresh ago, and an animation would dip below.
    const double target = meterFraction(peakPower);
    const double shown = peakLevel_.value(now);
    if (target < shown) return;
    const bool sliding = !holdUntil_ && peakLevel_.target() < shown;
    if (sliding) peakLevel_.set(target, now);
    else if (target != peakLevel_.target()) peakLevel_.set(target, now, Animation::linear(kPresentationSeconds));
    holdUntil_ = now + kHoldSeconds;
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
    // A marker below the top of the fill would be a peak lower than the
    // level the bar shows: it rides the fill instead.
    p.marker = std::max(peakLevel_.value(now), p.fill);
    p.clipped = now < clipUntil_;
    if (p.clipped) p.flashAlpha = clipAlpha(now, clipFlashStart_);
    return p;
}

void VUBar::present(double now) {
    const Presentation p = presentation(now);
    if (p == presented_) return;
    presented_ = p;
    setNeedsDisplay();
}

void VUBar::onDisappear() {
    power_.reset();
    smoothLevel_ = Animated<double>(0.0);
    peakLevel_ = Animated<double>(0.0);
    holdUntil_.reset();
    clipUntil_ = 0;
    clipFlashStart_.reset();
    lastInputClipped_ = false;
    presented_ = {};
}

Size VUBar::measure(const ProposedSize& proposal) { return {width_, proposal.height.value_or(100)}; }

Rect VUBar::clipIndicationRect() const {
    const double h = size().height;
    return {0, 0, size().width, h * (1 - meterFraction(kClipLevelDB))};
}

Rect VUBar::drawingBounds() const {
    // The glow reaches past the bar by its spread.
    return bounds().inset(-kGlowSpread, -kGlowSpread);
}

void VUBar::drawTrack(Canvas& canvas) const {
    canvas.fill(Path::roundedRect(bounds(), kCornerRadius), kTrackColor);
}

// In front of the track (the meter's static layer): the fill, the clip
// indication and the marker.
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
    if (presented_.clipped) {
        const Rect clip = clipIndicationRect();
        // The onset's glow: a halo around the indication. Not blurred: a
        // blur of something this tall cost more than the rest of the column.
        if (presented_.flashAlpha > 0)
            canvas.fill(Path::roundedRect(clip.inset(-kGlowSpread, -kGlowSpread), kCornerRadius + kGlowSpread),
                        kClipColor.withAlpha(kGlowOpacity * presented_.flashAlpha));
        canvas.fill(Path::roundedRect(clip, kCornerRadius), kClipColor);
    }
    if (presented_.marker <= 0) return;
    const double y = h * (1 - presented_.marker);
    canvas.fillRect({0, y - kMarkerHeight / 2, w, kMarkerHeight}, kMarkerColor);
}

// ---------------------------------------------------------------------------
// DRBar

namespace {

// The envelope's fraction: RMS + crest, or none without a crest factor.
double envelopeFraction(float rmsDB, float crestDB) {
    return std::isfinite(crestDB) ? meterFraction(rmsDB + crestDB) : 0.0;
}

}  // namespace

DRBar::DRBar(double width) : width_(width) {}

void DRBar::update(float rmsDB, float crestDB, double now) {
    if (!seen_) {
        rms_.set(meterFraction(rmsDB), now);
        top_.set(envelopeFraction(rmsDB, crestDB), now);
    } else if (rmsDB != rmsDB_ || !sameDB(crestDB, crestDB_)) {
        rms_.set(meterFraction(rmsDB), now, Animation::linear(kGeometrySeconds));
        top_.set(envelopeFraction(rmsDB, crestDB), now, Animation::linear(kGeometrySeconds));
    }
    // The colour is the crest readout's own, never a blend between two of
    // them (red to green passes through brown, red to none through salmon).
    color_ = dynamicRangeColor(crestDB);
    seen_ = true;
    rmsDB_ = rmsDB;
    crestDB_ = crestDB;
    present(now);
}

DRBar::Presentation DRBar::presentation(double now) const {
    Presentation p{rms_.value(now), top_.value(now), color_};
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
    rms_ = Animated<double>(0.0);
    top_ = Animated<double>(0.0);
    color_ = {};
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
    barL_->update(levels.powerL, levels.peakPowerL, now, levels.peakArrivedL);
    barR_->update(levels.powerR, levels.peakPowerR, now, levels.peakArrivedR);
    // The range bars draw the crest factors the readouts show.
    rangeL_->update(levels.rmsDBL, levels.crestL, now);
    rangeR_->update(levels.rmsDBR, levels.crestR, now);
}

}  // namespace zorva
