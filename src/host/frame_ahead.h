#pragma once

#include "render/render_core.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vantrel {

// A frame rendered before it was asked for.
struct RenderedFrame {
    std::int64_t frame = 0;
    bool nv12 = false;
    Image rgba;
    Nv12Frame yuv;
};

// The next frame of a sequential "frame" stream, rendered on a worker while the host writes the
// answer and waits for the next request line. The worker is the render core's only user until
// take() has waited for it; the host calls take() before it handles any request. The worker
// thread stays for the next frame.
class FrameAhead {
public:
    FrameAhead() = default;
    ~FrameAhead();
    FrameAhead(const FrameAhead&) = delete;
    FrameAhead& operator=(const FrameAhead&) = delete;

    // Starts rendering `frame` (RGBA without drafts, or NV12) with `core`, drawing in `storage`
    // (a spare buffer, or empty).
    void start(std::shared_ptr<RenderCore> core, std::int64_t frame, bool nv12, std::vector<std::uint8_t> storage = {});

    // Waits for the worker. Returns its frame when `request` asks for exactly that frame in that
    // format without drafts and the render succeeded; otherwise drops it (its buffer goes to
    // `spare` when given) and takes back what it added to the stage counters, so that they count
    // requested frames only.
    std::optional<RenderedFrame> take(const nlohmann::json* request, std::vector<std::uint8_t>* spare = nullptr);

private:
    using Counters = std::array<std::uint64_t, 9>;
    static Counters counters();
    void serve();
    void render();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;  // a frame was started and take() has not collected it
    bool busy_ = false;     // the worker is rendering it
    std::atomic<bool> rendering_{false};  // busy_, read without the lock while take() spins
    bool quit_ = false;
    std::thread worker_;

    // Written by the worker only between start() and the end of its render.
    std::shared_ptr<RenderCore> core_;
    RenderedFrame result_;
    std::vector<std::uint8_t> storage_;
    bool rendered_ = false;
    Counters before_{};
};

// True when `request` asks for frame `frame` in the given format with no drafts.
bool asks_for_plain_frame(const nlohmann::json& request, std::int64_t frame, bool nv12);

}  // namespace vantrel
