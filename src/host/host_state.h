#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vantrel {

class RenderCore;
class Playback;
struct RenderedFrame;

struct PlaybackDeleter {
    void operator()(Playback* playback) const;
};

// What the host keeps from one request to the next.
struct HostState {
    std::shared_ptr<RenderCore> core;
    std::unique_ptr<Playback, PlaybackDeleter> playback;
};

using Payload = std::vector<std::uint8_t>;
using ProgressCallback = std::function<void(int percent)>;

// The operations the request loop dispatches to by name. Each reads its members from
// the request, returns the answer's "result" object and may fill the payload.
// The loop has already checked the guard (render core or playback present, playback
// not playing) and paused playback where the operation requires it.
nlohmann::json op_info();
nlohmann::json op_load(HostState& state, const nlohmann::json& request);
// `ahead`, when given, is this very frame rendered before the request came (host/frame_ahead.h);
// otherwise the picture is drawn in `storage` (a spare buffer, or empty).
nlohmann::json op_frame(HostState& state, const nlohmann::json& request, Payload& payload,
                        RenderedFrame* ahead = nullptr, Payload storage = {});
nlohmann::json op_audio(HostState& state, const nlohmann::json& request, Payload& payload);
nlohmann::json op_export(HostState& state, const nlohmann::json& request, const ProgressCallback& progress);
nlohmann::json op_play(HostState& state, const nlohmann::json& request);
nlohmann::json op_pause(HostState& state, const nlohmann::json& request);
nlohmann::json op_playback_state(HostState& state, const nlohmann::json& request);
nlohmann::json op_playback_frame(HostState& state, const nlohmann::json& request, Payload& payload);

// Creates the playback engine of a freshly loaded render core (the last step of "load").
void create_playback(HostState& state);

// Playback queries used by the guards.
bool playback_is_playing(Playback& playback);
void playback_pause(Playback& playback);

}  // namespace vantrel
