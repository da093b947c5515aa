#pragma once
// The page of the editor, laid out once on the 1000 × 720 point design
// canvas (a ScaledRoot fits it to the window). Back to front: the page
// gradient filling the canvas, then a column centred horizontally, 8 points
// between its rows and 10 points inside the canvas:
//
//   top bar      the notice of audio lost since the last reset (empty while
//                none was), a flexible space, the settings toggle and the
//                Reset button, 12 points apart, so both sit at the right edge;
//   content row  10 points apart: the level meter column, 104 wide, and a
//                column taking the rest, 8 points apart: the two analysis
//                cards (growing to all the height left) above the waveform
//                card, 92 tall and inset 12 on either side.
//
// The settings panel is a sheet lying over the page, in the place of the
// loudness card (as wide, and at least as tall, so it hides that card whole):
// opening it moves and shrinks nothing, so every reading of the cards keeps
// the room it was laid out for, and the spectrum card and the level meters
// stay in sight while the spectrum settings change. The loudness card goes
// on measuring under it and draws nothing while hidden.
//
// The displays plug into named slots, for instance at the end of the
// constructor:
//
//     setMeterColumn(make<PeakSourceVUMeter>(source_));
//     setLoudnessPanel(make<LoudnessAnalysisView>(...));
//     setWaveformStrip(make<WaveformLiveView>(...));
//     setSettingsPanel(make<SettingsBar>(..., showSettingsBinding(), ...));
//
// Until a slot is filled it holds an empty placeholder of the right shape.
// The lower analysis card comes filled: the analysis cards build the
// spectrum panel for the session (CombinedAnalysisView::inputs() holds what
// the loudness panel is made from).
//
// The view pushes the configuration into the analysers: once each time it
// comes on screen (then reports the UI scale to the window), and again on
// every change of the configuration to an unequal value while it is on
// screen. Main loop only.

#include <memory>

#include "core/FFTConfig.h"
#include "embedded/LocalPluginSource.h"
#include "embedded/SessionSettings.h"
#include "platform/ui/Binding.h"
#include "platform/ui/Button.h"
#include "platform/ui/ScaledRoot.h"
#include "platform/ui/SymbolIcon.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/Wrapper.h"

namespace zorva {

class AnalyzerCardChrome;
class CombinedAnalysisView;
class DroppedAudioNotice;

class EmbeddedRootView : public ui::Wrapper {
public:
    static constexpr double kPagePadding = 10;
    static constexpr double kRowSpacing = 8;
    static constexpr double kTopBarSpacing = 12;
    static constexpr double kContentSpacing = 10;
    static constexpr double kMeterColumnWidth = 104;
    static constexpr double kAnalysisSpacing = 8;
    static constexpr double kWaveformCardHeight = 92;
    static constexpr double kWaveformCardInset = 12;
    static constexpr double kSettingsIconSize = 15;
    static constexpr double kResetIconSize = ui::TextStyle::kCaptionSize + 1;
    static constexpr double kResetLabelSpacing = 4;
    static constexpr double kToggleAnimationSeconds = 0.15;

    static constexpr const char* kSettingsHelp = "Show detailed settings (scale, curves, targets, FFT parameters)";
    static constexpr const char* kResetHelp = "Reset loudness (Integrated / LRA / max peaks) and clear the waveform";
    static constexpr ui::Color kSettingsOpenColor = ui::Color::accent();
    static constexpr ui::Color kSettingsClosedColor = ui::Color::white(0.7);
    static constexpr ui::Color kResetTint = ui::Color::systemOrange();

    // What the displays that fill the slots are given.
    static constexpr double kLoudnessSecondsVisible = 60.0;
    static constexpr double kWaveformSecondsPerSweep = 20.0;
    static constexpr ui::Color kWaveformGreen = ui::Color::rgb(0.2, 0.85, 0.6);
    static constexpr ui::Color kWaveformAmber = ui::Color::rgb(1.0, 0.62, 0.22);

    EmbeddedRootView(std::shared_ptr<LocalPluginSource> source, std::shared_ptr<SessionSettings> settings);
    ~EmbeddedRootView() override;

    // The root of a native view: this page scaled into whatever size the
    // window has. Built once per view the session makes.
    static std::shared_ptr<ui::ScaledRoot> makeScaledRoot(std::shared_ptr<LocalPluginSource> source,
                                                          std::shared_ptr<SessionSettings> settings);

    const std::shared_ptr<LocalPluginSource>& source() const { return source_; }
    const std::shared_ptr<SessionSettings>& settings() const { return settings_; }

    // Whether the settings panel is open: view state, not persisted, so every
    // new view starts closed. The toggle animates the sheet and the button's
    // colour with an ease-in-ease-out curve of 0.15 s.
    bool showSettings() const { return showSettings_; }
    void setShowSettings(bool show, bool animated);
    void toggleSettings() { setShowSettings(!showSettings_, true); }
    // For the settings panel: reads and writes showSettings (without animation).
    ui::Binding<bool> showSettingsBinding();

    // The slots. Each takes the display that fills it; null puts the
    // placeholder back.
    // The content of the settings sheet, shown while showSettings (the panel
    // itself is always in the tree, so it comes on screen with the page).
    void setSettingsPanel(ui::ViewPtr panel);
    // The level meter column: 104 wide, the content row's full height.
    void setMeterColumn(ui::ViewPtr meter);
    // The upper and lower analysis cards' content (inside their padding).
    void setLoudnessPanel(ui::ViewPtr panel);
    void setFrequencyPanel(ui::ViewPtr panel);
    // The waveform card's content (inside its padding).
    void setWaveformStrip(ui::ViewPtr strip);

    // The page's parts, as laid out.
    ui::View& topBar() const { return *topBar_; }
    ui::Button& settingsButton() const { return *settingsButton_; }
    ui::SymbolIcon& settingsIcon() const { return *settingsIcon_; }
    ui::Button& resetButton() const { return *resetButton_; }
    DroppedAudioNotice& droppedAudioNotice() const { return *droppedAudioNotice_; }
    // The settings sheet, over the loudness card.
    ui::Sheet& settingsPanel() const { return *settingsPanel_; }
    ui::View& contentRow() const { return *contentRow_; }
    ui::View& meterColumn() const { return *meterColumn_; }
    CombinedAnalysisView& analysisCards() const { return *analysisCards_; }
    AnalyzerCardChrome& waveformCard() const { return *waveformCard_; }

    // Pushes settings.config into the spectrum store (smoothing, peak hold)
    // and the tile store (peak mode).
    void applyConfig();

    // Coming on screen and leaving it: the source keeps pace with a shown
    // view, and applying the configuration.
    void onAppear() override;
    void onDisappear() override;

private:
    ui::ViewPtr makeTopBar();
    ui::ViewPtr makeContentRow();
    std::shared_ptr<ui::Sheet> makeSettingsSheet();
    void apply(const FFTConfig& config);

    std::shared_ptr<LocalPluginSource> source_;
    std::shared_ptr<SessionSettings> settings_;
    bool showSettings_ = false;
    FFTConfig appliedConfig_;  // the configuration the analysers were last given
    std::shared_ptr<EmbeddedRootView*> self_;  // lets bindings find this view while it lives

    std::shared_ptr<ui::View> topBar_;
    std::shared_ptr<ui::Button> settingsButton_;
    std::shared_ptr<DroppedAudioNotice> droppedAudioNotice_;
    std::shared_ptr<ui::SymbolIcon> settingsIcon_;
    std::shared_ptr<ui::Button> resetButton_;
    std::shared_ptr<ui::Wrapper> settingsSlot_;
    std::shared_ptr<ui::Sheet> settingsPanel_;
    std::shared_ptr<ui::View> contentRow_;
    std::shared_ptr<ui::Wrapper> meterSlot_;
    std::shared_ptr<ui::View> meterColumn_;
    std::shared_ptr<CombinedAnalysisView> analysisCards_;
    std::shared_ptr<AnalyzerCardChrome> waveformCard_;
};

}  // namespace zorva
