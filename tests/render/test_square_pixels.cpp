// Sources with non-square pixels take the width of their square-pixel picture in the layer.
#include "render/render_core.h"
#include "support/media_fixtures.h"
#include "timeline/timeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vantrel {
namespace {

using nlohmann::json;

// Columns of the middle row that the white layer covers (brighter than mid grey).
int covered_columns(const Image& frame) {
    int n = 0;
    const int y = frame.height / 2;
    for (int x = 0; x < frame.width; ++x) n += frame.pixels[(static_cast<std::size_t>(y) * frame.width + x) * 4] > 128;
    return n;
}

TEST(SourceAspect, LayersFitTheSquarePixelPicture) {
    // DV NTSC: 720x480 with 8:9 pixels is a 640x480 picture; the same turned a quarter is 480x640.
    const std::string dv = test::fixture("layer_aspect_dv.mp4",
                                         "-f lavfi -i color=white:s=720x480:r=25:d=0.2 -vf setsar=8/9 -c:v libx264 -crf 10");
    const std::string turned =
        test::fixture("layer_aspect_dv_rot90.mp4", "-i " + dv + " -c copy -metadata:s:v:0 rotate=90");
    struct Case {
        std::string path;
        int columns;  // 192x108 output: fit = 108/480 gives 144 (720 coded columns would give 162)
    };
    for (const Case& c : {Case{dv, 144}, Case{turned, 81}}) {
        json clip = {{"id", "a"}, {"kind", "video"}, {"start", 0}, {"duration", 5}, {"sourcePath", c.path},
                     {"sourceIn", 0.0}, {"sourceOut", 0.2}};
        json document = {{"timebase", {{"num", 25}, {"den", 1}}},
                         {"duration", 5},
                         {"tracks", json::array({{{"id", "t"}, {"clips", json::array({clip})}}})}};
        RenderCore core(Timeline(document), 192, 108, 2, json::array(), "cpu");
        const Image frame = core.frame(0, json::array());
        EXPECT_NEAR(covered_columns(frame), c.columns, 1) << c.path;
    }
}

}  // namespace
}  // namespace vantrel
