/*
 * Checks how entrance and exit motions of a clip are validated, fitted into a window of frames and
 * turned into offset, scale, rotation and opacity. A sampled frame is moved by the window start,
 * limited to the window, converted to a presence between 0 and 1 by the easing, and shaped by the
 * preset. The expected numbers follow that path, with linear easing by default so they can be
 * worked out by hand. The last tests merge draft values into a clip's JSON, where the same
 * validation rules apply afterwards.
 */
#include "motion/clip_animations.h"

#include "core/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

// The frame count is JSON so that tests can pass a fraction or a whole number stored as floating
// point. Linear easing makes an entrance's presence simply frame / (frames - 1).
json motion(const std::string& preset, const json& frames, const std::string& easing = "linear") {
    return {{"preset", preset}, {"easing", easing}, {"durationFrames", frames}};
}

// An empty string means the input was accepted. The catch is broad because missing or mistyped
// motion members surface as the JSON library's exceptions.
std::string failure_of(const json& animations, long long duration = 100) {
    try {
        ClipAnimations a(animations, duration);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Compares with a small tolerance for computed values. Where the tests compare with MotionSample{}
// directly, they demand the exact resting state: no offset or rotation, scale 1 and opacity 1.
void expect_sample(const MotionSample& s, double dx, double dy, double scale, double rotation,
                   double opacity) {
    EXPECT_NEAR(s.dx, dx, 1e-9);
    EXPECT_NEAR(s.dy, dy, 1e-9);
    EXPECT_NEAR(s.scale, scale, 1e-9);
    EXPECT_NEAR(s.rotation, rotation, 1e-9);
    EXPECT_NEAR(s.opacity, opacity, 1e-9);
}

// The checks run from the object to bypass, the window and then the motions; inside a motion the
// preset comes before the easing and the frame count.
TEST(ClipAnimations, ValidationMessagesInOrder) {
    const json fade = motion("fade", 10);
    struct Case {
        json animations;
        std::string message;
    };
    // Null is refused and not treated as "no animations". The row with both a zero window and a
    // broken motion reports the window, which pins the order. A count of 2.5 gives the engine's
    // own message, while a boolean or string count gives the library's type error.
    const std::vector<Case> cases = {
        {5, "invalid clip animations"},
        {json::array(), "invalid clip animations"},
        {nullptr, "invalid clip animations"},
        {{{"in", fade}}, "invalid animation bypass"},
        {{{"bypass", 1}, {"in", fade}}, "invalid animation bypass"},
        {{{"bypass", false}, {"windowStart", 2.5}}, "invalid animation window"},
        {{{"bypass", false}, {"windowStart", 2000000001}}, "invalid animation window"},
        {{{"bypass", false}, {"windowStart", "3"}}, "invalid animation window"},
        {{{"bypass", false}, {"windowDuration", 0}}, "invalid animation window"},
        {{{"bypass", false}, {"windowDuration", 2000000001}}, "invalid animation window"},
        {{{"bypass", false}, {"windowDuration", 0}, {"in", 5}}, "invalid animation window"},
        {{{"bypass", false}, {"in", 5}}, "invalid motion specification"},
        {{{"bypass", false}, {"in", fade}, {"out", json::array()}}, "invalid motion specification"},
        {{{"bypass", false}, {"in", motion("wobble", 10)}}, "unsupported animation preset"},
        {{{"bypass", false}, {"in", motion("Fade", 10)}}, "unsupported animation preset"},
        {{{"bypass", false}, {"in", motion("fade", 10, "hold")}}, "unsupported animation curve"},
        {{{"bypass", false}, {"in", motion("fade", 0)}}, "invalid animation duration"},
        {{{"bypass", false}, {"in", motion("fade", 18001)}}, "invalid animation duration"},
        {{{"bypass", false}, {"in", {{"preset", "fade"}, {"easing", "linear"}, {"durationFrames", 2.5}}}},
         "invalid animation duration"},
        // The preset name is checked before "durationFrames" is read.
        {{{"bypass", false}, {"in", {{"preset", "wobble"}, {"easing", "linear"}}}},
         "unsupported animation preset"},
        // JSON library errors for missing or mistyped motion members.
        {{{"bypass", false}, {"in", {{"easing", "linear"}, {"durationFrames", 5}}}},
         "[json.exception.out_of_range.403] key 'preset' not found"},
        {{{"bypass", false}, {"in", {{"preset", "fade"}, {"easing", 1}, {"durationFrames", 5}}}},
         "[json.exception.type_error.302] type must be string, but is number"},
        {{{"bypass", false}, {"in", {{"preset", "fade"}, {"easing", "linear"}}}},
         "[json.exception.out_of_range.403] key 'durationFrames' not found"},
        {{{"bypass", false}, {"in", {{"preset", "fade"}, {"easing", "linear"}, {"durationFrames", true}}}},
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {{{"bypass", false}, {"in", {{"preset", "fade"}, {"easing", "linear"}, {"durationFrames", "5"}}}},
         "[json.exception.type_error.302] type must be number, but is string"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of(c.animations), c.message) << c.animations.dump();
    }
}

// Holds the inclusive limits and the forms that are valid yet change nothing.
TEST(ClipAnimations, AcceptedLimitsAndInactiveForms) {
    // Uses the outermost accepted values: a window start of -2000000000, a window of 2000000000
    // frames, and motions of 18000 frames and 1 frame.
    EXPECT_EQ(failure_of({{"bypass", false}, {"windowStart", -2000000000}, {"windowDuration", 2000000000},
                          {"in", motion("fade", 18000)}, {"out", motion("fade", 1)}}),
              "");
    // Whole numbers stored as floating point count as integers, in contrast to 2.5 in the rejected
    // rows.
    EXPECT_EQ(failure_of({{"bypass", false}, {"windowStart", 4.0}, {"in", motion("fade", 3.0)}}), "");

    // An empty object needs no "bypass" member, though an object holding a motion does. The window
    // then falls back to start 0 and the duration given to the constructor.
    const ClipAnimations empty(json::object(), 40);
    EXPECT_FALSE(empty.active());
    EXPECT_EQ(empty.window_start(), 0);
    EXPECT_EQ(empty.window_duration(), 40);
    EXPECT_EQ(empty.in_frames(), 0);

    const ClipAnimations bypassed({{"bypass", true}, {"in", motion("slideLeft", 10)}}, 40);
    EXPECT_FALSE(bypassed.active());
    // Without bypass, slideLeft would be shifted by -1.25 and invisible on this frame.
    EXPECT_EQ(bypassed.sample(0), MotionSample{});

    EXPECT_FALSE(ClipAnimations({{"bypass", false}}, 40).active());
}

// When both motions together exceed the window, they share it in proportion to their requested
// lengths, and the exit takes whatever the entrance leaves.
TEST(ClipAnimations, MotionsAreFittedIntoShortWindows) {
    struct Case {
        int window, in, out, fitted_in, fitted_out;
    };
    // For {3, 1, 17} the share is 3 * 1 / 18, about 0.17, which rounds to 0 and is raised to 1,
    // leaving 2 for the exit. For {2, 17, 1} it is about 1.89, which rounds to 2 and is cut to 1
    // so the exit keeps a frame. A motion without a partner is just limited to the window, as in
    // {5, 8, 0}.
    const std::vector<Case> cases = {
        {10, 8, 6, 6, 4},    // round(10 * 8 / 14) = 6
        {14, 8, 6, 8, 6},    // fits: unchanged
        {1, 8, 6, 1, 0},     // a 1-frame window keeps the entrance only
        {5, 3, 3, 3, 2},     // 2.5 rounds away from zero
        {3, 1, 17, 1, 2},    // at least one entrance frame
        {2, 17, 1, 1, 1},    // at most window - 1 entrance frames
        {5, 8, 0, 5, 0},
        {5, 0, 8, 0, 5},
    };
    for (const Case& c : cases) {
        json animations = {{"bypass", false}, {"windowDuration", c.window}};
        // Zero in the table means the motion is absent. It cannot be passed as a count, because a
        // duration of 0 fails validation.
        if (c.in > 0) animations["in"] = motion("fade", c.in);
        if (c.out > 0) animations["out"] = motion("fade", c.out);
        // The clip duration of 1000 is far above each window in the table, so the fitted lengths
        // can come just from windowDuration.
        const ClipAnimations a(animations, 1000);
        EXPECT_EQ(a.in_frames(), c.fitted_in) << animations.dump();
        EXPECT_EQ(a.out_frames(), c.fitted_out) << animations.dump();
        EXPECT_TRUE(a.active());
    }
    // The default window is the clip's duration.
    const ClipAnimations a({{"bypass", false}, {"in", motion("fade", 8)}, {"out", motion("fade", 6)}}, 10);
    EXPECT_EQ(a.in_frames(), 6);
    EXPECT_EQ(a.out_frames(), 4);
}

// Eleven frames make the presence frame / 10, so frame 5 is exactly halfway: half the offset is
// left and the opacity is 0.5.
TEST(ClipAnimations, SlideLeftEntrance) {
    const ClipAnimations a({{"bypass", false}, {"in", motion("slideLeft", 11)}}, 60);
    expect_sample(a.sample(0), -1.25, 0, 1, 0, 0);
    expect_sample(a.sample(5), -0.625, 0, 1, 0, 0.5);
    // Exact equality matters here: the finished entrance must leave no rounding residue in the
    // sample.
    EXPECT_EQ(a.sample(10), MotionSample{});
    EXPECT_EQ(a.sample(59), MotionSample{});
    // Frames before the clip clamp to its first window frame.
    expect_sample(a.sample(-3), -1.25, 0, 1, 0, 0);
}

// The exit fills frames 20 to 29 of the 30-frame window, and its presence is (29 - frame) / 9.
TEST(ClipAnimations, ExitEndsOnTheLastWindowFrame) {
    const ClipAnimations a({{"bypass", false}, {"out", motion("fade", 10)}}, 30);
    EXPECT_EQ(a.sample(19).opacity, 1.0);
    EXPECT_EQ(a.sample(20).opacity, 1.0);  // window duration - n: still fully present
    // Four ninths of the presence remain at frame 25, written here as 1 - 5/9.
    EXPECT_NEAR(a.sample(25).opacity, 1.0 - 5.0 / 9.0, 1e-12);
    EXPECT_EQ(a.sample(29).opacity, 0.0);
    // Frames past the window hold the last state, so the clip stays invisible and does not
    // reappear.
    EXPECT_EQ(a.sample(500).opacity, 0.0);

    // A one-frame exit has no room for a transition. Frame 28 is fully at rest and frame 29 is
    // already fully gone.
    const ClipAnimations one({{"bypass", false}, {"out", motion("slideDown", 1)}}, 30);
    EXPECT_EQ(one.sample(28), MotionSample{});
    expect_sample(one.sample(29), 0, 1.25, 1, 0, 0);
}

// Motions belong to the window and not to the clip, so the clip may show just a slice of them.
TEST(ClipAnimations, WindowStartPlacesTheClipInsideALongerWindow) {
    // A clip cut from frame 30 of a longer clip: its entrance is already over.
    const ClipAnimations late({{"bypass", false}, {"windowStart", 30}, {"windowDuration", 200},
                               {"in", motion("zoomIn", 20)}, {"out", motion("fade", 20)}},
                              50);
    // Frame 0 maps to window frame 30, past the 20-frame entrance.
    EXPECT_EQ(late.sample(0), MotionSample{});
    // The exit still ends on the last frame of the window, not of the clip.
    EXPECT_EQ(late.sample(49), MotionSample{});
    // 169 + 30 = 199 is the window's last frame. It lies beyond the clip's 50 frames, which shows
    // that sampling is limited by the window and not by the clip duration.
    EXPECT_EQ(late.sample(169).opacity, 0.0);

    const ClipAnimations early({{"bypass", false}, {"windowStart", 5}, {"in", motion("fade", 11)}}, 50);
    // Frame 0 maps to window frame 5 of an 11-frame entrance, so the presence is 5 / 10.
    EXPECT_NEAR(early.sample(0).opacity, 0.5, 1e-12);
}

// A fade's opacity equals the eased presence, so it exposes the curve directly.
TEST(ClipAnimations, EasingCurves) {
    struct Case {
        std::string easing;
        double frame, opacity;
    };
    // With x = frame / 10, easeIn is x * x and easeOut is 1 - (1 - x) * (1 - x). easeInOut joins
    // two halves: 2 * 0.25 * 0.25 = 0.125 at x = 0.25 and 1 - 2 * 0.25 * 0.25 = 0.875 at x = 0.75.
    const std::vector<Case> cases = {
        {"linear", 2.5, 0.25}, {"easeIn", 5, 0.25},     {"easeOut", 5, 0.75},
        {"easeInOut", 2.5, 0.125}, {"easeInOut", 5, 0.5}, {"easeInOut", 7.5, 0.875},
    };
    for (const Case& c : cases) {
        const ClipAnimations a({{"bypass", false}, {"in", motion("fade", 11, c.easing)}}, 60);
        EXPECT_NEAR(a.sample(c.frame).opacity, c.opacity, 1e-12) << c.easing << " " << c.frame;
    }
}

// Pins both ends of each listed preset: invisible and displaced in its own way at presence 0, and
// identical for all of them at presence 1.
TEST(ClipAnimations, EveryPresetAtTheStartAndEndOfItsEntrance) {
    struct Case {
        std::string preset;
        MotionSample start;  // presence 0
    };
    // The values are offset x, offset y, scale, rotation and opacity. Fade and shake start in the
    // resting position and differ from it just in opacity; the shake's sine is zero there.
    const std::vector<Case> cases = {
        {"fade", {0, 0, 1, 0, 0}},        {"slideLeft", {-1.25, 0, 1, 0, 0}},
        {"slideRight", {1.25, 0, 1, 0, 0}}, {"slideUp", {0, -1.25, 1, 0, 0}},
        {"slideDown", {0, 1.25, 1, 0, 0}},  {"zoomIn", {0, 0, 0.01, 0, 0}},
        {"zoomOut", {0, 0, 1.8, 0, 0}},     {"pop", {0, 0, 0.35, 0, 0}},
        {"bounce", {0, 0.7, 0.9, 0, 0}},    {"drop", {0, -0.7, 0.9, 0, 0}},
        {"spin", {0, 0, 0.4, -180, 0}},     {"whirl", {0, 0, 0.01, -360, 0}},
        {"rise", {0, 0.3, 1, 0, 0}},        {"sink", {0, -0.3, 1, 0, 0}},
        {"swing", {0, 0, 1, 30, 0}},        {"shake", {0, 0, 1, 0, 0}},
        {"pulse", {0, 0, 0.6, 0, 0}},       {"swoop", {-0.6, 0.35, 1, -12, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        const ClipAnimations a({{"bypass", false}, {"in", motion(c.preset, 9)}}, 60);
        expect_sample(a.sample(0), c.start.dx, c.start.dy, c.start.scale, c.start.rotation,
                      c.start.opacity);
        // Frame 8 is the last of nine, so the presence is 1 and the preset must leave no trace.
        expect_sample(a.sample(8), 0, 0, 1, 0, 1);
    }
}

// The end points cannot reveal a wrong curve in between, so these cases compute the formulas
// partway through.
TEST(ClipAnimations, PresetCurvesMidway) {
    // Presence 0.25 (frame 2 of a 9-frame linear entrance): r = 0.75.
    const auto at_quarter = [](const std::string& preset) {
        // Frame 2 of a 9-frame entrance gives 2 / 8 = 0.25.
        return ClipAnimations({{"bypass", false}, {"in", motion(preset, 9)}}, 60).sample(2);
    };
    // Bounce-out at 0.25: 7.5625 * 0.0625.
    expect_sample(at_quarter("bounce"), 0, 0.7 * (1 - 7.5625 * 0.0625), 0.925, 0, 0.25);
    // Second bounce branch at 0.5: 7.5625 (0.5 - 1.5/2.75)^2 + 0.75.
    const double b = 7.5625 * (0.5 - 1.5 / 2.75) * (0.5 - 1.5 / 2.75) + 0.75;
    expect_sample(ClipAnimations({{"bypass", false}, {"in", motion("drop", 9)}}, 60).sample(4), 0,
                  -0.7 * (1 - b), 0.95, 0, 0.5);
    // Shake fades in three times faster and wiggles with sin(8 pi a) = sin(2 pi) = 0.
    expect_sample(at_quarter("shake"), 0.0, 0, 1, 0, 0.75);
    // The swing's amplitude fades with r while the cosine turns it. At presence 0 this gives the
    // full 30 degrees of the start table; here it is about -15.9, on the other side.
    expect_sample(at_quarter("swing"), 0, 0, 1, 30 * 0.75 * std::cos(3 * M_PI * 0.25), 0.25);
    // The scale rises from 0.6 to 1 in a straight line, giving 0.7 here, plus a sine bump that
    // vanishes at both ends.
    expect_sample(at_quarter("pulse"), 0, 0, 0.7 + 0.25 * std::sin(M_PI * 0.25), 0, 0.25);
    // The overshoot curve uses presence minus one, -0.75, cubed and squared. It gives about 0.817,
    // so the scale is about 0.881.
    expect_sample(at_quarter("pop"), 0, 0,
                  0.35 + 0.65 * (1 + 2.70158 * -0.421875 + 1.70158 * 0.5625), 0, 0.25);
}

// Covers windows so short that entrance and exit meet without a pause between them.
TEST(ClipAnimations, EntranceAndExitCombine) {
    // A 3-frame window with a 2-frame spin entrance and a 1-frame slide exit: the last frame
    // has a finished entrance and a finished exit.
    const ClipAnimations a({{"bypass", false}, {"in", motion("spin", 2)}, {"out", motion("slideUp", 2)}}, 3);
    // Both motions ask for 2 frames: 3 * 2 / 4 = 1.5 rounds to 2, leaving 1 for the exit. The
    // check is fatal because the samples below make sense just for this split.
    ASSERT_EQ(a.in_frames(), 2);
    ASSERT_EQ(a.out_frames(), 1);
    expect_sample(a.sample(0), 0, 0, 0.4, -180, 0);
    EXPECT_EQ(a.sample(1), MotionSample{});
    expect_sample(a.sample(2), 0, -1.25, 1, 0, 0);

    // A 2-frame window shared by a 1-frame entrance and a 1-frame exit.
    const ClipAnimations b({{"bypass", false}, {"windowDuration", 2}, {"in", motion("zoomOut", 5)},
                            {"out", motion("rise", 5)}},
                           2);
    ASSERT_EQ(b.in_frames(), 1);
    ASSERT_EQ(b.out_frames(), 1);
    // A one-frame entrance is complete at once, so the 1.8 starting scale of zoomOut never
    // appears.
    EXPECT_EQ(b.sample(0), MotionSample{});
    expect_sample(b.sample(1), 0, 0.3, 1, 0, 0);
}

// A draft changes the clip's JSON in place. Window keys are created where needed, whereas frame
// counts go into a motion that already exists.
TEST(AnimationDraft, MergesAndValidates) {
    json clip = {{"duration", 50}};
    apply_animation_draft(clip, {{"animationWindowStart", 5}, {"animationWindowDuration", 80}, {"other", 1}});
    // The clip had no animations, so the object is created with bypass set to false, which
    // validation requires. The unrelated key "other" leaves no trace.
    EXPECT_EQ(clip["animations"], json({{"bypass", false}, {"windowStart", 5}, {"windowDuration", 80}}));

    clip = {{"duration", 50},
            {"animations", {{"bypass", false}, {"in", motion("fade", 10)}, {"out", motion("fade", 10)}}}};
    // Just the frame counts are replaced; each key goes to the motion on its own side.
    apply_animation_draft(clip, {{"animationInFrames", 12}, {"animationOutFrames", 3}});
    EXPECT_EQ(clip["animations"]["in"]["durationFrames"], 12);
    EXPECT_EQ(clip["animations"]["out"]["durationFrames"], 3);
}

// A draft is refused either because its target motion is missing or because the merged result
// breaks the rules tested above.
TEST(AnimationDraft, Failures) {
    struct Case {
        json clip;
        json draft;
        std::string message;
    };
    const json with_in = {{"duration", 50}, {"animations", {{"bypass", false}, {"in", motion("fade", 10)}}}};
    // The first two rows lack the motion the draft refers to: one clip has an entrance but no
    // exit, the other has no animations at all. The later rows reach the ordinary validation
    // messages.
    const std::vector<Case> cases = {
        {with_in, {{"animationOutFrames", 5}}, "motion draft has no animation"},
        {{{"duration", 50}}, {{"animationInFrames", 5}}, "motion draft has no animation"},
        {with_in, {{"animationInFrames", 18001}}, "invalid animation duration"},
        {with_in, {{"animationInFrames", 4.5}}, "invalid animation duration"},
        {with_in, {{"animationWindowDuration", 0}}, "invalid animation window"},
        {with_in, {{"animationWindowStart", 0.5}}, "invalid animation window"},
        // Every key is merged before validation, which checks the window before the motions.
        {with_in, {{"animationWindowStart", 0.5}, {"animationInFrames", 0}}, "invalid animation window"},
        {{{"duration", 50}, {"animations", {{"bypass", false}, {"in", 3}}}}, {{"animationInFrames", 5}},
         "invalid motion specification"},
        {{{"duration", 50}, {"animations", 7}}, {{"animationWindowStart", 5}}, "invalid clip animations"},
    };
    // Copied by value because the call modifies the clip and the table is const.
    for (Case c : cases) {
        std::string message;
        try {
            apply_animation_draft(c.clip, c.draft);
        } catch (const EngineError& e) {
            // Just EngineError is caught here, so an exception from the JSON library would escape
            // and fail the test.
            message = e.what();
        }
        // The message stays empty if nothing was thrown, which fails the comparison. The dumped
        // clip is the state after the call, not the table's input.
        EXPECT_EQ(message, c.message) << c.clip.dump() << " " << c.draft.dump();
    }
}

}  // namespace
}  // namespace vantrel
