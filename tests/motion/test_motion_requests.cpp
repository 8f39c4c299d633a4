// Clip motion and captions as the front end sees them: "load" and "frame" over the pipes.

#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vantrel {
namespace {

using nlohmann::json;
using test::EngineProcess;
using test::Reply;

// The generated picture below has this same size, so it fills the frame and the pixel positions
// tested further down can be read directly as picture positions.
constexpr int kWidth = 64;
constexpr int kHeight = 36;

std::string white_png() {
    return test::fixture("motion_white.png", "-f lavfi -i color=c=white:s=64x36,format=rgb24 -frames:v 1");
}

// Wraps one clip in a single track of 30 frames at 30 frames per second, which is one second.
json document(json clip) {
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", 30},
            {"tracks", json::array({{{"id", "v"}, {"clips", json::array({std::move(clip)})}}})}};
}

// The clip spans all 30 frames, so whatever is missing from the picture in frames 0 to 29 is the
// work of the animation.
json image_clip(json animations) {
    return {{"id", "img"}, {"kind", "image"}, {"start", 0}, {"duration", 30},
            {"sourcePath", white_png()}, {"animations", std::move(animations)}};
}

Reply load(EngineProcess& engine, const json& doc) {
    return engine.request({{"op", "load"}, {"id", 1}, {"document", doc}, {"width", kWidth}, {"height", kHeight}});
}

// Red channel of pixel (x, y) of an RGBA frame.
int red(const Reply& frame, int x, int y) {
    // Rows follow each other without padding, four bytes per pixel: (32, 18) is byte (18 * 64 +
    // 32) * 4 = 4736. The checked at() throws on a short payload instead of reading past its end.
    return frame.payload.at((static_cast<std::size_t>(y) * kWidth + x) * 4);
}

// Uses EXPECT because GoogleTest's ASSERT macros only work in functions returning void. A full
// picture is 64 * 36 * 4 = 9216 bytes.
Reply frame(EngineProcess& engine, int index) {
    Reply reply = engine.request({{"op", "frame"}, {"id", 2}, {"frame", index}});
    EXPECT_TRUE(reply.ok()) << reply.answer.dump();
    EXPECT_EQ(reply.payload.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    return reply;
}

TEST(MotionRequests, FadeEntranceOverTheFrames) {
    EngineProcess engine;
    const json fade = {{"preset", "fade"}, {"easing", "linear"}, {"durationFrames", 11}};
    const Reply loaded = load(engine, document(image_clip({{"bypass", false}, {"in", fade}})));
    ASSERT_TRUE(loaded.ok()) << loaded.answer.dump();
    ASSERT_TRUE(loaded.result().at("supported").get<bool>()) << loaded.answer.dump();

    // Eleven frames give ten steps, so progress is frame / 10: 0 at frame 0, 0.5 at frame 5 and 1
    // at frame 10. Half of 255 is 127.5, so either rounding is accepted.
    EXPECT_EQ(red(frame(engine, 0), 32, 18), 0);
    const int half = red(frame(engine, 5), 32, 18);
    EXPECT_GE(half, 127);
    EXPECT_LE(half, 128);
    EXPECT_EQ(red(frame(engine, 10), 32, 18), 255);
    EXPECT_EQ(red(frame(engine, 29), 32, 18), 255);
}

TEST(MotionRequests, SlideMovesThePicture) {
    EngineProcess engine;
    const json slide = {{"preset", "slideRight"}, {"easing", "linear"}, {"durationFrames", 11}};
    ASSERT_TRUE(load(engine, document(image_clip({{"bypass", false}, {"in", slide}}))).ok());
    // Frame 5: shifted right by 0.625 of the width (40 px), half opaque.
    const Reply f = frame(engine, 5);
    // The left edge of the picture is now at column 40. Columns 10 and 36 lie before it and show
    // black, while column 50 lies inside; testing 36, just four pixels short, pins down the
    // distance.
    EXPECT_EQ(red(f, 10, 18), 0);
    EXPECT_EQ(red(f, 36, 18), 0);
    EXPECT_GE(red(f, 50, 18), 127);
    EXPECT_LE(red(f, 50, 18), 128);
}

TEST(MotionRequests, LoadFailures) {
    EngineProcess engine;
    const json bad_motion = {{"preset", "fade"}, {"easing", "linear"}, {"durationFrames", 18001}};
    EXPECT_EQ(load(engine, document(image_clip({{"bypass", false}, {"in", bad_motion}}))).error(),
              "invalid animation duration");
    // This clip lacks "bypass" and also has the bad duration, so the expected message fixes which
    // of the two is reported first.
    EXPECT_EQ(load(engine, document(image_clip({{"in", bad_motion}}))).error(), "invalid animation bypass");

    const json caption = {{"bypass", false},
                          {"timing", "manual"},
                          {"template", {{"mode", "karaoke"}, {"highlightColor", "#FF0000"},
                                        {"activeTextColor", "#FFFFFF"}, {"mutedOpacity", 0.5},
                                        {"motionFrames", 8}, {"strength", 1}}},
                          {"words", json::array({{{"from", 0}, {"to", 2}, {"start", 0}, {"end", 10}},
                                                 {{"from", 3}, {"to", 4}, {"start", 10}, {"end", 20}}})}};
    json text_clip = {{"id", "t"}, {"kind", "text"}, {"start", 0}, {"duration", 30},
                      {"text", {{"text", "hi \xF0\x9F\x98\x80"}}}, {"caption", caption}};
    // Ranges count UTF-16 units with an exclusive end. The emoji takes units 3 and 4, so the word
    // from 3 to 4 cuts its surrogate pair in half. Both words last ten frames, which leaves the
    // split as the only cause.
    const Reply split = load(engine, document(text_clip));
    EXPECT_EQ(split.error(), "caption timing splits a character or has no duration") << split.answer.dump();

    // With the same ranges, units 3 to 4 are now the single letter "y", so the caption is
    // accepted.
    text_clip["text"]["text"] = "hi you";
    const Reply fine = load(engine, document(text_clip));
    EXPECT_TRUE(fine.ok()) << fine.answer.dump();
}

}  // namespace
}  // namespace vantrel
