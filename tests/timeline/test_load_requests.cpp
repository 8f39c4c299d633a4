// "load" over the engine's pipes: rejected and unsupported documents and the host
// state they leave.

#include "doc_builders.h"

#include "support/engine_process.h"

#include <gtest/gtest.h>

namespace vantrel::test {
namespace {

// Builds a load request around doc. extra is applied last, so it can add members such as width and
// height and would also override op, id or document if it named them.
json load_request(const json& doc, std::int64_t id, const json& extra = json::object()) {
    json r = {{"op", "load"}, {"id", id}, {"document", doc}};
    r.update(extra);
    return r;
}

// An empty track list with a duration of 3, used where a load has to succeed and leave something
// to render.
const json kSupported = document(json::array(), {{"duration", 3}});

TEST(LoadRequests, RejectedDocumentsAnswerTheirMessage) {
    // One process answers the whole table, so each rejected request must leave the engine able to
    // read and answer the next one.
    EngineProcess engine;
    // Each request carries id 1, because the expected reply below is built with that id.
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"op", "load"}, {"id", 1}}, "[json.exception.out_of_range.403] key 'document' not found"},
        {load_request(one_clip(clip("a", {{"start", -1}})), 1), "invalid clip timing: a"},
        {load_request(one_clip(clip("a", {{"duration", "30"}})), 1),
         "[json.exception.type_error.302] type must be number, but is string"},
        {load_request(one_clip(clip("a", {{"masks", {{{"id", "m"}, {"shape", "star"}}}}})), 1),
         "invalid mask shape"},
        {load_request(document(json::array(), {{"nativeAudio", {{"path", "/m/mix.wav"}, {"samples", 1.5}}}}), 1),
         "invalid prepared audio mix"},
        {load_request(json::array(), 1), "[json.exception.type_error.304] cannot use at() with array"},
    };
    for (const auto& [request, message] : cases) {
        const Reply reply = engine.request(request);
        // The whole answer is compared, so an additional member in a rejection would fail the test
        // too.
        EXPECT_EQ(reply.answer, (json{{"bytes", 0}, {"error", message}, {"id", 1}, {"ok", false}})) << request.dump();
        EXPECT_TRUE(reply.payload.empty());
    }
    EXPECT_EQ(engine.close_and_wait(), 0);
}

TEST(LoadRequests, UnsupportedDocumentsListTheirReasons) {
    EngineProcess engine;
    // Clip a has two separate problems, its kind and its effect, and clip b has one. The three
    // reasons must be listed in clip order, which shows that checking does not stop at the first.
    const json doc = document(json::array(
        {track(json::array({clip("a", {{"kind", "sticker"}, {"effects", {{{"enabled", true}, {"type", "blur"}}}}}),
                            clip("b", {{"start", 30}, {"metadata", {{"cutout", true}}}})}))}));
    // The output size is not read for an unsupported document, so a malformed one does not matter.
    const Reply reply = engine.request(load_request(doc, 5, {{"width", "wide"}, {"sessions", -3}}));
    // An unsupported document is answered with ok true: the request itself succeeded, and the
    // result says the timeline cannot be rendered.
    const json expected = json::parse(R"({"bytes":0,"id":5,"ok":true,"result":{"supported":false,
        "unsupported":["a: sticker","a: effect blur","b: background removal needs processing"]}})");
    EXPECT_EQ(reply.answer, expected);
    // The load left nothing to render from, so a frame request gets an error instead of a picture.
    EXPECT_EQ(engine.request({{"op", "frame"}, {"id", 6}, {"frame", 0}}).error(), "load a supported timeline first");
    EXPECT_EQ(engine.close_and_wait(), 0);
}

TEST(LoadRequests, RejectedLoadKeepsThePreviousCoreAndUnsupportedReleasesIt) {
    EngineProcess engine;
    const Reply loaded = engine.request(load_request(kSupported, 1, {{"width", 64}, {"height", 36}}));
    // The steps below need this core, so a failed load ends the test here and prints the answer.
    ASSERT_TRUE(loaded.ok()) << loaded.answer.dump();
    EXPECT_EQ(loaded.result().at("supported"), true);
    EXPECT_EQ(loaded.result().at("duration"), 3);

    // A rejected document leaves the previous render core in place.
    EXPECT_EQ(engine.request(load_request(one_clip(clip("$global-color")), 2)).error(), "reserved clip identity");
    // This frame can only come from the core made by request 1, since request 2 was refused. Its
    // width of 64 confirms that the output size was kept as well.
    const Reply frame = engine.request({{"op", "frame"}, {"id", 3}, {"frame", 0}});
    ASSERT_TRUE(frame.ok()) << frame.answer.dump();
    EXPECT_EQ(frame.result().at("width"), 64);
    // A frame takes four bytes per pixel with no row padding: 64 * 36 * 4 = 9216 bytes.
    EXPECT_EQ(frame.payload.size(), 64u * 36u * 4u);

    // An unsupported document releases it.
    const Reply unsupported = engine.request(load_request(one_clip(clip("t", {{"kind", "text"}})), 4));
    EXPECT_EQ(unsupported.result(), (json{{"supported", false}, {"unsupported", {"t: missing text payload"}}}));
    // Frame 0 rendered a moment ago, so this error shows that the unsupported load dropped the
    // core and did not merely leave it unused.
    EXPECT_EQ(engine.request({{"op", "frame"}, {"id", 5}, {"frame", 0}}).error(), "load a supported timeline first");
    EXPECT_EQ(engine.close_and_wait(), 0);
}

TEST(LoadRequests, DocumentsNoJsonTextCanHoldAreParseErrors) {
    EngineProcess engine;
    // Both bad requests are text edits of this valid line, because a json object cannot hold the
    // number 1e400 and dump() refuses invalid UTF-8 by default.
    const std::string line = request_line(load_request(one_clip(clip("a", {{"speed", 2}})), 1));
    std::string bad_utf8 = line;
    // The byte 0xFF never occurs in UTF-8. If the search text were missing, find() would return
    // npos and replace() would throw, so the edit cannot be skipped unnoticed.
    bad_utf8.replace(bad_utf8.find("\"a\""), 3, "\"a\xFF\"");
    engine.send_raw(bad_utf8);
    Reply reply = engine.read_reply();
    EXPECT_FALSE(reply.ok());
    // rfind with position 0 tests for a prefix. The rest of the message, which includes the
    // error's position in the input, is left open.
    EXPECT_EQ(reply.error().rfind("[json.exception.parse_error.101]", 0), 0u) << reply.error();
    // The line did not parse, so the reply has no request id to repeat.
    EXPECT_FALSE(reply.answer.contains("id"));

    std::string overflow = line;
    // The replaced text "speed":2 is 9 characters long, quotes included. 1e400 is valid JSON
    // syntax but lies above the largest double, about 1.8e308, so the error is a number overflow
    // and not a syntax error.
    overflow.replace(overflow.find("\"speed\":2"), 9, "\"speed\":1e400");
    engine.send_raw(overflow);
    // The same engine must read this second line properly after the first one failed to parse.
    reply = engine.read_reply();
    EXPECT_EQ(reply.answer, (json{{"bytes", 0}, {"error", "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
                                  {"ok", false}}));
    EXPECT_EQ(engine.close_and_wait(), 0);
}

}  // namespace
}  // namespace vantrel::test
