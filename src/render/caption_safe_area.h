#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vantrel {

class Animatable;
struct MotionSample;

// Adds "_safeWidth", "_safeHeight" and "_wrapWidth" (fractions of the output frame) to the
// text object of a caption clip: how wide and tall the caption may grow around where it
// stands at local time t, given its "transform" and the merged clip and caption motion.
void add_caption_safe_area(nlohmann::json& text, const nlohmann::json& transform, double t,
                           const MotionSample& motion);

// The same from the clip's typed transform (kTransformProperties order).
void add_caption_safe_area(nlohmann::json& text, const Animatable (&transform)[5], double t,
                           const MotionSample& motion);

}  // namespace vantrel
