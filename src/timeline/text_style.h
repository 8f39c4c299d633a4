#pragma once

// The text object of text and title clips, typed once at load: the style the text renderer
// draws with, its defaults and ranges, and the area a text may use.

#include "timeline/field.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vantrel {

// A number of the text object: its default and the range the renderer clamps it to.
struct TextNumber {
    const char* name;
    double fallback;
    double low;
    double high;
};

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// Every number of the text object in reading order; "background" and "shadow" members are
// read from those sub-objects.
inline constexpr TextNumber kTextNumbers[] = {
    {"fontSize", 0.08, -kUnbounded, kUnbounded},  // checked where it is drawn: kMaxFontSize
    {"lineHeight", 1.3, 0.1, 10.0},
    {"letterSpacing", 0.0, -kUnbounded, kUnbounded},
    {"strokeWidth", 0.0, 0.0, 2.0},
    {"padding", 0.3, -kUnbounded, kUnbounded},  // "background"
    {"opacity", 1.0, 0.0, 1.0},                 // "background"
    {"radius", 0.3, -kUnbounded, kUnbounded},   // "background"
    {"blur", 0.0, 0.0, 4.0},                    // "shadow"
    {"dx", 0.0, -8.0, 8.0},                     // "shadow"
    {"dy", 0.0, -8.0, 8.0},                     // "shadow"
    {"_wrapWidth", 0.0, 0.04, 1.0},             // no default: absent means no wrapping
    {"_safeWidth", 1.0, 0.04, 1.0},
    {"_safeHeight", 1.0, 0.04, 1.0},
};
enum TextNumberIndex {
    kTextFontSize,
    kTextLineHeight,
    kTextLetterSpacing,
    kTextStrokeWidth,
    kTextBackgroundPadding,
    kTextBackgroundOpacity,
    kTextBackgroundRadius,
    kTextShadowBlur,
    kTextShadowDx,
    kTextShadowDy,
    kTextWrapWidth,
    kTextSafeWidth,
    kTextSafeHeight,
};

// The largest font size, as a fraction of the output height (a live edit's limit too).
inline constexpr double kMaxFontSize = 4.0;

// v within the member's range.
inline double clamp_text_number(TextNumberIndex k, double v) {
    const TextNumber& n = kTextNumbers[k];
    return v < n.low ? n.low : (v > n.high ? n.high : v);
}

enum class TextAlign { center, left, right };  // "align": anything unknown centres

// Everything of the text object but the text itself and its area, numbers clamped.
struct TextStyle {
    double font_size = kTextNumbers[kTextFontSize].fallback;
    std::string family = "Arial";
    bool bold = false;
    bool italic = false;
    std::string color = "#ffffff";
    double line_height = kTextNumbers[kTextLineHeight].fallback;
    double letter_spacing = kTextNumbers[kTextLetterSpacing].fallback;
    bool underline = false;
    double stroke_width = kTextNumbers[kTextStrokeWidth].fallback;
    std::string stroke_color = "#000000";
    TextAlign align = TextAlign::center;
    bool background = false;  // "background" "enabled"
    double background_padding = kTextNumbers[kTextBackgroundPadding].fallback;
    std::string background_color = "#000000";
    double background_opacity = kTextNumbers[kTextBackgroundOpacity].fallback;
    double background_radius = kTextNumbers[kTextBackgroundRadius].fallback;
    bool shadow = false;  // "shadow" "enabled"
    double shadow_blur = kTextNumbers[kTextShadowBlur].fallback;
    double shadow_dx = kTextNumbers[kTextShadowDx].fallback;
    double shadow_dy = kTextNumbers[kTextShadowDy].fallback;
    std::string shadow_color = "#000000";

    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// How wide and tall the text block may grow and where it wraps, as fractions of the output
// frame, clamped to their ranges.
struct TextArea {
    std::optional<double> wrap_width;  // none: lines break only at line feeds
    double safe_width = kTextNumbers[kTextSafeWidth].fallback;
    double safe_height = kTextNumbers[kTextSafeHeight].fallback;

    // An area from unclamped fractions.
    static TextArea of(std::optional<double> wrap_width, double safe_width, double safe_height);
};

// An area member as the document gives it, for telling objects apart: absent, or a value of
// one of the JSON types that a drawn area member can have. Values are alike when they have one
// type and one value, as the JSON library's hash and equality tell them apart together.
struct GivenNumber {
    enum Kind : unsigned char { absent, boolean, integer, unsigned_integer, floating } kind = absent;
    std::uint64_t bits = 0;  // a boolean or an integer
    double value = 0;        // a floating-point number

    static GivenNumber of(double v) { return {floating, 0, v}; }
    friend bool operator==(const GivenNumber& a, const GivenNumber& b) {
        return a.kind == b.kind && (a.kind == floating ? a.value == b.value : a.bits == b.bits);
    }
    std::size_t hash() const;
};

// A clip's "text" object. Its members are read in the order text, style, area, each with the
// library's type checks; a failure stays with the member and is raised where a frame draws
// it. A caption's area and a caption's replacement text take the place of the object's own
// members, so their failures are then never raised, as when the renderer read the object
// after the caption had set them.
struct TextParams {
    Field<bool> present;   // the clip has a "text" member
    Field<bool> editable;  // members can be set: an object or null
    Field<bool> readable;  // members can be read: an object
    Field<std::string> text;  // "text" [""]
    Field<TextStyle> style;
    Field<TextArea> area;     // "_wrapWidth", "_safeWidth", "_safeHeight"

    // The object as given, which the raster cache tells apart as it did when it compared
    // whole objects: whether it has a "text", a hash of that text, its area members, and a
    // hash of every other member.
    bool has_text = false;
    std::size_t text_hash = 0;
    GivenNumber given_area[3];
    std::size_t others_hash = 0;

    // The "text" member of `clip`.
    static TextParams of_clip(const nlohmann::json& clip);
    // A text object.
    static TextParams from_json(const nlohmann::json& text);
};

}  // namespace vantrel
