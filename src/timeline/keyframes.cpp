/*
 * Samples animated values straight from JSON and checks a clip's transform at load.
 * sample_animatable reads members only as it reaches them, so a malformed key matters only for the
 * times that use it. validate_transform visits every key instead and is stricter, rejecting names
 * and ranges that sampling would accept. Animatable::sample repeats the sampling steps on parsed
 * keys, so a change to one needs the same change in the other.
 */
#include "timeline/keyframes.h"

#include "core/easing.h"
#include "core/errors.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace vantrel {

using nlohmann::json;

double ease_keyframe(const std::string& name, double x) {
    return ease_keyframe(parse_easing(name).value_or(Easing::linear), x);
}

double sample_animatable(const json& value, double t, double fallback) {
    if (!value.is_object()) return fallback;
    static const json kNoKeyframes = json::array();
    auto kf = value.find("keyframes");
    const json& keys = kf == value.end() ? kNoKeyframes : *kf;
    if (keys.is_null() || ((keys.is_array() || keys.is_object()) && keys.empty())) {
        auto st = value.find("static");
        // A "static" that is present but no number raises the library's error; the fallback is for
        // an absent one only.
        return st == value.end() ? fallback : st->get<double>();
    }
    const json& first = keys.front();
    const json& last = keys.back();
    // Only the first key is read here, so early times work even if later keys are malformed.
    if (t <= first.at("frame").get<double>()) return first.at("value").get<double>();
    if (t >= last.at("frame").get<double>()) return last.at("value").get<double>();
    for (std::size_t i = 1; i < keys.size(); ++i) {
        const json& a = keys[i - 1];
        const json& b = keys[i];
        const double af = a.at("frame").get<double>();
        const double bf = b.at("frame").get<double>();
        // The first pair that contains t is used. Both frames are read before this test, so a bad
        // frame in an earlier pair raises its error even when t lies further on.
        if (t < af || t > bf) continue;
        const double bv = b.at("value").get<double>();
        if (t == bf) return bv;
        const double av = a.at("value").get<double>();
        const double u = bf > af ? (t - af) / (bf - af) : 0.0;
        // The later key of the pair decides how the segment is eased, and a name that is not known
        // becomes linear.
        const Easing easing = parse_easing(b.value("easing", std::string("linear"))).value_or(Easing::linear);
        static const json kNoRange = json::object();
        const auto range_it = b.find("easingRange");
        const json& range = range_it == b.end() ? kNoRange : *range_it;
        const double s = range.value("start", 0.0);
        const double e = range.value("end", 1.0);
        double eased;
        if (easing == Easing::hold) {
            eased = 0.0;
        } else {
            const double c = ease_keyframe(easing, s);
            const double d = ease_keyframe(easing, e);
            eased = d != c ? (ease_keyframe(easing, std::fma(e - s, u, s)) - c) / (d - c) : u;
        }
        // From value 2 at frame 10 to 6 at frame 20, t = 15 gives u = 0.5; if the curve also gives
        // 0.5, the result is 4 * 0.5 + 2 = 4.
        return std::fma(bv - av, eased, av);
    }
    return last.at("value").get<double>();
}

namespace {

bool is_easing_name(const std::string& name) { return parse_easing(name).has_value(); }

double require_number(const json& keyframe, const char* member) {
    const json& v = keyframe.at(member);
    if (!v.is_number()) {
        // Built by hand in the library's form, so that callers see the same kind of error as from
        // a failed get().
        throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
    return v.get<double>();
}

}  // namespace

namespace {

// Members are read in place (no copies): loading validates every clip of large documents.
const json& member_or(const json& object, const char* key, const json& fallback) {
    // The call is made only for its exception. Without it, find() on a non-object would report
    // nothing found and the fallback would hide the wrong type.
    if (!object.is_object()) (void)object.value(key, fallback);  // the library's error for a non-object
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

}  // namespace

void validate_transform(const json& clip, const std::string& clip_id) {
    // Static because member_or returns its fallback by reference, which must outlive the call.
    static const json kEmptyObject = json::object();
    static const json kEmptyArray = json::array();
    const json& transform = member_or(clip, "transform", kEmptyObject);
    static const char* const kNames[] = {"x", "y", "scale", "rotation", "opacity"};
    for (const char* name : kNames) {
        const json& property = member_or(transform, name, kEmptyObject);
        const bool unit_default = std::string(name) == "scale" || std::string(name) == "opacity";
        const double st = property.value("static", unit_default ? 1.0 : 0.0);
        if (!std::isfinite(st)) throw clip_error("invalid transform", clip_id);
        const json& keys = member_or(property, "keyframes", kEmptyArray);
        // A list or nothing: sampling a loaded transform must never fail.
        if (!keys.is_null() && !keys.is_array()) {
            throw json::type_error::create(302, std::string("type must be array, but is ") + keys.type_name(), &keys);
        }
        // One below the lowest accepted frame, so a key at 0 passes. Frames must be whole and
        // strictly rising: 0, 5, 12 passes, while 5, 5 and 2.5 throw. No two keys can then share a
        // frame.
        double previous = -1.0;
        for (const json& key : keys) {
            const double frame = require_number(key, "frame");
            const double value = require_number(key, "value");
            if (!std::isfinite(frame) || !(frame > previous) || frame < 0 || frame != std::floor(frame) ||
                !std::isfinite(value)) {
                throw clip_error("invalid keyframes", clip_id);
            }
            if (!is_easing_name(key.value("easing", std::string("linear")))) {
                throw clip_error("invalid keyframe easing", clip_id);
            }
            const json& range = member_or(key, "easingRange", kEmptyObject);
            const double s = range.value("start", 0.0);
            const double e = range.value("end", 1.0);
            // Requires 0 <= s < e <= 1. The defaults 0 and 1 take part, so {"start": 1} alone
            // fails because its end is 1 too.
            if (!std::isfinite(s) || !std::isfinite(e) || s < 0 || e > 1 || !(s < e)) {
                throw clip_error("invalid easing range", clip_id);
            }
            previous = frame;
        }
    }
}

}  // namespace vantrel
