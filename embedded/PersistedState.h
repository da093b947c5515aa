#pragma once
// The block the host stores with its project: compact UTF-8 JSON with the four
// keys version, config, rmsMode and uiScale. Host project files are untrusted,
// so decoding is strict and all-or-nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/FFTConfig.h"

namespace zorva {

struct PersistedState {
    std::int64_t version = 1;
    FFTConfig config;
    bool rmsMode = false;
    std::optional<double> uiScale;

    bool operator==(const PersistedState&) const = default;
};

// No block when the state cannot be written (a number JSON cannot express).
std::optional<std::string> encodePersistedState(const PersistedState& state);
// No state when the block is not a JSON object, misses version, config or
// rmsMode, holds a wrong type anywhere, or its configuration does not decode.
std::optional<PersistedState> decodePersistedState(std::string_view block);

}  // namespace zorva
