#pragma once
// The loudness card: the scrolling loudness history filling the card, with
// the enabled platform targets and the custom target as dashed lines, and
// over its left part a dark read-out column with the large numbers.
//
//   timeline     LoudnessLiveTimeline over the whole card, 12 points short
//                of its bottom: 60 s (as the container says) across, the
//                fade over its leftmost 360 points, the dB scale 50 wide on
//                the right. Targets: the platforms of loudnessPlatforms whose
//                lufs is enabled, in that table's order, then the custom
//                target (when enabled) in Theme::accentVioletLight.
//   read-outs    a column 360 wide (as wide as the fade), the full height,
//                at the leading edge: a rounded rectangle (radius 12) of
//                Theme::panelTint at 85 % that dissolves towards its right
//                (opaque to the middle, half at three quarters, clear at the
//                edge), and in front of it the bar strip, in its normal size
//                when that fits the height, else the compact one.
//
// Nothing here takes pointer input. Each time the card appears it asks the
// tile store for transparent tiles, so the card's own background shows
// through them. The read-out column's background and the strip are cached
// layers: the history scrolling under them costs a copy of each per redraw,
// and the strip is drawn anew only when its values change (or while a
// peak's over flash animates it). Main loop only.

#include <memory>
#include <vector>

#include "core/FFTConfig.h"
#include "core/LoudnessLiveStore.h"
#include "core/LoudnessLiveTileStore.h"
#include "core/LoudnessLiveTimeline.h"
#include "embedded/Layout/LoudnessLiveBarStripView.h"
#include "platform/Published.h"
#include "platform/ui/CachedLayer.h"
#include "platform/ui/View.h"

namespace zorva {

class LoudnessAnalysisView : public ui::View {
public:
    static constexpr double kFadeWidth = 360;
    static constexpr double kReadoutWidth = 360;  // the same as the fade
    static constexpr double kTimelineBottomInset = 12;
    static constexpr double kAxisWidth = 50;
    static constexpr double kReadoutCornerRadius = 12;
    static constexpr double kReadoutOpacity = 0.85;
    // Room around the strip's frame for the edges of its glyphs.
    static constexpr double kStripLayerMargin = 4;

    // config: the analysis configuration (read for the targets and the peak
    // mode, observed while the card is on screen).
    LoudnessAnalysisView(std::shared_ptr<LoudnessLiveStore> loudnessLive,
                         std::shared_ptr<LoudnessLiveTileStore> loudnessLiveTiles, const Published<FFTConfig>& config,
                         double secondsVisible);

    // The enabled platform targets in table order (exact comparison of lufs).
    static std::vector<LoudnessLiveTimeline::Target> studioTargets(const FFTConfig& config);
    // What the timeline is given for a configuration, its values brought
    // into their usable ranges first (usableFFTConfig).
    static LoudnessLiveTimeline::Options timelineOptions(const FFTConfig& stored, double secondsVisible);
    // The read-out column's fill: panelTint at 85 %, dissolving to the right.
    static ui::LinearGradient readoutFill();

    LoudnessLiveTimeline& timeline() const { return *timeline_; }
    // The strip shown (normal or compact, as the height allows).
    LoudnessLiveBarStripView& strip() const { return compactShown_ ? *compactStrip_ : *fullStrip_; }
    bool showsCompactStrip() const { return compactShown_; }
    // The values the strips were last given.
    LoudnessLiveBarStripView::Values stripValues() const;

    ui::Size measure(const ui::ProposedSize& proposal) override;
    void draw(ui::Canvas& canvas) override;
    void onAppear() override;

protected:
    void layoutChildren(ui::Size size) override;

private:
    void showValues();

    std::shared_ptr<LoudnessLiveStore> live_;
    std::shared_ptr<LoudnessLiveTileStore> tiles_;
    double secondsVisible_;
    // Main loop.
    PeakMode peakMode_ = PeakMode::truePeak;
    std::shared_ptr<LoudnessLiveTimeline> timeline_;
    std::shared_ptr<LoudnessLiveBarStripView> fullStrip_;
    std::shared_ptr<LoudnessLiveBarStripView> compactStrip_;
    bool compactShown_ = false;
    ui::CachedLayer readoutBackground_;
    ui::CachedLayer stripLayer_;  // the strip shown, between changes of its values
    LoudnessLiveBarStripView::Values shownValues_;
};

}  // namespace zorva
