#include "platform/Json.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zorva::json {

namespace {
// Nesting depth of the text, counted before parsing so that hostile input
// (thousands of '[') is refused without building anything.
bool nestingWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > maxDepth) return false;
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return true;
}

bool allNumbersFinite(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float: return std::isfinite(value.get<double>());
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& element : value)
                if (!allNumbersFinite(element)) return false;
            return true;
        default: return true;
    }
}
}  // namespace

std::optional<Json> parse(std::string_view text, ParseLimits limits) {
    if (text.size() > limits.maxBytes || !nestingWithin(text, limits.maxDepth)) return std::nullopt;
    // nlohmann-json takes a NUL byte for the end of the input, so "{}\0junk"
    // would parse as "{}". JSON has no place for a raw NUL (inside a string
    // it must be escaped), so any NUL makes the whole text invalid; every
    // other byte after the value is refused by the parser itself.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded() || !allNumbersFinite(value)) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> dumpCompact(const Json& value) {
    if (!allNumbersFinite(value)) return std::nullopt;
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (...) {
        return std::nullopt;  // a string that is not valid UTF-8
    }
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> toInt64(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return std::int64_t(u);
        }
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // 2^63 is exactly representable; every double below it in
            // magnitude that is integral fits.
            if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
                d >= 9223372036854775808.0)
                return std::nullopt;
            return std::int64_t(d);
        }
        default: return std::nullopt;
    }
}

std::optional<double> toDouble(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<float> toFloat(const Json& value) {
    auto d = toDouble(value);
    if (!d || std::fabs(*d) > double(std::numeric_limits<float>::max())) return std::nullopt;
    return float(*d);
}

std::optional<bool> toBool(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<std::string> toString(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

Json fromFloat(float value) {
    if (!std::isfinite(value)) return Json(double(value));  // dumpCompact refuses it
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text - 1, value);
    if (error != std::errc{}) return Json(double(value));
    // from_chars, unlike strtod, ignores the process locale a host may set.
    double widened = value;
    std::from_chars(text, end, widened);
    return Json(widened);
}

}  // namespace zorva::json
