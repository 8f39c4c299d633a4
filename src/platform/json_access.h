#pragma once

// Typed member access shared by every reader of requests and documents.
// Integers are read as std::int64_t (never long long, which accepts booleans on this
// platform); floating-point numbers are truncated toward zero and saturate at the
// limits of the 64-bit range instead of overflowing.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vantrel {

inline std::int64_t json_int64(const nlohmann::json& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
}

// Required member: the library's missing-member error when absent.
inline std::int64_t required_int64(const nlohmann::json& object, const char* key) {
    return json_int64(object.at(key));
}

// Optional member: the default only when absent; null or a wrong type is the library's type error.
inline std::int64_t member_int64(const nlohmann::json& object, const char* key, std::int64_t fallback) {
    if (!object.is_object()) return object.value(key, fallback);  // raises the library's error
    auto it = object.find(key);
    return it == object.end() ? fallback : json_int64(*it);
}

}  // namespace vantrel
