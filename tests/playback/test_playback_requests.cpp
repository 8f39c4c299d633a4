/*
 * Drives an engine process by requests and checks its playback: the clock, the pictures it hands
 * out, the sound it sends to a device and the errors it reports. The usual path is to load a
 * document, send "play", poll the playback state until a condition holds, and compare the outcome
 * with timeline arithmetic or with a direct "frame" or "audio" render. Direct renders are refused
 * while playback runs, so the tests render before playing or after pausing. No engine is shared
 * between tests, so clocks and generation counts start afresh in each.
 */
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace vantrel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWidth = 64;
constexpr int kHeight = 36;

// A document without tracks plays as black and silence, so tests of the clock need no media. At 30
// frames per second and 48000 samples per second one frame is 1600 samples, the factor used
// throughout the tests below.
json empty_document(int frames) {
    return {{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", frames}, {"tracks", json::array()}};
}

json load_request(const json& document) {
    return {{"op", "load"}, {"id", 1}, {"width", kWidth}, {"height", kHeight}, {"document", document}};
}

// Returns void so that the ASSERT macros can be used. A document that loads but is not marked as
// supported also counts as a failure here.
void load(EngineProcess& engine, const json& document) {
    const Reply reply = engine.request(load_request(document));
    ASSERT_TRUE(reply.ok()) << reply.answer.dump();
    ASSERT_TRUE(reply.result().at("supported").get<bool>()) << reply.answer.dump();
}

json state(EngineProcess& engine) {
    const Reply reply = engine.request({{"op", "playback_state"}, {"id", 5}});
    EXPECT_TRUE(reply.ok()) << reply.answer.dump();
    return reply.result();
}

// Polls until the predicate holds on the playback state or the time runs out.
template <class Predicate>
json wait_for(EngineProcess& engine, Predicate predicate, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json s = state(engine);
    while (!predicate(s) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        s = state(engine);
    }
    // When the time runs out, the last state comes back and no failure is recorded, so a caller
    // that depends on the condition has to check the returned state itself.
    return s;
}

TEST(PlaybackRequests, ResultCarriesTheSnapshotSizeAndTiming) {
    EngineProcess engine;
    load(engine, empty_document(30));
    const json s = state(engine);
    for (const char* key : {"buffering", "ended", "error", "frame", "generation", "playing", "presentedFrame",
                            "queuedAudioSamples", "queuedBytes", "queuedFrames", "sample", "sink", "underruns",
                            "width", "height", "timing"}) {
        EXPECT_TRUE(s.contains(key)) << key;
    }
    // Together with the list above, the exact count makes an added field fail the test as well as
    // a missing one.
    EXPECT_EQ(s.size(), 16u);
    EXPECT_EQ(s.at("width"), kWidth);
    EXPECT_EQ(s.at("height"), kHeight);
    // Frame numbers start at 0, so -1 stands for no picture having been presented yet.
    EXPECT_EQ(s.at("presentedFrame"), -1);
    EXPECT_EQ(s.at("playing"), false);
    // Pausing an idle engine succeeds.
    EXPECT_TRUE(engine.request({{"op", "pause"}}).ok());
}

TEST(PlaybackRequests, TestSinkClockRunsInRealTimeToTheEnd) {
    EngineProcess engine;
    load(engine, empty_document(45));  // 1.5 s
    const Reply play = engine.request({{"op", "play"}, {"id", 2}, {"testSink", true}});
    ASSERT_TRUE(play.ok()) << play.answer.dump();
    // Loading leaves the generation at 0 and the first "play" raises it to 1.
    EXPECT_EQ(play.result().at("generation"), 1);
    EXPECT_EQ(play.result().at("sink"), "test");
    EXPECT_TRUE(play.result().at("playing").get<bool>());

    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const json s = state(engine);
    // The time is taken after the state was read, so it slightly overstates the age of that state.
    // With exactly one second elapsed, the sample must be above 48000 * 0.4 = 19200 and at most
    // 50400: 0.6 s is allowed for a late start, and 2400 samples, or 50 ms, for running ahead.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(s.at("playing").get<bool>()) << s.dump();
    // Tolerant bounds: the machine is shared and the sink starts once audio is queued.
    EXPECT_GT(s.at("sample").get<std::int64_t>(), 48000 * (elapsed - 0.6));
    EXPECT_LE(s.at("sample").get<std::int64_t>(), 48000 * elapsed + 2400);

    const json end = wait_for(engine, [](const json& st) { return st.at("ended").get<bool>(); });
    EXPECT_TRUE(end.at("ended").get<bool>()) << end.dump();
    EXPECT_FALSE(end.at("playing").get<bool>());
    // The clock stops exactly at the end, 45 * 1600 = 72000. The frame stays on the last valid
    // index, 44, and does not move on to 45.
    EXPECT_EQ(end.at("sample"), 72000);
    EXPECT_EQ(end.at("frame"), 44);
    EXPECT_EQ(end.at("error"), "");
}

TEST(PlaybackRequests, PauseKeepsThePictureAndAfterSuppressesThePayload) {
    EngineProcess engine;
    load(engine, empty_document(300));
    ASSERT_TRUE(engine.request({{"op", "play"}, {"testSink", true}}).ok());
    // 4800 samples are a tenth of a second, or three frames, which gives playback time to present
    // a picture before one is requested.
    wait_for(engine, [](const json& st) { return st.at("sample").get<std::int64_t>() > 4800; });

    Reply shown = engine.request({{"op", "playback_frame"}, {"id", 3}});
    ASSERT_TRUE(shown.ok()) << shown.answer.dump();
    ASSERT_EQ(shown.payload.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    EXPECT_EQ(shown.payload[3], 255);  // opaque black
    EXPECT_GE(shown.result().at("presentedFrame").get<std::int64_t>(), 0);

    // While playing, two polls 10 ms apart are extrapolated from the clock.
    const Reply a = engine.request({{"op", "playback_frame"}});
    std::this_thread::sleep_for(10ms);
    const Reply b = engine.request({{"op", "playback_frame"}});
    EXPECT_GE(b.result().at("sample").get<std::int64_t>(), a.result().at("sample").get<std::int64_t>());

    const Reply paused = engine.request({{"op", "pause"}});
    ASSERT_TRUE(paused.ok());
    EXPECT_FALSE(paused.result().at("playing").get<bool>());

    // Without "after" the whole picture is sent, even though playback is paused.
    const Reply first = engine.request({{"op", "playback_frame"}});
    ASSERT_EQ(first.payload.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    const std::int64_t presented = first.result().at("presentedFrame").get<std::int64_t>();
    // "after" names the picture the caller already has. The presented frame is still that one, so
    // the reply succeeds with no payload and repeats the frame number.
    const Reply again = engine.request({{"op", "playback_frame"}, {"after", presented}});
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(again.answer.at("bytes"), 0);
    EXPECT_EQ(again.result().at("presentedFrame"), presented);
    std::this_thread::sleep_for(50ms);
    // Neither the 50 ms that passed nor a large "lead" may move the position of a paused clock.
    const Reply later = engine.request({{"op", "playback_frame"}, {"lead", 100000}});
    EXPECT_EQ(later.result().at("sample"), first.result().at("sample"));
}

TEST(PlaybackRequests, GuardsWhilePlayingAndStartSampleLimits) {
    EngineProcess engine;
    load(engine, empty_document(300));
    ASSERT_TRUE(engine.request({{"op", "play"}, {"testSink", true}}).ok());
    // The refused request still gets its own id back, so the caller can match the error to it, and
    // the check further down shows that playback goes on undisturbed.
    const Reply frame = engine.request({{"op", "frame"}, {"id", 8}, {"frame", 0}});
    EXPECT_EQ(frame.error(), "use playback_frame while native playback is running");
    EXPECT_EQ(frame.answer.at("id"), 8);
    const Reply audio = engine.request({{"op", "audio"}, {"id", 9}, {"start", 0}, {"count", 10}});
    EXPECT_EQ(audio.error(), "native output owns audio while playback is running");
    EXPECT_TRUE(state(engine).at("playing").get<bool>());
    // "info" does not pause playback.
    EXPECT_TRUE(engine.request({{"op", "info"}}).ok());
    EXPECT_TRUE(state(engine).at("playing").get<bool>());
    // "export" pauses playback before it runs, even when it then fails.
    engine.request({{"op", "export"}, {"id", 10}});
    EXPECT_FALSE(state(engine).at("playing").get<bool>());
    // Paused: "frame" pauses the idle engine and renders.
    EXPECT_TRUE(engine.request({{"op", "frame"}, {"frame", 0}}).ok());

    // 300 frames of 1600 samples make 480000. The end itself is a valid start, so the nearest bad
    // values are -1 and 480001.
    const std::int64_t end = 300 * 1600;
    for (std::int64_t bad : {std::int64_t{-1}, end + 1}) {
        const Reply r = engine.request({{"op", "play"}, {"sample", bad}, {"testSink", true}});
        EXPECT_EQ(r.error(), "playback sample outside timeline") << bad;
    }
    EXPECT_FALSE(state(engine).at("playing").get<bool>());
    // Playing from the very end is accepted but finishes at once: the reply already says ended and
    // not playing, with the position left at the end.
    const Reply at_end = engine.request({{"op", "play"}, {"sample", end}, {"testSink", true}});
    ASSERT_TRUE(at_end.ok());
    EXPECT_TRUE(at_end.result().at("ended").get<bool>());
    EXPECT_FALSE(at_end.result().at("playing").get<bool>());
    EXPECT_EQ(at_end.result().at("sample"), end);
}

// Frames longer than one audio block (below half a frame per second) still play: their
// sound goes out in several blocks behind the one picture.
TEST(PlaybackRequests, FramesOfManySecondsPlay) {
    struct Case {
        int num, den;
        std::int64_t sample;
    };
    // One frame lasts 3 s in the first case and 1000000 s in the others, which is 48000000000
    // samples and too many for 32 bits. The last case starts 9600 samples before the end, leaving
    // room for the 4800 that the wait below asks for.
    for (const Case c : {Case{1, 3, 0}, Case{1, 1000000, 0}, Case{1, 1000000, 47999990400}}) {
        EngineProcess engine;
        json document = empty_document(1);
        document["timebase"] = {{"num", c.num}, {"den", c.den}};
        load(engine, document);
        ASSERT_TRUE(engine.request({{"op", "play"}, {"sample", c.sample}, {"testSink", true}}).ok());
        // The wait also stops on an error, so a failure shows up with its message at once instead
        // of after the full time limit.
        const json s = wait_for(engine, [&](const json& st) {
            return st.at("sample").get<std::int64_t>() > c.sample + 4800 || !st.at("error").get<std::string>().empty();
        });
        EXPECT_EQ(s.at("error"), "") << c.den;
        EXPECT_GT(s.at("sample").get<std::int64_t>(), c.sample + 4800) << s.dump();
        // The document has a single frame, so both the clock's frame and the presented one stay 0
        // however far the samples advance.
        EXPECT_EQ(s.at("frame"), 0);
        const Reply shown = engine.request({{"op", "playback_frame"}});
        EXPECT_EQ(shown.result().at("presentedFrame"), 0);
        EXPECT_EQ(shown.payload.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    }
}

TEST(PlaybackRequests, RenderFailureBecomesTheErrorAndTheNextPlayClearsIt) {
    EngineProcess engine;
    // The broken clip starts well past the 30 blocks rendered ahead, so that the failure
    // comes a while after each "play" (about a second of playing).
    json document = empty_document(150);
    document["tracks"] = json::array({{{"id", "v"},
                                       {"clips", json::array({{{"id", "broken"},
                                                               {"kind", "video"},
                                                               {"start", 70},
                                                               {"duration", 40},
                                                               {"sourcePath", fixture_dir() + "/no-such-file.mp4"}}})}}});
    // Loading succeeds although the source file does not exist. The failure appears only when
    // rendering reaches the clip at frame 70, which is what lets "play" start first.
    load(engine, document);
    ASSERT_TRUE(engine.request({{"op", "play"}, {"testSink", true}}).ok());
    const json failed = wait_for(engine, [](const json& st) { return !st.at("error").get<std::string>().empty(); });
    EXPECT_NE(failed.at("error").get<std::string>(), "") << failed.dump();
    EXPECT_FALSE(failed.at("playing").get<bool>());
    // The reply is taken as playback starts, before rendering can get to the broken clip again, so
    // an empty error shows that the old one was cleared. The failed run counted as generation 1,
    // which makes this one 2.
    const Reply again = engine.request({{"op", "play"}, {"testSink", true}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.result().at("error"), "");
    EXPECT_EQ(again.result().at("generation"), 2);
}

TEST(PlaybackRequests, DeviceSinkRunsThroughTheAudioLibrary) {
    // SDL's dummy driver accepts sound and discards it, so the device path can run on a machine
    // without a sound card.
    EngineProcess engine({{"SDL_AUDIODRIVER", "dummy"}});
    load(engine, empty_document(300));
    const Reply play = engine.request({{"op", "play"}});
    ASSERT_TRUE(play.ok()) << play.answer.dump();
    // The device sink is reported under this name even though the dummy driver is behind it, so
    // the field tells the device sink from the test sink and not which driver is in use.
    EXPECT_EQ(play.result().at("sink"), "wasapi");
    const json s = wait_for(engine, [](const json& st) { return st.at("sample").get<std::int64_t>() > 9600; });
    EXPECT_GT(s.at("sample").get<std::int64_t>(), 9600) << s.dump();
    EXPECT_EQ(s.at("error"), "");
    EXPECT_TRUE(engine.request({{"op", "pause"}}).ok());
}

// What the device consumed (the disk driver writes it to a file) is the timeline's mix
// from the start sample, after any leading silence.
TEST(PlaybackRequests, DeviceReceivesTheMixedSamples) {
    // The phase offsets keep both channels away from zero at the start sample. At 16000, a third
    // of a second in, the left is 0.5 * sin(5.19), about -0.44, and the right is 0.4 * sin(2),
    // about 0.36, so the search for leading silence cannot swallow real sound.
    const std::string source = fixture("phase_sine.wav",
        "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t+1)|0.4*sin(2*PI*660*t+2):s=48000:d=1.2\" -c:a pcm_f32le");
    // The process id keeps test processes running at the same time from writing to the same file.
    const std::string written = fixture_dir() + "/device-" + std::to_string(::getpid()) + ".raw";
    json document = empty_document(24);
    document["tracks"] = json::array({{{"id", "a"},
                                       {"clips", json::array({{{"id", "tone"},
                                                               {"kind", "audio"},
                                                               {"hasAudio", true},
                                                               {"start", 0},
                                                               {"duration", 24},
                                                               {"sourcePath", source}}})}}});
    std::vector<float> expected;
    {
        EngineProcess engine({{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", written}});
        load(engine, document);
        // The expected mix is fetched before playing because "audio" is refused during playback.
        // 24 frames end at sample 38400, so 22400 samples remain from the start at 16000.
        const Reply mix = engine.request({{"op", "audio"}, {"sample", 16000}, {"count", 38400 - 16000}});
        ASSERT_TRUE(mix.ok()) << mix.answer.dump();
        expected.resize(mix.payload.size() / sizeof(float));
        // The payload is raw bytes, and copying them into a float vector avoids reading floats
        // through a pointer of another type.
        std::memcpy(expected.data(), mix.payload.data(), mix.payload.size());
        ASSERT_TRUE(engine.request({{"op", "play"}, {"sample", 16000}}).ok());
        const json end = wait_for(engine, [](const json& st) { return st.at("ended").get<bool>(); });
        ASSERT_TRUE(end.at("ended").get<bool>()) << end.dump();
        // Waiting for the engine to exit ensures that nothing is still being written to the file
        // when it is read below.
        EXPECT_EQ(engine.close_and_wait(), 0);
    }
    std::ifstream in(written, std::ios::binary);
    std::vector<float> device((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.seekg(0, std::ios::end);
    // The position at the end of the file is its size in bytes, and the division keeps only whole
    // floats.
    device.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(device.data()), static_cast<std::streamsize>(device.size() * sizeof(float)));
    std::size_t lead = 0;
    while (lead < device.size() && device[lead] == 0.0f) ++lead;
    // The device may have received more than the mix, such as silence after the end, so only a
    // minimum length is required.
    ASSERT_GE(device.size() - lead, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The values must be exactly equal, so any gain, resampling or change of format on the way
        // to the device would show. Stopping at the first difference avoids thousands of repeated
        // messages.
        ASSERT_EQ(device[lead + i], expected[i]) << "float " << i;
    }
    std::remove(written.c_str());
}

TEST(PlaybackRequests, DeviceThatCannotOpenStopsWithItsError) {
    EngineProcess engine({{"SDL_AUDIODRIVER", "nosuch"}});
    load(engine, empty_document(300));
    // "play" is accepted even though the device cannot be opened. The failure arrives later
    // through the playback state, so the test has to poll for it.
    ASSERT_TRUE(engine.request({{"op", "play"}}).ok());
    const json s = wait_for(engine, [](const json& st) { return !st.at("error").get<std::string>().empty(); });
    // The text in brackets is SDL's own message, so its wording follows the installed library.
    EXPECT_EQ(s.at("error"), "open default audio output (Audio target 'nosuch' not available)");
    EXPECT_FALSE(s.at("playing").get<bool>());
}

// Every source frame can be told apart by its colour: frame 10 has red 10, green 245 and blue 70.
// FFV1 is lossless and the pixels stay in an RGB format, so these values survive encoding exactly.
// The source holds 4 s at 30 frames per second, or 120 frames.
json video_document(int frames) {
    const std::string video = fixture("playback_frames.mkv",
        "-f lavfi -i \"color=black:s=64x36:r=30:d=4,format=rgb24,geq=r='mod(N,256)':g='mod(255-N,256)':b='mod(N*7,256)',"
        "format=bgra\" -c:v ffv1 -pix_fmt bgra");
    json document = empty_document(frames);
    document["tracks"] = json::array({{{"id", "v"},
                                       {"isMain", true},
                                       {"clips", json::array({{{"id", "clip"},
                                                               {"kind", "video"},
                                                               {"start", 0},
                                                               {"duration", frames},
                                                               {"sourceOut", 4.0},
                                                               {"sourcePath", video}}})}}});
    return document;
}

// The presented picture is the rendered frame it names.
TEST(PlaybackRequests, PresentedPicturesAreTheRenderedFrames) {
    EngineProcess engine;
    load(engine, video_document(120));
    ASSERT_TRUE(engine.request({{"op", "play"}, {"testSink", true}}).ok());
    // Waiting for frame 8 makes sure that the picture compared is one reached by playing and not
    // the first one shown.
    wait_for(engine, [](const json& st) { return st.at("frame").get<std::int64_t>() >= 8; });
    ASSERT_TRUE(engine.request({{"op", "pause"}}).ok());
    const Reply shown = engine.request({{"op", "playback_frame"}});
    ASSERT_TRUE(shown.ok());
    const std::int64_t presented = shown.result().at("presentedFrame").get<std::int64_t>();
    ASSERT_GE(presented, 8);
    // The engine is paused by now, as "frame" would otherwise be refused. The same frame is
    // rendered afresh and has to match the presented picture byte for byte.
    const Reply rendered = engine.request({{"op", "frame"}, {"frame", presented}});
    ASSERT_TRUE(rendered.ok()) << rendered.answer.dump();
    EXPECT_EQ(shown.payload, rendered.payload);
    // Frame k of the source has red k.
    EXPECT_EQ(shown.payload[0], static_cast<std::uint8_t>(presented));
}

// Layered frames composed several at a time are presented as rendered: a picture-in-picture,
// a title and a cross-dissolve over a clip of opaque H.264 pictures, played from several starts.
TEST(PlaybackRequests, LayeredPicturesAreTheRenderedFrames) {
    const std::string h264 = fixture("playback_layers.mp4",
                                     "-f lavfi -i testsrc2=size=64x36:rate=30:duration=4 -c:v libx264 -preset veryfast "
                                     "-pix_fmt yuv420p");
    json document = video_document(90);
    json& main_clips = document["tracks"][0]["clips"];
    // The first clip is cut to 45 frames and the second follows directly. Its source range from
    // 0.5 to 2.0 s is 1.5 s, again 45 frames, so it plays at normal speed and the two fill the 90
    // frames.
    main_clips[0]["duration"] = 45;
    main_clips[0]["transitionOut"] = {{"kind", "crossDissolve"}, {"durationFrames", 20}};
    main_clips.push_back({{"id", "second"}, {"kind", "video"}, {"start", 45}, {"duration", 45}, {"sourceIn", 0.5},
                          {"sourceOut", 2.0}, {"sourcePath", h264}});
    // main_clips refers into the tracks array, which may move its elements when it grows, so the
    // main clips have to be finished before these additions.
    document["tracks"].push_back(
        {{"id", "pip"},
         {"order", 1},
         {"clips", json::array({{{"id", "inset"}, {"kind", "video"}, {"start", 0}, {"duration", 90},
                                 {"sourceOut", 3.0}, {"sourcePath", h264},
                                 {"metadata", {{"ovScale", 0.45}, {"ovX", 0.53}, {"ovY", 0.02}}}}})}});
    document["tracks"].push_back({{"id", "titles"},
                                  {"order", 2},
                                  {"clips", json::array({{{"id", "t"}, {"kind", "title"}, {"start", 0}, {"duration", 60},
                                                          {"text", {{"text", "Play"}, {"fontSize", 0.3}}}}})}});
    EngineProcess engine;
    load(engine, document);
    // The inset is present from all three starts. Frames 0 and 30 lie before the cut at 45 and
    // frame 50 after it, while the title is still showing until frame 60.
    for (const std::int64_t start : {0, 30, 50}) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(engine.request({{"op", "play"}, {"sample", start * 1600}, {"testSink", true}}).ok());
        // Six frames past the start ensure that the picture comes from this run and not from the
        // one before.
        wait_for(engine, [&](const json& st) { return st.at("frame").get<std::int64_t>() >= start + 6; });
        ASSERT_TRUE(engine.request({{"op", "pause"}}).ok());
        const Reply shown = engine.request({{"op", "playback_frame"}});
        ASSERT_TRUE(shown.ok());
        const std::int64_t presented = shown.result().at("presentedFrame").get<std::int64_t>();
        ASSERT_GE(presented, start + 6);
        const Reply rendered = engine.request({{"op", "frame"}, {"frame", presented}});
        ASSERT_TRUE(rendered.ok()) << rendered.answer.dump();
        EXPECT_EQ(shown.payload, rendered.payload) << "frame " << presented;
    }
}

TEST(PlaybackRequests, ManyCyclesAndALoadWhilePlaying) {
    EngineProcess engine;
    load(engine, video_document(600));
    for (int i = 0; i < 200; ++i) {
        // The starts cycle through frames 0 to 6. With no wait between the three requests,
        // playback is stopped again soon after it began, which exercises starting and stopping far
        // more than steady playing.
        ASSERT_TRUE(engine.request({{"op", "play"}, {"sample", (i % 7) * 1600}, {"testSink", true}}).ok()) << i;
        ASSERT_TRUE(engine.request({{"op", "playback_frame"}}).ok()) << i;
        ASSERT_TRUE(engine.request({{"op", "pause"}}).ok()) << i;
    }
    ASSERT_TRUE(engine.request({{"op", "play"}, {"testSink", true}}).ok());
    // Loading during playback needs no "pause" first: it stops the playback and puts the
    // generation back to 0, although "play" has been sent 201 times by now.
    load(engine, empty_document(30));
    const json s = state(engine);
    EXPECT_FALSE(s.at("playing").get<bool>());
    EXPECT_EQ(s.at("generation"), 0);
    // A zero exit status shows that the engine still shuts down normally after all these cycles.
    EXPECT_EQ(engine.close_and_wait(), 0);
}

}  // namespace
}  // namespace vantrel::test
