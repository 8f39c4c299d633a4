// Frames drawn in reused buffers, frames whose first layer covers the canvas (no blank canvas is
// drawn under it) and NV12 frames converted straight from a picture copied whole: every byte
// equals what the plain route gives, whatever the reused buffer held.
#include "core/parallel_rows.h"
#include "render/render_core.h"
#include "render/yuv_convert.h"
#include "support/media_fixtures.h"
#include "timeline/timeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

std::string source() {
    return test::fixture("frame_buffers.mp4",
                         "-f lavfi -i testsrc2=size=64x36:rate=30:duration=1 -c:v libx264 -preset veryfast "
                         "-pix_fmt yuv420p");
}

json clip(json extra = json::object()) {
    json c = {{"id", "a"}, {"kind", "video"}, {"start", 0}, {"duration", 10}, {"sourcePath", source()},
              {"sourceIn", 0}, {"sourceOut", 1}};
    c.update(extra);
    return c;
}

json document(json clips, json look = nullptr) {
    json d = {{"timebase", {{"num", 30}, {"den", 1}}},
              {"duration", 10},
              {"tracks", json::array({{{"id", "main"}, {"isMain", true}, {"clips", clips}}})}};
    if (!look.is_null()) d["globalLook"] = {{"color", look}};
    return d;
}

std::vector<std::uint8_t> nv12_of(const Image& rgba) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(rgba.width) * rgba.height * 3 / 2);
    Yuv420Planes planes;
    planes.y = out.data();
    planes.y_stride = rgba.width;
    planes.u = out.data() + static_cast<std::size_t>(rgba.width) * rgba.height;
    planes.chroma_stride = rgba.width;
    rgba_to_yuv420(rgba.pixels.data(), rgba.width, rgba.height, YuvMatrix::bt601, planes, 4);
    return out;
}

TEST(FrameBuffers, ReusedBuffersCoveringLayersAndDirectNv12KeepEveryByte) {
    const json title = {{"id", "t"}, {"kind", "title"}, {"start", 0}, {"duration", 10},
                        {"text", {{"text", "Over"}, {"fontSize", 0.3}}}};
    struct Case {
        const char* name;
        json document;
        int width, height;
        bool alpha;
    };
    const std::vector<Case> cases = {
        {"whole copy", document(json::array({clip()})), 64, 36, false},
        {"whole copy with alpha", document(json::array({clip()})), 64, 36, true},
        {"copy under a title", document(json::array({clip(), title})), 64, 36, false},
        {"copy scaled up", document(json::array({clip()})), 96, 54, false},
        {"graded", document(json::array({clip({{"color", {{"contrast", 1.3}}}})})), 64, 36, false},
        {"global look", document(json::array({clip()}), {{"saturation", 0.5}}), 64, 36, false},
        {"moved", document(json::array({clip({{"transform", {{"x", {{"static", 0.1}}}}}})})), 64, 36, true},
        {"blank then copy", document(json::array({clip({{"start", 4}})})), 64, 36, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderCore core(Timeline(c.document), c.width, c.height, 2, json::array(), "cpu");
        core.alpha = c.alpha;
        const std::size_t size = static_cast<std::size_t>(c.width) * c.height * 4;
        for (const std::int64_t f : {0, 3, 5}) {
            SCOPED_TRACE(f);
            const Image plain = core.frame(f, json::array());
            const Image reused = core.frame(f, json::array(), std::vector<std::uint8_t>(size, 0x5A));
            const Image larger = core.frame(f, json::array(), std::vector<std::uint8_t>(size * 2, 0xA5));
            const Image smaller = core.frame(f, json::array(), std::vector<std::uint8_t>(size / 3, 0xC3));
            EXPECT_TRUE(reused.pixels == plain.pixels);
            EXPECT_TRUE(larger.pixels == plain.pixels);
            EXPECT_TRUE(smaller.pixels == plain.pixels);
            // The NV12 frame is the conversion of the RGBA frame (alpha ignored), whichever route it took.
            core.alpha = false;
            const Image opaque = core.frame(f, json::array());
            const std::vector<std::uint8_t> expected = nv12_of(opaque);
            EXPECT_TRUE(core.frame_nv12(f).bytes == expected);
            EXPECT_TRUE(core.frame_nv12(f, std::vector<std::uint8_t>(size, 0x77)).bytes == expected);
            core.alpha = c.alpha;
        }
    }
}


// The first clip's picture converted in row bands goes into the canvas band by band as the bands
// are made (its draw is then left out), and a lone clip's on into NV12. RGBA and NV12 frames
// equal the plain route's (drawn from the pictures as fetched, converted from the RGBA frame)
// for every band count, stepping forward, repeating a frame and jumping back, with layers over
// the copy, and where the picture turns out not to be copied whole (moved, flipped, smaller
// than the frame, under a look, in a transition).
TEST(FrameBuffers, PicturesMadeBandByBandGoStraightIntoTheFrame) {
    const std::string path = test::fixture("frame_buffers_bands.mp4",
                                           "-f lavfi -i testsrc2=size=320x240:rate=30:duration=1,noise=alls=50:allf=t "
                                           "-c:v libx264 -preset veryfast -pix_fmt yuv420p");
    auto video = [&](json extra) {
        json c = {{"id", "a"}, {"kind", "video"}, {"start", 0}, {"duration", 10}, {"sourcePath", path},
                  {"sourceIn", 0}, {"sourceOut", 1}};
        c.update(extra);
        return c;
    };
    const json title = {{"id", "t"}, {"kind", "title"}, {"start", 0}, {"duration", 10},
                        {"text", {{"text", "Over"}, {"fontSize", 0.3}}}};
    json two_tracks = document(json::array({video(json::object())}));
    two_tracks["tracks"].push_back({{"id", "pip"}, {"order", 1},
                                    {"clips", json::array({video({{"id", "p"}, {"metadata", {{"ovScale", 0.45}}}})})}});
    json dissolve = document(json::array(
        {video({{"duration", 5}, {"transitionOut", {{"kind", "crossDissolve"}, {"durationFrames", 4}}}}),
         video({{"id", "b"}, {"start", 5}, {"duration", 5}})}));
    struct Case {
        const char* name;
        json document;
        int width, height;
    };
    const std::vector<Case> cases = {
        {"whole copy", document(json::array({video(json::object())})), 320, 240},
        {"copy under a title", document(json::array({video(json::object()), title})), 320, 240},
        {"copy under a picture-in-picture", two_tracks, 320, 240},
        {"moved", document(json::array({video({{"transform", {{"x", {{"static", 0.1}}}}}})})), 320, 240},
        {"flipped", document(json::array({video({{"flipped", true}})})), 320, 240},
        {"smaller than the frame", document(json::array({video(json::object())})), 640, 480},
        {"graded", document(json::array({video({{"color", {{"contrast", 1.3}}}})})), 320, 240},
        {"cross-dissolve", dissolve, 320, 240},
    };
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            set_row_thread_limit(threads);
            RenderCore rgba_core(Timeline(c.document), c.width, c.height, 2, json::array(), "cpu");
            RenderCore nv12_core(Timeline(c.document), c.width, c.height, 2, json::array(), "cpu");
            for (const std::int64_t f : {0, 1, 2, 2, 5, 7, 3}) {
                SCOPED_TRACE(f);
                // Each core converts the frame's pictures on its first request for the frame; the
                // second request finds them made and takes the plain route.
                const Image frame = rgba_core.frame(f, json::array());
                Image plain;
                rgba_core.compose(rgba_core.fetch(f, json::array()), plain);
                EXPECT_TRUE(frame.pixels == plain.pixels);
                const std::vector<std::uint8_t> nv12 = nv12_core.frame_nv12(f).bytes;
                EXPECT_TRUE(nv12 == nv12_of(nv12_core.frame(f, json::array())));
            }
        }
    }
    set_row_thread_limit(0);
}

}  // namespace
}  // namespace vantrel
