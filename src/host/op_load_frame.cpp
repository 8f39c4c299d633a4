// "load" and "frame".
#include "host/host_state.h"
#include "host/frame_ahead.h"
#include "media/media_pool.h"
#include "core/errors.h"
#include "core/json_read.h"
#include "render/render_core.h"
#include "timeline/timeline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <utility>

namespace vantrel {

using nlohmann::json;

namespace {

// An integer member narrowed to int without wrapping: values beyond the int range keep
// their sign and stay out of every accepted range.
int member_int(const json& request, const char* key, int fallback) {
    const std::int64_t v = member_int64(request, key, fallback);
    // A width of 3000000000 becomes 2147483647 here, where a bare cast would wrap to -1294967296.
    return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

// Both formats call this after their picture is ready, so the seek, session and cache figures
// include the work done for that frame. Width and height come from the picture itself.
json frame_statistics(const RenderCore& core, std::int64_t frame, std::int64_t width, std::int64_t height) {
    const MediaPoolStats stats = core.pool.stats();
    json result;
    result["audioSessions"] = stats.audio_sessions;
    result["cacheBytes"] = stats.cache_bytes + core.text_renderer.bytes();
    result["frame"] = frame;
    result["height"] = height;
    // The same mapping gives "export" its total sample count when applied to the duration.
    result["sample"] = core.timeline.timebase.sample_boundary(frame);
    result["seeks"] = stats.seeks;
    result["videoSessions"] = stats.video_sessions;
    result["width"] = width;
    return result;
}

}  // namespace

// Reading the document comes first: if that throws, the previous core stays in place, while a
// document that parses but lists unsupported features empties state.core.
json op_load(HostState& state, const json& request) {
    Timeline timeline(request.at("document"));
    if (!timeline.reasons.empty()) {
        state.core.reset();
        return json{{"supported", false}, {"unsupported", timeline.reasons}};
    }

    const int width = member_int(request, "width", 960);
    const int height = member_int(request, "height", 540);
    // Negative limits stay invalid (0) instead of wrapping to a huge unsigned value.
    const std::int64_t sessions = std::clamp<std::int64_t>(member_int64(request, "sessions", 4), 0, 1 << 20);
    const json fonts = request.value("fonts", json::array());
    const std::string renderer = request.value("renderer", std::string("cpu"));

    // The timeline is moved into the core, so from here on it must be read through core->timeline.
    // A constructor that throws leaves state.core as it was.
    auto core = std::make_shared<RenderCore>(std::move(timeline), width, height,
                                             static_cast<std::size_t>(sessions), fonts, renderer);
    state.core = core;

    core->pool.set_hw_decode(request.value("hwDecode", false));
    core->alpha = request.value("alpha", false);

    // Runs last because it works from state, which by now holds the new core with its decode and
    // alpha settings applied.
    create_playback(state);

    return json{{"duration", core->timeline.duration}, {"gpu", core->gpu != nullptr}, {"supported", true}};
}

json op_frame(HostState& state, const json& request, Payload& payload, RenderedFrame* ahead, Payload storage) {
    RenderCore& core = *state.core;
    const std::int64_t frame = required_int64(request, "frame");
    const std::string format = request.value("format", std::string("rgba"));

    if (format == "nv12") {
        // FrameAhead::take only hands over a frame whose number and format match the request, so
        // the yuv member is the filled one. The storage buffer is consumed only when drawing here.
        Nv12Frame picture = ahead ? std::move(ahead->yuv) : core.frame_nv12(frame, std::move(storage));
        json result = frame_statistics(core, frame, picture.width, picture.height);
        result["format"] = "nv12";
        result["gpu"] = core.gpu != nullptr;
        payload = std::move(picture.bytes);
        return result;
    }
    if (format == "rgba") {
        // Drafts need no check against a frame rendered ahead: one is accepted for RGBA only if
        // they are absent or an empty array.
        auto drafts = request.find("drafts");
        Image picture = ahead ? std::move(ahead->rgba)
                              : core.frame(frame, drafts == request.end() ? json::array() : *drafts,
                                           std::move(storage));
        json result = frame_statistics(core, frame, picture.width, picture.height);
        payload = std::move(picture.pixels);
        return result;
    }
    // Reached before anything is drawn, with the payload untouched.
    throw EngineError("frame format must be \"rgba\" or \"nv12\"");
}

}  // namespace vantrel
