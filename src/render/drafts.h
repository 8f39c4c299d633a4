#pragma once

// Live-edit drafts: flat property overrides sent with one frame request and applied to
// working copies of their clips (or to the global look) for that frame only.

#include <nlohmann/json.hpp>

#include <cstdint>

namespace vantrel {

class ColorLook;
class Timeline;

// The reserved "clipId" of drafts that regrade the whole picture.
inline constexpr const char* kGlobalColorDraftId = "$global-color";

// Checks every draft of `drafts` (a JSON array) against the loaded timeline, before anything
// is drawn: clip identity, known members, number rules and ranges, mask stacks, and that colour
// and animation members leave a valid look and valid animations. Throws the first failure.
void validate_drafts(const nlohmann::json& drafts, const Timeline& timeline);

// A clip object with its drafts merged. `merged` is false when no draft names the clip (then
// `clip` is empty and the caller keeps using the loaded clip object). `color` and `animation`
// tell that a colour or an animation member was merged, so the look or the animations must be
// rebuilt from the working clip.
struct WorkingClip {
    nlohmann::json clip;
    bool merged = false;
    bool color = false;
    bool animation = false;
};

// Merges, in array order, every draft whose "clipId" equals the clip's "id" (default "") into
// a copy of `clip`, each draft's members in key order. `frame` is the timeline frame being
// rendered (position deltas start from the keyframed position at that frame).
WorkingClip merge_drafts(const nlohmann::json& clip, const nlohmann::json& drafts, std::int64_t frame);

// True when some draft has "clipId" "$global-color".
bool has_global_drafts(const nlohmann::json& drafts);

// The global look with every "$global-color" draft applied, in array order, to a copy of the
// timeline's "globalLook" object.
ColorLook global_draft_look(const nlohmann::json& global_look, const nlohmann::json& drafts);

}  // namespace vantrel
