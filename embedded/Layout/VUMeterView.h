#pragma once
// The bar graph of the level meter column. For a stereo signal it draws two
// level bars (left, right) with peak-hold markers and a clip indication, two
// dynamic-range bars showing the band between the RMS level and the peak
// envelope the crest factor is measured against, coloured by the crest
// factor, and a fixed dB scale from −40 dB at the bottom to +3 dB at the top.
//
// A pure display: its owner hands it levels already computed in dB on every
// refresh (update), and it keeps nothing but its own animation state, in the
// bars. That state starts at zero when the meter comes on screen, lives
// while it stays there, and is dropped, holds and clip indications
// included, when it leaves: a meter shown again starts clean.
//
// Every dB value is placed by one rule, meterFraction: 0 at −40 dB and below,
// 1 at +3 dB and above, linear in between; a position in a bar of height h is
// h × (1 − fraction) from the top.
//
// Layout, in points: a row aligned at the top, 4 apart, taking all the height
// offered, 6 inside its trailing edge:
//   level bars   VUBar left and right, 7 wide, 2 apart
//   range bars   DRBar left and right, 7 wide, 2 apart, with 4 more before them
//   scale        58 wide: a short tick at each whole dB, a long one with a
//                label every 5 dB from 0 to −35; nothing at +3 or −40
//
// Redrawing: a bar marks itself for display only when what it shows moved
// since the last refresh. The static layer (the four tracks and the scale)
// and the bar gradient are drawn once per size and window scale and copied
// from then on: in a narrow, tall bar it is the number of rows that costs,
// so one copy of the whole layer beats a fill per track.
//
// Main loop only. The holds and releases run on the refresh times the owner
// hands in: the meter keeps no timers.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Animation.h"
#include "platform/ui/CachedLayer.h"
#include "platform/ui/Wrapper.h"

namespace zorva {

// The display range of the level bars, dB.
inline constexpr float kMeterFloorDB = -40.0f;
inline constexpr float kMeterTopDB = 3.0f;

// Where a level sits on a bar: (max(dB, −40) + 40) / 43 below +3 dB, 1 at
// and above. A level that is not a number shows no signal (0).
double meterFraction(float dB);

// The colour of a crest factor in dB: red below 6, orange from 6, yellow from
// 8, green from 11; white at 50 % when there is no crest factor (NaN).
ui::Color dynamicRangeColor(float crestDB);

// One level bar: the display level as a gradient fill, the held peak as a
// white marker, and a red clip indication when the peak reaches full scale.
//
// The marker rises to a peak at once and is held there for 2.0 s after the
// last peak that reached it (a steady signal keeps it at its peak); then it
// slides towards the bottom, which it would reach in 1.5 s, until a peak at
// or above where it is stops it there and holds it again. It is never drawn
// below the top of the fill. A peak at or above 0 dBFS (full scale: the
// sample peak of a clipped master, or a floating-point over) lights the part
// of the bar above the 0 dB mark red for 2.0 s after the last such peak, the
// onset with a halo that glows in a half-sine of 0.35 s.
//
// Everything moves on the times of the refreshes, which the owner sends on
// every display tick: no timers of its own.
class VUBar : public ui::View {
public:
    // Ballistics, seconds.
    static constexpr double kFallSeconds = 0.45;         // a falling display level
    static constexpr double kHoldSeconds = 2.0;          // the marker stays after the last peak at it
    static constexpr double kMarkerFallSeconds = 1.5;    // then slides to the bottom in this time
    static constexpr double kSignalGoneFallSeconds = 0.3;  // at −40 dB and below
    static constexpr double kClipHoldSeconds = 2.0;      // the clip indication stays lit
    static constexpr double kFlashSeconds = 0.35;        // the glow at its onset: one half-sine pulse
    // Drawn changes of the fill and the marker follow over one 120 Hz frame,
    // so a jump never shows as a tear between refreshes.
    static constexpr double kPresentationSeconds = 1.0 / 120.0;
    // A peak at or above full scale clips: what a master's samples cannot
    // exceed, and the line the loudness history's clip markers and the peak
    // readout's over flash draw in sample-peak mode.
    static constexpr float kClipLevelDB = 0.0f;

    static constexpr double kCornerRadius = 2;
    static constexpr double kMarkerHeight = 2;
    static constexpr double kGlowSpread = 3;  // the glow reaches past the indication on every side
    static constexpr double kGlowOpacity = 0.6;
    static constexpr ui::Color kTrackColor = ui::Color::white(0.08);
    static constexpr ui::Color kMarkerColor = ui::Color::white();
    static constexpr ui::Color kClipColor = ui::Color::systemRed();

    explicit VUBar(double width);

    // One refresh at `now` (Clock::hostTime() seconds): the display level and
    // the instantaneous peak, dB, and whether that peak arrived since the
    // last refresh (the same value again counts: a steady signal's peak
    // keeps arriving; a stopped one's stands still). Only a peak that arrived
    // holds the marker and lights the clip indication. The first refresh
    // after coming on screen shows the level as a rise from nothing would,
    // so a meter opened on running audio looks as one that was open when the
    // audio started.
    void update(float power, float peakPower, double now, bool peakArrived = true);

    // The glow's intensity at `at` for an onset at `flashStart`:
    // sin(π t / 0.35) for t = at − flashStart in [0, 0.35), 0 otherwise.
    static double clipAlpha(double at, std::optional<double> flashStart);

    // View state: the values the animations are heading to, as fractions of
    // the bar.
    double width() const { return width_; }
    double smoothLevel() const { return smoothLevel_.target(); }
    double peakLevel() const { return peakLevel_.target(); }
    std::optional<double> clipFlashStart() const { return clipFlashStart_; }
    bool lastInputClipped() const { return lastInputClipped_; }

    // What the bar shows at a moment.
    struct Presentation {
        double fill = 0;        // fraction of the bar filled
        double marker = 0;      // the marker's height (0: none), never below the fill
        bool clipped = false;   // the clip indication is lit
        double flashAlpha = 0;  // its onset glow's intensity (0: none)
        bool operator==(const Presentation&) const = default;
    };
    Presentation presentation(double now) const;
    // As of the latest refresh: what draw() draws.
    const Presentation& presented() const { return presented_; }
    // Where the clip indication is drawn: from the top of the bar down to
    // the 0 dB mark.
    ui::Rect clipIndicationRect() const;

    ui::Size measure(const ui::ProposedSize& proposal) override;
    ui::Rect drawingBounds() const override;
    // The track: a rounded rectangle over the whole bar, white at 8 %. Part
    // of the meter's static layer, drawn there once.
    void drawTrack(ui::Canvas& canvas) const;
    // What moves, in front of the track: the fill, the clip indication, the marker.
    void draw(ui::Canvas& canvas) override;
    void onDisappear() override;

private:
    void powerChanged(float power, double now);
    void peakArrivedAt(std::optional<float> peakPower, double now);
    void present(double now);

    double width_;
    // Main loop, all of it view state.
    std::optional<float> power_;  // the last display level (none before the first refresh)
    ui::Animated<double> smoothLevel_{0.0};
    ui::Animated<double> peakLevel_{0.0};
    std::optional<double> holdUntil_;  // while the marker is held: when the hold ends
    double clipUntil_ = 0;             // the clip indication is lit before this time
    std::optional<double> clipFlashStart_;
    bool lastInputClipped_ = false;
    Presentation presented_;
    ui::CachedLayer fill_;  // the gradient over the whole bar, shown up to the level
};

// One dynamic-range bar: the band from the RMS level up to the peak envelope
// that the crest factor is measured against (RMS + crest), in the colour the
// crest readout beside it has, so band and number always agree; a thin line
// at the RMS level when the crest factor is 0, nothing but the track when
// there is no RMS level on the bar.
class DRBar : public ui::View {
public:
    // Drawn changes of the geometry follow the inputs over 0.2 s.
    static constexpr double kGeometrySeconds = 0.2;

    static constexpr double kCornerRadius = 2;
    static constexpr double kMinBandHeight = 2;
    static constexpr double kEnvelopeLineHeight = 2;
    static constexpr double kRMSLineHeight = 1.5;
    static constexpr double kBandBottomOpacity = 0.55;
    static constexpr double kBandTopOpacity = 0.95;
    static constexpr ui::Color kTrackColor = ui::Color::white(0.06);
    static constexpr ui::Color kEnvelopeColor = ui::Color::white(0.9);

    explicit DRBar(double width);

    // One refresh at `now`: RMS level and crest factor in dB (NaN: none).
    // The first refresh after coming on screen shows them at once.
    void update(float rmsDB, float crestDB, double now);

    // View state: the fractions the geometry is heading to.
    double width() const { return width_; }
    double rmsLevel() const { return rms_.target(); }
    double topLevel() const { return top_.target(); }

    // What the bar shows at a moment, beyond its track.
    struct Presentation {
        double rms = 0;  // fraction of the RMS level (0: nothing shown)
        double top = 0;  // fraction of the envelope (0: not above the RMS level, not shown)
        ui::Color color;
        bool operator==(const Presentation&) const = default;
    };
    Presentation presentation(double now) const;
    const Presentation& presented() const { return presented_; }

    ui::Size measure(const ui::ProposedSize& proposal) override;
    ui::Rect drawingBounds() const override;
    // The track, white at 6 %: part of the meter's static layer.
    void drawTrack(ui::Canvas& canvas) const;
    // In front of it: the band and the envelope line, or the RMS line.
    void draw(ui::Canvas& canvas) override;
    void onDisappear() override;

private:
    void present(double now);

    double width_;
    // Main loop, all of it view state.
    bool seen_ = false;  // a refresh since coming on screen
    float rmsDB_ = 0;
    float crestDB_ = 0;
    ui::Animated<double> rms_{0.0};
    ui::Animated<double> top_{0.0};
    ui::Color color_;
    Presentation presented_;
};

class VUMeterView : public ui::Wrapper {
public:
    // The inputs of one refresh, dB.
    struct Levels {
        float powerL = -160, powerR = -160;          // display levels (smoothed by the owner)
        float peakPowerL = -120, peakPowerR = -120;  // instantaneous peaks
        bool peakArrivedL = true, peakArrivedR = true;  // since the last refresh (see VUBar::update)
        float rmsDBL = -120, rmsDBR = -120;          // RMS levels
        float crestL = NAN, crestR = NAN;            // crest factors, as the readouts show them; NaN: none
    };

    static constexpr double kBarWidth = 7;
    static constexpr double kBarSpacing = 2;
    static constexpr double kColumnSpacing = 4;
    static constexpr double kRangeBarsLeading = 4;
    static constexpr double kScaleWidth = 58;
    static constexpr double kTrailingPadding = 6;
    // The scale's marks: minor 6 × 1 centred at x = 3, major 16 × 1 centred
    // at x = 8, labels centred at x = 33.
    static constexpr double kMinorMarkWidth = 6;
    static constexpr double kMajorMarkWidth = 16;
    static constexpr double kLabelCenterX = 33;
    static constexpr double kLabelSize = 13;
    static constexpr ui::Color kMinorMarkColor = ui::Color::white(0.3);
    static constexpr ui::Color kMajorMarkColor = ui::Color::white(0.85);

    // 0, −5 … −35 dB, in this order.
    static const std::vector<int>& majorMarks();
    // Every other whole dB strictly between −40 and +3, ascending (34 values).
    static const std::vector<int>& minorMarks();
    // The fill of the level bars: bottom to top, sky blue up to 65 %, then to yellow.
    static const ui::LinearGradient& gradient();
    // "0", "+3", "-5": the scale's label of a whole dB value.
    static std::string labelText(int dB);

    VUMeterView();

    void update(const Levels& levels, double now);

    ui::Rect drawingBounds() const override;
    void draw(ui::Canvas& canvas) override;

    VUBar& barL() const { return *barL_; }
    VUBar& barR() const { return *barR_; }
    DRBar& rangeL() const { return *rangeL_; }
    DRBar& rangeR() const { return *rangeR_; }
    ui::View& scale() const { return *scale_; }

private:
    // From a part's coordinates to the meter's.
    ui::Affine transformTo(const ui::View& part) const;

    std::shared_ptr<VUBar> barL_, barR_;
    std::shared_ptr<DRBar> rangeL_, rangeR_;
    ui::ViewPtr scale_;
    ui::CachedLayer staticLayer_;  // the tracks and the scale
};

}  // namespace zorva
