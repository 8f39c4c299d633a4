#pragma once

// Clip audio: the prepared-mix check, the audio stage of one clip and the finishing of
// the segment list (sorting, protective fades at cuts, reading lanes).

#include "timeline/audio_segments.h"
#include "timeline/timebase.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

// Checks the document's "nativeAudio" against the timeline's duration. Returns false
// when there is none; throws "invalid prepared audio mix" when it is malformed.
bool check_prepared_mix(const nlohmann::json& document, const Timebase& timebase, std::int64_t duration);

// One enabled clip of a loaded track, with the members the loader has already read.
struct ClipAudioInput {
    const nlohmann::json& clip;
    const nlohmann::json& track;
    const std::string& id;
    const std::string& kind;
    const std::string& track_id;
    std::int64_t start = 0;
    std::int64_t duration = 0;
    double speed = 1.0;
    double source_in = 0.0;
};

// The audio stage of one clip: validates "audioStudio", adds its reasons and appends the
// clip's segment when it sounds. The segment's lane holds the track id until finishing.
void load_clip_audio(const ClipAudioInput& input, const Timebase& timebase, bool prepared_mix,
                     std::vector<AudioSegment>& segments, std::vector<std::string>& reasons);

// Appends the prepared mix when mix_path is given (covering samples 0 to mix_end), sorts
// the list by start sample (stably), adds protective fades at cuts and assigns lanes.
void finish_audio_segments(std::vector<AudioSegment>& segments, const std::string* mix_path,
                           std::int64_t mix_end);

}  // namespace vantrel
