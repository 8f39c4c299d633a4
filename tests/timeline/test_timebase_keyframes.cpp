/*
 * Checks the conversion of frames to audio samples and seconds, the sampling of animated values,
 * and the validation of a clip's transform. Expected numbers are written out or worked out
 * separately, and where rounding is part of the contract the comparison is exact. Sampling and
 * validation are tested apart and differ in strictness: the sampler treats an unknown easing name
 * as linear, while the validator rejects one.
 */
#include "timeline/keyframes.h"
#include "timeline/timebase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vantrel {
namespace {

using nlohmann::json;

TEST(Timebase, SampleBoundariesRoundToNearestWithoutDrift) {
    struct Case {
        Timebase tb;
        std::int64_t frame;
        std::int64_t sample;
    };
    // The boundary is frame * 48000 * den / num, rounded to the nearest sample. At 30000/1001 a
    // frame lasts 1601.6 samples, so frames 1 to 5 give 1602, 3203, 4805, 6406 and 8008. Adding up
    // a rounded 1602 five times would give 8010, which is the drift ruled out here. At a rate of
    // 1000000, frame 10 falls at 0.48 and rounds to 0, and frame 11 at 0.528 rounds to 1.
    const Case cases[] = {
        {{30, 1}, 0, 0},          {{30, 1}, 1, 1600},       {{24, 1}, 1, 2000},       {{25, 1}, 7, 13440},
        {{30000, 1001}, 1, 1602}, {{30000, 1001}, 2, 3203}, {{30000, 1001}, 3, 4805}, {{30000, 1001}, 4, 6406},
        {{30000, 1001}, 5, 8008}, {{1000000, 1}, 1, 0},     {{1000000, 1}, 10, 0},    {{1000000, 1}, 11, 1},
        {{3, 1000000}, 1, 16000000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.tb.sample_boundary(c.frame), c.sample) << c.tb.num << "/" << c.tb.den << " frame " << c.frame;
    }
    EXPECT_EQ(Timebase().num, 30);
    EXPECT_EQ(Timebase().den, 1);
}

TEST(Timebase, RangeLimitAndNoOverflowNearIt) {
    const Timebase tb(30, 1);
    // 192153584101141 * 48000 is 9223372036854768000, which is 7807 below the largest signed
    // 64-bit value. One more frame would add 48000 and overflow.
    EXPECT_EQ(tb.max_frame(), 192153584101141);
    EXPECT_NO_THROW(tb.sample_boundary(192153584101141));
    // A negative frame, the first frame past the limit and the largest 64-bit value must all be
    // refused with the same message.
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{192153584101142}, std::numeric_limits<std::int64_t>::max()}) {
        try {
            tb.sample_boundary(bad);
            // Reached only when the call did not throw.
            ADD_FAILURE() << bad;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "timeline frame exceeds the sample clock range");
        }
    }
    // num = 1000000 makes the rounding term large next to a product at the 64-bit limit.
    const Timebase fast(1000000, 1);
    const std::int64_t last = fast.max_frame();
    // 500000 is half of num, so the truncating division rounds to the nearest sample. The sum is
    // formed in 128 bits because adding the half could exceed 64 bits even where the product fits.
    const __int128 exact = (static_cast<__int128>(last) * 48000 + 500000) / 1000000;
    EXPECT_EQ(fast.sample_boundary(last), static_cast<std::int64_t>(exact));
}

TEST(Timebase, SecondsAreExactDoubleDivision) {
    const Timebase ntsc(30000, 1001);
    EXPECT_DOUBLE_EQ(ntsc.seconds(3), 3.0 * 1001.0 / 30000.0);
    // 30000 frames of 1001/30000 seconds are exactly 1001 seconds, so plain equality is right
    // here, while the line above allows a few units in the last place.
    EXPECT_EQ(ntsc.seconds(30000), 1001.0);
}

// Goes from 0 at frame 0 to 100 at frame 10, so the result at time t is 100 times the eased value
// of t / 10. The easing sits on the second key because a segment is shaped by the key it ends at.
// The static 7 is there to be ignored: it must not show up while keyframes exist.
json ramp(const char* easing, json range = nullptr) {
    json second = {{"frame", 10}, {"value", 100}, {"easing", easing}};
    if (!range.is_null()) second["easingRange"] = range;
    return {{"static", 7}, {"keyframes", {{{"frame", 0}, {"value", 0}}, second}}};
}

TEST(SampleAnimatable, FollowsTheEasingCurves) {
    struct Case {
        json value;
        double t;
        double expected;
    };
    // At t 5 the progress is 0.5, so easeIn gives 0.5 squared, or 25, and easeOut gives 75.
    // easeInOut at 2.5 gives 2 * 0.25 * 0.25 = 0.125, or 12.5. An easing range uses just part of
    // the curve and stretches it back to 0 to 1: with start 0.5, progress 0.5 maps to 0.75, and
    // (0.5625 - 0.25) / 0.75 gives about 41.67. hold keeps the old value until the key's own
    // frame. A single key applies at any time.
    const Case cases[] = {
        {json{{"static", 0.5}}, 123, 0.5},
        {json::object(), 3, -1},  // fallback
        {json(5), 3, -1},          // not an object: fallback
        {json{{"static", 2}, {"keyframes", nullptr}}, 3, 2},
        {json{{"static", 2}, {"keyframes", json::object()}}, 3, 2},
        {ramp("linear"), 5, 50},
        {ramp("linear"), -3, 0},
        {ramp("linear"), 10, 100},
        {ramp("linear"), 400, 100},
        {ramp("easeIn"), 5, 25},
        {ramp("easeOut"), 5, 75},
        {ramp("easeInOut"), 5, 50},
        {ramp("easeInOut"), 2.5, 12.5},
        {ramp("easeInOut"), 7.5, 87.5},
        {ramp("hold"), 9.999, 0},
        {ramp("hold"), 10, 100},
        {ramp("unknownName"), 5, 50},
        {ramp("easeIn", {{"start", 0.5}, {"end", 1}}), 5, (0.5625 - 0.25) / (1 - 0.25) * 100},
        {json{{"keyframes", {{{"frame", 4}, {"value", 9}}}}}, 0, 9},
        {json{{"keyframes", {{{"frame", 4}, {"value", 9}}}}}, 100, 9},
    };
    for (const auto& c : cases) {
        // The fallback is -1, a value the keyframes and static members in this table do not
        // produce, so a case that falls back is easy to tell.
        EXPECT_NEAR(sample_animatable(c.value, c.t, -1), c.expected, 1e-12) << c.value.dump() << " at " << c.t;
    }
    // The fused multiply-adds are part of the result.
    const double u = 0.3;
    // Progress 0.3 maps to 0.65, and (0.4225 - 0.25) / 0.75 = 0.23 gives about 23. std::fma rounds
    // once where a separate multiply and add round twice, so the last bit can differ. The exact
    // comparison below depends on using the same operations.
    const double expected = std::fma(100.0 - 0.0, (std::fma(1.0 - 0.5, u, 0.5) * std::fma(1.0 - 0.5, u, 0.5) - 0.25) / 0.75, 0.0);
    EXPECT_EQ(sample_animatable(ramp("easeIn", {{"start", 0.5}, {"end", 1}}), 3, 0), expected);
}

// Puts the transform into a clip with the id c1 and returns the validator's message, or an empty
// string if it is accepted.
std::string transform_error(const json& transform) {
    try {
        validate_transform(json{{"id", "c1"}, {"transform", transform}}, "c1");
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ValidateTransform, RejectsBadKeyframesWithTheClipId) {
    // Wraps a keyframe list as the animation of x, so a case shows just the list under test.
    auto keys = [](json k) { return json{{"x", {{"keyframes", k}}}}; };
    struct Case {
        json transform;
        std::string error;
    };
    // Rule violations end with the clip id, while type errors and missing keys keep the JSON
    // library's own text without it. Static values are checked for type but not for range here:
    // opacity 3 and scale -2 pass, and "a" fails. A range may give just one end, and that end is
    // still checked, as with start -0.1 or end 1.5. Null keyframes are accepted, but an object in
    // their place is a type error.
    const Case cases[] = {
        {json::object(), ""},
        {json{{"opacity", {{"static", 3}}}, {"scale", {{"static", -2}}}}, ""},
        {keys({{{"frame", 0}, {"value", 0}}, {{"frame", 0}, {"value", 1}}}), "invalid keyframes: c1"},
        {keys({{{"frame", 2.5}, {"value", 0}}}), "invalid keyframes: c1"},
        {keys({{{"frame", -1}, {"value", 0}}}), "invalid keyframes: c1"},
        {keys({{{"frame", 0}, {"value", 0}, {"easing", "EaseIn"}}}), "invalid keyframe easing: c1"},
        {keys({{{"frame", 0}, {"value", 0}, {"easingRange", {{"start", 0.5}, {"end", 0.5}}}}}), "invalid easing range: c1"},
        {keys({{{"frame", 0}, {"value", 0}, {"easingRange", {{"start", -0.1}}}}}), "invalid easing range: c1"},
        {keys({{{"frame", 0}, {"value", 0}, {"easingRange", {{"end", 1.5}}}}}), "invalid easing range: c1"},
        {keys({{{"frame", "0"}, {"value", 0}}}), "[json.exception.type_error.302] type must be number, but is string"},
        {keys({{{"frame", 0}, {"value", true}}}), "[json.exception.type_error.302] type must be number, but is boolean"},
        {keys({{{"value", 0}}}), "[json.exception.out_of_range.403] key 'frame' not found"},
        {json{{"x", 5}}, "[json.exception.type_error.306] cannot use value() with number"},
        {json{{"x", {{"keyframes", {{"a", {{"frame", 0}, {"value", 1}}}}}}}},
         "[json.exception.type_error.302] type must be array, but is object"},
        {json{{"x", {{"keyframes", nullptr}}}}, ""},
        {json{{"x", {{"static", "a"}}}}, "[json.exception.type_error.302] type must be number, but is string"},
    };
    for (const auto& c : cases) EXPECT_EQ(transform_error(c.transform), c.error) << c.transform.dump();
}

}  // namespace
}  // namespace vantrel
