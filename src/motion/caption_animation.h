#pragma once

#include "motion/clip_animations.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Characters [from, to) in UTF-16 units of the drawn text, in their own colour
// ("#rrggbb", or empty for the clip's own text colour) and opacity.
struct CaptionRange {
    std::int32_t from = 0;
    std::int32_t to = 0;
    std::string color;
    double opacity = 1.0;

    friend bool operator==(const CaptionRange&, const CaptionRange&) = default;
};

// A decoration over characters [from, to): style "bar" (behind the word) or "underline";
// progress is the drawn fraction of its width, 0 to 1.
struct CaptionBox {
    std::int32_t from = 0;
    std::int32_t to = 0;
    std::string color;
    std::string style;
    double progress = 0.0;

    friend bool operator==(const CaptionBox&, const CaptionBox&) = default;
};

// The state of a dynamic caption at one instant. The neutral sample changes nothing.
struct CaptionSample {
    bool active = false;
    bool replace = false;     // draw `text` instead of the clip's text
    std::string text;         // UTF-8 replacement text
    double opacity = 1.0;     // opacity of characters outside every range
    std::vector<CaptionRange> ranges;
    std::vector<CaptionBox> boxes;
    MotionSample motion;      // motion of the whole caption

    // Identifies everything that affects the rasterised text (not the motion); empty when
    // inactive. Compact JSON with sorted keys: {"boxes":[[from,to,color,style,progress]...],
    // "opacity":n,"ranges":[[from,to,color,opacity]...],"replace":b,"text":s}.
    std::string raster_key() const;
};

// One timed word: UTF-16 units [from, to) of the clip's text, caption-clock frames [start, end).
struct CaptionWord {
    std::int32_t from = 0;
    std::int32_t to = 0;
    double start = 0.0;
    double end = 0.0;
};

// A word-timed caption of a text clip. Immutable after construction; sample() is pure and
// safe to call from several threads at once.
class CaptionAnimation {
public:
    // Inactive: no caption.
    CaptionAnimation() = default;

    // Validates a "caption" object against the clip's text (UTF-8). Throws EngineError with
    // the fixed validation messages, or the JSON library's type error for a template colour
    // or mode that is present but not a string.
    CaptionAnimation(const nlohmann::json& caption, const std::string& text);

    // Caption state at a clip-local frame (timeline frame minus the clip's start).
    CaptionSample sample(double frame) const;

    bool active() const noexcept { return active_; }
    const std::string& mode() const noexcept { return mode_; }
    const std::string& highlight_color() const noexcept { return highlight_color_; }
    const std::string& active_text_color() const noexcept { return active_text_color_; }
    const std::string& text() const noexcept { return text_; }
    const std::vector<CaptionWord>& words() const noexcept { return words_; }
    double window_start() const noexcept { return window_start_; }
    double muted_opacity() const noexcept { return muted_opacity_; }
    double strength() const noexcept { return strength_; }
    std::int32_t motion_frames() const noexcept { return motion_frames_; }

private:
    std::string mode_;
    std::string highlight_color_;
    std::string active_text_color_;
    std::string text_;
    std::vector<CaptionWord> words_;
    double window_start_ = 0.0;
    double muted_opacity_ = 1.0;
    double strength_ = 1.0;
    std::int32_t motion_frames_ = 8;
    bool active_ = false;
    std::u16string text16_;      // text_ decoded once
    std::uint8_t mode_code_ = 0;
};

}  // namespace vantrel
