#pragma once
// JSON on nlohmann-json with the strict reading rules of our records: untrusted
// input fails cleanly (no exception escapes), numbers are checked for the type
// they land in, and written floats read back to the same value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Export.h"

namespace zorva::json {

using Json = nlohmann::json;

struct ParseLimits {
    std::size_t maxBytes = std::size_t(1) << 20;
    int maxDepth = 64;
};

// No value for text that is not JSON, is not valid UTF-8, is larger or nested
// deeper than the limits, or holds a number no 64-bit float can represent.
// The text must be one JSON value and nothing else: any byte after it other
// than white space (a NUL byte included) makes the whole text invalid.
ZORVA_API std::optional<Json> parse(std::string_view text, ParseLimits limits = {});
// Compact text (no insignificant white space); no value when a number in the
// tree is not finite (JSON cannot express it).
ZORVA_API std::optional<std::string> dumpCompact(const Json& value);

// Strict readers: no value for a missing key or a wrong type.
ZORVA_API const Json* member(const Json& object, std::string_view key);
// An integer, or a float that is integral and within range.
ZORVA_API std::optional<std::int64_t> toInt64(const Json& value);
// Any finite number.
ZORVA_API std::optional<double> toDouble(const Json& value);
// A finite number a 32-bit float can hold (rounded to nearest).
ZORVA_API std::optional<float> toFloat(const Json& value);
ZORVA_API std::optional<bool> toBool(const Json& value);
ZORVA_API std::optional<std::string> toString(const Json& value);

// The JSON number that writes the float's shortest decimal form, so that 0.9f
// is written "0.9" and reads back as 0.9f.
ZORVA_API Json fromFloat(float value);

}  // namespace zorva::json
