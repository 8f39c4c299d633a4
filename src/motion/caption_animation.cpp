/*
 * Turns a word-timed caption description into the drawing state of a text clip at a given frame.
 * The constructor checks the JSON against the clip's text, decodes that text to UTF-16 once and
 * stores the words in order of position and start time. sample() then shifts the frame onto the
 * caption clock, finds the current word by binary search and lets the mode choose colour ranges,
 * boxes, replacement text, opacity and motion. raster_key() condenses the non-motion part of that
 * result into a string. Word offsets are UTF-16 units, while text enters and leaves as UTF-8.
 */
#include "motion/caption_animation.h"

#include "core/errors.h"
#include "core/utf.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace vantrel {
namespace {

using nlohmann::json;

// The values index kModeNames, so both lists must keep the same order: the constructor stores a
// name's position as mode_code_ and sample() switches on it.
enum Mode : std::uint8_t {
    kKaraoke, kReadAlong, kSpotlight, kWordPop, kWordSlide, kTypewriter, kBuildUp,
    kHighlightBar, kUnderline, kBeat, kModeCount
};

constexpr std::array<std::string_view, kModeCount> kModeNames = {
    "karaoke", "readAlong", "spotlight", "wordPop", "wordSlide", "typewriter", "buildUp",
    "highlightBar", "underline", "beat"};

// The finite test is needed because floor() of infinity equals infinity and would otherwise pass.
bool is_integral(double v) { return std::isfinite(v) && std::floor(v) == v; }

// Takes exactly "#" and six hex digits, so a short form such as "#fff" or a colour with alpha
// digits fails.
bool is_hex_color(const std::string& s) {
    if (s.size() != 7 || s[0] != '#') return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A member that must be a number satisfying ok(); missing or any other type is invalid.
template <typename Ok>
bool number_member(const json& object, const char* key, double& out, Ok ok) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return false;
    // Written before ok() runs, so a rejected value stays in out; the constructor throws in that
    // case and the half-filled object is discarded.
    out = it->get<double>();
    return ok(out);
}

// The eased overshoot curve of the "wordPop" mode.
double pop_curve(double v) {
    // Gives 0 at v = 0 and 1 at v = 1, passing a peak of about 1.10 near v = 0.58 on the way.
    const double x = v - 1.0;
    return 1.0 + 2.70158 * x * x * x + 1.70158 * x * x;
}

// Dividing by frames - 1 makes the last whole frame reach 1: with start 10 and 5 frames, t = 10
// gives 0, 12 gives 0.5 and 14 gives 1. Spans of one frame or less count as finished, which also
// avoids a division by zero.
double progress(double t, double start, double frames) {
    if (frames <= 1.0) return 1.0;
    return std::clamp((t - start) / (frames - 1.0), 0.0, 1.0);
}

}  // namespace

// Samples that differ only in motion share a key, so a "beat" word keeps one key while it scales;
// an underline's growing progress changes the key from frame to frame.
std::string CaptionSample::raster_key() const {
    if (!active) return {};
    json range_list = json::array();
    for (const CaptionRange& r : ranges) range_list.push_back(json::array({r.from, r.to, r.color, r.opacity}));
    json box_list = json::array();
    for (const CaptionBox& b : boxes) {
        box_list.push_back(json::array({b.from, b.to, b.color, b.style, b.progress}));
    }
    const json key = {{"boxes", std::move(box_list)},
                      {"opacity", opacity},
                      {"ranges", std::move(range_list)},
                      {"replace", replace},
                      {"text", text}};
    return key.dump();
}

CaptionAnimation::CaptionAnimation(const json& caption, const std::string& text) {
    if (!caption.is_object()) throw EngineError("invalid caption state");
    if (caption.empty()) return;

    const auto bypass = caption.find("bypass");
    const auto timing = caption.find("timing");
    const auto tmpl = caption.find("template");
    const auto words = caption.find("words");
    // The order matters: each end() test short-circuits before its iterator is dereferenced.
    if (bypass == caption.end() || !bypass->is_boolean() || timing == caption.end() ||
        !timing->is_string() || tmpl == caption.end() || !tmpl->is_object() ||
        words == caption.end() || !words->is_array() || words->size() > 256) {
        throw EngineError("invalid caption word timing");
    }

    const auto& timing_name = timing->get_ref<const std::string&>();
    if (timing_name != "transcript" && timing_name != "estimated" && timing_name != "manual") {
        throw EngineError("invalid caption timing source");
    }

    // Present but non-string names are the library's type error; absent ones are empty.
    mode_ = tmpl->value("mode", std::string());
    highlight_color_ = tmpl->value("highlightColor", std::string());
    active_text_color_ = tmpl->value("activeTextColor", std::string());
    {
        const auto mode = std::find(kModeNames.begin(), kModeNames.end(), mode_);
        double motion_frames = 0;
        // An absent mode or colour arrives here as an empty string and fails its test. Evaluation
        // stops at the first failure, and all failures share one message.
        const bool valid =
            mode != kModeNames.end() && is_hex_color(highlight_color_) &&
            is_hex_color(active_text_color_) &&
            number_member(*tmpl, "mutedOpacity", muted_opacity_,
                          [](double v) { return std::isfinite(v) && v >= 0 && v <= 1; }) &&
            number_member(*tmpl, "motionFrames", motion_frames,
                          [](double v) { return is_integral(v) && v >= 1 && v <= 18000; }) &&
            number_member(*tmpl, "strength", strength_,
                          [](double v) { return std::isfinite(v) && v >= 0 && v <= 2; });
        if (!valid) throw EngineError("invalid dynamic caption template");
        mode_code_ = static_cast<std::uint8_t>(mode - kModeNames.begin());
        motion_frames_ = static_cast<std::int32_t>(motion_frames);
    }

    // Optional, and may be negative; without it the caption clock equals the clip-local frame.
    if (const auto it = caption.find("windowStart"); it != caption.end()) {
        const bool valid = it->is_number() && is_integral(it->get<double>()) &&
                           std::abs(it->get<double>()) <= 2000000000.0;
        if (!valid) throw EngineError("invalid caption edit clock");
        window_start_ = it->get<double>();
    }

    text16_ = utf8_to_utf16(text);
    text_ = text;
    const double length = static_cast<double>(text16_.size());

    // Each word must begin at or after the previous word's end in the text and start no earlier
    // than the previous one. Gaps in the text, equal starts and overlapping times are accepted;
    // sample() needs the ordered starts for its binary search.
    double previous_to = 0;
    double previous_start = 0;
    words_.reserve(words->size());
    for (const json& word : *words) {
        double from = 0, to = 0, start = 0, end = 0;
        const bool valid =
            word.is_object() &&
            number_member(word, "from", from,
                          [&](double v) { return is_integral(v) && v >= previous_to && v <= length; }) &&
            number_member(word, "to", to,
                          [&](double v) { return is_integral(v) && v >= 1 && v <= length; }) &&
            number_member(word, "start", start, [&](double v) {
                return is_integral(v) && v >= previous_start && v <= 2000000000.0;
            }) &&
            number_member(word, "end", end,
                          [](double v) { return is_integral(v) && v >= 1 && v <= 2000000000.0; });
        if (!valid) throw EngineError("invalid caption word range");
        const auto f = static_cast<std::size_t>(from);
        const auto t = static_cast<std::size_t>(to);
        // from < to is tested first, which keeps f below the text length and the lookup in bounds.
        // A boundary on a low surrogate would cut a pair: in a text of one letter and one emoji (3
        // units), a word ending at 2 is rejected.
        if (from >= to || start >= end || (f > 0 && is_low_surrogate(text16_[f])) ||
            (t < text16_.size() && is_low_surrogate(text16_[t]))) {
            throw EngineError("caption timing splits a character or has no duration");
        }
        words_.push_back({static_cast<std::int32_t>(from), static_cast<std::int32_t>(to), start, end});
        previous_to = to;
        previous_start = start;
    }

    // A bypassed caption is still fully validated, so its errors surface even though nothing is
    // drawn from it.
    active_ = !bypass->get<bool>() && !words_.empty();
}

CaptionSample CaptionAnimation::sample(double frame) const {
    CaptionSample s;
    if (!active_) return s;
    s.active = true;
    const double t = frame + window_start_;

    // Starts never decrease: the current word is the last one that has started.
    const auto after = std::upper_bound(words_.begin(), words_.end(), t,
                                        [](double v, const CaptionWord& w) { return v < w.start; });
    // No word has started yet. The one-word modes replace the text with nothing and the revealing
    // modes hide it all; the others show the clip's text unchanged, without muting.
    if (after == words_.begin()) {
        switch (mode_code_) {
            case kWordPop:
            case kWordSlide: s.replace = true; break;
            case kTypewriter:
            case kBuildUp: s.opacity = 0.0; break;
            default: break;
        }
        return s;
    }
    // A word's end does not clear it: it stays current, with progress held at 1, until another
    // starts. Of several words with the same start, the last wins.
    const CaptionWord& w = *(after - 1);
    const double duration = w.end - w.start;
    const double p = progress(t, w.start, duration);
    // The motion is cut to the word's own duration, so an 8-frame motion on a 5-frame word
    // completes in 5 frames.
    const double q = progress(t, w.start, std::min(duration, static_cast<double>(motion_frames_)));
    const auto length = static_cast<std::int32_t>(text16_.size());

    // Shows the text up to unit b and hides the rest through the zero outside opacity. An end
    // inside a surrogate pair moves past it, the full length needs no range, and b = 0 leaves
    // everything hidden.
    const auto reveal = [&](std::int32_t b) {
        s.opacity = 0.0;
        if (b < length && is_low_surrogate(text16_[static_cast<std::size_t>(b)])) ++b;
        if (b >= length) {
            s.opacity = 1.0;
        } else if (b > 0) {
            s.ranges.push_back({0, b, std::string(), 1.0});
        }
    };
    const auto show_alone = [&] {
        s.replace = true;
        const auto from = static_cast<std::size_t>(w.from);
        const auto to = static_cast<std::size_t>(std::min(w.to, length));
        s.text = utf16_to_utf8(std::u16string_view(text16_).substr(from, to - from));
        // Offsets count from the start of the replacement text, not of the clip's text.
        s.ranges.push_back({0, w.to - w.from, highlight_color_, 1.0});
    };

    switch (mode_code_) {
        case kKaraoke: s.ranges.push_back({w.from, w.to, highlight_color_, 1.0}); break;
        case kSpotlight:
            s.opacity = muted_opacity_;
            s.ranges.push_back({w.from, w.to, highlight_color_, 1.0});
            break;
        // Every started word stays lit; the characters between words belong to no range and remain
        // muted.
        case kReadAlong:
            s.opacity = muted_opacity_;
            for (auto it = words_.begin(); it != after; ++it) {
                s.ranges.push_back({it->from, it->to, highlight_color_, 1.0});
            }
            break;
        case kHighlightBar:
            s.ranges.push_back({w.from, w.to, active_text_color_, 1.0});
            s.boxes.push_back({w.from, w.to, highlight_color_, "bar", 1.0});
            break;
        case kUnderline:
            s.ranges.push_back({w.from, w.to, highlight_color_, 1.0});
            s.boxes.push_back({w.from, w.to, highlight_color_, "underline", p});
            break;
        case kBeat:
            // Half a sine wave: the scale leaves 1, peaks halfway at 1.08 for strength 1 and
            // returns to 1.
            s.motion.scale = 1.0 + 0.08 * strength_ * std::sin(std::numbers::pi * q);
            s.ranges.push_back({w.from, w.to, highlight_color_, 1.0});
            break;
        case kTypewriter:
            // For word [6, 11) at p = 0.5, ceil(2.5) = 3 and the text is visible up to unit 9. At
            // p = 0 everything before the word is already visible.
            reveal(w.from + static_cast<std::int32_t>(std::ceil(p * (w.to - w.from))));
            break;
        case kBuildUp: reveal(w.to); break;
        case kWordPop: {
            show_alone();
            const double e = 1.0 - (1.0 - q) * (1.0 - q);
            // At strength 1 the scale runs from 0.7 through about 1.03 to 1; e eases q so the
            // change is fastest at the start.
            s.motion.scale = 1.0 + 0.3 * strength_ * (pop_curve(e) - 1.0);
            break;
        }
        case kWordSlide: {
            show_alone();
            const double e = 1.0 - (1.0 - q) * (1.0 - q);
            // Halfway, q = 0.5 gives e = 0.75, so at strength 1 dy is 0.0125 and opacity 0.8125.
            // Strength affects the offset but not the fade.
            s.motion.dy = 0.05 * strength_ * (1.0 - e);
            s.motion.opacity = 0.25 + 0.75 * e;
            break;
        }
        default: break;
    }
    return s;
}

}  // namespace vantrel
