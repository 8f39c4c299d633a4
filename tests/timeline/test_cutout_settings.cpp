// Background-removal settings of visual clips.

#include "doc_builders.h"

#include <gtest/gtest.h>

namespace vantrel::test {
namespace {

// Builds a one-clip document with well-formed cutout metadata and lays the given members over it.
// update() replaces a whole member, so a case names just the setting it changes, and a new
// cutoutMaskTimes takes the place of the default table instead of joining it.
json cutout(const json& members) {
    json metadata = {{"cutout", true}, {"cutoutMaskPath", "/m/mask.mp4"}, {"cutoutMaskTimes", {0, 0.04}}};
    metadata.update(members);
    return one_clip(clip("a", {{"metadata", metadata}}));
}

TEST(CutoutSettings, RejectsMalformedSettings) {
    const std::string type302 = "[json.exception.type_error.302] type must be ";
    // Pairs a document with the exact text load_error() must give, empty where the document is
    // accepted. A table given as a string is parsed as JSON text, so it can fail in the parser as
    // well as by its type. Times may repeat or start below zero but not go down: 0.04, 0.04 passes
    // and 0.04, 0.02 does not. Threshold 0 and feather 8 are accepted, while -0.1 and 8.5 are
    // refused. With threshold 2 and feather "x", the range error comes before the type error.
    const std::vector<std::pair<json, std::string>> cases = {
        {cutout({{"cutoutMaskTimes", 5}}), "invalid cutout timing table: a"},
        {cutout({{"cutoutMaskTimes", "{\"a\": 1}"}}), "invalid cutout timing table: a"},
        {cutout({{"cutoutMaskTimes", json::object()}}), "invalid cutout timing table: a"},
        {cutout({{"cutoutMaskTimes", "[0, 0.04"}}),
         "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing array - "
         "unexpected end of input; expected ']'"},
        {cutout({{"cutoutMaskTimes", "[0] // frames"}}),
         "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing value - "
         "invalid literal; last read: '0] /'; expected end of input"},
        {cutout({{"cutoutMaskTimes", std::string("[0]\0[1]", 7)}}),
         "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
         "invalid literal; last read: '0]<U+0001>'; expected end of input"},
        {cutout({{"cutoutMaskTimes", {0, "0.04"}}}), type302 + "number, but is string"},
        {cutout({{"cutoutMaskTimes", {0, nullptr}}}), type302 + "number, but is null"},
        {cutout({{"cutoutMaskTimes", {0, 0.04, 0.02}}}), "invalid cutout frame timing: a"},
        {cutout({{"cutoutMaskTimes", json::array()}}), "empty cutout frame timing: a"},
        {cutout({{"cutoutMaskTimes", "[]"}}), "empty cutout frame timing: a"},
        {cutout({{"cutoutMaskPath", 3}}), type302 + "string, but is number"},
        {cutout({{"cutoutThreshold", 1.5}}), "invalid cutout edge: a"},
        {cutout({{"cutoutThreshold", -0.1}}), "invalid cutout edge: a"},
        {cutout({{"cutoutThreshold", "0.5"}}), type302 + "number, but is string"},
        {cutout({{"cutoutFeather", 8.5}}), "invalid cutout edge: a"},
        {cutout({{"cutoutThreshold", 2}, {"cutoutFeather", "x"}}), "invalid cutout edge: a"},
        {cutout({{"cutoutMaskTolerance", 1.5}}), "invalid cutout timebase: a"},
        {cutout({{"cutoutMaskTolerance", -1e-9}}), "invalid cutout timebase: a"},
        {cutout({{"cutoutMaskTolerance", nullptr}}), type302 + "number, but is null"},
        // Without the mask the settings are still checked.
        {cutout({{"cutoutMaskPath", ""}, {"cutoutFeather", 9}}), "invalid cutout edge: a"},
        {cutout({{"cutoutThreshold", 0}, {"cutoutFeather", 8}, {"cutoutMaskTolerance", 0}}), ""},
        {cutout({{"cutoutMaskTimes", {-0.5, 0, 0.04, 0.04, 0.08}}}), ""},
        // With "cutout" false nothing here is read.
        {cutout({{"cutout", false}, {"cutoutMaskTimes", 5}, {"cutoutThreshold", "x"}}), ""},
    };
    for (const auto& [d, message] : cases) {
        // The replace handler makes dump() substitute any invalid UTF-8 instead of throwing, so
        // printing a failed case cannot raise an error of its own.
        EXPECT_EQ(load_error(d), message) << d.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

TEST(CutoutSettings, MovesTheTimingTableIntoTheRecord) {
    // The first form is a JSON array and the second a string holding the same array as text. Both
    // must end up as the same vector.
    for (const json& times : {json{0, 0.04, 0.04, 0.08}, json("[0, 0.04, 0.04, 0.08]")}) {
        const json doc = cutout({{"cutoutMaskTimes", times}, {"cutoutFeather", 2}});
        const Timeline t(doc);
        // This has to stop the test on failure, because the lines below index clips[0].
        ASSERT_EQ(t.clips.size(), 1u);
        // The repeated 0.04 must survive, as two neighbouring frames may carry the same time.
        EXPECT_EQ(t.clips[0].cutout_times, (std::vector<double>{0, 0.04, 0.04, 0.08}));
        json expected = doc.at("/tracks/0/clips/0"_json_pointer);
        // Just the table leaves the clip object. The other settings, such as cutoutFeather, must
        // stay in it, which the whole-object comparison below checks.
        expected["metadata"].erase("cutoutMaskTimes");
        EXPECT_EQ(t.clips[0].clip, expected);
        EXPECT_TRUE(t.reasons.empty());
    }
}

// The three documents have an empty mask path, no timing table, and neither path nor table. In
// each case the load must succeed and record a reason, unlike the malformed settings above, which
// make it fail.
TEST(CutoutSettings, UnpreparedMaskIsAReason) {
    const json no_path = cutout({{"cutoutMaskPath", ""}});
    const json no_table = one_clip(clip("a", {{"metadata", {{"cutout", true}, {"cutoutMaskPath", "/m/mask.mp4"}}}}));
    const json no_path_member = one_clip(clip("a", {{"metadata", {{"cutout", true}}}}));
    for (const json& doc : {no_path, no_table, no_path_member}) {
        const Timeline t(doc);
        // Exactly one reason is expected, even for the document that lacks both the path and the
        // table.
        EXPECT_EQ(t.reasons, std::vector<std::string>{"a: background removal needs processing"});
        ASSERT_EQ(t.clips.size(), 1u);
        EXPECT_TRUE(t.clips[0].cutout_times.empty());
        // An unread table stays in the clip object.
        EXPECT_EQ(t.clips[0].clip, doc.at("/tracks/0/clips/0"_json_pointer));
    }
}

}  // namespace
}  // namespace vantrel::test
