/*
 * Draws rectangles and glyph runs into a cairo image surface and keeps one bounding box of the
 * pixels that may have changed. A drawing call builds a path, adds the path's box to the dirty
 * rectangle and then fills or strokes it. Code that writes pixels itself goes between begin_pixels
 * and end_pixels, so that cairo's pending work lands first and cairo then learns of the change.
 * Shapes and glyphs far outside the surface are cut or skipped before they reach cairo's
 * fixed-point coordinates.
 */
#include "platform/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantrel::platform {
namespace {

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Device-space bounding box of extents in doubles, widened by a pixel for antialiasing.
PixelRect rect_of(double x1, double y1, double x2, double y2) {
    // Whole pixels within the int range, whatever the coordinates (NaN counts as 0).
    const auto pixel = [](double v) { return static_cast<int>(std::isnan(v) ? 0.0 : std::clamp(v, -1e9, 1e9)); };
    PixelRect r;
    // Rounding goes outwards before the extra pixel is added: a span from 10.2 to 20.5 becomes 9
    // to 22. The clamp in pixel leaves room for this step within int.
    r.left = pixel(std::floor(x1)) - 1;
    r.top = pixel(std::floor(y1)) - 1;
    r.right = pixel(std::ceil(x2)) + 1;
    r.bottom = pixel(std::ceil(y2)) + 1;
    return r;
}

// Rectangles are cut to a generous area around the surface (cairo's coordinates are
// fixed-point); what is cut away is never visible.
constexpr double kFar = 1e6;

// The right and bottom edges are computed before x and y move, since w and h count from the old
// origin. With x = -3e6 and w = 3.5e6 the right edge is 5e5, x becomes -1e6 and w 1.5e6. A
// rectangle wholly beyond the limit ends with a size of zero or less, so callers must test the
// size again.
void limit_rect(double& x, double& y, double& w, double& h) {
    const double x1 = std::min(x + w, kFar);
    const double y1 = std::min(y + h, kFar);
    x = std::max(x, -kFar);
    y = std::max(y, -kFar);
    w = x1 - x;
    h = y1 - y;
}

void add_rounded_rect(cairo_t* cr, double x, double y, double w, double h, double radius) {
    // At most half the shorter side, so that the arcs cannot overlap: a 40 by 20 rectangle with
    // radius 15 gets 10. A NaN radius becomes 0, because std::max keeps its first argument when
    // the comparison is false.
    radius = std::max(0.0, std::min(radius, std::min(w, h) / 2));
    if (radius <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    constexpr double pi = 3.14159265358979323846;
    cairo_new_sub_path(cr);
    // Clockwise from the top right corner, as y points down. cairo_arc draws a line from the
    // current point to the start of its arc, which gives the straight sides; closing the path
    // gives the last one.
    cairo_arc(cr, x + w - radius, y + radius, radius, -pi / 2, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, pi / 2);
    cairo_arc(cr, x + radius, y + h - radius, radius, pi / 2, pi);
    cairo_arc(cr, x + radius, y + radius, radius, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

}  // namespace

void PixelRect::unite(const PixelRect& other) {
    // Empty rectangles must not take part in the min and max below: the default one at 0,0 would
    // stretch the union to the top left corner.
    if (other.empty()) return;
    if (empty()) {
        *this = other;
        return;
    }
    left = std::min(left, other.left);
    top = std::min(top, other.top);
    right = std::max(right, other.right);
    bottom = std::max(bottom, other.bottom);
}

PixelRect PixelRect::clipped(int width, int height) const {
    PixelRect r{std::max(left, 0), std::max(top, 0), std::min(right, width), std::min(bottom, height)};
    // Any empty result becomes the all-zero rectangle, so negative sizes do not reach callers.
    if (r.empty()) return {};
    return r;
}

struct Canvas::Impl {
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface;
    std::unique_ptr<cairo_t, ContextDeleter> cr;
    int width = 0;
    int height = 0;
    Format format = Format::premultiplied_rgba;
    // Stays within the canvas or empty: it grows only through touch, which clips first.
    PixelRect dirty;

    void touch(const PixelRect& r) { dirty.unite(r.clipped(width, height)); }

    // Glyphs whose origin lies this far outside the surface cannot reach it; leaving them
    // out also keeps coordinates within cairo's fixed-point range.
    // Origins that are not finite numbers (from infinite spacing) are nowhere.
    bool outside(double gx, double gy, double size, double extra) const {
        if (!std::isfinite(gx) || !std::isfinite(gy)) return true;
        // At size 20 with no extra, an origin up to 60 pixels outside an edge is still drawn.
        const double reach = 3 * size + extra;
        return gx < -reach || gx > width + reach || gy < -reach || gy > height + reach;
    }

    // Appends the outlines of a run's glyphs to the current path.
    void add_outlines(const GlyphRun& run, double x, double baseline, double extra = 0) {
        FontFile& file = run.font->file();
        // Scale from font units to pixels: 2048 units per em at size 16 give 1/128. The y scale
        // below is negative because font outlines point up and the canvas points down.
        const double k = run.font->size() / file.metrics().units_per_em;
        cairo_t* c = cr.get();
        for (const ShapedGlyph& glyph : run.glyphs) {
            if (outside(x + glyph.x, baseline - glyph.y, run.font->size(), extra)) continue;
            const cairo_path_t* path = file.outline(glyph.id);
            if (path == nullptr) continue;
            // cairo transforms path points as they are appended and does not save the path with
            // the state. Restoring therefore undoes the glyph's matrix but keeps its outline, and
            // the whole run gathers in one path.
            cairo_save(c);
            cairo_translate(c, x + glyph.x, baseline - glyph.y);
            cairo_scale(c, k, -k);
            cairo_append_path(c, path);
            cairo_restore(c);
        }
    }
};

Canvas::Canvas(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Canvas::~Canvas() = default;

std::unique_ptr<Canvas> Canvas::create(int width, int height, Format format) {
    if (width <= 0 || height <= 0) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->surface.reset(cairo_image_surface_create(
        format == Format::alpha ? CAIRO_FORMAT_A8 : CAIRO_FORMAT_ARGB32, width, height));
    // cairo reports failure through an object in an error state rather than a null pointer, so the
    // status has to be checked here and for the context.
    if (cairo_surface_status(impl->surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    impl->cr.reset(cairo_create(impl->surface.get()));
    if (cairo_status(impl->cr.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_set_antialias(impl->cr.get(), CAIRO_ANTIALIAS_GRAY);
    // With the winding rule, overlapping contours that run the same way fill solid; the even-odd
    // rule would leave holes where they cross.
    cairo_set_fill_rule(impl->cr.get(), CAIRO_FILL_RULE_WINDING);
    impl->width = width;
    impl->height = height;
    impl->format = format;
    return std::unique_ptr<Canvas>(new Canvas(std::move(impl)));
}

int Canvas::width() const { return impl_->width; }
int Canvas::height() const { return impl_->height; }
int Canvas::stride() const { return cairo_image_surface_get_stride(impl_->surface.get()); }
Canvas::Format Canvas::format() const { return impl_->format; }

std::uint8_t* Canvas::begin_pixels() {
    // Finishes drawing that cairo still holds back, so that the caller reads and writes current
    // pixels.
    cairo_surface_flush(impl_->surface.get());
    return cairo_image_surface_get_data(impl_->surface.get());
}

void Canvas::end_pixels(const PixelRect& changed) {
    // cairo must be told of writes made behind its back before it draws on the surface again.
    cairo_surface_mark_dirty(impl_->surface.get());
    impl_->touch(changed);
}

PixelRect Canvas::dirty() const { return impl_->dirty; }

bool Canvas::ok() const { return cairo_status(impl_->cr.get()) == CAIRO_STATUS_SUCCESS; }

void Canvas::clear(const PixelRect& area) {
    const PixelRect r = area.clipped(impl_->width, impl_->height);
    if (!r.empty()) {
        std::uint8_t* data = begin_pixels();
        const int bpp = impl_->format == Format::alpha ? 1 : 4;
        // Rows are stepped by the stride, which can exceed the width in bytes because cairo pads
        // rows.
        const int s = stride();
        for (int y = r.top; y < r.bottom; ++y) {
            std::memset(data + static_cast<std::size_t>(y) * s + static_cast<std::size_t>(r.left) * bpp, 0,
                        static_cast<std::size_t>(r.right - r.left) * bpp);
        }
        cairo_surface_mark_dirty(impl_->surface.get());
    }
    // The whole record is reset, even when the area is smaller than the dirty rectangle or empty.
    // A caller that wants everything gone must pass an area that covers dirty().
    impl_->dirty = {};
}

void Canvas::clear_all() { clear({0, 0, impl_->width, impl_->height}); }

void Canvas::fill_rect(double x, double y, double w, double h, const DrawColor& color) {
    // Written as !(w > 0) rather than w <= 0 so that NaN sizes are refused too.
    if (!(w > 0) || !(h > 0) || std::isnan(x) || std::isnan(y)) return;
    limit_rect(x, y, w, h);
    // Catches rectangles that the cut left without size, and the NaN that an x of minus infinity
    // plus an infinite width gives.
    if (!(w > 0) || !(h > 0)) return;
    cairo_t* c = impl_->cr.get();
    cairo_new_path(c);
    cairo_rectangle(c, x, y, w, h);
    impl_->touch(rect_of(x, y, x + w, y + h));
    cairo_set_source_rgba(c, color.r, color.g, color.b, color.a);
    cairo_fill(c);
}

void Canvas::fill_rounded_rect(double x, double y, double w, double h, double radius, const DrawColor& color) {
    if (!(w > 0) || !(h > 0) || std::isnan(x) || std::isnan(y)) return;
    if (x < -kFar || y < -kFar || x + w > kFar || y + h > kFar) {
        // Far beyond the surface the corners cannot show: a plain rectangle.
        limit_rect(x, y, w, h);
        radius = 0;
    }
    if (!(w > 0) || !(h > 0)) return;
    cairo_t* c = impl_->cr.get();
    cairo_new_path(c);
    add_rounded_rect(c, x, y, w, h, radius);
    impl_->touch(rect_of(x, y, x + w, y + h));
    cairo_set_source_rgba(c, color.r, color.g, color.b, color.a);
    cairo_fill(c);
}

void Canvas::draw_glyphs(const GlyphRun& run, double x, double baseline, const DrawColor& color) {
    cairo_t* c = impl_->cr.get();
    FontFile& file = run.font->file();
    // The outlines are filled as one path, so overlapping glyphs in a translucent colour are not
    // blended twice. Colour images are painted at once inside the loop, before the fill.
    cairo_new_path(c);
    if (file.color()) {
        // Colour images where the font has them; other glyphs of the font as outlines.
        GlyphRun outlines;
        outlines.font = run.font;
        for (const ShapedGlyph& glyph : run.glyphs) {
            if (impl_->outside(x + glyph.x, baseline - glyph.y, run.font->size(), 0)) continue;
            const ColorGlyph* image = file.color_glyph(glyph.id, run.font->size());
            if (image == nullptr) {
                outlines.glyphs.push_back(glyph);
                continue;
            }
            const int iw = cairo_image_surface_get_width(image->image);
            const int ih = cairo_image_surface_get_height(image->image);
            const double left = x + glyph.x + image->left;
            const double top = baseline - glyph.y - image->top;
            cairo_save(c);
            cairo_translate(c, left, top);
            cairo_scale(c, image->scale, image->scale);
            cairo_rectangle(c, 0, 0, iw, ih);
            // Clipping also empties the current path, so the outlines added after the loop start
            // clean. The restore below lifts the clip, which would otherwise shut out the next
            // image.
            cairo_clip(c);
            cairo_set_source_surface(c, image->image, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_GOOD);
            cairo_paint_with_alpha(c, color.a);
            cairo_restore(c);
            impl_->touch(rect_of(left, top, left + iw * image->scale, top + ih * image->scale));
        }
        if (outlines.glyphs.empty()) return;
        impl_->add_outlines(outlines, x, baseline);
    } else {
        impl_->add_outlines(run, x, baseline);
    }
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_path_extents(c, &x1, &y1, &x2, &y2);
    // A run of blanks has no outline and so no extents; it leaves the dirty rectangle alone.
    if (x2 <= x1 || y2 <= y1) {
        cairo_new_path(c);
        return;
    }
    impl_->touch(rect_of(x1, y1, x2, y2));
    cairo_set_source_rgba(c, color.r, color.g, color.b, color.a);
    cairo_fill(c);
}

void Canvas::stroke_glyphs(const GlyphRun& run, double x, double baseline, double line_width, const DrawColor& color) {
    cairo_t* c = impl_->cr.get();
    cairo_new_path(c);
    // The line width widens the reach, so a glyph just outside is kept when its stroke could still
    // show.
    impl_->add_outlines(run, x, baseline, line_width);
    cairo_set_line_width(c, line_width);
    cairo_set_line_join(c, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(c, CAIRO_LINE_CAP_ROUND);
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_path_extents(c, &x1, &y1, &x2, &y2);
    if (x2 <= x1 || y2 <= y1) {
        cairo_new_path(c);
        return;
    }
    // The path extents ignore the stroke. Half the line width on each side covers it, since round
    // joins do not stick out further as mitred ones would: a width of 6 adds 3 pixels.
    const double half = line_width / 2;
    impl_->touch(rect_of(x1 - half, y1 - half, x2 + half, y2 + half));
    cairo_set_source_rgba(c, color.r, color.g, color.b, color.a);
    cairo_stroke(c);
}

}  // namespace vantrel::platform
