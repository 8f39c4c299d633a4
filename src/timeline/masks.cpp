/*
 * Checks a clip's mask stack at load and throws an EngineError, or the JSON library's own error,
 * at the first problem. validate_masks limits the stack and passes one set of ids through all
 * masks, so that duplicates are found across them. check_mask then goes from identity to shape,
 * geometry, keyframes, inversion and polygon points, and this order decides which error a mask
 * with several faults reports. Nothing is changed or returned.
 */
#include "timeline/masks.h"

#include "core/easing.h"
#include "core/errors.h"
#include "core/json_read.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string>

namespace vantrel {

namespace {

using doc::json;

constexpr std::size_t kMaxMasks = 16;
constexpr std::size_t kMinPolygonPoints = 3;
constexpr std::size_t kMaxPolygonPoints = 64;

struct Range {
    const char* name;
    double fallback;
    double low;
    double high;
};

// Geometry members in reading order, with defaults and accepted ranges.
constexpr Range kGeometry[] = {
    {"x", 0.5, -2.0, 3.0},          {"y", 0.5, -2.0, 3.0},      {"width", 1.0, 0.001, 4.0},
    {"height", 1.0, 0.001, 4.0},    {"rotation", 0.0, -36000.0, 36000.0},
    {"feather", 0.0, 0.0, 1.0},     {"rounded", 0.0, 0.0, 1.0},
};

// The isfinite test refuses NaN and infinity; both limits themselves are accepted.
bool within(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

bool is_shape(const std::string& shape) {
    return shape == "rectangle" || shape == "ellipse" || shape == "polygon" || shape == "linear" ||
           shape == "radial";
}

bool is_easing(const std::string& name) { return parse_easing(name).has_value(); }

// The range of an animatable property, or nullptr for one that cannot be animated.
const Range* animatable(const std::string& name) {
    for (const Range& r : kGeometry) {
        // "rounded" has a range for its static value, but keyframes for it are refused like those
        // for an unknown name.
        if (name == r.name && name != "rounded") return &r;
    }
    return nullptr;
}

void check_keyframe_list(const Range& range, const json& list) {
    if (!list.is_array()) throw EngineError("invalid mask keyframes");
    double previous = -1.0;
    for (const json& key : list) {
        // Tests presence first, so a missing member gives the mask error and the at() calls below
        // cannot fail for that reason.
        if (!key.is_object() || !key.contains("frame") || !key.contains("value")) {
            throw EngineError("invalid mask keyframes");
        }
        const double frame = doc::number(key.at("frame"));
        const double value = doc::number(key.at("value"));
        // Frames must be whole, not negative and strictly rising, starting from 0 at the earliest.
        // Each value must lie in the same range as the static member: a width key of 5 throws
        // because the limit is 4.
        if (!std::isfinite(frame) || !(frame > previous) || frame < 0 || frame != std::floor(frame) ||
            !within(value, range.low, range.high)) {
            throw EngineError("invalid mask keyframes");
        }
        if (!is_easing(key.value("easing", std::string("linear")))) {
            throw EngineError("invalid mask keyframe easing");
        }
        const auto easing_range = key.find("easingRange");
        if (easing_range != key.end()) {
            if (!easing_range->is_object()) throw EngineError("invalid mask easing range");
            const double s = easing_range->value("start", 0.0);
            const double e = easing_range->value("end", 1.0);
            // Needs 0 <= s < e <= 1 with absent ends taken as 0 and 1, so {"end": 0} fails as an
            // empty range.
            if (!std::isfinite(s) || !std::isfinite(e) || s < 0 || e > 1 || !(s < e)) {
                throw EngineError("invalid mask easing range");
            }
        }
        previous = frame;
    }
}

void check_polygon(const json& mask) {
    // Missing points become an empty array, which then fails the minimum of three below.
    const json& points = doc::member(mask, "points", doc::empty_array());
    if (!points.is_array() || points.size() < kMinPolygonPoints || points.size() > kMaxPolygonPoints) {
        throw EngineError("invalid polygon mask");
    }
    for (const json& point : points) {
        const json& x = point.at("x");
        const json& y = point.at("y");
        for (const json* coordinate : {&x, &y}) {
            // Points are fractions from 0 to 1, a tighter limit than for the mask's own x and y,
            // which may run from -2 to 3.
            if (!within(doc::number(*coordinate), 0.0, 1.0)) throw EngineError("invalid polygon point");
        }
    }
}

void check_mask(const json& mask, std::set<std::string>& ids) {
    if (!mask.is_object()) throw EngineError("invalid mask identity");
    const auto id = mask.find("id");
    // The order matters: the type is tested before the string is read, and insert() comes last.
    // Its second result is false when an earlier mask already used the id.
    if (id == mask.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        !ids.insert(id->get<std::string>()).second) {
        throw EngineError("invalid mask identity");
    }

    const std::string shape = mask.value("shape", std::string());
    if (!is_shape(shape)) throw EngineError("invalid mask shape");

    for (const Range& r : kGeometry) {
        // Absent members pass, since each default lies inside its range. The static value is
        // checked even when keyframes exist for the same property.
        if (!within(mask.value(r.name, r.fallback), r.low, r.high)) throw EngineError("invalid mask geometry");
    }

    const auto keyframes = mask.find("keyframes");
    if (keyframes != mask.end()) {
        if (!keyframes->is_object()) throw EngineError("invalid mask keyframes");
        // The library's objects iterate in ascending byte order of their keys.
        for (const auto& [name, list] : keyframes->items()) {
            const Range* range = animatable(name);
            if (range == nullptr) throw EngineError("invalid mask keyframe property");
            check_keyframe_list(*range, list);
        }
    }

    const auto inverted = mask.find("inverted");
    if (inverted != mask.end() && !inverted->is_boolean()) throw EngineError("invalid mask inversion");

    // Points on other shapes are not checked, and MaskSpec does not read them there either.
    if (shape == "polygon") check_polygon(mask);
}

}  // namespace

void validate_masks(const json& masks) {
    // An empty array passes, as do exactly 16 masks; a 17th makes the whole stack invalid before
    // any mask is looked at.
    if (!masks.is_array() || masks.size() > kMaxMasks) throw EngineError("invalid mask stack");
    std::set<std::string> ids;
    for (const json& mask : masks) check_mask(mask, ids);
}

}  // namespace vantrel
