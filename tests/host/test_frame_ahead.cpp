// A sequential "frame" stream is rendered one frame ahead while the engine waits for the next
// line. Nothing of that may show: the answers and payloads equal those of an engine that never
// renders ahead, and the stage counters count the requested frames only.
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

void load(EngineProcess& engine, int width = 160, int height = 90) {
    const Reply r = engine.request({{"op", "load"}, {"document", document()}, {"width", width}, {"height", height}});
    ASSERT_TRUE(r.ok()) << r.answer.dump();
}

json frame_request(std::int64_t id, std::int64_t frame, const char* format) {
    return json{{"op", "frame"}, {"id", id}, {"frame", frame}, {"format", format}};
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
    // Frames rendered ahead in both formats over the title, each run ending in a request that
    // differs from the frame rendered ahead only by its drafts or its format.
    for (int f = 20; f < 24; ++f) add(f, {{"format", "nv12"}});
    add(24, {{"format", "rgba"}});
    for (int f = 25; f < 29; ++f) add(f);
    add(29, {{"drafts", json::array({{{"clipId", "t"}, {"opacity", 0.25}}})}});
    add(30);
    add(31);
    add(32, {{"drafts", json::array({{{"clipId", "a"}, {"opacity", 0.5}}})}});
    for (int f = 70; f < 74; ++f) add(f);
    // Runs ending in steps back by 11 to 14 frames, near the edge of the frames kept.
    for (int back = 11; back <= 14; ++back) {
        const int end = 80 + (back - 11) * 16;
        for (int f = end - 11; f <= end; ++f) add(f);
        add(end - back);
        add(end - back + 1);
    }
    // The last one followed by a jump to the end of the decode window.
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

TEST(FrameAhead, PayloadsReadLateStayIntact) {
    // Pictures large enough to be handed to the pipe by reference: the front end sends a run of
    // requests before reading any answer, so that several payloads wait in or for the pipe
    // while the engine renders the next ones. Every byte must still be the picture's.
    EngineProcess ahead;
    EngineProcess plain;
    load(ahead, 640, 360);
    load(plain, 640, 360);
    std::vector<json> requests;
    for (int f = 0; f < 3; ++f) requests.push_back(frame_request(f, f, "rgba"));
    for (int f = 3; f < 12; ++f) requests.push_back(frame_request(f, f, f % 4 == 3 ? "nv12" : "rgba"));
    for (int f = 12; f < 22; ++f) requests.push_back(frame_request(f, f, "rgba"));
    std::vector<Reply> expected;
    for (const json& request : requests) {
        ASSERT_TRUE(plain.request({{"op", "info"}}).ok());
        expected.push_back(plain.request(request));
        ASSERT_TRUE(expected.back().ok()) << expected.back().answer.dump();
    }
    // Three read at once, then runs of 3, 6 and 10 sent before reading.
    std::size_t next = 0;
    for (const std::size_t run : {1, 1, 1, 3, 6, 10}) {
        for (std::size_t i = next; i < next + run; ++i) ahead.send_raw(request_line(requests[i]));
        for (std::size_t i = next; i < next + run; ++i) {
            const Reply got = ahead.read_reply();
            EXPECT_EQ(got.answer, expected[i].answer) << requests[i].dump();
            EXPECT_TRUE(got.payload == expected[i].payload) << requests[i].dump();
        }
        next += run;
    }
    ASSERT_EQ(next, requests.size());
}

TEST(FrameAhead, PayloadsLargerThanThePipeSurviveAReaderThatPauses) {
    // 1280 x 720 RGBA is several times what the pipe holds: the engine waits for room again and
    // again, and a front end that stops reading for a while, mid-payload or between answers,
    // makes it wait for longer than it keeps trying before it sleeps.
    EngineProcess ahead;
    EngineProcess plain;
    load(ahead, 1280, 720);
    load(plain, 1280, 720);
    for (int f = 0; f < 6; ++f) {
        const json request = frame_request(f, f, f == 4 ? "nv12" : "rgba");
        ASSERT_TRUE(plain.request({{"op", "info"}}).ok());
        const Reply expected = plain.request(request);
        ASSERT_TRUE(expected.ok()) << expected.answer.dump();
        ahead.send_raw(request_line(request));
        std::this_thread::sleep_for(std::chrono::milliseconds(f % 2 == 0 ? 30 : 0));
        const Reply got = ahead.read_reply();
        EXPECT_EQ(got.answer, expected.answer) << request.dump();
        EXPECT_TRUE(got.payload == expected.payload) << request.dump();
    }
}

TEST(FrameAhead, PayloadsWrittenToAFileEqualThePipedOnes) {
    // A regular file as the output takes plain writes.
    const std::string dir = scratch_folder("frame_ahead", "file_output");
    const std::string input = dir + "/requests.jsonl";
    const std::string output = dir + "/answers.bin";
    std::string lines = request_line({{"op", "load"}, {"document", document()}, {"width", 640}, {"height", 360}});
    std::vector<json> requests;
    for (int f = 0; f < 6; ++f) requests.push_back(frame_request(f, f, f < 3 ? "rgba" : "nv12"));
    for (const json& request : requests) lines += request_line(request);
    {
        std::FILE* file = std::fopen(input.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(lines.data(), 1, lines.size(), file);
        std::fclose(file);
    }
    const std::string command = std::string("'") + VANTREL_ENGINE_PATH + "' < '" + input + "' > '" + output + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string written = file_text(output);

    EngineProcess plain;
    load(plain, 640, 360);
    std::size_t at = written.find('\n') + 1;  // past the load answer
    for (const json& request : requests) {
        const Reply expected = plain.request(request);
        const std::size_t end = written.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(json::parse(written.substr(at, end - at)), expected.answer);
        at = end + 1;
        ASSERT_LE(at + expected.payload.size(), written.size());
        EXPECT_EQ(std::memcmp(expected.payload.data(), written.data() + at, expected.payload.size()), 0)
            << request.dump();
        at += expected.payload.size();
    }
    EXPECT_EQ(at, written.size());
}

}  // namespace
}  // namespace vantrel::test
