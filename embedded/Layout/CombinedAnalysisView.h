#pragma once
// The two analysis panels of the editor, loudness above spectrum, each in its
// card (AnalyzerCardChrome). For an available size W × H the cards share the
// height equally:
//
//     cardH = (H − 8 − 24) / 2
//
// stacked 8 apart with 12 points of padding on every side, so with H = 632
// each card is 300 tall.
//
// Built for a session, the view makes its spectrum panel (a
// FrequencyAnalysisView of the session's spectrum store, configuration and
// RMS mode) itself. The loudness card is a slot: the display that fills it
// is given to setLoudnessPanel (until then it is empty), and may be built
// from inputs(), which holds everything the loudness panel is made from.
// Either card's content can also be replaced (setFrequencyPanel). Main loop
// only.

#include <memory>
#include <optional>

#include "core/AudioSource.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "platform/ui/View.h"

namespace zorva {

class LoudnessLiveStore;
class LoudnessLiveTileStore;
class SpectrumAnalyzerStore;
class SessionSettings;
class UserDefaults;

class CombinedAnalysisView : public ui::View {
public:
    static constexpr double kCardSpacing = 8;
    static constexpr double kPadding = 12;

    // What the two panels are made from.
    struct Inputs {
        std::shared_ptr<AudioSource> source;
        std::shared_ptr<LoudnessLiveStore> loudnessLive;
        std::shared_ptr<LoudnessLiveTileStore> loudnessLiveTiles;
        std::shared_ptr<SpectrumAnalyzerStore> spectrumStore;
        // Its config goes to both panels; its rmsMode is the spectrum mode
        // the spectrum panel's header switches.
        std::shared_ptr<SessionSettings> settings;
        double secondsVisible = 60.0;  // the loudness history's span
        UserDefaults* defaults = nullptr;  // the view preferences (the process's store if null)
    };

    // The cards of a session: the spectrum panel built, the loudness card empty.
    explicit CombinedAnalysisView(Inputs inputs);
    // Two cards around the panels given (null leaves a card empty).
    explicit CombinedAnalysisView(ui::ViewPtr loudnessPanel = nullptr, ui::ViewPtr frequencyPanel = nullptr);

    // Set when the view was built for a session.
    const std::optional<Inputs>& inputs() const { return inputs_; }

    // The height of each card for an available height (never negative).
    static double cardHeight(double availableHeight);

    // Null leaves the card empty.
    void setLoudnessPanel(ui::ViewPtr panel) { loudnessCard_->setContent(std::move(panel)); }
    void setFrequencyPanel(ui::ViewPtr panel) { frequencyCard_->setContent(std::move(panel)); }
    AnalyzerCardChrome& loudnessCard() const { return *loudnessCard_; }
    AnalyzerCardChrome& frequencyCard() const { return *frequencyCard_; }

    // Takes all the space it is offered.
    ui::Size measure(const ui::ProposedSize& proposal) override;

protected:
    void layoutChildren(ui::Size size) override;

private:
    std::optional<Inputs> inputs_;
    std::shared_ptr<AnalyzerCardChrome> loudnessCard_;
    std::shared_ptr<AnalyzerCardChrome> frequencyCard_;
};

}  // namespace zorva
