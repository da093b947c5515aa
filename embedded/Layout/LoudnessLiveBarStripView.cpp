#include "embedded/Layout/LoudnessLiveBarStripView.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "core/LoudnessImageRenderer.h"
#include "core/LoudnessLiveTimeline.h"
#include "embedded/Layout/Theme.h"
#include "platform/Clock.h"
#include "platform/ui/Frame.h"
#include "platform/ui/FrameClock.h"
#include "platform/ui/Padding.h"
#include "platform/ui/Stack.h"

namespace zorva {

using namespace ui;

namespace {

constexpr const char* kMinusInfinity = "\u2013\u221E";  // "–∞"

std::string oneDecimal(float value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", double(value));
    return buffer;
}

TextStyle captionStyle(double size, FontWeight weight, Color color) {
    return TextStyle::system(size, weight, color).withSmallCaps(SmallCaps::fromUppercase);
}

TextStyle valueStyle(double size, FontWeight weight, Color color) {
    return TextStyle::system(size, weight, color).withMonospacedDigits();
}

// A caption above a value and its unit on one baseline, all aligned trailing.
ViewPtr readoutRow(ViewPtr label, ViewPtr value, ViewPtr unit, double stackSpacing, double rowSpacing) {
    return vstack(stackSpacing, HorizontalAlignment::trailing, {
        std::move(label),
        hstack(rowSpacing, VerticalAlignment::firstTextBaseline, {std::move(value), std::move(unit)}),
    });
}

// The two halos of the over flash: (opacity, blur radius) at a gain.
struct Halo {
    double opacity;
    double radius;
};
std::array<Halo, 2> halos(double gain) { return {{{0.9 * gain, 3 + 5 * gain}, {0.7 * gain, 8 + 12 * gain}}}; }

}  // namespace

// ---------------------------------------------------------------------------
// ReadoutValueText

ReadoutValueText::ReadoutValueText(std::string text, TextStyle style, double columnWidth)
    : layout_(std::move(text), style), columnWidth_(columnWidth) {}

void ReadoutValueText::setText(const std::string& text) {
    if (text == layout_.text()) return;
    layout_ = TextLayout(text, layout_.style());
    setNeedsDisplay();
}

void ReadoutValueText::setColor(Color color) {
    if (color == layout_.style().color) return;
    layout_ = layout_.withColor(color);
    setNeedsDisplay();
}

void ReadoutValueText::setGlow(double gain) {
    if (gain == glow_) return;
    glow_ = gain;
    setNeedsDisplay();
}

Size ReadoutValueText::measure(const ProposedSize&) { return {columnWidth_, layout_.size().height}; }

std::optional<double> ReadoutValueText::firstBaseline() const { return layout_.baseline(); }

Rect ReadoutValueText::drawingBounds() const {
    // A line wider than the column overflows to the left; the halos reach
    // around the text by twice their largest radius.
    const double overflow = std::max(layout_.size().width - columnWidth_, 0.0);
    return Rect{-overflow, 0, columnWidth_ + overflow, size().height}.inset(-kGlowMargin, -kGlowMargin);
}

void ReadoutValueText::draw(Canvas& canvas) {
    const Point topLeft{columnWidth_ - layout_.size().width, 0};
    if (glow_ > 0) {
        const Rect line{topLeft.x, topLeft.y, layout_.size().width, layout_.size().height};
        for (const Halo& halo : halos(glow_)) {
            const Rect reach = line.inset(-2 * halo.radius, -2 * halo.radius);
            CanvasSave saved(canvas);
            canvas.clipRect(reach);
            LayerStyle style;
            style.blurRadius = halo.radius;
            style.tint = Color::systemRed().withAlpha(halo.opacity);
            style.bounds = reach;
            canvas.beginLayer(style);
            canvas.drawText(layout_, topLeft);
            canvas.endLayer();
        }
    }
    canvas.drawText(layout_, topLeft);
}

// ---------------------------------------------------------------------------
// MaxPeakRow

MaxPeakRow::MaxPeakRow(std::string label, float value, float livePeak, std::string unit, Sizes sizes)
    : maxValue_(value), livePeak_(livePeak) {
    label_ = text(std::move(label), captionStyle(sizes.labelSize, FontWeight::medium, kLabelColor));
    value_ = make<ReadoutValueText>(valueText(value), valueStyle(sizes.valueSize, FontWeight::medium, kValueColor),
                                    sizes.valueColumnWidth);
    unit_ = text(std::move(unit), TextStyle::system(sizes.unitSize, FontWeight::semibold, kUnitColor));
    addChild(readoutRow(label_, value_, unit_, kStackSpacing, kRowSpacing));
}

MaxPeakRow::~MaxPeakRow() { flashClearTask_.cancel(); }

double MaxPeakRow::flashGain(double at, std::optional<double> flashStart) {
    if (!flashStart) return 0;
    const double dt = at - *flashStart;
    if (!(dt >= 0 && dt < kFlashSeconds)) return 0;
    return std::pow((std::cos(std::numbers::pi * dt / kFlashSeconds) + 1) / 2, kFlashExponent);
}

std::string MaxPeakRow::valueText(float value) { return value <= -120.0f ? kMinusInfinity : oneDecimal(value); }

void MaxPeakRow::setLabel(const std::string& label) { label_->setText(label); }

void MaxPeakRow::setUnit(const std::string& unit) { unit_->setText(unit); }

void MaxPeakRow::setValue(float value) {
    maxValue_ = value;
    value_->setText(valueText(value));
}

void MaxPeakRow::setLivePeak(float livePeak, double now) {
    const bool first = !livePeakSeen_;
    livePeakSeen_ = true;
    if (!first && livePeak != livePeak_ && livePeak >= 0.0f) flash(now);
    livePeak_ = livePeak;
}

void MaxPeakRow::flash(double now) {
    flashStart_ = now;
    flashClearTask_.cancel();
    std::weak_ptr<View> weak = weak_from_this();
    flashClearTask_ = Dispatch::main().asyncAfter(now + kFlashSeconds - Clock::hostTime(), [weak] {
        auto self = std::static_pointer_cast<MaxPeakRow>(weak.lock());
        if (!self) return;
        self->flashStart_.reset();
        self->present(Clock::hostTime());
    });
    present(now);
    // The flash fades at the display's rate (or the economical one) until it ends.
    value_->animateUntil(now + kFlashSeconds);
}

void MaxPeakRow::clearFlash() {
    flashClearTask_.cancel();
    flashStart_.reset();
    present(Clock::hostTime());
}

void MaxPeakRow::present(double now) {
    const double g = flashGain(now, flashStart_);
    // White at 90 % without a flash; from red back towards white during one.
    value_->setColor(flashStart_ ? Color::rgb(1, 1 - g, 1 - g) : kValueColor);
    value_->setGlow(g);
}

void MaxPeakRow::draw(Canvas& canvas) {
    // The flash's colour is a function of time: whenever the value is
    // redrawn during a flash, it shows the flash as it stands.
    if (flashStart_) present(Clock::hostTime());
    drawChildren(canvas);
}

void MaxPeakRow::onDisappear() {
    flashClearTask_.cancel();
    flashStart_.reset();
    livePeakSeen_ = false;
    present(Clock::hostTime());
}

// ---------------------------------------------------------------------------
// LoudnessLiveBarStripView

const LoudnessLiveBarStripView::Metrics& LoudnessLiveBarStripView::metrics(bool compact) {
    static const Metrics normal{20, 185, 14, 12, 44, 22, 13, 34, 17, 28, 17, 120, 14, 24, 14, 11, 17, 56};
    static const Metrics small{12, 150, 8, 10, 34, 18, 11, 26, 14, 22, 14, 95, 10, 20, 12, 10, 15, 50};
    return compact ? small : normal;
}

Color LoudnessLiveBarStripView::shortTermColor() { return LoudnessImageRenderer::shortTermLineColor().withAlpha(1); }

Color LoudnessLiveBarStripView::momentaryColor() { return LoudnessImageRenderer::momentaryLineColor().withAlpha(1); }

LoudnessLiveBarStripView::LoudnessLiveBarStripView(bool compact) : LoudnessLiveBarStripView(compact, Values{}) {}

LoudnessLiveBarStripView::LoudnessLiveBarStripView(bool compact, Values values)
    : compact_(compact), values_(values) {
    const Metrics& m = metrics(compact);
    const Color green = shortTermColor();

    integrated_ = make<ReadoutValueText>(integratedText(values.integratedLUFS),
                                         valueStyle(m.integratedValue, FontWeight::semibold, Theme::accent),
                                         m.valueColumnWidth);
    auto integratedRow = readoutRow(
        text("INTEGRATED", captionStyle(m.integratedLabel, FontWeight::semibold, Color::white(0.6))), integrated_,
        text("LUFS", TextStyle::system(m.integratedUnit, FontWeight::semibold, Theme::accent.fading(0.85))), 4, 6);

    shortTerm_ = make<ReadoutValueText>(shortTermText(values.frame),
                                        valueStyle(m.shortTermValue, FontWeight::medium, green), m.valueColumnWidth);
    auto shortTermRow = readoutRow(
        text("SHORT-TERM", captionStyle(m.otherLabel, FontWeight::medium, Color::white(0.55))), shortTerm_,
        text("LUFS", TextStyle::system(m.shortTermUnit, FontWeight::semibold, green.fading(0.55))), 2, 5);

    const bool truePeak = values.peakMode == PeakMode::truePeak;
    const float livePeak =
        values.frame ? (truePeak ? values.frame->truePeakDBTP : values.frame->samplePeakDBFS) : kNoFrameValue;
    peak_ = make<MaxPeakRow>(peakLabel(values.peakMode), truePeak ? values.truePeakMax : values.samplePeakMax,
                             livePeak, peakUnit(values.peakMode),
                             MaxPeakRow::Sizes{m.shortTermValue, m.otherLabel, m.shortTermUnit, m.valueColumnWidth});

    lra_ = make<ReadoutValueText>(lraText(values.loudnessRange), valueStyle(m.lraValue, FontWeight::medium, kLraColor),
                                  m.valueColumnWidth);
    auto lraRow = readoutRow(text("LRA", captionStyle(m.otherLabel, FontWeight::medium, Color::white(0.55))), lra_,
                             text("LU", TextStyle::system(m.lraUnit, FontWeight::semibold, kLraColor.fading(0.55))),
                             2, 5);

    auto rows = vstack(m.rowSpacing, HorizontalAlignment::trailing, {integratedRow, shortTermRow, peak_, lraRow});
    auto numbers = padding(ui::frame(rows, FrameSpec::fixedWidth(m.width).align(Alignment::trailing())),
                           Insets{m.verticalPadding, kLeadingPadding, m.verticalPadding, kTrailingPadding});

    // The secondary figures: the momentary loudness as the other numbers
    // are shown, then small cells, two to a row.
    const Color orange = momentaryColor();
    const double momentaryColumn = 2 * m.figureCellWidth + kFigureCellSpacing;
    const TextStyle momentaryUnitStyle = TextStyle::system(m.momentaryUnit, FontWeight::semibold, orange.fading(0.55));
    const double momentaryUnitWidth = TextLayout("LUFS", momentaryUnitStyle).size().width;
    momentary_ = make<ReadoutValueText>(momentaryText(values.frame),
                                        valueStyle(m.momentaryValue, FontWeight::medium, orange),
                                        momentaryColumn - kFigureUnitSpacing - momentaryUnitWidth);
    auto momentaryRow = readoutRow(
        text("MOMENTARY", captionStyle(m.otherLabel, FontWeight::medium, kFigureLabelColor)), momentary_,
        text("LUFS", momentaryUnitStyle), 2, kFigureUnitSpacing);
    const auto cell = [&](const char* label, std::shared_ptr<ReadoutValueText>& value, const std::string& shown) {
        value = make<ReadoutValueText>(shown, valueStyle(m.figureValue, FontWeight::medium, kFigureValueColor),
                                       m.figureCellWidth);
        return vstack(1, HorizontalAlignment::trailing,
                      {text(label, captionStyle(m.figureLabel, FontWeight::medium, kFigureLabelColor)), value});
    };
    const auto pair = [&](ViewPtr a, ViewPtr b) {
        return hstack(kFigureCellSpacing, VerticalAlignment::top, {std::move(a), std::move(b)});
    };
    auto maximaRow = pair(cell("MAX M", momentaryMax_, loudnessText(values.momentaryMaxLUFS)),
                          cell("MAX S", shortTermMax_, loudnessText(values.shortTermMaxLUFS)));
    auto lraEndsRow = pair(cell("LRA LOW", lraLow_, lraEndText(values.loudnessRangeLowLUFS)),
                           cell("LRA HIGH", lraHigh_, lraEndText(values.loudnessRangeHighLUFS)));
    auto timeRow = cell("TIME", measured_, measuredText(values.measuredSeconds));
    auto figureRows = vstack(m.figureRowSpacing, HorizontalAlignment::trailing,
                             {momentaryRow, maximaRow, lraEndsRow, timeRow});
    auto figures = padding(ui::frame(figureRows, FrameSpec::fixedWidth(momentaryColumn).align(Alignment::trailing())),
                           Insets{m.verticalPadding, 0, m.verticalPadding, kFiguresTrailingPadding});

    addChild(hstack(0, VerticalAlignment::center, {numbers, figures}));
}

void LoudnessLiveBarStripView::update(const Values& values, double now) {
    const bool truePeak = values.peakMode == PeakMode::truePeak;
    integrated_->setText(integratedText(values.integratedLUFS));
    shortTerm_->setText(shortTermText(values.frame));
    if (values.peakMode != values_.peakMode) {
        peak_->setLabel(peakLabel(values.peakMode));
        peak_->setUnit(peakUnit(values.peakMode));
    }
    peak_->setValue(truePeak ? values.truePeakMax : values.samplePeakMax);
    // After a reset nothing of the old readings may linger, the flash neither.
    if (!values.frame && values_.frame) peak_->clearFlash();
    peak_->setLivePeak(values.frame ? (truePeak ? values.frame->truePeakDBTP : values.frame->samplePeakDBFS)
                                    : kNoFrameValue,
                       now);
    lra_->setText(lraText(values.loudnessRange));
    momentary_->setText(momentaryText(values.frame));
    momentaryMax_->setText(loudnessText(values.momentaryMaxLUFS));
    shortTermMax_->setText(loudnessText(values.shortTermMaxLUFS));
    lraLow_->setText(lraEndText(values.loudnessRangeLowLUFS));
    lraHigh_->setText(lraEndText(values.loudnessRangeHighLUFS));
    measured_->setText(measuredText(values.measuredSeconds));
    values_ = values;
}

std::string LoudnessLiveBarStripView::integratedText(float lufs) {
    return lufs <= kIntegratedFloorLUFS ? kMinusInfinity : oneDecimal(lufs);
}

std::string LoudnessLiveBarStripView::shortTermText(std::optional<LoudnessFrame> frame) {
    return loudnessText(frame ? frame->shortTermLUFS : kNoFrameValue);
}

std::string LoudnessLiveBarStripView::momentaryText(std::optional<LoudnessFrame> frame) {
    return loudnessText(frame ? frame->momentaryLUFS : kNoFrameValue);
}

std::string LoudnessLiveBarStripView::lraText(float lu) { return oneDecimal(lu); }

std::string LoudnessLiveBarStripView::loudnessText(float lufs) {
    return lufs <= kShortTermFloorLUFS ? kMinusInfinity : oneDecimal(lufs);
}

std::string LoudnessLiveBarStripView::lraEndText(std::optional<float> lufs) {
    return lufs ? oneDecimal(*lufs) : "\u2014";  // "—"
}

std::string LoudnessLiveBarStripView::measuredText(double seconds) {
    const auto whole = static_cast<long long>(std::isfinite(seconds) && seconds > 0 ? std::floor(seconds) : 0);
    return LoudnessLiveTimeline::clockText(whole);
}

std::string LoudnessLiveBarStripView::peakLabel(PeakMode mode) {
    return mode == PeakMode::truePeak ? "MAX TRUE PEAK" : "MAX SAMPLE PEAK";
}

std::string LoudnessLiveBarStripView::peakUnit(PeakMode mode) { return mode == PeakMode::truePeak ? "dBTP" : "dBFS"; }

}  // namespace zorva
