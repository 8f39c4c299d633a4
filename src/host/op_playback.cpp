// Playback requests. Placeholder until playback lands: no playback engine is ever
// created, so the guards never find one.
#include "host/host_state.h"
#include "platform/errors.h"

#include <nlohmann/json.hpp>

namespace vantrel {

using nlohmann::json;

void PlaybackDeleter::operator()(Playback*) const {}

bool playback_is_playing(Playback&) { return false; }
void playback_pause(Playback&) {}

json op_play(HostState&, const json&) { throw EngineError("playback is not available in this build yet"); }
json op_pause(HostState&, const json&) { throw EngineError("playback is not available in this build yet"); }
json op_playback_state(HostState&, const json&) { throw EngineError("playback is not available in this build yet"); }
json op_playback_frame(HostState&, const json&, Payload&) {
    throw EngineError("playback is not available in this build yet");
}

}  // namespace vantrel
