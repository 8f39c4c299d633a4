#include "host/request_loop.h"

#include "core/errors.h"
#include "core/json_read.h"
#include "core/spin_wait.h"
#include "host/answer_output.h"
#include "host/frame_ahead.h"
#include "host/host_state.h"
#include "host/interruption.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

using nlohmann::json;

namespace {

constexpr const char* kNoCore = "load a supported timeline first";

constexpr std::size_t kMaxDepth = 1000;

// Deeper values are refused up front: copying, comparing or serializing them recurses once per
// level and would overflow the stack somewhere far from here.
std::size_t nesting_depth(const json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (deepest > kMaxDepth) break;
        if (value->is_structured()) {
            for (const json& child : *value) pending.emplace_back(&child, depth + 1);
        }
    }
    return deepest;
}

// One JSON text per line: the library treats a NUL byte outside strings as the end of
// its input, so a line that parses but holds a NUL had something after the value.
json parse_line(const std::string& line) {
    if (line.empty()) {
        // The text newer releases of the JSON library give for an empty input.
        throw EngineError(
            "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an empty input; "
            "check that your input string or stream contains the expected JSON");
    }
    json request = json::parse(line);
    const auto nul = line.find('\0');
    if (nul != std::string::npos) {
        std::string marked = line;
        marked[nul] = '\x01';
        const json rest = json::parse(marked);  // raises the library's "expected end of input" error
        (void)rest;
        throw EngineError("request line holds a NUL byte");
    }
    if (nesting_depth(request) > kMaxDepth) throw EngineError("request nests deeper than 1000 levels");
    return request;
}

// The request's "id" as the answer echoes it: an unsigned integer beyond the signed 64-bit
// range is echoed as it came; everything else follows the integer rule of every member.
json request_id(const json& request) {
    if (request.is_object()) {
        const auto it = request.find("id");
        if (it != request.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    }
    return member_int64(request, "id", 0);
}

constexpr std::chrono::microseconds kWatchForLine{1000};

// Lines at least this long leave big buffers behind: those are released after the request.
constexpr std::size_t kLargeLine = 1 << 20;

// The allocator keeps freed memory of every thread's arena until trimmed. Trimming after the
// requests that use much of it, and whenever the engine goes idle (at most every 2 s), brings
// the resident size back near what is in use.
class MemoryReturn {
public:
    // Whether to trim now, after a request.
    bool due(bool large) const {
        const auto now = std::chrono::steady_clock::now();
        if (!large) {
            if (now - last_ < std::chrono::seconds(2)) return false;
            // Only when no further request is waiting.
            pollfd input{0, POLLIN, 0};
            if (::poll(&input, 1, 0) > 0) return false;
        }
        return true;
    }

    void trim() {
        ::malloc_trim(0);
        last_ = std::chrono::steady_clock::now();
    }

private:
    std::chrono::steady_clock::time_point last_{};
};

class Loop {
public:
    Loop(std::FILE* in, std::FILE* out) : in_(in), output_(out) {}

    int run() {
        char* buffer = nullptr;
        std::size_t capacity = 0;
        for (;;) {
            set_waiting_for_input(true);
            if (stop_requested()) break;
            watch_for_line();
            const ssize_t n = ::getline(&buffer, &capacity, in_);
            set_waiting_for_input(false);
            if (n < 0) break;
            std::size_t length = static_cast<std::size_t>(n);
            if (length > 0 && buffer[length - 1] == '\n') --length;
            line_.assign(buffer, length);
            if (!handle()) break;
            if (stop_requested()) break;
            const bool large = capacity >= kLargeLine || heavy_;
            if (capacity >= kLargeLine) {
                std::free(buffer);
                buffer = nullptr;
                capacity = 0;
                std::string().swap(line_);
            }
            if (memory_.due(large)) {
                output_.release_spares();  // kept for the next picture, returned with the rest
                memory_.trim();
            }
        }
        set_waiting_for_input(false);
        std::free(buffer);
        (void)ahead_.take(nullptr);
        // Playback threads stop and join before the render core goes.
        state_.playback.reset();
        state_.core.reset();
        return 0;
    }

private:
    // A front end reading a stream of frames sends its next line as soon as it has read the last
    // answer: with processors to spare, the loop watches for it for a moment before it sleeps in
    // the read, since being woken there can take longer than the line takes to come.
    void watch_for_line() const {
        if (!spinning_pays()) return;
#ifdef __GLIBC__
        if (in_->_IO_read_ptr < in_->_IO_read_end) return;  // a line, or part of one, is buffered
#else
        return;
#endif
        pollfd input{::fileno(in_), POLLIN, 0};
        (void)spin_until([&input] { return stop_requested() || ::poll(&input, 1, 0) != 0; }, kWatchForLine);
    }

    // Returns false when the loop must end ("close").
    bool handle() {
        heavy_ = false;
        json answer;
        Payload payload;
        json request;
        try {
            request = parse_line(line_);
        } catch (const std::exception& e) {
            (void)ahead_.take(nullptr);
            sequence_ = {};
            answer["ok"] = false;
            answer["error"] = e.what();
            finish(answer, payload);
            return true;
        }
        // The render core is ours again; a frame rendered ahead serves this request if it asks for it.
        Payload spare;
        std::optional<RenderedFrame> ready = ahead_.take(&request, &spare);
        output_.recycle(std::move(spare));
        bool plain_frame = false;
        try {
            const std::string op = request.at("op").get<std::string>();
            answer["id"] = request_id(request);
            answer["ok"] = true;
            if (op == "close") return false;
            answer["result"] = dispatch(op, request, answer, payload, ready ? &*ready : nullptr);
            plain_frame = op == "frame";
        } catch (const std::exception& e) {
            if (answer.is_object()) answer.erase("result");
            answer["ok"] = false;
            answer["error"] = e.what();
            payload.clear();
        }
        if (plain_frame) {
            render_ahead(request);
        } else {
            sequence_ = {};
        }
        finish(answer, payload);
        return true;
    }

    // After the second of two consecutive frames answered in one format without drafts, the
    // next one is rendered while the answer goes out and the front end writes its next line.
    void render_ahead(const json& request) {
        const std::int64_t frame = required_int64(request, "frame");
        const bool nv12 = request.value("format", std::string("rgba")) == "nv12";
        if (!asks_for_plain_frame(request, frame, nv12)) {
            sequence_ = {};
            return;
        }
        const bool sequential = sequence_.frame >= 0 && frame == sequence_.frame + 1 && nv12 == sequence_.nv12;
        sequence_ = {frame, nv12};
        if (sequential && state_.core && frame + 1 < state_.core->timeline.duration) {
            ahead_.start(state_.core, frame + 1, nv12, output_.spare());
        }
    }

    json dispatch(const std::string& op, const json& request, const json& answer, Payload& payload,
                  RenderedFrame* ahead) {
        heavy_ = op == "load" || op == "export";
        if (op == "info") return op_info();
        if (op == "load") {
            state_.playback.reset();
            return op_load(state_, request);
        }
        if (op == "frame") {
            require_core();
            guard_playing("use playback_frame while native playback is running");
            return op_frame(state_, request, payload, ahead, ahead ? Payload() : output_.spare());
        }
        if (op == "audio") {
            require_core();
            guard_playing("native output owns audio while playback is running");
            return op_audio(state_, request, payload);
        }
        if (op == "export") {
            require_core();
            if (state_.playback) playback_pause(*state_.playback);
            const json id = answer.at("id");
            return op_export(state_, request, [this, &id](int percent) {
                if (stop_requested()) return;  // nothing more is written once stopped
                json event;
                event["bytes"] = 0;
                event["event"] = "export-progress";
                event["id"] = id;
                event["result"] = {{"percent", percent}};
                output_.line(event);
                output_.flush();
            });
        }
        if (op == "play") return op_play(require_playback(), request);
        if (op == "pause") return op_pause(require_playback(), request);
        if (op == "playback_state") return op_playback_state(require_playback(), request);
        if (op == "playback_frame") return op_playback_frame(require_playback(), request, payload);
        throw EngineError("unknown native engine operation");
    }

    void require_core() {
        if (!state_.core) throw EngineError(kNoCore);
    }

    HostState& require_playback() {
        if (!state_.playback) throw EngineError(kNoCore);
        return state_;
    }

    // A playing engine refuses the operation; an idle one is paused (its threads joined).
    void guard_playing(const char* message) {
        if (!state_.playback) return;
        if (playback_is_playing(*state_.playback)) throw EngineError(message);
        playback_pause(*state_.playback);
    }

    void finish(json& answer, Payload& payload) {
        if (stop_requested()) return;
        answer["bytes"] = payload.size();
        output_.line(answer);
        output_.payload(std::move(payload));
    }

    std::FILE* in_;
    AnswerOutput output_;
    struct Sequence {
        std::int64_t frame = -1;  // the last plain frame answered, -1 after anything else
        bool nv12 = false;
    };

    std::string line_;
    bool heavy_ = false;  // the request was a load or an export
    MemoryReturn memory_;
    HostState state_;
    Sequence sequence_;
    FrameAhead ahead_;  // declared last: joined before the state it uses goes
};

}  // namespace

int run_request_loop(std::FILE* in, std::FILE* out) {
    // Large pictures go out faster through a wider pipe; failure just keeps the default.
    (void)::fcntl(::fileno(out), F_SETPIPE_SZ, 1 << 20);
    static char out_buffer[1 << 16];
    std::setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
    return Loop(in, out).run();
}

}  // namespace vantrel
