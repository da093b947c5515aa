#pragma once
// The level meter column of the main view. Top to bottom, centred, 8 apart,
// 124 points wide:
//
//   bar graph    the VUMeterView, taking all the height left, refreshed by
//                an AdaptiveTimelineView: at each tick the display levels
//                follow the source's peaks (MeterSmoother: up at once, down
//                20 dB per second) and the bars get the peaks, RMS levels and
//                crest factors as they stand;
//   divider      white at 12 %, 1 high, the full width;
//   held peaks   "L" and "R" (peakCell, 32 wide, 8 apart): the highest peak
//                of the last 2.0 s (HeldPeak), so a steady signal reads its
//                peak; "–∞" while no peak above −90 dB came in that time;
//   crest        "CREST" over the two crest factors (crestCell, 40 wide,
//                8 apart), each in the colour of its range bar's band, "—"
//                when undefined;
//   correlation  CompactCorrelationRow: the stereo correlation (+1 for a
//                signal without one, mono), smoothed as the preference
//                "macStream.correlationSmoothingMs" asks (500 ms unless set),
//                as a number and a needle; "—" in a neutral colour with the
//                needle centred while there is no signal (both held peaks
//                read "–∞"), since silence has no correlation to show.
//
// In a narrower container (the root view offers 104) the column keeps its
// 124 and is centred on it, reaching 10 past each side.
//
// The column reads any PeakSource and holds it while it exists. Its state
// (the smoothers, the held peaks, the bars' animations) starts afresh each
// time it comes on screen and is dropped when it leaves. Main loop only.

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/AudioSource.h"
#include "embedded/Layout/VUMeterView.h"
#include "embedded/Spectrum/AdaptiveTimelineView.h"
#include "platform/Dispatch.h"
#include "platform/ui/Text.h"
#include "platform/ui/Wrapper.h"

namespace zorva {

class UserDefaults;

// Selects the held value and hold action of one channel.
enum class LRChannel { left, right };

// The display levels handed to the level bars: each follows its channel's
// peak up at once and falls 20 dB per second of wall-clock time (never below
// −160). A fall may overshoot the peak; the next tick raises it back.
class MeterSmoother {
public:
    static constexpr float kFloorDB = -160.0f;
    static constexpr float kFallDBPerSecond = 20.0f;
    // Assumed time since the previous tick, for the first one.
    static constexpr double kFirstTickSeconds = 1.0 / 120.0;

    // Moves both levels to `now` (Clock::hostTime() seconds); a clock that
    // stepped back counts as no time passed. A peak that is not a level (not
    // finite, or beyond +300 dB) leaves its level as it was; a level that is
    // not finite takes the next real peak at once.
    void tick(float peakL, float peakR, double now);

    float levelL = kFloorDB;
    float levelR = kFloorDB;
    double lastTick = 0;  // 0: no tick yet
};

// The held peak readout of one channel: the highest peak that arrived in
// the last 2.0 s, or none when no peak above −90 dB did. A steady signal's
// held peak is its peak; a louder moment shows for 2.0 s after it.
class HeldPeak {
public:
    static constexpr double kHoldSeconds = 2.0;
    // Peaks at or below this hold nothing: no signal.
    static constexpr float kFloorDB = -90.0f;

    // A peak in dB that arrived at `now` (Clock::hostTime() seconds). A peak
    // that is not a level (not finite, beyond +300 dB) holds nothing either.
    void add(float peakDB, double now);
    // The held value at `now`; what has been held for 2.0 s goes.
    std::optional<float> value(double now);
    void clear() { candidates_.clear(); }

private:
    struct Entry {
        double at;
        float dB;
    };
    // The peaks that can still become the highest: oldest first, each
    // higher than every later one, so the first is the held value. At most
    // one per publish tick of the last 2.0 s.
    std::deque<Entry> candidates_;
};

// First-order smoothing of the correlation readout over wall-clock time: a
// step moves 1 − e^(−dt/τ) of the way in dt.
class CompactCorrelationSmoother {
public:
    // τ never goes below a millisecond (a setting of 0 means 1 ms).
    static constexpr double kMinTimeConstantSeconds = 0.001;

    // The value shown at `now` for a target, with τ = tauMs milliseconds;
    // the first tick shows the target itself. A target that is not finite
    // changes nothing.
    float tick(float target, double now, double tauMs);

    float current = 1.0f;
    double lastTick = 0;  // 0: no tick yet
};

// The correlation readout: "%+0.2f" of the smoothed value over a needle bar,
// 3 apart, both in green from +0.5, yellow from 0, orange from −0.5, red
// below. The needle bar, 72 × 8: a track, a centre tick, and an 8-point
// needle whose centre runs from the left end (−1) to the right end (+1).
// Without a signal: "—" and the needle in the centre, both white at 50 %;
// the smoothing starts afresh when a signal comes back.
// It ticks with its own AdaptiveTimelineView and redraws only when what it
// shows moved.
class CompactCorrelationRow : public ui::Wrapper {
public:
    static constexpr double kSpacing = 3;
    static constexpr double kTextSize = 11;
    static constexpr double kTextWidth = 40;  // "+1.00" and "-1.00" with room to spare
    static constexpr double kBarWidth = 72;
    static constexpr double kBarHeight = 8;
    static constexpr double kTrackHeight = 4;
    static constexpr double kTickWidth = 1;
    static constexpr double kNeedleDiameter = 8;
    // The tick and the needle sit 2 above the bar's centre line.
    static constexpr double kMarkOffsetY = -2;
    static constexpr ui::Color kTrackColor = ui::Color::white(0.10);
    static constexpr ui::Color kTickColor = ui::Color::white(0.35);
    static constexpr ui::Color kNoSignalColor = ui::Color::white(0.5);

    // defaults: where the smoothing preference is read and observed (the
    // process's shared store unless given).
    explicit CompactCorrelationRow(UserDefaults* defaults = nullptr);
    ~CompactCorrelationRow() override;

    // The correlation to show, −1 … +1; none: there is no signal.
    void setValue(std::optional<float> value);
    std::optional<float> value() const { return value_; }
    // The smoothing preference in force, milliseconds.
    double smoothingMs() const { return smoothingMs_; }

    static ui::Color correlationColor(float smoothed);
    static std::string valueText(float smoothed);
    // "—": no signal.
    static std::string noSignalText();

    // One tick at `now`: smooths toward the value and shows the result.
    void tick(double now);
    // The smoothed value on screen (none before the first tick and while
    // there is no signal).
    std::optional<float> shown() const { return shown_; }
    const CompactCorrelationSmoother& smoother() const { return smoother_; }
    ui::Text& valueLabel() const { return *label_; }
    ui::View& needleBar() const { return *needle_; }
    AdaptiveTimelineView& timeline() const { return *timeline_; }

    void onAppear() override;
    void onDisappear() override;

private:
    void readSmoothing();

    UserDefaults& defaults_;
    Subscription smoothingObservation_;  // while on screen
    // Main loop.
    std::optional<float> value_;
    double smoothingMs_;
    CompactCorrelationSmoother smoother_;
    std::optional<float> shown_;
    bool showsNoSignal_ = true;
    std::shared_ptr<ui::Text> label_;
    std::shared_ptr<ui::View> needle_;
    std::shared_ptr<AdaptiveTimelineView> timeline_;
};

class PeakSourceVUMeter : public ui::Wrapper {
public:
    static constexpr double kWidth = 124;
    static constexpr double kSpacing = 8;
    static constexpr double kDividerHeight = 1;
    static constexpr double kCellSpacing = 8;
    static constexpr double kPeakCellWidth = 32;
    static constexpr double kPeakCellSpacing = 1;
    static constexpr double kCrestCellWidth = 40;
    static constexpr double kCrestRowSpacing = 2;
    static constexpr ui::Color kDividerColor = ui::Color::white(0.12);

    // defaults: where the correlation smoothing is read (the process's
    // shared store unless given).
    explicit PeakSourceVUMeter(std::shared_ptr<PeakSource> source, UserDefaults* defaults = nullptr);
    ~PeakSourceVUMeter() override;

    // One tick of the bar graph at `now` (the timeline calls it); the held
    // peaks let go of what has aged past their hold.
    void refresh(double now);
    // A peak of one channel as the source published it (every publish, the
    // same value again included): held for 2.0 s when it is above −90 dB.
    // A peak that is not a level (not finite, beyond +300 dB) is passed over.
    void updateHold(LRChannel channel, float newValue);

    // "%.1f" of a held peak, "–∞" without one.
    static std::string peakText(std::optional<float> peakDB);
    // "%.1f" of a crest factor, "—" when it is not a finite number.
    static std::string crestText(float crestDB);

    PeakSource& source() const { return *source_; }
    const MeterSmoother& smoother() const { return smoother_; }
    std::optional<float> displayedPeakDB(LRChannel channel) const { return hold(channel).displayed; }
    // Whether either channel held a peak above −90 dB in the last 2.0 s.
    bool hasSignal() const { return holds_[0].displayed || holds_[1].displayed; }
    VUMeterView& vuMeter() const { return *vu_; }
    AdaptiveTimelineView& timeline() const { return *timeline_; }
    ui::Text& peakLabel(LRChannel channel) const { return *hold(channel).label; }
    ui::Text& crestLabel(LRChannel channel) const { return *crest_[index(channel)]; }
    CompactCorrelationRow& correlationRow() const { return *correlation_; }

    void onAppear() override;
    void onDisappear() override;

private:
    struct Hold {
        HeldPeak held;
        std::optional<float> displayed;  // the held peak shown
        bool peakArrived = false;        // a peak was published since the bar's last refresh
        std::shared_ptr<ui::Text> label;
    };
    static size_t index(LRChannel channel) { return channel == LRChannel::left ? 0 : 1; }
    const Hold& hold(LRChannel channel) const { return holds_[index(channel)]; }
    ui::ViewPtr peakCell(const char* name, LRChannel channel);
    ui::ViewPtr crestCell(LRChannel channel);
    void showHeld(LRChannel channel, double now);
    void showCorrelation();
    void showCrest(LRChannel channel, float crestDB);

    std::shared_ptr<PeakSource> source_;
    // Main loop, all of it view state.
    MeterSmoother smoother_;
    std::array<Hold, 2> holds_;
    std::array<std::shared_ptr<ui::Text>, 2> crest_;
    std::shared_ptr<VUMeterView> vu_;
    std::shared_ptr<AdaptiveTimelineView> timeline_;
    std::shared_ptr<CompactCorrelationRow> correlation_;
};

}  // namespace zorva
