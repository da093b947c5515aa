// The two analysis cards: equal heights that, with the gap and the padding,
// fill the height exactly; the panels sit inside the cards' padding.
#include <gtest/gtest.h>

#include "embedded/Layout/CombinedAnalysisView.h"
#include "platform/ui/RecordingCanvas.h"

using namespace zorva;
using namespace zorva::ui;

TEST(CombinedAnalysisView, TwoCardsOfEqualHeightFillTheHeight) {
    struct Case {
        double height;
        double cardH;
    };
    const Case cases[] = {
        {632, 300},  // 12 + 300 + 8 + 300 + 12
        {400, 184},
        {20, 0},  // too low for anything: empty cards, never negative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        auto loudness = make<View>(), frequency = make<View>();
        auto view = make<CombinedAnalysisView>(loudness, frequency);
        EXPECT_EQ(view->measure({976, c.height}), (Size{976, c.height}));
        view->place({0, 0, 976, c.height});
        EXPECT_EQ(CombinedAnalysisView::cardHeight(c.height), c.cardH);
        EXPECT_EQ(view->loudnessCard().frame(), (Rect{12, 12, 952, c.cardH}));
        EXPECT_EQ(view->frequencyCard().frame(), (Rect{12, 12 + c.cardH + 8, 952, c.cardH}));
        if (c.cardH > 28) {
            EXPECT_EQ(loudness->transformToRoot().apply(loudness->bounds()), (Rect{26, 26, 924, c.cardH - 28}));
            EXPECT_EQ(frequency->transformToRoot().apply(frequency->bounds()),
                      (Rect{26, 12 + c.cardH + 8 + 14, 924, c.cardH - 28}));
        }
        // Both cards draw their border (and nothing else: the panels are empty).
        RecordingCanvas rec;
        view->render(rec);
        const auto borders = rec.ops(DrawOp::Kind::stroke);
        ASSERT_EQ(borders.size(), 2u);
        EXPECT_EQ(borders[0]->color(), AnalyzerCardChrome::borderTint);
    }
}
