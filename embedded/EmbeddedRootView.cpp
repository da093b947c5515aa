#include "embedded/EmbeddedRootView.h"

#include "embedded/DroppedAudioNotice.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/CombinedAnalysisView.h"
#include "embedded/Layout/LoudnessAnalysisView.h"
#include "embedded/Layout/PeakSourceVUMeter.h"
#include "embedded/Layout/Theme.h"
#include "embedded/SettingsBar.h"
#include "embedded/WaveformLiveView.h"
#include "platform/ui/AnchoredOverlay.h"
#include "platform/ui/Frame.h"
#include "platform/ui/Layered.h"
#include "platform/ui/Padding.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Spacer.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"

namespace zorva {

using namespace ui;

namespace {

// A place in the page that a display fills: it sizes and lays out exactly as
// its content does.
std::shared_ptr<Wrapper> slotWith(ViewPtr content) {
    auto slot = make<Wrapper>();
    slot->addChild(std::move(content));
    return slot;
}

// Until the settings panel exists: room for it on the sheet, which draws the card.
ViewPtr placeholderSettingsPanel() {
    return ui::frame(make<View>(), FrameSpec::fixedHeight(120).setMaxWidth(kUnbounded));
}

}  // namespace

EmbeddedRootView::EmbeddedRootView(std::shared_ptr<LocalPluginSource> source, std::shared_ptr<SessionSettings> settings)
    : source_(std::move(source)),
      settings_(std::move(settings)),
      appliedConfig_(settings_->config.get()),
      self_(std::make_shared<EmbeddedRootView*>(this)) {
    // Back to front: the page gradient filling the canvas; in front of it a
    // column centred horizontally, 8 between its rows, 10 inside the canvas;
    // over the column, the settings sheet in the loudness card's place.
    auto column = vstack(kRowSpacing, HorizontalAlignment::center, {
        makeTopBar(),
        makeContentRow(),
    });
    auto page = make<AnchoredOverlay>(column, makeSettingsSheet(),
                                      analysisCards_->loudnessCard().shared_from_this());
    addChild(background(padding(page, kPagePadding), make<ShapeView>(Shape::rectangle(), Paint(Theme::pageGradient()))));

    // The displays.
    setMeterColumn(make<PeakSourceVUMeter>(source_));
    setLoudnessPanel(make<LoudnessAnalysisView>(source_->loudnessStore(), source_->tileStore(), settings_->config,
                                                kLoudnessSecondsVisible));
    setSettingsPanel(make<SettingsBar>(settings_, source_->tileStore(), showSettingsBinding(),
                                       [settings = settings_](double scale) { settings->applyScaleToWindow(scale); }));
    setWaveformStrip(make<WaveformLiveView>(source_, source_->wavePulse(), kWaveformSecondsPerSweep, kWaveformGreen,
                                            kWaveformAmber));

    // A configuration restored or edited while the page is shown reaches the
    // analysers at once; appearing applies whatever is current.
    observe(settings_->config, [this](const FFTConfig& config) {
        if (config != appliedConfig_) apply(config);
    }, ObserveFrom::nextChange);
}

EmbeddedRootView::~EmbeddedRootView() = default;

ViewPtr EmbeddedRootView::makeTopBar() {
    // The buttons live in this view's tree, which alone routes pointer input
    // to them, so `this` outlives every action.
    settingsIcon_ = make<SymbolIcon>(Symbol::sliderHorizontal3, kSettingsIconSize, kSettingsClosedColor);
    settingsButton_ = make<Button>(settingsIcon_, [this] { toggleSettings(); }, Button::Style::plain);
    settingsButton_->setHelp(kSettingsHelp);

    const auto captionMedium = TextStyle::system(TextStyle::kCaptionSize, FontWeight::medium);
    auto resetLabel = hstack(kResetLabelSpacing, VerticalAlignment::center, {
        make<SymbolIcon>(Symbol::arrowCounterclockwise, kResetIconSize, captionMedium.color),
        text("Reset", captionMedium),
    });
    resetButton_ = make<Button>(resetLabel, [this] { source_->reset(); }, Button::Style::bordered, kResetTint);
    resetButton_->setHelp(kResetHelp);

    // At the left edge, while audio was lost since the last reset, the notice
    // that the readings are partial; a flexible space pushes both buttons to
    // the right edge.
    droppedAudioNotice_ = make<DroppedAudioNotice>(source_);
    topBar_ = hstack(kTopBarSpacing, VerticalAlignment::center,
                     {droppedAudioNotice_, make<Spacer>(), settingsButton_, resetButton_});
    return topBar_;
}

std::shared_ptr<Sheet> EmbeddedRootView::makeSettingsSheet() {
    settingsSlot_ = slotWith(placeholderSettingsPanel());
    settingsPanel_ = make<Sheet>(settingsSlot_, SettingsBar::makeBackdrop(), showSettings_);
    return settingsPanel_;
}

ViewPtr EmbeddedRootView::makeContentRow() {
    meterSlot_ = slotWith(make<View>());
    meterColumn_ = ui::frame(meterSlot_, FrameSpec::fixedWidth(kMeterColumnWidth).setMaxHeight(kUnbounded));
    analysisCards_ = make<CombinedAnalysisView>(CombinedAnalysisView::Inputs{
        .source = source_,
        .loudnessLive = source_->loudnessStore(),
        .loudnessLiveTiles = source_->tileStore(),
        .spectrumStore = source_->spectrumStore(),
        .settings = settings_,
        .secondsVisible = kLoudnessSecondsVisible,
    });
    waveformCard_ = make<AnalyzerCardChrome>(nullptr, kWaveformCardHeight);

    // The meter column, then a column taking the remaining width: the
    // analysis cards growing to all the height left, above the waveform card.
    auto analysisColumn = vstack(kAnalysisSpacing, HorizontalAlignment::center, {
        ui::frame(analysisCards_, FrameSpec::fill()),
        padding(waveformCard_, Insets::horizontal(kWaveformCardInset)),
    });
    contentRow_ = hstack(kContentSpacing, VerticalAlignment::center, {
        meterColumn_,
        ui::frame(analysisColumn, FrameSpec().setMaxWidth(kUnbounded)),
    });
    return contentRow_;
}

std::shared_ptr<ScaledRoot> EmbeddedRootView::makeScaledRoot(std::shared_ptr<LocalPluginSource> source,
                                                             std::shared_ptr<SessionSettings> settings) {
    return make<ScaledRoot>(make<EmbeddedRootView>(std::move(source), std::move(settings)));
}

void EmbeddedRootView::setShowSettings(bool show, bool animated) {
    if (show == showSettings_) return;
    showSettings_ = show;
    const std::optional<Animation> animation =
        animated ? std::optional(Animation::easeInEaseOut(kToggleAnimationSeconds)) : std::nullopt;
    settingsPanel_->setPresented(show, animation);
    settingsIcon_->setPrimary(show ? kSettingsOpenColor : kSettingsClosedColor, animation);
}

Binding<bool> EmbeddedRootView::showSettingsBinding() {
    // Through a token that dies with this view rather than weak_from_this(),
    // so that the constructor itself can hand the binding out.
    std::weak_ptr<EmbeddedRootView*> weak = self_;
    return {[weak] {
                auto self = weak.lock();
                return self && (*self)->showSettings_;
            },
            [weak](const bool& show) {
                if (auto self = weak.lock()) (*self)->setShowSettings(show, false);
            }};
}

void EmbeddedRootView::setSettingsPanel(ViewPtr panel) {
    settingsSlot_->setChildren({panel ? std::move(panel) : placeholderSettingsPanel()});
}

void EmbeddedRootView::setMeterColumn(ViewPtr meter) { meterSlot_->setChildren({meter ? std::move(meter) : make<View>()}); }

void EmbeddedRootView::setLoudnessPanel(ViewPtr panel) { analysisCards_->setLoudnessPanel(std::move(panel)); }

void EmbeddedRootView::setFrequencyPanel(ViewPtr panel) { analysisCards_->setFrequencyPanel(std::move(panel)); }

void EmbeddedRootView::setWaveformStrip(ViewPtr strip) { waveformCard_->setContent(std::move(strip)); }

void EmbeddedRootView::applyConfig() { apply(settings_->config.get()); }

void EmbeddedRootView::apply(const FFTConfig& config) {
    appliedConfig_ = config;
    source_->spectrum().configure(config.spectrumSmoothing, config.spectrumPeakHold);
    source_->tiles().setPeakMode(config.peakMode);
}

void EmbeddedRootView::onAppear() {
    source_->viewAppeared();
    applyConfig();
    settings_->applyScaleToWindow(settings_->uiScale.get());
}

void EmbeddedRootView::onDisappear() { source_->viewDisappeared(); }

}  // namespace zorva
