// Mask stack validation, on its own and through the document loader.

#include "doc_builders.h"

#include "timeline/masks.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel::test {
namespace {

// Turns the throwing validator into a string, with an empty string for an accepted stack, so that
// one table can hold accepted and rejected cases alike.
std::string mask_error(const json& masks) {
    try {
        validate_masks(masks);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Starts from a valid rectangle and lays members over it. update() can add or replace a member but
// not remove one, so the cases that lack an id or a shape build their object directly.
json mask(const json& members = json::object()) {
    json m = {{"id", "m"}, {"shape", "rectangle"}};
    m.update(members);
    return m;
}

// json::array() makes the wrapping explicit. With a braced json{m}, some compilers copy m instead
// of putting it in an array.
json stack(const json& m) { return json::array({m}); }

// Gives n copies of a single point. This suits the tests of the count and of the coordinate range,
// and the 64-point case shows that coinciding points are accepted.
json points(int n, double x = 0.5) {
    json p = json::array();
    for (int i = 0; i < n; ++i) p.push_back({{"x", x}, {"y", 0.25}});
    return p;
}

// Gives a members object that animates one property, ready to be passed to mask(). The list is
// taken as it is, so a case can pass an object or a bare number where keyframes belong.
json keyframes(const char* property, const json& list) { return {{"keyframes", {{property, list}}}}; }

TEST(MaskStack, ValidatesEveryRule) {
    json sixteen = json::array();
    // The ids m0 to m15 are distinct because a repeated id is an error of its own.
    for (int i = 0; i < 16; ++i) sixteen.push_back(mask({{"id", "m" + std::to_string(i)}}));
    json seventeen = sixteen;
    // The new id is unique too, so the count of 17 is the one rule this stack breaks.
    seventeen.push_back(mask({{"id", "last"}}));
    // A valid first keyframe, for cases where the second one is the subject, such as two keys on
    // frame 0 or a misspelled easing.
    const json kf0 = {{"frame", 0}, {"value", 0.5}};
    const std::string type302 = "[json.exception.type_error.302] type must be ";

    // Limits are tested from both sides: x 3.0 passes and 3.0001 fails, 64 points pass and 65
    // fail. Geometry is checked for a linear mask too, where width 0 is refused. NaN must be
    // refused although both x < low and x > high are false for it, so a check made of just those
    // two comparisons would let it through. Animated values have limits as well: a width key of 5
    // fails, while a rotation of -720 passes. Names are case-sensitive, as "Rectangle" and
    // "EaseIn" show.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::array(), ""},
        {sixteen, ""},
        {seventeen, "invalid mask stack"},
        {json::object(), "invalid mask stack"},
        {nullptr, "invalid mask stack"},
        {json::array({5}), "invalid mask identity"},
        {stack(json{{"shape", "rectangle"}}), "invalid mask identity"},
        {stack(mask({{"id", ""}})), "invalid mask identity"},
        {stack(mask({{"id", 1}})), "invalid mask identity"},
        {json::array({mask(), mask()}), "invalid mask identity"},
        {stack(json{{"id", "m"}}), "invalid mask shape"},
        {stack(mask({{"shape", "Rectangle"}})), "invalid mask shape"},
        {stack(mask({{"shape", 3}})), type302 + "string, but is number"},
        {stack(json{{"id", "m"}, {"shape", "ellipse"}}), ""},
        {stack(mask({{"shape", "linear"}, {"width", 0}})), "invalid mask geometry"},
        {stack(mask({{"x", 3.0}, {"y", -2.0}, {"rotation", -36000}, {"feather", 1}, {"rounded", 1}})), ""},
        {stack(mask({{"x", 3.0001}})), "invalid mask geometry"},
        {stack(mask({{"height", 4.5}})), "invalid mask geometry"},
        {stack(mask({{"rounded", -0.1}})), "invalid mask geometry"},
        {stack(mask({{"y", std::nan("")}})), "invalid mask geometry"},
        {stack(mask({{"feather", "soft"}})), type302 + "number, but is string"},
        {stack(mask({{"keyframes", json::array()}})), "invalid mask keyframes"},
        {stack(mask(keyframes("opacity", json::array()))), "invalid mask keyframe property"},
        {stack(mask(keyframes("rounded", json::array()))), "invalid mask keyframe property"},
        {stack(mask(keyframes("x", json::object()))), "invalid mask keyframes"},
        {stack(mask(keyframes("x", {5}))), "invalid mask keyframes"},
        {stack(mask(keyframes("x", {{{"frame", 0}}}))), "invalid mask keyframes"},
        {stack(mask(keyframes("x", {{{"frame", "0"}, {"value", 1}}}))), type302 + "number, but is string"},
        {stack(mask(keyframes("width", {{{"frame", 0}, {"value", 5}}}))), "invalid mask keyframes"},
        {stack(mask(keyframes("rotation", {{{"frame", 0}, {"value", -720}}}))), ""},
        {stack(mask(keyframes("x", {kf0, {{"frame", 0}, {"value", 1}}}))), "invalid mask keyframes"},
        {stack(mask(keyframes("x", {{{"frame", 2.5}, {"value", 1}}}))), "invalid mask keyframes"},
        {stack(mask(keyframes("x", {{{"frame", -1}, {"value", 1}}}))), "invalid mask keyframes"},
        {stack(mask(keyframes("x", {kf0, {{"frame", 5}, {"value", 1}, {"easing", "EaseIn"}}}))),
         "invalid mask keyframe easing"},
        {stack(mask(keyframes("x", {{{"frame", 0}, {"value", 1}, {"easingRange", 1}}}))), "invalid mask easing range"},
        {stack(mask(keyframes("x", {{{"frame", 0}, {"value", 1}, {"easingRange", {{"start", 0.5}, {"end", 0.5}}}}}))),
         "invalid mask easing range"},
        {stack(mask(keyframes("y", {kf0, {{"frame", 9}, {"value", 1}, {"easing", "hold"},
                                          {"easingRange", {{"start", 0.25}}}}}))),
         ""},
        {stack(mask({{"inverted", 1}})), "invalid mask inversion"},
        {stack(mask({{"inverted", false}})), ""},
        {stack(mask({{"shape", "polygon"}})), "invalid polygon mask"},
        {stack(mask({{"shape", "polygon"}, {"points", points(2)}})), "invalid polygon mask"},
        {stack(mask({{"shape", "polygon"}, {"points", points(65)}})), "invalid polygon mask"},
        {stack(mask({{"shape", "polygon"}, {"points", points(64)}})), ""},
        {stack(mask({{"shape", "polygon"}, {"points", points(3, 1.2)}})), "invalid polygon point"},
        {stack(mask({{"shape", "polygon"}, {"points", {{{"x", 0}}, {{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}}}})),
         "[json.exception.out_of_range.403] key 'y' not found"},
        {stack(mask({{"shape", "polygon"}, {"points", {1, 2, 3}}})),
         "[json.exception.type_error.304] cannot use at() with number"},
        {stack(mask({{"shape", "polygon"}, {"points", {{{"x", true}, {"y", 0}}, {{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}}}})),
         type302 + "number, but is boolean"},
        // Points are only looked at for polygons.
        {stack(mask({{"points", 7}})), ""},
    };
    for (const auto& [masks, message] : cases) {
        // The dumped stack identifies the failing case. The NaN case prints as null, because JSON
        // has no way to write NaN.
        EXPECT_EQ(mask_error(masks), message) << masks.dump();
    }
}

TEST(MaskStack, LoaderValidatesVisualClipsOnly) {
    // The only thing wrong is the unknown shape; the id and the stack size are valid, so the shape
    // message is the one to expect.
    const json bad = json::array({mask({{"shape", "star"}})});
    // The message carries no clip id.
    EXPECT_EQ(load_error(one_clip(clip("a", {{"masks", bad}}))), "invalid mask shape");
    // The same masks on an audio clip must load without error, since the loader does not validate
    // them there.
    EXPECT_EQ(load_error(one_clip(clip("a", {{"kind", "audio"}, {"masks", bad}}))), "");
}

}  // namespace
}  // namespace vantrel::test
