// Render core construction checks, the GPU route decision and the frame counters.
#include "media/stage_times.h"
#include "render/render_core.h"
#include "timeline/timeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vantrel {
namespace {

using nlohmann::json;

// Puts the clips on a single track of a 10-frame timeline. The members of extra are merged at the
// top level, where one with an existing name, such as duration, replaces the default.
json doc(json clips, json extra = json::object()) {
    json d = {{"timebase", {{"num", 30}, {"den", 1}}},
              {"duration", 10},
              {"tracks", json::array({{{"id", "t"}, {"clips", clips}}})}};
    // update() throws when its argument is not an object, so anything else is skipped.
    if (extra.is_object()) d.update(extra);
    return d;
}

// The source path names no real file. That is fine for construction and for the route decision,
// which do not open it; only a frame that shows the clip fails. Members of extra replace defaults
// of the same name.
json media(const char* id, int start, json extra = json::object()) {
    json clip = {{"id", id}, {"kind", "video"}, {"start", start}, {"duration", 5}, {"sourcePath", "/nonexistent.mkv"}};
    if (extra.is_object()) clip.update(extra);
    return clip;
}

// Returns the message of whatever std::exception the construction throws, or an empty string when
// it succeeds. The Timeline is built inside the try as well, so an error from parsing the document
// is returned in the same way.
std::string construction_error(const json& document, int w, int h, std::size_t sessions, const std::string& renderer) {
    try {
        RenderCore core(Timeline(document), w, h, sessions, json::array(), renderer);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Several rows break more than one rule at once, and the message shows which check comes first:
// dimensions, then the session limit, then the renderer name, then support for the document. The
// first row has a width of 1, 9 sessions and an unknown renderer, yet reports the dimensions.
TEST(RenderCore, ConstructionChecksInTheirOrder) {
    const json plain = doc(json::array());
    const json unsupported = doc(json::array({{{"id", "odd"}, {"kind", "hologram"}, {"start", 0}, {"duration", 1}}}));
    EXPECT_EQ(construction_error(plain, 1, 1000, 9, "metal"), "invalid render dimensions");
    EXPECT_EQ(construction_error(plain, 8192, 4097, 4, "cpu"), "invalid render dimensions");
    // One column too many is refused although 8193 x 2 is a small picture, so the limit is on the
    // side and not just on the pixel count. 8192 x 4096 and 2 x 2 are accepted below.
    EXPECT_EQ(construction_error(plain, 8193, 2, 4, "cpu"), "invalid render dimensions");
    EXPECT_EQ(construction_error(plain, 64, 36, 9, "metal"), "native decoder session limit must be between 1 and 8");
    EXPECT_EQ(construction_error(plain, 64, 36, 0, "cpu"), "native decoder session limit must be between 1 and 8");
    // The renderer name is case-sensitive, and it is judged before the unsupported clip.
    EXPECT_EQ(construction_error(unsupported, 64, 36, 8, "CPU"), "renderer must be \"cpu\" or \"gpu\"");
    // rfind with position 0 returns 0 only when the message starts with this text; what follows
    // the prefix is left open.
    EXPECT_EQ(construction_error(unsupported, 64, 36, 1, "cpu").rfind("Native composition pending: ", 0), 0u);
    EXPECT_EQ(construction_error(plain, 8192, 4096, 1, "gpu"), "");
    EXPECT_EQ(construction_error(plain, 2, 2, 8, "cpu"), "");

    // Asking for "gpu" is accepted but leaves the compositor pointer null, while building a
    // GpuCompositor directly throws.
    RenderCore gpu(Timeline(plain), 64, 36, 4, json::array(), "gpu");
    EXPECT_EQ(gpu.gpu, nullptr);
    EXPECT_FALSE(gpu.alpha);
    // The starting text differs from the expected message, so the comparison below fails if the
    // constructor does not throw.
    std::string message = "(nothing thrown)";
    try {
        GpuCompositor compositor(64, 36);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "GPU compositing is not available on this platform");
}

// Pairs of near neighbours mark the border: ellipse and rectangle masks pass but a polygon does
// not, and brightness and gamma pass but temperature does not. The name of a case is printed when
// its decision differs.
TEST(RenderCore, GpuRouteOnlyForPlainMediaTimelines) {
    struct Case {
        const char* name;
        json document;
        bool expected;
    } cases[] = {
        {"empty", doc(json::array()), true},
        {"plain media with simple masks and grade",
         doc(json::array({media("a", 0, {{"masks", json::array({{{"id", "m1"}, {"shape", "ellipse"}}, {{"id", "m2"}, {"shape", "rectangle"}}})},
                                         {"color", {{"brightness", 0.2}, {"gamma", 1.5}}}})})),
         true},
        {"text clip", doc(json::array({{{"id", "t"}, {"kind", "text"}, {"start", 0}, {"duration", 1}, {"text", {{"text", "x"}}}}})), false},
        {"flipped", doc(json::array({media("a", 0, {{"flipped", true}})})), false},
        {"caption metadata", doc(json::array({media("a", 0, {{"metadata", {{"caption", true}}}})})), false},
        {"temperature", doc(json::array({media("a", 0, {{"color", {{"temperature", 0.1}}}})})), false},
        {"bypassed look", doc(json::array({media("a", 0, {{"colorBypass", true}})})), false},
        {"polygon mask",
         doc(json::array({media("a", 0, {{"masks", json::array({{{"id", "p"}, {"shape", "polygon"},
                                                                  {"points", json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 0}}, {{"x", 0}, {"y", 1}}})}}})}})})),
         false},
        {"global look", doc(json::array({media("a", 0)}), {{"globalLook", {{"color", {{"contrast", 1.2}}}}}}), false},
        {"transition",
         doc(json::array({media("a", 0, {{"transitionOut", {{"kind", "fade"}, {"durationFrames", 2}}}}), media("b", 5)})),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu_can_compose(Timeline(c.document)), c.expected) << c.name;
    }
}

TEST(RenderCore, EmptyFramesAndTheFrameCounter) {
    // The clip covers frames 8 and 9 of a 10-frame timeline, so frames 0 and 7 can be drawn
    // without opening its missing source.
    RenderCore core(Timeline(doc(json::array({media("late", 8)}))), 4, 2, 4, json::array(), "cpu");
    StageTimes& times = stage_times();
    // The counters belong to the process and may already hold frames from earlier tests, so the
    // checks below use differences from this value.
    const std::uint64_t before = times.frames.load();

    const Image black = core.frame(0, json::array());
    EXPECT_EQ(black.width, 4);
    EXPECT_EQ(black.height, 2);
    EXPECT_EQ(black.pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255,
                                                       0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
    // The switch takes effect on the next frame: an empty picture changes from opaque black to 32
    // zero bytes (4 x 2 x 4).
    core.alpha = true;
    EXPECT_EQ(core.frame(7, json::array()).pixels, std::vector<std::uint8_t>(32, 0));
    EXPECT_EQ(times.frames.load(), before + 2);

    // Argument failures are not counted; a draft failure is.
    EXPECT_THROW(core.frame(10, json::array()), std::runtime_error);
    // Drafts have to be a JSON array; an object is refused before the frame counts.
    EXPECT_THROW(core.frame(0, json::object()), std::runtime_error);
    EXPECT_EQ(times.frames.load(), before + 2);
    // This list is well formed but names a clip that does not exist, so the failure comes late
    // enough to be counted.
    EXPECT_THROW(core.frame(0, json::array({{{"clipId", "nobody"}}})), std::runtime_error);
    EXPECT_EQ(times.frames.load(), before + 3);

    // A media clip whose source cannot be opened fails the frame that shows it.
    EXPECT_THROW(core.frame(8, json::array()), std::runtime_error);
    // The 4 x 2 output has even sides, so the negative index is the argument at fault here.
    EXPECT_THROW(core.frame_nv12(-1), std::runtime_error);
}

}  // namespace
}  // namespace vantrel
