// Transitions rendered by the engine over its pipes, frame by frame across a span.
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace vantrel::test {
namespace {

using nlohmann::json;

std::string still(const std::string& name, const std::string& colour) {
    return fixture(name, "-f lavfi -i color=c=" + colour + ":s=64x36,format=rgb24 -frames:v 1");
}

// Two 30-frame clips meeting at frame 30 on one track; the first declares the transition.
json two_clips(const json& transition) {
    const json a = {{"id", "a"},          {"kind", "image"}, {"start", 0}, {"duration", 30},
                    {"sourcePath", still("blend_red.png", "0xFF0000")}, {"transitionOut", transition}};
    const json b = {{"id", "b"}, {"kind", "image"}, {"start", 30}, {"duration", 30},
                    {"sourcePath", still("blend_blue.png", "0x0000FF")}};
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", 60},
            {"tracks", json::array({{{"id", "t0"}, {"clips", json::array({a, b})}}})}};
}

std::array<int, 4> pixel(const Reply& reply, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * 64 + x) * 4;
    return {reply.payload.at(at), reply.payload.at(at + 1), reply.payload.at(at + 2), reply.payload.at(at + 3)};
}

Reply frame(EngineProcess& engine, int f) {
    Reply reply = engine.request({{"op", "frame"}, {"id", f}, {"frame", f}});
    EXPECT_TRUE(reply.ok()) << reply.answer.dump();
    EXPECT_EQ(reply.payload.size(), 64u * 36 * 4);
    return reply;
}

TEST(BlendRequests, CrossDissolveAcrossTheSpan) {
    EngineProcess engine;
    // durationFrames 10 around the cut at 30: frames 25 .. 34, progress (f - 25) / 9.
    Reply loaded = engine.request({{"op", "load"},
                                   {"id", 1},
                                   {"document", two_clips({{"kind", "crossDissolve"}, {"durationFrames", 10}})},
                                   {"width", 64},
                                   {"height", 36}});
    ASSERT_TRUE(loaded.ok()) << loaded.answer.dump();
    ASSERT_EQ(loaded.result()["supported"], true) << loaded.answer.dump();

    EXPECT_EQ(pixel(frame(engine, 24), 10, 10), (std::array<int, 4>{255, 0, 0, 255}));
    for (int f = 25; f < 35; ++f) {
        const double p = (f - 25) / 9.0;
        const int blue = static_cast<int>(std::round(p * 255));
        const int red = static_cast<int>(std::round((1 - p) * 255));
        const Reply reply = frame(engine, f);
        for (auto [x, y] : {std::pair{0, 0}, std::pair{31, 17}, std::pair{63, 35}}) {
            EXPECT_EQ(pixel(reply, x, y), (std::array<int, 4>{red, 0, blue, 255})) << "frame " << f;
        }
    }
    EXPECT_EQ(pixel(frame(engine, 35), 10, 10), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST(BlendRequests, WipeRevealsTheIncomingClipFromTheRight) {
    EngineProcess engine;
    // A 9-frame span around the cut: frames 26 .. 34; "right" reveals from the right edge.
    const json transition = {{"kind", "wipe"}, {"durationFrames", 9}, {"params", {{"direction", "right"}}}};
    Reply loaded = engine.request(
        {{"op", "load"}, {"id", 1}, {"document", two_clips(transition)}, {"width", 64}, {"height", 36}, {"alpha", true}});
    ASSERT_TRUE(loaded.ok()) << loaded.answer.dump();
    for (int f = 26; f < 35; ++f) {
        const double p = (f - 26) / 8.0;
        const Reply reply = frame(engine, f);
        for (int x = 0; x < 64; ++x) {
            const bool incoming = 1 - (x + 0.5) / 64 < p;
            const std::array<int, 4> want = incoming ? std::array<int, 4>{0, 0, 255, 255} : std::array<int, 4>{255, 0, 0, 255};
            ASSERT_EQ(pixel(reply, x, 20), want) << "frame " << f << " column " << x;
        }
    }
}

TEST(BlendRequests, SlideShowsTheBackgroundWhereNeitherClipCovers) {
    EngineProcess engine;
    // A single-sided slide at the start of the only clip: span [0, 8) with no outgoing clip,
    // so the incoming clip slides in over transparent black (alpha output).
    const json clip = {{"id", "b"}, {"kind", "image"}, {"start", 0}, {"duration", 30},
                       {"sourcePath", still("blend_blue.png", "0x0000FF")},
                       {"transitionIn", {{"kind", "slide"}, {"durationFrames", 8}}}};
    const json doc = {{"timebase", {{"num", 30}, {"den", 1}}},
                      {"duration", 30},
                      {"tracks", json::array({{{"id", "t0"}, {"clips", json::array({clip})}}})}};
    Reply loaded =
        engine.request({{"op", "load"}, {"id", 1}, {"document", doc}, {"width", 64}, {"height", 36}, {"alpha", true}});
    ASSERT_TRUE(loaded.ok()) << loaded.answer.dump();
    // Frame 4 of [0, 8): p = 4 / 7, the incoming picture is offset (1 - p) x 64 = 27.43 px.
    const Reply reply = frame(engine, 4);
    EXPECT_EQ(pixel(reply, 10, 5), (std::array<int, 4>{0, 0, 0, 0}));      // not reached yet
    EXPECT_EQ(pixel(reply, 40, 5), (std::array<int, 4>{0, 0, 255, 255}));  // covered
    EXPECT_EQ(pixel(frame(engine, 7), 0, 5), (std::array<int, 4>{0, 0, 255, 255}));
}

}  // namespace
}  // namespace vantrel::test
