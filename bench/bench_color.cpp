// Colour grading speed: ColorLook::apply per call on one thread (the compositor's per-pixel use),
// then grade_image on one 1920x1080 RGBA frame: identity look, all twelve controls, a
// size-33 LUT, and grade + filter + LUT; FFmpeg's lut3d filter (trilinear, same file, same thread
// count) is timed in the same run as the peer of the LUT-only look.

#include "color/color_look.h"
#include "core/image.h"

#include "../tests/color/color_test_util.h"
#include "../tests/color/lut3d_runner.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

using namespace vantrel;
using nlohmann::json;

namespace {

// Both the frame builder and the FFmpeg peer take their size from these two, and the 40-row band
// at the end is scaled back to kHeight.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Smooth gradients with a little noise, opaque: close to a graded video frame.
Image make_frame() {
    Image image(kWidth, kHeight);
    // The fixed seed gives the same noise on each run, so figures from two runs of one build
    // describe the same pixels.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = image.at(x, y);
            const double u = double(x) / kWidth;
            const double v = double(y) / kHeight;
            // Noise can push a channel outside a byte: at x = 0 red is 0 and may become -6, which
            // would wrap to 250 without the clamp below. At the right edge 254 + 6 = 260 would
            // wrap to 4.
            const int r = int(255 * u) + noise(rng);
            // 0.5 + 0.5 * sin stays within 0..1, so green covers the full range before noise, and
            // it varies along both axes, unlike red and blue.
            const int g = int(255 * (0.5 + 0.5 * std::sin(6.0 * u + 3.0 * v))) + noise(rng);
            const int b = int(255 * v) + noise(rng);
            p[0] = std::uint8_t(std::clamp(r, 0, 255));
            p[1] = std::uint8_t(std::clamp(g, 0, 255));
            p[2] = std::uint8_t(std::clamp(b, 0, 255));
            p[3] = 255;
        }
    }
    // The flag is set by hand and has to agree with the pixels; it holds here because the loop
    // wrote 255 to each alpha.
    image.opaque = true;
    return image;
}

// Median milliseconds of `run` over at least 10 runs and about 1.5 s; `prepare` is not timed.
double time_ms(const std::function<void()>& prepare, const std::function<void()>& run) {
    std::vector<double> samples;
    prepare();
    run();  // warm-up
    const auto start = std::chrono::steady_clock::now();
    // Both conditions must be met to stop: ten samples and 1.5 s. The elapsed time includes
    // prepare(), so a costly copy lowers the number of samples, though it never enters a sample.
    while (samples.size() < 10 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // Caps quick workloads: a run of 1 ms with a cheap prepare ends after 200 samples, about
        // 0.2 s, instead of filling the 1.5 s.
        if (samples.size() >= 200) break;
    }
    std::sort(samples.begin(), samples.end());
    // With an even count this is the upper of the two middle values: 10 samples give index 5, the
    // sixth smallest.
    return samples[samples.size() / 2];
}

// Nanoseconds per ColorLook::apply call on the calling thread, over colours that are not byte
// multiples (as the compositor's bilinear samples are); median of 15 passes.
double apply_ns(const ColorLook& look) {
    // Seeded afresh in each call, so all looks are timed on the same 4096 colours and their
    // figures can be compared.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::array<double, 3>> colours(4096);
    for (auto& c : colours) c = {unit(rng), unit(rng), unit(rng)};
    constexpr int kRepeats = 100;
    // The results feed a volatile, so the optimiser cannot discard the apply calls as unused work.
    volatile double sink = 0.0;
    std::vector<double> samples;
    for (int pass = 0; pass < 15; ++pass) {
        double sum = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < kRepeats; ++r) {
            for (const auto& c : colours) {
                const std::array<double, 3> out = look.apply(c);
                sum += out[0] + out[1] + out[2];
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        // Written after t1, so the volatile access stays out of the measured span.
        sink = sink + sum;
        // One pass makes 100 * 4096 = 409,600 calls, which makes the cost of reading the clock
        // negligible; a pass of 4.096 ms comes out as 10 ns per call.
        samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / (kRepeats * colours.size()));
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main() {
    const Image frame = make_frame();
    // The table goes through a real file because the look and the FFmpeg filter are both given
    // this path, so they work from the same LUT.
    const std::string lut = test::write_temp_file("bench33.cube", test::cube_text(33, test::warm_curve));
    // Asked for the full frame height and then handed to the FFmpeg filter too, so neither side of
    // the comparison has more threads.
    const int threads = grade_image_thread_count(kHeight);

    const json twelve = {{"brightness", 0.05}, {"contrast", 1.1}, {"saturation", 1.3}, {"temperature", 0.2},
                         {"tint", -0.1},      {"hue", 35},      {"exposure", 0.25},  {"highlights", -0.3},
                         {"shadows", 0.25},   {"lift", -0.1},   {"gamma", 1.4},      {"gain", 0.8}};
    json twelve_lut = twelve;
    twelve_lut["lut"] = lut;
    twelve_lut["lutStrength"] = 0.8;
    const json filter = {{"id", "f1"},
                         {"name", "Film"},
                         {"strength", 0.6},
                         {"color",
                          {{"brightness", 0}, {"contrast", 1.2}, {"saturation", 0.8}, {"temperature", 0.1},
                           {"tint", 0}, {"hue", 0}, {"exposure", 0}, {"highlights", 0.1}, {"shadows", -0.1},
                           {"lift", 0}, {"gamma", 1}, {"gain", 1}}}};

    // The look is held by value and built with the list, so its construction is never part of a
    // timing.
    struct Case {
        const char* name;
        ColorLook look;
    };
    const std::vector<Case> cases = {
        {"identity look", ColorLook(json::object(), json::object(), false)},
        {"grade, all twelve controls", ColorLook(twelve, json::object(), false)},
        {"LUT size 33 only", ColorLook(json{{"lut", lut}}, json::object(), false)},
        {"grade + filter + LUT", ColorLook(twelve_lut, filter, false)},
    };

    const json render_grade = {{"brightness", 0.05}, {"saturation", 1.2}, {"contrast", 1.1}};
    // The third entry erases gamma and hue from a copy, leaving `twelve` intact for the other
    // cases; set against the second entry, it shows what those two controls add.
    const std::vector<Case> apply_cases = {
        {"brightness/saturation/contrast", ColorLook(render_grade, json::object(), false)},
        {"grade, all twelve controls", ColorLook(twelve, json::object(), false)},
        {"all twelve but gamma and hue",
         ColorLook([&] { json g = twelve; g.erase("gamma"); g.erase("hue"); return g; }(), json::object(), false)},
        {"LUT size 33 only", ColorLook(json{{"lut", lut}}, json::object(), false)},
        {"grade + filter + LUT", ColorLook(twelve_lut, filter, false)},
    };
    std::printf("ColorLook::apply, one thread\n");
    for (const Case& c : apply_cases) std::printf("  %-32s %8.2f ns/call\n", c.name, apply_ns(c.look));

    std::printf("grade_image on %dx%d RGBA, %d threads (hardware %u)\n", kWidth, kHeight, threads,
                std::thread::hardware_concurrency());
    Image work;
    double lut_ms = 0;
    for (const Case& c : cases) {
        // grade_image changes `work` in place, so the untimed prepare step restores the source
        // frame; otherwise each run would grade the previous run's output.
        const double ms = time_ms([&] { work = frame; }, [&] { grade_image(work, c.look); });
        std::printf("  %-28s %8.2f ms/frame\n", c.name, ms);
        if (std::string(c.name) == "LUT size 33 only") lut_ms = ms;
    }

    // The peer, then both again in alternation so that load from other processes hits both alike.
    test::Lut3dFilter ffmpeg(lut, kWidth, kHeight, threads);
    // Loaded once, outside the timing. The process() calls that follow need no restore step, hence
    // the empty prepare.
    ffmpeg.load(frame);
    // This value is only printed; the ratio and the exit status use the medians from the
    // alternating runs, which overwrite it.
    double ffmpeg_ms = time_ms([] {}, [&] { ffmpeg.process(); });
    std::printf("FFmpeg lut3d (trilinear), same frame and .cube, %d threads: %8.2f ms/frame\n", threads, ffmpeg_ms);
    const ColorLook lut_look(json{{"lut", lut}}, json::object(), false);
    std::vector<double> ours, theirs;
    // Each round restores `work` before t0, then times the two sides back to back: t1 ends our
    // span and starts FFmpeg's, so the copy counts for neither.
    for (int i = 0; i < 40; ++i) {
        work = frame;
        auto t0 = std::chrono::steady_clock::now();
        grade_image(work, lut_look);
        auto t1 = std::chrono::steady_clock::now();
        ffmpeg.process();
        auto t2 = std::chrono::steady_clock::now();
        ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    // Index 20 of 40 sorted samples. From here on lut_ms and ffmpeg_ms hold the alternating
    // figures.
    lut_ms = ours[ours.size() / 2];
    ffmpeg_ms = theirs[theirs.size() / 2];
    std::printf("alternating runs, medians: LUT-only grade_image %.2f ms, lut3d %.2f ms, ratio %.2f\n", lut_ms,
                ffmpeg_ms, lut_ms / ffmpeg_ms);

    // One-thread figures of the same two, for reference.
    test::Lut3dFilter ffmpeg1(lut, kWidth, kHeight, 1);
    ffmpeg1.load(frame);
    const double ffmpeg1_ms = time_ms([] {}, [&] { ffmpeg1.process(); });
    Image band = frame;
    // Height and pixel buffer must shrink together: 40 rows of 1920 RGBA pixels are 307,200 bytes.
    band.height = 40;  // 40 rows run on the calling thread alone
    band.pixels.resize(static_cast<std::size_t>(kWidth) * 40 * 4);
    // Restores just the band's rows from the top of the frame, into the buffer it already has,
    // before each in-place grade.
    const double band_ms = time_ms([&] { std::copy_n(frame.pixels.begin(), band.pixels.size(), band.pixels.begin()); },
                                   [&] { grade_image(band, lut_look); });
    // The band time is multiplied by 1080 / 40 = 27, so 0.5 ms per band reads as 13.5 ms per
    // frame; the FFmpeg figure is for a whole frame already.
    std::printf("one thread: LUT-only grade_image %.2f ms/frame (from 40-row bands), lut3d %.2f ms/frame\n",
                band_ms * kHeight / 40.0, ffmpeg1_ms);
    // The exit status is the verdict: 0 if the LUT-only look is at least as fast as lut3d in the
    // alternating medians, ties included, otherwise 1. The one-thread figures have no say.
    return lut_ms <= ffmpeg_ms ? 0 : 1;
}
