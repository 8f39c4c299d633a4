// Text rasters at 1920x1080 on one thread.
//
// - title: a two-line title with stroke, background box and blurred shadow, uncached
//   (each render differs in an unused member, so the key changes but the pixels do not);
// - cached: the same title again (a cache hit: key building and lookup);
// - karaoke: a 12-word caption sampled at every frame of its words; the raster changes
//   with each word, the other frames are cache hits.
// Prints milliseconds per raster (median for the title).

#include "motion/caption_animation.h"
#include "core/image.h"
#include "text/text_renderer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

json title() {
    return {{"text", "The Northern Lights\nA film by Ana Ruiz"},
            {"fontSize", 0.08},
            {"bold", true},
            {"strokeWidth", 0.04},
            {"strokeColor", "#101010"},
            {"background", {{"enabled", true}, {"color", "#202040"}, {"opacity", 0.6}}},
            {"shadow", {{"enabled", true}, {"blur", 1}, {"dx", 0.04}, {"dy", 0.06}, {"color", "#000000"}}}};
}

}  // namespace

int main() {
    constexpr int W = 1920;
    constexpr int H = 1080;
    vantrel::TextRenderer renderer(json::array(), true);
    const vantrel::CaptionSample neutral;

    auto start = Clock::now();
    json clip = title();
    auto first = renderer.render(clip, W, H, neutral);
    std::printf("title, first render (fonts opened): %.2f ms (canvas %dx%d, bounds %d..%d x %d..%d)\n", ms_since(start),
                first->width, first->height, first->bounds.left, first->bounds.right, first->bounds.top,
                first->bounds.bottom);

    std::vector<double> times;
    for (int i = 0; i < 40; ++i) {
        clip["_bench"] = i;
        start = Clock::now();
        auto image = renderer.render(clip, W, H, neutral);
        times.push_back(ms_since(start));
    }
    std::printf("title, uncached: %.2f ms per raster (median of %zu, min %.2f)\n", median(times), times.size(),
                *std::min_element(times.begin(), times.end()));

    times.clear();
    for (int i = 0; i < 200; ++i) {
        start = Clock::now();
        auto image = renderer.render(clip, W, H, neutral);
        times.push_back(ms_since(start));
    }
    std::printf("title, cached: %.4f ms per lookup (median of %zu)\n", median(times), times.size());

    // 12 words, 12 frames each, as a karaoke caption with a wrap width like the compositor's.
    const std::string words[] = {"every", "word", "of", "this", "caption", "lights", "up", "in", "turn", "as", "it", "plays"};
    std::string text;
    json word_list = json::array();
    int frame = 0;
    for (const std::string& w : words) {
        if (!text.empty()) text += ' ';
        const int from = static_cast<int>(text.size());
        text += w;
        word_list.push_back({{"from", from}, {"to", static_cast<int>(text.size())}, {"start", frame}, {"end", frame + 12}});
        frame += 12;
    }
    const json caption = {{"bypass", false},
                          {"timing", "transcript"},
                          {"template",
                           {{"mode", "karaoke"},
                            {"highlightColor", "#ffd400"},
                            {"activeTextColor", "#ffffff"},
                            {"mutedOpacity", 0.5},
                            {"motionFrames", 8},
                            {"strength", 1}}},
                          {"words", word_list}};
    const vantrel::CaptionAnimation animation(caption, text);
    const json caption_clip = {{"text", text},   {"fontSize", 0.06},   {"strokeWidth", 0.05},
                               {"_wrapWidth", 0.8}, {"_safeWidth", 0.9}, {"_safeHeight", 0.9}};
    start = Clock::now();
    std::size_t distinct = 0;
    const vantrel::Image* previous = nullptr;
    for (int f = 0; f < frame; ++f) {
        auto image = renderer.render(caption_clip, W, H, animation.sample(f));
        if (image.get() != previous) ++distinct;
        previous = image.get();
    }
    const double total = ms_since(start);
    std::printf("karaoke, 12 words: %.2f ms per raster (%zu rasters, %d frames, %.3f ms per frame)\n",
                total / static_cast<double>(distinct), distinct, frame, total / frame);
    return 0;
}
