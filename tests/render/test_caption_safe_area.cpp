// The safe area that caption clips hand to the text renderer.
#include "motion/clip_animations.h"
#include "render/caption_safe_area.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

using nlohmann::json;

TEST(CaptionSafeArea, FollowsPositionScaleAndMotion) {
    // x 0.4 at scale 2: cx = 0.9, 2 x min(0.85, 0.05) = 0.1, over the scale 0.05.
    const TextArea text = caption_safe_area(json{{"x", {{"static", 0.4}}}, {"scale", {{"static", 2}}}}, 0, MotionSample{});
    EXPECT_NEAR(text.safe_width, 0.05, 1e-12);
    EXPECT_NEAR(*text.wrap_width, 0.1, 1e-12);
    EXPECT_NEAR(text.safe_height, 0.45, 1e-12);  // 0.9 / 2

    // Centred and unscaled: the widest share, 0.9; tiny shares are raised to their floors.
    const TextArea centred = caption_safe_area(json::object(), 0, MotionSample{});
    EXPECT_NEAR(centred.safe_width, 0.9, 1e-12);
    EXPECT_NEAR(*centred.wrap_width, 0.9, 1e-12);

    // Motion moves and scales the safe area but not the wrap width, which is taken at time 0
    // of the keyframed position.
    MotionSample motion;
    motion.dx = 0.3;
    motion.scale = 4;
    const json moving = {{"x", {{"keyframes", json::array({{{"frame", 0}, {"value", 0.0}}, {{"frame", 10}, {"value", 0.2}}})}}}};
    const TextArea far = caption_safe_area(moving, 10, motion);
    // cx = 0.2 + 0.5 + 0.3 = 1.0: no room, g = 0.08, / 4 = 0.02, raised to 0.04.
    EXPECT_NEAR(far.safe_width, 0.04, 1e-12);
    EXPECT_NEAR(far.safe_height, 0.225, 1e-12);
    EXPECT_NEAR(*far.wrap_width, 0.9, 1e-12);
}

}  // namespace
}  // namespace vantrel
