// Costs of masks, transition blending and background removal at 1080p, in ms per frame.
//
//   bench_effects [iterations]
//
// Each figure is the median time of `iterations` calls (after one warm-up call).
// Masked layers are drawn through composite_layer and compared with the same layer
// without a mask (both on the sampled path), on one row thread and on the default count.

#include "color/color_look.h"
#include "media/media_pool.h"
#include "motion/clip_animations.h"
#include "render/composite_layer.h"
#include "render/cutout.h"
#include "core/image.h"
#include "render/mask_raster.h"
#include "transitions/blend_transition.h"
#include "transitions/transition_span.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

using namespace vantrel;
using nlohmann::json;

namespace {

constexpr int W = 1920;
constexpr int H = 1080;

Image picture(int seed, bool premultiplied_alpha = false) {
    Image img(W, H);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            std::uint8_t* p = img.at(x, y);
            p[0] = static_cast<std::uint8_t>((x * 7 + y * 3 + seed * 31) & 255);
            p[1] = static_cast<std::uint8_t>((x * 2 + y * 5 + seed * 17) & 255);
            p[2] = static_cast<std::uint8_t>((x ^ y ^ seed) & 255);
            p[3] = 255;
            if (premultiplied_alpha && ((x / 64 + y / 64) & 1)) {
                p[3] = 128;
                for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] / 2);
            }
        }
    }
    return img;
}

// The median of the calls' times: on a shared machine a few calls are slowed down by other
// work, which would move a mean by a lot and the median hardly at all.
double ms_per_call(int iterations, const std::function<void()>& call) {
    call();  // warm up
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    return n % 2 == 1 ? times[n / 2] : 0.5 * (times[n / 2 - 1] + times[n / 2]);
}

json polygon_mask(int points) {
    json list = json::array();
    for (int i = 0; i < points; ++i) {
        const double a = i * 2 * std::numbers::pi / points;
        const double r = (i % 2 == 0) ? 0.5 : 0.32;
        list.push_back({{"x", 0.5 + r * std::cos(a)}, {"y", 0.5 + r * std::sin(a)}});
    }
    return {{"id", "poly"}, {"shape", "polygon"}, {"points", list}, {"width", 0.8}, {"height", 0.9}, {"feather", 0.02}};
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::printf("hardware threads: %u, iterations: %d\n", std::thread::hardware_concurrency(), iterations);

    // A full-frame source that is not flagged opaque and has one translucent pixel, so the
    // unmasked peer takes the same sampled path as the masked layers.
    Image source = picture(1);
    source.at(0, 0)[3] = 254;
    const ColorLook look;
    const MotionSample motion{};
    const json plain = {{"start", 0}, {"duration", 100}};
    json rounded = plain;
    rounded["masks"] = json::array({{{"id", "r"}, {"shape", "rectangle"}, {"width", 0.7}, {"height", 0.7},
                                     {"rounded", 0.3}, {"feather", 0.05}, {"rotation", 5}}});
    json polygon = plain;
    polygon["masks"] = json::array({polygon_mask(32)});
    json polygon_hard = plain;
    polygon_hard["masks"] = json::array({polygon_mask(32)});
    polygon_hard["masks"][0]["feather"] = 0;

    for (unsigned threads : {1u, 0u}) {
        set_row_thread_limit(threads);
        const char* label = threads == 1 ? "1 row thread" : "default row threads";
        Image canvas = picture(2);
        const double base = ms_per_call(iterations, [&] { composite_layer(0, canvas, source, plain, false, look, motion); });
        const double rect = ms_per_call(iterations, [&] { composite_layer(0, canvas, source, rounded, false, look, motion); });
        const double poly = ms_per_call(iterations, [&] { composite_layer(0, canvas, source, polygon, false, look, motion); });
        const double hard = ms_per_call(iterations, [&] { composite_layer(0, canvas, source, polygon_hard, false, look, motion); });
        std::printf("layer 1080p, %s: no mask %.2f ms | feathered rounded rectangle %.2f ms (x%.2f) | "
                    "32-point polygon, feather 0.02 %.2f ms (x%.2f) | 32-point polygon, no feather %.2f ms (x%.2f)\n",
                    label, base, rect, rect / base, poly, poly / base, hard, hard / base);
    }
    set_row_thread_limit(0);

    // The coverage pass alone, one thread, every pixel of a 1080p source.
    {
        const MaskStack rect(rounded["masks"], W, H, 0);
        const MaskStack poly(polygon["masks"], W, H, 0);
        volatile double sink = 0;
        const auto pass = [&](const MaskStack& stack) {
            double sum = 0;
            for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) sum += stack.coverage(x, y);
            }
            sink = sink + sum;
        };
        std::printf("coverage pass alone, 1 thread: rounded rectangle %.2f ms, 32-point polygon %.2f ms\n",
                    ms_per_call(iterations, [&] { pass(rect); }), ms_per_call(iterations, [&] { pass(poly); }));
    }

    // Transitions: mid-span frames.
    {
        const Image outgoing = picture(3, true);
        const Image incoming = picture(4, true);
        Image canvas = picture(5);
        for (const char* kind : {"crossDissolve", "spin", "wipe", "zoom"}) {
            TransitionSpan span;
            span.outgoing = 0;
            span.incoming = 1;
            span.start = 0;
            span.end = 31;
            span.cut = 15;
            span.kind = kind;
            const double ms = ms_per_call(iterations, [&] { blend_transition(canvas, outgoing, incoming, span, 13); });
            std::printf("transition 1080p %s frame: %.2f ms\n", kind, ms);
        }
    }

    // Background removal, "blur" mode: matte work on a 1024 x 576 mask frame plus the blurred
    // picture; then the same through the media pool with a decoded mask video.
    {
        Image mask(1024, 576);
        for (int y = 0; y < 576; ++y) {
            for (int x = 0; x < 1024; ++x) {
                std::uint8_t* p = mask.at(x, y);
                const double d = std::hypot(x - 512.0, (y - 288.0) * 1.2);
                p[0] = d < 200 ? 255 : (d < 260 ? static_cast<std::uint8_t>(255 * (260 - d) / 60) : 0);
                p[3] = 255;
            }
        }
        const json metadata = {{"cutoutMaskPath", "unused"}, {"backgroundRemoval", {{"mode", "blur"}}}};
        const Image original = picture(6);
        Image work;
        const double matte_ms = ms_per_call(iterations, [&] {
            work = original;
            apply_cutout_matte(work, mask, metadata, {});
        });
        const double copy_ms = ms_per_call(iterations, [&] { work = original; });
        std::printf("cutout 1080p, blur background (mask frame given): %.2f ms (of which %.2f ms copying the input)\n",
                    matte_ms, copy_ms);

        const std::filesystem::path dir(VANTREL_FIXTURE_DIR);
        std::filesystem::create_directories(dir);
        const std::string video = (dir / "bench_cutout_mask.mkv").string();
        if (!std::filesystem::exists(video)) {
            const std::string command =
                "ffmpeg -nostdin -y -v error -f lavfi -i \"color=black:s=1024x576:r=30:d=2,format=rgb24,"
                "geq=r='255*lt(hypot(X-512-100*sin(N/5),Y-288),220)':g=0:b=0\" -c:v png '" + video + "'";
            if (std::system(command.c_str()) != 0) {
                std::printf("could not make the mask video\n");
                return 1;
            }
        }
        MediaPool pool(4, 64 << 20);
        std::vector<double> times;
        for (int k = 0; k < 60; ++k) times.push_back(k / 30.0);
        const json with_path = {{"cutoutMaskPath", video}, {"backgroundRemoval", {{"mode", "blur"}}}};
        int frame = 0;
        const double pool_ms = ms_per_call(iterations, [&] {
            work = original;
            apply_cutout(work, (frame++ % 60) / 30.0, times, with_path, "bench", pool);
        });
        std::printf("cutout 1080p, blur background, mask decoded forward from a 1024x576 PNG video: %.2f ms\n", pool_ms);
    }
    return 0;
}
