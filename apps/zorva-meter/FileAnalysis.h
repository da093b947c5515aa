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
    FileFormat format;
    double durationSeconds = 0;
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

// Called now and then with the frames read so far.
using ProgressCallback = std::function<void(std::int64_t framesDone)>;

// Files outside 8 … 384 kHz are refused.
AnalysisResult analyzeFile(const std::string& path, bool keepFrames, const ProgressCallback& progress = {});

// The same over samples already in memory (per channel), for generated
// programmes.
Measurement analyzeSamples(const std::vector<std::vector<float>>& channels, double sampleRate, bool keepFrames);

// Reads only the header: the format, or an error text.
std::optional<FileFormat> probeFile(const std::string& path, std::string& error);

}  // namespace zorva::cli
