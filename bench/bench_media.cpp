// Video decoding through the media pool against the ffmpeg CLI doing the same work.
//
// Decodes 10 s of 1080p30 H.264 (made with the ffmpeg CLI) frame by frame through
// `MediaPool::video` at 1920x1080 and at 960x540, and runs `ffmpeg -threads N -i ... -vf
// scale=W:H:flags=bilinear,format=rgba -f null -` with the pool's decoder thread count N.
// Also reports the latency of random-access and sequential `video` calls.
//
//   bench_media [rounds]    rounds: repetitions of each measurement, the best one counts (default 3)
#include "media/media_pool.h"
#include "media/stage_times.h"

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vantrel;

namespace {

constexpr int kFrames = 300;  // 10 s at 30 fps

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string make_source() {
    namespace fs = std::filesystem;
    const fs::path dir(VANTREL_FIXTURE_DIR);
    fs::create_directories(dir);
    const fs::path path = dir / "bench_media_1080p30.mp4";
    if (!fs::exists(path)) {
        const std::string temp = (dir / "bench_media_1080p30.tmp.mp4").string();
        const std::string command =
            "ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 "
            "-c:v libx264 -preset veryfast -b:v 10M -g 60 -pix_fmt yuv420p '" + temp + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not make the source: %s\n", command.c_str());
            std::exit(1);
        }
        fs::rename(temp, path);
    }
    return path.string();
}

// The decoder thread count the pool uses for software sessions.
int pool_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n < 4) return 2;
    return static_cast<int>(std::min(n / 2, 8u));
}

struct Sequential {
    double fps;
    double mean_call_ms;
};

Sequential sequential_pool(const std::string& path, int width, int height) {
    MediaPool pool(4, 64u << 20);
    std::uint64_t checksum = 0;
    const double start = now_seconds();
    for (int k = 0; k < kFrames; ++k) {
        const std::shared_ptr<const Image> image = pool.video(path, k / 30.0, width, height);
        checksum += image->pixels[image->pixels.size() / 2];
    }
    const double elapsed = now_seconds() - start;
    if (pool.stats().seeks != 0 || checksum == 0) std::fprintf(stderr, "unexpected: seeks or empty pictures\n");
    return {kFrames / elapsed, elapsed * 1000.0 / kFrames};
}

// Raw pictures (NV12 at native size for this source) through `MediaPool::picture`.
double sequential_pictures(const std::string& path) {
    MediaPool pool(4, 64u << 20);
    std::uint64_t checksum = 0;
    const double start = now_seconds();
    for (int k = 0; k < kFrames; ++k) checksum += pool.picture(path, k / 30.0).frame->data[0][1000];
    const double elapsed = now_seconds() - start;
    if (pool.stats().seeks != 0 || checksum == 0) std::fprintf(stderr, "unexpected: seeks or empty pictures\n");
    return kFrames / elapsed;
}

// Wall time of the CLI's process start, probing and first picture: measured on a one-frame run
// and taken off the full runs, so that only the per-frame work is compared.
double g_cli_startup = 0;

double cli_fps(const std::string& path, int width, int height, int threads, const char* format = "rgba",
               int frames = kFrames) {
    const std::string scale = width > 0 ? "scale=" + std::to_string(width) + ":" + std::to_string(height) +
                                              ":flags=bilinear,"
                                        : "";
    const std::string command = "ffmpeg -nostdin -v error -threads " + std::to_string(threads) + " -i '" + path +
                                "' -frames:v " + std::to_string(frames) + " -vf " + scale + "format=" + format +
                                " -f null -";
    const double start = now_seconds();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", command.c_str());
        std::exit(1);
    }
    const double elapsed = now_seconds() - start;
    if (frames == 1) return elapsed;
    return (frames - 1) / std::max(elapsed - g_cli_startup, 1e-3);
}

// Mean latency of `video` calls that each jump to a random time (a seek and a decode forward).
double random_access_ms(const std::string& path, int width, int height, int calls) {
    MediaPool pool(4, 64u << 20);
    pool.video(path, 0.0, width, height);  // the session is open; only jumps are timed
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> frame(0, kFrames - 1);
    double total = 0;
    double previous = 0;
    for (int i = 0; i < calls; ++i) {
        double t = frame(rng) / 30.0;
        while (std::abs(t - previous) < 1.5) t = frame(rng) / 30.0;  // always outside the decode window
        const double start = now_seconds();
        pool.video(path, t, width, height);
        total += now_seconds() - start;
        previous = t;
    }
    return total * 1000.0 / calls;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string path = make_source();
    const int threads = pool_threads();
    std::printf("source: 10 s 1920x1080 30 fps H.264 (%d frames); hardware threads %u, decoder threads %d\n",
                kFrames, std::thread::hardware_concurrency(), threads);

    g_cli_startup = 1e9;
    for (int r = 0; r < 3; ++r) g_cli_startup = std::min(g_cli_startup, cli_fps(path, 1920, 1080, threads, "rgba", 1));
    std::printf("ffmpeg CLI start-up and first picture: %.0f ms (taken off its runs)\n", g_cli_startup * 1000.0);

    const int sizes[][2] = {{1920, 1080}, {960, 540}};
    for (const auto& size : sizes) {
        Sequential best{0, 0};
        double best_cli = 0;
        for (int r = 0; r < rounds; ++r) {
            stage_times().reset();
            const Sequential ours = sequential_pool(path, size[0], size[1]);
            if (ours.fps > best.fps) best = ours;
            best_cli = std::max(best_cli, cli_fps(path, size[0], size[1], threads));
        }
        const nlohmann::json timing = stage_times().json();
        std::printf("%4dx%-4d  pool %6.1f fps (%.2f ms per sequential call)  ffmpeg CLI %6.1f fps  ratio %.2f %s\n",
                    size[0], size[1], best.fps, best.mean_call_ms, best_cli, best.fps / best_cli,
                    best.fps >= 0.9 * best_cli ? "(>= 0.9: ok)" : "(< 0.9: BELOW GOAL)");
        std::printf("           last round: decoded %llu, decode %.1f ms, convert %.1f ms in total\n",
                    static_cast<unsigned long long>(timing.at("decoded").get<std::uint64_t>()),
                    stage_times().decode_us.load() / 1000.0, stage_times().convert_us.load() / 1000.0);
    }
    {
        double best = 0;
        double best_cli = 0;
        for (int r = 0; r < rounds; ++r) {
            best = std::max(best, sequential_pictures(path));
            best_cli = std::max(best_cli, cli_fps(path, 0, 0, threads, "nv12"));
        }
        std::printf("NV12 raw  pool %6.1f fps (picture)                  ffmpeg CLI %6.1f fps  ratio %.2f\n", best,
                    best_cli, best / best_cli);
    }
    for (const auto& size : sizes) {
        std::printf("%4dx%-4d  random-access video call %.1f ms (mean of 20 jumps)\n", size[0], size[1],
                    random_access_ms(path, size[0], size[1], 20));
    }
    return 0;
}
