/*
 * Turns a clip's JSON into the typed parameters the renderer reads, once, at load.
 * ClipParams::from_json reads the common members, always builds the layer part, then takes the
 * text or the media branch by kind. Most reads run inside Field::of, so a malformed member is
 * stored as a failure and raised only when something calls get(). Animated values go through
 * Animatable instead, which parses well-formed lists into keys and keeps any others as JSON for
 * sample_animatable. Some members default to others read before them, so the order of the
 * assignments matters.
 */
#include "timeline/clip_params.h"

#include "core/json_read.h"
#include "timeline/keyframes.h"
#include "timeline/text_style.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

using nlohmann::json;

namespace {

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A keyframe in the plain form: an object with number "frame" and "value", a string
// "easing" if any and an object "easingRange" of numbers if any.
bool plain_keyframe(const json& key, Keyframe& out) {
    // A false result may leave out half filled, so the caller must discard it. False does not mean
    // invalid: it sends the whole value to the JSON path, which raises an error only if sampling
    // reaches the odd member.
    if (!key.is_object()) return false;
    const auto frame = key.find("frame");
    const auto value = key.find("value");
    if (frame == key.end() || value == key.end() || !frame->is_number() || !value->is_number()) return false;
    out.frame = frame->get<double>();
    out.value = value->get<double>();
    const auto easing = key.find("easing");
    if (easing != key.end()) {
        if (!easing->is_string()) return false;
        // An unknown name still counts as plain, because sample_animatable also treats it as
        // linear. An easing that is no string does not, since there it raises an error.
        out.easing = parse_easing(easing->get_ref<const std::string&>()).value_or(Easing::linear);
    }
    const auto range = key.find("easingRange");
    if (range != key.end()) {
        if (!range->is_object()) return false;
        const auto s = range->find("start");
        const auto e = range->find("end");
        // Either end may be absent on its own and then keeps the Keyframe default, so {"start":
        // 0.25} gives the range 0.25 to 1.
        if (s != range->end()) {
            if (!s->is_number()) return false;
            out.range_start = s->get<double>();
        }
        if (e != range->end()) {
            if (!e->is_number()) return false;
            out.range_end = e->get<double>();
        }
    }
    return true;
}

}  // namespace

Animatable Animatable::from_json(const json& value) {
    if (!value.is_object()) return Animatable();
    const auto kf = value.find("keyframes");
    const auto st = value.find("static");
    // Pointers keep an absent member apart from a null one. Without "static" the caller's fallback
    // is used, while {"static": null} becomes raw and fails when sampled.
    Animatable a = from_parts(st == value.end() ? nullptr : &*st, kf == value.end() ? nullptr : &*kf);
    if (a.form_ == Form::raw) a.raw_ = std::make_shared<const json>(doc::copy(value));
    return a;
}

// The value {"static": *st, "keyframes": *kf} (members absent for nullptr), raw_ left unset
// when it cannot be parsed.
Animatable Animatable::from_parts(const json* st, const json* kf) {
    Animatable a;
    // Null, [] and {} all count as no keyframes, the same test as in sample_animatable. The two
    // must agree, or parsed and raw values would sample differently.
    const bool no_keys = kf == nullptr || kf->is_null() || ((kf->is_array() || kf->is_object()) && kf->empty());
    if (no_keys) {
        if (st == nullptr) return a;
        if (st->is_number()) {
            a.form_ = Form::constant;
            a.constant_ = st->get<double>();
            return a;
        }
    } else if (kf->is_array()) {
        std::vector<Keyframe> keys(kf->size());
        bool plain = true;
        // Stops at the first key that is not plain. One such key makes the whole list raw, even if
        // the others parsed.
        for (std::size_t i = 0; i < keys.size() && plain; ++i) plain = plain_keyframe((*kf)[i], keys[i]);
        if (plain) {
            // The list has at least one key here, because empty ones were handled above. sample()
            // relies on this when it calls front() and back().
            a.form_ = Form::keyed;
            a.keys_ = std::move(keys);
            return a;
        }
    }
    // Reached by a static value that is no number, by keyframes that are no array, and by a list
    // with a key that is not plain. The caller must set raw_ before the first sample(), which
    // dereferences it.
    a.form_ = Form::raw;
    return a;
}

// The steps of sample_animatable on the parsed keyframes.
double Animatable::sample(double t, double fallback) const {
    switch (form_) {
        case Form::fallback: return fallback;
        case Form::constant: return constant_;
        case Form::raw: return sample_animatable(*raw_, t, fallback);
        case Form::keyed: break;
    }
    const Keyframe& first = keys_.front();
    const Keyframe& last = keys_.back();
    // Times outside the list hold the nearest end value. This also settles a list of one key, so
    // the loop can assume a pair.
    if (t <= first.frame) return first.value;
    if (t >= last.frame) return last.value;
    for (std::size_t i = 1; i < keys_.size(); ++i) {
        const Keyframe& a = keys_[i - 1];
        const Keyframe& b = keys_[i];
        if (t < a.frame || t > b.frame) continue;
        // The arriving key's value is returned exactly, without rounding from the interpolation.
        // It is also where a hold segment jumps: up to this frame it gives a.value.
        if (t == b.frame) return b.value;
        const double u = b.frame > a.frame ? (t - a.frame) / (b.frame - a.frame) : 0.0;
        // Easing and range come from the later key of the pair, so those of the first key are
        // never used.
        const double s = b.range_start;
        const double e = b.range_end;
        double eased;
        if (b.easing == Easing::hold) {
            eased = 0.0;
        } else {
            const double c = ease_keyframe(b.easing, s);
            const double d = ease_keyframe(b.easing, e);
            // Stretches the part of the curve between s and e to run from 0 to 1. For a curve x*x
            // with range 0.5 to 1 and u = 0.5, the curve is read at 0.75, giving (0.5625 - 0.25) /
            // (1 - 0.25), about 0.417. If both ends have equal height, u is used to avoid dividing
            // by zero.
            eased = d != c ? (ease_keyframe(b.easing, std::fma(e - s, u, s)) - c) / (d - c) : u;
        }
        // Keep this the same expression as in sample_animatable: fma rounds once, so a plain
        // multiply and add could differ in the last bits.
        return std::fma(b.value - a.value, eased, a.value);
    }
    return last.value;
}

MaskKind mask_kind(const std::string& shape) {
    if (shape == "ellipse") return MaskKind::ellipse;
    if (shape == "linear") return MaskKind::linear;
    if (shape == "radial") return MaskKind::radial;
    if (shape == "polygon") return MaskKind::polygon;
    return MaskKind::rectangle;
}

MaskSpec MaskSpec::from_json(const json& mask) {
    MaskSpec mask_spec;
    mask_spec.kind = Field<MaskKind>::of([&] { return mask_kind(mask.value("shape", std::string("rectangle"))); });
    // Ends at feather, the last of the six geometry slots. "rounded" follows it in the table but
    // is read separately below as a plain number.
    for (int k = kMaskX; k <= kMaskFeather; ++k) {
        const MaskRange& range = kMaskGeometry[k];
        // The mask's own member (or the default) is the static value, with the mask's
        // keyframe list for the property when there is one.
        mask_spec.geometry[k] = Field<Animatable>::of([&] {
            const json value = mask.value(range.name, range.fallback);
            const json* entry = nullptr;
            const auto keyframes = mask.find("keyframes");
            if (keyframes != mask.end() && keyframes->is_object()) {
                const auto found = keyframes->find(range.name);
                if (found != keyframes->end()) entry = &*found;
            }
            // The static value is a number by now, since any other type has already thrown into
            // the Field. So a raw result can only come from the keyframe list.
            Animatable a = Animatable::from_parts(&value, entry);
            if (a.form_ == Animatable::Form::raw) {
                // A mask keeps its static value and its keyframes in different places, so the
                // object that sample_animatable expects is put together here.
                json whole = json::object();
                whole["static"] = value;
                if (entry) whole["keyframes"] = *entry;
                a.raw_ = std::make_shared<const json>(std::move(whole));
            }
            return a;
        });
    }
    mask_spec.rounded = Field<double>::of([&] { return mask.value("rounded", kMaskGeometry[kMaskRounded].fallback); });
    mask_spec.inverted = Field<bool>::of([&] { return mask.value("inverted", false); });
    mask_spec.points = Field<std::vector<std::pair<double, double>>>::of([&] {
        std::vector<std::pair<double, double>> points;
        // Needs kind to be set already. If reading the shape failed, get() raises that failure
        // here too and points carries it as well; other shapes give an empty list without looking
        // at "points".
        if (mask_spec.kind.get() != MaskKind::polygon) return points;
        for (const json& point : mask.at("points")) {
            const double px = point.at("x").get<double>();
            const double py = point.at("y").get<double>();
            points.emplace_back(px, py);
        }
        return points;
    });
    return mask_spec;
}

LayerParams LayerParams::from_json(const json& clip) {
    LayerParams p;
    // A sub-object member (no copy) with {} when absent; a present non-object stays as it is,
    // so that reading from it raises the library's error, as does a clip that is no object.
    const bool object = clip.is_object();
    const json& crop = object ? doc::member(clip, "crop", doc::empty_object()) : doc::empty_object();
    const json& metadata = object ? doc::member(clip, "metadata", doc::empty_object()) : doc::empty_object();
    const json& transform = object ? doc::member(clip, "transform", doc::empty_object()) : doc::empty_object();
    // For a clip that is no object, the references above are only placeholders. Looking the member
    // up again here, inside a Field, makes the error part of that field instead of letting it
    // escape the load.
    const auto member = [&](const json& looked_up, const char* key) -> const json& {
        return object ? looked_up : doc::member(clip, key, doc::empty_object());  // raises the library's error
    };

    const auto crop_side = [&](const char* side) {
        // A side of 1.2 becomes 0.999 and one of -0.1 becomes 0, so a single side always leaves at
        // least 0.001 of the picture.
        return Field<double>::of([&] { return clamp(member(crop, "crop").value(side, 0.0), 0.0, kCropLimit); });
    };
    p.crop_left = crop_side("left");
    p.crop_right = crop_side("right");
    p.crop_top = crop_side("top");
    p.crop_bottom = crop_side("bottom");

    const auto number = [&](const char* key, double fallback) {
        return Field<double>::of([&] { return member(metadata, "metadata").value(key, fallback); });
    };
    if (object) {  // otherwise its first member read (the crop) fails first
        for (const char* key : kOverlayKeys) {
            // Presence alone counts, whatever the value: {"ovX": 0} sets the flag although 0 is
            // also the default.
            if (metadata.contains(key)) p.has_overlay = true;
        }
    }
    p.ov_round = Field<bool>::of([&] { return member(metadata, "metadata").value("ovRound", false); });
    // The same member is read twice because its default depends on the use: when absent, the box
    // gets 0.45 and the main track 1.0. When present, both hold the same number.
    p.ov_scale_box = number("ovScale", kBoxScaleDefault);
    p.ov_scale_main = number("ovScale", kMainScaleDefault);
    p.ov_x = number("ovX", 0.0);
    p.ov_y = number("ovY", 0.0);
    p.ov_zoom_start = number("ovZoomStart", 1.0);
    p.ov_zoom_end = number("ovZoomEnd", 1.0);

    p.duration = Field<std::int64_t>::of([&] { return required_int64(clip, "duration"); });

    if (object) {
        for (int k = kTransformX; k <= kTransformOpacity; ++k) {
            // No Field is needed around these: a malformed property is kept as raw JSON and raises
            // its error in sample().
            p.transform[k] = Animatable::from_json(member_or_null(transform, kTransformProperties[k].name));
        }
    }
    p.anchor_x = Field<double>::of([&] { return member(transform, "transform").value("anchorX", 0.5); });
    p.anchor_y = Field<double>::of([&] { return member(transform, "transform").value("anchorY", 0.5); });

    const json& masks = member_or_null(clip, "masks");
    // A non-empty "masks" that is no array leaves the vector empty but this flag false, so the
    // flag must be consulted to tell it from a clip without masks.
    p.masks_absent = masks.is_null() || ((masks.is_array() || masks.is_object()) && masks.empty());
    if (masks.is_array()) {
        p.masks.reserve(masks.size());
        for (const json& mask : masks) p.masks.push_back(MaskSpec::from_json(mask));
    }
    return p;
}

MediaParams MediaParams::from_json(const json& clip, const std::string& track_id) {
    MediaParams m;
    m.speed = Field<double>::of([&] { return clip.value("speed", 1.0); });
    m.source_in = Field<double>::of([&] { return clip.value("sourceIn", 0.0); });
    // The default is evaluated before the lookup, so source_in must be read first and its failure
    // passes on to this field, even when "sourceOut" is present. source_duration depends on
    // source_out in the same way. With only "sourceIn": 12, all three are 12.
    m.source_out = Field<double>::of([&] { return clip.value("sourceOut", m.source_in.get()); });
    m.source_duration = Field<double>::of([&] { return clip.value("sourceDuration", m.source_out.get()); });
    m.freeze = Field<bool>::of([&] { return clip.value("freeze", false); });
    m.reversed = Field<bool>::of([&] { return clip.value("reversed", false); });
    m.flipped = Field<bool>::of([&] { return clip.value("flipped", false); });
    m.id = Field<std::string>::of([&] { return clip.value("id", track_id); });
    // A clip without a source: its missing member is the library's error, made without the
    // cost of throwing it at load.
    if (clip.is_object() && !clip.contains("sourcePath")) {
        m.source_path = Field<std::string>::failed(
            std::make_exception_ptr(json::out_of_range::create(403, "key 'sourcePath' not found", &clip)));
    } else {
        m.source_path = Field<std::string>::of([&] { return clip.at("sourcePath").get<std::string>(); });
    }
    return m;
}

ClipParams ClipParams::from_json(const json& clip, const std::string& track_id) {
    ClipParams c;
    c.start = Field<std::int64_t>::of([&] { return required_int64(clip, "start"); });
    c.kind = Field<std::string>::of([&] { return clip.value("kind", std::string("video")); });
    c.caption = Field<bool>::of([&] { return doc::member(clip, "metadata", doc::empty_object()).value("caption", false); });
    c.layer = LayerParams::from_json(clip);
    // Text and title clips draw no source: they have a text object instead of media members.
    if (c.kind.ok() && (c.kind.get() == "text" || c.kind.get() == "title")) {
        c.text = std::make_shared<const TextParams>(TextParams::of_clip(clip));
    } else {
        c.media = MediaParams::from_json(clip, track_id);
    }
    return c;
}

}  // namespace vantrel
