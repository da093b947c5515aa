// Animation curves and animated values.
#include <gtest/gtest.h>

#include "platform/ui/Animation.h"

using namespace zorva::ui;

TEST(UiAnimation, CurvesAtKeyPoints) {
    struct Case {
        Animation animation;
        double elapsed;
        double expected;
    };
    const Case cases[] = {
        {Animation::linear(0.45), 0.0, 0.0},
        {Animation::linear(0.45), 0.225, 0.5},
        {Animation::linear(0.45), 0.45, 1.0},
        {Animation::linear(0.45), 1.0, 1.0},
        {Animation::linear(0.45), -1.0, 0.0},
        // The standard ease-in-ease-out is symmetric about its middle and slow at both ends.
        {Animation::easeInEaseOut(0.15), 0.075, 0.5},
        {Animation::easeInEaseOut(0.15), 0.015, 0.019722},
        {Animation::easeInEaseOut(0.15), 0.135, 1 - 0.019722},
        {Animation::easeInEaseOut(1.0), 0.25, 0.129164},
        {Animation::linear(0), 0.0, 1.0},  // no duration: already there
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.animation.progress(c.elapsed), c.expected, 1e-5)
            << "curve " << static_cast<int>(c.animation.curve) << " at " << c.elapsed;
    }
}

TEST(UiAnimation, EaseInEaseOutIsMonotonic) {
    double previous = 0;
    for (int i = 1; i <= 1000; ++i) {
        const double v = Animation::ease(Animation::Curve::easeInEaseOut, i / 1000.0);
        EXPECT_GE(v, previous);
        previous = v;
    }
    EXPECT_DOUBLE_EQ(previous, 1.0);
}

TEST(UiAnimation, AnimatedValueContinuesFromWhereAnInterruptedAnimationWas) {
    Animated<double> level(1.0);
    level.set(0.0, 10.0, Animation::linear(0.45));  // a falling bar
    EXPECT_DOUBLE_EQ(level.value(10.0), 1.0);
    EXPECT_NEAR(level.value(10.225), 0.5, 1e-12);
    EXPECT_TRUE(level.isRunning(10.3));
    // A rise shown at once interrupts the fall.
    level.set(0.8, 10.225);
    EXPECT_DOUBLE_EQ(level.value(10.225), 0.8);
    EXPECT_FALSE(level.isRunning(10.225));
    // A new fall starts from the value shown, not from the old target.
    level.set(0.2, 11.0, Animation::linear(1.0));
    level.set(0.0, 11.5, Animation::linear(1.0));
    EXPECT_NEAR(level.value(11.5), 0.5, 1e-12);
    EXPECT_NEAR(level.value(12.0), 0.25, 1e-12);
    EXPECT_DOUBLE_EQ(level.endTime(), 12.5);
}

TEST(UiAnimation, ColoursInterpolatePerComponent) {
    Animated<Color> c(Color::rgb(1, 0, 0));
    c.set(Color::rgb(0, 0, 1, 0), 0.0, Animation::linear(0.4));
    const Color mid = c.value(0.2);
    EXPECT_NEAR(mid.red, 0.5, 1e-12);
    EXPECT_NEAR(mid.blue, 0.5, 1e-12);
    EXPECT_NEAR(mid.alpha, 0.5, 1e-12);
}
