// Per-frame cost against the number of clips: documents of 1, 100 and 10000 back-to-back
// video clips (keyframed transform, grade and mask on each, one small source file), and of as
// many titles (styled text, every other one a caption), frames requested at 64x36 over the
// engine's pipes as a front end does. Prints the time of the load request and the mean time of
// a frame request inside the middle clip; it should not grow with the clips off screen.
//
//   bench_frame_cost [engine]   engine: the engine executable to drive (default: this build's)
#include "bench_media_files.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kClipFrames = 30;
constexpr int kRequests = 600;

std::string source_clip() {
    return vantrel::bench::bench_media("small_64x36.mp4",
                                       "-f lavfi -i testsrc2=size=64x36:rate=30:duration=10 -c:v libx264 "
                                       "-preset veryfast -pix_fmt yuv420p");
}

json clip(int i, const std::string& path) {
    const double in = 0.0;  // the same source window everywhere: only the clip count differs
    return {{"id", "clip-" + std::to_string(i)},
            {"kind", "video"},
            {"start", i * kClipFrames},
            {"duration", kClipFrames},
            {"sourceIn", in},
            {"sourceOut", in + 1.0},
            {"sourcePath", path},
            {"transform",
             {{"x", {{"static", 0.1}}},
              {"scale",
               {{"static", 1},
                {"keyframes", {{{"frame", 0}, {"value", 1}}, {{"frame", 29}, {"value", 1.2}, {"easing", "easeInOut"}}}}}}}},
            {"color", {{"brightness", 0.05}, {"contrast", 1.1}}},
            {"masks", {{{"id", "m"}, {"shape", "ellipse"}, {"feather", 0.2}}}}};
}

// A styled title; the even ones are captions, kept inside the safe area.
json title(int i) {
    return {{"id", "title-" + std::to_string(i)},
            {"kind", "title"},
            {"start", i * kClipFrames},
            {"duration", kClipFrames},
            {"transform", {{"y", {{"static", 0.3}}}}},
            {"metadata", {{"caption", i % 2 == 0}}},
            {"text",
             {{"text", "Title number " + std::to_string(i)},
              {"fontSize", 0.2},
              {"color", "#ffcc00"},
              {"strokeWidth", 0.05},
              {"shadow", {{"enabled", true}, {"blur", 0.5}, {"dx", 0.05}, {"dy", 0.05}}},
              {"background", {{"enabled", i % 3 == 0}, {"opacity", 0.5}}}}}};
}

json document(int clips, const std::string& path, bool titles) {
    json list = json::array();
    for (int i = 0; i < clips; ++i) list.push_back(titles ? title(i) : clip(i, path));
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", clips * kClipFrames},
            {"tracks", json::array({{{"id", "V1"}, {"isMain", true}, {"clips", list}}})}};
}

class Engine {
public:
    explicit Engine(const std::string& path) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Engine() {
        std::fclose(to_);
        waitpid(pid_, nullptr, 0);
        std::fclose(from_);
    }

    json request(const json& r) {
        const std::string line = r.dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), to_);
        std::fflush(to_);
        std::string answer;
        for (int c = std::fgetc(from_); c != '\n'; c = std::fgetc(from_)) {
            if (c == EOF) throw std::runtime_error("engine closed its output");
            answer.push_back(static_cast<char>(c));
        }
        const json a = json::parse(answer);
        payload_.resize(a.at("bytes").get<std::size_t>());
        if (!payload_.empty() && std::fread(payload_.data(), 1, payload_.size(), from_) != payload_.size()) {
            throw std::runtime_error("short payload");
        }
        if (!a.value("ok", false)) throw std::runtime_error(a.dump());
        return a.at("result");
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    std::vector<unsigned char> payload_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string engine_path = argc > 1 ? argv[1] : VANTREL_ENGINE_PATH;
    const std::string path = source_clip();
    std::printf("frame requests at 64x36 over the pipes, %d per document, engine %s\n", kRequests,
                engine_path.c_str());
    for (const bool titles : {false, true}) {
        for (int clips : {1, 100, 10000}) {
            Engine engine(engine_path);
            engine.request({{"op", "info"}});  // started: the load's time is its own
            const json load = {{"op", "load"}, {"width", 64}, {"height", 36}, {"document", document(clips, path, titles)}};
            const auto loading = Clock::now();
            engine.request(load);
            const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - loading).count();
            const int first = (clips / 2) * kClipFrames;
            for (int f = 0; f < kClipFrames; ++f) engine.request({{"op", "frame"}, {"frame", first + f}});  // warm up
            double best = 1e300;
            for (int round = 0; round < 3; ++round) {
                const auto start = Clock::now();
                for (int k = 0; k < kRequests; ++k) engine.request({{"op", "frame"}, {"frame", first + k % kClipFrames}});
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRequests;
                best = std::min(best, ms);
            }
            std::printf("%-6s %6d clips: %8.2f ms load, %.3f ms per frame (best of 3 rounds)\n", titles ? "titles" : "video",
                        clips, load_ms, best);
        }
    }
}
