#pragma once
// The spectrum panel: the controls header above the spectrum drawing, 8
// apart, centred. The panel hands the drawing the spectrum store's arrays
// and, from the session's configuration (made usable) and the store, its
// frequency axis (20 Hz up to the store's Nyquist frequency, 22050 Hz
// before any rate is known), tilt, label size, floor and release
// coefficient (max(1 − the store's smoothing, 0.01), the one the store uses).
//
// The resolution lives in the user's preferences ("spectrumResolution",
// "1/3" unless set) and is shared by every instance and every panel: the
// panel observes it while on screen, so a choice made in any editor shows in
// all of them at once. The mode (INST / RMS) is the session settings'
// rmsMode and the level scale (FFT / dBFS) the configuration's
// spectrumScale, both saved with the host project. On the dBFS scale the
// panel has the store measure the bands its bars show, while on screen.
// Main loop only.

#include <memory>
#include <string>

#include "core/AudioSource.h"
#include "embedded/Layout/SpectrumControlsHeader.h"
#include "embedded/SessionSettings.h"
#include "embedded/Spectrum/SpectrumAnalyzerStore.h"
#include "embedded/Spectrum/SpectrumSnapshotView.h"
#include "platform/ui/Wrapper.h"

namespace zorva {

class UserDefaults;

class FrequencyAnalysisView : public ui::Wrapper {
public:
    static constexpr double kSpacing = 8;
    static constexpr double kMinFrequencyHz = 20;
    // The frequency axis before any sample rate is known.
    static constexpr double kDefaultNyquistHz = 22050;

    // defaults: where the resolution is read, written and observed (the
    // process's shared store unless given).
    FrequencyAnalysisView(std::shared_ptr<AudioSource> source, std::shared_ptr<SpectrumAnalyzerStore> spectrumStore,
                          std::shared_ptr<SessionSettings> settings, UserDefaults* defaults = nullptr);
    ~FrequencyAnalysisView() override;

    // The drawing's parameters for a store, a stored configuration, a mode
    // and a resolution.
    static SpectrumSnapshotView::Parameters parametersFor(const SpectrumAnalyzerStore& store, const FFTConfig& config,
                                                          bool rmsMode, const std::string& resolutionRaw);

    const std::string& resolutionRaw() const { return resolutionRaw_; }
    // Stores a resolution's raw value, as choosing its segment does.
    void chooseResolution(const std::string& raw);
    // Sets the configuration's level scale, as choosing its segment does.
    void chooseScale(SpectrumScale scale);

    SpectrumControlsHeader& header() const { return *header_; }
    SpectrumSnapshotView& spectrum() const { return *spectrum_; }

    void onAppear() override;
    void onDisappear() override;

private:
    void readResolution();
    void refreshParameters();

    std::shared_ptr<AudioSource> source_;  // shown through the store; kept while the panel lives
    std::shared_ptr<SpectrumAnalyzerStore> store_;
    std::shared_ptr<SessionSettings> settings_;
    UserDefaults& defaults_;
    // Main loop.
    std::string resolutionRaw_;
    bool onScreen_ = false;
    Subscription resolutionObservation_;  // while on screen
    std::shared_ptr<SpectrumControlsHeader> header_;
    std::shared_ptr<SpectrumSnapshotView> spectrum_;
};

}  // namespace zorva
