// Live-edit drafts on "frame" over the pipes: each member is merged where it belongs, checked
// before anything is drawn, and leaves no trace on the loaded document.
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;

// Left half red, right half blue, so that placement, crop and scale all show.
std::string halves() {
    // The two 32 x 36 halves join into a 64 x 36 picture, the same size as the output that load()
    // asks for.
    return fixture("drafts_halves.png",
                   "-f lavfi -i color=red:s=32x36,format=rgb24 -f lavfi -i color=blue:s=32x36,format=rgb24 "
                   "-filter_complex \"[0][1]hstack\" -frames:v 1");
}

// The clip that most drafts edit. It carries a filter and a 10-frame fade-in because drafts of
// filterStrength and animationInFrames are refused on a clip without them. It has no transform,
// crop, color, metadata or masks, so drafts of those have to create the member.
json base_clip() {
    return {{"id", "a"},
            {"kind", "image"},
            {"start", 0},
            {"duration", 30},
            {"sourcePath", halves()},
            {"filter", {{"id", "mono"}, {"name", "Nearly mono"}, {"strength", 1},
                        {"color", {{"brightness", 0}, {"contrast", 1}, {"saturation", 0.2}, {"temperature", 0},
                                   {"tint", 0}, {"hue", 0}, {"exposure", 0}, {"highlights", 0}, {"shadows", 0},
                                   {"lift", 0}, {"gamma", 1}, {"gain", 1}}}}},
            {"animations", {{"bypass", false}, {"in", {{"preset", "fade"}, {"easing", "linear"}, {"durationFrames", 10}}}}}};
}

// Has text but neither filter nor animations, which the failure cases rely on to provoke "has no
// filter" and "has no animation".
json title_clip() {
    return {{"id", "t"}, {"kind", "title"}, {"start", 0}, {"duration", 30},
            {"text", {{"text", "H"}, {"fontSize", 0.3}, {"color", "#ffffff"}}}};
}

// Puts the clip under test below a title track and adds a hidden track holding "ghost". That clip
// is in the document, yet a draft naming it must be refused like an unknown id.
json document(const json& clip, const json& title = title_clip()) {
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", 30},
            {"tracks", json::array({{{"id", "v"}, {"clips", json::array({clip})}},
                                    {{"id", "titles"}, {"order", 1}, {"clips", json::array({title})}},
                                    {{"id", "h"}, {"hidden", true},
                                     {"clips", json::array({{{"id", "ghost"}, {"kind", "image"}, {"start", 0},
                                                             {"duration", 30}, {"sourcePath", halves()}}})}}})}};
}

// Replaces the engine's current document. A failed ASSERT here leaves only this helper, not the
// test that called it, so the test goes on with whatever the engine then holds.
void load(EngineProcess& engine, const json& doc) {
    const Reply reply = engine.request({{"op", "load"}, {"width", 64}, {"height", 36}, {"document", doc}});
    ASSERT_TRUE(reply.ok()) << reply.answer.dump();
    ASSERT_TRUE(reply.result().at("supported").get<bool>()) << reply.answer.dump();
}

// Leaves "drafts" out of the request entirely when none are given, instead of sending null. The
// reply is returned unchecked because the failure test needs to look at refused requests too.
Reply frame(EngineProcess& engine, int f, const json& drafts = nullptr, const char* format = "rgba") {
    json request = {{"op", "frame"}, {"frame", f}, {"format", format}};
    if (!drafts.is_null()) request["drafts"] = drafts;
    return engine.request(request);
}

// A draft renders exactly what a document with the merged member renders.
TEST(Drafts, EachMemberLandsWhereTheDocumentWouldHoldIt) {
    struct Case {
        json draft;
        std::string target;  // JSON pointer into the clip (or "/title..." for the title clip)
        json value;
    };
    // Each row pairs a draft with the member a saved document would hold. Transform drafts land as
    // {"static": value}, crop and colour drafts lose their prefix (cropLeft becomes "left"), and
    // the ov members keep their names under metadata.
    const std::vector<Case> cases = {
        {{{"x", 0.25}}, "/transform/x", {{"static", 0.25}}},
        {{{"y", -0.2}}, "/transform/y", {{"static", -0.2}}},
        {{{"scale", 0.5}}, "/transform/scale", {{"static", 0.5}}},
        {{{"rotation", 30}}, "/transform/rotation", {{"static", 30}}},
        {{{"opacity", 0.4}}, "/transform/opacity", {{"static", 0.4}}},
        {{{"ovScale", 0.5}}, "/metadata/ovScale", 0.5},
        {{{"ovX", 0.3}, {"ovScale", 0.5}}, "/metadata", {{"ovX", 0.3}, {"ovScale", 0.5}}},
        {{{"ovY", 0.4}, {"ovScale", 0.4}}, "/metadata", {{"ovY", 0.4}, {"ovScale", 0.4}}},
        {{{"cropLeft", 0.25}}, "/crop", {{"left", 0.25}}},
        {{{"cropTop", 0.2}, {"cropBottom", 0.3}}, "/crop", {{"top", 0.2}, {"bottom", 0.3}}},
        {{{"cropRight", 0.5}}, "/crop", {{"right", 0.5}}},
        {{{"colorBrightness", 0.2}}, "/color", {{"brightness", 0.2}}},
        {{{"colorExposure", -0.5}, {"colorHue", 90}}, "/color", {{"exposure", -0.5}, {"hue", 90}}},
        {{{"filterStrength", 0.5}}, "/filter/strength", 0.5},
        {{{"masks", json::array({{{"id", "m"}, {"shape", "ellipse"}, {"width", 0.6}, {"height", 0.6}}})}},
         "/masks",
         json::array({{{"id", "m"}, {"shape", "ellipse"}, {"width", 0.6}, {"height", 0.6}}})},
        {{{"animationInFrames", 20}}, "/animations/in/durationFrames", 20},
    };
    EngineProcess engine;
    for (const Case& c : cases) {
        json draft = c.draft;
        // The clip id is added here so that the table rows hold only the members being tested.
        draft["clipId"] = "a";
        json edited = base_clip();
        // These three objects are set whole by key, which loses nothing because the base clip has
        // none of them.
        if (c.target == "/metadata" || c.target == "/crop" || c.target == "/color") {
            edited[c.target.substr(1)] = c.value;
        } else {
            // Assigning through a JSON pointer creates missing parents: "/transform/x" on the base
            // clip first makes "transform". Existing siblings survive, so "/filter/strength" keeps
            // the filter's colour values.
            edited[json::json_pointer(c.target)] = c.value;
        }
        // With the base fade-in of 10 frames, frame 4 is inside the fade and frame 15 is past it.
        // The draft of 20 frames puts both inside, so the two frames see different effects of the
        // same draft.
        for (int f : {4, 15}) {
            load(engine, document(edited));
            const Reply expected = frame(engine, f);
            ASSERT_TRUE(expected.ok()) << expected.answer.dump();
            // The unedited document must be loaded again before the draft is sent. Otherwise the
            // draft would be merged into a clip that already holds the value, and the comparison
            // would prove nothing.
            load(engine, document(base_clip()));
            const Reply plain = frame(engine, f);
            const Reply drafted = frame(engine, f, json::array({draft}));
            ASSERT_TRUE(drafted.ok()) << draft.dump() << " " << drafted.answer.dump();
            EXPECT_EQ(drafted.payload, expected.payload) << draft.dump() << " at frame " << f;
            // No trace: the loaded document renders as before.
            EXPECT_EQ(frame(engine, f).payload, plain.payload) << draft.dump();
        }
    }
}

// Covers what the table above cannot express: a draft on the title clip, drafts on the
// document-wide look through the reserved id "$global-color", and drafts that build on each other.
TEST(Drafts, FontSizeAndGlobalColourAndPositionDeltas) {
    EngineProcess engine;
    json bigger = title_clip();
    bigger["text"]["fontSize"] = 0.6;
    load(engine, document(base_clip(), bigger));
    const Reply expected_title = frame(engine, 15);

    json graded = document(base_clip());
    // The reference holds both colour members in one object, while the request below sends them as
    // two drafts with the same id. They match only if the second draft adds to the first instead
    // of replacing it.
    graded["globalLook"] = {{"color", {{"exposure", 0.3}, {"contrast", 1.2}}}};
    load(engine, graded);
    const Reply expected_global = frame(engine, 15);

    load(engine, document(base_clip()));
    EXPECT_EQ(frame(engine, 15, json::array({{{"clipId", "t"}, {"fontSize", 0.6}}})).payload, expected_title.payload);
    EXPECT_EQ(frame(engine, 15, json::array({{{"clipId", "$global-color"}, {"colorExposure", 0.3}},
                                              {{"clipId", "$global-color"}, {"colorContrast", 1.2}}}))
                  .payload,
              expected_global.payload);
    // Two drafts for one clip apply in order: x, then a delta from it.
    json moved = base_clip();
    // The expected position is 0.1 + 0.2 = 0.3. A delta taken from the loaded clip instead of from
    // the first draft would end at 0.2.
    moved["transform"] = {{"x", {{"static", 0.3}}}};
    // Rendered before the next load, while the unmoved base clip is still the loaded document.
    const Reply two = frame(engine, 15, json::array({{{"clipId", "a"}, {"x", 0.1}}, {{"clipId", "a"}, {"dx", 0.2}}}));
    load(engine, document(moved));
    EXPECT_EQ(two.payload, frame(engine, 15).payload);
}

TEST(Drafts, EmptyClipIdMatchesAClipWithoutId) {
    EngineProcess engine;
    json anonymous = base_clip();
    // The title and the hidden clip keep their ids, so this is the one clip in the document that
    // an empty clipId can match.
    anonymous.erase("id");
    json faded = anonymous;
    faded["transform"] = {{"opacity", {{"static", 0.5}}}};
    load(engine, document(faded));
    const Reply expected = frame(engine, 15);
    load(engine, document(anonymous));
    const Reply drafted = frame(engine, 15, json::array({{{"clipId", ""}, {"opacity", 0.5}}}));
    ASSERT_TRUE(drafted.ok()) << drafted.answer.dump();
    EXPECT_EQ(drafted.payload, expected.payload);
}

TEST(Drafts, EveryFailureComesBeforeAnythingIsDrawn) {
    EngineProcess engine;
    load(engine, document(base_clip()));
    struct Bad {
        json drafts;
        std::string error;
    };
    // A valid draft placed ahead of a bad one in some rows, to show that one bad entry fails the
    // whole request and the good one is not drawn on its own.
    const json good = {{"clipId", "a"}, {"x", 0.1}};
    // Each row expects one exact message, so the order of checks matters. The 17 empty objects get
    // the same error as a non-array, which shows the list is judged before its entries. Giving y
    // and dy in a single draft is ambiguous, whereas x and dx in two successive drafts are
    // accepted by the test above.
    const std::vector<Bad> cases = {
        {json::object(), "invalid native visual drafts"},
        {json::array({json::object(), json::object(), json::object(), json::object(), json::object(), json::object(),
                      json::object(), json::object(), json::object(), json::object(), json::object(), json::object(),
                      json::object(), json::object(), json::object(), json::object(), json::object()}),
         "invalid native visual drafts"},
        {json::array({5}), "invalid draft clip id"},
        {json::array({{{"x", 1}}}), "invalid draft clip id"},
        {json::array({good, {{"clipId", "nobody"}, {"x", 1}}}), "draft clip is not in the loaded timeline"},
        {json::array({{{"clipId", "ghost"}, {"x", 1}}}), "draft clip is not in the loaded timeline"},
        {json::array({good, {{"clipId", "a"}, {"y", 1}, {"dy", 1}}}), "ambiguous draft position"},
        {json::array({{{"clipId", "$global-color"}, {"colorExposure", 0.1}, {"opacity", 1}}}),
         "unsupported whole video draft property"},
        {json::array({{{"clipId", "a"}, {"blur", 1}}}), "unsupported draft property"},
        {json::array({{{"clipId", "a"}, {"colorTint", "warm"}}}), "invalid color draft number"},
        {json::array({{{"clipId", "a"}, {"animationOutFrames", nullptr}}}), "invalid animation draft number"},
        {json::array({{{"clipId", "a"}, {"ovX", true}}}), "invalid draft number"},
        {json::array({{{"clipId", "a"}, {"dx", 36000.5}}}), "draft number out of range"},
        {json::array({{{"clipId", "a"}, {"opacity", 1.01}}}), "draft property out of range"},
        {json::array({{{"clipId", "a"}, {"scale", 100.5}}}), "draft property out of range"},
        {json::array({{{"clipId", "a"}, {"fontSize", 1}}}), "draft property out of range"},
        {json::array({{{"clipId", "t"}, {"fontSize", 4.5}}}), "draft property out of range"},
        {json::array({{{"clipId", "a"}, {"ovScale", 0}}}), "overlay draft out of range"},
        {json::array({{{"clipId", "a"}, {"cropBottom", -0.1}}}), "overlay draft out of range"},
        {json::array({{{"clipId", "a"}, {"cutoutThreshold", 0.01}}}), "cutout draft out of range"},
        {json::array({{{"clipId", "a"}, {"cutoutFeather", 9}}}), "cutout draft out of range"},
        {json::array({{{"clipId", "t"}, {"filterStrength", 0.5}}}), "filter strength draft has no filter"},
        {json::array({{{"clipId", "t"}, {"animationInFrames", 5}}}), "motion draft has no animation"},
        {json::array({{{"clipId", "a"}, {"masks", json::array({{{"id", "m"}, {"shape", "star"}}})}}}), "invalid mask shape"},
    };
    for (const Bad& c : cases) {
        const Reply reply = frame(engine, 3, c.drafts);
        EXPECT_FALSE(reply.ok()) << c.drafts.dump();
        EXPECT_EQ(reply.error(), c.error) << c.drafts.dump();
        // A refused request announces no payload bytes, so no picture follows the error.
        EXPECT_EQ(reply.answer.at("bytes"), 0);
    }
    // A draft for a clip that is not visible at the frame is checked but changes nothing.
    const Reply plain = frame(engine, 3);
    json late = base_clip();
    // The clip now covers frames 20 to 29, so frame 3 lies before it. Its id is still in the
    // loaded timeline, so the draft is accepted, unlike one for an unknown id.
    late["start"] = 20;
    late["duration"] = 10;
    load(engine, document(late));
    const Reply before_start = frame(engine, 3);
    EXPECT_EQ(frame(engine, 3, json::array({{{"clipId", "a"}, {"opacity", 0.2}}})).payload, before_start.payload);
    (void)plain;
}

TEST(Drafts, Nv12FramesIgnoreDrafts) {
    EngineProcess engine;
    load(engine, document(base_clip()));
    const Reply plain = frame(engine, 15, nullptr, "nv12");
    ASSERT_TRUE(plain.ok()) << plain.answer.dump();
    // The second draft names a clip that does not exist, which fails an RGBA request. Success here
    // shows that the nv12 path does not even check the drafts.
    const Reply drafted = frame(engine, 15, json::array({{{"clipId", "a"}, {"x", 0.5}}, {{"clipId", "nobody"}}}), "nv12");
    ASSERT_TRUE(drafted.ok()) << drafted.answer.dump();
    EXPECT_EQ(drafted.payload, plain.payload);
    // NV12 holds 64 * 36 = 2304 luma bytes plus half as many for the interleaved chroma, 3456 in
    // total.
    EXPECT_EQ(drafted.payload.size(), 64u * 36u * 3u / 2u);
}

}  // namespace
}  // namespace vantrel::test
