// "export" and "audio" over the pipes, with the exported files read back by libavformat.
#include "export_readback.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Requests go to an engine child process, and its answers, progress events and exported files are
// checked against values worked out here or against frames and sound asked for separately. Small
// helpers build documents, load them and predict the progress percentages; the tests then cover
// good exports, refusals, failures half way, memory use, audio blocks and the command line tool.
// Output goes into one folder per test process. Audio counts are in stereo samples at 48000 a
// second, 8 bytes each, and most expected sizes follow from that.
std::string av_clip() {
    return fixture("export_av.mp4",
                   "-f lavfi -i testsrc2=size=320x180:rate=30:duration=2 -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                   "-c:a aac -ac 2 -b:a 128k -shortest");
}

std::string out_dir() {
    // The folder is created on the first call and its name is kept for the rest of the process.
    static const std::string dir = [] {
        const fs::path p = fs::path(fixture_dir()) / ("export-out-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p.string();
    }();
    return dir;
}

std::string out_path(const std::string& name) {
    const std::string p = out_dir() + "/" + name;
    // Deleting an earlier file here means that a later existence check speaks about the current
    // export. A missing file is no error for fs::remove().
    fs::remove(p);
    return p;
}

// A video clip with its audio on the main track, and a smaller copy of it above: parts of
// the frame stay uncovered, so with the alpha option they are transparent.
json av_document(std::int64_t frames) {
    const std::string clip = av_clip();
    // Scaled to 0.8, the main clip leaves part of the picture uncovered even without the copy
    // above it.
    json main{{"id", "main"}, {"kind", "video"}, {"start", 0}, {"duration", frames}, {"sourcePath", clip},
              {"sourceIn", 0}, {"sourceOut", 2}, {"hasAudio", true}, {"transform", {{"scale", {{"static", 0.8}}}}}};
    json pip{{"id", "pip"}, {"kind", "video"}, {"start", 0}, {"duration", frames}, {"sourcePath", clip},
             {"sourceIn", 0.5}, {"sourceOut", 2}, {"metadata", {{"ovScale", 0.3}, {"ovX", 0.65}, {"ovY", 0.05}}}};
    return json{{"timebase", {{"num", 30}, {"den", 1}}},
                {"duration", frames},
                {"tracks", json::array({json{{"id", "v1"}, {"isMain", true}, {"clips", json::array({main})}},
                                        json{{"id", "v2"}, {"order", 1}, {"clips", json::array({pip})}}})}};
}

// At the default 25 fps a frame lasts 1920 samples, so 200 frames give the 384000 expected further
// down.
json empty_document(std::int64_t frames, int num = 25) {
    return json{{"timebase", {{"num", num}, {"den", 1}}}, {"duration", frames}, {"tracks", json::array()}};
}

// A failed ASSERT here returns from this helper, not from the test that called it.
void load(EngineProcess& engine, const json& doc, int width, int height, bool alpha = false) {
    const Reply r = engine.request({{"op", "load"}, {"document", doc}, {"width", width}, {"height", height}, {"alpha", alpha}});
    ASSERT_TRUE(r.ok()) << r.answer.dump();
    ASSERT_TRUE(r.result().at("supported").get<bool>()) << r.answer.dump();
}

// Collects the percentages and checks on the way that each event is a progress event without
// payload and has the same id as the final answer. at() throws when a field is missing.
std::vector<int> percents(const Reply& r) {
    std::vector<int> out;
    for (const json& e : r.events) {
        EXPECT_EQ(e.at("event"), "export-progress");
        EXPECT_EQ(e.at("bytes"), 0);
        EXPECT_EQ(e.at("id"), r.answer.at("id"));
        out.push_back(e.at("result").at("percent").get<int>());
    }
    return out;
}

// The values the exporter reports for a timeline of `frames` frames.
std::vector<int> expected_percents(int frames) {
    // The list opens with the 0 reported at the start. After that a value is added when it differs
    // from the one before: 20 frames give 0, 4, 9, 14 and so on up to 99.
    std::vector<int> out{0};
    // Starting from -1 makes the first frame's value count as new even when it is 0. For 200
    // frames the list therefore begins 0, 0, 1, as 99 / 200 is 0, the repeat for frame 2 is
    // dropped and 297 / 200 is 1.
    int last = -1;
    for (int i = 1; i <= frames; ++i) {
        const int p = 99 * i / frames;
        if (p != last) out.push_back(p);
        last = p;
    }
    return out;
}

// Packets of one stream, in presentation order, follow each other without gaps: packet k
// starts where the first k packets of `unit` ticks each end, in the stream's time base
// (Matroska rounds to milliseconds, so durations alone may not add up there).
void expect_contiguous(const StreamReadback& s, AVRational unit, std::int64_t ticks_per_packet) {
    ASSERT_FALSE(s.packets.empty());
    std::vector<PacketTimes> p = s.packets;
    // A file stores packets in decoding order, which may differ from the order of presentation, so
    // a copy is sorted by time.
    std::sort(p.begin(), p.end(), [](const PacketTimes& a, const PacketTimes& b) { return a.pts < b.pts; });
    // Times are taken relative to the first packet, because a stream need not start at 0; encoder
    // priming can put it earlier.
    const std::int64_t first = p.front().pts;
    for (std::size_t k = 0; k < p.size(); ++k) {
        // Each position is computed from the start and not summed up, so rounding does not build
        // up. In milliseconds at 30 fps, packets 1, 2 and 3 fall on 33, 67 and 100.
        const std::int64_t at = av_rescale_q(static_cast<std::int64_t>(k) * ticks_per_packet, unit, s.time_base);
        ASSERT_EQ(p[k].pts - first, at) << s.codec << " packet " << k;
        ASSERT_GT(p[k].duration, 0) << s.codec << " packet " << k;
    }
}

std::vector<std::uint8_t> render(EngineProcess& engine, std::int64_t frame) {
    // The function returns a value, so the check on the answer is an EXPECT. After a failure the
    // caller's own comparison sees whatever payload came back.
    const Reply r = engine.request({{"op", "frame"}, {"frame", frame}});
    EXPECT_TRUE(r.ok()) << r.answer.dump();
    return r.payload;
}

// Exports with the default encoders and then checks the file on four levels: the answer, the
// stream parameters, the packet times and the decoded pictures.
TEST(ExportRequests, Mpeg4Mp4MatchesTheRenderedFrames) {
    EngineProcess engine;
    load(engine, av_document(20), 160, 90);
    const std::string path = out_path("default.mp4");
    const Reply r = engine.request({{"op", "export"}, {"path", path}});
    ASSERT_TRUE(r.ok()) << r.answer.dump();
    // The whole result object is compared, so an added or missing field fails too. 20 frames at 30
    // fps are 20 x 1600 = 32000 samples.
    EXPECT_EQ(r.result(), (json{{"codec", "mpeg4"}, {"frames", 20}, {"path", path}, {"samples", 32000}}));
    EXPECT_EQ(r.answer.at("bytes"), 0);
    EXPECT_EQ(percents(r), expected_percents(20));

    const FileReadback file = read_back(path);
    ASSERT_EQ(file.streams.size(), 2u);
    const StreamReadback* video = file.find(AVMEDIA_TYPE_VIDEO);
    const StreamReadback* audio = file.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->codec, "mpeg4");
    EXPECT_EQ(video->pixel_format, "yuv420p");
    EXPECT_EQ(video->width, 160);
    EXPECT_EQ(video->height, 90);
    EXPECT_EQ(video->packets.size(), 20u);
    EXPECT_EQ(video->packets.front().pts, 0);
    expect_contiguous(*video, AVRational{1, 30}, 1);
    // The colours the conversion produces: BT.601 matrix, limited range, display RGB.
    EXPECT_EQ(video->colorspace, AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(video->range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(video->primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(video->transfer, AVCOL_TRC_IEC61966_2_1);

    EXPECT_EQ(audio->codec, "aac");
    EXPECT_EQ(audio->sample_rate, 48000);
    EXPECT_EQ(audio->channels, 2);
    expect_contiguous(*audio, AVRational{1, 48000}, 1024);
    // 32000 samples in 1024-sample AAC frames after 1024 priming samples: 33 packets. (The
    // AAC encoder itself shortens the duration of the last packet by a few samples.)
    EXPECT_EQ(audio->packets.size(), 33u);
    std::int64_t audio_duration = 0;
    for (const PacketTimes& p : audio->packets) audio_duration += p.duration;
    // With the priming samples taken off, the sound may fall short of 32000 by less than one AAC
    // frame of 1024 but may not exceed it.
    EXPECT_GT(audio_duration - audio->skipped_samples, 32000 - 1024);
    EXPECT_LE(audio_duration - audio->skipped_samples, 32000);

    ASSERT_EQ(video->luma.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        // mpeg4 is lossy, so brightness is compared by signal-to-noise ratio with a floor of 30
        // dB. The expected picture is rendered by the same engine after the export.
        const std::vector<std::uint8_t> expected = luma_of(render(engine, i), 160, 90);
        EXPECT_GT(psnr(video->luma[i], expected), 30.0) << "frame " << i;
    }
}

TEST(ExportRequests, Ffv1MkvKeepsAlphaAndAudioExactly) {
    EngineProcess engine;
    load(engine, av_document(12), 96, 54, true);
    const std::string path = out_path("lossless.mkv");
    // 100000 is the lowest bit rate accepted. The exact comparison below shows that it does not
    // cost the lossless codec any quality.
    const Reply r = engine.request({{"op", "export"}, {"path", path}, {"codec", "ffv1"}, {"bitrate", 100000}});
    ASSERT_TRUE(r.ok()) << r.answer.dump();
    EXPECT_EQ(r.result().at("samples"), 19200);

    const FileReadback file = read_back(path);
    const StreamReadback* video = file.find(AVMEDIA_TYPE_VIDEO);
    const StreamReadback* audio = file.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->codec, "ffv1");
    EXPECT_EQ(video->pixel_format, "bgra");
    // With alpha the pictures are stored as BGRA and not converted to YUV, hence the RGB tag.
    EXPECT_EQ(video->colorspace, AVCOL_SPC_RGB);
    EXPECT_EQ(audio->codec, "pcm_f32le");
    EXPECT_EQ(audio->decoded_samples, 19200);
    expect_contiguous(*video, AVRational{1, 30}, 1);
    expect_contiguous(*audio, AVRational{1, 48000}, 1024);

    ASSERT_EQ(video->rgba.size(), 12u);
    bool saw_transparency = false;
    for (int i = 0; i < 12; ++i) {
        const std::vector<std::uint8_t> expected = render(engine, i);
        ASSERT_EQ(video->rgba[i], expected) << "frame " << i;
        // expected[3] is the alpha byte of the top left pixel. Without this the test could pass on
        // fully opaque pictures and say nothing about alpha.
        saw_transparency = saw_transparency || expected[3] == 0;
    }
    EXPECT_TRUE(saw_transparency);

    // The mix of a freshly loaded core (its audio readers start at the beginning, as the
    // export's did).
    load(engine, av_document(12), 96, 54, true);
    const Reply mix = engine.request({{"op", "audio"}, {"sample", 0}, {"count", 19200}});
    ASSERT_TRUE(mix.ok());
    // The file's samples are floats of 4 bytes: 19200 stereo samples are 38400 floats or 153600
    // bytes. The sizes must agree before memcmp() reads both buffers.
    ASSERT_EQ(mix.payload.size(), audio->samples.size() * 4);
    EXPECT_EQ(std::memcmp(mix.payload.data(), audio->samples.data(), mix.payload.size()), 0);
}

TEST(ExportRequests, ProgressEventsComeBeforeTheAnswer) {
    EngineProcess engine;
    load(engine, empty_document(1), 32, 18);
    Reply one = engine.request({{"op", "export"}, {"id", 41}, {"path", out_path("one.mp4")}});
    ASSERT_TRUE(one.ok()) << one.answer.dump();
    // A single frame goes straight from 0 to 99, since 99 * 1 / 1 is 99.
    EXPECT_EQ(percents(one), (std::vector<int>{0, 99}));
    // The JSON library writes object keys in sorted order by default, so the event can be compared
    // as text.
    EXPECT_EQ(one.events.front().dump(), R"({"bytes":0,"event":"export-progress","id":41,"result":{"percent":0}})");

    load(engine, empty_document(200), 32, 18);
    const std::string path = out_path("long.mp4");
    Reply many = engine.request({{"op", "export"}, {"id", 42}, {"path", path}});
    ASSERT_TRUE(many.ok()) << many.answer.dump();
    const std::vector<int> got = percents(many);
    EXPECT_EQ(got, expected_percents(200));
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[1], 0);  // 99 / 200 after the first frame
    EXPECT_EQ(got.back(), 99);
    EXPECT_EQ(many.result().at("samples"), 384000);
    const FileReadback file = read_back(path, false);
    EXPECT_EQ(file.find(AVMEDIA_TYPE_VIDEO)->packets.size(), 200u);
}

TEST(ExportRequests, KeyFramesAboutOncePerSecond) {
    // 30000/1001 fps: a group of pictures of 30000 / 1001 = 29 frames.
    EngineProcess engine;
    // 60 frames of 1001 / 30000 s last 2.002 s, which is 96096 samples. The group length is
    // rounded down to 29, which puts key frames at 0, 29 and 58.
    json doc = empty_document(60);
    doc["timebase"] = {{"num", 30000}, {"den", 1001}};
    load(engine, doc, 32, 18);
    const std::string path = out_path("ntsc.mp4");
    const Reply r = engine.request({{"op", "export"}, {"path", path}});
    ASSERT_TRUE(r.ok()) << r.answer.dump();
    EXPECT_EQ(r.result().at("samples"), 96096);
    const FileReadback file = read_back(path, false);
    const StreamReadback* video = file.find(AVMEDIA_TYPE_VIDEO);
    std::vector<int> keys;
    for (std::size_t k = 0; k < video->packets.size(); ++k)
        if (video->packets[k].key) keys.push_back(static_cast<int>(k));
    EXPECT_EQ(keys, (std::vector<int>{0, 29, 58}));
    expect_contiguous(*video, AVRational{1001, 30000}, 1);
}

// Each bad request must give its exact error, no payload and no result, and leave an engine that
// still renders. The accepted limits of the bit rate and two unsuitable timelines follow.
TEST(ExportRequests, FailuresLeaveTheEngineAnswering) {
    EngineProcess engine;
    const std::string missing_dir = out_dir() + "/no-such-folder/out.mp4";
    struct Case {
        json request;
        std::string error;
    };
    load(engine, empty_document(2), 32, 18);
    // The rows fail at different stages: some on their values or encoder name, others when the
    // output format is chosen, the encoder opened, the file opened or the header written. The
    // strings with a NUL byte are built with an explicit length or by appending, as a plain
    // literal would end at the NUL.
    const std::vector<Case> cases = {
        {{{"path", out_path("low.mp4")}, {"bitrate", 99999}}, "export bitrate outside 0.1-200 Mbps"},
        {{{"path", out_path("high.mp4")}, {"bitrate", 200000001}}, "export bitrate outside 0.1-200 Mbps"},
        {{{"path", out_path("codec.mp4")}, {"codec", "nosuch"}}, "requested video encoder is not in this FFmpeg build"},
        {{{"path", out_path("codec.mp4")}, {"codec", "libopenh264"}}, "requested video encoder is not in this FFmpeg build"},
        {{{"path", out_path("name.xyz")}}, "output format: Invalid argument"},
        {{{"path", out_path("ffv1.mp4")}, {"codec", "ffv1"}}, "mux header: Invalid argument"},
        {{{"path", out_path("vp9.webm")}, {"codec", "libvpx-vp9"}}, "mux header: Invalid argument"},
        {{{"path", missing_dir}}, "open export: No such file or directory"},
        // Only files: "pipe:1" would be the engine's own standard output.
        {{{"path", "pipe:1.mkv"}, {"codec", "ffv1"}}, "open export: Invalid argument"},
        {{{"path", "pipe:1.png"}}, "mux packet: Input/output error"},  // the image muxer opens its files itself
        {{{"path", "tcp://127.0.0.1:9/out.mkv"}}, "open export: Invalid argument"},
        {{{"path", out_path("prores.mov")}, {"codec", "prores_ks"}}, "video encoder open: Invalid argument"},
        // Encoders of other media are not video encoders (the subtitle ones crash on a picture).
        {{{"path", out_path("ass.mkv")}, {"codec", "ass"}}, "requested video encoder is not in this FFmpeg build"},
        {{{"path", out_path("dvdsub.mkv")}, {"codec", "dvdsub"}}, "requested video encoder is not in this FFmpeg build"},
        {{{"path", out_path("aac.mkv")}, {"codec", "aac"}}, "requested video encoder is not in this FFmpeg build"},
        // Names cut short at a NUL byte would name another encoder or another file.
        {{{"path", out_path("nul.mkv")}, {"codec", std::string("ffv1\0x", 6)}},
         "requested video encoder is not in this FFmpeg build"},
        {{{"path", out_path("nul.mkv") + std::string(1, '\0') + ".txt"}}, "output format: Invalid argument"},
        {json::object(), "[json.exception.out_of_range.403] key 'path' not found"},
        {{{"path", 5}}, "[json.exception.type_error.302] type must be string, but is number"},
        {{{"path", out_path("b.mp4")}, {"bitrate", true}}, "[json.exception.type_error.302] type must be number, but is boolean"},
        {{{"path", out_path("c.mp4")}, {"codec", nullptr}}, "[json.exception.type_error.302] type must be string, but is null"},
    };
    for (const Case& c : cases) {
        // The operation and id are added to a copy, so the row for a missing path can be an empty
        // object.
        json request = c.request;
        request["op"] = "export";
        request["id"] = 3;
        const Reply r = engine.request(request);
        EXPECT_FALSE(r.ok()) << request.dump();
        EXPECT_EQ(r.error(), c.error) << request.dump();
        EXPECT_EQ(r.answer.at("bytes"), 0);
        EXPECT_EQ(r.answer.at("id"), 3);
        EXPECT_TRUE(r.ok() || !r.answer.contains("result"));
        // ASSERT ends the test at the first request after which the engine no longer answers, so
        // the message names that request.
        ASSERT_TRUE(engine.request({{"op", "frame"}, {"frame", 1}}).ok()) << "after " << request.dump();
    }
    EXPECT_FALSE(fs::exists(out_dir() + "/ffv1.mp4"));  // a failed export leaves nothing behind
    EXPECT_FALSE(fs::exists(out_dir() + "/nul.mkv"));
    EXPECT_FALSE(fs::exists(out_dir() + "/low.mp4"));

    // Both limits are themselves allowed: 99999 is refused above, and 100000 is accepted here.
    for (long long bitrate : {100000LL, 200000000LL}) {
        const Reply r = engine.request({{"op", "export"}, {"path", out_path("edge.mkv")}, {"bitrate", bitrate}});
        EXPECT_TRUE(r.ok()) << bitrate << " " << r.answer.dump();
    }

    // The height of 19 is odd. 4:2:0 pictures halve both dimensions for chroma, so such a size is
    // refused and no file is created.
    load(engine, empty_document(2), 34, 19);
    const std::string odd = out_path("odd.mp4");
    EXPECT_EQ(engine.request({{"op", "export"}, {"path", odd}}).error(), "export dimensions must be even");
    EXPECT_FALSE(fs::exists(odd));

    // A timeline of 0 frames is refused before the opening progress event, so the event list stays
    // empty.
    load(engine, empty_document(0), 32, 18);
    const Reply empty = engine.request({{"op", "export"}, {"path", out_path("empty.mp4")}});
    EXPECT_EQ(empty.error(), "nothing on the timeline to export");
    EXPECT_TRUE(empty.events.empty());
    EXPECT_TRUE(engine.request({{"op", "info"}}).ok());
}

// Names in the folder other than the expected ones (temporary files left behind).
std::vector<std::string> strays(const std::string& dir, const std::vector<std::string>& expected) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
    }
    return out;
}

std::string file_text(const std::string& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExportRequests, FailureHalfWayLeavesTheDestinationAndTheCore) {
    EngineProcess engine;
    // Frames 0 to 4 are black; the clip from frame 5 on names a file that does not exist.
    json doc = empty_document(10, 30);
    // Loading succeeds although the source is missing; the failure appears when the export reaches
    // frame 5.
    doc["tracks"] = json::array({json{{"clips", json::array({json{{"id", "gone"}, {"start", 5}, {"duration", 5},
                                                                 {"sourcePath", out_dir() + "/missing.mp4"}}})}}});
    load(engine, doc, 32, 18);
    const std::string dir = out_dir() + "/halfway";
    fs::create_directories(dir);
    const std::string path = dir + "/halfway.mkv";
    const std::string earlier = "the earlier export";
    // The text stands in for an older export and must survive the failed one byte for byte.
    std::ofstream(path, std::ios::binary) << earlier;
    const Reply r = engine.request({{"op", "export"}, {"path", path}, {"codec", "ffv1"}});
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
    // The five black frames report 99 * i / 10 for i from 1 to 5, that is 9, 19, 29, 39 and 49.
    // The sixth frame fails before it can report 59.
    EXPECT_EQ(percents(r), (std::vector<int>{0, 9, 19, 29, 39, 49}));
    EXPECT_EQ(file_text(path), earlier);
    // The empty list shows that the partly written output was removed and not left beside the
    // destination.
    EXPECT_EQ(strays(dir, {"halfway.mkv"}), std::vector<std::string>{});
    // Frame 4 lies before the broken clip, so the same loaded timeline must still render it.
    EXPECT_TRUE(engine.request({{"op", "frame"}, {"frame", 4}}).ok());
    EXPECT_TRUE(engine.request({{"op", "audio"}, {"sample", 0}, {"count", 10}}).ok());
}

// A tiny tmpfs (only a privileged test run can mount one); empty when it cannot be had.
struct TinyDisk {
    // Set only after a successful mount, so it tells both the tests and the destructor whether
    // there is a disk to use and unmount.
    std::string dir;
    explicit TinyDisk(const std::string& size) {
        const std::string point = out_dir() + "/tiny-" + size;
        fs::create_directories(point);
        // The user is checked first, so an unprivileged run does not try the mount command at all.
        if (::geteuid() == 0 &&
            std::system(("mount -t tmpfs -o size=" + size + " tmpfs '" + point + "' 2>/dev/null").c_str()) == 0)
            dir = point;
    }
    ~TinyDisk() {
        if (!dir.empty()) (void)std::system(("umount '" + dir + "'").c_str());
    }
};

TEST(ExportRequests, FullDiskFailsAtMuxingAndKeepsTheEarlierFile) {
    // Declared before the engine and so destroyed after it: the engine process is gone before the
    // folder is unmounted.
    TinyDisk disk("64k");
    if (disk.dir.empty()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string path = disk.dir + "/full.mkv";
    std::ofstream(path, std::ios::binary) << "earlier";
    EngineProcess engine;
    load(engine, av_document(30), 320, 180);
    const Reply r = engine.request({{"op", "export"}, {"path", path}, {"codec", "ffv1"}});
    EXPECT_FALSE(r.ok());
    // The message is searched for the system's reason and not compared whole, which leaves open at
    // which step of writing the space ran out.
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
    EXPECT_EQ(file_text(path), "earlier");
    EXPECT_EQ(strays(disk.dir, {"full.mkv"}), std::vector<std::string>{});
    EXPECT_TRUE(engine.request({{"op", "frame"}, {"frame", 0}}).ok());
}

TEST(ExportRequests, MuxFailureWhileFramesAreQueuedEndsTheExport) {
    // The disk fills a few frames in, while later frames are already rendered and waiting.
    TinyDisk disk("256k");
    if (disk.dir.empty()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string path = disk.dir + "/full.mkv";
    EngineProcess engine;
    // Bounds the wait, so an export that hangs on its queued frames fails the test instead of
    // stalling it.
    engine.set_timeout(30);
    load(engine, empty_document(300), 64, 36);
    const Reply r = engine.request({{"op", "export"}, {"path", path}, {"codec", "ffv1"}});
    EXPECT_EQ(r.error(), "mux packet: No space left on device");
    const std::vector<int> got = percents(r);
    const std::vector<int> all = expected_percents(300);
    // std::equal() below reads as many entries from the full list as were received, so the
    // received list must be the shorter one. The events must be an unbroken beginning of the full
    // series.
    ASSERT_LT(got.size(), all.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
    // No file stood here before, so after the failure the folder has to be empty.
    EXPECT_EQ(strays(disk.dir, {}), std::vector<std::string>{});
    EXPECT_TRUE(engine.request({{"op", "frame"}, {"frame", 299}}).ok());
}

// Peak resident memory of the engine child of this test process, in KiB (0 when not found).
long engine_peak_kib() {
    // Entries of /proc that are not processes have no readable status file. For them the parent id
    // stays -1, which matches no process.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line, name;
        long ppid = -1, peak = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(5));
            // VmHWM is the highest resident size so far, in KiB. stol() skips the blanks before
            // the number and stops at the unit after it.
            if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
        }
        // Linux keeps at most 15 characters of a process name; "vantrel-engine" has 14 and so
        // arrives whole.
        if (ppid == ::getpid() && name == "vantrel-engine") return peak;
    }
    return 0;
}

TEST(ExportRequests, LongFramesKeepTheirAudioStreaming) {
    // At 1/100 fps one frame holds 100 s of sound (38 MB of samples). The export passes it on
    // in bounded parts instead of holding the whole frame's sound at once.
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // AddressSanitizer holds freed memory back in a quarantine, which would count towards the
    // peak, so its size is set to 0. Options already in the environment are kept, and the new one
    // is added after a colon.
    EngineProcess engine({{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0"}});
    json doc = empty_document(1);
    doc["timebase"] = {{"num", 1}, {"den", 100}};
    load(engine, doc, 32, 18);
    // Taken after loading. The high-water mark does not fall by itself, so the later difference
    // shows how far the export raised it. A 0 would mean that the engine process was not found.
    const long before = engine_peak_kib();
    ASSERT_GT(before, 0);
    const std::string path = out_path("long-frame.mkv");
    const Reply r = engine.request({{"op", "export"}, {"path", path}, {"codec", "ffv1"}});
    ASSERT_TRUE(r.ok()) << r.answer.dump();
    EXPECT_EQ(r.result().at("samples"), 4800000);
    EXPECT_EQ(percents(r), (std::vector<int>{0, 99}));
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow memory multiplies what the engine touches about fourfold.
    const long limit_kib = 4 * 32 * 1024;
#else
    // The frame's sound is 4800000 x 8 bytes, or 37500 KiB. Holding it whole would exceed this
    // limit of 32768 KiB, while passing it on in parts stays below.
    const long limit_kib = 32 * 1024;
#endif
    EXPECT_LT(engine_peak_kib() - before, limit_kib);
    fs::remove(path);
}

TEST(AudioRequests, BlocksOverThePipes) {
    EngineProcess engine;
    load(engine, av_document(30), 32, 18);
    // A count of 0 is valid: it succeeds with an empty payload and still describes the format.
    const Reply none = engine.request({{"op", "audio"}, {"id", 5}, {"sample", 0}, {"count", 0}});
    ASSERT_TRUE(none.ok()) << none.answer.dump();
    EXPECT_EQ(none.answer.at("bytes"), 0);
    EXPECT_EQ(none.result(), (json{{"channels", 2}, {"count", 0}, {"rate", 48000}, {"sample", 0}}));

    // A fractional position is cut down, not rounded, so 16000.9 starts at sample 16000.
    const Reply block = engine.request({{"op", "audio"}, {"sample", 16000.9}, {"count", 1600}});
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(block.payload.size(), 12800u);
    EXPECT_EQ(block.result().at("sample"), 16000);
    // The same samples as part of a longer block, read by a fresh core.
    load(engine, av_document(30), 32, 18);
    const Reply longer = engine.request({{"op", "audio"}, {"sample", 15000}, {"count", 4000}});
    ASSERT_EQ(longer.payload.size(), 32000u);
    // The longer block starts 1000 samples earlier, and 1000 x 8 bytes give the offset of 8000.
    // The sound must not depend on how it is split into requests.
    EXPECT_EQ(std::memcmp(block.payload.data(), longer.payload.data() + 8000, 12800), 0);
    float peak = 0;
    for (std::size_t i = 0; i < 3200; ++i) {
        float v;
        // The payload is a byte array, so the float is copied out of it and not read through a
        // cast pointer. 1600 stereo samples make the 3200 values of this loop.
        std::memcpy(&v, block.payload.data() + 4 * i, 4);
        peak = std::max(peak, std::abs(v));
    }
    EXPECT_GT(peak, 0.05f);  // the clip's sine is there

    // 96001 is one above the largest block, which is accepted at the end of this test. The last
    // count does not fit into 32 bits and must be refused as well, not cut down to a smaller
    // number.
    for (const json& bad : {json{{"sample", -1}, {"count", 10}}, json{{"sample", 0}, {"count", 96001}},
                            json{{"sample", 0}, {"count", -1}}, json{{"sample", 0}, {"count", 5000000000LL}}}) {
        json request = bad;
        request["op"] = "audio";
        const Reply r = engine.request(request);
        EXPECT_EQ(r.error(), "invalid audio block") << bad.dump();
        EXPECT_EQ(r.answer.at("bytes"), 0);
    }
    EXPECT_EQ(engine.request({{"op", "audio"}, {"sample", 0}}).error(), "[json.exception.out_of_range.403] key 'count' not found");
    EXPECT_EQ(engine.request({{"op", "audio"}, {"count", 1}}).error(), "[json.exception.out_of_range.403] key 'sample' not found");
    // A JSON true is refused as a position and not taken as 1.
    EXPECT_EQ(engine.request({{"op", "audio"}, {"sample", true}, {"count", 1}}).error(),
              "[json.exception.type_error.302] type must be number, but is boolean");
    EXPECT_EQ(engine.request({{"op", "audio"}, {"sample", 0}, {"count", 96000}}).payload.size(), 768000u);
}

// vantrel-cli drives the engine like a front end: PNG, WAV and MP4 files.
TEST(CommandLine, FrameAudioAndExport) {
    // The tool is expected in the same folder as the engine binary.
    const fs::path cli = fs::path(VANTREL_ENGINE_PATH).parent_path() / "vantrel-cli";
    if (!fs::exists(cli)) GTEST_SKIP() << "vantrel-cli is not built";
    const std::string doc = write_fixture("cli_doc.json", av_document(15).dump());
    const std::string png = out_path("cli.png");
    const std::string wav = out_path("cli.wav");
    const std::string mp4 = out_path("cli.mp4");
    auto run = [&](const std::string& args) {
        const std::string command = "'" + cli.string() + "' " + args + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        // system() returns a wait status, not the exit code. A run that ended in some other way,
        // such as by a signal, gives -1 and so matches none of the expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("info"), 0);
    EXPECT_EQ(run("frame '" + doc + "' --frame 3 --width 64 --height 36 -o '" + png + "'"), 0);
    EXPECT_EQ(run("audio '" + doc + "' --from 1000 --count 4000 -o '" + wav + "'"), 0);
    EXPECT_EQ(run("export '" + doc + "' --width 64 --height 36 --bitrate 500000 -o '" + mp4 + "'"), 0);
    // The document has 15 frames, so frame 99 does not exist. A failed operation exits with 1 and
    // an unknown command with 2.
    EXPECT_EQ(run("frame '" + doc + "' --frame 99 -o '" + png + ".bad'"), 1);  // "frame outside timeline"
    EXPECT_EQ(run("nonsense"), 2);
    // More samples than a WAV file can describe are refused before any is asked for.
    EXPECT_EQ(run("audio '" + doc + "' --count 600000000 -o '" + wav + ".big'"), 1);
    EXPECT_FALSE(fs::exists(wav + ".big"));
    {
        // "--" ends the options without naming a document, so the tool has to report the missing
        // argument. Just the first line of its error output is compared, whatever follows.
        const std::string err = out_path("cli-dashes.txt");
        (void)std::system(("'" + cli.string() + "' frame -- >/dev/null 2>'" + err + "'").c_str());
        std::ifstream in(err);
        std::string first_line;
        std::getline(in, first_line);
        EXPECT_EQ(first_line, "vantrel-cli frame: missing DOC.json");
    }

    // The three files are opened with the same reader as the exports: one 64 x 36 picture, 4000
    // samples of sound, and a film with two streams and 15 pictures.
    const FileReadback picture = read_back(png);
    ASSERT_EQ(picture.streams.size(), 1u);
    EXPECT_EQ(picture.streams[0].width, 64);
    EXPECT_EQ(picture.streams[0].height, 36);
    const FileReadback sound = read_back(wav);
    ASSERT_EQ(sound.streams.size(), 1u);
    EXPECT_EQ(sound.streams[0].decoded_samples, 4000);
    const FileReadback movie = read_back(mp4, false);
    ASSERT_EQ(movie.streams.size(), 2u);
    EXPECT_EQ(movie.find(AVMEDIA_TYPE_VIDEO)->packets.size(), 15u);
}

}  // namespace
}  // namespace vantrel::test
