#include "embedded/Layout/PeakSourceVUMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/LevelRules.h"
#include "embedded/Layout/Preferences.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Frame.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Stack.h"

namespace zorva {

using namespace ui;

namespace {

// A peak in dB that can be shown: finite and not beyond +300 dB, where only a
// faulty sample's would be (see LevelRules).
bool isLevel(float dB) { return std::isfinite(dB) && dB <= LevelRules::largestLevelDB; }

// A crest factor that is not finite is none.
float crestOrNone(float crestDB) { return std::isfinite(crestDB) ? crestDB : NAN; }

std::string format(const char* pattern, double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// The needle bar of the correlation row: a track, a centre tick and the needle.
class NeedleBar : public View {
public:
    using Row = CompactCorrelationRow;
    // The needle moves in steps of 1/64 point: finer steps would redraw it
    // on every tick of a slow approach without a visible difference.
    static constexpr double kStepsPerPoint = 64;

    // The needle's centre for a smoothed correlation: 0 at −1, the middle
    // at 0, the right end at +1.
    static double centerX(float smoothed) { return Row::kBarWidth * (double(smoothed) + 1) / 2; }

    // A smoothed correlation, or none: no signal, the needle in the centre.
    void show(std::optional<float> smoothed) {
        const double x = std::round(centerX(smoothed.value_or(0.0f)) * kStepsPerPoint) / kStepsPerPoint;
        const Color color = smoothed ? Row::correlationColor(*smoothed) : Row::kNoSignalColor;
        if (x == needleX_ && color == color_) return;
        needleX_ = x;
        color_ = color;
        setNeedsDisplay();
    }

    Size measure(const ProposedSize&) override { return {Row::kBarWidth, Row::kBarHeight}; }
    Rect drawingBounds() const override {
        // The needle overhangs both ends by its radius, the marks the top by 2.
        const double r = Row::kNeedleDiameter / 2;
        return {-r, Row::kMarkOffsetY, Row::kBarWidth + 2 * r, Row::kBarHeight - Row::kMarkOffsetY};
    }
    void draw(Canvas& canvas) override {
        const double h = size().height;
        canvas.fill(Path::capsule({0, (h - Row::kTrackHeight) / 2, Row::kBarWidth, Row::kTrackHeight}), Row::kTrackColor);
        // The tick and the needle are as high as the bar, centred on it, then moved up.
        const double markY = (h - Row::kBarHeight) / 2 + Row::kMarkOffsetY;
        canvas.fillRect({Row::kBarWidth / 2 - Row::kTickWidth / 2, markY, Row::kTickWidth, Row::kBarHeight}, Row::kTickColor);
        const double d = Row::kNeedleDiameter;
        canvas.fill(Path::ellipse({needleX_ - d / 2, markY + (Row::kBarHeight - d) / 2, d, d}), color_);
    }

private:
    double needleX_ = centerX(0.0f);
    Color color_ = Row::kNoSignalColor;
};

}  // namespace

// ---------------------------------------------------------------------------
// MeterSmoother

void MeterSmoother::tick(float peakL, float peakR, double now) {
    const double dt = lastTick > 0 ? std::max(now - lastTick, 0.0) : kFirstTickSeconds;
    const float decay = kFallDBPerSecond * float(dt);
    // As the meters' peak follower (LevelRules): a peak that is not a level
    // (not finite, or beyond +300 dB) moves nothing, and a level that is not
    // finite takes the next real peak at once. An infinite level would
    // otherwise never fall, and the bar would stay full for good.
    const auto follow = [decay](float level, float peak) {
        if (!isLevel(peak)) return level;
        return level < peak || !std::isfinite(level) ? peak : std::max(level - decay, kFloorDB);
    };
    levelL = follow(levelL, peakL);
    levelR = follow(levelR, peakR);
    lastTick = now;
}

// ---------------------------------------------------------------------------
// HeldPeak

void HeldPeak::add(float peakDB, double now) {
    if (!isLevel(peakDB) || peakDB <= kFloorDB) return;
    // A peak at or above a later one outlives it as the highest.
    while (!candidates_.empty() && candidates_.back().dB <= peakDB) candidates_.pop_back();
    candidates_.push_back({now, peakDB});
}

std::optional<float> HeldPeak::value(double now) {
    while (!candidates_.empty() && now - candidates_.front().at >= kHoldSeconds) candidates_.pop_front();
    if (candidates_.empty()) return std::nullopt;
    return candidates_.front().dB;
}

// ---------------------------------------------------------------------------
// CompactCorrelationSmoother

float CompactCorrelationSmoother::tick(float target, double now, double tauMs) {
    // A target that is not a number (or infinite) is no correlation and
    // moves nothing: it would stay in every later step, and the readout would
    // show it for good.
    if (!std::isfinite(target)) return current;
    if (lastTick != 0 && std::isfinite(current)) {
        const double dt = std::max(now - lastTick, 0.0);
        double tau = tauMs / 1000;
        if (!(tau >= kMinTimeConstantSeconds)) tau = kMinTimeConstantSeconds;
        const float a = float(1 - std::exp(-dt / tau));
        current = current + (target - current) * a;
    } else {
        current = target;
    }
    lastTick = now;
    return current;
}

// ---------------------------------------------------------------------------
// CompactCorrelationRow

CompactCorrelationRow::CompactCorrelationRow(UserDefaults* defaults)
    : defaults_(defaults ? *defaults : UserDefaults::shared()),
      label_(text(noSignalText(),
                  TextStyle::system(kTextSize, FontWeight::medium, kNoSignalColor).withMonospacedDigits())) {
    readSmoothing();
    // The sign changes the line's width: a fixed width keeps it from
    // laying the window out again.
    label_->setFixedWidth(kTextWidth);
    auto needle = make<NeedleBar>();
    needle_ = needle;
    timeline_ = make<AdaptiveTimelineView>(vstack(kSpacing, HorizontalAlignment::center, {label_, needle_}),
                                           [this](double date) { tick(date); }, AdaptiveTimelineView::Redraw::marked);
    addChild(timeline_);
}

CompactCorrelationRow::~CompactCorrelationRow() = default;

void CompactCorrelationRow::setValue(std::optional<float> value) { value_ = value; }

Color CompactCorrelationRow::correlationColor(float smoothed) {
    if (smoothed >= 0.5f) return Color::systemGreen();
    if (smoothed >= 0.0f) return Color::systemYellow();
    if (smoothed >= -0.5f) return Color::systemOrange();
    return Color::systemRed();
}

std::string CompactCorrelationRow::valueText(float smoothed) { return format("%+0.2f", smoothed); }

std::string CompactCorrelationRow::noSignalText() { return "\u2014"; }

void CompactCorrelationRow::tick(double now) {
    if (!value_) {
        // Silence has no correlation: it says so, and the smoothing starts
        // afresh from the signal that comes next, not from before the silence.
        smoother_ = {};
        if (showsNoSignal_) return;
        showsNoSignal_ = true;
        shown_.reset();
        label_->setText(noSignalText());
        label_->setColor(kNoSignalColor);
        static_cast<NeedleBar&>(*needle_).show(std::nullopt);
        return;
    }
    const float s = smoother_.tick(*value_, now, smoothingMs_);
    if (shown_ == s) return;
    shown_ = s;
    showsNoSignal_ = false;
    label_->setText(valueText(s));
    label_->setColor(correlationColor(s));
    static_cast<NeedleBar&>(*needle_).show(s);
}

void CompactCorrelationRow::readSmoothing() {
    smoothingMs_ = Preferences::get(Preferences::correlationSmoothingMs, defaults_);
}

void CompactCorrelationRow::onAppear() {
    readSmoothing();
    // The store reports changes on the writing thread; the row lives on the main loop.
    std::weak_ptr<View> weak = weak_from_this();
    smoothingObservation_ = defaults_.observe([weak](const std::string& key) {
        if (key != Preferences::correlationSmoothingMs.name) return;
        const auto reread = [weak] {
            if (auto self = weak.lock()) static_cast<CompactCorrelationRow&>(*self).readSmoothing();
        };
        if (Dispatch::isMainThread()) reread();
        else Dispatch::main().async(reread);
    });
}

void CompactCorrelationRow::onDisappear() {
    smoothingObservation_.reset();
    smoother_ = {};
    shown_.reset();
    // Shown again, the row starts from no signal until it hears otherwise.
    value_.reset();
    showsNoSignal_ = true;
    label_->setText(noSignalText());
    label_->setColor(kNoSignalColor);
    static_cast<NeedleBar&>(*needle_).show(std::nullopt);
}

// ---------------------------------------------------------------------------
// PeakSourceVUMeter

PeakSourceVUMeter::PeakSourceVUMeter(std::shared_ptr<PeakSource> source, UserDefaults* defaults)
    : source_(std::move(source)), vu_(make<VUMeterView>()), correlation_(make<CompactCorrelationRow>(defaults)) {
    timeline_ = make<AdaptiveTimelineView>(vu_, [this](double date) { refresh(date); },
                                           AdaptiveTimelineView::Redraw::marked);
    const auto caption = TextStyle::system(9, FontWeight::semibold, Color::white(0.5));
    auto column = vstack(kSpacing, HorizontalAlignment::center, {
        timeline_,
        ui::frame(shape(Shape::rectangle(), kDividerColor), FrameSpec::fixedHeight(kDividerHeight)),
        // lrPeakHoldRow
        hstack(kCellSpacing, VerticalAlignment::top, {peakCell("L", LRChannel::left), peakCell("R", LRChannel::right)}),
        // crestRow
        vstack(kCrestRowSpacing, HorizontalAlignment::center, {
            text("CREST", caption),
            hstack(kCellSpacing, VerticalAlignment::top, {crestCell(LRChannel::left), crestCell(LRChannel::right)}),
        }),
        // correlationStrip
        correlation_,
    });
    addChild(ui::frame(column, FrameSpec().setWidth(kWidth).setMaxHeight(kUnbounded)));

    // Every publish counts, the same peak again included: a steady tone's
    // peak keeps arriving, and keeps its held value up.
    observe(source_->peakDBL(), [this](float dB) { updateHold(LRChannel::left, dB); }, ObserveFrom::nextChange);
    observe(source_->peakDBR(), [this](float dB) { updateHold(LRChannel::right, dB); }, ObserveFrom::nextChange);
    observe(source_->crestDBL(), [this](float dB) { showCrest(LRChannel::left, dB); });
    observe(source_->crestDBR(), [this](float dB) { showCrest(LRChannel::right, dB); });
    observe(source_->stereoCorrelation(), [this](const std::optional<float>&) { showCorrelation(); });
}

PeakSourceVUMeter::~PeakSourceVUMeter() = default;

ViewPtr PeakSourceVUMeter::peakCell(const char* name, LRChannel channel) {
    const auto nameStyle = TextStyle::system(9, FontWeight::medium, Color::white(0.45));
    const auto valueStyle = TextStyle::system(11, FontWeight::medium, Color::white(0.85)).withMonospacedDigits();
    auto value = text(peakText(std::nullopt), valueStyle);
    value->setFixedWidth(kPeakCellWidth);
    holds_[index(channel)].label = value;
    return ui::frame(vstack(kPeakCellSpacing, HorizontalAlignment::center, {text(name, nameStyle), value}),
                     FrameSpec::fixedWidth(kPeakCellWidth));
}

ViewPtr PeakSourceVUMeter::crestCell(LRChannel channel) {
    const float none = NAN;
    auto value = text(crestText(none), TextStyle::system(15, FontWeight::semibold, dynamicRangeColor(none)).withMonospacedDigits());
    value->setFixedWidth(kCrestCellWidth);
    crest_[index(channel)] = value;
    return value;
}

void PeakSourceVUMeter::refresh(double now) {
    const float peakL = source_->peakDBL().get();
    const float peakR = source_->peakDBR().get();
    smoother_.tick(peakL, peakR, now);
    VUMeterView::Levels levels;
    levels.powerL = smoother_.levelL;
    levels.powerR = smoother_.levelR;
    levels.peakPowerL = peakL;
    levels.peakPowerR = peakR;
    // A stopped source's peaks stand still: they hold nothing on the bars.
    levels.peakArrivedL = std::exchange(holds_[0].peakArrived, false);
    levels.peakArrivedR = std::exchange(holds_[1].peakArrived, false);
    levels.rmsDBL = source_->rmsDBL().get();
    levels.rmsDBR = source_->rmsDBR().get();
    levels.crestL = crestOrNone(source_->crestDBL().get());
    levels.crestR = crestOrNone(source_->crestDBR().get());
    vu_->update(levels, now);
    showHeld(LRChannel::left, now);
    showHeld(LRChannel::right, now);
}

void PeakSourceVUMeter::updateHold(LRChannel channel, float newValue) {
    const double now = Clock::hostTime();
    holds_[index(channel)].peakArrived = true;
    holds_[index(channel)].held.add(newValue, now);
    showHeld(channel, now);
}

void PeakSourceVUMeter::showHeld(LRChannel channel, double now) {
    Hold& h = holds_[index(channel)];
    const std::optional<float> held = h.held.value(now);
    if (held == h.displayed) return;
    const bool hadSignal = hasSignal();
    h.displayed = held;
    h.label->setText(peakText(held));
    if (hasSignal() != hadSignal) showCorrelation();
}

// The correlation row shows the source's correlation while either channel
// holds a peak, +1 for a signal without one (mono: both sides the same), and
// no signal otherwise, whatever correlation the source last had.
void PeakSourceVUMeter::showCorrelation() {
    if (!hasSignal()) {
        correlation_->setValue(std::nullopt);
        return;
    }
    correlation_->setValue(source_->stereoCorrelation().get().value_or(1.0f));
}

void PeakSourceVUMeter::showCrest(LRChannel channel, float crestDB) {
    crestDB = crestOrNone(crestDB);
    Text& label = *crest_[index(channel)];
    label.setText(crestText(crestDB));
    label.setColor(dynamicRangeColor(crestDB));
}

std::string PeakSourceVUMeter::peakText(std::optional<float> peakDB) {
    return peakDB ? format("%.1f", *peakDB) : "\u2013\u221E";
}

std::string PeakSourceVUMeter::crestText(float crestDB) {
    return !std::isfinite(crestDB) ? "\u2014" : format("%.1f", crestDB);
}

// Held readouts hold what is published from here on: values published
// before the column came on screen may be from audio long stopped.
void PeakSourceVUMeter::onAppear() { showCorrelation(); }

void PeakSourceVUMeter::onDisappear() {
    smoother_ = {};
    for (auto& h : holds_) {
        h.held.clear();
        h.displayed.reset();
        h.peakArrived = false;
        h.label->setText(peakText(std::nullopt));
    }
}

}  // namespace zorva
