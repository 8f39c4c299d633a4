// What live-edit drafts cost: a 1920 x 1080 frame of a full-frame video with a
// picture-in-picture clip over it, rendered by an in-process RenderCore with 16 drafts
// (positions, opacity, crop, overlay box; no look changes) and without drafts.
//
//   bench_drafts [threads]     threads: row-thread limit per layer (default: all cores)
//
// The "same values" drafts restate the document's own values, so both renders draw the same
// layers and must give the same bytes: the difference is the draft machinery alone
// (validation, merging into working copies, the sampled values). The "moved" drafts shift,
// fade and re-crop the clips, as a slider drag does, for comparison.
#include "bench_media_files.h"
#include "render/composite_layer.h"
#include "render/render_core.h"
#include "timeline/timeline.h"

#include <nlohmann/json.hpp>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

using namespace vantrel;
using nlohmann::json;

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

std::string make_source() { return vantrel::bench::clip_1080p_silent(); }

json document(const std::string& source, bool moved = false) {
    const json main = {{"id", "main"}, {"kind", "video"}, {"start", 0}, {"duration", 180}, {"sourcePath", source},
                       {"sourceIn", 0.0}, {"sourceOut", 6.0}};
    const json pip = {{"id", "pip"},
                      {"kind", "video"},
                      {"start", 0},
                      {"duration", 180},
                      {"sourcePath", source},
                      {"sourceIn", 0.0},
                      {"sourceOut", 6.0},
                      {"transform", {{"x", {{"static", 0.02}}}, {"y", {{"static", -0.01}}},
                                     {"opacity", {{"static", 0.9}}}}},
                      {"crop", {{"left", 0.05}, {"right", 0.05}, {"top", 0.04}, {"bottom", 0.04}}},
                      {"metadata", {{"ovScale", 0.4}, {"ovX", 0.55}, {"ovY", 0.5}}}};
    json main_clip = main;
    json pip_clip = pip;
    if (moved) {
        // What moved_drafts() merges, held by the document itself.
        main_clip["transform"] = {{"x", {{"static", 0.01}}}, {"y", {{"static", 0.0}}}, {"opacity", {{"static", 0.95}}},
                                  {"scale", {{"static", 1.0}}}};
        pip_clip["transform"] = {{"x", {{"static", 0.04}}}, {"y", {{"static", 0.04}}}, {"opacity", {{"static", 0.7}}}};
        pip_clip["crop"] = {{"left", 0.1}, {"right", 0.02}, {"top", 0.08}, {"bottom", 0.0}};
        pip_clip["metadata"] = {{"ovScale", 0.42}, {"ovX", 0.5}, {"ovY", 0.45}};
    }
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", 180},
            {"tracks", json::array({{{"id", "main"}, {"order", 0}, {"isMain", true}, {"clips", json::array({main_clip})}},
                                    {{"id", "pip"}, {"order", 1}, {"clips", json::array({pip_clip})}}})}};
}

json draft(const char* clip, const char* key, double value) { return {{"clipId", clip}, {key, value}}; }

// 16 drafts that restate the document: the picture stays as loaded.
json same_value_drafts() {
    return json::array({draft("pip", "x", 0.02), draft("pip", "y", -0.01), draft("pip", "opacity", 0.9),
                        draft("pip", "cropLeft", 0.05), draft("pip", "cropRight", 0.05),
                        draft("pip", "cropTop", 0.04), draft("pip", "cropBottom", 0.04),
                        draft("pip", "ovX", 0.55), draft("pip", "ovY", 0.5), draft("pip", "ovScale", 0.4),
                        draft("pip", "dx", 0.0), draft("pip", "dy", 0.0), draft("main", "x", 0.0),
                        draft("main", "y", 0.0), draft("main", "opacity", 1.0), draft("main", "scale", 1.0)});
}

// 16 drafts that change the picture: the box moves, fades and is cropped differently, the
// main video moves a little and is faded.
json moved_drafts() {
    return json::array({draft("pip", "x", 0.05), draft("pip", "y", 0.03), draft("pip", "opacity", 0.7),
                        draft("pip", "cropLeft", 0.1), draft("pip", "cropRight", 0.02),
                        draft("pip", "cropTop", 0.08), draft("pip", "cropBottom", 0.0),
                        draft("pip", "ovX", 0.5), draft("pip", "ovY", 0.45), draft("pip", "ovScale", 0.42),
                        draft("pip", "dx", -0.01), draft("pip", "dy", 0.01), draft("main", "x", 0.01),
                        draft("main", "y", 0.0), draft("main", "opacity", 0.95), draft("main", "scale", 1.0)});
}

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Timing {
    double wall = 1e9;
    double cpu = 1e9;
};

// Frames first..first+count-1, with the given drafts; keeps the best of the rounds.
void run(RenderCore& core, int first, int count, const json& drafts, Timing& best) {
    core.frame(first > 0 ? first - 1 : 0, json::array());  // decoder positioned before the run
    const double start = now_ms();
    const double start_cpu = cpu_ms();
    for (int f = first; f < first + count; ++f) core.frame(f, drafts);
    best.wall = std::min(best.wall, (now_ms() - start) / count);
    best.cpu = std::min(best.cpu, (cpu_ms() - start_cpu) / count);
}

// The same frame again and again: the decoded pictures come from the pool's cache, so the
// time is the compositing and the draft work.
void repeat(RenderCore& core, int f, int count, const json& drafts, Timing& best) {
    core.frame(f, drafts);
    const double start = now_ms();
    const double start_cpu = cpu_ms();
    for (int i = 0; i < count; ++i) core.frame(f, drafts);
    best.wall = std::min(best.wall, (now_ms() - start) / count);
    best.cpu = std::min(best.cpu, (cpu_ms() - start_cpu) / count);
}

void report(const char* name, const Timing& plain, const Timing& drafted) {
    std::printf("%-44s no drafts %7.2f ms/frame (cpu %7.2f)   16 drafts %7.2f ms/frame (cpu %7.2f)   ratio %.3f (cpu %.3f)\n",
                name, plain.wall, plain.cpu, drafted.wall, drafted.cpu, drafted.wall / plain.wall,
                drafted.cpu / plain.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned limit = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
    set_row_thread_limit(limit);
    cpu_set_t set;
    sched_getaffinity(0, sizeof(set), &set);
    std::printf("cores usable %d, hardware_concurrency %u, layer thread limit %s\n", CPU_COUNT(&set),
                std::thread::hardware_concurrency(), limit ? argv[1] : "none");

    const std::string source = make_source();
    RenderCore core(Timeline(document(source)), kW, kH, 4, json::array(), "cpu");
    RenderCore moved_core(Timeline(document(source, true)), kW, kH, 4, json::array(), "cpu");
    const json same = same_value_drafts();
    const json moved = moved_drafts();

    // Drafts draw exactly what a document holding their values draws.
    if (core.frame(30, same).pixels != core.frame(30, json::array()).pixels ||
        core.frame(30, moved).pixels != moved_core.frame(30, json::array()).pixels) {
        std::fprintf(stderr, "drafts and the document they stand for differ\n");
        return 1;
    }

    Timing plain_repeat, same_repeat, moved_plain_repeat, moved_repeat;
    for (int round = 0; round < 5; ++round) {
        repeat(core, 30, 20, json::array(), plain_repeat);
        repeat(core, 30, 20, same, same_repeat);
        repeat(moved_core, 30, 20, json::array(), moved_plain_repeat);
        repeat(core, 30, 20, moved, moved_repeat);
    }
    Timing plain_run, same_run, moved_plain_run, moved_run;
    for (int round = 0; round < 3; ++round) {
        run(core, 1, 60, json::array(), plain_run);
        run(core, 1, 60, same, same_run);
        run(moved_core, 1, 60, json::array(), moved_plain_run);
        run(core, 1, 60, moved, moved_run);
    }
    std::printf("\ndrafts against the document that holds the same values (the cost of the drafts):\n");
    report("one frame again (decode cached), restated", plain_repeat, same_repeat);
    report("one frame again (decode cached), moved", moved_plain_repeat, moved_repeat);
    report("frames 1..60 (decode included), restated", plain_run, same_run);
    report("frames 1..60 (decode included), moved", moved_plain_run, moved_run);
    std::printf("\nmoved drafts against the unmoved document (the main video leaves the copy path):\n");
    report("one frame again (decode cached)", plain_repeat, moved_repeat);
    report("frames 1..60 (decode included)", plain_run, moved_run);
    return 0;
}
