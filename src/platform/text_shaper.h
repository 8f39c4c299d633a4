#pragma once

// Shaping of one line of text (HarfBuzz) with per-character font fallback, split into
// glyph runs at font changes and at caption range changes. Kerning stays intact across
// range boundaries because each font segment is shaped as a whole.

#include "platform/font_file.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::platform {

struct ShapedGlyph {
    std::uint32_t id = 0;
    std::uint32_t cluster = 0;  // index of the glyph's first unit in the line
    double x = 0;               // pen position plus offset, from the line origin, in pixels
    double y = 0;               // vertical offset, upward
    double advance = 0;         // including the extra letter spacing
};

struct GlyphRun {
    ScaledFont* font = nullptr;
    std::vector<ShapedGlyph> glyphs;
    std::int32_t start = 0;  // first unit of the line covered by the run
    std::int32_t end = 0;    // one past the last unit
    int range = -1;          // caption range index of the run's units, -1 for none
    double x0 = 0;           // left end of the run's advances, from the line origin
    double x1 = 0;           // right end
};

struct ShapedLine {
    double width = 0;
    double ascent = 0;
    double descent = 0;
    double leading = 0;
    std::vector<GlyphRun> runs;

    // Horizontal offset of unit `index` from the line origin: the advances of the
    // glyphs of every earlier unit (the line width at the end of the line).
    double offset_for_index(std::int32_t index) const;
};

// Where characters that the primary face lacks are drawn from.
class FallbackFonts {
public:
    virtual ~FallbackFonts() = default;
    // A font at the line's size with a glyph for `cp`, or nullptr when there is none.
    virtual ScaledFont* fallback(char32_t cp, bool prefer_color) = 0;
};

// Shapes the UTF-16 units of one line. `kern` is added after every character. `ranges`
// is empty or holds one caption range index (-1 for none) per unit.
ShapedLine shape_line(std::u16string_view units, ScaledFont& primary, FallbackFonts& fallbacks, double kern,
                      std::span<const int> ranges = {});

// The width of the same line, without keeping its glyphs.
double measure_line(std::u16string_view units, ScaledFont& primary, FallbackFonts& fallbacks, double kern);

}  // namespace vantrel::platform
