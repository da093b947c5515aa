#pragma once
// A two-way connection to a value that lives elsewhere (a setting, a
// preference, a parent's state): controls read it when they draw and write it
// when the user changes them.

#include <functional>
#include <memory>

namespace zorva::ui {

template <class T>
struct Binding {
    std::function<T()> get;
    std::function<void(const T&)> set;

    // A binding to a value the caller keeps alive in a shared pointer.
    static Binding to(std::shared_ptr<T> value) {
        return {[value] { return *value; }, [value](const T& v) { *value = v; }};
    }
};

}  // namespace zorva::ui
