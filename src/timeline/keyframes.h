#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace vantrel {

// Evaluates an animatable value ({"static": n, "keyframes": [...]}) at time t.
// A non-object, or an object without keyframes and without "static", gives fallback.
double sample_animatable(const nlohmann::json& value, double t, double fallback);

// Load-time checks of a clip's "transform" member (x, y, scale, rotation, opacity).
// Throws "invalid transform: ", "invalid keyframes: ", "invalid keyframe easing: " or
// "invalid easing range: " followed by clip_id, or the JSON library's own errors.
void validate_transform(const nlohmann::json& clip, const std::string& clip_id);

// The easing curves of keyframes; unknown names are linear.
double ease_keyframe(const std::string& name, double x);

}  // namespace vantrel
