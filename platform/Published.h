#pragma once
// Observable values. A Published<T> tells its observers before each new value
// takes effect, on every assignment (even when the value is unchanged), on the
// assigning thread. Published values of the library are assigned only on the
// main loop, so observers run there too.
//
// An ObservableObject groups several published values: it signals
// objectWillChange before any of them changes, which is what a view that
// shows the whole object subscribes to.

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

    [[nodiscard]] Subscription subscribe(Callback callback) {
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

    // Observers (and the owner's objectWillChange) run first, seeing the old
    // value through get() and the new one as their argument.
    void set(T newValue) {
        if (owner_) owner_->objectWillChange.emit();
        willChange_.emit(newValue);
        value_ = std::move(newValue);
    }
    Published& operator=(T newValue) {
        set(std::move(newValue));
        return *this;
    }

    [[nodiscard]] Subscription observe(std::function<void(const T& newValue)> callback) {
        return willChange_.subscribe(std::move(callback));
    }

private:
    T value_;
    ObservableObject* owner_;
    Signal<T> willChange_;
};

}  // namespace zorva
