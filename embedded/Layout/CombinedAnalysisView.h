#pragma once
// The two analysis panels of the editor, loudness above spectrum, each in its
// card (AnalyzerCardChrome). For an available size W × H the cards share the
// height equally:
//
//     cardH = (H − 8 − 24) / 2
//
// stacked 8 apart with 12 points of padding on every side, so with H = 632
// each card is 300 tall. The panels are slots: the displays that fill them
// are given to setLoudnessPanel and setFrequencyPanel (until then a card is
// empty). Main loop only.

#include "embedded/Layout/AnalyzerCardChrome.h"
#include "platform/ui/View.h"

namespace zorva {

class CombinedAnalysisView : public ui::View {
public:
    static constexpr double kCardSpacing = 8;
    static constexpr double kPadding = 12;

    explicit CombinedAnalysisView(ui::ViewPtr loudnessPanel = nullptr, ui::ViewPtr frequencyPanel = nullptr);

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
    std::shared_ptr<AnalyzerCardChrome> loudnessCard_;
    std::shared_ptr<AnalyzerCardChrome> frequencyCard_;
};

}  // namespace zorva
