#include "render/caption_safe_area.h"

#include "core/json_read.h"
#include "motion/clip_animations.h"
#include "timeline/keyframes.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vantrel {

using nlohmann::json;

namespace {

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Share of the frame a caption centred at c (a fraction) may use while keeping 5% margins.
double safe_span(double c) { return clamp(2 * std::max(std::min(c - 0.05, 0.95 - c), 0.0), 0.08, 0.9); }

}  // namespace

void add_caption_safe_area(json& text, const json& transform, double t, const MotionSample& motion) {
    const double scale = std::max(sample_animatable(member_or_null(transform, "scale"), t, 1.0) * motion.scale, 0.00001);
    const double cx = sample_animatable(member_or_null(transform, "x"), t, 0.0) + 0.5 + motion.dx;
    const double cy = sample_animatable(member_or_null(transform, "y"), t, 0.0) + 0.5 + motion.dy;
    // The wrap width follows where the caption starts, without motion or scale.
    const double cx0 = sample_animatable(member_or_null(transform, "x"), 0.0, 0.0) + 0.5;
    text["_safeWidth"] = clamp(safe_span(cx) / scale, 0.04, 0.9);
    text["_safeHeight"] = clamp(safe_span(cy) / scale, 0.04, 0.9);
    text["_wrapWidth"] = safe_span(cx0);
}

}  // namespace vantrel
