#include "embedded/Layout/FrequencyAnalysisView.h"

#include <algorithm>

#include "embedded/Layout/Preferences.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Frame.h"
#include "platform/ui/Stack.h"

namespace zorva {

using namespace ui;

FrequencyAnalysisView::FrequencyAnalysisView(std::shared_ptr<AudioSource> source,
                                             std::shared_ptr<SpectrumAnalyzerStore> spectrumStore,
                                             std::shared_ptr<SessionSettings> settings, UserDefaults* defaults)
    : source_(std::move(source)), store_(std::move(spectrumStore)), settings_(std::move(settings)),
      defaults_(defaults ? *defaults : UserDefaults::shared()) {
    readResolution();
    // The header's controls live in this view's tree, which alone routes
    // pointer input to them, so `this` outlives every binding call.
    header_ = make<SpectrumControlsHeader>(
        Binding<bool>{[this] { return settings_->rmsMode.get(); }, [this](const bool& rms) { settings_->rmsMode = rms; }},
        Binding<std::string>{[this] { return resolutionRaw_; },
                             [this](const std::string& raw) { chooseResolution(raw); }},
        Binding<SpectrumScale>{[this] { return settings_->config.get().spectrumScale; },
                               [this](const SpectrumScale& scale) { chooseScale(scale); }});
    spectrum_ = make<SpectrumSnapshotView>();
    addChild(vstack(kSpacing, HorizontalAlignment::center, {header_, ui::frame(spectrum_, FrameSpec::fill())}));

    // Each array goes to the drawing as the store publishes it; everything
    // else is worked out again from what is current.
    observe(store_->bins, [this](const std::optional<std::vector<float>>& bins) {
        refreshParameters();
        spectrum_->setBins(bins);
    });
    observe(store_->peakBins, [this](const std::optional<std::vector<float>>& peaks) { spectrum_->setPeakBins(peaks); });
    observe(store_->rmsBins, [this](const std::optional<std::vector<float>>& rms) { spectrum_->setRmsBins(rms); });
    observe(store_->bandLevels, [this](const std::optional<SpectrumAnalyzerStore::BandLevels>& levels) {
        spectrum_->setBandLevels(levels);
    });
    observe(store_->sampleRate, [this](double) { refreshParameters(); });
    observe(settings_->config, [this](const FFTConfig&) {
        refreshParameters();
        header_->refresh();
    });
    observe(settings_->rmsMode, [this](bool) {
        refreshParameters();
        header_->refresh();
    });
}

FrequencyAnalysisView::~FrequencyAnalysisView() = default;

SpectrumSnapshotView::Parameters FrequencyAnalysisView::parametersFor(const SpectrumAnalyzerStore& store,
                                                                      const FFTConfig& config, bool rmsMode,
                                                                      const std::string& resolutionRaw) {
    const FFTConfig usable = usableFFTConfig(config);
    SpectrumSnapshotView::Parameters p;
    p.nyquistHz = store.nyquistHz() > 0 ? store.nyquistHz() : kDefaultNyquistHz;
    p.minFreq = kMinFrequencyHz;
    p.maxFreq = p.nyquistHz;
    p.slope = usable.spectrumSlope;
    // The stored label size is relative: its default draws at the size of
    // every other scale of the editor.
    p.fontSize = ui::TextStyle::kAxisLabelSize * usable.labelFontSize / FFTConfig{}.labelFontSize;
    p.dbFloor = float(usable.spectrumDbFloor);
    p.smoothingAlphaPerFFTFrame = std::max(1.0f - store.smoothing(), 0.01f);
    p.rmsMode = rmsMode;
    p.resolutionRaw = resolutionRaw;
    p.scale = usable.spectrumScale;
    return p;
}

void FrequencyAnalysisView::refreshParameters() {
    spectrum_->setParameters(parametersFor(*store_, settings_->config.get(), settings_->rmsMode.get(), resolutionRaw_));
    // The store measures the bands the bars show, and only while they are
    // on screen (it sees the same list again, every frame, as nothing).
    if (onScreen_) store_->setBands(spectrum_->drawsBandLevels() ? spectrum_->drawnBands() : std::vector<SpectrumBand>{});
}

void FrequencyAnalysisView::chooseScale(SpectrumScale scale) {
    FFTConfig config = settings_->config.get();
    if (config.spectrumScale == scale) return;
    config.spectrumScale = scale;
    // The configuration's observers (this panel among them) take it from here.
    settings_->config = config;
}

void FrequencyAnalysisView::readResolution() {
    resolutionRaw_ = Preferences::get(Preferences::spectrumResolution, defaults_);
}

void FrequencyAnalysisView::chooseResolution(const std::string& raw) {
    Preferences::set(Preferences::spectrumResolution, raw, defaults_);
    // The store notifies its observers, this view among them while it is
    // on screen; read back in any case (a write that failed keeps the value
    // in memory for this process).
    readResolution();
    refreshParameters();
    header_->refresh();
}

void FrequencyAnalysisView::onAppear() {
    onScreen_ = true;
    readResolution();
    refreshParameters();
    header_->refresh();
    // The store reports changes on the writing thread (another editor's,
    // or the folder watch for another process); the panel lives on the main loop.
    std::weak_ptr<View> weak = weak_from_this();
    resolutionObservation_ = defaults_.observe([weak](const std::string& key) {
        if (key != Preferences::spectrumResolution.name) return;
        const auto reread = [weak] {
            auto self = std::static_pointer_cast<FrequencyAnalysisView>(weak.lock());
            if (!self) return;
            self->readResolution();
            self->refreshParameters();
            self->header_->refresh();
        };
        if (Dispatch::isMainThread()) reread();
        else Dispatch::main().async(reread);
    });
}

void FrequencyAnalysisView::onDisappear() {
    onScreen_ = false;
    resolutionObservation_.reset();
    store_->setBands({});
}

}  // namespace zorva
