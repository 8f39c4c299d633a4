// Several frames in flight write exactly the file of one frame at a time: a document with
// layers, a picture-in-picture, a title, a cross-dissolve, stretches of a single full-frame clip
// and mixed sound, exported in-process with each number of compose workers and read back with
// libavformat packet by packet (and, for the lossless file, decoded).
#include "export/export_file.h"
#include "export_readback.h"
#include "render/render_core.h"
#include "support/media_fixtures.h"
#include "timeline/timeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One timeline is exported with no compose workers as the reference and then with 1, 2 and 5, and
// the files must match packet for packet. rich_document() supplies the timeline, export_with()
// runs one export in this process and records its progress, and packets_of() turns the file into
// values that compare by stream, times, flags and bytes. As the list keeps file order, the
// interleaving of picture and sound is compared as well. The worker count is a setting outside the
// core, so each export sets it first and resets it afterwards.
struct Packet {
    int stream = 0;
    std::int64_t pts = 0, dts = 0, duration = 0;
    int flags = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const Packet&) const = default;
};

// Every packet of the file in the order the demuxer reads them.
std::vector<Packet> packets_of(const std::string& path) {
    std::vector<Packet> out;
    AVFormatContext* f = nullptr;
    // A file that cannot be opened gives an empty list, which the test rejects by demanding more
    // than 60 packets.
    if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(f, pkt) >= 0) {
        // The bytes are copied because av_packet_unref() lets go of the packet's buffer before the
        // next read.
        out.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->duration, pkt->flags,
                       std::vector<std::uint8_t>(pkt->data, pkt->data + pkt->size)});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&f);
    return out;
}

json media_clip(const std::string& id, const std::string& path, std::int64_t start, std::int64_t duration,
                double source_in, json extra = json::object()) {
    json clip = {{"id", id},
                 {"kind", "video"},
                 {"start", start},
                 {"duration", duration},
                 {"sourcePath", path},
                 {"sourceIn", source_in},
                 {"sourceOut", source_in + duration / 30.0},
                 {"sourceDuration", 3},
                 {"hasAudio", true}};
    // update() replaces whole top-level keys: an `extra` holding "metadata" sets that object as
    // given, without merging into an earlier one.
    clip.update(extra);
    return clip;
}

// 60 frames: a full-frame clip meeting another with a cross-dissolve at frame 36, a graded
// picture-in-picture over frames 8-24 with its own sound, a title over the first 12 frames.
// Frames 24 until the dissolve, and after it, are one opaque clip drawn unchanged.
json rich_document() {
    const std::string a = fixture("pipeline_a.mp4",
                                  "-f lavfi -i testsrc2=size=320x180:rate=30:duration=3 -f lavfi -i "
                                  "sine=frequency=440:sample_rate=48000:duration=3 -c:v libx264 -preset veryfast "
                                  "-pix_fmt yuv420p -c:a aac -shortest");
    const std::string b = fixture("pipeline_b.mp4",
                                  "-f lavfi -i testsrc=size=320x180:rate=30:duration=3 -f lavfi -i "
                                  "sine=frequency=660:sample_rate=48000:duration=3 -c:v libx264 -preset veryfast "
                                  "-pix_fmt yuv420p -c:a aac -shortest");
    // The second clip starts at frame 36, exactly where the first ends, and 36 + 24 gives the 60
    // frames of the document.
    const json main_clips = json::array(
        {media_clip("first", a, 0, 36, 0.0, {{"transitionOut", {{"kind", "crossDissolve"}, {"durationFrames", 10}}}}),
         media_clip("second", b, 36, 24, 0.5)});
    const json pip = media_clip("pip", b, 8, 16, 1.0,
                                {{"metadata", {{"ovScale", 0.45}, {"ovX", 0.53}, {"ovY", 0.02}}},
                                 {"color", {{"brightness", 0.1}, {"saturation", 1.3}}}});
    const json title = {{"id", "title"},
                        {"kind", "title"},
                        {"start", 0},
                        {"duration", 12},
                        {"text", {{"text", "In flight"}, {"fontSize", 0.12}, {"bold", true}}}};
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", 60},
            {"tracks", json::array({json{{"id", "main"}, {"isMain", true}, {"clips", main_clips}},
                                    json{{"id", "pip"}, {"order", 1}, {"clips", json::array({pip})}},
                                    json{{"id", "titles"}, {"order", 2}, {"clips", json::array({title})}}})}};
}

// Result of one export: where the file is, and the percentages in the order they were reported.
struct Exported {
    std::string path;
    std::vector<int> progress;
};

Exported export_with(int workers, const std::string& codec, const std::string& extension) {
    const fs::path dir = fs::path(fixture_dir()) / ("export-pipeline-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Exported out;
    // Codec and worker count are both in the name, such as ffv1-2.mkv, so the reference file is
    // not overwritten by the later exports compared with it.
    out.path = (dir / (codec + "-" + std::to_string(workers) + extension)).string();
    fs::remove(out.path);
    // A new core for each export means that no decoder position or cached picture carries over
    // from the previous run.
    RenderCore core(Timeline(rich_document()), 320, 180, 4, json::array(), "cpu");
    // The setting must be in place before export_file() starts. It is put back to -1 afterwards so
    // that it does not reach other tests in this process.
    set_export_workers(workers);
    export_file(core, out.path, codec, 2000000, [&](int percent) { out.progress.push_back(percent); });
    set_export_workers(-1);
    return out;
}

TEST(ExportPipeline, FramesInFlightWriteTheFileOfOneFrameAtATime) {
    struct Case {
        const char* codec;
        const char* extension;
    };
    // The lossless codec in Matroska allows the decoded pictures to be compared too; mpeg4 in MP4
    // adds a lossy encoder, whose output depends on earlier frames, and a second container.
    for (const Case c : {Case{"ffv1", ".mkv"}, Case{"mpeg4", ".mp4"}}) {
        SCOPED_TRACE(c.codec);
        const Exported serial = export_with(0, c.codec, c.extension);
        const std::vector<Packet> expected = packets_of(serial.path);
        // 60 pictures plus at least one packet of sound. Without this check two unreadable files
        // would give two empty lists and count as equal.
        ASSERT_GT(expected.size(), 60u);
        ASSERT_FALSE(serial.progress.empty());
        EXPECT_EQ(serial.progress.front(), 0);
        const FileReadback serial_back = read_back(serial.path);
        for (const int workers : {1, 2, 5}) {
            SCOPED_TRACE(workers);
            const Exported piped = export_with(workers, c.codec, c.extension);
            const std::vector<Packet> actual = packets_of(piped.path);
            // The sizes must agree before the loop indexes both lists with the same i.
            ASSERT_EQ(actual.size(), expected.size());
            // Comparing inside ASSERT_TRUE names the first differing packet and stops there,
            // instead of printing the contents of the packets.
            for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_TRUE(actual[i] == expected[i]) << "packet " << i;
            // Progress has to arrive with the same values in the same order, however many frames
            // are being composed at once.
            EXPECT_EQ(piped.progress, serial.progress);
            if (std::string(c.codec) == "ffv1") {
                // The lossless pictures and sound, decoded.
                const FileReadback back = read_back(piped.path);
                const StreamReadback* v = back.find(AVMEDIA_TYPE_VIDEO);
                const StreamReadback* a = back.find(AVMEDIA_TYPE_AUDIO);
                ASSERT_TRUE(v && a);
                EXPECT_EQ(v->rgba.size(), 60u);
                // The comparison yields a plain bool, so a failure does not dump whole pictures
                // into the log.
                EXPECT_TRUE(v->rgba == serial_back.find(AVMEDIA_TYPE_VIDEO)->rgba);
                EXPECT_TRUE(a->samples == serial_back.find(AVMEDIA_TYPE_AUDIO)->samples);
            }
        }
    }
}

}  // namespace
}  // namespace vantrel::test
