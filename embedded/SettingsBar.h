#pragma once
// The settings panel: one card with the UI scale, which loudness curves the
// history draws, which targets are marked, the peak mode and four spectrum
// display parameters. The page shows it as a sheet over the loudness card;
// the sheet draws the card's backdrop (makeBackdrop), this view what lies on
// it.
//
// Card, back to front: a rounded rectangle (radius 10) in the panel tint with
// a 1-point border inside its edge; 10 points in, a column aligned to the
// leading edge, 12 points between its rows:
//
//   UI SCALE    a segmented picker 300 wide: 75% … 200%
//   ────────    divider
//   CURVES      five checkboxes            } 28 points apart,
//   TARGETS     three platforms, custom    } aligned at the top
//   PEAK MODE   a segmented picker 150 wide: True, Sample
//   ────────    divider
//   Tilt · dB floor · Smoothing · Peak hold: labelled sliders 180 wide, 24 apart
//
// A titled group is its upper-case title (9-point monospaced, white at 40 %)
// above its items, 4 points apart. Texts are in the caption font, white at
// 85 %, unless said otherwise.
//
// What the controls edit:
// - the scale picker, the session's uiScale; every change of it while the
//   panel is open, made here or restored by the host, is reported once
//   through onScaleChange (the window follows); none while the panel is
//   closed (the page reports the scale when it next appears);
// - the curve checkboxes, the shared preferences (each change is stored,
//   then handed to the tile store); a change made by another instance only
//   redraws the box. Each time the panel comes on screen the tile store is
//   given all five stored values (seedCurves);
// - everything else, the session's configuration record: each change of a
//   control is one assignment of a whole record, read afresh and changed in
//   one field, so whatever observes the configuration (the analysers, the
//   host's saved state) never sees a drag half applied. A slider stores its
//   value narrowed as the field holds it (32-bit float, or whole frames
//   truncated toward zero for the peak hold) and shows what was stored.
//
// The panel keeps nothing but the preferences; it lives in the page's tree
// whether open or closed (the page's sheet fades it in and out), and a closed
// panel takes no pointer input. Main loop only.

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "core/FFTConfig.h"
#include "core/LoudnessLiveTileStore.h"
#include "embedded/SessionSettings.h"
#include "platform/Published.h"
#include "platform/ui/Binding.h"
#include "platform/ui/Checkbox.h"
#include "platform/ui/SegmentedPicker.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Text.h"
#include "platform/ui/Transition.h"
#include "platform/ui/Wrapper.h"

namespace zorva {

class UserDefaults;

class SettingsBar : public ui::Wrapper {
public:
    static constexpr std::array<double, 6> kScaleOptions{0.75, 1.0, 1.25, 1.5, 1.75, 2.0};

    static constexpr double kPadding = 10;
    static constexpr double kCornerRadius = 10;
    static constexpr double kBorderWidth = 1;
    static constexpr double kRowSpacing = 12;
    static constexpr double kGroupSpacing = 4;
    static constexpr double kGroupsRowSpacing = 28;
    static constexpr double kLabelSpacing = 6;
    static constexpr double kDotSize = 8;
    static constexpr double kCustomRowSpacing = 2;
    static constexpr double kScalePickerWidth = 300;
    static constexpr double kPeakPickerWidth = 150;
    static constexpr double kCustomSliderWidth = 150;
    static constexpr double kParameterSpacing = 24;
    static constexpr double kParameterWidth = 180;
    static constexpr double kParameterRowSpacing = 2;
    static constexpr double kDividerHeight = 1;
    static constexpr double kTitleSize = 9;
    static constexpr ui::Color kTitleColor = ui::Color::white(0.4);
    static constexpr ui::Color kTextColor = ui::Color::white(0.85);

    static constexpr double kCustomMinLUFS = -36.0;
    static constexpr double kCustomMaxLUFS = 0.0;
    // What the custom row reads while the configuration holds no custom value.
    static constexpr double kCustomFallbackLUFS = -18.0;

    enum class Curve { shortTerm, momentary, longTerm, rms, peakMarkers };
    enum class Parameter { tilt, dbFloor, smoothing, peakHold };
    struct ParameterSpec {
        const char* label;
        const char* format;
        double minimum;
        double maximum;
    };
    static const ParameterSpec& spec(Parameter parameter);

    // settings: holds the configuration and the UI scale the panel is bound
    // to. showSettings: whether the panel is open. defaults: where the curve
    // preferences live (the process's store unless given).
    SettingsBar(std::shared_ptr<SessionSettings> settings, std::shared_ptr<LoudnessLiveTileStore> tiles,
                ui::Binding<bool> showSettings, std::function<void(double scale)> onScaleChange,
                UserDefaults* defaults = nullptr);
    ~SettingsBar() override;

    // The card behind the panel: the rounded rectangle in the panel tint with
    // its border, at whatever size it is given.
    static ui::ViewPtr makeBackdrop();

    // Hands the five stored curve choices to the tile store, in the order
    // short-term, momentary, long-term, RMS, peak markers.
    void seedCurves();

    // Texts of the controls.
    static std::string scaleTitle(double scale);                 // "150%"
    static std::string platformLabel(const PlatformRef& platform);  // "Spotify (-14)"
    static std::string customLabel(double lufs);                 // "Custom (-18)"
    static std::string parameterText(Parameter parameter, double value);  // "30 fr"

    // The parts, as laid out. The card is what lies on the backdrop, its
    // padding included.
    ui::View& card() const { return *card_; }
    ui::SegmentedPicker& scalePicker() const { return *scalePicker_; }
    ui::Checkbox& curveCheckbox(Curve curve) const { return *curveBoxes_[static_cast<size_t>(curve)]; }
    ui::Checkbox& platformCheckbox(size_t index) const { return *platformBoxes_[index]; }
    ui::Checkbox& customCheckbox() const { return *customBox_; }
    ui::Text& customText() const { return *customText_; }
    // The custom slider's place: collapsed while the custom target is off.
    ui::Transition& customSliderRow() const { return *customSliderRow_; }
    ui::Slider& customSlider() const { return *customSlider_; }
    ui::SegmentedPicker& peakModePicker() const { return *peakPicker_; }
    ui::Slider& parameterSlider(Parameter p) const { return *parameterSliders_[static_cast<size_t>(p)]; }
    ui::Text& parameterValue(Parameter p) const { return *parameterValues_[static_cast<size_t>(p)]; }

    void onAppear() override;
    void onDisappear() override;

private:
    ui::ViewPtr makeScaleGroup();
    ui::ViewPtr makeCurvesGroup();
    ui::ViewPtr makeTargetsGroup();
    ui::ViewPtr makePeakModeGroup();
    ui::ViewPtr makeParameter(Parameter parameter);
    // Changes one thing in a copy of the configuration in force and assigns
    // the copy, when it differs.
    void editConfig(const std::function<void(FFTConfig&)>& change);
    // Brings the texts and the custom slider's place in line with the configuration.
    void showConfig(const FFTConfig& config);
    void curvePreferenceChanged(const std::string& key);
    bool isOpen() const { return showSettings_.get && showSettings_.get(); }

    std::shared_ptr<SessionSettings> settings_;
    std::shared_ptr<LoudnessLiveTileStore> tiles_;
    ui::Binding<bool> showSettings_;
    std::function<void(double)> onScaleChange_;
    UserDefaults& defaults_;

    // Main loop: the scale last seen, to report only changes; the
    // preferences' observation while on screen.
    double shownScale_ = 1.0;
    Subscription preferenceObservation_;

    std::shared_ptr<ui::View> card_;
    std::shared_ptr<ui::SegmentedPicker> scalePicker_;
    std::array<std::shared_ptr<ui::Checkbox>, 5> curveBoxes_;
    std::array<std::shared_ptr<ui::Checkbox>, 3> platformBoxes_;
    std::shared_ptr<ui::Checkbox> customBox_;
    std::shared_ptr<ui::Text> customText_;
    std::shared_ptr<ui::Transition> customSliderRow_;
    std::shared_ptr<ui::Slider> customSlider_;
    std::shared_ptr<ui::SegmentedPicker> peakPicker_;
    std::array<std::shared_ptr<ui::Slider>, 4> parameterSliders_;
    std::array<std::shared_ptr<ui::Text>, 4> parameterValues_;
};

}  // namespace zorva
