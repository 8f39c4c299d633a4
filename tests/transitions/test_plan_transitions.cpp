/*
 * Checks how plan_transitions turns the transitionIn and transitionOut declarations of clips into
 * spans, links from clips back to those spans, and textual reasons for what was refused. Most
 * tests build a Timeline through plan(), which fills in clip records and runs the planner in
 * place, and then compare spans, reasons, in_span and out_span exactly. Spans refer to clips by
 * index and clips refer to spans by index, so the order of both lists is part of the expected
 * result. The last two tests take longer routes: one constructs a Timeline from a whole document,
 * the other sends a load request to an engine process and reads the reasons from its answer.
 */
#include "timeline/plan_transitions.h"

#include "support/engine_process.h"
#include "timeline/timeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

// Takes start and duration as json rather than integers so that tests can pass fractions, strings
// or booleans. The three named fields are written last, so they win over the same keys in extra.
json clip(const std::string& id, const json& start, const json& duration, json extra = json::object()) {
    extra["id"] = id;
    extra["start"] = start;
    extra["duration"] = duration;
    return extra;
}

// Carries no "params" key at all, which the planner must treat like an empty object. The frame
// count is json so that validation can be fed 12.0, "12" or true.
json fade(const json& frames) { return {{"kind", "fade"}, {"durationFrames", frames}}; }

// Clip records built by hand, in the given (drawing) order, then planned.
Timeline plan(const std::vector<std::pair<std::string, json>>& clips) {
    // Only the clip object and its track id are filled in. A record's position in this vector is
    // the clip index that the expected spans use.
    Timeline timeline;
    for (const auto& [track, object] : clips) {
        TimelineClip record;
        record.clip = object;
        record.track_id = track;
        timeline.clips.push_back(std::move(record));
    }
    plan_transitions(timeline);
    return timeline;
}

// Expected value in the planner's form: -1 stands for a side with no clip, and end is exclusive,
// so 290 to 310 is 20 frames. The default params is an empty object, not null, because the two
// compare unequal in json.
TransitionSpan span(std::int32_t outgoing, std::int32_t incoming, std::int64_t start, std::int64_t end,
                    std::int64_t cut, const std::string& kind, json params = json::object()) {
    return {outgoing, incoming, start, end, cut, kind, std::move(params)};
}

// Text for failure messages: each span as an array in field order, followed by the reasons.
std::string describe(const Timeline& t) {
    json out = json::array();
    for (const TransitionSpan& s : t.spans) {
        out.push_back({s.outgoing, s.incoming, s.start, s.end, s.cut, s.kind, s.params});
    }
    return out.dump() + " " + json(t.reasons).dump();
}

TEST(PlanTransitions, SpanRanges) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, json>> clips;
        TransitionSpan expected;
    };
    // With clips on both sides of the cut, the length is the smallest of the declared frames and
    // the two clip durations, and half of it, rounded down, lies before the cut. Fifteen frames at
    // 300 give 7 before and 8 after, so 293 to 308. In the fractional case 12.9, 12.5 and 7.9
    // become 12, 12 and 7; the length is 7, with 3 frames before 12 and 4 after, so 9 to 16. With
    // one clip the span stays inside it and takes at most half, rounded down, but never less than
    // one frame: 101 frames allow 50, so 101 to 151.
    const std::vector<Case> cases = {
        {"declared by the outgoing clip",
         {{"v", clip("a", 200, 100, {{"transitionOut", fade(20)}})}, {"v", clip("b", 300, 100)}},
         span(0, 1, 290, 310, 300, "fade")},
        {"odd length: the extra frame after the cut",
         {{"v", clip("a", 200, 100, {{"transitionOut", fade(15)}})}, {"v", clip("b", 300, 100)}},
         span(0, 1, 293, 308, 300, "fade")},
        {"declared by the incoming clip",
         {{"v", clip("a", 200, 100)},
          {"v", clip("b", 300, 100, {{"transitionIn", {{"kind", "wipe"}, {"durationFrames", 10},
                                                          {"params", {{"direction", "up"}}}}}})}},
         span(0, 1, 295, 305, 300, "wipe", {{"direction", "up"}})},
        {"limited by a short outgoing clip",
         {{"v", clip("a", 0, 12, {{"transitionOut", fade(30)}})}, {"v", clip("b", 12, 100)}},
         span(0, 1, 6, 18, 12, "fade")},
        {"limited by a short incoming clip",
         {{"v", clip("a", 0, 100, {{"transitionOut", fade(20)}})}, {"v", clip("b", 100, 8)}},
         span(0, 1, 96, 104, 100, "fade")},
        {"durations written as floating-point numbers are truncated",
         {{"v", clip("a", 0.0, 12.9, {{"transitionOut", fade(30)}})}, {"v", clip("b", 12.5, 7.9)}},
         span(0, 1, 9, 16, 12, "fade")},
        {"incoming only: at most half the clip",
         {{"v", clip("a", 50, 30, {{"transitionIn", fade(40)}})}}, span(-1, 0, 50, 65, 50, "fade")},
        {"incoming only: shorter than half the clip",
         {{"v", clip("a", 50, 30, {{"transitionIn", fade(4)}})}}, span(-1, 0, 50, 54, 50, "fade")},
        {"outgoing only",
         {{"v", clip("a", 50, 101, {{"transitionOut", fade(60)}})}}, span(0, -1, 101, 151, 151, "fade")},
        {"single-sided on a 1-frame clip",
         {{"v", clip("a", 10, 1, {{"transitionOut", fade(20)}})}}, span(0, -1, 10, 11, 11, "fade")},
        {"single-sided on a 1-frame clip, incoming",
         {{"v", clip("a", 10, 1, {{"transitionIn", fade(20)}})}}, span(-1, 0, 10, 11, 10, "fade")},
    };
    for (const Case& c : cases) {
        const Timeline t = plan(c.clips);
        // Fatal, because the next line reads spans[0]. It ends the whole test, so later cases do
        // not run after a wrong count.
        ASSERT_EQ(t.spans.size(), 1u) << c.name << ": " << describe(t);
        EXPECT_EQ(t.spans[0], c.expected) << c.name << ": " << describe(t);
        EXPECT_TRUE(t.reasons.empty()) << c.name;
        // A missing side is -1 and must not be used as an index. Each clip here plays one role
        // only, so its other link has to keep the value -1.
        if (c.expected.outgoing >= 0) {
            EXPECT_EQ(t.clips[c.expected.outgoing].out_span, 0) << c.name;
            EXPECT_EQ(t.clips[c.expected.outgoing].in_span, -1) << c.name;
        }
        if (c.expected.incoming >= 0) {
            EXPECT_EQ(t.clips[c.expected.incoming].in_span, 0) << c.name;
            EXPECT_EQ(t.clips[c.expected.incoming].out_span, -1) << c.name;
        }
    }
}

TEST(PlanTransitions, SpansFollowTrackIdsThenFrames) {
    // Tracks sort byte-wise ("B" < "a" < "ab" < "b"), frames numerically (9 < 10 < 100).
    const json t5 = fade(4);
    // The clips are given with their tracks in reverse order, so the expected span order can only
    // come from sorting and not from the order of input.
    const Timeline t = plan({
        {"b", clip("b1", 0, 9, {{"transitionOut", t5}})},
        {"b", clip("b2", 9, 1, {{"transitionOut", t5}})},
        {"b", clip("b3", 10, 90, {{"transitionOut", t5}})},
        {"ab", clip("ab1", 0, 50, {{"transitionOut", t5}})},
        {"a", clip("a1", 0, 50, {{"transitionOut", t5}})},
        {"B", clip("B1", 0, 50, {{"transitionOut", t5}})},
    });
    ASSERT_EQ(t.spans.size(), 6u) << describe(t);
    // Each pair is a clip index and its cut frame: B1, a1 and ab1 end at 50, then b1, b2 and b3
    // end at 9, 10 and 100. Sorting the frames as text would put 10 and 100 ahead of 9.
    const std::vector<std::pair<std::int32_t, std::int64_t>> order = {{5, 50}, {4, 50}, {3, 50},
                                                                      {0, 9}, {1, 10}, {2, 100}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(t.spans[i].outgoing, order[i].first) << i;
        EXPECT_EQ(t.spans[i].cut, order[i].second) << i;
        // The position in the sorted list is also the number stored in the clip, so links must be
        // assigned in the final order.
        EXPECT_EQ(t.clips[order[i].first].out_span, static_cast<std::int32_t>(i));
    }
    // b2 is both incoming (at 9) and outgoing (at 10).
    EXPECT_EQ(t.spans[3].incoming, 1);
    EXPECT_EQ(t.clips[1].in_span, 3);
    EXPECT_EQ(t.spans[4].incoming, 2);
    EXPECT_EQ(t.clips[2].in_span, 4);
    // Clips on different tracks never pair.
    EXPECT_EQ(t.spans[0].incoming, -1);
}

TEST(PlanTransitions, TransitionValidation) {
    struct Case {
        json transition;
        bool valid;
    };
    // Holds the duration at a valid 10 frames, so that only the kind and its params decide the
    // outcome.
    const auto with_params = [](const std::string& kind, json params) {
        return json{{"kind", kind}, {"durationFrames", 10}, {"params", std::move(params)}};
    };
    // durationFrames must be a json integer from 1 to 1000000; 12.0 is refused even though a
    // clip's own start and duration may be fractional. Which params are allowed depends on the
    // kind: color passes for fade but not for wipe, direction for wipe and slide but not for zoom.
    // Limits differ too, since strength 0.5 passes for zoom and fails for glitch. One unknown key
    // refuses the whole transition. "aBcDeF0" is as long as a valid color, so it fails for lack of
    // the leading "#" and not for its length.
    const std::vector<Case> cases = {
        {5, false},
        {json::array(), false},
        {{{"durationFrames", 10}}, false},  // no kind
        {{{"kind", ""}, {"durationFrames", 10}}, false},
        {{{"kind", "Fade"}, {"durationFrames", 10}}, false},
        {{{"kind", "dissolve"}, {"durationFrames", 10}}, false},
        {{{"kind", "fade"}}, false},
        {fade(12.0), false},
        {fade(0), false},
        {fade(1000001), false},
        {fade(-3), false},
        {fade("12"), false},
        {fade(true), false},
        {fade(1), true},
        {fade(1000000), true},
        {{{"kind", "fade"}, {"durationFrames", 10}, {"params", json::array()}}, false},
        {{{"kind", "fade"}, {"durationFrames", 10}, {"params", nullptr}}, false},
        {with_params("fade", json::object()), true},
        {with_params("fade", {{"speed", 1}}), false},
        {with_params("fade", {{"strength", 0.5}}), false},
        {with_params("zoom", {{"strength", 0.5}}), true},
        {with_params("zoom", {{"strength", 2}}), true},
        {with_params("zoom", {{"strength", 2.1}}), false},
        {with_params("zoom", {{"strength", -0.1}}), false},
        {with_params("zoom", {{"strength", "1"}}), false},
        {with_params("zoom", {{"strength", true}}), false},
        {with_params("glitch", {{"strength", 0.5}}), false},
        {with_params("glitch", {{"strength", 0.25}}), true},
        {with_params("fade", {{"color", "#abc"}}), false},
        {with_params("fade", {{"color", "#aBcDeF"}}), true},
        {with_params("fade", {{"color", "#aBcDeG"}}), false},
        {with_params("fade", {{"color", "aBcDeF0"}}), false},
        {with_params("wipe", {{"color", "#000000"}}), false},
        {with_params("wipe", {{"direction", "left"}}), true},
        {with_params("slide", {{"direction", "down"}}), true},
        {with_params("slide", {{"direction", "diagonal"}}), false},
        {with_params("zoom", {{"direction", "left"}}), false},
        {with_params("clock", {{"easing", "hold"}}), true},
        {with_params("iris", {{"easing", "easeInOut"}}), true},
        {with_params("iris", {{"easing", "Hold"}}), false},
        {with_params("iris", {{"easing", 1}}), false},
        {with_params("wipe", {{"direction", "up"}, {"easing", "linear"}, {"extra", 0}}), false},
    };
    // Each of these kinds must be accepted with no params at all. A kind added to the planner
    // needs an entry here to be covered.
    for (const char* kind : {"fade", "crossDissolve", "slide", "zoom", "glitch", "spin", "pixelate", "wipe",
                             "iris", "split", "blinds", "diagonal", "clock"}) {
        const Timeline t = plan({{"v", clip("a", 0, 50, {{"transitionOut", {{"kind", kind}, {"durationFrames", 10}}}})}});
        EXPECT_EQ(t.spans.size(), 1u) << kind;
        EXPECT_TRUE(t.reasons.empty()) << kind;
    }
    for (const Case& c : cases) {
        // Uses transitionIn where the loop above used transitionOut, so both sides go through
        // validation. The clip is only 50 frames long, yet a fade of 1000000 is still valid:
        // excess length is trimmed, not refused.
        const Timeline t = plan({{"v", clip("c7", 0, 50, {{"transitionIn", c.transition}})}});
        if (c.valid) {
            EXPECT_TRUE(t.reasons.empty()) << c.transition.dump();
            EXPECT_EQ(t.spans.size(), 1u) << c.transition.dump();
        } else {
            // Comparing the whole list also proves that a transition with several defects would be
            // reported once per side, by clip id and key.
            EXPECT_EQ(t.reasons, std::vector<std::string>{"c7: invalid/unsupported transitionIn"})
                << c.transition.dump();
            EXPECT_TRUE(t.spans.empty()) << c.transition.dump();
        }
    }
}

TEST(PlanTransitions, NoneDeclaresNothing) {
    const Timeline t = plan({
        {"v", clip("a", 0, 50, {{"transitionOut", {{"kind", "none"}, {"durationFrames", "soon"}, {"params", 3}}}})},
        {"v", clip("b", 50, 50, {{"transitionIn", {{"kind", "none"}}}})},
    });
    // The duration "soon" and the params 3 would be invalid for a real kind, so "none" has to be
    // recognised before the other fields are checked.
    EXPECT_TRUE(t.spans.empty());
    EXPECT_TRUE(t.reasons.empty());
    EXPECT_EQ(t.clips[0].out_span, -1);
    EXPECT_EQ(t.clips[1].in_span, -1);

    // "none" on one side leaves the other side's transition alone.
    const Timeline u = plan({
        {"v", clip("a", 0, 50, {{"transitionOut", {{"kind", "none"}}}})},
        {"v", clip("b", 50, 50, {{"transitionIn", fade(10)}})},
    });
    EXPECT_EQ(u.spans.size(), 1u);
    EXPECT_TRUE(u.reasons.empty());
}

// When both clips at a cut declare a transition, kind, duration and params must match; otherwise
// neither is used. Leaving out params equals giving an empty object, but spelling out an easing on
// one side only is a conflict.
TEST(PlanTransitions, BothSidesMustAgree) {
    const json zoom_int = {{"kind", "zoom"}, {"durationFrames", 10}, {"params", {{"strength", 1}}}};
    const json zoom_float = {{"kind", "zoom"}, {"durationFrames", 10}, {"params", {{"strength", 1.0}}}};
    struct Case {
        json out, in;
        bool agree;
    };
    const std::vector<Case> cases = {
        {fade(10), fade(10), true},
        {zoom_int, zoom_float, true},  // numbers compare by value
        {fade(10), {{"kind", "fade"}, {"durationFrames", 10}, {"params", json::object()}}, true},
        {fade(10), {{"kind", "wipe"}, {"durationFrames", 10}}, false},
        {fade(10), fade(11), false},
        {fade(10), {{"kind", "fade"}, {"durationFrames", 10}, {"params", {{"easing", "linear"}}}}, false},
    };
    for (const Case& c : cases) {
        const Timeline t = plan({
            {"v1", clip("a", 200, 100, {{"transitionOut", c.out}})},
            {"v1", clip("b", 300, 100, {{"transitionIn", c.in}})},
        });
        if (c.agree) {
            ASSERT_EQ(t.spans.size(), 1u) << describe(t);
            // value() supplies an empty object when the outgoing declaration has no params,
            // matching what the planner stores in the span.
            EXPECT_EQ(t.spans[0].params, c.out.value("params", json::object()));  // the first one kept
            EXPECT_TRUE(t.reasons.empty());
        } else {
            EXPECT_TRUE(t.spans.empty()) << describe(t);
            // A conflict belongs to the edit point and not to one clip, so the reason names the
            // track and the frame.
            EXPECT_EQ(t.reasons, std::vector<std::string>{"conflicting transition at v1:300"});
            EXPECT_EQ(t.clips[0].out_span, -1);
            EXPECT_EQ(t.clips[1].in_span, -1);
        }
    }
}

TEST(PlanTransitions, ClipsSharingAnEdge) {
    // Two clips starting at the same frame are fine until a transition is declared there.
    Timeline t = plan({{"v", clip("a", 10, 50)}, {"v", clip("b", 10, 20)}, {"w", clip("c", 10, 5)}});
    EXPECT_TRUE(t.reasons.empty());
    EXPECT_TRUE(t.spans.empty());

    // Both clips start at frame 10, so the incoming clip is ambiguous, and a single declaration
    // there is enough to make it a conflict.
    t = plan({{"v", clip("a", 10, 50)}, {"v", clip("b", 10, 20, {{"transitionIn", fade(5)}})}});
    EXPECT_EQ(t.reasons, std::vector<std::string>{"conflicting transition at v:10"});
    EXPECT_TRUE(t.spans.empty());

    // Two clips ending at the same frame, a third starting there.
    t = plan({{"v", clip("a", 0, 30, {{"transitionOut", fade(5)}})},
              {"v", clip("b", 10, 20)},
              {"v", clip("c", 30, 20)}});
    // Clip b runs from 10 for 20 frames and so also ends at 30, which leaves two candidates for
    // the outgoing side.
    EXPECT_EQ(t.reasons, std::vector<std::string>{"conflicting transition at v:30"});

    // The same frame on another track is another edit point.
    t = plan({{"v", clip("a", 0, 30, {{"transitionOut", fade(6)}})}, {"w", clip("b", 30, 20)}});
    ASSERT_EQ(t.spans.size(), 1u);
    // The fade stays one-sided although a clip on track "w" starts at 30. Half of the 30-frame
    // clip allows 15 frames, so all 6 declared frames fit, from 24 to 30.
    EXPECT_EQ(t.spans[0], span(0, -1, 24, 30, 30, "fade"));
}

TEST(PlanTransitions, ReasonOrder) {
    // Validation reasons in clip order, then conflicts in table order; an invalid side leaves
    // the other side's valid transition to make the span.
    const Timeline t = plan({
        {"z", clip("z1", 0, 40, {{"transitionOut", fade(5)}})},
        {"z", clip("z2", 0, 40)},
        {"v", clip("a", 0, 100, {{"transitionOut", fade(0)}})},
        {"v", clip("b", 100, 100, {{"transitionIn", fade(10)}, {"transitionOut", {{"kind", "wipe"}, {"durationFrames", 4}}}})},
        {"v", json{{"start", 200}, {"duration", 50}, {"transitionIn", fade(10)}, {"transitionOut", 7}}},
        {"a", clip("x", 5, 10, {{"transitionIn", fade(3)}})},
        {"a", clip("y", 5, 10)},
    });
    // The clip without an id is reported as "unknown". The conflicts have different causes: two
    // clips start at a:5, a wipe meets a fade at v:200, and two clips end at z:40. They come out
    // in track order although the "z" clips were given first.
    EXPECT_EQ(t.reasons, (std::vector<std::string>{
                             "a: invalid/unsupported transitionOut",
                             "unknown: invalid/unsupported transitionOut",
                             "conflicting transition at a:5",
                             "conflicting transition at v:200",
                             "conflicting transition at z:40",
                         }));
    ASSERT_EQ(t.spans.size(), 1u) << describe(t);
    // The outgoing clip's own fade(0) was refused, but it still takes part in the span declared by
    // its neighbour, so its out_span is set as well.
    EXPECT_EQ(t.spans[0], span(2, 3, 95, 105, 100, "fade"));
    EXPECT_EQ(t.clips[3].in_span, 0);
    EXPECT_EQ(t.clips[2].out_span, 0);
    // This clip's wipe was valid but lost in the conflict at 200, so the link stays unset.
    EXPECT_EQ(t.clips[3].out_span, -1);
}

TEST(PlanTransitions, LibraryErrorsPassThrough) {
    // Returns an empty string when nothing is thrown, so a missing exception shows up as a text
    // mismatch.
    const auto failure = [](const json& object) {
        try {
            plan({{"v", object}});
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // A kind of the wrong json type throws, unlike an absent or unknown kind, which only adds a
    // reason. The exact text is nlohmann's own message, so a library upgrade that rewords it would
    // fail here.
    EXPECT_EQ(failure(clip("a", 0, 10, {{"transitionIn", {{"kind", 3}, {"durationFrames", 5}}}})),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_EQ(failure(clip("a", 0, 10, {{"transitionIn", {{"kind", nullptr}}}})),
              "[json.exception.type_error.302] type must be string, but is null");
    // These two clips declare no transition, so start and duration must be read and type-checked
    // even for clips without one.
    EXPECT_EQ(failure(clip("a", "0", 10)), "[json.exception.type_error.302] type must be number, but is string");
    EXPECT_EQ(failure(clip("a", 0, true)), "[json.exception.type_error.302] type must be number, but is boolean");
}

TEST(PlanTransitions, SpanIndicesFollowDrawingOrder) {
    // Loaded through the document: the text track comes first in the document but its clips
    // are drawn after the video clips, and span clip indices are drawing-order indices.
    const json document = {
        {"timebase", {{"num", 30}, {"den", 1}}},
        {"duration", 300},
        {"tracks",
         json::array({
             {{"id", "t"},
              {"clips", json::array({{{"id", "t1"}, {"kind", "text"}, {"start", 0}, {"duration", 50},
                                      {"text", {{"text", "hi"}}}, {"transitionOut", fade(10)}},
                                     {{"id", "t2"}, {"kind", "text"}, {"start", 50}, {"duration", 50},
                                      {"text", {{"text", "there"}}}}})}},
             {{"id", "v"},
              {"clips", json::array({{{"id", "v1"}, {"kind", "image"}, {"start", 0}, {"duration", 40},
                                      {"transitionIn", fade(8)}}})}},
         })},
    };
    // The constructor plans the transitions itself; the test makes no separate call to the
    // planner.
    const Timeline t(document);
    ASSERT_EQ(t.clips.size(), 3u);
    ASSERT_EQ(t.clips[0].clip["id"], "v1");
    ASSERT_TRUE(t.reasons.empty()) << json(t.reasons).dump();
    ASSERT_EQ(t.spans.size(), 2u) << describe(t);
    // Spans and clips are numbered in different orders: the "t" span comes first, yet its clips
    // are 1 and 2, because v1 is drawn first and holds index 0.
    EXPECT_EQ(t.spans[0], span(1, 2, 45, 55, 50, "fade"));  // track "t" sorts before "v"
    EXPECT_EQ(t.spans[1], span(-1, 0, 0, 8, 0, "fade"));
    EXPECT_EQ(t.clips[1].out_span, 0);
    EXPECT_EQ(t.clips[2].in_span, 0);
    EXPECT_EQ(t.clips[0].in_span, 1);
}

TEST(PlanTransitions, LoadAnswerListsTheReasons) {
    // update() overwrites matching keys in extra, and the fixed duration of 30 makes clips at 0
    // and 30 meet exactly at frame 30.
    const auto video = [](const std::string& id, int start, json extra = json::object()) {
        extra.update({{"id", id}, {"kind", "video"}, {"start", start}, {"duration", 30}});
        return extra;
    };
    const json document = {
        {"timebase", {{"num", 30}, {"den", 1}}},
        {"duration", 90},
        {"tracks", json::array({
                       {{"id", "v2"},
                        {"clips", json::array({video("a", 0, {{"transitionOut", fade(10)}}),
                                               video("b", 30, {{"transitionIn", {{"kind", "wipe"}, {"durationFrames", 10}}}})})}},
                       {{"clips", json::array({video("c", 0, {{"transitionOut", fade(10.0)}}), video("d", 30)})}},
                   })},
    };
    test::EngineProcess engine;
    const test::Reply reply = engine.request({{"op", "load"}, {"id", 1}, {"document", document}, {"width", 64}, {"height", 36}});
    // A document with refused transitions still gets a successful reply; the refusal is carried in
    // the result.
    ASSERT_TRUE(reply.ok()) << reply.answer.dump();
    // The reason for clip c comes first although its track is second, since validation reasons
    // precede conflicts. Its fade is refused because 10.0 is not an integer in json. Comparing the
    // whole object means that any extra field in the result fails the test.
    EXPECT_EQ(reply.result(), json({{"supported", false},
                                    {"unsupported", {"c: invalid/unsupported transitionOut",
                                                     "conflicting transition at v2:30"}}}));
}

}  // namespace
}  // namespace vantrel
