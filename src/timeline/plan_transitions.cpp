/*
 * Turns the transitions written on clip edges into frame spans, in two passes. The first files
 * each clip's start and end in a table keyed by track id and frame, checks the transition on each
 * edge and keeps one per point. The second walks the table, shortens each kept transition to fit
 * its clips and appends a span. Clips and spans refer to each other by position, so neither vector
 * may be reordered afterwards. Invalid or clashing transitions become reasons on the timeline, and
 * the rest are still planned.
 */
#include "timeline/plan_transitions.h"

#include "core/json_read.h"
#include "timeline/timeline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

namespace vantrel {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 14> kKinds = {
    "none", "fade", "crossDissolve", "slide", "zoom", "glitch", "spin",
    "pixelate", "wipe", "iris", "split", "blinds", "diagonal", "clock"};

// One point where clip edges meet: (track id, frame).
struct EditPoint {
    std::int32_t outgoing = -1;        // clip whose end is at the frame
    std::int32_t incoming = -1;        // clip whose start is at the frame
    const json* transition = nullptr;  // the one transition kept for the point
    // Set when two clips claim the same side of the point or two transitions disagree; a
    // transition kept here then yields a reason instead of a span.
    bool conflict = false;
};

// Track ids compare byte-wise (shorter first on a common prefix), then frames as signed integers.
using EditPointTable = std::map<std::pair<std::string_view, std::int64_t>, EditPoint>;

bool is_one_of(const json& value, std::initializer_list<std::string_view> names) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    return std::find(names.begin(), names.end(), s) != names.end();
}

bool is_hex_color(const json& value) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != 7 || s[0] != '#') return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool is_number_within(const json& value, double lo, double hi) {
    if (!value.is_number()) return false;
    const double v = value.get<double>();
    return std::isfinite(v) && v >= lo && v <= hi;
}

// Easing is accepted whatever the kind, the other parameters only for the kinds named here. An
// unknown key is refused, so one stray parameter makes the whole transition invalid.
bool param_allowed(const std::string& kind, const std::string& key, const json& value) {
    if (key == "easing") return is_one_of(value, {"linear", "easeIn", "easeOut", "easeInOut", "hold"});
    if (key == "direction") {
        return (kind == "wipe" || kind == "slide") && is_one_of(value, {"left", "right", "up", "down"});
    }
    if (key == "strength") {
        if (kind == "zoom") return is_number_within(value, 0.0, 2.0);
        if (kind == "glitch") return is_number_within(value, 0.0, 0.25);
        return false;
    }
    if (key == "color") return kind == "fade" && is_hex_color(value);
    return false;
}

// "durationFrames": a JSON integer (not a floating-point number) from 1 to 1000000.
bool valid_duration_frames(const json& value) {
    // The library counts unsigned values as integers too, so they are tested first, before a large
    // one could be converted to a signed number.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 1000000;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 1000000;
    return false;
}

// Validates a transition object. Sets `kind`; a "kind" that is not a string is the
// library's type error.
bool valid_transition(const json& transition, std::string& kind) {
    if (!transition.is_object()) return false;
    kind = transition.value("kind", std::string());
    if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) return false;
    // Returns before the duration is looked at, so a "none" needs no "durationFrames".
    if (kind == "none") return true;
    const auto duration = transition.find("durationFrames");
    if (duration == transition.end() || !valid_duration_frames(*duration)) return false;
    const auto params = transition.find("params");
    if (params == transition.end()) return true;
    if (!params->is_object()) return false;
    for (const auto& [key, value] : params->items()) {
        if (!param_allowed(kind, key, value)) return false;
    }
    return true;
}

// A missing "params" compares equal to an empty object, so two edges that differ only in that do
// not conflict.
const json& params_of(const json& transition) {
    static const json empty = json::object();
    const auto it = transition.find("params");
    return it == transition.end() ? empty : *it;
}

// Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
// passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

void plan_transitions(Timeline& timeline) {
    EditPointTable table;
    std::vector<TimelineClip>& clips = timeline.clips;

    for (std::size_t i = 0; i < clips.size(); ++i) {
        const json& clip = clips[i].clip;
        const auto index = static_cast<std::int32_t>(i);
        const std::int64_t start = json_int64(clip.at("start"));
        const std::int64_t duration = json_int64(clip.at("duration"));

        for (const bool in_edge : {true, false}) {
            const char* edge = in_edge ? "transitionIn" : "transitionOut";
            const std::int64_t frame = in_edge ? start : saturating_add(start, duration);
            // The lookup creates the point even for an edge without a transition, which is how a
            // neighbour's transition later finds both clips. The key is a view of the clip's
            // track_id, so clips must not be resized or moved while the table lives.
            EditPoint& point = table[{std::string_view(clips[i].track_id), frame}];
            std::int32_t& slot = in_edge ? point.incoming : point.outgoing;
            if (slot != -1) {
                point.conflict = true;
            } else {
                slot = index;
            }

            const auto it = clip.find(edge);
            if (it == clip.end()) continue;
            const json& transition = *it;
            std::string kind;
            if (!valid_transition(transition, kind)) {
                // The edge stays in the table, so a valid transition from the clip on the other
                // side can still use this point.
                timeline.reasons.push_back(clip.value("id", std::string("unknown")) +
                                           ": invalid/unsupported " + edge);
                continue;
            }
            if (kind == "none") continue;
            if (point.transition == nullptr) {
                point.transition = &transition;
            } else {
                // A cut can be described twice, by one clip's "transitionOut" and the next clip's
                // "transitionIn"; both must agree in kind, length and parameters to count as one.
                const json& kept = *point.transition;
                if (kept.at("kind") != transition.at("kind") ||
                    kept.at("durationFrames") != transition.at("durationFrames") ||
                    params_of(kept) != params_of(transition)) {
                    point.conflict = true;
                }
            }
        }
    }

    // The table's order makes spans and conflict reasons come out by track id, then frame,
    // whatever the order of the clips.
    for (const auto& [key, point] : table) {
        if (point.transition == nullptr) continue;
        const auto& [track_id, cut] = key;
        if (point.conflict) {
            timeline.reasons.push_back("conflicting transition at " + std::string(track_id) + ":" +
                                       std::to_string(cut));
            continue;
        }
        const json& transition = *point.transition;
        std::int64_t frames = transition.at("durationFrames").get<std::int64_t>();
        std::int64_t outgoing_duration = 0;
        std::int64_t incoming_duration = 0;
        // A transition is cut to the shorter of the clips it touches: 30 frames between clips of
        // 15 and 40 become 15.
        if (point.outgoing >= 0) {
            outgoing_duration = json_int64(clips[point.outgoing].clip.at("duration"));
            frames = std::min(frames, outgoing_duration);
        }
        if (point.incoming >= 0) {
            incoming_duration = json_int64(clips[point.incoming].clip.at("duration"));
            frames = std::min(frames, incoming_duration);
        }

        TransitionSpan span;
        span.outgoing = point.outgoing;
        span.incoming = point.incoming;
        span.cut = cut;
        if (point.outgoing >= 0 && point.incoming >= 0) {
            // A cut at 100 with 15 frames gives 15 / 2 = 7, so the span runs from 93 to 108.
            span.start = cut - frames / 2;  // an odd length puts the extra frame after the cut
            span.end = saturating_add(span.start, frames);
        } else if (point.incoming >= 0) {
            // With one clip only, the transition takes at most half of it, which leaves room for
            // one at the other end: 30 frames on a clip of 20 become 10. A clip of one frame
            // halves to 0, so the floor of 1 keeps the span from being empty.
            const std::int64_t length = std::max<std::int64_t>(1, std::min(incoming_duration / 2, frames));
            span.start = cut;
            span.end = saturating_add(cut, length);
        } else {
            const std::int64_t length = std::max<std::int64_t>(1, std::min(outgoing_duration / 2, frames));
            span.start = cut - length;
            span.end = cut;
        }
        span.kind = transition.at("kind").get<std::string>();
        span.params = params_of(transition);

        const auto span_index = static_cast<std::int32_t>(timeline.spans.size());
        timeline.spans.push_back(std::move(span));
        if (point.outgoing >= 0) clips[point.outgoing].out_span = span_index;
        if (point.incoming >= 0) clips[point.incoming].in_span = span_index;
    }
}

}  // namespace vantrel
