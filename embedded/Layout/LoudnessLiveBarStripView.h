#pragma once
// The loudness read-outs at the left of the loudness card, beside its
// history: a column of large numbers and, right of it, a column of compact
// secondary figures, their texts aligned to each column's right edge. The
// large numbers, top to bottom:
//
//   INTEGRATED   gated integrated loudness, "–∞" at −69 LUFS and below
//   SHORT-TERM   the latest frame's short-term loudness, "–∞" at −120 and
//                below or before the first frame
//   MAX … PEAK   the maximum true or sample peak (MaxPeakRow), flashing red
//                when the live peak reaches full scale
//   LRA          the loudness range
//
// and the figures:
//
//   MOMENTARY    the latest frame's momentary loudness, in the momentary
//                curve's orange (as short-term is in its curve's green)
//   MAX M, MAX S the largest momentary and short-term loudness since the
//                last reset, side by side
//   LRA LOW, HIGH  the loudness range's two ends, side by side; "—" while
//                there is no range
//   TIME         audio measured since the last reset, m:ss (h:mm:ss from
//                an hour on)
//
// Every read-out is a label (small capitals from upper case) above a value
// (monospaced digits, "%.1f", trailing in a fixed column), the large ones
// and MOMENTARY with their unit on the value's baseline. Two sizes: normal
// and compact (the container shows the first that fits its height).
//
// Redrawing: a value is a fixed-size view, so a new reading redraws its own
// rectangle and never lays the window out again. Main loop only.

#include <memory>
#include <optional>
#include <string>

#include "core/FFTConfig.h"
#include "core/LoudnessMeter.h"
#include "platform/Dispatch.h"
#include "platform/ui/Text.h"
#include "platform/ui/Wrapper.h"

namespace zorva {

// One value of a read-out: a line of text in a fixed-width column, aligned
// to its trailing edge, as tall as its line. A change of the text redraws the
// column only. With a glow it is drawn with two red halos (the over flash).
class ReadoutValueText : public ui::View {
public:
    ReadoutValueText(std::string text, ui::TextStyle style, double columnWidth);

    const std::string& text() const { return layout_.text(); }
    const ui::TextStyle& style() const { return layout_.style(); }
    const ui::TextLayout& layout() const { return layout_; }
    double columnWidth() const { return columnWidth_; }
    // Each redraws when the value differs.
    void setText(const std::string& text);
    void setColor(ui::Color color);
    // The glow's strength, 0 … 1 (0: none).
    void setGlow(double gain);
    double glow() const { return glow_; }

    // The glows' reach around the column.
    static constexpr double kGlowMargin = 2 * 20.0 + 4;

    ui::Size measure(const ui::ProposedSize&) override;
    std::optional<double> firstBaseline() const override;
    ui::Rect drawingBounds() const override;
    void draw(ui::Canvas& canvas) override;

private:
    ui::TextLayout layout_;
    double columnWidth_;
    double glow_ = 0;
};

// The maximum-peak read-out: caption, value and unit, the value turning red
// and glowing for 0.7 s when the live peak changes to 0 dB or more.
class MaxPeakRow : public ui::Wrapper {
public:
    static constexpr double kFlashSeconds = 0.7;
    static constexpr double kFlashExponent = 0.55;
    static constexpr double kStackSpacing = 2;
    static constexpr double kRowSpacing = 5;
    static constexpr ui::Color kLabelColor = ui::Color::white(0.55);
    static constexpr ui::Color kValueColor = ui::Color::white(0.9);
    static constexpr ui::Color kUnitColor = ui::Color::white(0.55);

    struct Sizes {
        double valueSize = 34;
        double labelSize = 13;
        double unitSize = 17;
        double valueColumnWidth = 120;
    };

    MaxPeakRow(std::string label, float value, float livePeak, std::string unit, Sizes sizes);
    ~MaxPeakRow() override;

    // ((cos(π·dt/0.7) + 1) / 2)^0.55 for dt = at − flashStart in [0, 0.7),
    // 0 outside it and without a flash.
    static double flashGain(double at, std::optional<double> flashStart);
    // "–∞" at −120 and below, else "%.1f".
    static std::string valueText(float value);

    void setLabel(const std::string& label);
    void setUnit(const std::string& unit);
    void setValue(float value);
    // A change to 0 dB or more (re)starts the flash at `now`; the first value
    // the row gets after it comes on screen only counts as the starting point.
    void setLivePeak(float livePeak, double now);
    // Ends a running flash at once (the readings were reset).
    void clearFlash();

    std::optional<double> flashStart() const { return flashStart_; }
    ui::Text& labelText() const { return *label_; }
    ReadoutValueText& valueView() const { return *value_; }
    ui::Text& unitText() const { return *unit_; }

    // Shows the flash as it stands at `now`.
    void present(double now);

    void draw(ui::Canvas& canvas) override;
    void onDisappear() override;

private:
    void flash(double now);

    // Main loop, all of it view state.
    float maxValue_;
    float livePeak_;
    bool livePeakSeen_ = false;
    std::optional<double> flashStart_;
    DelayedTask flashClearTask_;
    std::shared_ptr<ui::Text> label_;
    std::shared_ptr<ReadoutValueText> value_;
    std::shared_ptr<ui::Text> unit_;
};

class LoudnessLiveBarStripView : public ui::Wrapper {
public:
    // What the strip shows.
    struct Values {
        std::optional<LoudnessFrame> frame;  // none before the first hop
        PeakMode peakMode = PeakMode::truePeak;
        float integratedLUFS = -70;
        float loudnessRange = 0;
        float truePeakMax = -160;
        float samplePeakMax = -160;
        float momentaryMaxLUFS = -120;
        float shortTermMaxLUFS = -120;
        std::optional<float> loudnessRangeLowLUFS;
        std::optional<float> loudnessRangeHighLUFS;
        double measuredSeconds = 0;
        bool operator==(const Values&) const = default;
    };

    // Sizes in points of one variant.
    struct Metrics {
        double rowSpacing;  // between the four rows
        double width;       // content aligned to its trailing edge
        double verticalPadding;
        double integratedLabel, integratedValue, integratedUnit;
        double otherLabel;  // the other rows' captions
        double shortTermValue, shortTermUnit;  // also the peak row's
        double lraValue, lraUnit;
        double valueColumnWidth;
        // The secondary figures' column.
        double figureRowSpacing;
        double momentaryValue, momentaryUnit;
        double figureLabel, figureValue;
        double figureCellWidth;  // one value's column; two side by side in a row
    };
    static const Metrics& metrics(bool compact);

    static constexpr double kLeadingPadding = 6;
    static constexpr double kTrailingPadding = 16;
    // The figures' column: after the large numbers' trailing padding, and
    // between two cells of a row.
    static constexpr double kFiguresTrailingPadding = 10;
    static constexpr double kFigureCellSpacing = 8;
    static constexpr double kFigureUnitSpacing = 5;
    static constexpr ui::Color kLraColor = ui::Color::white(0.9);
    static constexpr ui::Color kFigureValueColor = ui::Color::white(0.9);
    static constexpr ui::Color kFigureLabelColor = ui::Color::white(0.55);
    // The numbers of the curves drawn in the history take the curves' colours.
    static ui::Color shortTermColor();
    static ui::Color momentaryColor();
    // Values below these show "–∞".
    static constexpr float kIntegratedFloorLUFS = -69;
    static constexpr float kShortTermFloorLUFS = -120;
    // The short-term value and live peak before the first frame.
    static constexpr float kNoFrameValue = -160;

    explicit LoudnessLiveBarStripView(bool compact);
    LoudnessLiveBarStripView(bool compact, Values values);

    // Shows new values; `now` times a peak row flash. Redraws what changed.
    void update(const Values& values, double now);
    const Values& values() const { return values_; }
    bool isCompact() const { return compact_; }

    static std::string integratedText(float lufs);
    static std::string shortTermText(std::optional<LoudnessFrame> frame);
    static std::string momentaryText(std::optional<LoudnessFrame> frame);
    static std::string lraText(float lu);
    // "–∞" at −120 and below, else "%.1f".
    static std::string loudnessText(float lufs);
    // "—" for none, else "%.1f".
    static std::string lraEndText(std::optional<float> lufs);
    // Whole seconds, m:ss or h:mm:ss.
    static std::string measuredText(double seconds);
    // Caption, unit, value and live peak of the peak row in a mode.
    static std::string peakLabel(PeakMode mode);
    static std::string peakUnit(PeakMode mode);

    ReadoutValueText& integratedValue() const { return *integrated_; }
    ReadoutValueText& shortTermValue() const { return *shortTerm_; }
    MaxPeakRow& peakRow() const { return *peak_; }
    ReadoutValueText& lraValue() const { return *lra_; }
    ReadoutValueText& momentaryValue() const { return *momentary_; }
    ReadoutValueText& momentaryMaxValue() const { return *momentaryMax_; }
    ReadoutValueText& shortTermMaxValue() const { return *shortTermMax_; }
    ReadoutValueText& lraLowValue() const { return *lraLow_; }
    ReadoutValueText& lraHighValue() const { return *lraHigh_; }
    ReadoutValueText& measuredValue() const { return *measured_; }

private:
    bool compact_;
    // Main loop.
    Values values_;
    std::shared_ptr<ReadoutValueText> integrated_;
    std::shared_ptr<ReadoutValueText> shortTerm_;
    std::shared_ptr<MaxPeakRow> peak_;
    std::shared_ptr<ReadoutValueText> lra_;
    std::shared_ptr<ReadoutValueText> momentary_;
    std::shared_ptr<ReadoutValueText> momentaryMax_;
    std::shared_ptr<ReadoutValueText> shortTermMax_;
    std::shared_ptr<ReadoutValueText> lraLow_;
    std::shared_ptr<ReadoutValueText> lraHigh_;
    std::shared_ptr<ReadoutValueText> measured_;
};

}  // namespace zorva
