#include "embedded/SettingsBar.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "embedded/Layout/Preferences.h"
#include "embedded/Layout/Theme.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Frame.h"
#include "platform/ui/Layered.h"
#include "platform/ui/Padding.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Spacer.h"
#include "platform/ui/Stack.h"

namespace zorva {

using namespace ui;

namespace {

// One curve checkbox: its label, its stored preference and what tells the
// tile store.
struct CurveSpec {
    const char* label;
    const PreferenceKey<bool>& key;
    void (LoudnessLiveTileStore::*show)(bool);
};

const std::array<CurveSpec, 5>& curveSpecs() {
    static const std::array<CurveSpec, 5> specs{{
        {"Short-term", Preferences::liveLoudnessShowShortTerm, &LoudnessLiveTileStore::setShowShortTerm},
        {"Momentary", Preferences::liveLoudnessShowMomentary, &LoudnessLiveTileStore::setShowMomentary},
        {"Long-term", Preferences::liveLoudnessShowLongTerm, &LoudnessLiveTileStore::setShowLongTerm},
        {"RMS", Preferences::liveLoudnessShowRMS, &LoudnessLiveTileStore::setShowRMS},
        {"Peak markers", Preferences::liveLoudnessShowPeakMarkers, &LoudnessLiveTileStore::setShowPeakMarkers},
    }};
    return specs;
}

std::string formatted(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

TextStyle captionStyle() { return TextStyle::system(TextStyle::kCaptionSize, FontWeight::regular, SettingsBar::kTextColor); }

// A block of the card: its name in upper case above its items.
ViewPtr titledGroup(const std::string& name, std::vector<ViewPtr> items) {
    std::string title = name;
    for (char& c : title) c = char(std::toupper(static_cast<unsigned char>(c)));
    const TextStyle style =
        TextStyle::system(SettingsBar::kTitleSize, FontWeight::regular, SettingsBar::kTitleColor).withMonospacedDesign();
    items.insert(items.begin(), text(title, style));
    return vstack(SettingsBar::kGroupSpacing, HorizontalAlignment::leading, std::move(items));
}

// A checkbox label led by a dot of the target's colour.
ViewPtr dotLabel(Color dot, ViewPtr label) {
    return hstack(SettingsBar::kLabelSpacing, VerticalAlignment::center, {
        frame(shape(Shape::circle(), Paint(dot)), SettingsBar::kDotSize, SettingsBar::kDotSize),
        std::move(label),
    });
}

ViewPtr divider() {
    return frame(shape(Shape::rectangle(), Paint(Theme::cardDivider)),
                 FrameSpec::fixedHeight(SettingsBar::kDividerHeight).setMaxWidth(kUnbounded));
}

Color colorOf(const RgbColor& c) { return Color::rgb(c.red, c.green, c.blue, c.opacity); }

}  // namespace

const SettingsBar::ParameterSpec& SettingsBar::spec(Parameter parameter) {
    static const std::array<ParameterSpec, 4> specs{{
        {"Tilt", "%.1f dB/oct", 0.0, 6.0},
        {"dB floor", "%.0f dB", -100.0, -40.0},
        {"Smoothing", "%.2f", 0.0, 0.98},
        {"Peak hold", "%.0f fr", 1.0, 120.0},
    }};
    return specs[static_cast<size_t>(parameter)];
}

std::string SettingsBar::scaleTitle(double scale) { return std::to_string(int(std::lround(scale * 100))) + "%"; }

std::string SettingsBar::platformLabel(const PlatformRef& platform) {
    // Truncated toward zero: −14.0 reads -14, and so would −14.7.
    return std::string(platform.chipLabel) + " (" + std::to_string(static_cast<int>(std::trunc(platform.lufs))) + ")";
}

std::string SettingsBar::customLabel(double lufs) { return "Custom (" + formatted("%.0f", lufs) + ")"; }

std::string SettingsBar::parameterText(Parameter parameter, double value) {
    return formatted(spec(parameter).format, value);
}

namespace {

// The parameters as the sliders see them (64-bit) and as the record stores them.
double parameterOf(const FFTConfig& c, SettingsBar::Parameter p) {
    switch (p) {
        case SettingsBar::Parameter::tilt: return double(c.spectrumSlope);
        case SettingsBar::Parameter::dbFloor: return c.spectrumDbFloor;
        case SettingsBar::Parameter::smoothing: return double(c.spectrumSmoothing);
        case SettingsBar::Parameter::peakHold: return double(c.spectrumPeakHold);
    }
    return 0;
}

void storeParameter(FFTConfig& c, SettingsBar::Parameter p, double value) {
    switch (p) {
        case SettingsBar::Parameter::tilt: c.spectrumSlope = float(value); break;
        case SettingsBar::Parameter::dbFloor: c.spectrumDbFloor = value; break;
        case SettingsBar::Parameter::smoothing: c.spectrumSmoothing = float(value); break;
        // Whole frames, truncated toward zero: 45.9 holds 45.
        case SettingsBar::Parameter::peakHold: c.spectrumPeakHold = static_cast<std::int64_t>(std::trunc(value)); break;
    }
}

double customValueOf(const FFTConfig& c) {
    return c.customLoudnessTarget ? double(*c.customLoudnessTarget) : SettingsBar::kCustomFallbackLUFS;
}

}  // namespace

SettingsBar::SettingsBar(std::shared_ptr<SessionSettings> settings, std::shared_ptr<LoudnessLiveTileStore> tiles,
                         Binding<bool> showSettings, std::function<void(double)> onScaleChange, UserDefaults* defaults)
    : settings_(std::move(settings)),
      tiles_(std::move(tiles)),
      showSettings_(std::move(showSettings)),
      onScaleChange_(std::move(onScaleChange)),
      defaults_(defaults ? *defaults : UserDefaults::shared()),
      shownScale_(settings_->uiScale.get()) {
    std::vector<ViewPtr> parameters;
    for (Parameter p : {Parameter::tilt, Parameter::dbFloor, Parameter::smoothing, Parameter::peakHold})
        parameters.push_back(makeParameter(p));

    auto content = vstack(kRowSpacing, HorizontalAlignment::leading, {
        makeScaleGroup(),
        divider(),
        hstack(kGroupsRowSpacing, VerticalAlignment::top, {makeCurvesGroup(), makeTargetsGroup(), makePeakModeGroup()}),
        divider(),
        hstack(kParameterSpacing, VerticalAlignment::center, std::move(parameters)),
    });
    card_ = padding(content, kPadding);
    addChild(card_);

    // The texts and the custom slider follow the configuration, whoever changes it.
    observe(settings_->config, [this](const FFTConfig& config) { showConfig(config); });
    // Scale changes made while the panel is open resize the window; the
    // value at appearance is no change.
    observe(settings_->uiScale, [this](double scale) {
        const double previous = std::exchange(shownScale_, scale);
        scalePicker_->setNeedsDisplay();
        if (scale == previous || !isOpen()) return;
        if (onScaleChange_) onScaleChange_(scale);
    }, ObserveFrom::nextChange);
}

SettingsBar::~SettingsBar() = default;

ViewPtr SettingsBar::makeBackdrop() {
    auto fill = make<ShapeView>(Shape::roundedRectangle(kCornerRadius), Paint(Theme::panelTint));
    fill->setStroke(Theme::cardBorder, StrokeStyle::ofWidth(kBorderWidth), true);
    return fill;
}

ViewPtr SettingsBar::makeScaleGroup() {
    std::vector<std::string> titles;
    for (double option : kScaleOptions) titles.push_back(scaleTitle(option));
    // A scale that is not one of the options (a restored one) selects nothing.
    Binding<int> selection{
        [this] {
            const double scale = settings_->uiScale.get();
            const auto* found = std::find(kScaleOptions.begin(), kScaleOptions.end(), scale);
            return found == kScaleOptions.end() ? -1 : int(found - kScaleOptions.begin());
        },
        [this](const int& index) { settings_->uiScale = kScaleOptions[size_t(index)]; }};
    scalePicker_ = make<SegmentedPicker>(std::move(titles), std::move(selection));
    return titledGroup("UI scale", {ui::frame(scalePicker_, FrameSpec::fixedWidth(kScalePickerWidth))});
}

ViewPtr SettingsBar::makeCurvesGroup() {
    std::vector<ViewPtr> boxes;
    for (size_t i = 0; i < curveSpecs().size(); ++i) {
        const CurveSpec& curve = curveSpecs()[i];
        Binding<bool> stored{[this, &curve] { return Preferences::get(curve.key, defaults_); },
                             [this, &curve](const bool& show) {
                                 // Stored first, so that the preference and the history agree.
                                 Preferences::set(curve.key, show, defaults_);
                                 ((*tiles_).*curve.show)(show);
                             }};
        curveBoxes_[i] = make<Checkbox>(std::move(stored), text(curve.label, captionStyle()));
        boxes.push_back(curveBoxes_[i]);
    }
    return titledGroup("Curves", std::move(boxes));
}

ViewPtr SettingsBar::makeTargetsGroup() {
    std::vector<ViewPtr> items;
    const auto& platforms = loudnessPlatforms();
    for (size_t i = 0; i < platforms.size(); ++i) {
        const float lufs = platforms[i].lufs;
        Binding<bool> enabled{[this, lufs] { return settings_->config->enabledLoudnessTargets.contains(lufs); },
                              [this, lufs](const bool& on) {
                                  editConfig([&](FFTConfig& c) {
                                      if (on) c.enabledLoudnessTargets.insert(lufs);
                                      else c.enabledLoudnessTargets.erase(lufs);
                                  });
                              }};
        platformBoxes_[i] = make<Checkbox>(
            std::move(enabled), dotLabel(colorOf(platforms[i].color), text(platformLabel(platforms[i]), captionStyle())));
        items.push_back(platformBoxes_[i]);
    }

    customText_ = text(customLabel(customValueOf(settings_->config.get())), captionStyle());
    customBox_ = make<Checkbox>(
        Binding<bool>{[this] { return settings_->config->customLoudnessTargetEnabled; },
                      [this](const bool& on) { editConfig([&](FFTConfig& c) { c.customLoudnessTargetEnabled = on; }); }},
        dotLabel(Theme::accentVioletLight, customText_));
    customSlider_ = make<Slider>(
        Binding<double>{[this] { return customValueOf(settings_->config.get()); },
                        [this](const double& lufs) { editConfig([&](FFTConfig& c) { c.customLoudnessTarget = float(lufs); }); }},
        kCustomMinLUFS, kCustomMaxLUFS);
    customSliderRow_ = make<Transition>(ui::frame(customSlider_, FrameSpec::fixedWidth(kCustomSliderWidth)),
                                        settings_->config->customLoudnessTargetEnabled);
    items.push_back(vstack(kCustomRowSpacing, HorizontalAlignment::leading, {customBox_, customSliderRow_}));
    return titledGroup("Targets", std::move(items));
}

ViewPtr SettingsBar::makePeakModeGroup() {
    // Segments in the order True, Sample.
    Binding<int> mode{[this] { return settings_->config->peakMode == PeakMode::truePeak ? 0 : 1; },
                      [this](const int& index) {
                          editConfig([&](FFTConfig& c) { c.peakMode = index == 0 ? PeakMode::truePeak : PeakMode::sample; });
                      }};
    peakPicker_ = make<SegmentedPicker>(std::vector<std::string>{"True", "Sample"}, std::move(mode));
    return titledGroup("Peak mode", {ui::frame(peakPicker_, FrameSpec::fixedWidth(kPeakPickerWidth))});
}

ViewPtr SettingsBar::makeParameter(Parameter parameter) {
    const auto index = static_cast<size_t>(parameter);
    const ParameterSpec& s = spec(parameter);
    TextStyle valueStyle = TextStyle::system(TextStyle::kCaption2Size, FontWeight::regular, Color::secondaryLabel())
                               .withMonospacedDesign();
    parameterValues_[index] = text(parameterText(parameter, parameterOf(settings_->config.get(), parameter)), valueStyle);
    parameterSliders_[index] = make<Slider>(
        Binding<double>{[this, parameter] { return parameterOf(settings_->config.get(), parameter); },
                        [this, parameter](const double& value) {
                            editConfig([&](FFTConfig& c) { storeParameter(c, parameter, value); });
                        }},
        s.minimum, s.maximum);
    auto labelRow = hstack(0, VerticalAlignment::center, {text(s.label, captionStyle()), make<Spacer>(), parameterValues_[index]});
    return ui::frame(vstack(kParameterRowSpacing, HorizontalAlignment::leading, {labelRow, parameterSliders_[index]}),
                 FrameSpec::fixedWidth(kParameterWidth));
}

void SettingsBar::editConfig(const std::function<void(FFTConfig&)>& change) {
    FFTConfig config = settings_->config.get();
    change(config);
    if (config != settings_->config.get()) settings_->config = std::move(config);
}

void SettingsBar::showConfig(const FFTConfig& config) {
    customText_->setText(customLabel(customValueOf(config)));
    customSliderRow_->setPresented(config.customLoudnessTargetEnabled);
    for (Parameter p : {Parameter::tilt, Parameter::dbFloor, Parameter::smoothing, Parameter::peakHold})
        parameterValues_[static_cast<size_t>(p)]->setText(parameterText(p, parameterOf(config, p)));
    // The checkboxes, pickers and sliders read the record as they draw.
    card_->setNeedsDisplay();
}

void SettingsBar::seedCurves() {
    for (const CurveSpec& curve : curveSpecs()) ((*tiles_).*curve.show)(Preferences::get(curve.key, defaults_));
}

void SettingsBar::curvePreferenceChanged(const std::string& key) {
    // Only redrawn: the history follows what this panel changes, not what
    // another instance does.
    for (size_t i = 0; i < curveSpecs().size(); ++i)
        if (key == curveSpecs()[i].key.name) curveBoxes_[i]->setNeedsDisplay();
}

void SettingsBar::onAppear() {
    shownScale_ = settings_->uiScale.get();
    seedCurves();
    // The store reports changes on the writing thread; the panel lives on the main loop.
    std::weak_ptr<View> weak = weak_from_this();
    preferenceObservation_ = defaults_.observe([weak](const std::string& key) {
        const auto redraw = [weak, key] {
            if (auto self = weak.lock()) static_cast<SettingsBar&>(*self).curvePreferenceChanged(key);
        };
        if (Dispatch::isMainThread()) redraw();
        else Dispatch::main().async(redraw);
    });
}

void SettingsBar::onDisappear() { preferenceObservation_.reset(); }

}  // namespace zorva
