#include "platform/text_shaper.h"

#include <algorithm>
#include <memory>
#include <string>

namespace vantrel::platform {
namespace {

struct BufferDeleter {
    void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};
using Buffer = std::unique_ptr<hb_buffer_t, BufferDeleter>;

struct CodePoint {
    char32_t value;
    std::int32_t start;
    std::int32_t end;
};

std::vector<CodePoint> code_points(std::u16string_view units) {
    std::vector<CodePoint> out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size();) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            out.push_back({cp, static_cast<std::int32_t>(i), static_cast<std::int32_t>(i + 2)});
            i += 2;
        } else {
            out.push_back({u, static_cast<std::int32_t>(i), static_cast<std::int32_t>(i + 1)});
            i += 1;
        }
    }
    return out;
}

// Characters that belong to the character before them: combining marks, joiners,
// variation selectors, emoji modifiers and tags.
bool continues_previous(char32_t cp) {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || cp == 0x200C || cp == 0x200D ||
           (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x1F3FB && cp <= 0x1F3FF) || (cp >= 0xE0020 && cp <= 0xE007F) ||
           (cp >= 0xE0100 && cp <= 0xE01EF);
}

// Characters shown as emoji pictures by default.
bool emoji_presentation(char32_t cp) {
    if (cp >= 0x1F000 && cp <= 0x1FAFF) return !(cp >= 0x1F100 && cp <= 0x1F1E5);
    static constexpr char32_t singles[] = {0x231A, 0x231B, 0x23E9, 0x23EA, 0x23EB, 0x23EC, 0x23F0, 0x23F3, 0x25FD,
                                           0x25FE, 0x2614, 0x2615, 0x267F, 0x2693, 0x26A1, 0x26AA, 0x26AB, 0x26BD,
                                           0x26BE, 0x26C4, 0x26C5, 0x26CE, 0x26D4, 0x26EA, 0x26F2, 0x26F3, 0x26F5,
                                           0x26FA, 0x26FD, 0x2705, 0x270A, 0x270B, 0x2728, 0x274C, 0x274E, 0x2753,
                                           0x2754, 0x2755, 0x2757, 0x2795, 0x2796, 0x2797, 0x27B0, 0x27BF, 0x2B1B,
                                           0x2B1C, 0x2B50, 0x2B55};
    if (cp >= 0x2648 && cp <= 0x2653) return true;
    return std::find(std::begin(singles), std::end(singles), cp) != std::end(singles);
}

struct Segment {
    std::int32_t start;
    std::int32_t end;
    ScaledFont* font;
};

ScaledFont* font_for(char32_t cp, char32_t next, ScaledFont& primary, FallbackFonts& fallbacks) {
    if (cp <= 0x20 || cp == 0xA0) return &primary;
    const bool want_color = next == 0xFE0F || emoji_presentation(cp);
    const bool primary_has = primary.file().has_char(cp);
    if (primary_has && (!want_color || primary.file().color())) return &primary;
    if (ScaledFont* other = fallbacks.fallback(cp, want_color)) return other;
    return &primary;
}

std::vector<Segment> itemize(const std::vector<CodePoint>& cps, ScaledFont& primary, FallbackFonts& fallbacks) {
    std::vector<Segment> segments;
    ScaledFont* previous = nullptr;
    bool joined = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i].value;
        const char32_t next = i + 1 < cps.size() ? cps[i + 1].value : 0;
        ScaledFont* font = nullptr;
        if (previous != nullptr && (joined || continues_previous(cp))) {
            font = previous;
        } else {
            font = font_for(cp, next, primary, fallbacks);
        }
        joined = cp == 0x200D;
        if (!segments.empty() && segments.back().font == font) {
            segments.back().end = cps[i].end;
        } else {
            segments.push_back({cps[i].start, cps[i].end, font});
        }
        previous = font;
    }
    return segments;
}

struct Shaped {
    std::vector<ShapedGlyph> glyphs;
    std::vector<std::size_t> segment_of;  // segment index per glyph
    std::vector<Segment> segments;
    double width = 0;
};

Shaped shape(std::u16string_view units, ScaledFont& primary, FallbackFonts& fallbacks, double kern) {
    Shaped out;
    if (units.empty()) return out;
    // Tabs, carriage returns and other controls take the place of a space.
    std::u16string text(units);
    for (char16_t& u : text) {
        if (u < 0x20) u = 0x20;
    }
    out.segments = itemize(code_points(text), primary, fallbacks);
    Buffer buffer(hb_buffer_create());
    double pen = 0;
    for (std::size_t s = 0; s < out.segments.size(); ++s) {
        const Segment& segment = out.segments[s];
        hb_buffer_clear_contents(buffer.get());
        hb_buffer_add_utf16(buffer.get(), reinterpret_cast<const std::uint16_t*>(text.data()), static_cast<int>(text.size()),
                            static_cast<unsigned>(segment.start), segment.end - segment.start);
        hb_buffer_guess_segment_properties(buffer.get());
        hb_shape(segment.font->hb_font(), buffer.get(), nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer.get(), &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
        for (unsigned g = 0; g < count; ++g) {
            ShapedGlyph glyph;
            glyph.id = info[g].codepoint;
            glyph.cluster = info[g].cluster;
            glyph.x = pen + pos[g].x_offset / kShapeScale;
            glyph.y = pos[g].y_offset / kShapeScale;
            glyph.advance = pos[g].x_advance / kShapeScale;
            // The extra spacing follows each character: the last glyph of each cluster.
            if (kern != 0 && (g + 1 == count || info[g + 1].cluster != info[g].cluster)) glyph.advance += kern;
            pen += glyph.advance;
            out.glyphs.push_back(glyph);
            out.segment_of.push_back(s);
        }
    }
    out.width = pen;
    return out;
}

}  // namespace

double ShapedLine::offset_for_index(std::int32_t index) const {
    double offset = 0;
    for (const GlyphRun& run : runs) {
        for (const ShapedGlyph& glyph : run.glyphs) {
            if (static_cast<std::int32_t>(glyph.cluster) < index) offset += glyph.advance;
        }
    }
    return offset;
}

ShapedLine shape_line(std::u16string_view units, ScaledFont& primary, FallbackFonts& fallbacks, double kern,
                      std::span<const int> ranges) {
    Shaped shaped = shape(units, primary, fallbacks, kern);
    ShapedLine line;
    line.width = shaped.width;
    for (const Segment& segment : shaped.segments) {
        line.ascent = std::max(line.ascent, segment.font->ascent());
        line.descent = std::max(line.descent, segment.font->descent());
        line.leading = std::max(line.leading, segment.font->leading());
    }
    const auto range_of = [&](std::uint32_t cluster) {
        return cluster < ranges.size() ? ranges[cluster] : -1;
    };
    for (std::size_t g = 0; g < shaped.glyphs.size(); ++g) {
        const ShapedGlyph& glyph = shaped.glyphs[g];
        const Segment& segment = shaped.segments[shaped.segment_of[g]];
        const int range = range_of(glyph.cluster);
        const bool same_run = !line.runs.empty() && g > 0 && shaped.segment_of[g - 1] == shaped.segment_of[g] &&
                              line.runs.back().range == range;
        if (!same_run) {
            GlyphRun run;
            run.font = segment.font;
            run.range = range;
            run.start = static_cast<std::int32_t>(glyph.cluster);
            run.end = static_cast<std::int32_t>(glyph.cluster);
            line.runs.push_back(std::move(run));
        }
        GlyphRun& run = line.runs.back();
        run.glyphs.push_back(glyph);
        run.start = std::min(run.start, static_cast<std::int32_t>(glyph.cluster));
        run.end = std::max(run.end, static_cast<std::int32_t>(glyph.cluster));
    }
    // Pen positions: each run spans from the pen before its first glyph to the pen after its last.
    double pen = 0;
    for (GlyphRun& run : line.runs) {
        run.x0 = pen;
        for (const ShapedGlyph& glyph : run.glyphs) pen += glyph.advance;
        run.x1 = pen;
    }
    // A run's end is the start of the next unit not in it: the next cluster in the segment.
    for (std::size_t r = 0; r < line.runs.size(); ++r) {
        GlyphRun& run = line.runs[r];
        std::int32_t end = static_cast<std::int32_t>(units.size());
        for (const GlyphRun& other : line.runs) {
            if (other.start > run.end && other.start < end) end = other.start;
        }
        run.end = end;
    }
    return line;
}

double measure_line(std::u16string_view units, ScaledFont& primary, FallbackFonts& fallbacks, double kern) {
    return shape(units, primary, fallbacks, kern).width;
}

}  // namespace vantrel::platform
