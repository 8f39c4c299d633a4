// Random access, scrubbing, reloading and sequential calls through the media pool, beside the
// ffmpeg CLI fetching one frame at a time.
//
// Source: 10 s of 1080p30 H.264, keyframes every 60 frames. Figures (medians):
//   random   a `video` call at a random time far from the last one, against
//            `ffmpeg -ss T -i SRC -frames:v 1 -f null -` run as a process at the same times;
//   near     a call within 10 frames of the last one, either way (scrubbing);
//   reload   the first call of a new pool after a pool of the same file ended (a document
//            loaded again), against a warm call (the next frame of a running session);
//   forward  sequential calls with 12 ms of other work between them (a caller rendering and
//            writing each picture), the time spent inside `video`.
// Run it under taskset to compare core counts; ratios are what count.
//
//   bench_scrub [calls]    calls per figure (default 30)
#include "media/media_pool.h"

#include "bench_media_files.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vantrel;

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string source() {
    return bench::bench_media("scrub_1080p30_g60.mp4",
                              "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 -c:v libx264 -preset veryfast "
                              "-b:v 10M -g 60 -pix_fmt yuv420p");
}

constexpr int kFrames = 300;

void share(MediaPool& pool, bool on) {
#ifndef BENCH_WITHOUT_SHARING
    pool.share_idle_decoders(on);
#else
    (void)pool;
    (void)on;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    const int calls = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    const std::string path = source();
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> any(0, kFrames - 1);
    std::printf("source: 10 s 1920x1080 30 fps H.264, GOP 60; hardware threads %u\n", std::thread::hardware_concurrency());

    // Random frames, and the CLI at the same times.
    std::vector<int> targets;
    for (int previous = 0; static_cast<int>(targets.size()) < calls;) {
        const int k = any(rng);
        if (std::abs(k - previous) < 45) continue;
        targets.push_back(k);
        previous = k;
    }
    std::vector<double> ours, cli;
    {
        MediaPool pool(4, 64u << 20);
        pool.video(path, 0.0, 1920, 1080);
        for (int k : targets) {
            const double start = now_ms();
            pool.video(path, k / 30.0, 1920, 1080);
            ours.push_back(now_ms() - start);
        }
    }
    for (int i = 0; i < std::min(calls, 12); ++i) {
        const std::string command = "ffmpeg -nostdin -v error -ss " + std::to_string(targets[i] / 30.0) + " -i '" + path +
                                    "' -frames:v 1 -f null -";
        const double start = now_ms();
        if (std::system(command.c_str()) != 0) return 1;
        cli.push_back(now_ms() - start);
    }
    const double random_ms = median(ours);
    std::printf("random frame        %7.2f ms   ffmpeg -ss process %7.2f ms   ratio %.3f\n", random_ms, median(cli),
                random_ms / median(cli));

    // Within 10 frames of the last call, either way.
    std::vector<double> near;
    std::uint64_t near_seeks = 0;
    {
        MediaPool pool(4, 64u << 20);
        int k = 150;
        pool.video(path, k / 30.0, 1920, 1080);
        std::uniform_int_distribution<int> step(-10, 10);
        for (int i = 0; i < calls; ++i) {
            int d = 0;
            while (d == 0) d = step(rng);
            k = std::clamp(k + d, 60, 240);
            const double start = now_ms();
            pool.video(path, k / 30.0, 1920, 1080);
            near.push_back(now_ms() - start);
        }
        near_seeks = pool.stats().seeks;
    }
    std::printf("within 10 frames    %7.2f ms   ratio to a random frame %.3f   (%llu seeks in %d calls)\n", median(near),
                median(near) / random_ms, static_cast<unsigned long long>(near_seeks), calls);

    // Reloading: the first call of a new pool, and a warm call.
    std::vector<double> reload, cold, warm;
    for (int i = 0; i < std::min(calls, 10); ++i) {
        const double t = 4.0 + i / 30.0;
        {
            MediaPool pool(4, 64u << 20);
            share(pool, true);
            pool.video(path, t, 1920, 1080);
            const double start = now_ms();
            pool.video(path, t + 1.0 / 30, 1920, 1080);
            warm.push_back(now_ms() - start);
        }
        {
            MediaPool pool(4, 64u << 20);
            share(pool, true);
            const double start = now_ms();
            pool.video(path, t + 1.0 / 30, 1920, 1080);
            reload.push_back(now_ms() - start);
        }
        {
            MediaPool pool(4, 64u << 20);
            share(pool, false);
            const double start = now_ms();
            pool.video(path, t + 1.0 / 30, 1920, 1080);
            cold.push_back(now_ms() - start);
        }
    }
    std::printf("after reload        %7.2f ms   warm frame %7.2f ms   ratio %.2f   (a pool opening the file: %.2f ms)\n",
                median(reload), median(warm), median(reload) / median(warm), median(cold));

    // Sequential calls with other work between them.
    std::vector<double> forward;
    {
        MediaPool pool(4, 64u << 20);
        for (int k = 0; k < std::min(kFrames, 60 + calls * 4); ++k) {
            const double start = now_ms();
            pool.video(path, k / 30.0, 1920, 1080);
            if (k >= 60) forward.push_back(now_ms() - start);
            const double busy_until = now_ms() + 12.0;
            while (now_ms() < busy_until) {
            }
        }
    }
    std::printf("forward, 12 ms apart %6.2f ms inside each call\n", median(forward));
    return 0;
}
