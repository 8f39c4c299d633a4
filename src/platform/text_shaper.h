#pragma once

// Shaping of one line of text (HarfBuzz): the line is itemized by bidirectional level,
// script and font (a base character and its marks take one font that has them all), the
// items are shaped in their direction and placed in visual order, and their glyphs are
// split into runs at item and caption range changes. Kerning stays intact across range
// boundaries because each item is shaped as a whole.

#include "platform/font_file.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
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

    // Embedding level of each unit (odd: right to left); empty when every unit of the
    // line is left to right.
    std::vector<std::uint8_t> levels;

    // Horizontal offset of unit `index` from the line origin: the advances of the
    // glyphs of every earlier unit (the line width at the end of the line).
    double offset_for_index(std::int32_t index) const;

    // The stretches [x0, x1) of the line, left to right, taken by the glyphs of the units
    // [from, to): one for a word of one direction, more where a range crosses a direction
    // change. For a left-to-right line that is offset_for_index(from) to offset_for_index(to).
    std::vector<std::pair<double, double>> extents(std::int32_t from, std::int32_t to) const;

    // True when unit `index` is laid out right to left.
    bool right_to_left(std::int32_t index) const;
};

// The bidirectional embedding levels of every UTF-16 unit of a text (the Unicode
// bidirectional algorithm), each paragraph (ended by a line feed) on its own, its base
// direction from its first strong character (left to right when it has none).
struct BidiLevels {
    std::vector<std::uint8_t> levels;  // per unit
    std::vector<std::uint8_t> base;    // per unit: the base level (0 or 1) of its paragraph
};
BidiLevels bidi_levels(std::u16string_view text);

// True when the face draws the character sequence without a missing glyph: it has every
// character (invisible joiners and selectors aside), or the precomposed forms of the
// marks it lacks.
bool covers_cluster(const FontFile& file, std::u32string_view cluster);

// Where characters that the primary face lacks are drawn from.
class FallbackFonts {
public:
    virtual ~FallbackFonts() = default;
    // A font at the line's size with a glyph for `cp`, or nullptr when there is none.
    virtual ScaledFont* fallback(char32_t cp, bool prefer_color) = 0;
    // A font at the line's size that covers a whole cluster (a base character and the
    // marks on it, covers_cluster), or nullptr when no font has them all.
    virtual ScaledFont* fallback_cluster(std::u32string_view cluster) {
        (void)cluster;
        return nullptr;
    }
};

// Shapes the UTF-16 units of one line. `kern` is added after every character. `ranges`
// is empty or holds one caption range index (-1 for none) per unit. `levels` is empty
// (all left to right) or holds the unit's bidirectional level per unit (bidi_levels),
// and `base_level` is its paragraph's: white space at the end of the line takes it.
ShapedLine shape_line(std::u16string_view units, ScaledFont& primary, FallbackFonts& fallbacks, double kern,
                      std::span<const int> ranges = {}, std::span<const std::uint8_t> levels = {},
                      std::uint8_t base_level = 0);

// The width of the same line, without keeping its glyphs.
double measure_line(std::u16string_view units, ScaledFont& primary, FallbackFonts& fallbacks, double kern,
                    std::span<const std::uint8_t> levels = {}, std::uint8_t base_level = 0);

}  // namespace vantrel::platform
