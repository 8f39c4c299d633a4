#pragma once

// Typed reads of requests and documents, shared by every reader.
//
// Integers are read as std::int64_t (never long long, which accepts booleans on this
// platform); floating-point numbers are truncated toward zero and saturate at the limits
// of the 64-bit range instead of overflowing.
//
// The doc:: readers raise the JSON library's own errors: a member of the wrong type (null
// included) is a type error, and reading a member of something that is not an object is the
// library's error for that.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

// d truncated toward zero, saturated at the 64-bit limits; NaN gives 0.
inline std::int64_t saturating_int64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

inline std::int64_t json_int64(const nlohmann::json& v) {
    if (v.is_number_float()) return saturating_int64(v.get<double>());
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

// The member `key` of an object, or null when it is absent or `object` is no object.
inline const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key) {
    static const nlohmann::json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

}  // namespace vantrel

namespace vantrel::doc {

using nlohmann::json;

inline const json& empty_object() {
    static const json value = json::object();
    return value;
}

inline const json& empty_array() {
    static const json value = json::array();
    return value;
}

// The member itself (no copy), or fallback when absent. A non-object raises the
// library's "cannot use value() with <type>".
inline const json& member(const json& object, const char* key, const json& fallback) {
    if (!object.is_object()) (void)object.value(key, fallback);  // throws for a non-object
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

// The library's type error, as its own typed access raises it.
[[noreturn]] inline void throw_type_error(const char* expected, const json& found) {
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + found.type_name(),
                                   &found);
}

// A value that must be a JSON number (integer, unsigned or floating).
inline double number(const json& value) {
    if (!value.is_number()) throw_type_error("number", value);
    return value.get<double>();
}

inline const json& array(const json& value) {
    if (!value.is_array()) throw_type_error("array", value);
    return value;
}

// A deep copy that keeps its own stack of pending values, so that a document nested
// many thousands of levels deep is copied without exhausting the thread's stack (the
// library's copy constructor recurses once per level).
inline json copy(const json& source) {
    json result;
    std::vector<std::pair<const json*, json*>> pending{{&source, &result}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        if (from->is_array()) {
            const auto& items = from->get_ref<const json::array_t&>();
            *to = json::array();
            auto& copied = to->get_ref<json::array_t&>();
            copied.resize(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) pending.emplace_back(&items[i], &copied[i]);
        } else if (from->is_object()) {
            *to = json::object();
            auto& copied = to->get_ref<json::object_t&>();
            for (const auto& [key, value] : from->get_ref<const json::object_t&>()) {
                pending.emplace_back(&value, &copied[key]);
            }
        } else {
            *to = *from;  // a scalar, string or binary value: no nesting
        }
    }
    return result;
}

}  // namespace vantrel::doc
