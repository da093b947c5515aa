#pragma once
// Observable values. A Published<T> tells its observers of every assignment
// (even when the value is unchanged), on the assigning thread, at two moments:
// observe() callbacks run before the new value takes effect, observeAfterSet()
// callbacks once it has (get() returns it). Published values of the library
// are assigned only on the main loop, so observers run there too. Views
// observe after the fact, through View::observe.
//
// An ObservableObject groups several published values: it signals
// objectWillChange before any of them changes and objectDidChange after,
// which is what a view that shows the whole object subscribes to.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zorva {

// Unsubscribes when destroyed. Safe to outlive the thing it observes.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
        if (cancel_) std::exchange(cancel_, {})();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

// A list of callbacks with arguments Args. Emitting walks a snapshot, so a
// callback may subscribe or unsubscribe while it runs.
template <class... Args>
class Signal {
public:
    using Callback = std::function<void(const Args&...)>;

    Signal() : registry_(std::make_shared<Registry>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription subscribe(Callback callback) const {
        std::lock_guard lock(registry_->mutex);
        const auto id = ++registry_->nextId;
        registry_->entries.push_back({id, std::make_shared<Callback>(std::move(callback))});
        return Subscription([weak = std::weak_ptr<Registry>(registry_), id] {
            if (auto registry = weak.lock()) {
                std::lock_guard lock(registry->mutex);
                std::erase_if(registry->entries, [id](const Entry& e) { return e.id == id; });
            }
        });
    }

    void emit(const Args&... args) const {
        std::vector<std::shared_ptr<Callback>> snapshot;
        {
            std::lock_guard lock(registry_->mutex);
            if (registry_->entries.empty()) return;
            snapshot.reserve(registry_->entries.size());
            for (const auto& e : registry_->entries) snapshot.push_back(e.callback);
        }
        for (const auto& callback : snapshot) (*callback)(args...);
    }

    std::size_t subscriberCount() const {
        std::lock_guard lock(registry_->mutex);
        return registry_->entries.size();
    }

    // Expires when the signal is destroyed: lets an observer that keeps a
    // reference to it check that it still exists.
    std::weak_ptr<const void> lifetime() const { return registry_; }

private:
    struct Entry {
        unsigned long long id;
        std::shared_ptr<Callback> callback;
    };
    struct Registry {
        std::mutex mutex;
        unsigned long long nextId = 0;
        std::vector<Entry> entries;
    };
    std::shared_ptr<Registry> registry_;
};

class ObservableObject {
public:
    // Emitted before any published member changes.
    Signal<> objectWillChange;
    // Emitted after a published member has changed (and after its own
    // after-set observers ran).
    Signal<> objectDidChange;

protected:
    ObservableObject() = default;
    ~ObservableObject() = default;
};

template <class T>
class Published {
public:
    explicit Published(T initial = T{}, ObservableObject* owner = nullptr)
        : value_(std::move(initial)), owner_(owner) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Before-change observers (and the owner's objectWillChange) run first,
    // seeing the old value through get() and the new one as their argument;
    // then the value changes; then the after-set observers and the owner's
    // objectDidChange run, with get() returning the new value.
    void set(T newValue) {
        if (owner_) owner_->objectWillChange.emit();
        willChange_.emit(newValue);
        value_ = std::move(newValue);
        didSet_.emit(value_);
        if (owner_) owner_->objectDidChange.emit();
    }
    Published& operator=(T newValue) {
        set(std::move(newValue));
        return *this;
    }

    // Called before each assignment takes effect.
    [[nodiscard]] Subscription observe(std::function<void(const T& newValue)> callback) const {
        return willChange_.subscribe(std::move(callback));
    }
    // Called after each assignment, with the value now in force.
    [[nodiscard]] Subscription observeAfterSet(std::function<void(const T& value)> callback) const {
        return didSet_.subscribe(std::move(callback));
    }
    // Expires when this value is destroyed.
    std::weak_ptr<const void> lifetime() const { return didSet_.lifetime(); }

private:
    T value_;
    ObservableObject* owner_;
    Signal<T> willChange_;
    Signal<T> didSet_;
};

}  // namespace zorva
