/*
 * Turns a line of UTF-16 text into positioned glyphs, mixing fonts, scripts and directions. The
 * shared work is in shape: it groups code points into clusters, gives each a script and a font,
 * merges equal neighbours into items, shapes each item with HarfBuzz and places the items from
 * left to right in visual order. shape_line then cuts the items into runs by the caller's ranges,
 * while measure_line keeps just the width. Directions come in as one level per unit, which
 * bidi_levels computes paragraph by paragraph. Returned positions are in pixels, and returned
 * indices count UTF-16 units.
 */
#include "platform/text_shaper.h"

#include <fribidi.h>

#include <algorithm>
#include <memory>
#include <string>

namespace vantrel::platform {
namespace {

struct BufferDeleter {
    void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};
using Buffer = std::unique_ptr<hb_buffer_t, BufferDeleter>;

// start and end are positions in UTF-16 units, end exclusive: two units for a surrogate pair, one
// otherwise.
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
        // The bound is tested before the second unit is read, so a high surrogate at the end of
        // the text is handled too. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An unpaired
        // surrogate goes to the other branch and stays a code point of its own, so no unit is lost
        // and positions stay exact.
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
    // The excluded part stops at 0x1F1E5 because the regional indicators, which form flags in
    // pairs, start at 0x1F1E6 and do count as emoji.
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

bool is_space_like(char32_t cp) { return cp <= 0x20 || cp == 0xA0; }

// Chooses by the base character and the one after it. The variation selector 0xFE0F asks for a
// colour picture even where the character is text by default. A primary font that has the
// character is passed over just when colour is wanted and it has none. If the fallbacks find
// nothing the primary is returned anyway, so the result is never null.
ScaledFont* font_for(char32_t cp, char32_t next, ScaledFont& primary, FallbackFonts& fallbacks) {
    if (is_space_like(cp)) return &primary;
    const bool want_color = next == 0xFE0F || emoji_presentation(cp);
    const bool primary_has = primary.file().has_char(cp);
    if (primary_has && (!want_color || primary.file().color())) return &primary;
    if (ScaledFont* other = fallbacks.fallback(cp, want_color)) return other;
    return &primary;
}

hb_unicode_funcs_t* unicode() { return hb_unicode_funcs_get_default(); }

// Catches marks outside the fixed ranges of continues_previous, such as Arabic and Indic vowel
// signs, by their Unicode category.
bool is_mark(char32_t cp) {
    const hb_unicode_general_category_t category = hb_unicode_general_category(unicode(), cp);
    return category == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
           category == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK || category == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK;
}

// Characters drawn as nothing: a face need not have them to cover a cluster.
bool is_invisible(char32_t cp) {
    return cp == 0x00AD || cp == 0x034F || cp == 0x061C || (cp >= 0x180B && cp <= 0x180F) ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
           (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

bool real_script(hb_script_t script) {
    return script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED && script != HB_SCRIPT_UNKNOWN &&
           script != HB_SCRIPT_INVALID;
}

// Rule L1 of the bidirectional algorithm for one line: segment separators (tabs), and white
// space before them or at the end of the line, take the paragraph's level.
void reset_line_end_levels(const std::vector<CodePoint>& cps, std::vector<std::uint8_t>& levels, std::uint8_t base) {
    // Walks backwards, starting as if a separator stood after the line. With base 0, two
    // right-to-left letters and two closing spaces at levels 1, 1, 1, 1 become 1, 1, 0, 0, so the
    // spaces stay at the right end and do not jump to the left of the word.
    bool trailing = true;
    for (std::size_t i = cps.size(); i-- > 0;) {
        const FriBidiCharType type = fribidi_get_bidi_type(cps[i].value);
        if (type == FRIBIDI_TYPE_SS || type == FRIBIDI_TYPE_BS) {
            levels[i] = base;
            trailing = true;
        } else if (trailing && (type == FRIBIDI_TYPE_WS || type == FRIBIDI_TYPE_BN || FRIBIDI_IS_ISOLATE(type))) {
            levels[i] = base;
        } else {
            trailing = false;
        }
    }
}

// A base character and the characters that belong to it, with what the line's items need.
struct Cluster {
    std::size_t first = 0;  // code points [first, last)
    std::size_t last = 0;
    ScaledFont* font = nullptr;
    std::uint8_t level = 0;
    hb_script_t script = HB_SCRIPT_COMMON;
    bool own_script = false;  // the script is the base character's own, not taken from a neighbour
};

// Consecutive clusters of one level, script and font: shaped together in one direction.
struct Item {
    std::int32_t start = 0;  // units
    std::int32_t end = 0;
    ScaledFont* font = nullptr;
    std::uint8_t level = 0;
    hb_script_t script = HB_SCRIPT_COMMON;
    // True when at least one cluster in the item brings its own script; otherwise HarfBuzz is left
    // to guess it.
    bool set_script = false;
    std::vector<ShapedGlyph> glyphs;  // in visual order, x holding the offset from the pen
};

// The clusters cover the code points in order without gaps, and none is empty. A character joins
// the cluster before it when it is a mark or a joiner, or when it follows the zero-width joiner
// 0x200D. So an emoji, 0x200D and a second emoji make one cluster of three code points and get one
// font. A mark at the very start has nothing to join and begins a cluster itself.
std::vector<Cluster> clusters_of(const std::vector<CodePoint>& cps) {
    std::vector<Cluster> clusters;
    bool joined = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i].value;
        if (!clusters.empty() && (joined || continues_previous(cp) || is_mark(cp))) {
            clusters.back().last = i + 1;
        } else {
            clusters.push_back({i, i + 1});
        }
        joined = cp == 0x200D;
    }
    return clusters;
}

// Works in two passes: first the clusters with content, then the spaces, which the first pass
// leaves with a null font as their marker. The second pass compares scripts, so choose_scripts
// must have run before. Afterwards every cluster has a font, which shape relies on when it uses
// the pointer without a check.
void choose_fonts(const std::vector<CodePoint>& cps, std::vector<Cluster>& clusters, ScaledFont& primary,
                  FallbackFonts& fallbacks) {
    std::u32string text;
    for (Cluster& c : clusters) {
        const char32_t base = cps[c.first].value;
        if (c.last - c.first == 1 && is_space_like(base)) continue;  // spaces: below
        // This may be the first character of the next cluster, but it is only compared with
        // 0xFE0F, which always belongs to the character before it.
        const char32_t next = c.first + 1 < cps.size() ? cps[c.first + 1].value : 0;
        c.font = font_for(base, next, primary, fallbacks);
        const bool want_color = next == 0xFE0F || emoji_presentation(base);
        // font_for has looked at the base alone. When the chosen face cannot draw the marks too,
        // one that covers the whole cluster is asked for, so that base and marks are shaped
        // together; if there is none, the base's font stays. Colour sequences skip this and keep
        // the face chosen for their base.
        if (c.last - c.first > 1 && !want_color) {
            text.clear();
            for (std::size_t i = c.first; i < c.last; ++i) {
                if (!is_invisible(cps[i].value)) text.push_back(cps[i].value);
            }
            if (!covers_cluster(c.font->file(), text)) {
                if (ScaledFont* whole = fallbacks.fallback_cluster(text)) c.font = whole;
            }
        }
    }
    // A space between two clusters of one script drawn from one fallback face stays in that
    // face, so that a sentence in another script is one run; any other space is the primary
    // font's.
    for (std::size_t k = 0; k < clusters.size(); ++k) {
        if (clusters[k].font != nullptr) continue;
        std::size_t end = k;
        while (end < clusters.size() && clusters[end].font == nullptr) ++end;
        ScaledFont* before = k > 0 ? clusters[k - 1].font : nullptr;
        ScaledFont* after = end < clusters.size() ? clusters[end].font : nullptr;
        const bool join = before != nullptr && before == after && before != &primary && !before->file().color() &&
                          clusters[k - 1].own_script && clusters[end].own_script &&
                          clusters[k - 1].script == clusters[end].script;
        for (std::size_t j = k; j < end; ++j) {
            // Tested for each space, as a face may have the plain space but not the no-break
            // space.
            const bool has = join && before->file().has_char(cps[clusters[j].first].value);
            clusters[j].font = has ? before : &primary;
        }
        // The loop's own increment then lands on end, the first cluster that already had a font.
        k = end - 1;
    }
}

// Scripts: a character of no script of its own (spaces, digits, punctuation, marks) takes
// the script before it, or at the start the first one after it.
void choose_scripts(const std::vector<CodePoint>& cps, std::vector<Cluster>& clusters) {
    // INVALID marks that no real script has been seen yet, so leading clusters without a script
    // carry it into the second pass.
    hb_script_t last = HB_SCRIPT_INVALID;
    for (Cluster& c : clusters) {
        const hb_script_t own = hb_unicode_script(unicode(), cps[c.first].value);
        c.own_script = real_script(own);
        if (c.own_script) last = own;
        c.script = c.own_script ? own : last;
    }
    // Going backwards, this fills just the clusters ahead of the first real script: for a digit, a
    // space and a Greek letter, the digit and the space become Greek. They keep own_script false.
    // If the line has no real script at all, they stay INVALID and the script is never set on the
    // buffer.
    hb_script_t next = HB_SCRIPT_INVALID;
    for (std::size_t k = clusters.size(); k-- > 0;) {
        if (clusters[k].own_script) next = clusters[k].script;
        if (!real_script(clusters[k].script)) clusters[k].script = next;
    }
}

struct Shaped {
    std::vector<Item> items;
    std::vector<std::size_t> order;  // items in visual order, left to right
    std::vector<std::uint8_t> levels;  // per unit; empty when all are left to right
    double width = 0;
};

// Rule L2: from the highest level down to the lowest odd one, reverse every run of items at
// that level or above.
std::vector<std::size_t> visual_order(const std::vector<Item>& items) {
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::uint8_t highest = 0;
    // 255 means that no odd level was found; the loop below then does not run and the items keep
    // their logical order.
    std::uint8_t lowest_odd = 255;
    for (const Item& item : items) {
        highest = std::max(highest, item.level);
        if (item.level % 2 == 1) lowest_odd = std::min(lowest_odd, item.level);
    }
    // For items at levels 1, 2, 2 the order starts as 0, 1, 2. Level 2 reverses the last two to
    // give 0, 2, 1, and level 1 reverses everything to give 1, 2, 0. The two left-to-right items
    // are turned twice, so they read forwards again, to the left of the item they follow.
    for (int level = highest; level >= lowest_odd && level >= 1; --level) {
        for (std::size_t i = 0; i < order.size();) {
            if (items[order[i]].level < level) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < order.size() && items[order[j]].level >= level) ++j;
            std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j));
            i = j;
        }
    }
    return order;
}

// Empty text gives no items and a width of zero. kern is extra spacing in pixels added after
// shaping. unit_levels must cover the whole line to be used; if it is shorter or empty, everything
// is laid out left to right.
Shaped shape(std::u16string_view units, ScaledFont& primary, FallbackFonts& fallbacks, double kern,
             std::span<const std::uint8_t> unit_levels, std::uint8_t base_level) {
    Shaped out;
    if (units.empty()) return out;
    // Tabs, carriage returns and other controls take the place of a space.
    std::u16string text(units);
    for (char16_t& u : text) {
        if (u < 0x20) u = 0x20;
    }
    const std::vector<CodePoint> cps = code_points(text);
    std::vector<Cluster> clusters = clusters_of(cps);
    choose_scripts(cps, clusters);
    choose_fonts(cps, clusters, primary, fallbacks);

    bool any_rtl = false;
    if (unit_levels.size() >= units.size()) {
        std::vector<std::uint8_t> levels(cps.size());
        for (std::size_t i = 0; i < cps.size(); ++i) levels[i] = unit_levels[static_cast<std::size_t>(cps[i].start)];
        // Reads the original units, because the tabs that rule L1 looks for are already spaces in
        // text. One unit was swapped for one unit, so both lists of code points match index by
        // index.
        reset_line_end_levels(code_points(units), levels, base_level);
        for (Cluster& c : clusters) {
            // The first code point decides for the whole cluster, so a mark is not parted from its
            // base by a level of its own.
            c.level = levels[c.first];
            any_rtl = any_rtl || c.level % 2 == 1;
        }
        if (any_rtl) {
            // Filled only when something runs right to left. Left empty, it makes
            // ShapedLine::right_to_left answer false for each index.
            out.levels.assign(units.size(), 0);
            for (std::size_t i = 0; i < cps.size(); ++i) {
                for (std::int32_t u = cps[i].start; u < cps[i].end; ++u) out.levels[static_cast<std::size_t>(u)] = levels[i];
            }
        }
    }

    for (const Cluster& c : clusters) {
        const std::int32_t start = cps[c.first].start;
        const std::int32_t end = cps[c.last - 1].end;
        if (!out.items.empty()) {
            Item& last = out.items.back();
            // Neighbours that agree are shaped in one call, which lets ligatures, kerning and
            // joined letters form across clusters. A change of font, level or script ends the
            // item.
            if (last.font == c.font && last.level == c.level && last.script == c.script) {
                last.end = end;
                last.set_script = last.set_script || c.own_script;
                continue;
            }
        }
        Item item;
        item.start = start;
        item.end = end;
        item.font = c.font;
        item.level = c.level;
        item.script = c.script;
        item.set_script = c.own_script;
        out.items.push_back(std::move(item));
    }

    Buffer buffer(hb_buffer_create());
    for (Item& item : out.items) {
        // Also resets direction, script and language, so nothing set for the previous item carries
        // over to this one.
        hb_buffer_clear_contents(buffer.get());
        // The whole text is passed with the item's position in it. HarfBuzz then sees the letters
        // on either side, which Arabic joining needs at an item's edge, and its cluster values are
        // unit positions in the line rather than in the item.
        hb_buffer_add_utf16(buffer.get(), reinterpret_cast<const std::uint16_t*>(text.data()), static_cast<int>(text.size()),
                            static_cast<unsigned>(item.start), item.end - item.start);
        hb_buffer_set_direction(buffer.get(), item.level % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        if (item.set_script) hb_buffer_set_script(buffer.get(), item.script);
        // Fills in just what is still unset: the language, and the script when no cluster of the
        // item had its own. The direction set above stays.
        hb_buffer_guess_segment_properties(buffer.get());
        hb_shape(item.font->hb_font(), buffer.get(), nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer.get(), &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
        item.glyphs.reserve(count);
        for (unsigned g = 0; g < count; ++g) {
            ShapedGlyph glyph;
            glyph.id = info[g].codepoint;
            glyph.cluster = info[g].cluster;
            // Undoes the scale that ScaledFont sets on the HarfBuzz font: 8192 becomes 8 pixels.
            glyph.x = pos[g].x_offset / kShapeScale;
            glyph.y = pos[g].y_offset / kShapeScale;
            glyph.advance = pos[g].x_advance / kShapeScale;
            // The extra spacing follows each character: the last glyph of each cluster.
            if (kern != 0 && (g + 1 == count || info[g + 1].cluster != info[g].cluster)) glyph.advance += kern;
            item.glyphs.push_back(glyph);
        }
    }

    out.order = visual_order(out.items);
    double pen = 0;
    // Changes x from an offset to a position in the line. Glyphs with advances 10 and 8, the
    // second with an offset of -1, end at x 0 and 9 with a width of 18; offsets move a glyph but
    // not the pen.
    for (std::size_t k : out.order) {
        for (ShapedGlyph& glyph : out.items[k].glyphs) {
            glyph.x = pen + glyph.x;
            pen += glyph.advance;
        }
    }
    out.width = pen;
    return out;
}

}  // namespace

// Adds up the advances of the glyphs whose cluster starts before index, wherever they stand on the
// line. With clusters 0, 1, 2 and advances 5, 6, 7, index 2 gives 11. An index past the end gives
// the full width.
double ShapedLine::offset_for_index(std::int32_t index) const {
    double offset = 0;
    for (const GlyphRun& run : runs) {
        for (const ShapedGlyph& glyph : run.glyphs) {
            if (static_cast<std::int32_t>(glyph.cluster) < index) offset += glyph.advance;
        }
    }
    return offset;
}

// Walks the glyphs in visual order and joins neighbours in [from, to) into one span, so a
// selection across directions can give several. With clusters 0, 1, 4, 3, 2 from left to right,
// each 10 wide, the range from 1 to 3 gives (10, 20) and (40, 50).
std::vector<std::pair<double, double>> ShapedLine::extents(std::int32_t from, std::int32_t to) const {
    std::vector<std::pair<double, double>> out;
    double pen = 0;
    bool open = false;
    for (const GlyphRun& run : runs) {
        for (const ShapedGlyph& glyph : run.glyphs) {
            const auto cluster = static_cast<std::int32_t>(glyph.cluster);
            if (cluster >= from && cluster < to) {
                if (open) {
                    out.back().second = pen + glyph.advance;
                } else {
                    out.emplace_back(pen, pen + glyph.advance);
                    open = true;
                }
            } else {
                open = false;
            }
            pen += glyph.advance;
        }
    }
    return out;
}

// Odd levels run right to left. An index outside the stored levels answers false.
bool ShapedLine::right_to_left(std::int32_t index) const {
    return index >= 0 && static_cast<std::size_t>(index) < levels.size() && levels[static_cast<std::size_t>(index)] % 2 == 1;
}

ShapedLine shape_line(std::u16string_view units, ScaledFont& primary, FallbackFonts& fallbacks, double kern,
                      std::span<const int> ranges, std::span<const std::uint8_t> levels, std::uint8_t base_level) {
    Shaped shaped = shape(units, primary, fallbacks, kern, levels, base_level);
    ShapedLine line;
    line.width = shaped.width;
    line.levels = std::move(shaped.levels);
    for (const Item& item : shaped.items) {
        // Each font used on the line counts, so a tall fallback face makes the whole line taller.
        // Empty text has no items and leaves the initial values.
        line.ascent = std::max(line.ascent, item.font->ascent());
        line.descent = std::max(line.descent, item.font->descent());
        line.leading = std::max(line.leading, item.font->leading());
    }
    const auto range_of = [&](std::uint32_t cluster) {
        // Units beyond the given ranges get -1, so a call without ranges puts each item in a
        // single run.
        return cluster < ranges.size() ? ranges[cluster] : -1;
    };
    for (std::size_t k : shaped.order) {
        const Item& item = shaped.items[k];
        bool first = true;
        for (const ShapedGlyph& glyph : item.glyphs) {
            const int range = range_of(glyph.cluster);
            // A new item always opens a new run, since its font or direction may differ. Inside an
            // item, a run lasts as long as neighbouring glyphs share a range.
            if (first || line.runs.back().range != range) {
                GlyphRun run;
                run.font = item.font;
                run.range = range;
                run.start = static_cast<std::int32_t>(glyph.cluster);
                run.end = static_cast<std::int32_t>(glyph.cluster);
                line.runs.push_back(std::move(run));
                first = false;
            }
            GlyphRun& run = line.runs.back();
            run.glyphs.push_back(glyph);
            // In a right-to-left item the cluster values fall as the glyphs go by, so both ends
            // are tracked by minimum and maximum. Until the last loop, end holds the start of the
            // run's highest cluster.
            run.start = std::min(run.start, static_cast<std::int32_t>(glyph.cluster));
            run.end = std::max(run.end, static_cast<std::int32_t>(glyph.cluster));
        }
    }
    // Pen positions: each run spans from the pen before its first glyph to the pen after its last.
    double pen = 0;
    for (GlyphRun& run : line.runs) {
        run.x0 = pen;
        for (const ShapedGlyph& glyph : run.glyphs) pen += glyph.advance;
        run.x1 = pen;
    }
    // A run's end is the start of the next unit not in it: the next cluster in the line.
    for (std::size_t r = 0; r < line.runs.size(); ++r) {
        GlyphRun& run = line.runs[r];
        std::int32_t end = static_cast<std::int32_t>(units.size());
        for (const GlyphRun& other : line.runs) {
            // Takes the nearest start beyond this run's last cluster, or the end of the line. Runs
            // starting at 0, 4 and 7 in a line of 9 units end at 4, 7 and 9. All runs are compared
            // because they are stored in visual order, and changing end as the loop goes does no
            // harm because just the starts of the others are read.
            if (other.start > run.end && other.start < end) end = other.start;
        }
        run.end = end;
    }
    return line;
}

// Goes through the same shaping as shape_line, so both give the same width for the same arguments.
double measure_line(std::u16string_view units, ScaledFont& primary, FallbackFonts& fallbacks, double kern,
                    std::span<const std::uint8_t> levels, std::uint8_t base_level) {
    return shape(units, primary, fallbacks, kern, levels, base_level).width;
}

namespace {

using BidiString = std::vector<FriBidiChar>;

// One paragraph's levels: `units` from `begin` to `end` of the whole text.
void paragraph_levels(const std::vector<CodePoint>& cps, std::size_t begin, std::size_t end, BidiLevels& out) {
    const std::size_t n = end - begin;
    if (n == 0) return;
    BidiString chars(n);
    for (std::size_t i = 0; i < n; ++i) chars[i] = cps[begin + i].value;
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n, 0);
    const auto count = static_cast<FriBidiStrIndex>(n);
    fribidi_get_bidi_types(chars.data(), count, types.data());
    fribidi_get_bracket_types(chars.data(), count, types.data(), brackets.data());
    // Asks FriBidi to take the direction from the first strong character; the call below writes
    // its finding back here. A paragraph without strong characters counts as left to right.
    FriBidiParType direction = FRIBIDI_PAR_ON;
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), count, &direction, levels.data()) == 0) {
        levels.assign(n, 0);  // no memory for the analysis: left to right
        direction = FRIBIDI_PAR_LTR;
    }
    const std::uint8_t base = FRIBIDI_IS_RTL(direction) ? 1 : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const CodePoint& cp = cps[begin + i];
        // Both units of a surrogate pair get the same values, so a lookup by unit works at either
        // half.
        for (std::int32_t u = cp.start; u < cp.end; ++u) {
            out.levels[static_cast<std::size_t>(u)] = static_cast<std::uint8_t>(levels[i]);
            out.base[static_cast<std::size_t>(u)] = base;
        }
    }
}

}  // namespace

// Each paragraph is analysed alone and gets its own base level, so a right-to-left paragraph does
// not affect the next one. The loop goes one step past the last code point to finish a paragraph
// that has no line feed. The line feed of an empty paragraph keeps level 0.
BidiLevels bidi_levels(std::u16string_view text) {
    BidiLevels out;
    out.levels.assign(text.size(), 0);
    out.base.assign(text.size(), 0);
    const std::vector<CodePoint> cps = code_points(text);
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= cps.size(); ++i) {
        if (i == cps.size() || cps[i].value == u'\n') {
            paragraph_levels(cps, begin, i, out);
            // The line feed closes its paragraph at the paragraph's base level.
            if (i < cps.size() && i > begin) {
                const auto u = static_cast<std::size_t>(cps[i].start);
                out.levels[u] = out.base[u] = out.base[static_cast<std::size_t>(cps[i - 1].start)];
            }
            begin = i + 1;
        }
    }
    return out;
}

// First tries the simple case, where the face has each visible character; an empty cluster passes
// here as well. Otherwise it combines the characters from left to right. For e and 0x0301 in a
// face that lacks the mark but has 0x00E9, the pair composes to 0x00E9 and the cluster is covered.
bool covers_cluster(const FontFile& file, std::u32string_view cluster) {
    bool all = true;
    for (char32_t cp : cluster) {
        if (!is_invisible(cp) && !file.has_char(cp)) all = false;
    }
    if (all) return true;
    // Marks the face lacks may still be drawn through a precomposed character it has.
    char32_t composed = 0;
    bool started = false;
    for (char32_t cp : cluster) {
        if (is_invisible(cp)) continue;
        if (!started) {
            composed = cp;
            started = true;
            continue;
        }
        hb_codepoint_t both = 0;
        // A composed character is accepted only if the face has it; otherwise the face must have
        // the mark itself. The base is not tested until the end, because a face may lack it and
        // still have the composed form.
        if (hb_unicode_compose(unicode(), composed, cp, &both) && file.has_char(both)) {
            composed = both;
        } else if (!file.has_char(cp)) {
            return false;
        }
    }
    return !started || file.has_char(composed);
}

}  // namespace vantrel::platform
