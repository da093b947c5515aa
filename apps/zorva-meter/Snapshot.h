#pragma once
// Plays a file through a real plug-in session (the library's C interface, in
// host-sized blocks, with the session's clock moving in step with the audio)
// and draws the editor view as it stands at the end of playback.

#include <cstdint>
#include <optional>
#include <string>

#include "AudioFileReader.h"

namespace zorva::cli {

struct SnapshotRequest {
    std::string path;
    std::string picture;
    // Pixels; none: the editor's size at the session's UI scale.
    std::optional<int> width;
    std::optional<int> height;
};

// What the session's displays read once the file has played.
struct SnapshotResult {
    std::string path;
    FileFormat format;  // its frames: what the input held
    double durationSeconds = 0;
    // The input ended before the frames its header promised (see Measurement).
    bool truncated = false;
    std::optional<std::int64_t> promisedFrames;
    std::int64_t hostBlockFrames = 0;
    float integratedLUFS = -70.0f;
    float loudnessRange = 0.0f;
    // The LRA's two ends; none without a range.
    std::optional<float> loudnessRangeLowLUFS;
    std::optional<float> loudnessRangeHighLUFS;
    float truePeakMaxDBTP = -160.0f;
    float samplePeakMaxDBFS = -160.0f;
    // The loudness card's last frame (−120 without one) and its maxima.
    float momentaryLUFS = -120.0f;
    float shortTermLUFS = -120.0f;
    float momentaryMaxLUFS = -120.0f;
    float shortTermMaxLUFS = -120.0f;
    double measuredSeconds = 0;  // audio the loudness card measured
    std::int64_t hops = 0;
    // The level bars at the last publish tick.
    float peakDBL = -120.0f;
    float peakDBR = -120.0f;
    float rmsDBL = -120.0f;
    float rmsDBR = -120.0f;
    std::optional<float> correlation;
    std::string picture;
    int width = 0;
    int height = 0;
};

struct SnapshotOutcome {
    std::optional<SnapshotResult> result;
    std::string error;  // set when there is no result
};

// The block length the session is fed with, as a host would.
inline constexpr std::int64_t kSnapshotHostBlockFrames = 512;
// Accepted picture sides, pixels.
inline constexpr int kSnapshotMinSide = 16;
inline constexpr int kSnapshotMaxSide = 8192;

SnapshotOutcome takeSnapshot(const SnapshotRequest& request);

}  // namespace zorva::cli
