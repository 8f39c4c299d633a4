// Masked clips rendered by the engine over its pipes.
#include "render/mask_raster.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <string>

namespace vantrel::test {
namespace {

using nlohmann::json;

// Source and output are both 64 x 36, so no scaling or letterboxing adds greys that the masks did
// not cause.
std::string white_still() {
    return fixture("masks_white.png", "-f lavfi -i color=c=white:s=64x36,format=rgb24 -frames:v 1");
}

json masked_document(const json& masks) {
    // The clip starts at 0, so a timeline frame number is also the local frame number handed to
    // MaskStack; with a later start, that start would have to be subtracted there.
    const json clip = {{"id", "m"},    {"kind", "image"}, {"start", 0}, {"duration", 30},
                       {"sourcePath", white_still()}, {"masks", masks}};
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", 30},
            {"tracks", json::array({{{"id", "t0"}, {"clips", json::array({clip})}}})}};
}

// A white 64 x 36 picture on the 64 x 36 black frame samples source position (x, y) at
// pixel (x, y); the coverage a gives the grey round(255 a).
void expect_frame(EngineProcess& engine, const json& masks, int f) {
    Reply loaded = engine.request(
        {{"op", "load"}, {"id", 1}, {"document", masked_document(masks)}, {"width", 64}, {"height", 36}});
    ASSERT_TRUE(loaded.ok()) << loaded.answer.dump();
    // An ok answer is not enough, because load also answers ok for a document it does not support,
    // with supported set to false. A failed ASSERT leaves only this helper, so the calling test
    // still goes on to its next mask set.
    ASSERT_EQ(loaded.result()["supported"], true) << loaded.answer.dump();
    Reply reply = engine.request({{"op", "frame"}, {"id", 2}, {"frame", f}});
    ASSERT_TRUE(reply.ok()) << reply.answer.dump();
    ASSERT_EQ(reply.payload.size(), 64u * 36 * 4);
    // The expected coverage comes from MaskStack run in this process with the same masks, size and
    // frame, so the loop holds the engine's pixels against that class and not against hand-worked
    // numbers.
    const MaskStack stack(masks, 64, 36, f);
    int partial = 0;
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Full coverage 1.0 goes in and the masks reduce it; a result of 0.25 must show as
            // round(63.75) = 64.
            const double a = stack.apply(1.0, x, y);
            const int grey = static_cast<int>(std::round(255 * a));
            // Rows are packed at four bytes per pixel: (1, 1) starts at byte (64 + 1) x 4 = 260.
            const std::uint8_t* p = reply.payload.data() + (static_cast<std::size_t>(y) * 64 + x) * 4;
            ASSERT_EQ(p[0], grey) << masks.dump() << " at " << x << "," << y;
            ASSERT_EQ(p[1], grey);
            ASSERT_EQ(p[2], grey);
            ASSERT_EQ(p[3], 255);
            // The condition adds 0 or 1, which counts the pixels that are neither black nor white.
            partial += grey > 0 && grey < 255;
        }
    }
    // The key is looked for anywhere in the JSON text. A feathered set must give at least one
    // in-between grey, since the loop would also pass if both sides ignored the feather.
    if (masks.dump().find("feather") != std::string::npos) {
        EXPECT_GT(partial, 0);
    }
}

TEST(MaskRequests, MaskedClipsMatchTheirCoverage) {
    EngineProcess engine;
    // Central quarter: columns 16..47, rows 9..26 white, everything else black.
    expect_frame(engine, json::array({{{"id", "r"}, {"shape", "rectangle"}, {"width", 0.5}, {"height", 0.5}}}), 0);
    // A feathered rounded rectangle minus an inverted ellipse.
    expect_frame(engine,
                 json::array({{{"id", "r"}, {"shape", "rectangle"}, {"width", 0.8}, {"height", 0.7}, {"rounded", 0.5},
                               {"feather", 0.1}, {"rotation", 10}},
                              {{"id", "e"}, {"shape", "ellipse"}, {"width", 0.2}, {"height", 0.3}, {"inverted", true}}}),
                 0);
    // A keyframed polygon centre, at local frame 15 of a move from x 0.2 to 0.8.
    expect_frame(engine,
                 json::array({{{"id", "p"},
                               {"shape", "polygon"},
                               {"width", 0.4},
                               {"height", 0.6},
                               {"feather", 0.05},
                               {"points", json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 0.3}}, {{"x", 0.4}, {"y", 1}}})},
                               {"keyframes", {{"x", json::array({{{"frame", 0}, {"value", 0.2}}, {{"frame", 30}, {"value", 0.8}}})}}}}}),
                 15);
}

TEST(MaskRequests, DefaultRectangleShowsAllAndInvertedHidesAll) {
    EngineProcess engine;
    // Width and height are left out, so the mask's defaults decide the coverage.
    expect_frame(engine, json::array({{{"id", "r"}, {"shape", "rectangle"}}}), 3);
    expect_frame(engine, json::array({{{"id", "r"}, {"shape", "rectangle"}, {"inverted", true}}}), 3);
}

}  // namespace
}  // namespace vantrel::test
