#include "platform/ui/FrameClock.h"

#include <vector>

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

namespace zorva::ui {

namespace {
// The view preference "performanceEcoMode" (false when unset), which the
// settings panel writes; the toolkit reads it without knowing the panel.
constexpr std::string_view kEcoModeKey = "performanceEcoMode";
bool ecoModePreference(const UserDefaults& defaults) { return defaults.boolValue(std::string(kEcoModeKey), false); }
}  // namespace

struct FrameClock::State : std::enable_shared_from_this<State> {
    struct Entry {
        std::function<void(double)> onTick;
        bool active = true;
    };
    double displayInterval = 1.0 / 60.0;
    UserDefaults* defaults = nullptr;
    bool running = false;
    bool eco = false;
    std::vector<std::shared_ptr<Entry>> entries;
    // What one tick calls: the subscribers when it began, as a callback may
    // subscribe or cancel. Kept between ticks (they never nest) so that a
    // tick does not allocate.
    std::vector<std::shared_ptr<Entry>> ticking;
    std::unique_ptr<TimerSource> timer;
    double timerInterval = 0;

    double interval() const { return eco ? kEcoIntervalSeconds : displayInterval; }

    // Starts, stops or re-paces the timer to match the present state.
    void update() {
        const bool want = running && !entries.empty();
        if (!want) {
            timer.reset();
            return;
        }
        if (timer && timerInterval == interval()) return;
        timerInterval = interval();
        // A new schedule starts now: the first tick is one interval away.
        timer = TimerSource::start(Dispatch::main(), timerInterval, timerInterval, 0.0,
                                   weakly(shared_from_this(), [](State& s) { s.tick(); }));
    }

    void tick() {
        const double now = Clock::hostTime();
        ticking.assign(entries.begin(), entries.end());
        for (const auto& e : ticking)
            if (e->active) e->onTick(now);
        ticking.clear();  // lets go of cancelled entries now
    }

    void readPreference() {
        const bool value = ecoModePreference(*defaults);
        if (value == eco) return;
        eco = value;
        update();
    }
};

FrameClock::FrameClock(double displayIntervalSeconds, UserDefaults* defaults) : state_(std::make_shared<State>()) {
    state_->displayInterval = displayIntervalSeconds;
    state_->defaults = defaults ? defaults : &UserDefaults::shared();
    state_->eco = ecoModePreference(*state_->defaults);
    const std::string key(kEcoModeKey);
    preferenceObservation_ = state_->defaults->observe([weak = std::weak_ptr<State>(state_), key](const std::string& changed) {
        if (changed != key) return;
        if (Dispatch::isMainThread()) {
            if (auto s = weak.lock()) s->readPreference();
        } else {
            Dispatch::main().async([weak] {
                if (auto s = weak.lock()) s->readPreference();
            });
        }
    });
}

FrameClock::~FrameClock() {
    preferenceObservation_.reset();
    state_->timer.reset();
}

Subscription FrameClock::subscribe(std::function<void(double)> onTick) {
    auto entry = std::make_shared<State::Entry>();
    entry->onTick = std::move(onTick);
    state_->entries.push_back(entry);
    state_->update();
    return Subscription([weak = std::weak_ptr<State>(state_), entry] {
        entry->active = false;
        if (auto s = weak.lock()) {
            std::erase(s->entries, entry);
            s->update();
        }
    });
}

void FrameClock::setRunning(bool running) {
    state_->running = running;
    state_->update();
}

bool FrameClock::isRunning() const { return state_->running; }
bool FrameClock::ecoMode() const { return state_->eco; }
void FrameClock::setDisplayIntervalSeconds(double seconds) {
    if (!(seconds > 0) || seconds == state_->displayInterval) return;
    state_->displayInterval = seconds;
    state_->update();
}
double FrameClock::displayIntervalSeconds() const { return state_->displayInterval; }
double FrameClock::intervalSeconds() const { return state_->interval(); }
bool FrameClock::isTicking() const { return static_cast<bool>(state_->timer); }
size_t FrameClock::subscriberCount() const { return state_->entries.size(); }

}  // namespace zorva::ui
