#pragma once

// The loaded timeline document: validated once at "load", immutable afterwards, and
// cheap to use at every frame.

#include "color/color_look.h"           // ColorLook
#include "motion/caption_animation.h"   // CaptionAnimation
#include "motion/clip_animations.h"     // ClipAnimations
#include "timeline/audio_segments.h"    // AudioSegment
#include "timeline/timebase.h"          // Timebase
#include "transitions/transition_span.h"  // TransitionSpan

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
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
};

}  // namespace vantrel
