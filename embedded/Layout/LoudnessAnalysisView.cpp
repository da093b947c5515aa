#include "embedded/Layout/LoudnessAnalysisView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "embedded/Layout/Theme.h"
#include "platform/Clock.h"

namespace zorva {

using namespace ui;

LoudnessAnalysisView::LoudnessAnalysisView(std::shared_ptr<LoudnessLiveStore> loudnessLive,
                                           std::shared_ptr<LoudnessLiveTileStore> loudnessLiveTiles,
                                           const Published<FFTConfig>& config, double secondsVisible)
    : live_(std::move(loudnessLive)), tiles_(std::move(loudnessLiveTiles)), secondsVisible_(secondsVisible),
      peakMode_(config.get().peakMode) {
    timeline_ = make<LoudnessLiveTimeline>(tiles_, timelineOptions(config.get(), secondsVisible));
    timeline_->setAllowsHitTesting(false);
    fullStrip_ = make<LoudnessLiveBarStripView>(false, stripValues());
    compactStrip_ = make<LoudnessLiveBarStripView>(true, stripValues());
    for (auto& strip : {fullStrip_, compactStrip_}) strip->setAllowsHitTesting(false);
    addChild(timeline_);
    addChild(fullStrip_);
    addChild(compactStrip_);

    observe(config, [this](const FFTConfig& c) {
        timeline_->setOptions(timelineOptions(c, secondsVisible_));
        peakMode_ = c.peakMode;
        showValues();
    });
    observe(live_->currentFrame, [this](const auto&) { showValues(); });
    observe(live_->integratedLUFS, [this](float) { showValues(); });
    observe(live_->loudnessRange, [this](float) { showValues(); });
    observe(live_->truePeakMax, [this](float) { showValues(); });
    observe(live_->samplePeakMax, [this](float) { showValues(); });
    observe(live_->momentaryMaxLUFS, [this](float) { showValues(); });
    observe(live_->shortTermMaxLUFS, [this](float) { showValues(); });
    observe(live_->loudnessRangeLowLUFS, [this](const auto&) { showValues(); });
    observe(live_->loudnessRangeHighLUFS, [this](const auto&) { showValues(); });
    observe(live_->measuredSeconds, [this](double) { showValues(); });
}

std::vector<LoudnessLiveTimeline::Target> LoudnessAnalysisView::studioTargets(const FFTConfig& config) {
    std::vector<LoudnessLiveTimeline::Target> targets;
    for (const PlatformRef& platform : loudnessPlatforms()) {
        if (!config.enabledLoudnessTargets.contains(platform.lufs)) continue;
        const RgbColor& c = platform.color;
        targets.push_back({platform.lufs, Color::rgb(c.red, c.green, c.blue, c.opacity), std::string(platform.lineLabel)});
    }
    return targets;
}

std::string LoudnessAnalysisView::customTargetLabel(float lufs) {
    // Whole values as the settings name them; others to the tenth, where
    // the line stands.
    char buffer[48];
    const bool whole = std::abs(lufs - std::round(lufs)) < 0.05f;
    std::snprintf(buffer, sizeof buffer, whole ? "Custom %.0f" : "Custom %.1f", double(lufs));
    return buffer;
}

double LoudnessAnalysisView::targetLabelColumnWidth() {
    static const double width = [] {
        double widest = 0;
        const auto measure = [&](const std::string& text) {
            widest = std::max(widest, TextLayout(text, LoudnessLiveTimeline::targetLabelStyle(Color::white())).size().width);
        };
        for (const PlatformRef& platform : loudnessPlatforms()) measure(std::string(platform.lineLabel));
        // The widest custom names: two digits and a tenth.
        for (float lufs : {-36.5f, -28.8f, -22.2f}) measure(customTargetLabel(lufs));
        return std::ceil(LoudnessLiveTimeline::kTargetLabelInset + widest + 4);
    }();
    return width;
}

LoudnessLiveTimeline::Options LoudnessAnalysisView::timelineOptions(const FFTConfig& stored, double secondsVisible) {
    // A restored configuration may hold anything; the lines are drawn for
    // the values brought into range (a custom target within −36 … 0 LUFS).
    const FFTConfig config = usableFFTConfig(stored);
    LoudnessLiveTimeline::Options o;
    o.secondsVisible = secondsVisible;
    o.targets = studioTargets(config);
    // Drawn whenever it is ticked, where the settings show it.
    o.customTarget = shownCustomLoudnessTarget(config);
    o.customTargetColor = Theme::accentVioletLight;
    if (o.customTarget) o.customTargetLabel = customTargetLabel(*o.customTarget);
    o.leadingFadeWidth = 0;
    o.axisPosition = LoudnessLiveTimeline::AxisPosition::trailing;
    o.axisWidth = kAxisWidth;
    o.targetLabelWidth = targetLabelColumnWidth();
    o.timeAxis = LoudnessLiveTimeline::TimeAxis::secondsAgo;
    o.timeAxisHeight = kTimeAxisHeight;
    return o;
}

LinearGradient LoudnessAnalysisView::readoutFill() {
    // The panel's tint through a mask that is opaque to the middle, half
    // at three quarters and clear at the right edge: one gradient fill.
    const Color tint = Theme::panelTint.withAlpha(kReadoutOpacity);
    return LinearGradient::horizontal({{0, tint}, {0.5, tint}, {0.75, tint.fading(0.5)}, {1, tint.fading(0)}});
}

LoudnessLiveBarStripView::Values LoudnessAnalysisView::stripValues() const {
    LoudnessLiveBarStripView::Values v;
    v.frame = live_->currentFrame.get();
    v.peakMode = peakMode_;
    v.integratedLUFS = live_->integratedLUFS.get();
    v.loudnessRange = live_->loudnessRange.get();
    v.truePeakMax = live_->truePeakMax.get();
    v.samplePeakMax = live_->samplePeakMax.get();
    v.momentaryMaxLUFS = live_->momentaryMaxLUFS.get();
    v.shortTermMaxLUFS = live_->shortTermMaxLUFS.get();
    v.loudnessRangeLowLUFS = live_->loudnessRangeLowLUFS.get();
    v.loudnessRangeHighLUFS = live_->loudnessRangeHighLUFS.get();
    v.measuredSeconds = live_->measuredSeconds.get();
    return v;
}

void LoudnessAnalysisView::showValues() {
    const auto values = stripValues();
    if (values != shownValues_) stripLayer_.invalidate();
    shownValues_ = values;
    const double now = Clock::hostTime();
    fullStrip_->update(values, now);
    compactStrip_->update(values, now);
}

Size LoudnessAnalysisView::measure(const ProposedSize& proposal) {
    return proposal.replacingUnspecified({fullStrip_->measure(ProposedSize::ideal()).width + 400, 240});
}

void LoudnessAnalysisView::layoutChildren(Size size) {
    // The normal strip when its whole height fits, else the compact one;
    // either at the leading edge, centred vertically.
    const Size full = fullStrip_->measure(ProposedSize::ideal());
    const Size compact = compactStrip_->measure(ProposedSize::ideal());
    const bool wasCompact = compactShown_;
    compactShown_ = full.height > size.height;
    fullStrip_->place({0, (size.height - full.height) / 2, full.width, full.height});
    compactStrip_->place({0, (size.height - compact.height) / 2, compact.width, compact.height});
    // The history takes the rest of the width, beside the read-outs.
    readoutWidth_ = std::min(compactShown_ ? compact.width : full.width, size.width);
    timeline_->place({readoutWidth_, 0, size.width - readoutWidth_, size.height});
    if (wasCompact != compactShown_) {
        stripLayer_.invalidate();
        setNeedsDisplay();
    }
}

void LoudnessAnalysisView::draw(Canvas& canvas) {
    timeline_->render(canvas);
    const Rect column = readoutColumn();
    readoutBackground_.paint(canvas, column, [&](Canvas& c) {
        c.fill(Path::roundedRect(column, kReadoutCornerRadius), readoutFill());
    });
    // The read-outs change ten times a second at most, the history under
    // them at every pixel it moves: they are kept as an image between their
    // changes, except while a peak's over flash animates them.
    LoudnessLiveBarStripView& shown = strip();
    if (shown.peakRow().flashStart()) {
        stripLayer_.invalidate();
        shown.render(canvas);
    } else {
        stripLayer_.paint(canvas, shown.frame().inset(-kStripLayerMargin, -kStripLayerMargin),
                          [&](Canvas& c) { shown.render(c); });
    }
}

void LoudnessAnalysisView::onAppear() {
    // Transparent tiles: the card's background shows through the history.
    tiles_->setTileBackgroundColor({0, 0, 0, 0});
}

}  // namespace zorva
