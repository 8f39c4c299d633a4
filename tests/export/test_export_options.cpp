// The optional encoder choices of "export": audio encoder and bit rate, constant quality,
// preset and pixel format. Files are read back with libavformat.
#include "export_readback.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace vantrel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Export requests with optional encoder settings are sent to an engine process, and either the
// resulting streams or the exact error text is compared with a table. A test calls load_clip()
// once and then runs its table of partial requests, to which the loop adds the operation and, for
// the failing ones, the path. The path helper deletes an earlier file of the same name, so a file
// found afterwards was written by the test itself.
std::string options_out(const std::string& name) {
    const fs::path dir = fs::path(fixture_dir()) / ("export-options-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::remove(dir / name);
    return (dir / name).string();
}

// The timeline takes 10 frames of a clip with sound, which is why each good export must hold 10
// video packets. A failed ASSERT here ends this helper, not the calling test.
void load_clip(EngineProcess& engine) {
    const std::string clip = fixture("options_av.mp4",
                                     "-f lavfi -i testsrc2=size=160x90:rate=30:duration=1 -f lavfi -i "
                                     "sine=frequency=440:sample_rate=48000:duration=1 -c:v libx264 -preset veryfast "
                                     "-pix_fmt yuv420p -c:a aac -shortest");
    const json clip_json{{"id", "c"}, {"kind", "video"}, {"start", 0}, {"duration", 10}, {"sourcePath", clip},
                         {"sourceIn", 0}, {"sourceOut", 1}, {"hasAudio", true}};
    const json doc{{"timebase", {{"num", 30}, {"den", 1}}},
                   {"duration", 10},
                   {"tracks", json::array({json{{"id", "v"}, {"isMain", true}, {"clips", json::array({clip_json})}}})}};
    ASSERT_TRUE(engine.request({{"op", "load"}, {"document", doc}, {"width", 64}, {"height", 36}}).ok());
}

TEST(ExportOptions, ChosenEncodersAndFormatsAreWritten) {
    EngineProcess engine;
    load_clip(engine);
    struct Case {
        json request;
        // The expected names are those of the codec found in the file, not of the encoder:
        // libvpx-vp9 writes "vp9" and libx264 writes "h264".
        const char* video;
        const char* pixel_format;
        const char* audio;
    };
    // Omitted keys show the defaults: the last row names no video encoder and gets mpeg4, and the
    // MP4 row names no audio encoder and gets aac.
    const Case cases[] = {
        {{{"path", options_out("a.webm")}, {"codec", "libvpx-vp9"}, {"audioCodec", "libopus"}, {"audioBitrate", 96000}},
         "vp9", "yuv420p", "opus"},
        {{{"path", options_out("b.mp4")}, {"codec", "libx264"}, {"crf", 28}, {"preset", "ultrafast"}}, "h264", "yuv420p", "aac"},
        {{{"path", options_out("c.mkv")}, {"codec", "libx264"}, {"pixFmt", "yuv444p"}, {"audioCodec", "flac"}}, "h264",
         "yuv444p", "flac"},
        {{{"path", options_out("d.mov")}, {"audioCodec", "pcm_s16le"}}, "mpeg4", "yuv420p", "pcm_s16le"},
    };
    for (const Case& c : cases) {
        // The table is const, so the operation is added to a copy.
        json request = c.request;
        request["op"] = "export";
        const Reply r = engine.request(request);
        ASSERT_TRUE(r.ok()) << r.answer.dump();
        const FileReadback back = read_back(request["path"].get<std::string>(), false);
        const StreamReadback* v = back.find(AVMEDIA_TYPE_VIDEO);
        const StreamReadback* a = back.find(AVMEDIA_TYPE_AUDIO);
        // Both streams must be found before the pointers are followed below.
        ASSERT_TRUE(v && a) << request.dump();
        EXPECT_EQ(v->codec, c.video);
        EXPECT_EQ(v->pixel_format, c.pixel_format);
        EXPECT_EQ(a->codec, c.audio);
        EXPECT_EQ(a->sample_rate, 48000);
        EXPECT_EQ(v->packets.size(), 10u);
    }
}

TEST(ExportOptions, BadChoicesFailBeforeAFileIsWritten) {
    EngineProcess engine;
    load_clip(engine);
    struct Case {
        json request;
        const char* error;
    };
    // The numeric rows sit just outside the limits, such as 7999 and 2000001 for the audio bit
    // rate, or -1 and 64 for crf. Rows without a codec use mpeg4, which has neither a crf nor a
    // preset option. "warp-speed" gets further, as libx264 does have presets, and fails when the
    // encoder is opened. Values of the wrong JSON type come back with the JSON library's own
    // message.
    const Case cases[] = {
        {{{"audioCodec", "nosuch"}}, "requested audio encoder is not in this FFmpeg build"},
        {{{"audioCodec", "mpeg4"}}, "requested audio encoder is not in this FFmpeg build"},
        {{{"audioBitrate", 7999}}, "export audio bitrate outside 8-2000 kbps"},
        {{{"audioBitrate", 2000001}}, "export audio bitrate outside 8-2000 kbps"},
        {{{"crf", 64}}, "export crf outside 0-63"},
        {{{"crf", -1}}, "export crf outside 0-63"},
        {{{"crf", 20}}, "requested encoder has no crf option"},  // mpeg4
        {{{"preset", "fast"}}, "requested encoder has no preset option"},  // mpeg4
        {{{"codec", "libx264"}, {"preset", "warp-speed"}}, "video encoder open: Invalid argument"},
        {{{"pixFmt", "yuv444p"}}, "requested pixel format is not supported by the encoder"},  // mpeg4
        {{{"pixFmt", "no-such-format"}}, "requested pixel format is not supported by the encoder"},
        {{{"audioCodec", 5}}, "[json.exception.type_error.302] type must be string, but is number"},
        {{{"crf", "high"}}, "[json.exception.type_error.302] type must be number, but is string"},
    };
    for (const Case& c : cases) {
        json request = c.request;
        request["op"] = "export";
        // options_out() deletes bad.mp4 before each request, so one row cannot make the existence
        // check of the next one fail.
        request["path"] = options_out("bad.mp4");
        const Reply r = engine.request(request);
        EXPECT_EQ(r.error(), c.error) << request.dump();
        EXPECT_FALSE(fs::exists(request["path"].get<std::string>())) << request.dump();
    }
    // After the whole series of refusals the engine must still render from the loaded timeline.
    EXPECT_TRUE(engine.request({{"op", "frame"}, {"frame", 1}}).ok());
}

}  // namespace
}  // namespace vantrel::test
