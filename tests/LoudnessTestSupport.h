#pragma once
// Helpers the loudness tile tests share.

#include <limits>

#include "core/LoudnessMeter.h"
#include "platform/Image.h"

namespace zorva::test {

// A frame with every curve at `lufs` and peaks far below full scale.
inline LoudnessFrame flatFrame(float lufs) {
    LoudnessFrame f;
    f.shortTermLUFS = f.momentaryLUFS = f.longTermLUFS = f.rmsDBFS = lufs;
    f.samplePeakDBFS = f.truePeakDBTP = -30.0f;
    return f;
}

// The alpha-weighted centre (pixel units, y of pixel centres) of what is drawn
// in column x; NaN when the column is empty.
inline double columnCentroid(const Image& image, int x) {
    double sum = 0, weight = 0;
    for (int y = 0; y < image.height(); ++y) {
        const double a = image.pixel(x, y).alpha;
        sum += a * (y + 0.5);
        weight += a;
    }
    return weight > 0 ? sum / weight : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace zorva::test
