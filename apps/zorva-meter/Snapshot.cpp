#include "Snapshot.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "embedded/EmbeddedBridge.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/EmbeddedSession.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/ScaledRoot.h"

namespace zorva::cli {

namespace {

// The session's clock moves with the audio. Most of the file plays in
// one-second steps (the queues drain after each, so nothing piles up); the
// end plays in steps shorter than a publish tick, so that what the displays
// hold at the end (the fast meters, the spectrum's averages, the peak holds)
// was built at the pace of real playback. The editor's view is on screen for
// that end, as it would be in a host: the animated displays (level bars,
// held peaks, range envelopes) then show what playback left them with.
constexpr double kBulkStepSeconds = 1.0;
constexpr double kTailStepSeconds = 1.0 / 120.0;
constexpr double kTailMinSeconds = 8.0;
// The spectrum's power average spans 60 blocks; the tail covers a few more.
constexpr std::int64_t kTailSpectrumBlocks = 64;
// After the last block (and after the view appears, when nothing played):
// long enough for every timer of the session to have fired at least once.
constexpr double kSettleSeconds = 0.25;
constexpr double kIdleTimeoutSeconds = 30.0;

// Puts a manual clock in place of the process clock for the snapshot's
// lifetime, starting where the real one stands.
class ManualClockScope {
public:
    ManualClockScope() : clock_(std::make_shared<ManualClock>(Clock::hostTime())) { Clock::setCurrent(clock_); }
    ~ManualClockScope() { Clock::setCurrent(nullptr); }
    ManualClockScope(const ManualClockScope&) = delete;
    ManualClockScope& operator=(const ManualClockScope&) = delete;

    // Moves the clock and lets every queue finish what is now due.
    void advance(double seconds) {
        clock_->advance(seconds);
        Dispatch::waitUntilIdle(kIdleTimeoutSeconds);
    }

private:
    std::shared_ptr<ManualClock> clock_;
};

struct SessionCloser {
    void operator()(ZorvaSession* session) const { zorva_session_destroy(session); }
};
using SessionHandle = std::unique_ptr<ZorvaSession, SessionCloser>;

}  // namespace

SnapshotOutcome takeSnapshot(const SnapshotRequest& request) {
    SnapshotOutcome outcome;
    auto reader = AudioFileReader::open(request.path, outcome.error);
    if (!reader) return outcome;
    const FileFormat format = reader->format();
    const double rate = format.sampleRate;
    const int channels = format.channels;

    ManualClockScope clock;
    SessionHandle session(zorva_session_create());
    if (!session) {
        outcome.error = "cannot start a session";
        return outcome;
    }

    // Played as a host plays it: interleaved blocks of a fixed length, all
    // channels handed over (the session uses the first two).
    std::vector<float> block(std::size_t(kSnapshotHostBlockFrames) * std::size_t(channels));
    const std::int64_t tailFrames =
        std::max(std::int64_t(std::llround(kTailMinSeconds * rate)), kTailSpectrumBlocks * LocalPluginSource::nFFT);
    std::int64_t played = 0;
    double unclocked = 0;  // seconds pushed since the clock last moved
    const auto& source = session->session->source();
    const auto& inner = session->session;
    std::shared_ptr<ui::HeadlessPresenter> presenter;
    // The editor's view, built and drawn on the library's main loop as the
    // plug-in's window would be, only into an image. Its size follows the
    // session's scale, as it stands when the file has played.
    const auto showView = [&] {
        Dispatch::main().sync([&] {
            auto root = EmbeddedRootView::makeScaledRoot(inner->source(), inner->settings());
            presenter = std::make_shared<ui::HeadlessPresenter>(root, ui::Size{1000, 720});
            // Laid out at once, as a window is when it opens: the loudness
            // history asks for tiles of its size, which the rest of playback
            // gives the tile store time to render.
            presenter->layoutIfNeeded();
        });
    };
    for (std::int64_t got; (got = reader->read(block.data(), kSnapshotHostBlockFrames)) > 0;) {
        zorva_session_push_audio(session.get(), block.data(), std::int32_t(got), channels, rate);
        played += got;
        unclocked += double(got) / rate;
        // Each block is taken in before the next is pushed, as a host's
        // blocks are at the pace of playback: the stores then get the same
        // pieces of audio whenever the source's consumer happens to run, so
        // the figures refreshed at intervals (integrated loudness and LRA,
        // once per second of audio) are refreshed at the same hops in every
        // run. Faster than real time, the consumer would not keep pace with
        // its hand-off on its own either.
        source->flush();
        // Of a stream whose length is not known, all is played as the tail.
        const bool inTail = !format.frames || *format.frames - played < tailFrames;
        if (inTail && !presenter) showView();
        if (unclocked >= (inTail ? kTailStepSeconds : kBulkStepSeconds)) {
            clock.advance(unclocked);
            unclocked = 0;
        }
    }
    if (auto error = reader->error()) {
        outcome.error = "read error: " + *error;
        return outcome;
    }
    // Played to the end, as when a host's transport stops: the integrated
    // loudness and LRA shown cover the whole file.
    source->loudness().refreshGatedFigures();
    source->flush();
    clock.advance(unclocked + kSettleSeconds);

    SnapshotResult result;
    result.path = request.path;
    result.format = format;
    result.format.frames = played;
    result.truncated = reader->truncated();
    result.promisedFrames = reader->promisedFrames();
    result.durationSeconds = double(played) / rate;
    result.hostBlockFrames = kSnapshotHostBlockFrames;
    result.picture = request.picture;
    const double scale = zorva_session_get_scale(session.get());
    result.width = request.width.value_or(int(std::lround(ui::ScaledRoot::kDesignSize.width * scale)));
    result.height = request.height.value_or(int(std::lround(ui::ScaledRoot::kDesignSize.height * scale)));
    // The default follows the UI scale; a size asked for is already in range.
    result.width = std::clamp(result.width, kSnapshotMinSide, kSnapshotMaxSide);
    result.height = std::clamp(result.height, kSnapshotMinSide, kSnapshotMaxSide);

    if (!presenter) {  // nothing played
        showView();
        clock.advance(kSettleSeconds);
    }
    Dispatch::main().sync([&] { presenter->setSize({double(result.width), double(result.height)}); });

    bool written = false;
    Dispatch::main().sync([&] {
        written = presenter->writePng(request.picture);
        presenter.reset();
        auto& loudness = inner->source()->loudness();
        result.integratedLUFS = loudness.integratedLUFS.get();
        result.loudnessRange = loudness.loudnessRange.get();
        result.truePeakMaxDBTP = loudness.truePeakMax.get();
        result.samplePeakMaxDBFS = loudness.samplePeakMax.get();
        result.hops = loudness.hopsProcessed.get();
        result.loudnessRangeLowLUFS = loudness.loudnessRangeLowLUFS.get();
        result.loudnessRangeHighLUFS = loudness.loudnessRangeHighLUFS.get();
        if (const auto& frame = loudness.currentFrame.get()) {
            result.momentaryLUFS = frame->momentaryLUFS;
            result.shortTermLUFS = frame->shortTermLUFS;
        }
        result.momentaryMaxLUFS = loudness.momentaryMaxLUFS.get();
        result.shortTermMaxLUFS = loudness.shortTermMaxLUFS.get();
        result.measuredSeconds = loudness.measuredSeconds.get();
        auto& source = *inner->source();
        result.peakDBL = source.peakDBL().get();
        result.peakDBR = source.peakDBR().get();
        result.rmsDBL = source.rmsDBL().get();
        result.rmsDBR = source.rmsDBR().get();
        result.correlation = source.stereoCorrelation().get();
    });
    if (!written) {
        outcome.error = "cannot write " + request.picture;
        return outcome;
    }
    outcome.result = std::move(result);
    return outcome;
}

}  // namespace zorva::cli
