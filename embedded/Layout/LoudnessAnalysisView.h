#pragma once
// The loudness card: the read-outs at its left, the scrolling loudness history
// beside them, with the enabled platform targets and the custom target as
// dashed lines, each named at its right end.
//
//   read-outs    the bar strip (the large numbers and the secondary
//                figures) at the leading edge, centred vertically, in its
//                normal size when that fits the height, else the compact
//                one; behind it, over the card's full height, a rounded
//                rectangle (radius 12) of Theme::panelTint at 85 % that
//                dissolves towards its right edge (opaque to the middle,
//                half at three quarters, clear at the edge).
//   timeline     LoudnessLiveTimeline over the rest of the width, the full
//                height: 60 s (as the container says) across its plot,
//                the targets' names in a column right of the plot, the dB
//                scale 50 wide on the right, a time axis by how long ago
//                under the plot. No fade: nothing lies over the history, so
//                all of the span shown can be read. Targets: the platforms
//                of loudnessPlatforms whose lufs is enabled, in that table's
//                order, then the custom target whenever it is enabled (at
//                −18 LUFS until the user sets it) in
//                Theme::accentVioletLight.
//
// The history starts where the read-outs end, so no curve is ever drawn
// under a number. Nothing here takes pointer input. Each time the card
// appears it asks the tile store for transparent tiles, so the card's own
// background shows through them. The read-out column's background and the
// strip are cached layers: the strip is drawn anew only when its values
// change (or while a peak's over flash animates it). Main loop only.

#include <memory>
#include <string>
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
    static constexpr double kAxisWidth = 50;
    static constexpr double kTimeAxisHeight = LoudnessLiveTimeline::kTimeAxisHeight;
    static constexpr double kReadoutCornerRadius = 12;
    static constexpr double kReadoutOpacity = 0.85;
    // Room around the strip's frame for the edges of its glyphs.
    static constexpr double kStripLayerMargin = 4;

    // config: the analysis configuration (read for the targets and the peak
    // mode, observed while the card is on screen).
    LoudnessAnalysisView(std::shared_ptr<LoudnessLiveStore> loudnessLive,
                         std::shared_ptr<LoudnessLiveTileStore> loudnessLiveTiles, const Published<FFTConfig>& config,
                         double secondsVisible);

    // The enabled platform targets in table order (exact comparison of
    // lufs), named by their lineLabel.
    static std::vector<LoudnessLiveTimeline::Target> studioTargets(const FFTConfig& config);
    // The custom target's name at its line: "Custom -18", "Custom -18.5".
    static std::string customTargetLabel(float lufs);
    // Wide enough for every target's name, the custom one at any value the
    // settings reach, so the plot keeps its width whichever are shown.
    static double targetLabelColumnWidth();
    // What the timeline is given for a configuration, its values brought
    // into their usable ranges first (usableFFTConfig).
    static LoudnessLiveTimeline::Options timelineOptions(const FFTConfig& stored, double secondsVisible);
    // The read-out column's fill: panelTint at 85 %, dissolving to the right.
    static ui::LinearGradient readoutFill();

    LoudnessLiveTimeline& timeline() const { return *timeline_; }
    // The strip shown (normal or compact, as the height allows).
    LoudnessLiveBarStripView& strip() const { return compactShown_ ? *compactStrip_ : *fullStrip_; }
    bool showsCompactStrip() const { return compactShown_; }
    // The read-outs' column: the strip shown, the card's full height.
    ui::Rect readoutColumn() const { return {0, 0, readoutWidth_, size().height}; }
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
    double readoutWidth_ = 0;
    ui::CachedLayer readoutBackground_;
    ui::CachedLayer stripLayer_;  // the strip shown, between changes of its values
    LoudnessLiveBarStripView::Values shownValues_;
};

}  // namespace zorva
