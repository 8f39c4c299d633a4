#include "text/text_renderer.h"

#include "motion/caption_animation.h"
#include "platform/canvas.h"
#include "platform/errors.h"
#include "platform/font_file.h"
#include "platform/text_shaper.h"
#include "render/image.h"
#include "text/color_string.h"
#include "text/custom_fonts.h"
#include "text/font_choice.h"
#include "text/raster_effects.h"
#include "text/text_layout.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>

namespace vantrel {

using nlohmann::json;

namespace {

constexpr std::size_t kCacheEntries = 32;
constexpr std::uint64_t kCacheBytes = 33554432;  // 32 MiB
constexpr std::size_t kMaxUnits = 262144;
constexpr std::size_t kMaxLines = 2048;
constexpr std::size_t kScaledFontLimit = 64;
// The drawing library's largest surface side. A canvas side beyond it (only 4 x 8192)
// is drawn on a surface this large; the image keeps the canvas size, and the pixels past
// the surface stay transparent.
constexpr int kMaxSurfaceSide = 32767;
// Canvases larger than this are not kept between renders.
constexpr std::size_t kKeptCanvasBytes = 67108864;

double clamp_to(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A canvas side: trunc(v) within [lo, hi]; a length that is not a number (from infinite
// spacing or padding) takes the lower bound.
int canvas_side(double v, int lo, double hi) {
    if (std::isnan(v)) return lo;
    return static_cast<int>(std::trunc(clamp_to(v, lo, hi)));
}

double round_half_away(double v) { return std::round(v); }

bool valid_utf8(const std::string& s) {
    try {
        (void)utf8_to_utf16(s);
        return true;
    } catch (const EngineError&) {
        return false;
    }
}

// Everything the text object asks for, read once with the library's type checks.
struct TextStyle {
    std::string text;
    double font_size = 0.08;
    std::string family = "Arial";
    bool bold = false;
    bool italic = false;
    std::string color = "#ffffff";
    double line_height = 1.3;
    double letter_spacing = 0;
    bool underline = false;
    double stroke_width = 0;
    std::string stroke_color = "#000000";
    std::string align = "center";
    bool background = false;
    double background_padding = 0.3;
    std::string background_color = "#000000";
    double background_opacity = 1;
    double background_radius = 0.3;
    bool shadow = false;
    double shadow_blur = 0;
    double shadow_dx = 0;
    double shadow_dy = 0;
    std::string shadow_color = "#000000";
    std::optional<double> wrap_width;
    double safe_width = 1;
    double safe_height = 1;

    explicit TextStyle(const json& c) {
        text = c.value("text", std::string());
        font_size = c.value("fontSize", 0.08);
        family = c.value("fontFamily", std::string("Arial"));
        bold = c.value("bold", false);
        italic = c.value("italic", false);
        color = c.value("color", std::string("#ffffff"));
        line_height = clamp_to(c.value("lineHeight", 1.3), 0.1, 10);
        letter_spacing = c.value("letterSpacing", 0.0);
        underline = c.value("underline", false);
        stroke_width = clamp_to(c.value("strokeWidth", 0.0), 0, 2);
        stroke_color = c.value("strokeColor", std::string("#000000"));
        align = c.value("align", std::string("center"));
        const json bg = c.value("background", json::object());
        background = bg.value("enabled", false);
        background_padding = bg.value("padding", 0.3);
        background_color = bg.value("color", std::string("#000000"));
        background_opacity = clamp_to(bg.value("opacity", 1.0), 0, 1);
        background_radius = bg.value("radius", 0.3);
        const json sh = c.value("shadow", json::object());
        shadow = sh.value("enabled", false);
        shadow_blur = clamp_to(sh.value("blur", 0.0), 0, 4);
        shadow_dx = clamp_to(sh.value("dx", 0.0), -8, 8);
        shadow_dy = clamp_to(sh.value("dy", 0.0), -8, 8);
        shadow_color = sh.value("color", std::string("#000000"));
        if (c.contains("_wrapWidth")) wrap_width = clamp_to(c.at("_wrapWidth").get<double>(), 0.04, 1);
        safe_width = clamp_to(c.value("_safeWidth", 1.0), 0.04, 1);
        safe_height = clamp_to(c.value("_safeHeight", 1.0), 0.04, 1);
    }
};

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

}  // namespace

struct TextRenderer::Impl {
    struct CacheEntry {
        std::size_t hash;
        std::string key;
        std::shared_ptr<const Image> image;
    };

    std::mutex mutex;
    std::map<std::string, FontFaces> families;
    std::list<CacheEntry> cache;  // most recently used first
    std::size_t cache_count = 0;
    std::uint64_t cache_bytes = 0;

    // Opened faces by descriptor key, then faces at sizes (which must go first).
    std::map<std::string, std::unique_ptr<platform::FontFile>> files;
    std::map<std::pair<platform::FontFile*, double>, std::unique_ptr<platform::ScaledFont>> scaled;
    std::map<std::pair<char32_t, bool>, platform::FontFile*> fallback_for;
    std::map<std::u32string, platform::FontFile*> cluster_fallback_for;
    std::vector<platform::FontFile*> fallback_files;
    std::unique_ptr<platform::Canvas> canvas;
    std::unique_ptr<platform::Canvas> mask;

    platform::FontFile* file_for(const platform::FaceDescriptor& face) {
        const std::string key = face.key();
        auto found = files.find(key);
        if (found != files.end()) return found->second.get();
        auto opened = platform::FontFile::open(face);
        return files.emplace(key, std::move(opened)).first->second.get();
    }

    platform::ScaledFont* scaled_font(platform::FontFile* file, double size) {
        auto& slot = scaled[{file, size}];
        if (!slot) slot = std::make_unique<platform::ScaledFont>(*file, size);
        return slot.get();
    }

    // Characters the chosen face lacks come from faces fontconfig offers for them.
    class Fallbacks : public platform::FallbackFonts {
    public:
        Fallbacks(Impl& impl, double size, std::string family) : impl_(impl), size_(size), family_(std::move(family)) {}
        platform::ScaledFont* fallback(char32_t cp, bool prefer_color) override {
            auto key = std::make_pair(cp, prefer_color);
            auto found = impl_.fallback_for.find(key);
            platform::FontFile* file = nullptr;
            if (found != impl_.fallback_for.end()) {
                file = found->second;
            } else {
                file = impl_.find_fallback(cp, prefer_color, family_);
                impl_.fallback_for.emplace(key, file);
            }
            return file == nullptr ? nullptr : impl_.scaled_font(file, size_);
        }
        platform::ScaledFont* fallback_cluster(std::u32string_view cluster) override {
            std::u32string key(cluster);
            auto found = impl_.cluster_fallback_for.find(key);
            platform::FontFile* file = nullptr;
            if (found != impl_.cluster_fallback_for.end()) {
                file = found->second;
            } else {
                file = impl_.find_cluster_fallback(cluster, family_);
                impl_.cluster_fallback_for.emplace(std::move(key), file);
            }
            return file == nullptr ? nullptr : impl_.scaled_font(file, size_);
        }

    private:
        Impl& impl_;
        double size_;
        std::string family_;
    };

    platform::FontFile* find_fallback(char32_t cp, bool prefer_color, const std::string& family) {
        // Faces already used as fallbacks first (one fontconfig query per script, not per character).
        for (platform::FontFile* file : fallback_files) {
            if (file->color() == prefer_color && file->has_char(cp)) return file;
        }
        auto face = platform::fallback_face(cp, family, prefer_color);
        if (!face) return nullptr;
        platform::FontFile* file = file_for(*face);
        if (file == nullptr || !file->has_char(cp)) return nullptr;
        if (std::find(fallback_files.begin(), fallback_files.end(), file) == fallback_files.end()) {
            fallback_files.push_back(file);
        }
        return file;
    }

    // A face for a base character and its marks together: faces already in use first.
    platform::FontFile* find_cluster_fallback(std::u32string_view cluster, const std::string& family) {
        for (platform::FontFile* file : fallback_files) {
            if (!file->color() && platform::covers_cluster(*file, cluster)) return file;
        }
        auto face = platform::fallback_face(cluster, family);
        if (!face) return nullptr;
        platform::FontFile* file = file_for(*face);
        if (file == nullptr || !platform::covers_cluster(*file, cluster)) return nullptr;
        if (std::find(fallback_files.begin(), fallback_files.end(), file) == fallback_files.end()) {
            fallback_files.push_back(file);
        }
        return file;
    }

    const FontFaces& family_faces(const std::string& name) {
        auto found = families.find(name);
        if (found != families.end()) return found->second;
        if (!valid_utf8(name)) throw EngineError("Native text contains invalid UTF-8");
        FontFaces resolved;
        resolved.family = name;
        resolved.faces = resolve_installed_family(name);
        return families.emplace(name, std::move(resolved)).first->second;
    }

    platform::Canvas& canvas_of(std::unique_ptr<platform::Canvas>& slot, int width, int height,
                                platform::Canvas::Format format, const char* failure) {
        if (slot && (slot->width() != width || slot->height() != height)) slot.reset();
        if (!slot) {
            slot = platform::Canvas::create(width, height, format);
            if (!slot) throw EngineError(failure);
        } else {
            slot->clear(slot->dirty());
        }
        return *slot;
    }

    std::shared_ptr<const Image> raster(const json& clip, int width, int height, const CaptionSample& sample);
    std::shared_ptr<const Image> draw(const json& clip, int width, int height, const CaptionSample& sample) {
        try {
            return raster(clip, width, height, sample);
        } catch (...) {
            // A failed drawing context stays failed: start the next render with new ones.
            if (canvas && !canvas->ok()) canvas.reset();
            if (mask && !mask->ok()) mask.reset();
            throw;
        }
    }
};

std::shared_ptr<const Image> TextRenderer::Impl::raster(const json& clip, int width, int height,
                                                        const CaptionSample& sample) {
    const TextStyle style(clip);
    if (scaled.size() > kScaledFontLimit) scaled.clear();

    // Font size in pixels.
    const double size = std::max(style.font_size * height, 8.0);
    if (!std::isfinite(size) || size > 4.0 * height) throw EngineError("Invalid native text font size");

    // Face.
    const FontFaces& faces = family_faces(style.family);
    const int chosen = choose_face(faces.faces, style.bold, style.italic);
    if (chosen < 0) throw EngineError("Native text: no usable font face");
    platform::FontFile* file = file_for(faces.faces[static_cast<std::size_t>(chosen)]);
    if (file == nullptr) throw EngineError("Native text: font could not be created");
    platform::ScaledFont& font = *scaled_font(file, size);
    Fallbacks fallbacks(*this, size, faces.faces[static_cast<std::size_t>(chosen)].family);

    // Vertical metrics: the baseline lies b below the centre of a line slot.
    const platform::FaceMetrics& metrics = file->metrics();
    double ascender = metrics.ascender;
    double descender = metrics.descender;
    if (metrics.has_typo && metrics.typo_ascender >= 1 && metrics.typo_descender <= 0) {
        ascender = metrics.typo_ascender;
        descender = -metrics.typo_descender;
    }
    const double ratio = ascender + descender > 0 ? ascender / (ascender + descender) : 0.8;
    const double b = round_half_away(ratio * size * 64) / 64 - round_half_away(size * 64) / 128;

    // Derived lengths.
    const double line_factor = style.background ? 1 + 1.4 * style.background_padding : style.line_height;
    const double advance = size * line_factor;
    const double padding = size * style.background_padding;
    const double kern = size * style.letter_spacing;
    const double stroke = size * style.stroke_width;

    // Text and lines.
    const std::u16string units = utf8_to_utf16(style.text);
    if (units.size() > kMaxUnits) throw EngineError("Native text exceeds the character limit");
    const std::u16string_view all(units);
    std::vector<int> range_of(units.size(), -1);
    for (std::size_t i = 0; i < sample.ranges.size(); ++i) {
        const auto from = std::max<std::int64_t>(sample.ranges[i].from, 0);
        const auto to = std::min<std::int64_t>(sample.ranges[i].to, static_cast<std::int64_t>(units.size()));
        for (std::int64_t u = from; u < to; ++u) range_of[static_cast<std::size_t>(u)] = static_cast<int>(i);
    }
    // Directions: each paragraph's levels; lines are broken in logical order and each line
    // is then laid out in visual order.
    const platform::BidiLevels bidi = platform::bidi_levels(all);
    const std::span<const std::uint8_t> levels(bidi.levels);
    const auto base_level = [&](std::int32_t start) {
        return static_cast<std::size_t>(start) < bidi.base.size() ? bidi.base[static_cast<std::size_t>(start)] : 0;
    };
    std::optional<double> wrap_px;
    if (style.wrap_width) wrap_px = *style.wrap_width * width;
    const auto measure = [&](std::int32_t start, std::int32_t length) {
        return platform::measure_line(all.substr(start, length), font, fallbacks, kern, levels.subspan(start, length),
                                      base_level(start));
    };
    const std::vector<LineSpan> spans = break_lines(all, wrap_px, measure, kMaxLines);
    if (spans.size() > kMaxLines) throw EngineError("Native text exceeds 2048 lines");
    std::vector<TextLine> lines;
    lines.reserve(spans.size());
    double max_width = 1;
    for (const LineSpan& span : spans) {
        TextLine line;
        line.start = span.start;
        line.length = span.length;
        line.blank = is_blank(all.substr(span.start, span.length));
        line.line = platform::shape_line(all.substr(span.start, span.length), font, fallbacks, kern,
                                         std::span<const int>(range_of).subspan(span.start, span.length),
                                         levels.subspan(span.start, span.length), base_level(span.start));
        max_width = std::max(max_width, line.line.width);
        lines.push_back(std::move(line));
    }

    // Canvas and positions.
    double margin = (style.background ? padding : 0) + 1.5 * stroke;
    if (style.shadow) {
        margin += (std::max(std::min(std::fabs(style.shadow_dx), 8.0), std::min(std::fabs(style.shadow_dy), 8.0)) +
                   0.5 * style.shadow_blur) *
                  size;
    }
    const double n = static_cast<double>(lines.size());
    const double block_height = std::max(advance * n, advance) + 2 * margin;
    const int canvas_w = canvas_side((max_width + 2 * margin) / style.safe_width, width, 4.0 * width);
    const int canvas_h = canvas_side(block_height / style.safe_height, height, 4.0 * height);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        TextLine& line = lines[i];
        line.centre = static_cast<float>(canvas_h / 2.0 + advance * (static_cast<double>(i) - (n - 1) / 2));
        line.baseline = static_cast<float>(line.centre + b);
        if (style.align == "left") {
            line.x = static_cast<float>((canvas_w - max_width) / 2);
        } else if (style.align == "right") {
            line.x = static_cast<float>((canvas_w + max_width) / 2 - line.line.width);
        } else {
            line.x = static_cast<float>((canvas_w - line.line.width) / 2);
        }
    }

    // Run colours and alphas (caption ranges first, else the clip's colour and the sample's opacity).
    std::optional<Rgba> text_color;
    std::vector<std::optional<Rgba>> range_colors(sample.ranges.size());
    const auto run_alpha = [&](const platform::GlyphRun& run) {
        return run.range >= 0 ? sample.ranges[static_cast<std::size_t>(run.range)].opacity : sample.opacity;
    };
    const auto run_color = [&](const platform::GlyphRun& run) -> const Rgba& {
        if (run.range >= 0) {
            const CaptionRange& range = sample.ranges[static_cast<std::size_t>(run.range)];
            if (!range.color.empty()) {
                auto& parsed = range_colors[static_cast<std::size_t>(run.range)];
                if (!parsed) parsed = parse_color(range.color, 1.0f);
                return *parsed;
            }
        }
        if (!text_color) text_color = parse_color(style.color, 1.0f);
        return *text_color;
    };
    const double glyph_dx = kern / 2;
    const auto text_pass = [&](platform::Canvas& target, bool white) {
        for (const TextLine& line : lines) {
            for (const platform::GlyphRun& run : line.line.runs) {
                const double alpha = run_alpha(run);
                if (!(alpha > 0)) continue;
                const Rgba color = white ? Rgba{1, 1, 1, 1} : run_color(run);
                const platform::DrawColor fill = draw_color(color, alpha);
                target.draw_glyphs(run, line.x + glyph_dx, line.baseline, fill);
                if (style.underline) {
                    const platform::ScaledFont& f = *run.font;
                    const double position = f.has_underline() ? f.underline_position() : -0.1 * size;
                    const double thickness = f.has_underline() ? std::max(f.underline_thickness(), 1.0) : 0.06 * size;
                    const double centre = line.baseline - position;
                    target.fill_rect(line.x + run.x0, centre - thickness / 2, run.x1 - run.x0, thickness, fill);
                }
            }
        }
    };

    const int surface_w = std::min(canvas_w, kMaxSurfaceSide);
    const int surface_h = std::min(canvas_h, kMaxSurfaceSide);
    platform::Canvas& surface = canvas_of(canvas, surface_w, surface_h, platform::Canvas::Format::premultiplied_rgba,
                                          "Native text: bitmap context could not be created");

    // 1. Shadow mask: the text in opaque white, blurred.
    FloatMask shadow_mask;
    const int blur_radius = std::min(static_cast<int>(std::trunc(style.shadow_blur * size * 0.5)), 512);
    if (style.shadow) {
        platform::Canvas& alpha = canvas_of(mask, surface_w, surface_h, platform::Canvas::Format::alpha,
                                            "Native text: glyph scratch context could not be created");
        text_pass(alpha, true);
        // The blur spreads at most 3r around what was drawn; beyond that the mask stays 0.
        platform::PixelRect drawn = alpha.dirty();
        if (!drawn.empty()) {
            const int spread = 3 * std::max(blur_radius, 0);
            platform::PixelRect area{drawn.left - spread, drawn.top - spread, drawn.right + spread, drawn.bottom + spread};
            area = area.clipped(surface_w, surface_h);
            shadow_mask.left = area.left;
            shadow_mask.top = area.top;
            shadow_mask.width = area.right - area.left;
            shadow_mask.height = area.bottom - area.top;
            shadow_mask.values.assign(static_cast<std::size_t>(shadow_mask.width) * shadow_mask.height, 0.0f);
            const std::uint8_t* pixels = alpha.begin_pixels();
            const int stride = alpha.stride();
            for (int y = 0; y < shadow_mask.height; ++y) {
                const std::uint8_t* src = pixels + static_cast<std::size_t>(y + area.top) * stride + area.left;
                float* dst = shadow_mask.values.data() + static_cast<std::size_t>(y) * shadow_mask.width;
                for (int x = 0; x < shadow_mask.width; ++x) dst[x] = static_cast<float>(src[x] / 255.0);
            }
            alpha.end_pixels({});
            box_blur(shadow_mask, blur_radius);
        }
        if (!alpha.ok()) throw EngineError("Native text: glyph scratch context could not be created");
        if (mask->width() * static_cast<std::size_t>(mask->height()) > kKeptCanvasBytes) mask.reset();
    }

    // 2. Background boxes behind the lines that show something.
    if (style.background) {
        const Rgba color = parse_color(style.background_color, static_cast<float>(style.background_opacity));
        for (const TextLine& line : lines) {
            if (line.blank) continue;
            const double left = line.x - padding;
            const double box_width = line.line.width + 2 * padding;
            const double radius = std::max(0.0, std::min(size * style.background_radius, std::min(advance, box_width) / 2));
            surface.fill_rounded_rect(left, line.centre - advance / 2, box_width, advance, radius, draw_color(color, 1));
        }
    }

    // 3. Caption boxes: highlight bars and word underlines.
    for (const CaptionBox& box : sample.boxes) {
        const Rgba color = parse_color(box.color, 1.0f);
        for (const TextLine& line : lines) {
            const std::int32_t from = std::max(box.from, line.start);
            const std::int32_t to = std::min(box.to, line.start + line.length);
            if (from >= to) continue;
            // A left-to-right line: one stretch between the offsets of the range's ends. With
            // right-to-left text, the stretches its glyphs take, and an underline that grows
            // from the right end of a right-to-left word.
            std::vector<std::pair<double, double>> stretches;
            if (line.line.levels.empty()) {
                stretches.emplace_back(line.line.offset_for_index(from - line.start),
                                       line.line.offset_for_index(to - line.start));
            } else {
                stretches = line.line.extents(from - line.start, to - line.start);
            }
            const bool from_right = line.line.right_to_left(from - line.start);
            const double below = line.line.descent + line.line.leading;
            for (const auto& [x0, x1] : stretches) {
                if (box.style == "underline") {
                    const double h = std::max(0.07 * size, 2.0);
                    const double w = (x1 - x0) * box.progress;
                    surface.fill_rect(line.x + (from_right ? x1 - w : x0), line.baseline + below - h, w, h,
                                      draw_color(color, 1));
                } else {
                    const double e = 0.12 * size;
                    const double top = line.baseline - line.line.ascent - e;
                    surface.fill_rounded_rect(line.x + x0 - e, top, x1 - x0 + 2 * e, line.baseline + below + e - top,
                                              0.18 * size, draw_color(color, 1));
                }
            }
        }
    }

    // 4. Outlines (colour glyph fonts have none).
    if (stroke > 0) {
        const Rgba color = parse_color(style.stroke_color, 1.0f);
        for (const TextLine& line : lines) {
            for (const platform::GlyphRun& run : line.line.runs) {
                const double alpha = run_alpha(run);
                if (!(alpha > 0) || run.font->file().color()) continue;
                surface.stroke_glyphs(run, line.x + glyph_dx, line.baseline, 2 * stroke, draw_color(color, alpha));
            }
        }
    }

    // 5. Shadow composite.
    const Rgba shadow_color = style.shadow ? parse_color(style.shadow_color, 1.0f) : Rgba{};
    if (style.shadow && !shadow_mask.values.empty()) {
        const Rgba& color = shadow_color;
        const int ox = static_cast<int>(round_half_away(style.shadow_dx * size));
        const int oy = static_cast<int>(round_half_away(style.shadow_dy * size));
        int touched[4] = {0, 0, 0, 0};
        std::uint8_t* pixels = surface.begin_pixels();
        composite_shadow(pixels, surface_w, surface_h, surface.stride(), shadow_mask, ox, oy, color.r, color.g, color.b,
                         color.a, touched);
        surface.end_pixels({touched[0], touched[1], touched[2], touched[3]});
    }

    // 6. Text.
    text_pass(surface, false);

    if (!surface.ok()) throw EngineError("Native text: bitmap context could not be created");

    // 7. Straight-alpha output with tight bounds.
    auto image = std::make_shared<Image>(canvas_w, canvas_h);
    const platform::PixelRect area = surface.dirty().clipped(surface_w, surface_h);
    const std::uint8_t* pixels = surface.begin_pixels();
    if (area.empty()) {
        image->bounds = {canvas_w, canvas_h, 0, 0};
    } else {
        unpremultiply_into(pixels, surface.stride(), area.left, area.top, area.right, area.bottom, *image);
    }
    image->opaque = false;
    if (static_cast<std::size_t>(canvas_w) * canvas_h * 4 > kKeptCanvasBytes) canvas.reset();
    return image;
}

TextRenderer::TextRenderer(const json& fonts, bool enabled) {
    if (!enabled) return;
    auto impl = std::make_unique<Impl>();
    register_custom_fonts(fonts, impl->families);
    impl_ = std::move(impl);
}

TextRenderer::~TextRenderer() = default;

std::shared_ptr<const Image> TextRenderer::render(const json& clip, int width, int height, const CaptionSample& sample) {
    if (!impl_) throw EngineError("Text renderer was not initialized for this document");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    json copy = clip;
    if (sample.replace) copy["text"] = sample.text;
    std::string key = std::to_string(width) + "x" + std::to_string(height) + copy.dump() + sample.raster_key();
    const std::size_t hash = std::hash<std::string>{}(key);
    auto& cache = impl_->cache;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->hash == hash && it->key == key) {
            cache.splice(cache.begin(), cache, it);
            return cache.front().image;
        }
    }
    std::shared_ptr<const Image> image = impl_->draw(copy, width, height, sample);
    const std::uint64_t bytes = image->pixels.size();
    if (bytes <= kCacheBytes) {
        while (!cache.empty() && (impl_->cache_count >= kCacheEntries || impl_->cache_bytes + bytes > kCacheBytes)) {
            impl_->cache_bytes -= cache.back().image->pixels.size();
            cache.pop_back();
            --impl_->cache_count;
        }
        cache.push_front({hash, std::move(key), image});
        ++impl_->cache_count;
        impl_->cache_bytes += bytes;
    }
    return image;
}

std::uint64_t TextRenderer::bytes() const {
    if (!impl_) return 0;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->cache_bytes;
}

}  // namespace vantrel
