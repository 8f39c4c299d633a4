/*
 * Computes how a clip moves, scales, turns and fades as it enters and leaves. The ClipAnimations
 * constructor validates the JSON, turns preset and easing names into small codes and shortens both
 * motions until they fit the animation window. sample() maps a clip-local frame into that window,
 * eases each motion's progress into a presence value and combines the resulting contributions.
 * apply_animation_draft() edits the JSON itself and then runs the same constructor to check the
 * outcome.
 */
#include "motion/clip_animations.h"

#include "core/easing.h"
#include "core/errors.h"
#include "core/json_read.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string_view>

namespace vantrel {
namespace {

using nlohmann::json;

// The order must match kPresetNames, because find_name() returns a position that is stored as the
// preset code and switched on in contribution().
enum Preset : std::uint8_t {
    kFade, kSlideLeft, kSlideRight, kSlideUp, kSlideDown, kZoomIn, kZoomOut, kPop, kBounce,
    kDrop, kSpin, kWhirl, kRise, kSink, kSwing, kShake, kPulse, kSwoop, kPresetCount
};

constexpr std::array<std::string_view, kPresetCount> kPresetNames = {
    "fade", "slideLeft", "slideRight", "slideUp", "slideDown", "zoomIn", "zoomOut", "pop", "bounce",
    "drop", "spin", "whirl", "rise", "sink", "swing", "shake", "pulse", "swoop"};

// The order must match both kEasingNames and the kCurves table in ease().
enum EasingCode : std::uint8_t { kLinear, kEaseIn, kEaseOut, kEaseInOut, kEasingCount };

constexpr std::array<std::string_view, kEasingCount> kEasingNames = {"linear", "easeIn", "easeOut",
                                                                     "easeInOut"};

// Returns the position of an exact, case-sensitive match, or -1 when the name is unknown.
template <std::size_t N>
int find_name(const std::array<std::string_view, N>& names, const std::string& name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
}

bool is_integral(double v) { return std::isfinite(v) && std::floor(v) == v; }

// A present window member: a finite integral number within [lo, hi].
double window_member(const json& value, double lo, double hi) {
    if (!value.is_number()) throw EngineError("invalid animation window");
    const double v = value.get<double>();
    if (!is_integral(v) || v < lo || v > hi) throw EngineError("invalid animation window");
    return v;
}

struct Motion {
    std::string preset;
    std::string easing;
    std::int32_t frames = 0;
    std::uint8_t preset_code = 0;
    std::uint8_t easing_code = 0;
};

// Missing or mistyped members raise the JSON library's own exceptions through at() and get();
// values of the right type that are not supported raise EngineError. Codes leave here in range,
// which ease() relies on when it indexes its table.
Motion read_motion(const json& value) {
    if (!value.is_object()) throw EngineError("invalid motion specification");
    Motion m;
    m.preset = value.at("preset").get<std::string>();
    m.easing = value.at("easing").get<std::string>();
    const int preset = find_name(kPresetNames, m.preset);
    if (preset < 0) throw EngineError("unsupported animation preset");
    const int easing = find_name(kEasingNames, m.easing);
    if (easing < 0) throw EngineError("unsupported animation curve");
    const double frames = value.at("durationFrames").get<double>();
    if (!is_integral(frames) || frames < 1 || frames > 18000) {
        throw EngineError("invalid animation duration");
    }
    m.frames = static_cast<std::int32_t>(frames);
    m.preset_code = static_cast<std::uint8_t>(preset);
    m.easing_code = static_cast<std::uint8_t>(easing);
    return m;
}

double ease(std::uint8_t easing, double t) {
    constexpr Easing kCurves[kEasingCount] = {Easing::linear, Easing::ease_in, Easing::ease_out, Easing::ease_in_out};
    return ease_progress(kCurves[easing], t);
}

// Standard bounce-out easing.
double bounce_out(double a) {
    constexpr double n = 7.5625;
    constexpr double d = 2.75;
    // Four parabolas that meet at 1 and dip to 0.75, 0.9375 and 0.984375 between the joins. For
    // example, a = 0.5 falls in the second piece and gives 0.765625.
    if (a < 1.0 / d) return n * a * a;
    if (a < 2.0 / d) {
        const double x = a - 1.5 / d;
        return n * x * x + 0.75;
    }
    if (a < 2.5 / d) {
        const double x = a - 2.25 / d;
        return n * x * x + 0.9375;
    }
    const double x = a - 2.625 / d;
    return n * x * x + 0.984375;
}

// The contribution of one motion with presence a (1 = fully in place).
MotionSample contribution(std::uint8_t preset, double a) {
    constexpr double pi = std::numbers::pi;
    // r is the part still missing. Every preset settles to the neutral sample at a = 1, apart from
    // rounding, so a finished entrance or an exit not yet begun leaves the clip as it was.
    const double r = 1.0 - a;
    MotionSample s;
    // Every preset therefore also fades with presence; the clamp limits opacity only, and the
    // formulas below use a as it is.
    s.opacity = std::clamp(a, 0.0, 1.0);
    switch (preset) {
        case kFade: break;
        case kSlideLeft: s.dx = -1.25 * r; break;
        case kSlideRight: s.dx = 1.25 * r; break;
        case kSlideUp: s.dy = -1.25 * r; break;
        case kSlideDown: s.dy = 1.25 * r; break;
        case kZoomIn: s.scale = 0.01 + 0.99 * a; break;
        case kZoomOut: s.scale = 1.0 + 0.8 * r; break;
        // Starts at 0.35, overshoots to about 1.065 and settles at 1.
        case kPop: {
            const double x = a - 1.0;
            s.scale = 0.35 + 0.65 * (1.0 + 2.70158 * x * x * x + 1.70158 * x * x);
            break;
        }
        // At a = 0.5 bounce_out() gives 0.765625, so dy is 0.7 * 0.234375, about 0.164.
        case kBounce:
            s.dy = 0.7 * (1.0 - bounce_out(a));
            s.scale = 0.9 + 0.1 * a;
            break;
        case kDrop:
            s.dy = -0.7 * (1.0 - bounce_out(a));
            s.scale = 0.9 + 0.1 * a;
            break;
        case kSpin:
            s.rotation = -180.0 * r;
            s.scale = 0.4 + 0.6 * a;
            break;
        case kWhirl:
            s.rotation = -360.0 * r;
            s.scale = 0.01 + 0.99 * a;
            break;
        case kRise: s.dy = 0.3 * r; break;
        case kSink: s.dy = -0.3 * r; break;
        // Starts at 30 degrees and changes direction as the cosine crosses zero at a = 1/6, 1/2
        // and 5/6, with a shrinking swing.
        case kSwing: s.rotation = 30.0 * r * std::cos(3.0 * pi * a); break;
        // Four full oscillations that die out with r; opacity is already full at a = 1/3.
        case kShake:
            s.dx = 0.06 * r * std::sin(8.0 * pi * a);
            s.opacity = std::min(3.0 * a, 1.0);
            break;
        // The sine term lifts the scale above 1 midway: a = 0.5 gives 0.6 + 0.2 + 0.25 = 1.05.
        case kPulse: s.scale = 0.6 + 0.4 * a + 0.25 * std::sin(pi * a); break;
        case kSwoop:
            s.dx = -0.6 * r;
            s.dy = 0.35 * r;
            s.rotation = -12.0 * r;
            break;
        default: break;
    }
    return s;
}

// A default MotionSample is the identity here: zero for the sums, one for the products. That is
// why sample() can start from one.
void combine(MotionSample& into, const MotionSample& part) {
    into.dx += part.dx;
    into.dy += part.dy;
    into.rotation += part.rotation;
    into.scale *= part.scale;
    into.opacity *= part.opacity;
}

// Half away from zero.
double round_half_away(double v) { return std::round(v); }

}  // namespace

ClipAnimations::ClipAnimations(const json& animations, long long duration) {
    if (!animations.is_object()) throw EngineError("invalid clip animations");
    // Set before the early return, so an empty object still reports the clip's length as its
    // window.
    window_duration_ = static_cast<double>(duration);
    if (animations.empty()) return;

    const auto bypass = animations.find("bypass");
    if (bypass == animations.end() || !bypass->is_boolean()) {
        throw EngineError("invalid animation bypass");
    }
    if (const auto it = animations.find("windowStart"); it != animations.end()) {
        window_start_ = window_member(*it, -2000000000.0, 2000000000.0);
    }
    if (const auto it = animations.find("windowDuration"); it != animations.end()) {
        window_duration_ = window_member(*it, 1.0, 2000000000.0);
    }

    if (const auto it = animations.find("in"); it != animations.end()) {
        Motion m = read_motion(*it);
        in_preset_ = std::move(m.preset);
        in_easing_ = std::move(m.easing);
        in_frames_ = m.frames;
        in_preset_code_ = m.preset_code;
        in_easing_code_ = m.easing_code;
    }
    if (const auto it = animations.find("out"); it != animations.end()) {
        Motion m = read_motion(*it);
        out_preset_ = std::move(m.preset);
        out_easing_ = std::move(m.easing);
        out_frames_ = m.frames;
        out_preset_code_ = m.preset_code;
        out_easing_code_ = m.easing_code;
    }

    // Shorten the motions to fit a window shorter than both together. Only reached when
    // c < d + e <= 36000, so every count below fits in 32 bits.
    const double c = std::max(window_duration_, 0.0);
    const double d = in_frames_;
    const double e = out_frames_;
    // Both motions share a short window in proportion, each keeping at least one frame. With 20
    // and 10 frames in a window of 15, the entrance gets 10 and the exit 5; with 100 and 1 in a
    // window of 2, the rounded 2 is capped to 1 and each gets one.
    if (c < d + e) {
        if (d > 0 && e > 0 && c >= 2) {
            double d2 = std::max(1.0, round_half_away(c * d / (d + e)));
            d2 = std::min(d2, c - 1.0);
            in_frames_ = static_cast<std::int32_t>(d2);
            out_frames_ = static_cast<std::int32_t>(c - d2);
        } else if (d > 0) {
            in_frames_ = static_cast<std::int32_t>(c);
            out_frames_ = 0;
        } else {
            out_frames_ = static_cast<std::int32_t>(c);
        }
    }

    // A window of zero or less has cut both counts to 0 by now, so an active object has a window
    // of at least one frame. sample() depends on this: its clamp needs an upper bound that is not
    // below 0.
    active_ = !bypass->get<bool>() && (in_frames_ > 0 || out_frames_ > 0);
}

MotionSample ClipAnimations::sample(double frame) const {
    MotionSample result;
    if (!active_) return result;

    // Positions before or after the window hold its first or last frame.
    const double w = std::clamp(frame + window_start_, 0.0, window_duration_ - 1.0);
    const double last = w >= window_duration_ - 1.0 ? 1.0 : 0.0;

    if (in_frames_ > 0) {
        const double n = in_frames_;
        // n - 1 makes the entrance complete on its own last frame: 5 frames give 0, 0.25, 0.5,
        // 0.75 and 1. A one-frame entrance is complete at once.
        const double t = n == 1 ? 1.0 : std::clamp(w / (n - 1.0), 0.0, 1.0);
        const double a = ease(in_easing_code_, t);
        combine(result, contribution(in_preset_code_, a));
    }
    if (out_frames_ > 0) {
        const double n = out_frames_;
        // The exit ends on the window's last frame: with a window of 100 and 10 frames, t is 0 up
        // to position 90 and 1 at 99. A one-frame exit would divide by zero, so it switches on at
        // that last frame through last.
        const double t =
            n == 1 ? last : std::clamp((w - (window_duration_ - n)) / (n - 1.0), 0.0, 1.0);
        const double a = 1.0 - ease(out_easing_code_, t);
        combine(result, contribution(out_preset_code_, a));
    }
    return result;
}

// Draft values are stored unchecked and judged together at the end, so the order of the keys does
// not matter to the range checks. Unknown keys are ignored, and a draft that is not an object
// changes no values, but the validation still runs.
void apply_animation_draft(json& clip, const json& draft) {
    if (!clip.contains("animations")) clip["animations"] = json{{"bypass", false}};
    json& animations = clip["animations"];

    if (draft.is_object()) {
        for (const auto& [key, value] : draft.items()) {
            if (key == "animationInFrames" || key == "animationOutFrames") {
                const char* side = key == "animationInFrames" ? "in" : "out";
                // A duration alone cannot create a motion, since the preset and easing would be
                // missing.
                if (!animations.is_object() || !animations.contains(side)) {
                    throw EngineError("motion draft has no animation");
                }
                // A motion that is not an object is reported by the validation below.
                if (animations[side].is_object()) animations[side]["durationFrames"] = value;
            } else if (key == "animationWindowStart" || key == "animationWindowDuration") {
                // Animations that are not an object are reported by the validation below.
                if (animations.is_object()) {
                    animations[key == "animationWindowStart" ? "windowStart" : "windowDuration"] = value;
                }
            }
        }
    }

    // Built only for its exceptions. Any shortening to fit the window happens inside this
    // temporary, so the clip keeps the frame counts as requested.
    ClipAnimations validated(animations, json_int64(clip.at("duration")));
    (void)validated;
}

}  // namespace vantrel
