// Export speed: a 10 s 1080p30 timeline of one H.264 clip with audio to mpeg4 + AAC, and a
// two-layer timeline (main video, picture-in-picture and a title), each against the ffmpeg
// CLI doing the same decode, scale or overlay and encode with the same encoder settings.
#include "bench_media_files.h"
#include "export/export_file.h"
#include "media/stage_times.h"
#include "render/render_core.h"

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// 10 s at 30 fps, matching the clips' sourceOut of 10. Every rate here divides by this count, so
// the source must be long enough for ffmpeg to write 300 frames as well.
constexpr int kFrames = 300;
const std::string kDir = std::string(VANTREL_FIXTURE_DIR) + "/bench";
// Used only by drawtext in the ffmpeg command; the engine's title names no font.
const char* kFont = "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf";

void run(const std::string& command) {
    // A failed command has to end the program: it would return early and otherwise be reported as
    // a very high frame rate.
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string source_clip() { return vantrel::bench::clip_1080p_with_sound(); }

json document(const std::string& clip, bool layers) {
    // Only this clip is marked hasAudio, although the picture-in-picture plays the same file.
    json main{{"id", "main"}, {"kind", "video"}, {"start", 0}, {"duration", kFrames}, {"sourcePath", clip},
              {"sourceIn", 0}, {"sourceOut", 10}, {"hasAudio", true}};
    json tracks = json::array({json{{"id", "main"}, {"isMain", true}, {"clips", json::array({main})}}});
    if (layers) {
        // These fractions are the overlay numbers of the ffmpeg filter in main: 0.3 * 1920 = 576
        // wide, at 0.65 * 1920 = 1248 and 0.05 * 1080 = 54. Change both places together.
        json pip{{"id", "pip"}, {"kind", "video"}, {"start", 0}, {"duration", kFrames}, {"sourcePath", clip},
                 {"sourceIn", 0}, {"sourceOut", 10}, {"metadata", {{"ovScale", 0.3}, {"ovX", 0.65}, {"ovY", 0.05}}}};
        // A fontSize of 0.08 of the 1080-pixel height is 86.4, which drawtext gets as 86.
        json title{{"id", "title"}, {"kind", "title"}, {"start", 0}, {"duration", kFrames},
                   {"text", {{"text", "Export benchmark"}, {"fontSize", 0.08}, {"bold", true}}}};
        tracks.push_back(json{{"id", "pip"}, {"order", 1}, {"clips", json::array({pip})}});
        tracks.push_back(json{{"id", "titles"}, {"order", 2}, {"clips", json::array({title})}});
    }
    return json{{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", kFrames}, {"tracks", tracks}};
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rendering alone (pictures and audio, as the export asks for them), for reference.
double render_fps(const json& doc) {
    vantrel::RenderCore core(vantrel::Timeline(doc), 1920, 1080, 4, json::array(), "cpu");
    const json none = json::array();
    // The stage times are shared by the process, so they are cleared to keep earlier exports out
    // of the per-frame figures printed below.
    vantrel::stage_times().reset();
    const auto start = Clock::now();
    // Each picture is followed by its own stretch of sound: 1600 samples per frame is 48,000 per
    // second at 30 fps, so frame 2 asks from sample 3200.
    for (int i = 0; i < kFrames; ++i) {
        (void)core.frame(i, none);
        (void)core.audio(i * 1600, 1600);
    }
    const double fps = kFrames / seconds_since(start);
    std::printf("  rendering alone: %.1f fps, stage times per frame %s\n", fps, vantrel::stage_times().json().dump().c_str());
    return fps;
}

double engine_fps(const json& doc, const std::string& out) {
    // A new core for each export, built before the clock starts, so no state carries over from
    // another run and only export_file is timed.
    vantrel::RenderCore core(vantrel::Timeline(doc), 1920, 1080, 4, json::array(), "cpu");
    const auto start = Clock::now();
    // Codec and bit rate must stay equal to the -c:v mpeg4 and -b:v 4M in ffmpeg_fps, or the ratio
    // compares different work.
    vantrel::export_file(core, out, "mpeg4", 4000000, {});
    return kFrames / seconds_since(start);
}

// The same encoder settings as the engine: mpeg4 at 4 Mb/s, 2 threads, GOP 30, no B-frames,
// AAC at 192 kb/s.
double ffmpeg_fps(const std::string& inputs, const std::string& filter, const std::string& out) {
    // `inputs` and `filter` are pasted in as they are, so callers do their own shell quoting;
    // `out` is wrapped in single quotes here and must not contain one.
    const std::string command = "ffmpeg -nostdin -y -v error " + inputs + " " + filter +
                                " -c:v mpeg4 -b:v 4M -g 30 -bf 0 -threads 2 -pix_fmt yuv420p -c:a aac -b:a 192k -ac 2 '" +
                                out + "'";
    const auto start = Clock::now();
    run(command);
    return kFrames / seconds_since(start);
}

}  // namespace

int main() {
    av_log_set_level(AV_LOG_ERROR);
    // Obtained before any timing, so preparing the source is not charged to either side.
    const std::string clip = source_clip();
    std::printf("export of 300 frames 1920x1080 at 30 fps, mpeg4 4 Mb/s + AAC; %u hardware threads\n",
                std::thread::hardware_concurrency());

    const double one_ffmpeg = ffmpeg_fps("-i '" + clip + "'", "-vf scale=1920:1080:flags=bilinear", kDir + "/ffmpeg_one.mp4");
    const double one_engine = engine_fps(document(clip, false), kDir + "/engine_one.mp4");
    // render_fps runs while the arguments are evaluated, so its own line with the stage times
    // appears before this summary.
    std::printf("one clip:   engine %6.1f fps   ffmpeg CLI %6.1f fps   ratio %.2f (goal >= 0.90); rendering alone %.1f fps\n",
                one_engine, one_ffmpeg, one_engine / one_ffmpeg, render_fps(document(clip, false)));

    // The source is decoded once and split, one copy becoming the small picture; -2 keeps the
    // aspect ratio with an even height, 324 for a 16:9 source.
    const std::string overlay =
        std::string("-filter_complex \"[0:v]split[m][p];[p]scale=576:-2:flags=bilinear[s];[m][s]overlay=1248:54,") +
        "drawtext=fontfile=" + kFont + ":text='Export benchmark':fontsize=86:fontcolor=white:x=(w-tw)/2:y=(h-th)/2\"";
    const double two_ffmpeg = ffmpeg_fps("-i '" + clip + "'", overlay, kDir + "/ffmpeg_two.mp4");
    const double two_engine = engine_fps(document(clip, true), kDir + "/engine_two.mp4");
    std::printf("two layers: engine %6.1f fps   ffmpeg CLI %6.1f fps   ratio %.2f; rendering alone %.1f fps\n", two_engine,
                two_ffmpeg, two_engine / two_ffmpeg, render_fps(document(clip, true)));
    // Returns 0 whatever the ratios are: the 0.90 goal is only printed, and only a failed command
    // exits with 1.
    return 0;
}
