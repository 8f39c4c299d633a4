#include "render/caption_safe_area.h"

#include "core/json_read.h"
#include "motion/clip_animations.h"
#include "timeline/clip_params.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vantrel {

using nlohmann::json;

namespace {

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Share of the frame a caption centred at c (a fraction) may use while keeping 5% margins.
double safe_span(double c) { return clamp(2 * std::max(std::min(c - 0.05, 0.95 - c), 0.0), 0.08, 0.9); }

}  // namespace

TextArea caption_safe_area(const json& transform, double t, const MotionSample& motion) {
    Animatable properties[5];
    for (int k = kTransformX; k <= kTransformOpacity; ++k) {
        properties[k] = Animatable::from_json(member_or_null(transform, kTransformProperties[k].name));
    }
    return caption_safe_area(properties, t, motion);
}

TextArea caption_safe_area(const Animatable (&transform)[5], double t, const MotionSample& motion) {
    const auto sample = [&](int k, double at) { return transform[k].sample(at, kTransformProperties[k].fallback); };
    const double scale = std::max(sample(kTransformScale, t) * motion.scale, 0.00001);
    const double cx = sample(kTransformX, t) + 0.5 + motion.dx;
    const double cy = sample(kTransformY, t) + 0.5 + motion.dy;
    // The wrap width follows where the caption starts, without motion or scale.
    const double cx0 = sample(kTransformX, 0.0) + 0.5;
    return TextArea::of(safe_span(cx0), clamp(safe_span(cx) / scale, 0.04, 0.9), clamp(safe_span(cy) / scale, 0.04, 0.9));
}

}  // namespace vantrel
