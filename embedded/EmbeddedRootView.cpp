#include "embedded/EmbeddedRootView.h"

#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/Theme.h"
#include "platform/ui/Frame.h"
#include "platform/ui/Layered.h"
#include "platform/ui/Padding.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Spacer.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"

namespace zorva {

using namespace ui;

// A place in the page that a display fills: it sizes and lays out exactly
// as its content does.
class EmbeddedRootView::SlotView : public Wrapper {
public:
    explicit SlotView(ViewPtr content) { setContent(std::move(content)); }
    void setContent(ViewPtr content) { setChildren({std::move(content)}); }
};

namespace {

// Until the real displays exist: the shapes they will occupy.

ViewPtr placeholderSettingsPanel() {
    // The panel's card: tinted, rounded (10), with its border.
    auto card = make<Layered>(ui::frame(make<View>(), FrameSpec().setHeight(120).setMaxWidth(kUnbounded)));
    auto fill = make<ShapeView>(Shape::roundedRectangle(10), Paint(Theme::panelTint));
    fill->setStroke(Theme::cardBorder, StrokeStyle::ofWidth(1), true);
    card->background(fill);
    return card;
}

ViewPtr placeholderAnalysisArea() {
    // Two empty cards of equal height, 8 apart, 12 inside the area.
    auto cards = make<VStack>(8, HorizontalAlignment::center, std::vector<ViewPtr>{
        make<AnalyzerCardChrome>(make<View>()), make<AnalyzerCardChrome>(make<View>())});
    return padding(cards, 12);
}

ViewPtr placeholderFor(EmbeddedRootView::Slot slot) {
    switch (slot) {
        case EmbeddedRootView::Slot::settingsPanel: return placeholderSettingsPanel();
        case EmbeddedRootView::Slot::analysisArea: return placeholderAnalysisArea();
        default: return make<View>();
    }
}

}  // namespace

EmbeddedRootView::EmbeddedRootView(std::shared_ptr<LocalPluginSource> source, std::shared_ptr<SessionSettings> settings)
    : source_(std::move(source)), settings_(std::move(settings)) {
    for (auto s : {Slot::settingsPanel, Slot::meterColumn, Slot::analysisArea, Slot::waveform})
        slots_[int(s)] = make<SlotView>(placeholderFor(s));

    // Top bar. The buttons live in this view's tree, which alone routes
    // pointer input to them, so `this` outlives every action.
    settingsIcon_ = make<SymbolIcon>("slider.horizontal.3", kSettingsIconSize, kSettingsClosedColor);
    settingsButton_ = make<Button>(settingsIcon_, [this] { toggleSettings(); }, Button::Style::plain);
    settingsButton_->setHelp(kSettingsHelp);
    const auto captionMedium = TextStyle::system(TextStyle::kCaptionSize, FontWeight::medium);
    auto resetLabel = make<HStack>(4, VerticalAlignment::center, std::vector<ViewPtr>{
        make<SymbolIcon>("arrow.counterclockwise", TextStyle::kCaptionSize + 1, captionMedium.color),
        text("Reset", captionMedium)});
    resetButton_ = make<Button>(resetLabel, [this] { source_->reset(); }, Button::Style::bordered, kResetTint);
    resetButton_->setHelp(kResetHelp);
    topBar_ = make<HStack>(kTopBarSpacing, VerticalAlignment::center,
                           std::vector<ViewPtr>{make<Spacer>(), settingsButton_, resetButton_});

    settingsPanel_ = make<Transition>(slots_[int(Slot::settingsPanel)], false);

    // Content row: the meter column, then the analysis column taking the rest.
    meterColumn_ = ui::frame(slots_[int(Slot::meterColumn)], FrameSpec().setWidth(kMeterColumnWidth).setMaxHeight(kUnbounded));
    analysisArea_ = ui::frame(slots_[int(Slot::analysisArea)], FrameSpec().setMaxHeight(kUnbounded).setMaxWidth(kUnbounded));
    waveformCard_ = make<AnalyzerCardChrome>(slots_[int(Slot::waveform)], kWaveformCardHeight);
    auto analysisColumn = make<VStack>(kAnalysisSpacing, HorizontalAlignment::center, std::vector<ViewPtr>{
        analysisArea_, padding(waveformCard_, Insets::horizontal(kWaveformCardInset))});
    contentRow_ = make<HStack>(kContentSpacing, VerticalAlignment::center, std::vector<ViewPtr>{
        meterColumn_, ui::frame(analysisColumn, FrameSpec().setMaxWidth(kUnbounded))});

    auto column = make<VStack>(kRowSpacing, HorizontalAlignment::center,
                               std::vector<ViewPtr>{topBar_, settingsPanel_, contentRow_});
    auto page = make<Layered>(padding(column, kPagePadding));
    page->background(make<ShapeView>(Shape::rectangle(), Paint(Theme::pageGradient())));
    addChild(page);
}

EmbeddedRootView::~EmbeddedRootView() = default;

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
    std::weak_ptr<View> weak = weak_from_this();
    return {[weak] {
                auto self = std::static_pointer_cast<EmbeddedRootView>(weak.lock());
                return self && self->showSettings_;
            },
            [weak](const bool& show) {
                if (auto self = std::static_pointer_cast<EmbeddedRootView>(weak.lock())) self->setShowSettings(show, false);
            }};
}

EmbeddedRootView::SlotView& EmbeddedRootView::slotView(Slot slot) const { return *slots_[int(slot)]; }

View& EmbeddedRootView::slot(Slot slot) const { return *slotView(slot).children()[0]; }

void EmbeddedRootView::setSlotContent(Slot slot, ViewPtr content) {
    slotView(slot).setContent(content ? std::move(content) : placeholderFor(slot));
}

void EmbeddedRootView::applyConfig() { apply(settings_->config.get()); }

void EmbeddedRootView::apply(const FFTConfig& config) {
    source_->spectrum().configure(config.spectrumSmoothing, config.spectrumPeakHold);
    source_->tiles().setPeakMode(config.peakMode);
}

void EmbeddedRootView::onAppear() {
    applyConfig();
    settings_->applyScaleToWindow(settings_->uiScale.get());
    // Observers hear of an assignment before it takes effect: get() is still
    // the previous value, and the new one is what the analysers need.
    configObservation_ = settings_->config.observe([this](const FFTConfig& next) {
        if (next != settings_->config.get()) apply(next);
    });
}

void EmbeddedRootView::onDisappear() { configObservation_.reset(); }

}  // namespace zorva
