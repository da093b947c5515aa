#include "embedded/PersistedState.h"

#include "platform/Json.h"

namespace zorva {

std::optional<std::string> encodePersistedState(const PersistedState& state) {
    auto config = encodeFFTConfig(state.config);
    if (!config) return std::nullopt;
    json::Json object = {
        {"version", state.version},
        {"config", std::move(*config)},
        {"rmsMode", state.rmsMode},
    };
    if (state.uiScale) object["uiScale"] = *state.uiScale;
    return json::dumpCompact(object);
}

std::optional<PersistedState> decodePersistedState(std::string_view block) {
    // A real block is well under a kilobyte; 1 MiB leaves room for anything
    // legitimate while refusing hostile sizes before parsing.
    auto parsed = json::parse(block, {.maxBytes = std::size_t(1) << 20, .maxDepth = 16});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Json& object = *parsed;

    PersistedState state;
    const json::Json* version = json::member(object, "version");
    const json::Json* config = json::member(object, "config");
    const json::Json* rmsMode = json::member(object, "rmsMode");
    if (!version || !config || !rmsMode) return std::nullopt;
    auto versionValue = json::toInt64(*version);
    auto configValue = decodeFFTConfig(*config);
    auto rmsValue = json::toBool(*rmsMode);
    if (!versionValue || !configValue || !rmsValue) return std::nullopt;
    state.version = *versionValue;
    state.config = std::move(*configValue);
    state.rmsMode = *rmsValue;
    if (const json::Json* scale = json::member(object, "uiScale"); scale && !scale->is_null()) {
        auto scaleValue = json::toDouble(*scale);
        if (!scaleValue) return std::nullopt;
        state.uiScale = *scaleValue;
    }
    return state;
}

}  // namespace zorva
