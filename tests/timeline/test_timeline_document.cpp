// Loading of timeline documents: top level, tracks, clips, reasons and drawing order.

#include "doc_builders.h"

#include "timeline/timeline.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel::test {
namespace {

// One row of the rejection table. The name only labels a failed comparison, while the message is
// compared in full, so a reworded error fails its row, including one raised by the JSON library.
struct RejectCase {
    const char* name;
    json doc;
    std::string message;
};

// Takes the document by value, so the caller's base stays unchanged. operator[] with a pointer
// adds a member that is not there yet, so a row can set an optional member such as /globalLook
// without caring whether the base has it.
json with(json doc, const json::json_pointer& where, const json& value) {
    doc[where] = value;
    return doc;
}

// Works on its own copy too. The erase goes by key in the parent, so the pointer must name a
// member of an object: for /tracks/0/clips the parent is /tracks/0 and the key is clips. An array
// element cannot be removed this way.
json without(json doc, const json::json_pointer& where) {
    doc[where.parent_pointer()].erase(where.back());
    return doc;
}

TEST(TimelineDocument, RejectsMalformedDocumentsWithTheirMessages) {
    // Rows derive from this one-clip document by changing one place in it, which ties the message
    // to that member. The id given here is the "a" that ends messages such as "invalid clip
    // timing: a".
    const json base = one_clip(clip("a"));
    const json::json_pointer kClip("/tracks/0/clips/0");
    // Puts a changed copy of the clip back into a copy of the base. update() replaces whole
    // members and does not merge nested objects, so a transform given by a row stands alone.
    const auto clip_with = [&](const json& members) {
        json c = base.at(kClip);
        c.update(members);
        return with(base, kClip, c);
    };
    // Shared start of the library's message for a value of the wrong type. A row appends the
    // wanted type and the type found, as in "number, but is string".
    const std::string type302 = "[json.exception.type_error.302] type must be ";
    // The texts also pin down how values are read. A boolean does not pass as a number, and an
    // explicit null is an error instead of counting as a missing member. A clip without an id gets
    // as far as its timing check, which then calls it "unknown".
    const std::vector<RejectCase> cases = {
        {"document not an object", json::array(), "[json.exception.type_error.304] cannot use at() with array"},
        {"no timebase", without(base, json::json_pointer("/timebase")),
         "[json.exception.out_of_range.403] key 'timebase' not found"},
        {"timebase a number", with(base, json::json_pointer("/timebase"), 30),
         "[json.exception.type_error.304] cannot use at() with number"},
        {"num 0", with(base, json::json_pointer("/timebase/num"), 0), "invalid timeline timebase"},
        {"den above a million", with(base, json::json_pointer("/timebase/den"), 1000001), "invalid timeline timebase"},
        {"num boolean", with(base, json::json_pointer("/timebase/num"), true), type302 + "number, but is boolean"},
        {"den null", with(base, json::json_pointer("/timebase/den"), nullptr), type302 + "number, but is null"},
        {"no duration", without(base, json::json_pointer("/duration")),
         "[json.exception.out_of_range.403] key 'duration' not found"},
        {"negative duration", with(base, json::json_pointer("/duration"), -1), "negative timeline duration"},
        {"duration past the sample clock", with(base, json::json_pointer("/duration"), 192153584101142LL),
         "timeline frame exceeds the sample clock range"},
        {"huge floating duration", with(base, json::json_pointer("/duration"), 1e300),
         "timeline frame exceeds the sample clock range"},
        {"duration a string", with(base, json::json_pointer("/duration"), "300"), type302 + "number, but is string"},
        {"globalLook a number", with(base, json::json_pointer("/globalLook"), 5),
         "[json.exception.type_error.306] cannot use value() with number"},
        {"globalLook bypass a number", with(base, json::json_pointer("/globalLook"), {{"bypass", 1}}),
         type302 + "boolean, but is number"},
        {"globalLook colour not an object", with(base, json::json_pointer("/globalLook"), {{"color", 1}}),
         "invalid color correction"},
        {"no tracks", without(base, json::json_pointer("/tracks")),
         "[json.exception.out_of_range.403] key 'tracks' not found"},
        {"tracks an object", with(base, json::json_pointer("/tracks"), json::object()),
         type302 + "array, but is object"},
        {"track a number", with(base, json::json_pointer("/tracks/0"), 7),
         "[json.exception.type_error.306] cannot use value() with number"},
        {"track id a number", with(base, json::json_pointer("/tracks/0/id"), 3), type302 + "string, but is number"},
        {"track solo null", with(base, json::json_pointer("/tracks/0/solo"), nullptr),
         type302 + "boolean, but is null"},
        {"track kind a number", with(base, json::json_pointer("/tracks/0/kind"), 1), type302 + "string, but is number"},
        {"track without clips", without(base, json::json_pointer("/tracks/0/clips")),
         "[json.exception.out_of_range.403] key 'clips' not found"},
        {"track order a string", with(base, json::json_pointer("/tracks/0/order"), "1"),
         type302 + "number, but is string"},
        {"track isMain a number", with(base, json::json_pointer("/tracks/0/isMain"), 1),
         type302 + "boolean, but is number"},
        {"clip a string", with(base, kClip, "clip"), "[json.exception.type_error.306] cannot use value() with string"},
        {"enabled a string", clip_with({{"enabled", "yes"}}), type302 + "boolean, but is string"},
        {"id a number", clip_with({{"id", 5}}), type302 + "string, but is number"},
        {"kind null", clip_with({{"kind", nullptr}}), type302 + "string, but is null"},
        {"reserved id", clip_with({{"id", "$global-color"}}), "reserved clip identity"},
        {"no start", without(base, json::json_pointer("/tracks/0/clips/0/start")),
         "[json.exception.out_of_range.403] key 'start' not found"},
        {"start a string", clip_with({{"start", "0"}}), type302 + "number, but is string"},
        {"start boolean", clip_with({{"start", true}}), type302 + "number, but is boolean"},
        {"negative start", clip_with({{"start", -1}}), "invalid clip timing: a"},
        {"duration 0.5", clip_with({{"duration", 0.5}}), "invalid clip timing: a"},
        {"speed 0", clip_with({{"speed", 0}}), "invalid clip timing: a"},
        {"speed negative", clip_with({{"speed", -2}}), "invalid clip timing: a"},
        {"speed null", clip_with({{"speed", nullptr}}), type302 + "number, but is null"},
        {"negative sourceIn", clip_with({{"sourceIn", -0.5}}), "invalid source window: a"},
        {"sourceIn without sourceOut", clip_with({{"sourceIn", 3}}), "invalid source window: a"},
        {"sourceOut before sourceIn", clip_with({{"sourceIn", 3}, {"sourceOut", 2}}), "invalid source window: a"},
        {"transform property a number", clip_with({{"transform", {{"x", 5}}}}),
         "[json.exception.type_error.306] cannot use value() with number"},
        {"transform keyframes not increasing",
         clip_with({{"transform", {{"x", {{"keyframes", {{{"frame", 0}, {"value", 1}}, {{"frame", 0}, {"value", 2}}}}}}}}}),
         "invalid keyframes: a"},
        {"effects an object", clip_with({{"effects", json::object()}}), type302 + "array, but is object"},
        {"effect a number", clip_with({{"effects", {1}}}), "[json.exception.type_error.306] cannot use value() with number"},
        {"metadata a number", clip_with({{"metadata", 3}}),
         "[json.exception.type_error.306] cannot use value() with number"},
        {"masks an object", clip_with({{"masks", json::object()}}), "invalid mask stack"},
        {"colour not an object", clip_with({{"color", "warm"}}), "invalid color correction"},
        {"colorBypass a number", clip_with({{"colorBypass", 0}}), type302 + "boolean, but is number"},
        {"animations a number", clip_with({{"animations", 1}}), "invalid clip animations"},
        {"caption on a video clip", clip_with({{"caption", json::object()}}), "dynamic captions require text clips: a"},
        {"text payload a string", clip_with({{"text", "hello"}}),
         "[json.exception.type_error.306] cannot use value() with string"},
        {"text of the payload a number", clip_with({{"text", {{"text", 1}}}}), type302 + "string, but is number"},
        {"clip without id", with(base, kClip, {{"start", -3}, {"duration", 1}}), "invalid clip timing: unknown"},
        // Values no JSON text can hold, as a document built in memory may.
        {"speed not a number", clip_with({{"speed", std::nan("")}}), "invalid clip timing: a"},
        {"infinite speed", clip_with({{"speed", INFINITY}}), "invalid clip timing: a"},
        {"sourceIn not a number", clip_with({{"sourceIn", std::nan("")}}), "invalid source window: a"},
        {"infinite transform value", clip_with({{"transform", {{"rotation", {{"static", -INFINITY}}}}}}),
         "invalid transform: a"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name says which one
    // failed.
    for (const RejectCase& c : cases) {
        EXPECT_EQ(load_error(c.doc), c.message) << c.name;
    }
}

TEST(TimelineDocument, EmptyDocumentLoadsSupported) {
    // A duration of zero is accepted; the table above refuses negative ones. With no clips there
    // is nothing to give a reason, so require_supported() has to return without throwing.
    const Timeline t(json{{"timebase", {{"num", 30000}, {"den", 1001}}}, {"duration", 0}, {"tracks", json::array()}});
    EXPECT_EQ(t.timebase.num, 30000);
    EXPECT_EQ(t.timebase.den, 1001);
    EXPECT_EQ(t.duration, 0);
    EXPECT_TRUE(t.clips.empty());
    EXPECT_TRUE(t.audio.empty());
    EXPECT_TRUE(t.reasons.empty());
    // The document has no globalLook, and the stored form is expected to be an empty object, not
    // null.
    EXPECT_EQ(t.global_look_json, json::object());
    EXPECT_NO_THROW(t.require_supported());
}

TEST(TimelineDocument, KeepsMembersAndDefaults) {
    // The first track sets order, isMain and id, and the second sets none of them, so one load
    // shows both the stored values and the defaults.
    json doc = document(json::array({track(json::array({clip("a", {{"start", 2.9}, {"custom", {1, 2}}})}),
                                           {{"order", 4}, {"isMain", true}, {"id", "main"}}),
                                     track(json::array({clip("b")}))}),
                        {{"duration", 99.7}, {"globalLook", {{"bypass", true}, {"note", "kept"}}}});
    const Timeline t(doc);
    // The fraction is dropped, not rounded: 99.7 gives 99.
    EXPECT_EQ(t.duration, 99);
    // The stored look equals the input member as a whole, so the extra note survives beside the
    // bypass flag that the loader reads.
    EXPECT_EQ(t.global_look_json, doc["globalLook"]);
    EXPECT_TRUE(t.global_look.bypass());
    // The indexing below needs both records, so the test stops here if one is absent.
    ASSERT_EQ(t.clips.size(), 2u);
    // Clip a comes first because its track is the main one. By order alone its 4 would put it
    // after b, whose order defaults to 0.
    const TimelineClip& a = t.clips[0];
    EXPECT_EQ(a.clip, doc["tracks"][0]["clips"][0]);  // unchanged, fractional start included
    EXPECT_EQ(a.order, 4);
    EXPECT_TRUE(a.is_main);
    EXPECT_EQ(a.track_id, "main");
    // The members given for this clip declare no transition, and both span fields are expected to
    // hold -1.
    EXPECT_EQ(a.in_span, -1);
    EXPECT_EQ(a.out_span, -1);
    EXPECT_TRUE(a.cutout_times.empty());
    const TimelineClip& b = t.clips[1];
    EXPECT_EQ(b.track_id, "1");  // position in "tracks"
    EXPECT_EQ(b.order, 0);
    EXPECT_FALSE(b.is_main);
}

TEST(TimelineDocument, BuildsLooksAndAnimations) {
    const json text_clip = clip("t", {{"kind", "text"}, {"text", {{"text", "hello world"}}}});
    const json video = clip("v", {{"color", {{"brightness", 0.2}}},
                                  {"animations",
                                   {{"bypass", false},
                                    {"in", {{"preset", "fade"}, {"easing", "linear"}, {"durationFrames", 10}}}}}});
    const Timeline t(document(json::array({track(json::array({text_clip, video}))})));
    ASSERT_EQ(t.clips.size(), 2u);
    // The records are in drawing order, not document order: the text clip is listed first in its
    // track but sorts behind the video clip.
    EXPECT_EQ(t.clips[0].clip.at("id"), "v");
    // The brightness of 0.2 takes v's look away from identity and its "in" entry makes the
    // animations active for 10 frames. Clip t is given neither member and has to come out neutral
    // in both.
    EXPECT_FALSE(t.clips[0].look.is_identity());
    EXPECT_TRUE(t.clips[0].animations.active());
    EXPECT_EQ(t.clips[0].animations.in_frames(), 10);
    EXPECT_TRUE(t.clips[1].look.is_identity());
    EXPECT_FALSE(t.clips[1].animations.active());
}

TEST(TimelineDocument, CaptionsReadTheTextOfThePayload) {
    // The word covers characters 6 up to 11 of "hello world", which is "world". The text has 11
    // characters, so the range ends exactly at its end and is just valid.
    const json caption = {{"bypass", false},
                          {"timing", "manual"},
                          {"template",
                           {{"mode", "karaoke"},
                            {"highlightColor", "#ffcc00"},
                            {"activeTextColor", "#ffffff"},
                            {"mutedOpacity", 0.5},
                            {"motionFrames", 8},
                            {"strength", 1}}},
                          {"words", {{{"from", 6}, {"to", 11}, {"start", 0}, {"end", 10}}}}};
    const json title = clip("t", {{"kind", "title"}, {"text", {{"text", "hello world"}}}, {"caption", caption}});
    const Timeline t(one_clip(title));
    ASSERT_EQ(t.clips.size(), 1u);
    EXPECT_TRUE(t.clips[0].caption.active());
    EXPECT_EQ(t.clips[0].caption.text(), "hello world");
    // The word lies beyond a shorter text, and beyond the empty text of a missing payload.
    json short_text = title;
    // "hello" has 5 characters, so a word that starts at 6 lies outside it.
    short_text["text"]["text"] = "hello";
    EXPECT_EQ(load_error(one_clip(short_text)), "invalid caption word range");
    json no_payload = title;
    // A title clip without a payload normally loads and only leaves a reason, as
    // CollectsReasonsInLoadOrder shows. With this caption the word is checked against an empty
    // text, and the whole load fails instead.
    no_payload.erase("text");
    EXPECT_EQ(load_error(one_clip(no_payload)), "invalid caption word range");
}

TEST(TimelineDocument, SkipsDisabledClipsHiddenAndNonSoloTracks) {
    // Reading this clip would fail the load, for instance on its negative start, and its kind
    // would add a reason. A load that succeeds with it in the document therefore shows that it was
    // skipped.
    const json broken = {{"id", "x"}, {"start", -5}, {"duration", 0}, {"kind", "sticker"}, {"transform", 3}};
    // A disabled clip and a hidden track are not read at all.
    const Timeline plain(document(json::array(
        {track(json::array({json{{"enabled", false}, {"start", "nonsense"}}, clip("a")})),
         track(json::array({broken}), {{"hidden", true}, {"order", "bad"}, {"kind", 5}})})));
    ASSERT_EQ(plain.clips.size(), 1u);
    // The skipped sticker clip leaves no reason either. The hidden track's order and kind have
    // wrong types that the table above rejects, so hidden has to be looked at before those members
    // are read.
    EXPECT_TRUE(plain.reasons.empty());

    // Solo: only solo tracks load; a hidden solo track turns solo mode on but stays hidden.
    const Timeline solo(document(json::array({track(json::array({broken})),
                                              track(json::array({clip("s")}), {{"solo", true}, {"id", "S"}}),
                                              track(json::array({broken}), {{"solo", false}})})));
    // The first track has no solo member and the third has solo set to false. Both are left out,
    // since loading either would fail on its broken clip.
    ASSERT_EQ(solo.clips.size(), 1u);
    EXPECT_EQ(solo.clips[0].clip.at("id"), "s");

    // The only solo track is hidden. It still shuts out the other tracks, so even the valid clip c
    // on the third track is not loaded and the timeline ends up empty.
    const Timeline hidden_solo(document(
        json::array({track(json::array({broken})), track(json::array({broken}), {{"solo", true}, {"hidden", true}}),
                     track(json::array({clip("c")}), {{"id", "third"}})})));
    EXPECT_TRUE(hidden_solo.clips.empty());
    EXPECT_TRUE(hidden_solo.reasons.empty());

    // Hidden tracks still count for default track ids.
    const Timeline ids(document(json::array({track(json::array({broken}), {{"hidden", true}}),
                                             track(json::array({clip("a")}))})));
    ASSERT_EQ(ids.clips.size(), 1u);
    // Numbering only the loaded tracks would give "0" here.
    EXPECT_EQ(ids.clips[0].track_id, "1");
}

TEST(TimelineDocument, CollectsReasonsInLoadOrder) {
    // Four effects that should give two reasons. The enabled blur is reported, glow without an
    // enabled member counts as off, the disabled one is ignored, and the enabled one without a
    // type is reported as "unknown".
    const json effects = {{{"type", "blur"}, {"enabled", true}},
                          {{"type", "glow"}},
                          {{"enabled", false}, {"type", "off"}},
                          {{"enabled", true}}};
    // The second and third clips have no id, so their reasons start with "unknown". The clip on
    // the second track shows that tracks are worked through in document order.
    const Timeline t(document(json::array(
        {track(json::array({clip("a", {{"kind", "sticker"}, {"effects", effects}}),
                            json{{"kind", "text"}, {"start", 0}, {"duration", 5}},
                            json{{"kind", "hologram"}, {"start", 0}, {"duration", 5}}})),
         track(json::array({clip("b", {{"kind", "title"}})}))})));
    // Within one clip the reason for its kind comes before those for its effects.
    const std::vector<std::string> expected = {"a: sticker", "a: effect blur", "a: effect unknown",
                                               "unknown: missing text payload", "unknown: hologram",
                                               "b: missing text payload"};
    EXPECT_EQ(t.reasons, expected);
    // A clip of an unknown kind is still a visual clip record.
    EXPECT_EQ(t.clips.size(), 4u);
    // The message is checked as well as the throw, hence the try block. FAIL() returns from the
    // test when nothing is thrown.
    try {
        t.require_supported();
        FAIL() << "expected a failure";
    } catch (const std::exception& e) {
        // Each reason is followed by "; ", the last one included, so the text ends in a separator
        // and a space.
        EXPECT_STREQ(e.what(),
                     "Native composition pending: a: sticker; a: effect blur; a: effect unknown; "
                     "unknown: missing text payload; unknown: hologram; b: missing text payload; ");
    }
}

TEST(TimelineDocument, TransitionReasonsComeAfterClipReasons) {
    // Clip a is loaded before b, yet its transition reason comes second. This fixes the order of
    // the two groups: clip reasons are collected first and transition reasons are appended after
    // them.
    const Timeline t(document(json::array({track(json::array(
        {clip("a", {{"transitionIn", {{"kind", "bogus"}}}}), clip("b", {{"kind", "sticker"}, {"start", 30}})}))})));
    const std::vector<std::string> expected = {"b: sticker", "a: invalid/unsupported transitionIn"};
    EXPECT_EQ(t.reasons, expected);
}

TEST(TimelineDocument, InvalidUtf8InTextsDoesNotCrash) {
    // Neither byte can stand here in valid UTF-8: 0xFF never occurs, and 0xC3 opens a two-byte
    // sequence that is cut off by the end of the string.
    const std::string id = "bad\xFF\xC3";
    const Timeline t(one_clip(clip(id, {{"kind", "odd\xFE"}})));
    ASSERT_EQ(t.reasons.size(), 1u);
    // The bytes must arrive unchanged, with no replacement characters.
    EXPECT_EQ(t.reasons[0], id + ": odd\xFE");
    // The exception type matters. dump() of the JSON library throws its own type_error on invalid
    // UTF-8 by default, which is not a std::runtime_error, so a message built that way would fail
    // this check.
    EXPECT_THROW(t.require_supported(), std::runtime_error);
}

TEST(TimelineDocument, DrawingOrder) {
    // Reduces a timeline to its clip ids in stored order, so a whole ordering can be compared at
    // once. Every clip used here needs an id, because at() throws without one.
    const auto ids = [](const Timeline& t) {
        std::vector<std::string> out;
        for (const TimelineClip& c : t.clips) out.push_back(c.clip.at("id").get<std::string>());
        return out;
    };
    const json text = {{"kind", "text"}, {"text", {{"text", "t"}}}};
    // Main track first, text after every non-text clip, then lower "order"; ties keep load order.
    const Timeline t(document(json::array({
        track(json::array({clip("o2-a"), clip("o2-text", text), clip("o2-b")}), {{"order", 2}}),
        track(json::array({clip("main-text", text), clip("main")}), {{"isMain", true}, {"order", 9}}),
        track(json::array({clip("o1")}), {{"order", 1}}),
        track(json::array({clip("o2-c")}), {{"order", 2}}),
        track(json::array({clip("neg")}), {{"order", -1}}),
    })));
    // Being text outranks being on the main track, so main-text falls behind o2-c. Among the text
    // clips the main track leads again, although its order 9 is above 2. The clips o2-a, o2-b and
    // o2-c share order 2 and stay in load order across two tracks.
    const std::vector<std::string> expected = {"main", "neg", "o1", "o2-a", "o2-b", "o2-c", "main-text", "o2-text"};
    EXPECT_EQ(ids(t), expected);

    // Audio clips have no record.
    const Timeline audio(document(json::array({track(json::array({clip("v"), clip("snd", {{"kind", "audio"}})}))})));
    EXPECT_EQ(ids(audio), std::vector<std::string>{"v"});
}

// Nesting depth of a value, walked without recursion.
std::size_t depth(const json& value) {
    // Counts only arrays that hold something, so the innermost empty array adds nothing: [[[]]]
    // gives 2. The result equals the number of wrapping steps done by nested() below.
    std::size_t levels = 0;
    for (const json* v = &value; v->is_array() && !v->empty(); v = &v->front()) ++levels;
    return levels;
}

TEST(TimelineDocument, DeeplyNestedMembersAreKept) {
    // Members the loader does not read may nest far deeper than the thread's stack allows
    // a recursive copy to go.
    constexpr std::size_t kLevels = 200000;
    // Builds the value from the inside out in a loop, wrapping the previous value once per step.
    const auto nested = [] {
        json value = json::array();
        for (std::size_t i = 0; i < kLevels; ++i) {
            // The inner value is moved in both directions. A copy would go through all levels
            // built so far, at every step.
            json outer = json::array();
            outer.push_back(std::move(value));
            value = std::move(outer);
        }
        return value;
    };
    json c = clip("a");
    c["custom"] = nested();
    // The track starts without clips and the look without its note, so that the deep values can be
    // moved into the finished document instead of passing through the builders.
    json doc = document(json::array({track(json::array())}), {{"globalLook", {{"bypass", false}}}});
    doc["tracks"][0]["clips"].push_back(std::move(c));
    doc["globalLook"]["note"] = nested();
    const Timeline t(doc);
    ASSERT_EQ(t.clips.size(), 1u);
    // at() returns a reference, so measuring the depth makes no further copy of the deep value.
    // Comparing it with == is avoided for the same reason as copying it.
    EXPECT_EQ(depth(t.clips[0].clip.at("custom")), kLevels);
    EXPECT_EQ(t.clips[0].clip.at("id"), "a");
    EXPECT_EQ(depth(t.global_look_json.at("note")), kLevels);
}

TEST(TimelineDocument, TenThousandClipsOnOneTrack) {
    json clips = json::array();
    for (int i = 0; i < 10000; ++i) {
        // The clips lie end to end: clip i covers frames 3i up to 3i + 3, and the last one ends at
        // 30000, the document's duration. Their source windows follow one another in the same way,
        // in steps of 0.1.
        clips.push_back(clip("c" + std::to_string(i), {{"start", i * 3},
                                                       {"duration", 3},
                                                       {"hasAudio", true},
                                                       {"sourcePath", "/media/a.mp4"},
                                                       {"sourceIn", i * 0.1},
                                                       {"sourceOut", i * 0.1 + 0.1}}));
    }
    const Timeline t(document(json::array({track(clips)}), {{"duration", 30000}}));
    EXPECT_EQ(t.clips.size(), 10000u);
    // back() below needs a non-empty list, so a wrong count ends the test here.
    ASSERT_EQ(t.audio.size(), 10000u);
    // No clip overlaps another, and the last of the 10000 is still expected on lane "0#0".
    EXPECT_EQ(t.audio.back().lane, "0#0");
    EXPECT_TRUE(t.reasons.empty());
}

}  // namespace
}  // namespace vantrel::test
