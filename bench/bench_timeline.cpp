// Loading large timeline documents: 10000 clips on one track.
//
// Prints the median wall time of Timeline construction (and of parsing the document text,
// which the request loop does before) for a few document shapes.

#include "timeline/timeline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kClips = 10000;
constexpr int kRuns = 15;

json document(const std::function<json(int)>& make_clip) {
    json clips = json::array();
    for (int i = 0; i < kClips; ++i) clips.push_back(make_clip(i));
    return {{"timebase", {{"num", 30000}, {"den", 1001}}},
            {"duration", kClips * 30 + 30},
            {"tracks", json::array({{{"id", "V1"}, {"isMain", true}, {"clips", clips}}})}};
}

// A cut-heavy edit: one file, back-to-back clips with audio, a keyframed transform,
// a colour grade and a mask on every clip.
json typical_clip(int i) {
    return {{"id", "clip-" + std::to_string(i)},
            {"kind", "video"},
            {"start", i * 30},
            {"duration", 30},
            {"sourceIn", i * 2.0},
            {"sourceOut", i * 2.0 + 1.0},
            {"sourcePath", "/media/interview.mp4"},
            {"hasAudio", true},
            {"transform",
             {{"x", {{"static", 0.1}}},
              {"scale", {{"static", 1}, {"keyframes", {{{"frame", 0}, {"value", 1}}, {{"frame", 29}, {"value", 1.2}, {"easing", "easeInOut"}}}}}}}},
            {"color", {{"brightness", 0.05}, {"contrast", 1.1}}},
            {"masks", {{{"id", "m"}, {"shape", "ellipse"}, {"feather", 0.2}}}},
            {"metadata", {{"audioFadeInSeconds", 0.02}}}};
}

// Worst case for reading lanes: every clip overlaps every other one in the same file.
json stacked_clip(int i) {
    return {{"id", "s" + std::to_string(i)}, {"kind", "video"}, {"start", 0}, {"duration", kClips * 30},
            {"sourcePath", "/media/a.mp4"}, {"hasAudio", true}};
}

// Styled titles, every other one a caption.
json title_clip(int i) {
    return {{"id", "t" + std::to_string(i)},
            {"kind", "title"},
            {"start", i * 30},
            {"duration", 30},
            {"metadata", {{"caption", i % 2 == 0}}},
            {"text",
             {{"text", "Title number " + std::to_string(i)},
              {"fontSize", 0.1},
              {"color", "#ffcc00"},
              {"strokeWidth", 0.05},
              {"shadow", {{"enabled", true}, {"blur", 0.5}}},
              {"background", {{"enabled", true}, {"opacity", 0.5}}}}}};
}

// Median wall time of work(); what it returns is freed after the clock stops.
template <typename T>
double median_ms(const std::function<T()>& work) {
    std::vector<double> ms;
    for (int r = 0; r < kRuns; ++r) {
        const auto t0 = Clock::now();
        T kept = work();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void run(const char* name, const json& doc) {
    const std::string text = doc.dump();
    const double parse = median_ms<json>([&] { return json::parse(text); });
    const std::size_t clips = vantrel::Timeline(doc).clips.size();
    const double load = median_ms<vantrel::Timeline>([&] { return vantrel::Timeline(doc); });
    std::printf("%-34s %6zu clips  %8.2f ms load  %8.2f ms parse  (%zu KB of JSON)\n", name, clips, load, parse,
                text.size() / 1024);
}

}  // namespace

int main() {
    std::printf("Timeline load, median of %d runs, %u hardware threads\n", kRuns, std::thread::hardware_concurrency());
    run("plain clips (id, start, duration)", document([](int i) {
            return json{{"id", "c" + std::to_string(i)}, {"start", i * 30}, {"duration", 30}};
        }));
    run("typical edit (audio, grade, mask)", document(typical_clip));
    run("all clips overlapping, one file", document(stacked_clip));
    run("styled titles and captions", document(title_clip));
    return 0;
}
