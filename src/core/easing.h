#pragma once

// Easing curves by name. The names are shared by keyframes, transitions and motion presets;
// the curves are not quite: keyframes (and mask keyframes) evaluate "easeInOut" with fused
// multiply-adds and treat "hold" as 0 over the whole segment, while transitions and motion
// presets use the plain products and "hold" (transitions only) switches at the end. Their
// outputs are pinned by the stored documents' renderings, so both forms are kept.

#include <cmath>
#include <optional>
#include <string_view>

namespace vantrel {

enum class Easing { linear, ease_in, ease_out, ease_in_out, hold };

// The curve of an exact, case-sensitive name, or nothing for an unknown name.
inline std::optional<Easing> parse_easing(std::string_view name) {
    if (name == "linear") return Easing::linear;
    if (name == "easeIn") return Easing::ease_in;
    if (name == "easeOut") return Easing::ease_out;
    if (name == "easeInOut") return Easing::ease_in_out;
    if (name == "hold") return Easing::hold;
    return std::nullopt;
}

// The keyframe form: "easeInOut" is x (x + x) below 0.5, else fma(fma(x, -2, 4), x, -1);
// "hold" is 0.
inline double ease_keyframe(Easing easing, double x) {
    switch (easing) {
        case Easing::ease_in: return x * x;
        case Easing::ease_out: return x * (2.0 - x);
        case Easing::ease_in_out: return x < 0.5 ? x * (x + x) : std::fma(std::fma(x, -2.0, 4.0), x, -1.0);
        case Easing::hold: return 0.0;
        case Easing::linear: break;
    }
    return x;
}

// The progress form of transitions and motion presets: "easeInOut" is 2 t t below 0.5, else
// (4 - 2 t) t - 1; "hold" is 0 until t reaches 1.
inline double ease_progress(Easing easing, double t) {
    switch (easing) {
        case Easing::ease_in: return t * t;
        case Easing::ease_out: return t * (2 - t);
        case Easing::ease_in_out: return t < 0.5 ? 2 * t * t : (4 - 2 * t) * t - 1;
        case Easing::hold: return t < 1 ? 0.0 : 1.0;
        case Easing::linear: break;
    }
    return t;
}

}  // namespace vantrel
