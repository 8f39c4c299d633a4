// Real-time playback: a 10 s 1080p30 timeline (main video, picture-in-picture and a title)
// played to the test sink while a front end polls "playback_frame" every 10 ms over the
// engine's pipes. Prints underruns, the share of due frames that were rendered (not
// repeated) and the average lag of the presented frame behind the clock.
//
//   bench_playback [cores]   cores: pin the engine to the first N cores (e.g. 2)
#include "bench_media_files.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// At the document's timebase of 30/1 these frames last 300 / 30 = 10 s, which matches the clips'
// `sourceOut` of 10. Change one and the other has to follow.
constexpr int kFrames = 300;

std::string source_clip() { return vantrel::bench::clip_1080p_with_sound(); }

// Clip start and duration count timeline frames, while `sourceIn` and `sourceOut` are seconds of
// the source. Both video clips read the same file over the same range, and only the main one
// declares sound.
json document(const std::string& clip) {
    json main{{"id", "main"}, {"kind", "video"}, {"start", 0}, {"duration", kFrames}, {"sourcePath", clip},
              {"sourceIn", 0}, {"sourceOut", 10}, {"hasAudio", true}};
    json pip{{"id", "pip"}, {"kind", "video"}, {"start", 0}, {"duration", kFrames}, {"sourcePath", clip},
             {"sourceIn", 0}, {"sourceOut", 10}, {"metadata", {{"ovScale", 0.3}, {"ovX", 0.65}, {"ovY", 0.05}}}};
    json title{{"id", "title"}, {"kind", "title"}, {"start", 0}, {"duration", kFrames},
               {"text", {{"text", "Playback benchmark"}, {"fontSize", 0.08}, {"bold", true}}}};
    json tracks = json::array({json{{"id", "main"}, {"isMain", true}, {"clips", json::array({main})}},
                               json{{"id", "pip"}, {"order", 1}, {"clips", json::array({pip})}},
                               json{{"id", "titles"}, {"order", 2}, {"clips", json::array({title})}}});
    return json{{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", kFrames}, {"tracks", tracks}};
}

// The front end's side of the pipes.
class Engine {
public:
    // Starts the engine as a child process joined by two pipes: `in` carries requests to its
    // standard input, `out` brings answers back from its standard output. With `cores` at 0 or
    // below the engine is not pinned.
    explicit Engine(int cores) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The mask is set in the child before `execl`, because affinity survives the exec and
            // is inherited by threads the engine starts later. The polling parent keeps its own
            // mask.
            if (cores > 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
                sched_setaffinity(0, sizeof set, &set);
            }
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must drop its copy of the write end. If it held on to it, its own standard
            // input would never reach end of file when the parent closes `to_`.
            close(in[1]);
            close(out[0]);
            execl(VANTREL_ENGINE_PATH, VANTREL_ENGINE_PATH, static_cast<char*>(nullptr));
            // Reached only when `execl` fails. `_exit` skips the exit handlers and stdio buffers
            // copied from the parent, and the parent then sees end of file in `request`.
            _exit(127);
        }
        // Without closing `out[1]` here, the parent itself would keep that pipe open for writing,
        // and `request` would block instead of reading EOF after the engine ended.
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    // The order matters: closing `to_` gives the engine end of input, the only sign to stop that
    // it gets here. Waiting first would block while the engine waits for another request.
    ~Engine() {
        std::fclose(to_);
        waitpid(pid_, nullptr, 0);
        std::fclose(from_);
    }

    // One exchange: a JSON line goes out, a JSON line comes back, followed by exactly as many raw
    // bytes as its "bytes" field says. Every answer needs that field, failed ones included, since
    // `at` throws when it is missing.
    json request(const json& r, std::vector<unsigned char>* payload = nullptr) {
        const std::string line = r.dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), to_);
        // A stream on a pipe is fully buffered, so without the flush a short request would stay in
        // this process while both sides wait.
        std::fflush(to_);
        std::string answer;
        for (int c = std::fgetc(from_); c != '\n'; c = std::fgetc(from_)) {
            if (c == EOF) throw std::runtime_error("engine closed its output");
            answer.push_back(static_cast<char>(c));
        }
        json a = json::parse(answer);
        // The payload is read even when the caller passes no `payload`; bytes left in the pipe
        // would be taken for the start of the next answer.
        std::vector<unsigned char> bytes(a.at("bytes").get<std::size_t>());
        if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), from_) != bytes.size()) {
            throw std::runtime_error("short payload");
        }
        if (payload) *payload = std::move(bytes);
        // Checked only after the payload is consumed, so a refused request leaves the stream at
        // the start of the next answer. A missing "ok" counts as a failure.
        if (!a.value("ok", false)) throw std::runtime_error(a.dump());
        return a.at("result");
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    const int cores = argc > 1 ? std::atoi(argv[1]) : 0;
    const std::string clip = source_clip();
    Engine engine(cores);
    engine.request({{"op", "load"}, {"width", 1920}, {"height", 1080}, {"document", document(clip)}});
    std::printf("playback of %d frames 1920x1080 at 30 fps (main video, picture-in-picture, title), test sink, "
                "engine on %s\n", kFrames, cores > 0 ? (std::to_string(cores) + " cores").c_str() : "all cores");

    engine.request({{"op", "play"}, {"testSink", true}});
    std::set<std::int64_t> due_frames;
    std::set<std::int64_t> presented_frames;
    std::int64_t after = -2;
    double lag_sum = 0;
    long polls = 0;
    json last;
    const auto start = Clock::now();
    // Wake-up times are counted from `start`, not from the end of the last request, so request
    // time does not stretch the interval. After a 25 ms request the polls due at 10 and 20 ms
    // follow at once, and the one at 30 ms sleeps again.
    for (auto next = start;; next += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_until(next);
        std::vector<unsigned char> picture;
        last = engine.request({{"op", "playback_frame"}, {"after", after}}, &picture);
        const std::int64_t due = last.at("frame").get<std::int64_t>();
        const std::int64_t presented = last.at("presentedFrame").get<std::int64_t>();
        // A negative number means no picture has been presented yet; such polls count towards
        // neither the lag nor the due frames. A frame lasts 33.3 ms, so several polls may see the
        // same one, which the sets fold together while the lag is averaged over polls.
        if (presented >= 0) {
            due_frames.insert(due);
            presented_frames.insert(presented);
            lag_sum += static_cast<double>(due - presented);
            ++polls;
            after = presented;
        }
        if (last.at("ended").get<bool>() || !last.at("error").get<std::string>().empty()) break;
        // Ends the loop after 60 s even if the engine never reports an end or an error.
        if (Clock::now() - start > std::chrono::seconds(60)) break;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // A due frame counts if any poll saw it presented, even a later one. With due frames 0, 1, 2,
    // 3 and presented frames 0, 2, 3, the result is 3 of 4, or 75 %.
    std::size_t rendered = 0;
    for (std::int64_t f : due_frames) rendered += presented_frames.count(f);
    std::printf("wall %.2f s for %.2f s of timeline; ended %s; error \"%s\"\n", wall, kFrames / 30.0,
                last.at("ended").get<bool>() ? "yes" : "no", last.at("error").get<std::string>().c_str());
    std::printf("underruns %lld; due frames rendered %zu of %zu (%.1f %%); average lag %.2f frames (%.1f ms)\n",
                static_cast<long long>(last.at("underruns").get<std::int64_t>()), rendered, due_frames.size(),
                due_frames.empty() ? 0.0 : 100.0 * static_cast<double>(rendered) / static_cast<double>(due_frames.size()),
                polls ? lag_sum / static_cast<double>(polls) : 0.0, polls ? lag_sum / static_cast<double>(polls) / 30.0 * 1000.0 : 0.0);
    std::printf("stage times per frame: %s\n", last.at("timing").dump().c_str());
    return 0;
}
