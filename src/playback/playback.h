#pragma once

#include "core/image.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace vantrel {

class RenderCore;

// The playback state that answers to playback requests carry.
struct PlaybackSnapshot {
    std::uint64_t generation = 0;
    std::int64_t sample = 0;
    std::int64_t frame = 0;
    std::int64_t presentedFrame = -1;
    bool playing = false;
    bool buffering = false;
    bool ended = false;
    std::uint64_t queuedFrames = 0;
    std::uint64_t queuedAudioSamples = 0;
    std::uint64_t queuedBytes = 0;
    std::uint64_t underruns = 0;
    std::string sink;
    std::string error;
};

// {"buffering","ended","error","frame","generation","playing","presentedFrame",
//  "queuedAudioSamples","queuedBytes","queuedFrames","sample","sink","underruns"}
nlohmann::json playback_json(const PlaybackSnapshot& snapshot);

// Real-time playback of the loaded timeline: a render thread renders pictures and audio
// blocks ahead into queues, an output thread feeds the audio to a sink and moves the clock
// by what the sink consumed; the front end polls for the picture that is due.
class Playback {
public:
    explicit Playback(std::shared_ptr<RenderCore> core);
    ~Playback();  // stops and joins the threads
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Starts playing from timeline sample `sample` (0 to the end sample), to the test sink
    // when `test_sink`, else to the default audio output. Throws "playback sample outside
    // timeline" or "thread constructor failed".
    void play(std::int64_t sample, bool test_sink);
    // Stops the threads; the queued pictures stay available.
    void pause();
    PlaybackSnapshot state() const;
    // Fills `snapshot` and returns the picture due at the clock plus `lead` samples
    // (0 to 4800), or null when no picture is queued.
    std::shared_ptr<const Image> picture(PlaybackSnapshot& snapshot, std::int64_t lead) const;

    struct Engine;

private:
    std::unique_ptr<Engine> engine_;
};

}  // namespace vantrel
