// "play", "pause", "playback_state" and "playback_frame".
#include "host/host_state.h"
#include "media/stage_times.h"
#include "core/json_read.h"
#include "playback/playback.h"
#include "render/render_core.h"

#include <nlohmann/json.hpp>

namespace vantrel {

using nlohmann::json;

// Deleting here, with playback/playback.h included, gives delete the complete type it needs to run
// the destructor.
void PlaybackDeleter::operator()(Playback* playback) const { delete playback; }

bool playback_is_playing(Playback& playback) { return playback.state().playing; }
void playback_pause(Playback& playback) { playback.pause(); }

// Needs a loaded core, because the session is built on state.core. Any earlier session is
// destroyed only after the new one has been constructed.
void create_playback(HostState& state) {
    state.playback.reset(new Playback(state.core));
}

namespace {

json playback_result(const HostState& state, const PlaybackSnapshot& snapshot) {
    json result = playback_json(snapshot);
    result["width"] = state.core->width;
    result["height"] = state.core->height;
    result["timing"] = stage_times().json();
    return result;
}

}  // namespace

json op_play(HostState& state, const json& request) {
    const std::int64_t sample = member_int64(request, "sample", 0);
    const bool test_sink = request.value("testSink", false);
    // The previous session stops first, so that a frame it is still rendering is not counted
    // after the reset.
    state.playback->pause();
    stage_times().reset();
    state.playback->play(sample, test_sink);
    return playback_result(state, state.playback->state());
}

json op_pause(HostState& state, const json&) {
    state.playback->pause();
    // The state is read after the pause, so the answer describes the paused session.
    return playback_result(state, state.playback->state());
}

json op_playback_state(HostState& state, const json&) {
    return playback_result(state, state.playback->state());
}

json op_playback_frame(HostState& state, const json& request, Payload& payload) {
    PlaybackSnapshot snapshot;
    const std::int64_t lead = member_int64(request, "lead", 0);
    // picture() fills the snapshot along with the image. The answer uses that snapshot rather than
    // a later state() call, which could already describe another frame.
    const std::shared_ptr<const Image> picture = state.playback->picture(snapshot, lead);
    if (picture) {
        const std::int64_t after = member_int64(request, "after", -2);
        // Pixels go out only when the frame differs from the one named in "after": with after =
        // 41, presented frame 41 leaves the payload empty and 42 fills it.
        if (snapshot.presentedFrame != after) payload = picture->pixels;
    }
    return playback_result(state, snapshot);
}

}  // namespace vantrel
