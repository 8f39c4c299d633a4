/*
 * Builds a timeline from its JSON document and answers lookups on it. The constructor checks
 * timebase and duration, loads the clips of the tracks in play, completes the audio segments,
 * sorts the visual clips into drawing order, plans their transitions and indexes them by time and
 * id. Problems take two routes: malformed data mostly throws at once, while unsupported content is
 * gathered in `reasons`, which require_supported turns into one error. Clips and spans refer to
 * each other by position, so the closing steps depend on their order.
 */
#include "timeline/timeline.h"

#include "core/errors.h"
#include "core/json_read.h"
#include "timeline/clip_audio.h"
#include "timeline/cutout_settings.h"
#include "timeline/keyframes.h"
#include "timeline/masks.h"
#include "timeline/plan_transitions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

namespace vantrel {

namespace {

using doc::json;

// The limit also keeps num and den within the 32 bits that Timebase holds.
constexpr std::int64_t kMaxRate = 1000000;
constexpr const char* kReservedId = "$global-color";

bool is_text_kind(const std::string& kind) { return kind == "text" || kind == "title"; }

bool is_visual_kind(const std::string& kind) {
    return kind == "video" || kind == "image" || kind == "gif" || is_text_kind(kind);
}

// An "order" of 3000000000 becomes 2147483647 instead of wrapping to a negative number.
std::int32_t saturate_int32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// One track being loaded. Its layer members are read once, when its first visual clip
// is appended.
struct TrackContext {
    const json& track;
    std::string id;
    std::optional<std::pair<std::int32_t, bool>> layer;  // "order", "isMain"

    const std::pair<std::int32_t, bool>& layer_members() {
        // Reading on demand means that a track without visual clips never has its "order" or
        // "isMain" checked.
        if (!layer) {
            const std::int32_t order = saturate_int32(member_int64(track, "order", 0));
            layer.emplace(order, track.value("isMain", false));
        }
        return *layer;
    }
};

class Loader {
public:
    Loader(Timeline& timeline, bool prepared_mix) : t_(timeline), prepared_mix_(prepared_mix) {}

    void load_clip(const json& clip, TrackContext& track) {
        // A disabled clip is dropped here, before anything else in it is read or checked.
        if (!clip.value("enabled", true)) return;
        const std::string id = clip.value("id", std::string("unknown"));
        const std::string kind = clip.value("kind", std::string("video"));
        if (id == kReservedId) throw EngineError("reserved clip identity");

        const std::int64_t start = json_int64(clip.at("start"));
        const std::int64_t duration = json_int64(clip.at("duration"));
        const double speed = clip.value("speed", 1.0);
        // The negated comparison also refuses NaN, and isfinite refuses infinity.
        if (start < 0 || duration < 1 || !(speed > 0) || !std::isfinite(speed)) {
            throw clip_error("invalid clip timing", id);
        }
        const double source_in = clip.value("sourceIn", 0.0);
        if (!(source_in >= 0)) throw clip_error("invalid source window", id);
        // A missing "sourceOut" reads as 0, so a clip with "sourceIn" 2 must also give a
        // "sourceOut" of 2 or more. Equal values pass.
        const double source_out = clip.value("sourceOut", 0.0);
        if (!(source_out >= source_in)) throw clip_error("invalid source window", id);

        // Audio clips add no TimelineClip, so they take no part in drawing order, transitions or
        // find_clip. Visual clips go on to the audio loader as well.
        if (kind != "audio") load_visual(clip, track, id, kind, start, duration);

        const ClipAudioInput audio{clip, track.track, id, kind, track.id, start, duration, speed, source_in};
        load_clip_audio(audio, t_.timebase, prepared_mix_, t_.audio, t_.reasons);
    }

private:
    void load_visual(const json& clip, TrackContext& track, const std::string& id, const std::string& kind,
                     std::int64_t start, std::int64_t duration) {
        validate_transform(clip, id);

        const auto& [order, is_main] = track.layer_members();
        // The reference holds only until clips grows again, so nothing below may append to it.
        TimelineClip& record = t_.clips.emplace_back();
        record.clip = doc::copy(clip);
        record.order = order;
        record.is_main = is_main;
        record.track_id = track.id;
        record.start = start;
        record.duration = duration;

        // An unknown kind is noted rather than thrown, so the clip is still loaded and its
        // remaining checks still run.
        if (!is_visual_kind(kind)) t_.reasons.push_back(id + ": " + kind);
        if (is_text_kind(kind) && !clip.contains("text")) t_.reasons.push_back(id + ": missing text payload");
        for (const json& effect : doc::array(doc::member(clip, "effects", doc::empty_array()))) {
            if (effect.value("enabled", false)) {
                t_.reasons.push_back(id + ": effect " + effect.value("type", std::string("unknown")));
            }
        }
        if (doc::member(clip, "metadata", doc::empty_object()).value("cutout", false)) {
            load_cutout_settings(record, id, t_.reasons);
        }
        validate_masks(doc::member(clip, "masks", doc::empty_array()));
        record.look = ColorLook(doc::member(clip, "color", doc::empty_object()),
                                doc::member(clip, "filter", doc::empty_object()), clip.value("colorBypass", false));
        record.animations = ClipAnimations(doc::member(clip, "animations", doc::empty_object()), duration);
        if (clip.contains("caption") && !is_text_kind(kind)) {
            throw clip_error("dynamic captions require text clips", id);
        }
        const json& text = doc::member(clip, "text", doc::empty_object());
        record.caption = CaptionAnimation(doc::member(clip, "caption", doc::empty_object()),
                                          text.value("text", std::string()));
        // Reads the record's own clip and track_id, so both must be set first.
        record.params = ClipParams::from_json(record.clip, record.track_id);
    }

    Timeline& t_;
    bool prepared_mix_;
};

// Drawing order: non-text clips before text clips, then main-track clips first, then
// the lower track "order" first; a stable sort keeps load order for ties.
void sort_drawing_order(std::vector<TimelineClip>& clips) {
    struct Key {
        bool text;
        bool not_main;
        std::int32_t order;
    };
    // Each clip's kind is read from its JSON once here, not in every comparison.
    std::vector<Key> keys;
    keys.reserve(clips.size());
    for (const TimelineClip& c : clips) {
        keys.push_back({is_text_kind(c.clip.value("kind", std::string("video"))), !c.is_main, c.order});
    }
    const auto before = [&](std::size_t a, std::size_t b) {
        const Key& x = keys[a];
        const Key& y = keys[b];
        // False sorts before true. A main-track video with order 5, another track's video with
        // order 1 and a title with order 0 come out in that sequence.
        if (x.text != y.text) return !x.text;
        if (x.not_main != y.not_main) return !x.not_main;
        return x.order < y.order;
    };
    std::vector<std::size_t> index(clips.size());
    std::iota(index.begin(), index.end(), std::size_t{0});
    if (std::is_sorted(index.begin(), index.end(), before)) return;  // already in drawing order
    std::stable_sort(index.begin(), index.end(), before);
    std::vector<TimelineClip> sorted;
    sorted.reserve(clips.size());
    for (std::size_t i : index) sorted.push_back(std::move(clips[i]));
    clips = std::move(sorted);
}

}  // namespace

Timeline::Timeline(const json& document) {
    // Timebase and duration.
    const json& rate = document.at("timebase");
    const std::int64_t num = required_int64(rate, "num");
    const std::int64_t den = required_int64(rate, "den");
    if (num < 1 || num > kMaxRate || den < 1 || den > kMaxRate) throw EngineError("invalid timeline timebase");
    timebase = Timebase(static_cast<std::int32_t>(num), static_cast<std::int32_t>(den));

    duration = json_int64(document.at("duration"));
    if (duration < 0) throw EngineError("negative timeline duration");
    // Keeps the sample_boundary(duration) call below in range. With den 1 the largest frame is
    // 192153584101141.
    if (duration > timebase.max_frame()) throw EngineError(phrase::kSampleClockRange);

    // Global look.
    global_look_json = doc::copy(doc::member(document, "globalLook", doc::empty_object()));
    global_look = ColorLook(doc::member(global_look_json, "color", doc::empty_object()),
                            doc::member(global_look_json, "filter", doc::empty_object()),
                            global_look_json.value("bypass", false));

    const bool prepared_mix = check_prepared_mix(document, timebase, duration);

    // Solo mode: any track with "solo" true, hidden or not.
    const json& tracks = doc::array(document.at("tracks"));
    bool solo_mode = false;
    // The read stands left of || so that it runs for each track; the other way round, a wrongly
    // typed "solo" after the first solo track would go unread.
    for (const json& track : tracks) solo_mode = track.value("solo", false) || solo_mode;

    Loader loader(*this, prepared_mix);
    std::size_t listed = 0;  // at most this many visual clips: room for them once
    for (const json& track : tracks) {
        const json& list = member_or_null(track, "clips");
        if (list.is_array()) listed += list.size();
    }
    clips.reserve(listed);
    std::size_t position = 0;
    for (const json& track : tracks) {
        // position++ runs even for a hidden track or one that has an "id", so the fallback is the
        // place in the array: a third track without an id gets "2".
        TrackContext context{track, track.value("id", std::to_string(position++)), std::nullopt};
        if (track.value("hidden", false)) continue;
        // A hidden track with "solo" still shuts out the tracks without it, though it is skipped
        // itself.
        if (solo_mode && !track.value("solo", false)) continue;
        (void)track.value("kind", std::string("video"));
        for (const json& clip : doc::array(track.at("clips"))) loader.load_clip(clip, context);
    }

    std::optional<std::string> mix_path;
    // mix_path owns the string that the pointer passed below refers to, so it has to live through
    // that call.
    if (prepared_mix) mix_path = document.at("nativeAudio").at("path").get<std::string>();
    finish_audio_segments(audio, mix_path ? &*mix_path : nullptr, timebase.sample_boundary(duration));

    // Sorting comes first because spans store clip positions; indexing comes last because it needs
    // the spans to widen each clip's range.
    sort_drawing_order(clips);
    plan_transitions(*this);
    index_clips();
}

void Timeline::index_clips() {
    const auto end_of = [](std::int64_t start, std::int64_t duration) {
        // Compares by subtraction because start + duration could itself overflow; the loader has
        // made sure that duration is at least 1.
        return start > std::numeric_limits<std::int64_t>::max() - duration ? std::numeric_limits<std::int64_t>::max()
                                                                            : start + duration;
    };
    std::vector<FrameIndex::Range> ranges;
    ranges.reserve(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const TimelineClip& c = clips[i];
        FrameIndex::Range r{c.start, end_of(c.start, c.duration), static_cast<std::int32_t>(i)};
        // A transition can reach beyond the clip's own frames, so the range is widened to cover
        // it: a clip at 100 for 50 frames with a span from 93 to 108 is indexed from 93 to 150.
        for (const std::int32_t span : {c.in_span, c.out_span}) {
            if (span < 0) continue;
            const TransitionSpan& s = spans[static_cast<std::size_t>(span)];
            r.begin = std::min(r.begin, s.start);
            r.end = std::max(r.end, s.end);
        }
        ranges.push_back(r);
        // With duplicate ids the first clip in drawing order is the one kept.
        by_id_.try_emplace(c.clip.value("id", std::string()), static_cast<std::int32_t>(i));
    }
    by_time_ = FrameIndex(std::move(ranges));
}

// Returns null for an unknown id. The pointer refers into clips and holds as long as that vector
// is left unchanged.
const TimelineClip* Timeline::find_clip(const std::string& id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &clips[static_cast<std::size_t>(it->second)];
}

void Timeline::require_supported() const {
    if (reasons.empty()) return;
    std::string message = "Native composition pending: ";
    for (const std::string& reason : reasons) {
        message += reason;
        message += "; ";
    }
    throw EngineError(message);
}

}  // namespace vantrel
