#pragma once

#include "render/render_core.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace vantrel {

// A frame rendered before it was asked for.
struct RenderedFrame {
    std::int64_t frame = 0;
    bool nv12 = false;
    Image rgba;
    Nv12Frame yuv;
};

// The next frame of a sequential "frame" stream, rendered on a worker while the host waits for
// the next request line. The worker is the render core's only user until take() joins it; the
// host calls take() before it handles any request.
class FrameAhead {
public:
    FrameAhead() = default;
    ~FrameAhead();
    FrameAhead(const FrameAhead&) = delete;
    FrameAhead& operator=(const FrameAhead&) = delete;

    // Starts rendering `frame` (RGBA without drafts, or NV12) with `core`.
    void start(std::shared_ptr<RenderCore> core, std::int64_t frame, bool nv12);

    // Waits for the worker. Returns its frame when `request` asks for exactly that frame in that
    // format without drafts and the render succeeded; otherwise drops it and takes back what it
    // added to the stage counters, so that they count requested frames only.
    std::optional<RenderedFrame> take(const nlohmann::json* request);

private:
    using Counters = std::array<std::uint64_t, 9>;
    static Counters counters();

    std::thread worker_;
    std::shared_ptr<RenderCore> core_;
    RenderedFrame result_;
    bool rendered_ = false;
    Counters before_{};
};

// True when `request` asks for frame `frame` in the given format with no drafts.
bool asks_for_plain_frame(const nlohmann::json& request, std::int64_t frame, bool nv12);

}  // namespace vantrel
