#pragma once
// The view preferences every instance shares through the user's preferences
// store. A view writes a key only when the user changes the control bound to it.

#include <string>
#include <string_view>

#include "platform/UserDefaults.h"

namespace zorva {

template <class T>
struct PreferenceKey {
    std::string_view name;
    T defaultValue;
};

namespace Preferences {

inline constexpr PreferenceKey<bool> liveLoudnessShowShortTerm{"liveLoudnessShowShortTerm", true};
inline constexpr PreferenceKey<bool> liveLoudnessShowMomentary{"liveLoudnessShowMomentary", true};
inline constexpr PreferenceKey<bool> liveLoudnessShowLongTerm{"liveLoudnessShowLongTerm", true};
inline constexpr PreferenceKey<bool> liveLoudnessShowRMS{"liveLoudnessShowRMS", false};
inline constexpr PreferenceKey<bool> liveLoudnessShowPeakMarkers{"liveLoudnessShowPeakMarkers", true};
inline constexpr PreferenceKey<std::string_view> spectrumResolution{"spectrumResolution", "1/3"};
inline constexpr PreferenceKey<bool> performanceEcoMode{"performanceEcoMode", false};
inline constexpr PreferenceKey<double> correlationSmoothingMs{"macStream.correlationSmoothingMs", 500.0};

inline bool get(const PreferenceKey<bool>& key, UserDefaults& store = UserDefaults::shared()) {
    return store.boolValue(std::string(key.name), key.defaultValue);
}
inline double get(const PreferenceKey<double>& key, UserDefaults& store = UserDefaults::shared()) {
    return store.doubleValue(std::string(key.name), key.defaultValue);
}
inline std::string get(const PreferenceKey<std::string_view>& key, UserDefaults& store = UserDefaults::shared()) {
    return store.stringValue(std::string(key.name), std::string(key.defaultValue));
}

inline bool set(const PreferenceKey<bool>& key, bool value, UserDefaults& store = UserDefaults::shared()) {
    return store.set(std::string(key.name), value);
}
inline bool set(const PreferenceKey<double>& key, double value, UserDefaults& store = UserDefaults::shared()) {
    return store.set(std::string(key.name), value);
}
inline bool set(const PreferenceKey<std::string_view>& key, std::string_view value,
                UserDefaults& store = UserDefaults::shared()) {
    return store.set(std::string(key.name), std::string(value));
}

}  // namespace Preferences
}  // namespace zorva
