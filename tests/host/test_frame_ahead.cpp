// A sequential "frame" stream is rendered one frame ahead while the engine waits for the next
// line. Nothing of that may show: the answers and payloads equal those of an engine that never
// renders ahead, and the stage counters count the requested frames only.
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;

// 160 x 90 H.264, 5 s at 30 fps, a keyframe every 30 frames, so jumps seek.
std::string coded_video() {
    return fixture("frame_ahead.mp4",
                   "-f lavfi -i testsrc2=size=160x90:rate=30:duration=5 -c:v libx264 -preset veryfast -g 30 "
                   "-pix_fmt yuv420p");
}

json document() {
    json main{{"id", "a"}, {"kind", "video"}, {"start", 0}, {"duration", 150}, {"sourcePath", coded_video()},
              {"sourceIn", 0}, {"sourceOut", 5}};
    json title{{"id", "t"}, {"kind", "title"}, {"start", 20}, {"duration", 40},
               {"text", {{"text", "Ahead"}, {"fontSize", 0.2}}}};
    return json{{"timebase", {{"num", 30}, {"den", 1}}},
                {"duration", 150},
                {"tracks", json::array({json{{"id", "v"}, {"isMain", true}, {"clips", json::array({main})}},
                                        json{{"id", "t"}, {"order", 1}, {"clips", json::array({title})}}})}};
}

void load(EngineProcess& engine) {
    const Reply r = engine.request({{"op", "load"}, {"document", document()}, {"width", 160}, {"height", 90}});
    ASSERT_TRUE(r.ok()) << r.answer.dump();
}

TEST(FrameAhead, SequentialStreamsAnswerAsWithoutRenderingAhead) {
    // Runs of frames in both formats, jumps back and forth, drafts, a failing request and the
    // last frame of the timeline.
    std::vector<json> requests;
    auto add = [&](std::int64_t f, json extra = json::object()) {
        json r{{"op", "frame"}, {"id", static_cast<std::int64_t>(requests.size())}, {"frame", f}};
        r.update(extra);
        requests.push_back(r);
    };
    for (int f = 0; f < 8; ++f) add(f);
    for (int f = 3; f < 6; ++f) add(f);
    for (int f = 6; f < 9; ++f) add(f, {{"format", "nv12"}});
    add(9);
    add(10, {{"drafts", json::array({{{"clipId", "a"}, {"opacity", 0.5}}})}});
    add(11);
    add(12, {{"drafts", json::array()}});
    add(13);
    add(14, {{"format", "NV12"}});
    add(15);
    add(16.7);
    add(17);
    for (int f = 70; f < 74; ++f) add(f);
    for (int f = 147; f < 150; ++f) add(f);
    add(150);

    EngineProcess ahead;
    EngineProcess plain;
    load(ahead);
    load(plain);
    for (const json& request : requests) {
        const Reply a = ahead.request(request);
        // An "info" before each frame breaks every run, so this engine renders nothing ahead.
        ASSERT_TRUE(plain.request({{"op", "info"}}).ok());
        const Reply b = plain.request(request);
        EXPECT_EQ(a.answer, b.answer) << request.dump();
        EXPECT_TRUE(a.payload == b.payload) << request.dump();
    }
}

TEST(FrameAhead, StageCountersCountRequestedFramesOnly) {
    EngineProcess engine;
    load(engine);
    auto frames_counted = [&] {
        const Reply s = engine.request({{"op", "playback_state"}});
        EXPECT_TRUE(s.ok()) << s.answer.dump();
        return s.result().at("timing").at("frames").get<int>();
    };
    // Playing from the last sample ends at once and starts the counters from zero.
    const Reply play = engine.request({{"op", "play"}, {"sample", 150 * 1600}, {"testSink", true}});
    ASSERT_TRUE(play.ok()) << play.answer.dump();
    for (int f = 0; f < 3; ++f) ASSERT_TRUE(engine.request({{"op", "frame"}, {"frame", f}}).ok());
    EXPECT_EQ(frames_counted(), 3);  // frame 3, rendered ahead, was not asked for
    for (int f = 3; f < 6; ++f) ASSERT_TRUE(engine.request({{"op", "frame"}, {"frame", f}}).ok());
    EXPECT_EQ(frames_counted(), 6);  // frame 5 came from ahead and counts once; 6 does not
}

}  // namespace
}  // namespace vantrel::test
