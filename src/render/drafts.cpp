// Validation and merging of live-edit drafts.
#include "render/drafts.h"

#include "color/color_look.h"
#include "core/errors.h"
#include "core/json_read.h"
#include "motion/clip_animations.h"
#include "timeline/keyframes.h"
#include "timeline/masks.h"
#include "timeline/text_style.h"
#include "timeline/timeline.h"

#include <cmath>
#include <string>
#include <string_view>

namespace vantrel {

using nlohmann::json;

namespace {

// substr clamps the length to what s holds, so a key shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Exact-name gate used in validation. merge_drafts sends a member to the look by the prefix
// "color" or by the name "filterStrength", so a name added here must fit one of those two tests or
// it ends up in the clip's transform.
bool is_color_member(std::string_view key) {
    static constexpr std::string_view kKeys[] = {
        "colorBrightness", "colorContrast", "colorSaturation", "colorTemperature", "colorTint",
        "colorHue",        "colorExposure", "colorHighlights", "colorShadows",    "colorLift",
        "colorGamma",      "colorGain",     "colorLutStrength", "filterStrength"};
    for (std::string_view k : kKeys) {
        if (k == key) return true;
    }
    return false;
}

bool is_animation_member(std::string_view key) {
    return key == "animationInFrames" || key == "animationOutFrames" || key == "animationWindowStart" ||
           key == "animationWindowDuration";
}

// A name added here also needs its place in merge_drafts: whatever no branch there picks out is
// written to "transform", which is right for "x", "y", "scale", "rotation" and "opacity".
bool is_plain_member(std::string_view key) {
    static constexpr std::string_view kKeys[] = {"x",       "y",         "dx",         "dy",          "scale",
                                                 "rotation", "opacity",  "fontSize",   "ovX",         "ovY",
                                                 "ovScale", "cropLeft",  "cropTop",    "cropRight",   "cropBottom",
                                                 "cutoutThreshold", "cutoutFeather"};
    for (std::string_view k : kKeys) {
        if (k == key) return true;
    }
    return false;
}

// The type test must come first, because get<double>() throws the JSON library's own error on a
// string or object.
bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// The common number rule, then the member's own range.
void check_plain_member(const std::string& key, const json& value, const json& target) {
    if (!value.is_number()) throw EngineError("invalid draft number");
    const double v = value.get<double>();
    // NaN compares false with everything, so the magnitude test alone would let it through.
    // Members with no branch below, such as "rotation" or "dx", have only this limit, which
    // applies to both signs.
    if (!std::isfinite(v) || std::fabs(v) > 36000) throw EngineError("draft number out of range");
    if (key == "scale") {
        if (!(v > 0 && v <= 100)) throw EngineError("draft property out of range");
    } else if (key == "opacity") {
        if (!(v >= 0 && v <= 1)) throw EngineError("draft property out of range");
    } else if (key == "fontSize") {
        // A clip without "text" is refused because the merge writes w["text"]["fontSize"], and
        // operator[] would create the text object there.
        if (!(v > 0 && v <= kMaxFontSize) || !target.contains("text")) throw EngineError("draft property out of range");
    } else if (key == "ovScale") {
        if (!(v > 0 && v <= 100)) throw EngineError("overlay draft out of range");
    } else if (starts_with(key, "crop")) {
        if (!(v >= 0 && v < 1)) throw EngineError("overlay draft out of range");
    } else if (key == "cutoutThreshold") {
        if (!(v >= 0.05 && v <= 0.95)) throw EngineError("cutout draft out of range");
    } else if (key == "cutoutFeather") {
        if (!(v >= 0 && v <= 8)) throw EngineError("cutout draft out of range");
    }
}

// The look description of a clip, as apply_color_draft works on it.
json clip_look(const json& clip) {
    // value() returns copies, so changing the look leaves the clip as it was; a caller that wants
    // the result must write it back.
    return json{{"color", clip.value("color", json::object())},
                {"filter", clip.value("filter", json::object())},
                {"bypass", clip.value("colorBypass", false)}};
}

}  // namespace

void validate_drafts(const json& drafts, const Timeline& timeline) {
    for (const json& draft : drafts) {
        if (!draft.is_object()) throw EngineError("invalid draft clip id");
        auto id_it = draft.find("clipId");
        if (id_it == draft.end() || !id_it->is_string()) throw EngineError("invalid draft clip id");
        const std::string& clip_id = id_it->get_ref<const std::string&>();
        const bool global = clip_id == kGlobalColorDraftId;
        // Stays null for the global id. The throw for non-colour members below keeps the global
        // case from reaching the places that dereference it.
        const json* target = nullptr;
        if (!global) {
            const TimelineClip* record = timeline.find_clip(clip_id);
            if (!record) throw EngineError("draft clip is not in the loaded timeline");
            target = &record->clip;
        }
        // Members merge in key order, so "dx" would be applied first and then overwritten by "x".
        // The check covers one draft at a time.
        if ((draft.contains("x") && draft.contains("dx")) || (draft.contains("y") && draft.contains("dy"))) {
            throw EngineError("ambiguous draft position");
        }

        json color_members = json::object();
        json animation_members = json::object();
        for (const auto& [key, value] : draft.items()) {
            if (key == "clipId") continue;
            if (is_color_member(key)) {
                if (!finite_number(value)) throw EngineError("invalid color draft number");
                color_members[key] = value;
                continue;
            }
            // Must follow the colour test and precede the others: past this point target is known
            // to be set.
            if (global) throw EngineError("unsupported whole video draft property");
            if (key == "masks") {
                validate_masks(value);
            } else if (is_animation_member(key)) {
                if (!finite_number(value)) throw EngineError("invalid animation draft number");
                animation_members[key] = value;
            } else if (is_plain_member(key)) {
                check_plain_member(key, value, *target);
            } else {
                throw EngineError("unsupported draft property");
            }
        }

        // A trial run on a copy: the result is dropped and only an exception matters. It starts
        // from the loaded look, without the earlier drafts of the array.
        if (!color_members.empty()) {
            json look = global ? timeline.global_look_json : clip_look(*target);
            apply_color_draft(look, color_members);
        }
        if (!animation_members.empty()) {
            json clip = *target;
            apply_animation_draft(clip, animation_members);
        }
    }
}

WorkingClip merge_drafts(const json& clip, const json& drafts, std::int64_t frame) {
    WorkingClip working;
    // Returning early leaves merged false and avoids copying the clip.
    if (!drafts.is_array() || drafts.empty()) return working;
    const std::string clip_id = clip.value("id", std::string());
    for (const json& draft : drafts) {
        if (draft.value("clipId", std::string()) != clip_id) continue;
        // The clip is copied at its first matching draft only. Later matches work on that same
        // copy, so they build on earlier ones and win where they set the same member.
        if (!working.merged) {
            working.clip = clip;
            working.merged = true;
        }
        json& w = working.clip;
        for (const auto& [key, value] : draft.items()) {
            if (key == "clipId") continue;
            if (starts_with(key, "animation")) {
                apply_animation_draft(w, json{{key, value}});
                working.animation = true;
            } else if (starts_with(key, "color") || key == "filterStrength") {
                // Rebuilt from the working copy for each member, so colour members merged before
                // this one are kept.
                json look = clip_look(w);
                apply_color_draft(look, json{{key, value}});
                // Only colour and filter go back; "colorBypass" keeps the clip's own value.
                w["color"] = look["color"];
                w["filter"] = look["filter"];
                working.color = true;
            } else if (key == "masks") {
                w["masks"] = value;
            } else if (key == "fontSize") {
                w["text"]["fontSize"] = value;
            } else if (key == "ovX" || key == "ovY" || key == "ovScale" || key == "cutoutThreshold" ||
                       key == "cutoutFeather") {
                w["metadata"][key] = value;
            } else if (starts_with(key, "crop")) {
                // The last case takes every other "crop" name as the bottom side, which relies on
                // validation admitting just the four known names.
                const char* side = key == "cropTop" ? "top" : key == "cropLeft" ? "left" : key == "cropRight" ? "right" : "bottom";
                w["crop"][side] = value;
            } else if (key == "dx" || key == "dy") {
                const char* axis = key == "dx" ? "x" : "y";
                // Keyframes are sampled in frames from the clip's start: with start 100 and frame
                // 130, local is 30.
                const double local = static_cast<double>(frame - required_int64(w, "start"));
                const double current = sample_animatable(member_or_null(member_or_null(w, "transform"), axis), local, 0.0);
                // The sum replaces the axis's keyframes in the working copy, which suits a single
                // frame: a sampled 40 with a delta of 5 becomes a static 45.
                w["transform"][axis] = json{{"static", current + value.get<double>()}};
            } else {
                // Catch-all that accepts any name, so drafts must have passed validate_drafts
                // first.
                w["transform"][key] = json{{"static", value}};
            }
        }
    }
    return working;
}

bool has_global_drafts(const json& drafts) {
    for (const json& draft : drafts) {
        // value() throws on anything but an object, so the is_object test lets this run on drafts
        // that are not validated yet. global_draft_look has no such test.
        if (draft.is_object() && draft.value("clipId", std::string()) == kGlobalColorDraftId) return true;
    }
    return false;
}

ColorLook global_draft_look(const json& global_look, const json& drafts) {
    json look = global_look;
    for (const json& draft : drafts) {
        if (draft.value("clipId", std::string()) != kGlobalColorDraftId) continue;
        json members = json::object();
        for (const auto& [key, value] : draft.items()) {
            // The id is left out because apply_color_draft should get look members only; they are
            // passed together, one call per draft.
            if (key != "clipId") members[key] = value;
        }
        apply_color_draft(look, members);
    }
    // Missing parts fall back to empty objects and no bypass, so an empty global look object still
    // gives a ColorLook.
    return ColorLook(look.value("color", json::object()), look.value("filter", json::object()),
                     look.value("bypass", false));
}

}  // namespace vantrel
