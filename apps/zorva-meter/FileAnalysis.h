#pragma once
// Measures one audio file the way the plug-in would have during playback:
// streamed block by block through the loudness meter (first two channels),
// never loaded whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AudioFileReader.h"
#include "core/LoudnessMeter.h"

namespace zorva::cli {

struct Measurement {
    std::string path;
    FileFormat format;  // its frames: what the input held
    double durationSeconds = 0;
    // The input ended before the frames its header promised (promisedFrames,
    // when the header said): measured for what it held.
    bool truncated = false;
    std::optional<std::int64_t> promisedFrames;
    float integratedLUFS = -70.0f;   // what the meter shows at the end of playback
    bool integratedGated = false;    // some 400 ms block passed both gates
    float loudnessRange = 0.0f;
    float truePeakMaxDBTP = -160.0f;
    float samplePeakMaxDBFS = -160.0f;
    std::int64_t dynamicRange = 0;
    float momentaryMaxLUFS = -120.0f;
    float shortTermMaxLUFS = -120.0f;
    std::int64_t hops = 0;
    // Every hop frame, kept only when asked for (pictures).
    std::vector<LoudnessFrame> frames;
};

struct AnalysisResult {
    std::optional<Measurement> measurement;
    std::string error;  // set when there is no measurement
};

// How far the measurement of one input has come.
struct FileProgress {
    std::int64_t framesDone = 0;
    std::optional<std::int64_t> framesTotal;  // none when the length is not known
    double sampleRate = 0;
};

// Called once the input is open, then now and then as it is read.
using ProgressCallback = std::function<void(const FileProgress&)>;

// "-" is standard input. Files outside 8 … 384 kHz are refused.
AnalysisResult analyzeFile(const std::string& path, bool keepFrames, const ProgressCallback& progress = {});

// The same over samples already in memory (per channel), for generated
// programmes.
Measurement analyzeSamples(const std::vector<std::vector<float>>& channels, double sampleRate, bool keepFrames);

}  // namespace zorva::cli
