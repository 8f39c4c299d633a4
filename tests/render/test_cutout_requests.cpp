// Background removal rendered by the engine over its pipes.
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace vantrel::test {
namespace {

using nlohmann::json;

// Builds a one-clip timeline of uniform grey 128 whose matte comes from a mask video of the same
// length in frames. The two tests differ only in the metadata they pass in, which selects the raw
// matte, the thresholded cutout or a background mode.
json cutout_document(const json& metadata) {
    const std::string video = fixture("cutout_req_grey.mkv",
                                      "-f lavfi -i \"color=c=0x808080:s=64x36:r=30:d=1,format=rgb24\" -c:v ffv1");
    json meta = {{"cutout", true},
                 {"cutoutMaskPath", fixture("cutout_req_mask.mkv",
                                            "-f lavfi -i \"color=black:s=64x36:r=30:d=0.3,format=rgb24,"
                                            "geq=r='40*N':g=0:b=0\" -c:v png")},
                 {"cutoutMaskTimes", json::array()}};
    // Mask frame k gets source time k / 30. The clip starts at source time 0 on a 30 fps timeline,
    // so timeline frame f picks mask frame f.
    for (int k = 0; k < 9; ++k) meta["cutoutMaskTimes"].push_back(k / 30.0);
    // update() replaces whole top-level keys, so the mask path and times above stay unless the
    // caller names them.
    meta.update(metadata);
    const json clip = {{"id", "c"},           {"kind", "video"},   {"start", 0},   {"duration", 9},
                       {"sourcePath", video}, {"sourceIn", 0.0},   {"sourceOut", 1.0}, {"metadata", meta}};
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", 9},
            {"tracks", json::array({{{"id", "t0"}, {"clips", json::array({clip})}}})}};
}

// Reads one RGBA pixel from a reply. The row length of 64 is fixed here, so the document must be
// loaded at width 64 and the frame requested as RGBA. Pixel (20, 20) starts at byte (20 * 64 + 20)
// * 4 = 5200.
std::array<int, 4> pixel(const Reply& reply, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * 64 + x) * 4;
    return {reply.payload.at(at), reply.payload.at(at + 1), reply.payload.at(at + 2), reply.payload.at(at + 3)};
}

TEST(CutoutRequests, MaskFrameOfEachSourceTimeBecomesTheAlpha) {
    EngineProcess engine;
    Reply loaded = engine.request({{"op", "load"},
                                   {"id", 1},
                                   {"document", cutout_document({{"backgroundRemoval", {{"feather", 0}}}})},
                                   {"width", 64},
                                   {"height", 36},
                                   {"alpha", true}});
    ASSERT_TRUE(loaded.ok()) << loaded.answer.dump();
    ASSERT_EQ(loaded.result()["supported"], true) << loaded.answer.dump();
    // The list ends with a step back from 5 to 4, so the mask has to follow the requested frame
    // and not just advance. The grey stays 128 at each alpha, which means the colour is not
    // premultiplied: frame 1 gives 128 with alpha 40.
    for (int f : {1, 2, 3, 5, 4}) {  // frame f shows mask frame f: red 40 f, the raw matte
        Reply reply = engine.request({{"op", "frame"}, {"id", 2}, {"frame", f}});
        ASSERT_TRUE(reply.ok()) << reply.answer.dump();
        EXPECT_EQ(pixel(reply, 20, 20), (std::array<int, 4>{128, 128, 128, 40 * f})) << f;
    }
    // Frame 0 is checked apart from the loop because a matte of 0 also clears the colour to 0,
    // where the loop expects 128.
    Reply first = engine.request({{"op", "frame"}, {"id", 3}, {"frame", 0}});
    EXPECT_EQ(pixel(first, 20, 20), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(CutoutRequests, SolidBackgroundAndThresholdDraft) {
    EngineProcess engine;
    // Plain cutout with threshold 0.45 (ramp 0.37 .. 0.63) over the opaque black frame.
    Reply loaded = engine.request(
        {{"op", "load"}, {"id", 1}, {"document", cutout_document({{"cutoutFeather", 0}})}, {"width", 64}, {"height", 36}});
    ASSERT_TRUE(loaded.ok()) << loaded.answer.dump();
    // Frame 5: red 200 (0.784), fully kept; frame 2: red 80 (0.314), hidden.
    EXPECT_EQ(pixel(engine.request({{"op", "frame"}, {"id", 2}, {"frame", 5}}), 9, 9), (std::array<int, 4>{128, 128, 128, 255}));
    // This black pixel is the baseline for the draft below, which turns the same frame grey
    // without a new load.
    EXPECT_EQ(pixel(engine.request({{"op", "frame"}, {"id", 3}, {"frame", 2}}), 9, 9), (std::array<int, 4>{0, 0, 0, 255}));
    // A live threshold draft of 0.05 moves the ramp to -0.03 .. 0.23: red 80 is kept.
    Reply drafted = engine.request({{"op", "frame"},
                                    {"id", 4},
                                    {"frame", 2},
                                    {"drafts", json::array({{{"clipId", "c"}, {"cutoutThreshold", 0.05}}})}});
    ASSERT_TRUE(drafted.ok()) << drafted.answer.dump();
    EXPECT_EQ(pixel(drafted, 9, 9), (std::array<int, 4>{128, 128, 128, 255}));

    // "solidColor": the default colour (20, 31, 56) where the matte is 0.
    EngineProcess solid;
    Reply again = solid.request({{"op", "load"},
                                 {"id", 1},
                                 {"document", cutout_document({{"backgroundRemoval", {{"mode", "solidColor"}, {"feather", 0}}}})},
                                 {"width", 64},
                                 {"height", 36}});
    ASSERT_TRUE(again.ok()) << again.answer.dump();
    // Mask frame 0 is red 0, so none of the grey clip remains. Alpha is 255 because this load does
    // not ask for an alpha channel.
    EXPECT_EQ(pixel(solid.request({{"op", "frame"}, {"id", 2}, {"frame", 0}}), 30, 30), (std::array<int, 4>{20, 31, 56, 255}));
}

}  // namespace
}  // namespace vantrel::test
