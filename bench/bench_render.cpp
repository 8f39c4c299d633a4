// Frame rendering at 1920 x 1080: layer compositing alone (a preloaded source picture) and
// whole frames with decoding (a real H.264 source made with the ffmpeg CLI).
//
//   bench_render [threads]     threads: row-thread limit per layer (default: all cores)
//
// Run it under `taskset -c 0,1` to measure a 2-core machine (decoder threads follow the cores
// the process may use).
#include "bench_media_files.h"
#include "color/color_look.h"
#include "media/media_pool.h"
#include "motion/clip_animations.h"
#include "render/composite_layer.h"
#include "render/render_core.h"
#include "timeline/timeline.h"

#include <nlohmann/json.hpp>

#include <sched.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using namespace vantrel;
using nlohmann::json;

namespace {

// The canvas size, which is also the size the source picture is decoded to, so the main layer
// needs no change of scale.
constexpr int kW = 1920;
constexpr int kH = 1080;

std::string make_source() { return vantrel::bench::clip_1080p_silent(); }

// 180 frames at the document's 30 fps last 6 s, the same as the source range from 0.0 to 6.0.
json main_clip(const std::string& source) {
    return {{"id", "main"}, {"kind", "video"}, {"start", 0}, {"duration", 180}, {"sourcePath", source},
            {"sourceIn", 0.0}, {"sourceOut", 6.0}};
}

json pip_clip(const std::string& source) {
    return {{"id", "pip"},
            {"kind", "video"},
            {"start", 0},
            {"duration", 180},
            {"sourcePath", source},
            {"sourceIn", 0.0},
            {"sourceOut", 6.0},
            {"transform", {{"rotation", {{"static", 10}}}, {"opacity", {{"static", 0.8}}}}},
            {"metadata", {{"ovScale", 0.45}, {"ovX", 0.5}, {"ovY", 0.45}}}};
}

// Starts from `main_clip` so that the colour settings are the only difference between cases (a)
// and (c).
json graded_clip(const std::string& source) {
    json clip = main_clip(source);
    clip["color"] = {{"brightness", 0.05}, {"saturation", 1.2}, {"contrast", 1.1}};
    return clip;
}

json document(json tracks) {
    return {{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", 180}, {"tracks", tracks}};
}

json track(const char* id, int order, bool main, json clip) {
    return {{"id", id}, {"order", order}, {"isMain", main}, {"clips", json::array({clip})}};
}

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// CPU time of the whole process (every thread), which a busy shared machine inflates less
// than the wall clock.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// `threads` is only printed here and limits nothing. CPU time adds up all threads, so it can
// exceed the wall time: four threads busy for 5 ms each give 20 ms of CPU in about 5 ms.
void report(const char* name, double ms_per_frame, double cpu_per_frame, unsigned threads) {
    std::printf("%-56s %7.2f ms/frame %6.1f fps  cpu %7.2f ms/frame  (layer threads <= %u)\n", name, ms_per_frame,
                1000.0 / ms_per_frame, cpu_per_frame, threads);
}

// Layers only: the canvas and each layer composited from pictures decoded beforehand.
void composite_only(const char* name, const std::vector<std::pair<json, bool>>& layers, const Image& picture,
                    unsigned threads) {
    // Looks are built once, before the clock starts, and share their index with `layers`. A clip
    // without "color" gets an empty object.
    std::vector<ColorLook> looks;
    for (const auto& layer : layers) {
        looks.emplace_back(layer.first.value("color", json::object()), json::object(), false);
    }
    const MotionSample still;
    const int frames = 60;
    // The lowest wall time and the lowest CPU time are kept separately, so the two printed figures
    // may come from different rounds.
    double best = 1e9;
    double best_cpu = 1e9;
    for (int round = 0; round < 3; ++round) {
        const double start = now_ms();
        const double start_cpu = cpu_ms();
        for (int f = 0; f < frames; ++f) {
            // A new canvas per frame puts its allocation and the alpha fill inside the measured
            // time.
            Image canvas(kW, kH);
            // Pixels are four bytes with alpha last, so starting at 3 in steps of 4 makes the
            // canvas opaque and leaves the colour bytes alone.
            for (std::size_t i = 3; i < canvas.pixels.size(); i += 4) canvas.pixels[i] = 255;
            // Layers are drawn onto the same canvas in list order, so the main clip has to come
            // before the picture-in-picture.
            for (std::size_t i = 0; i < layers.size(); ++i) {
                composite_layer(f, canvas, picture, layers[i].first, layers[i].second, looks[i], still);
            }
        }
        best = std::min(best, (now_ms() - start) / frames);
        best_cpu = std::min(best_cpu, (cpu_ms() - start_cpu) / frames);
    }
    report(name, best, best_cpu, threads);
}

// Times a single pass over frames 1 to 150, which stays inside the 180-frame document. Frame 0 is
// rendered before the clocks are read, and the CPU figure includes decoder threads, since it
// covers the whole process.
void whole_frames(const char* name, const json& doc, unsigned threads) {
    RenderCore core(Timeline(doc), kW, kH, 4, json::array(), "cpu");
    core.frame(0, json::array());  // opens the sessions
    const int frames = 150;
    const double start = now_ms();
    const double start_cpu = cpu_ms();
    for (int f = 1; f <= frames; ++f) core.frame(f, json::array());
    report(name, (now_ms() - start) / frames, (cpu_ms() - start_cpu) / frames, threads);
}

}  // namespace

int main(int argc, char** argv) {
    // No argument, 0 or text that is not a number all give 0, which is reported as "none".
    const unsigned limit = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
    set_row_thread_limit(limit);
    // Counts the cores this process may run on, so under `taskset -c 0,1` it gives 2 whatever the
    // machine has.
    cpu_set_t set;
    sched_getaffinity(0, sizeof(set), &set);
    const unsigned cores = static_cast<unsigned>(CPU_COUNT(&set));
    // This is the figure for the report lines; the limit itself was set above. With no limit on 16
    // hardware threads it is 8, with a limit of 2 it is 2.
    const unsigned threads = std::min(limit ? limit : std::thread::hardware_concurrency(), 8u);
    std::printf("cores usable %u, hardware_concurrency %u, layer thread limit %s\n", cores,
                std::thread::hardware_concurrency(), limit ? argv[1] : "none");

    const std::string source = make_source();
    MediaPool pool(4, 67108864);
    // Decoded once and copied out of the pool, so the `composite_only` runs below do no decoding.
    const Image picture = *pool.video(source, 1.0, kW, kH);

    // The flag beside each clip is true for the main layer and false for the overlay. In (b) both
    // layers draw from this same full-size picture.
    composite_only("(a) full-frame video, decode excluded", {{main_clip(source), true}}, picture, threads);
    composite_only("(b) + PiP 0.45 W, 10 deg, opacity 0.8, decode excluded",
                   {{main_clip(source), true}, {pip_clip(source), false}}, picture, threads);
    composite_only("(c) full-frame graded (sampled path), decode excluded", {{graded_clip(source), true}}, picture,
                   threads);

    // The same three layer set-ups again, now as documents rendered through `RenderCore`. In (b)
    // both tracks read the same file at the same source times.
    whole_frames("(a) full-frame video, decode included",
                 document(json::array({track("main", 0, true, main_clip(source))})), threads);
    whole_frames("(b) + PiP 0.45 W, 10 deg, opacity 0.8, decode included",
                 document(json::array({track("main", 0, true, main_clip(source)),
                                       track("pip", 1, false, pip_clip(source))})),
                 threads);
    whole_frames("(c) full-frame graded (sampled path), decode included",
                 document(json::array({track("main", 0, true, graded_clip(source))})), threads);
    return 0;
}
