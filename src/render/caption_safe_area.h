#pragma once

#include "timeline/text_style.h"

#include <nlohmann/json_fwd.hpp>

namespace vantrel {

class Animatable;
struct MotionSample;

// The area of a caption clip's text: how wide and tall the caption may grow around where it
// stands at local time t, and where it wraps, given its transform (kTransformProperties order)
// and the merged clip and caption motion.
TextArea caption_safe_area(const Animatable (&transform)[5], double t, const MotionSample& motion);

// The same from a "transform" object.
TextArea caption_safe_area(const nlohmann::json& transform, double t, const MotionSample& motion);

}  // namespace vantrel
