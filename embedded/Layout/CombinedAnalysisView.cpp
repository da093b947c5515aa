#include "embedded/Layout/CombinedAnalysisView.h"

#include <algorithm>

#include "embedded/Layout/FrequencyAnalysisView.h"

namespace zorva {

using namespace ui;

CombinedAnalysisView::CombinedAnalysisView(ViewPtr loudnessPanel, ViewPtr frequencyPanel)
    : loudnessCard_(make<AnalyzerCardChrome>(std::move(loudnessPanel))),
      frequencyCard_(make<AnalyzerCardChrome>(std::move(frequencyPanel))) {
    addChild(loudnessCard_);
    addChild(frequencyCard_);
}

CombinedAnalysisView::CombinedAnalysisView(Inputs inputs) : CombinedAnalysisView() {
    setFrequencyPanel(make<FrequencyAnalysisView>(inputs.source, inputs.spectrumStore, inputs.settings, inputs.defaults));
    inputs_ = std::move(inputs);
}

double CombinedAnalysisView::cardHeight(double availableHeight) {
    return std::max((availableHeight - kCardSpacing - 2 * kPadding) / 2, 0.0);
}

Size CombinedAnalysisView::measure(const ProposedSize& proposal) {
    // Without a proposal: two empty cards, padded.
    const double emptyCard = 2 * AnalyzerCardChrome::kPadding;
    return proposal.replacingUnspecified({2 * kPadding + emptyCard, 2 * kPadding + kCardSpacing + 2 * emptyCard});
}

void CombinedAnalysisView::layoutChildren(Size size) {
    // Each card is placed exactly cardH tall, as an outer height of the
    // chrome would make it.
    const double cardH = cardHeight(size.height);
    const double cardW = std::max(size.width - 2 * kPadding, 0.0);
    loudnessCard_->place({kPadding, kPadding, cardW, cardH});
    frequencyCard_->place({kPadding, kPadding + cardH + kCardSpacing, cardW, cardH});
}

}  // namespace zorva
