#pragma once
// Measures one audio file the way the plug-in would have during playback:
// streamed block by block through the loudness meter, never loaded whole.
// Mono and stereo files are measured as the plug-in measures them; files of
// a known surround layout with BS.1770's channel weights.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AudioFileReader.h"
#include "core/LoudnessMeter.h"

namespace zorva::cli {

class SeriesWriter;

// The default true-peak ceiling of deliveries, dBTP.
inline constexpr float kDefaultCeilingDBTP = -1.0f;

// How a file's channels enter the loudness: the first weights.size()
// channels, each with its weight in the hop energy.
struct ChannelLayout {
    std::string name;            // "stereo", "5.1 (L R C LFE Ls Rs)", …
    std::vector<float> weights;  // 1, 1.41 for surround channels, 0 for the LFE, 2 for dual mono

    bool operator==(const ChannelLayout&) const = default;
};

// 1 channel: mono (or dual mono: the one channel counted twice, as the same
// signal on two loudspeakers); 2: stereo; 3: L R C; 5: L R C Ls Rs; 6: 5.1 in
// the WAV order L R C LFE Ls Rs; 8: 7.1, L R C LFE Ls Rs and two rear
// surrounds. Any other count: its first two channels, as the plug-in does.
ChannelLayout channelLayoutFor(int channels, bool dualMono);

// One run of consecutive hops whose true peak lies above the ceiling: from
// the start of its first hop to the end of its last, and the highest hop
// true peak in it.
struct TruePeakOver {
    double startSeconds = 0;
    double endSeconds = 0;
    float highestDBTP = -200.0f;

    bool operator==(const TruePeakOver&) const = default;
};

struct Measurement {
    std::string path;
    FileFormat format;  // its frames: what the input held
    double durationSeconds = 0;
    // The input ended before the frames its header promised (promisedFrames,
    // when the header said): measured for what it held.
    bool truncated = false;
    std::optional<std::int64_t> promisedFrames;
    ChannelLayout layout;
    float integratedLUFS = -70.0f;   // what the meter shows at the end of playback
    bool integratedGated = false;    // some 400 ms block passed both gates
    float loudnessRange = 0.0f;
    LoudnessGating gating;           // the gates and the LRA's percentiles
    float truePeakMaxDBTP = -160.0f;
    float samplePeakMaxDBFS = -160.0f;
    std::optional<std::int64_t> dynamicRange = 0;  // none for an album
    float momentaryMaxLUFS = -120.0f;
    float shortTermMaxLUFS = -120.0f;
    // Over whole 400 ms and 3 s windows only, as the plug-in shows them.
    // When the maxima were read: the end of the hop whose 400 ms or 3 s
    // window gave them (the first such hop); none without any signal.
    std::optional<double> momentaryMaxSeconds;
    std::optional<double> shortTermMaxSeconds;
    float ceilingDBTP = kDefaultCeilingDBTP;
    std::vector<TruePeakOver> overs;  // in time order
    std::int64_t hops = 0;
    double hopSeconds = 0.1;  // the length of a hop: 100 ms rounded to whole samples
    // Every hop frame, kept only when asked for (pictures).
    std::vector<LoudnessFrame> frames;
    // The meter's gating blocks and short-term readings, kept only when asked
    // for (an album's summary).
    std::vector<double> gatingBlocks;
    std::vector<float> shortTermHistory;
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

struct AnalysisOptions {
    bool keepFrames = false;     // for a picture
    bool keepHistories = false;  // for an album
    bool dualMono = false;
    float ceilingDBTP = kDefaultCeilingDBTP;
    SeriesWriter* series = nullptr;  // one row per hop, when given
};

// "-" is standard input. Files outside 8 … 384 kHz are refused.
AnalysisResult analyzeFile(const std::string& path, const AnalysisOptions& options,
                           const ProgressCallback& progress = {});

// The same over samples already in memory (per channel), for generated
// programmes.
Measurement analyzeSamples(const std::vector<std::vector<float>>& channels, double sampleRate, bool keepFrames);

// One summary of several measurements taken as one programme, in the order
// given (an album): gating over all their blocks, maxima over all of them,
// times and overs on the joined timeline. The measurements must have kept
// their histories.
Measurement albumOf(const std::vector<const Measurement*>& parts);

}  // namespace zorva::cli
