#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace vantrel {

// Motion of a clip at one instant. The compositor adds dx, dy (in output frame widths and
// heights) and rotation (degrees) to the clip transform and multiplies scale and opacity in.
struct MotionSample {
    double dx = 0.0;
    double dy = 0.0;
    double scale = 1.0;
    double rotation = 0.0;
    double opacity = 1.0;

    friend bool operator==(const MotionSample&, const MotionSample&) = default;
};

// The entrance ("in") and exit ("out") motion presets of a clip, laid out on an animation
// window that may be longer than the clip. Immutable after construction; sample() is pure
// and safe to call from several threads at once.
class ClipAnimations {
public:
    // Inactive: no motions, window start 0, window duration 0.
    ClipAnimations() = default;

    // Validates an "animations" object; duration (the clip's length in frames) is the
    // default window duration. Throws EngineError with the fixed validation messages, or
    // the JSON library's errors for missing or mistyped "preset", "easing", "durationFrames".
    ClipAnimations(const nlohmann::json& animations, long long duration);

    // Motion at a clip-local frame (timeline frame minus the clip's start).
    MotionSample sample(double frame) const;

    bool active() const noexcept { return active_; }
    const std::string& in_preset() const noexcept { return in_preset_; }
    const std::string& in_easing() const noexcept { return in_easing_; }
    std::int32_t in_frames() const noexcept { return in_frames_; }
    const std::string& out_preset() const noexcept { return out_preset_; }
    const std::string& out_easing() const noexcept { return out_easing_; }
    std::int32_t out_frames() const noexcept { return out_frames_; }
    double window_start() const noexcept { return window_start_; }
    double window_duration() const noexcept { return window_duration_; }

private:
    std::string in_preset_;
    std::string in_easing_;
    std::int32_t in_frames_ = 0;  // 0: no entrance
    std::string out_preset_;
    std::string out_easing_;
    std::int32_t out_frames_ = 0;  // 0: no exit
    double window_start_ = 0.0;
    double window_duration_ = 0.0;
    bool active_ = false;
    // Preset and easing names decoded once, so sampling compares no strings.
    std::uint8_t in_preset_code_ = 0;
    std::uint8_t in_easing_code_ = 0;
    std::uint8_t out_preset_code_ = 0;
    std::uint8_t out_easing_code_ = 0;
};

// Merges a live-edit motion draft ("animationInFrames", "animationOutFrames",
// "animationWindowStart", "animationWindowDuration") into the clip's "animations" and
// validates the result. On failure the clip may be partly merged: callers work on a copy.
void apply_animation_draft(nlohmann::json& clip, const nlohmann::json& draft);

}  // namespace vantrel
