#pragma once

// The loaded timeline document: validated once at "load" and immutable afterwards. The
// members the renderer reads are typed at load (ClipParams), and the clips are indexed by
// time, so a frame visits only the clips that can draw on it.

#include "color/color_look.h"           // ColorLook
#include "motion/caption_animation.h"   // CaptionAnimation
#include "motion/clip_animations.h"     // ClipAnimations
#include "timeline/audio_segments.h"    // AudioSegment
#include "timeline/clip_index.h"        // FrameIndex
#include "timeline/clip_params.h"       // ClipParams
#include "timeline/timebase.h"          // Timebase
#include "transitions/transition_span.h"  // TransitionSpan

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel {

// One visual clip as loaded, in drawing order within Timeline::clips.
struct TimelineClip {
    nlohmann::json clip;         // the clip object; "metadata"."cutoutMaskTimes" removed once read
    std::int32_t order = 0;      // the track's "order"
    bool is_main = false;        // the track's "isMain"
    std::string track_id;        // the track's id
    std::int32_t in_span = -1;   // span in which this clip is incoming, or -1
    std::int32_t out_span = -1;  // span in which this clip is outgoing, or -1
    std::vector<double> cutout_times;  // background-removal mask timing table, or empty
    ColorLook look;              // from "color", "filter", "colorBypass"
    ClipAnimations animations;   // from "animations" and the clip's duration
    CaptionAnimation caption;    // from "caption" and the text payload's "text"
    std::int64_t start = 0;      // "start"
    std::int64_t duration = 1;   // "duration"
    ClipParams params;           // the members the renderer reads, typed
};

class Timeline {
public:
    // An empty timeline: 30/1, duration 0, nothing on it.
    Timeline() = default;

    // Loads and validates a document. Throws EngineError with the loader's messages or
    // lets the JSON library's errors pass. A document that is valid but not rendered
    // natively loads with its findings in reasons.
    explicit Timeline(const nlohmann::json& document);

    // Throws "Native composition pending: " followed by every reason and "; " when there
    // are reasons; returns normally otherwise.
    void require_supported() const;

    Timebase timebase;
    std::int64_t duration = 0;               // in frames
    std::vector<TimelineClip> clips;         // visual clips in drawing order
    std::vector<AudioSegment> audio;         // audio segments sorted by start_sample
    std::vector<TransitionSpan> spans;       // planned transitions
    std::vector<std::string> reasons;        // why the document is not rendered natively
    nlohmann::json global_look_json = nlohmann::json::object();  // "globalLook" as given
    ColorLook global_look;                   // built from "globalLook"

    // Indices into clips, ascending (drawing order), of every clip that is on screen at
    // frame f or takes part in a transition span that holds f; the other clips draw nothing.
    void clips_at(std::int64_t f, std::vector<std::int32_t>& out) const { by_time_.at(f, out); }

    // The first clip in drawing order whose "id" (default "") is `id`, or nullptr.
    const TimelineClip* find_clip(const std::string& id) const;

private:
    void index_clips();

    FrameIndex by_time_;
    std::unordered_map<std::string, std::int32_t> by_id_;
};

}  // namespace vantrel
