/*
 * Turns a text, its style and a caption state into a straight-alpha image, and keeps recent
 * results in a cache. A render builds a query from its inputs and looks for a matching entry; on a
 * miss it chooses a face, lays the lines out and runs the drawing passes over one shared surface,
 * whose pixels are then copied into the image. Layout has to come first, since it sets the surface
 * size and the positions that the passes read. The fonts, canvases and cache are shared between
 * renders, so one mutex is held from the lookup to the insertion.
 */
#include "text/text_renderer.h"

#include "core/errors.h"
#include "core/image.h"
#include "core/utf.h"
#include "motion/caption_animation.h"
#include "platform/canvas.h"
#include "platform/font_file.h"
#include "platform/text_shaper.h"
#include "text/color_string.h"
#include "text/custom_fonts.h"
#include "text/font_cache.h"
#include "text/font_choice.h"
#include "text/raster_effects.h"
#include "text/text_layout.h"
#include "timeline/text_style.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>

namespace vantrel {

using nlohmann::json;

namespace {

constexpr std::size_t kCacheEntries = 32;
// The byte limit often bites before the entry limit: a 1920 x 1080 RGBA image takes 8294400 bytes,
// so four fit and a fifth does not.
constexpr std::uint64_t kCacheBytes = 33554432;  // 32 MiB
// Counted in UTF-16 units, so a character outside the basic plane uses two. The limit also keeps
// text offsets well inside the 32-bit integers of LineSpan.
constexpr std::size_t kMaxUnits = 262144;
constexpr std::size_t kMaxLines = 2048;
// The drawing library's largest surface side. A canvas side beyond it (only 4 x 8192)
// is drawn on a surface this large; the image keeps the canvas size, and the pixels past
// the surface stay transparent.
constexpr int kMaxSurfaceSide = 32767;
// Canvases larger than this are not kept between renders.
constexpr std::size_t kKeptCanvasBytes = 67108864;

// NaN fails both comparisons and comes back unchanged, so callers that need a number in range must
// test for it first.
double clamp_to(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A canvas side: trunc(v) within [lo, hi]; a length that is not a number (from infinite
// spacing or padding) takes the lower bound.
int canvas_side(double v, int lo, double hi) {
    // This has to come before the cast, because converting NaN to int is undefined. Infinity needs
    // no such test, as the clamp brings it to a bound.
    if (std::isnan(v)) return lo;
    return static_cast<int>(std::trunc(clamp_to(v, lo, hi)));
}

double round_half_away(double v) { return std::round(v); }

// A shaped line with its place in the canvas. start and length count units of the whole text,
// while the shaped line's own offsets begin at 0, so whole-text positions must have start
// subtracted before they are looked up in it. x is the left edge, and baseline and centre are
// measured down from the canvas top.
struct TextLine {
    platform::ShapedLine line;
    std::int32_t start = 0;
    std::int32_t length = 0;
    bool blank = true;
    float x = 0;
    float baseline = 0;
    float centre = 0;
};

platform::DrawColor draw_color(const Rgba& c, double alpha) { return {c.r, c.g, c.b, c.a * alpha}; }

// A laid-out text: its lines placed in the canvas, and the lengths the passes draw with.
struct Layout {
    // The constructor keeps references, so the text, style, area and sample must outlive the
    // layout. raster then sets size, advance, padding, kern and stroke, and lay_out fills in the
    // rest from them.
    Layout(const std::string& t, const TextStyle& s, const TextArea& a, const CaptionSample& c)
        : text(t), style(s), area(a), sample(c) {}
    const std::string& text;
    const TextStyle& style;
    const TextArea& area;
    const CaptionSample& sample;
    double size = 0;     // font size in pixels
    double advance = 0;  // line slot height
    double padding = 0;  // background padding in pixels
    double kern = 0;     // extra advance after every character
    double stroke = 0;   // outline width in pixels
    std::vector<TextLine> lines;
    int canvas_w = 0;
    int canvas_h = 0;
    int surface_w = 0;  // the drawn part of the canvas (the surface side limit)
    int surface_h = 0;
};

// Breaks the text into lines, shapes them in visual order and places them in the canvas.
void lay_out(Layout& layout, int width, int height, platform::ScaledFont& font, platform::FallbackFonts& fallbacks,
             double b) {
    const TextStyle& style = layout.style;
    const CaptionSample& sample = layout.sample;
    const double kern = layout.kern;
    // Text and lines.
    const std::u16string units = utf8_to_utf16(layout.text);
    if (units.size() > kMaxUnits) throw EngineError("Native text exceeds the character limit");
    const std::u16string_view all(units);
    // Maps each unit to the index of its caption range, with -1 for none. Where ranges overlap,
    // the later one overwrites the earlier.
    std::vector<int> range_of(units.size(), -1);
    for (std::size_t i = 0; i < sample.ranges.size(); ++i) {
        // Ranges may reach outside the text, so both ends are clamped: from -2 to 5 in a text of
        // three units marks units 0 to 2. A range that ends before it starts marks nothing.
        const auto from = std::max<std::int64_t>(sample.ranges[i].from, 0);
        const auto to = std::min<std::int64_t>(sample.ranges[i].to, static_cast<std::int64_t>(units.size()));
        for (std::int64_t u = from; u < to; ++u) range_of[static_cast<std::size_t>(u)] = static_cast<int>(i);
    }
    // Directions: each paragraph's levels; lines are broken in logical order and each line
    // is then laid out in visual order.
    const platform::BidiLevels bidi = platform::bidi_levels(all);
    const std::span<const std::uint8_t> levels(bidi.levels);
    // The bounds check matters for an empty last line, which starts at the very end of the text:
    // in "a\n" it starts at index 2. Past the stored levels the base level is 0.
    const auto base_level = [&](std::int32_t start) {
        return static_cast<std::size_t>(start) < bidi.base.size() ? bidi.base[static_cast<std::size_t>(start)] : 0;
    };
    // The wrap width is a fraction of the output width, so 0.8 at 1920 pixels wraps at 1536. An
    // empty value turns wrapping off.
    std::optional<double> wrap_px;
    if (layout.area.wrap_width) wrap_px = *layout.area.wrap_width * width;
    // Measures with the same font, fallbacks, spacing and levels that shape_line gets below, so
    // the width a line was broken by belongs to the text that is drawn.
    const auto measure = [&](std::int32_t start, std::int32_t length) {
        return platform::measure_line(all.substr(start, length), font, fallbacks, kern, levels.subspan(start, length),
                                      base_level(start));
    };
    const std::vector<LineSpan> spans = break_lines(all, wrap_px, measure, kMaxLines);
    // break_lines stops one line past the limit, so 2049 spans stand for any larger number.
    if (spans.size() > kMaxLines) throw EngineError("Native text exceeds 2048 lines");
    std::vector<TextLine>& lines = layout.lines;
    lines.reserve(spans.size());
    // Starting at 1 keeps the block width positive for a text whose lines all measure 0.
    double max_width = 1;
    for (const LineSpan& span : spans) {
        TextLine line;
        line.start = span.start;
        line.length = span.length;
        // A blank line is still shaped and keeps its slot in the block; the flag just spares it a
        // background box.
        line.blank = is_blank(all.substr(span.start, span.length));
        line.line = platform::shape_line(all.substr(span.start, span.length), font, fallbacks, kern,
                                         std::span<const int>(range_of).subspan(span.start, span.length),
                                         levels.subspan(span.start, span.length), base_level(span.start));
        max_width = std::max(max_width, line.line.width);
        lines.push_back(std::move(line));
    }

    // Canvas and positions.
    const double size = layout.size;
    const double advance = layout.advance;
    // Room on each side of the block for what is drawn beyond the glyphs. Padding counts only with
    // a background, since that is the one pass that draws it.
    double margin = (style.background ? layout.padding : 0) + 1.5 * layout.stroke;
    if (style.shadow) {
        // The larger of the two offsets serves both axes, each capped at 8 font sizes. At size 40
        // with offsets 0.1 and 0.05 and a blur of 0.2, the shadow adds (0.1 + 0.1) x 40 = 8
        // pixels.
        margin += (std::max(std::min(std::fabs(style.shadow_dx), 8.0), std::min(std::fabs(style.shadow_dy), 8.0)) +
                   0.5 * style.shadow_blur) *
                  size;
    }
    const double n = static_cast<double>(lines.size());
    const double block_height = std::max(advance * n, advance) + 2 * margin;
    // Dividing by the safe fraction makes the canvas large enough for the block to fit in its safe
    // part: 1000 pixels at 0.8 need a canvas of 1250. The canvas is not smaller than the output
    // and at most four times its size on each side.
    layout.canvas_w = canvas_side((max_width + 2 * margin) / layout.area.safe_width, width, 4.0 * width);
    layout.canvas_h = canvas_side(block_height / layout.area.safe_height, height, 4.0 * height);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        TextLine& line = lines[i];
        // Slots are spread evenly around the canvas middle. Three lines with an advance of 50 on a
        // canvas 1080 high have their centres at 490, 540 and 590.
        line.centre = static_cast<float>(layout.canvas_h / 2.0 + advance * (static_cast<double>(i) - (n - 1) / 2));
        line.baseline = static_cast<float>(line.centre + b);
        // All alignments work inside a centred block as wide as the widest line. On a canvas of
        // 1000 with a block of 600, a line of 400 starts at 200 for left, 400 for right and 300
        // for centre.
        if (style.align == TextAlign::left) {
            line.x = static_cast<float>((layout.canvas_w - max_width) / 2);
        } else if (style.align == TextAlign::right) {
            line.x = static_cast<float>((layout.canvas_w + max_width) / 2 - line.line.width);
        } else {
            line.x = static_cast<float>((layout.canvas_w - line.line.width) / 2);
        }
    }
    layout.surface_w = std::min(layout.canvas_w, kMaxSurfaceSide);
    layout.surface_h = std::min(layout.canvas_h, kMaxSurfaceSide);
}

// Run colours and alphas: a caption range's where the run has one, else the clip's colour
// and the sample's opacity. Colours are parsed the first time a run needs them.
class RunPaint {
public:
    // The slots for range colours are allocated once and not resized later, so references returned
    // by color() stay valid as long as this object.
    explicit RunPaint(const Layout& layout) : layout_(layout), range_colors_(layout.sample.ranges.size()) {}

    // A run's range opacity replaces the sample's opacity; the two are not multiplied.
    double alpha(const platform::GlyphRun& run) const {
        const CaptionSample& sample = layout_.sample;
        return run.range >= 0 ? sample.ranges[static_cast<std::size_t>(run.range)].opacity : sample.opacity;
    }

    const Rgba& color(const platform::GlyphRun& run) {
        if (run.range >= 0) {
            const CaptionRange& range = layout_.sample.ranges[static_cast<std::size_t>(run.range)];
            // A range can set an opacity without a colour; its runs then fall through to the
            // clip's colour.
            if (!range.color.empty()) {
                auto& parsed = range_colors_[static_cast<std::size_t>(run.range)];
                if (!parsed) parsed = parse_color(range.color, 1.0f);
                return *parsed;
            }
        }
        if (!text_color_) text_color_ = parse_color(layout_.style.color, 1.0f);
        return *text_color_;
    }

private:
    const Layout& layout_;
    std::optional<Rgba> text_color_;
    std::vector<std::optional<Rgba>> range_colors_;
};

// The glyph runs (and underlines) in their colours, or all in opaque white for the shadow mask.
void text_pass(const Layout& layout, RunPaint& paint, platform::Canvas& target, bool white) {
    // The spacing follows each character, so shifting the glyphs by half of it leaves equal space
    // on both sides: a kern of 4 moves them 2 pixels.
    const double glyph_dx = layout.kern / 2;
    for (const TextLine& line : layout.lines) {
        for (const platform::GlyphRun& run : line.line.runs) {
            const double alpha = paint.alpha(run);
            // Written as a negation so that a NaN alpha is skipped as well as zero and negative
            // ones.
            if (!(alpha > 0)) continue;
            // The white pass still uses the run's alpha, so a faded run casts an equally faded
            // shadow. It does not ask for the run's colour, which is then not parsed for the mask.
            const Rgba color = white ? Rgba{1, 1, 1, 1} : paint.color(run);
            const platform::DrawColor fill = draw_color(color, alpha);
            target.draw_glyphs(run, line.x + glyph_dx, line.baseline, fill);
            if (layout.style.underline) {
                const platform::ScaledFont& f = *run.font;
                // Positions are relative to the baseline with up as positive, hence the
                // subtraction below. Without font values, size 40 gives position -4 and thickness
                // 2.4, so a baseline at 100 puts the underline's centre at 104.
                const double position = f.has_underline() ? f.underline_position() : -0.1 * layout.size;
                const double thickness = f.has_underline() ? std::max(f.underline_thickness(), 1.0) : 0.06 * layout.size;
                const double centre = line.baseline - position;
                // The underline covers the run from x0 to x1 and is not shifted by glyph_dx as the
                // glyphs are.
                target.fill_rect(line.x + run.x0, centre - thickness / 2, run.x1 - run.x0, thickness, fill);
            }
        }
    }
}

// Pass 1: the text in opaque white on the alpha canvas, read back as a float mask and blurred.
FloatMask shadow_mask_pass(const Layout& layout, RunPaint& paint, platform::Canvas& alpha) {
    FloatMask shadow_mask;
    // The radius is cut to whole pixels: a blur of 0.2 at size 41 gives 4.1 and so 4. A radius of
    // 0 makes box_blur return at once and leaves a hard shadow.
    const int blur_radius = std::min(static_cast<int>(std::trunc(layout.style.shadow_blur * layout.size * 0.5)), 512);
    text_pass(layout, paint, alpha, true);
    // The blur spreads at most 3r around what was drawn; beyond that the mask stays 0.
    platform::PixelRect drawn = alpha.dirty();
    if (!drawn.empty()) {
        const int spread = 3 * std::max(blur_radius, 0);
        platform::PixelRect area{drawn.left - spread, drawn.top - spread, drawn.right + spread, drawn.bottom + spread};
        // Cutting the area at the surface edge keeps the reads below inside the canvas. It also
        // meets box_blur's condition, which asks for the full spread only where the canvas has
        // pixels.
        area = area.clipped(layout.surface_w, layout.surface_h);
        shadow_mask.left = area.left;
        shadow_mask.top = area.top;
        shadow_mask.width = area.right - area.left;
        shadow_mask.height = area.bottom - area.top;
        shadow_mask.values.assign(static_cast<std::size_t>(shadow_mask.width) * shadow_mask.height, 0.0f);
        const std::uint8_t* pixels = alpha.begin_pixels();
        const int stride = alpha.stride();
        for (int y = 0; y < shadow_mask.height; ++y) {
            // The alpha canvas holds one byte per pixel, so left is added without a factor of
            // four.
            const std::uint8_t* src = pixels + static_cast<std::size_t>(y + area.top) * stride + area.left;
            float* dst = shadow_mask.values.data() + static_cast<std::size_t>(y) * shadow_mask.width;
            for (int x = 0; x < shadow_mask.width; ++x) dst[x] = static_cast<float>(src[x] / 255.0);
        }
        // The pixels were only read, so the rectangle handed back is empty.
        alpha.end_pixels({});
        box_blur(shadow_mask, blur_radius);
    }
    // Checked once after all the drawing, and also when nothing was drawn, so a failed canvas is
    // not mistaken for an empty shadow.
    if (!alpha.ok()) throw EngineError("Native text: glyph scratch context could not be created");
    return shadow_mask;
}

// Pass 2: background boxes behind the lines that show something.
void background_pass(const Layout& layout, platform::Canvas& surface) {
    const TextStyle& style = layout.style;
    const Rgba color = parse_color(style.background_color, static_cast<float>(style.background_opacity));
    for (const TextLine& line : layout.lines) {
        if (line.blank) continue;
        // Padding widens the box at the sides only. Its height is the line advance, which already
        // includes padding when there is a background, so the boxes of neighbouring lines meet
        // without a gap.
        const double left = line.x - layout.padding;
        const double box_width = line.line.width + 2 * layout.padding;
        // The radius is held to half the shorter side. With size 40, a radius of 1 and a box 300 x
        // 50, the wanted 40 becomes 25.
        const double radius =
            std::max(0.0, std::min(layout.size * style.background_radius, std::min(layout.advance, box_width) / 2));
        surface.fill_rounded_rect(left, line.centre - layout.advance / 2, box_width, layout.advance, radius,
                                  draw_color(color, 1));
    }
}

// Pass 3: caption boxes, highlight bars and word underlines.
void caption_box_pass(const Layout& layout, platform::Canvas& surface) {
    const double size = layout.size;
    for (const CaptionBox& box : layout.sample.boxes) {
        const Rgba color = parse_color(box.color, 1.0f);
        for (const TextLine& line : layout.lines) {
            // A box that crosses a line break is drawn once on each line it touches. Box units 3
            // to 10 over lines {0, 5} and {6, 6} give 3 to 5 and 6 to 10, and lines outside the
            // box are skipped.
            const std::int32_t from = std::max(box.from, line.start);
            const std::int32_t to = std::min(box.to, line.start + line.length);
            if (from >= to) continue;
            // A left-to-right line: one stretch between the offsets of the range's ends. With
            // right-to-left text, the stretches its glyphs take, and an underline that grows
            // from the right end of a right-to-left word.
            std::vector<std::pair<double, double>> stretches;
            // Empty levels mark a line that is all left to right, where two offsets are enough.
            if (line.line.levels.empty()) {
                stretches.emplace_back(line.line.offset_for_index(from - line.start),
                                       line.line.offset_for_index(to - line.start));
            } else {
                stretches = line.line.extents(from - line.start, to - line.start);
            }
            // Direction is taken from the first covered unit and used for all stretches of this
            // line.
            const bool from_right = line.line.right_to_left(from - line.start);
            const double below = line.line.descent + line.line.leading;
            for (const auto& [x0, x1] : stretches) {
                if (box.style == "underline") {
                    const double h = std::max(0.07 * size, 2.0);
                    // Progress scales the width of each stretch. For 10 to 110 at 0.25, the bar
                    // covers 10 to 35, or 85 to 110 when it grows from the right.
                    const double w = (x1 - x0) * box.progress;
                    surface.fill_rect(line.x + (from_right ? x1 - w : x0), line.baseline + below - h, w, h,
                                      draw_color(color, 1));
                } else {
                    // Any style other than "underline" becomes a bar around the text, widened by e
                    // on all four sides. It does not use progress, so it appears at full width.
                    const double e = 0.12 * size;
                    const double top = line.baseline - line.line.ascent - e;
                    surface.fill_rounded_rect(line.x + x0 - e, top, x1 - x0 + 2 * e, line.baseline + below + e - top,
                                              0.18 * size, draw_color(color, 1));
                }
            }
        }
    }
}

// Pass 4: outlines (colour glyph fonts have none).
void stroke_pass(const Layout& layout, const RunPaint& paint, platform::Canvas& surface) {
    const Rgba color = parse_color(layout.style.stroke_color, 1.0f);
    const double glyph_dx = layout.kern / 2;
    for (const TextLine& line : layout.lines) {
        for (const platform::GlyphRun& run : line.line.runs) {
            const double alpha = paint.alpha(run);
            if (!(alpha > 0) || run.font->file().color()) continue;
            // A stroke is centred on the glyph outline, so twice the wanted width leaves that
            // width outside. The inner half lies under the text drawn in pass 6.
            surface.stroke_glyphs(run, line.x + glyph_dx, line.baseline, 2 * layout.stroke, draw_color(color, alpha));
        }
    }
}

// Pass 5: the blurred mask, offset, composited in the shadow colour.
void shadow_composite_pass(const Layout& layout, const FloatMask& shadow_mask, const Rgba& color,
                           platform::Canvas& surface) {
    // Offsets become whole pixels, so each canvas pixel takes a single mask value without
    // interpolation. 2.4 pixels become 2 and -2.5 become -3.
    const int ox = static_cast<int>(round_half_away(layout.style.shadow_dx * layout.size));
    const int oy = static_cast<int>(round_half_away(layout.style.shadow_dy * layout.size));
    int touched[4] = {0, 0, 0, 0};
    std::uint8_t* pixels = surface.begin_pixels();
    composite_shadow(pixels, layout.surface_w, layout.surface_h, surface.stride(), shadow_mask, ox, oy, color.r, color.g,
                     color.b, color.a, touched);
    // Unlike the mask pass, this one wrote pixels, so it hands the surface the rectangle it
    // visited.
    surface.end_pixels({touched[0], touched[1], touched[2], touched[3]});
}

// Pass 7: straight-alpha output with tight bounds.
std::shared_ptr<Image> output_pass(const Layout& layout, platform::Canvas& surface) {
    // The image takes the canvas size, which can exceed the surface; what lies past the surface is
    // not written here.
    auto image = std::make_shared<Image>(layout.canvas_w, layout.canvas_h);
    // Limiting the conversion to the drawn area saves a walk over the empty rest of a large
    // canvas.
    const platform::PixelRect area = surface.dirty().clipped(layout.surface_w, layout.surface_h);
    const std::uint8_t* pixels = surface.begin_pixels();
    if (area.empty()) {
        // The same empty form that unpremultiply_into leaves when no pixel has alpha.
        image->bounds = {layout.canvas_w, layout.canvas_h, 0, 0};
    } else {
        unpremultiply_into(pixels, surface.stride(), area.left, area.top, area.right, area.bottom, *image);
    }
    image->opaque = false;
    return image;
}

// The result depends on the order of the parts, so the same values in another order normally give
// another hash. Additions to the key must be combined at a fixed place.
void combine(std::size_t& seed, std::size_t part) { seed ^= part + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

// Numbers of the caption state as their printed form tells them apart: by value, with the
// sign of zero, and every value that is not finite alike (printed as null).
bool same_number(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return !std::isfinite(a) && !std::isfinite(b);
    return a == b && std::signbit(a) == std::signbit(b);
}
// Must agree with same_number: values it calls equal have to hash alike. Hence one hash for all
// values that are not finite, while the bit pattern keeps 0 and -0 apart.
std::size_t number_hash(double v) {
    return std::isfinite(v) ? std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(v)) : 0;
}
bool same_ranges(const std::vector<CaptionRange>& a, const std::vector<CaptionRange>& b) {
    // Passing both end iterators makes lists of different length unequal instead of reading past
    // the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CaptionRange& x, const CaptionRange& y) {
        return x.from == y.from && x.to == y.to && x.color == y.color && same_number(x.opacity, y.opacity);
    });
}
bool same_boxes(const std::vector<CaptionBox>& a, const std::vector<CaptionBox>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CaptionBox& x, const CaptionBox& y) {
        return x.from == y.from && x.to == y.to && x.color == y.color && x.style == y.style &&
               same_number(x.progress, y.progress);
    });
}

// What a cached raster was made from, told apart as when the key was the text object itself
// (with the caption's area and replacement text set on it), the output size and the caption
// state: the object's members other than its text and area (by their hash, and by the style
// read from them), its text, its area, and the caption state (nothing of it when inactive).
struct RasterKey {
    // key() fills these members by position, so their order here and in its initializer have to
    // change together.
    int width = 0;
    int height = 0;
    std::size_t others_hash = 0;
    TextStyle style;
    bool has_text = false;
    std::string text;
    GivenNumber area[3];
    CaptionSample caption;  // without motion
    std::size_t hash = 0;
};

// The key of one render, referring to its inputs; copied into a RasterKey only when cached.
struct RasterQuery {
    int width;
    int height;
    const TextParams& params;
    const TextStyle& style;
    bool has_text;
    const std::string& text;
    GivenNumber area[3];
    const CaptionSample& sample;
    std::size_t hash;

    RasterQuery(int w, int h, const TextParams& p, const TextStyle& drawn_style, const std::string& drawn_text,
                const TextArea* caption_area, const CaptionSample& s)
        : width(w),
          height(h),
          params(p),
          style(drawn_style),
          has_text(p.has_text || s.replace),
          text(drawn_text),
          sample(s),
          hash(p.others_hash) {
        if (caption_area) {
            // Without a wrap width, area[0] keeps its default value, which is compared like any
            // other.
            if (caption_area->wrap_width) area[0] = GivenNumber::of(*caption_area->wrap_width);
            area[1] = GivenNumber::of(caption_area->safe_width);
            area[2] = GivenNumber::of(caption_area->safe_height);
        } else {
            for (int k = 0; k < 3; ++k) area[k] = p.given_area[k];
        }
        // The text's stored hash is reused unless a caption replaces the text, in which case the
        // replacement is hashed here.
        combine(hash, s.replace ? std::hash<std::string>{}(text) : p.text_hash);
        // Packs both sides into one 64-bit value. The casts through 32 bits unsigned stop a
        // negative number from spreading its sign over the other half, which matters for the
        // caption offsets packed the same way below.
        combine(hash, static_cast<std::size_t>(static_cast<std::uint32_t>(width)) << 32 |
                          static_cast<std::uint32_t>(height));
        for (const GivenNumber& n : area) combine(hash, n.hash());
        // An inactive sample adds nothing, so its leftover ranges or boxes can't split equal
        // renders. matches() leaves them out in the same case, and the two must stay in step.
        if (!sample.active) return;
        combine(hash, sample.replace);
        combine(hash, number_hash(sample.opacity));
        const std::hash<std::string> string_hash;
        combine(hash, string_hash(sample.text));
        for (const CaptionRange& r : sample.ranges) {
            combine(hash, static_cast<std::size_t>(static_cast<std::uint32_t>(r.from)) << 32 |
                              static_cast<std::uint32_t>(r.to));
            combine(hash, string_hash(r.color));
            combine(hash, number_hash(r.opacity));
        }
        for (const CaptionBox& b : sample.boxes) {
            combine(hash, static_cast<std::size_t>(static_cast<std::uint32_t>(b.from)) << 32 |
                              static_cast<std::uint32_t>(b.to));
            combine(hash, string_hash(b.color));
            combine(hash, string_hash(b.style));
            combine(hash, number_hash(b.progress));
        }
    }

    bool matches(const RasterKey& k) const {
        // The hash turns most entries away cheaply, but equal hashes don't prove equal inputs, so
        // the members are compared as well. A new input that affects the pixels must be added
        // here, to the hash and to key().
        if (k.hash != hash || k.width != width || k.height != height || k.others_hash != params.others_hash ||
            k.has_text != has_text || k.text != text) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            if (!(k.area[i] == area[i])) return false;
        }
        if (k.caption.active != sample.active) return false;
        if (sample.active &&
            (k.caption.replace != sample.replace || !same_number(k.caption.opacity, sample.opacity) ||
             k.caption.text != sample.text || !same_ranges(k.caption.ranges, sample.ranges) ||
             !same_boxes(k.caption.boxes, sample.boxes))) {
            return false;
        }
        return k.style == style;
    }

    RasterKey key() const {
        RasterKey k{width, height, params.others_hash, style, has_text, text, {area[0], area[1], area[2]}, {}, hash};
        if (sample.active) {
            // Copies the caption and then resets its motion, which matches() does not compare, so
            // samples that differ only in motion share one raster.
            k.caption = sample;
            k.caption.motion = MotionSample{};
        }
        return k;
    }
};

}  // namespace

struct TextRenderer::Impl {
    struct CacheEntry {
        RasterKey key;
        // Shared with the callers that received it, so dropping an entry leaves their images
        // alive.
        std::shared_ptr<const Image> image;
    };

    // render() and bytes() hold this while they use the members below, which have no locking of
    // their own here.
    std::mutex mutex;
    FontCache fonts;
    std::list<CacheEntry> cache;  // most recently used first
    // Both totals are kept by hand and must change with each insertion into or removal from the
    // list.
    std::size_t cache_count = 0;
    std::uint64_t cache_bytes = 0;
    // Both canvases are kept between renders so that one of the same size can be reused.
    std::unique_ptr<platform::Canvas> canvas;
    std::unique_ptr<platform::Canvas> mask;

    platform::Canvas& canvas_of(std::unique_ptr<platform::Canvas>& slot, int width, int height,
                                platform::Canvas::Format format, const char* failure) {
        // A canvas is reused only at exactly the wanted size. The old one is released before the
        // new one is created, so the two don't take memory at the same time.
        if (slot && (slot->width() != width || slot->height() != height)) slot.reset();
        if (!slot) {
            slot = platform::Canvas::create(width, height, format);
            if (!slot) throw EngineError(failure);
        } else {
            // Just the area drawn last time is wiped, which is enough to make the canvas blank and
            // costs little after a small text.
            slot->clear(slot->dirty());
        }
        return *slot;
    }

    std::shared_ptr<const Image> raster(const std::string& text, const TextStyle& style, const TextArea& area,
                                        const CaptionSample& sample, int width, int height);
    std::shared_ptr<const Image> draw(const std::string& text, const TextStyle& style, const TextArea& area,
                                      const CaptionSample& sample, int width, int height) {
        try {
            return raster(text, style, area, sample, width, height);
        } catch (...) {
            // A failed drawing context stays failed: start the next render with new ones.
            if (canvas && !canvas->ok()) canvas.reset();
            if (mask && !mask->ok()) mask.reset();
            throw;
        }
    }
};

std::shared_ptr<const Image> TextRenderer::Impl::raster(const std::string& text, const TextStyle& style,
                                                        const TextArea& area, const CaptionSample& sample, int width,
                                                        int height) {
    // Runs before this render fetches a font, so nothing it drops can be in use below.
    fonts.trim_sizes();

    // Font size in pixels.
    const double size = std::max(style.font_size * height, 8.0);
    if (!std::isfinite(size) || size > kMaxFontSize * height) throw EngineError("Invalid native text font size");

    // Face.
    const FontFaces& faces = fonts.family_faces(style.family);
    const int chosen = choose_face(faces.faces, style.bold, style.italic);
    if (chosen < 0) throw EngineError("Native text: no usable font face");
    platform::FontFile* file = fonts.file_for(faces.faces[static_cast<std::size_t>(chosen)]);
    if (file == nullptr) throw EngineError("Native text: font could not be created");
    platform::ScaledFont& font = *fonts.scaled_font(file, size);
    FontCache::Fallbacks fallbacks(fonts, size, faces.faces[static_cast<std::size_t>(chosen)].family);

    // Vertical metrics: the baseline lies b below the centre of a line slot.
    const platform::FaceMetrics& metrics = file->metrics();
    double ascender = metrics.ascender;
    double descender = metrics.descender;
    // The typographic metrics are used only when their signs make sense. Their descender is zero
    // or negative, so it is negated to match the positive form of the other one.
    if (metrics.has_typo && metrics.typo_ascender >= 1 && metrics.typo_descender <= 0) {
        ascender = metrics.typo_ascender;
        descender = -metrics.typo_descender;
    }
    const double ratio = ascender + descender > 0 ? ascender / (ascender + descender) : 0.8;
    // This is the ascent's share of the size minus half the size, both rounded to 1/64 pixel. Size
    // 40 with a ratio of 0.8 gives 32 - 20 = 12 pixels. The ratio is 0.8 when the metrics don't
    // add up to a positive height.
    const double b = round_half_away(ratio * size * 64) / 64 - round_half_away(size * 64) / 128;

    // Derived lengths.
    Layout layout(text, style, area, sample);
    // With a background, the padding sets the line advance and line_height is ignored: a padding
    // of 0.5 gives a factor of 1.7, or 68 pixels at size 40.
    const double line_factor = style.background ? 1 + 1.4 * style.background_padding : style.line_height;
    layout.size = size;
    layout.advance = size * line_factor;
    layout.padding = size * style.background_padding;
    layout.kern = size * style.letter_spacing;
    layout.stroke = size * style.stroke_width;
    // Needs the lengths set above, and must come before the canvases are requested, as it works
    // out their size.
    lay_out(layout, width, height, font, fallbacks, b);

    RunPaint paint(layout);
    platform::Canvas& surface = canvas_of(canvas, layout.surface_w, layout.surface_h,
                                          platform::Canvas::Format::premultiplied_rgba,
                                          "Native text: bitmap context could not be created");
    FloatMask shadow_mask;
    if (style.shadow) {
        platform::Canvas& alpha = canvas_of(mask, layout.surface_w, layout.surface_h, platform::Canvas::Format::alpha,
                                            "Native text: glyph scratch context could not be created");
        shadow_mask = shadow_mask_pass(layout, paint, alpha);
        // The mask is already copied into floats, so a large canvas can go at once. At one byte
        // per pixel, the limit is a canvas of 8192 x 8192.
        if (mask->width() * static_cast<std::size_t>(mask->height()) > kKeptCanvasBytes) mask.reset();
    }
    // From here each pass paints over the earlier ones: boxes cover backgrounds, the shadow falls
    // on boxes and outlines, and the text comes last. Changing the order changes the picture.
    if (style.background) background_pass(layout, surface);
    caption_box_pass(layout, surface);
    if (layout.stroke > 0) stroke_pass(layout, paint, surface);
    const Rgba shadow_color = style.shadow ? parse_color(style.shadow_color, 1.0f) : Rgba{};
    // The mask is empty when no glyph was drawn, for example with all runs at zero opacity, and
    // there is then nothing to composite.
    if (style.shadow && !shadow_mask.values.empty()) shadow_composite_pass(layout, shadow_mask, shadow_color, surface);
    // Pass 6: the text.
    text_pass(layout, paint, surface, false);
    // Failures during drawing show up in this one check, made before the pixels are read, so a
    // failed surface yields an error and not a partial image.
    if (!surface.ok()) throw EngineError("Native text: bitmap context could not be created");

    std::shared_ptr<Image> image = output_pass(layout, surface);
    // The image has its own pixels, so the canvas can be dropped. At four bytes per pixel, 4096 x
    // 4096 is exactly at the limit and is still kept.
    if (static_cast<std::size_t>(layout.canvas_w) * layout.canvas_h * 4 > kKeptCanvasBytes) canvas.reset();
    return image;
}

TextRenderer::TextRenderer(const json& fonts, bool enabled) {
    // A disabled renderer has no Impl: render() then throws and bytes() returns 0.
    if (!enabled) return;
    auto impl = std::make_unique<Impl>();
    register_custom_fonts(fonts, impl->fonts.families());
    impl_ = std::move(impl);
}

// Defined where Impl is complete, which its deletion requires.
TextRenderer::~TextRenderer() = default;

std::shared_ptr<const Image> TextRenderer::render(const TextParams& params, const TextArea* area, int width,
                                                 int height, const CaptionSample& sample) {
    if (!impl_) throw EngineError("Text renderer was not initialized for this document");
    // The members in reading order; a replacement text and a caption's area are set on the
    // object in place of its own.
    if (sample.replace) params.editable.get();
    if (!sample.replace && !area) params.readable.get();
    // A reference into the sample or the parameters, which both have to live until the call ends;
    // the cache takes its own copy.
    const std::string& text = sample.replace ? sample.text : params.text.get();
    const TextStyle& style = params.style.get();
    const TextArea drawn_area =
        area ? TextArea::of(area->wrap_width, area->safe_width, area->safe_height) : params.area.get();

    // The parameters are read before locking, so an error in them doesn't hold up other threads.
    // Drawing happens under the lock, so renders run one at a time.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The query gets the area as passed in, while drawing uses the one returned by TextArea::of.
    const RasterQuery query(width, height, params, style, text, area, sample);
    auto& cache = impl_->cache;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (query.matches(it->key)) {
            // splice relinks the node without copying it, which makes this entry the last to be
            // evicted.
            cache.splice(cache.begin(), cache, it);
            return cache.front().image;
        }
    }
    std::shared_ptr<const Image> image = impl_->draw(text, style, drawn_area, sample, width, height);
    const std::uint64_t bytes = image->pixels.size();
    // An image larger than the whole cache is returned without being stored, and so doesn't push
    // out the others.
    if (bytes <= kCacheBytes) {
        // Evicts from the least recently used end until both limits hold. With 30 MiB stored and a
        // new image of 8 MiB, it goes on until at most 24 MiB remain. It ends at the latest with
        // an empty list, where the new image fits.
        while (!cache.empty() && (impl_->cache_count >= kCacheEntries || impl_->cache_bytes + bytes > kCacheBytes)) {
            impl_->cache_bytes -= cache.back().image->pixels.size();
            cache.pop_back();
            --impl_->cache_count;
        }
        cache.push_front({query.key(), image});
        ++impl_->cache_count;
        impl_->cache_bytes += bytes;
    }
    return image;
}

std::shared_ptr<const Image> TextRenderer::render(const json& text, int width, int height,
                                                 const CaptionSample& sample) {
    // The temporary parameters live until this call returns, which is long enough for the
    // references the query keeps.
    return render(TextParams::from_json(text), nullptr, width, height, sample);
}

std::uint64_t TextRenderer::bytes() const {
    if (!impl_) return 0;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Counts the pixels of cached images; the kept canvases and the fonts are not included.
    return impl_->cache_bytes;
}

}  // namespace vantrel
