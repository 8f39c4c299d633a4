/*
 * Opens one face of a font file with FreeType and HarfBuzz together, and turns its glyphs into
 * cairo paths and colour images on demand. FontFile::open builds the Impl that holds both faces,
 * the metrics read from the font's tables and the glyph caches, which also remember that a glyph
 * has nothing to draw. Loading a glyph overwrites the FreeType face's single glyph slot, so
 * results are copied out of it before they are returned. ScaledFont borrows a FontFile and adds a
 * HarfBuzz font and line metrics for one pixel size.
 */
#include "platform/font_file.h"

#include "platform/freetype_library.h"

#include FT_OUTLINE_H
#include <hb-ft.h>
#include <hb-ot.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vantrel::platform {
namespace {

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct PathDeleter {
    void operator()(cairo_path_t* p) const { cairo_path_destroy(p); }
};
struct BlobDeleter {
    void operator()(hb_blob_t* b) const { hb_blob_destroy(b); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;
using Path = std::unique_ptr<cairo_path_t, PathDeleter>;
using Blob = std::unique_ptr<hb_blob_t, BlobDeleter>;

// Font tables are big-endian. The cast to 16 bits restores the sign: bytes FF 38 give -200, not
// 65336.
int read_i16(const std::uint8_t* p) { return static_cast<std::int16_t>((p[0] << 8) | p[1]); }

// A copy of a table's bytes, empty when the face has no such table.
std::string table_bytes(hb_face_t* face, const char (&tag)[5]) {
    // The blob is released on return, so the bytes are copied out. A missing table comes back as
    // an empty blob, and callers tell by the size.
    Blob blob(hb_face_reference_table(face, HB_TAG(tag[0], tag[1], tag[2], tag[3])));
    unsigned length = 0;
    const char* data = hb_blob_get_data(blob.get(), &length);
    return data == nullptr ? std::string() : std::string(data, length);
}

FaceMetrics read_metrics(hb_face_t* hb, FT_Face ft) {
    FaceMetrics m;
    const unsigned upem = hb_face_get_upem(hb);
    m.units_per_em = upem > 0 ? upem : 1000;
    const std::string hhea = table_bytes(hb, "hhea");
    // The three values read here end at byte 10. The table stores the descender as negative and
    // FaceMetrics as positive, so -200 becomes 200.
    if (hhea.size() >= 10) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(hhea.data());
        m.ascender = read_i16(p + 4);
        m.descender = -read_i16(p + 6);
        m.line_gap = read_i16(p + 8);
    } else {
        m.ascender = ft->ascender;
        m.descender = -ft->descender;
        // FreeType's height is the full line distance and its descender is negative, so the gap is
        // the remainder: 1250 - 1000 + (-200) = 50.
        m.line_gap = ft->height - ft->ascender + ft->descender;
    }
    if (m.line_gap < 0) m.line_gap = 0;
    const std::string os2 = table_bytes(hb, "OS/2");
    if (os2.size() >= 72) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(os2.data());
        m.has_typo = true;
        m.typo_ascender = read_i16(p + 68);
        m.typo_descender = read_i16(p + 70);
    }
    // FreeType's underline position is the centre of the stroke (the post table gives its top).
    if (ft->underline_thickness > 0) {
        m.has_underline = true;
        m.underline_position = ft->underline_position;
        m.underline_thickness = ft->underline_thickness;
    }
    return m;
}

// Outline decomposition into a cairo path, in font units (FT_LOAD_NO_SCALE).
struct OutlineSink {
    cairo_t* cr;
    // The current point in font units, which a quadratic segment needs as its start.
    double x = 0;
    double y = 0;
};

// Closes the previous contour before starting the next; on the first call there is no current
// point and cairo ignores the close. Like the other sinks it returns 0, because any other value
// stops FT_Outline_Decompose.
int sink_move(const FT_Vector* to, void* user) {
    auto* s = static_cast<OutlineSink*>(user);
    cairo_close_path(s->cr);
    s->x = to->x;
    s->y = to->y;
    cairo_move_to(s->cr, s->x, s->y);
    return 0;
}
int sink_line(const FT_Vector* to, void* user) {
    auto* s = static_cast<OutlineSink*>(user);
    s->x = to->x;
    s->y = to->y;
    cairo_line_to(s->cr, s->x, s->y);
    return 0;
}
int sink_conic(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* s = static_cast<OutlineSink*>(user);
    // A quadratic segment as the equivalent cubic.
    const double cx = control->x;
    const double cy = control->y;
    // Each cubic control point lies two thirds of the way from its end of the curve to the
    // quadratic control point. From (0, 0) through (30, 60) to (60, 0) they are (20, 40) and (40,
    // 40). This must read the old current point before it is moved below.
    const double x1 = s->x + 2.0 / 3.0 * (cx - s->x);
    const double y1 = s->y + 2.0 / 3.0 * (cy - s->y);
    const double x2 = to->x + 2.0 / 3.0 * (cx - to->x);
    const double y2 = to->y + 2.0 / 3.0 * (cy - to->y);
    s->x = to->x;
    s->y = to->y;
    cairo_curve_to(s->cr, x1, y1, x2, y2, s->x, s->y);
    return 0;
}
int sink_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* s = static_cast<OutlineSink*>(user);
    s->x = to->x;
    s->y = to->y;
    cairo_curve_to(s->cr, c1->x, c1->y, c2->x, c2->y, s->x, s->y);
    return 0;
}

constexpr std::size_t kColorGlyphCacheLimit = 256;

}  // namespace

struct HbFaceDeleter {
    // The HarfBuzz face holds a reference to the FreeType face.
    void operator()(hb_face_t* face) const {
        // Dropping the last HarfBuzz reference also calls FT_Done_Face, which needs the mutex. The
        // mutex is not recursive, so this pointer must not be reset by code that already holds it.
        std::lock_guard<std::mutex> lock(freetype_mutex());
        hb_face_destroy(face);
    }
};

struct StoredColorGlyph {
    Surface image;
    ColorGlyph view;
};

// Members are destroyed in reverse order: the HarfBuzz face lets go of its FreeType reference,
// then the FreeType face goes, and the descriptor goes last, after the faces opened from its data.
struct FontFile::Impl {
    FaceDescriptor descriptor;
    FreeTypeFace face;
    std::unique_ptr<hb_face_t, HbFaceDeleter> hb;
    FaceMetrics metrics;
    bool color = false;
    Surface scratch_surface;
    Context scratch;
    std::unordered_map<std::uint32_t, Path> outlines;  // null entries: no outline
    std::map<std::pair<std::uint32_t, long>, StoredColorGlyph> color_glyphs;  // null images: none
};

FontFile::FontFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontFile::~FontFile() = default;

std::unique_ptr<FontFile> FontFile::open(const FaceDescriptor& descriptor) {
    auto impl = std::make_unique<Impl>();
    impl->descriptor = descriptor;
    impl->face = descriptor.data ? open_memory_face(descriptor.data->data(), descriptor.data->size(), descriptor.index)
                                 : open_face(descriptor.path.c_str(), descriptor.index);
    if (!impl->face) return nullptr;
    {
        // The inner block ends the lock before the returns below: a failed open destroys impl
        // there, and its deleters take the same mutex.
        std::lock_guard<std::mutex> lock(freetype_mutex());
        impl->hb.reset(hb_ft_face_create_referenced(impl->face.get()));
    }
    if (!impl->hb || hb_face_get_glyph_count(impl->hb.get()) == 0) return nullptr;
    impl->metrics = read_metrics(impl->hb.get(), impl->face.get());
    impl->color = FT_HAS_COLOR(impl->face.get());
    return std::unique_ptr<FontFile>(new FontFile(std::move(impl)));
}

const FaceDescriptor& FontFile::descriptor() const { return impl_->descriptor; }
const FaceMetrics& FontFile::metrics() const { return impl_->metrics; }
bool FontFile::has_char(char32_t cp) const { return FT_Get_Char_Index(impl_->face.get(), cp) != 0; }
bool FontFile::color() const { return impl_->color; }
hb_face_t* FontFile::hb_face() const { return impl_->hb.get(); }

// Loads the glyph unscaled and unhinted, so one cached path serves every size and does not depend
// on the size color_glyph last set. Entries are not removed, so the returned path lives as long as
// the FontFile.
const cairo_path_t* FontFile::outline(std::uint32_t glyph) {
    auto found = impl_->outlines.find(glyph);
    if (found != impl_->outlines.end()) return found->second.get();
    Path path;
    FT_Face face = impl_->face.get();
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) == 0 &&
        face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0) {
        if (!impl_->scratch) {
            // Nothing is painted on this one-pixel surface; cairo just needs a target before it
            // can build a path. The context is reused for later glyphs.
            impl_->scratch_surface.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
            impl_->scratch.reset(cairo_create(impl_->scratch_surface.get()));
        }
        cairo_t* cr = impl_->scratch.get();
        cairo_new_path(cr);
        OutlineSink sink{cr};
        FT_Outline_Funcs funcs{};
        funcs.move_to = sink_move;
        funcs.line_to = sink_line;
        funcs.conic_to = sink_conic;
        funcs.cubic_to = sink_cubic;
        if (FT_Outline_Decompose(&face->glyph->outline, &funcs, &sink) == 0) {
            // The last contour has no following sink_move to close it.
            cairo_close_path(cr);
            path.reset(cairo_copy_path(cr));
            // cairo reports a failed copy through the path's status. Such a path is dropped and
            // the glyph is cached as having no outline.
            if (path && path->status != CAIRO_STATUS_SUCCESS) path.reset();
        }
        cairo_new_path(cr);
    }
    return impl_->outlines.emplace(glyph, std::move(path)).first->second.get();
}

const ColorGlyph* FontFile::color_glyph(std::uint32_t glyph, double size) {
    if (!impl_->color) return nullptr;
    FT_Face face = impl_->face.get();
    long size_key = 0;
    int strike = -1;
    if (!FT_IS_SCALABLE(face) && face->num_fixed_sizes > 0) {
        // Bitmap-only colour fonts: the smallest strike at least as large as the size,
        // else the largest; the image is scaled to the size when drawn.
        for (int i = 0; i < face->num_fixed_sizes; ++i) {
            const double ppem = face->available_sizes[i].y_ppem / 64.0;
            const double best = strike < 0 ? 0 : face->available_sizes[strike].y_ppem / 64.0;
            // With strikes of 20, 32 and 64 pixels and a size of 30, 20 is taken first, 32
            // replaces it because 20 is too small, and 64 is refused because 32 is enough. A size
            // of 100 climbs to 64.
            if (strike < 0 || (best < size && ppem > best) || (ppem >= size && ppem < best)) strike = i;
        }
        size_key = -1 - strike;
    } else {
        size_key = std::lround(size * 64.0);
    }
    const auto key = std::make_pair(glyph, size_key);
    auto found = impl_->color_glyphs.find(key);
    if (found != impl_->color_glyphs.end()) return found->second.image ? &found->second.view : nullptr;
    // The whole cache is dropped at the limit, so a returned ColorGlyph may be gone after the next
    // call and must not be kept.
    if (impl_->color_glyphs.size() >= kColorGlyphCacheLimit) impl_->color_glyphs.clear();
    StoredColorGlyph stored;
    double scale = 1.0;
    FT_Error error = 0;
    if (strike >= 0) {
        error = FT_Select_Size(face, strike);
        scale = size / (face->available_sizes[strike].y_ppem / 64.0);
    } else {
        // At 72 dpi a point is a pixel, so size_key is the height in 1/64 pixels: 16.5 pixels is
        // 1056. A width of 0 means the same as the height.
        error = FT_Set_Char_Size(face, 0, size_key, 72, 72);
    }
    if (error == 0 && FT_Load_Glyph(face, glyph, FT_LOAD_COLOR | FT_LOAD_RENDER) == 0) {
        const FT_Bitmap& bitmap = face->glyph->bitmap;
        // A glyph without colour still renders, but as a grey bitmap. That or an empty bitmap
        // leaves stored.image null, which is cached as the answer.
        if (bitmap.pixel_mode == FT_PIXEL_MODE_BGRA && bitmap.width > 0 && bitmap.rows > 0) {
            const int w = static_cast<int>(bitmap.width);
            const int h = static_cast<int>(bitmap.rows);
            Surface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
            if (cairo_surface_status(image.get()) == CAIRO_STATUS_SUCCESS) {
                cairo_surface_flush(image.get());
                // FreeType's BGRA is premultiplied, like cairo's ARGB32 on this byte order.
                unsigned char* dst = cairo_image_surface_get_data(image.get());
                const int dst_stride = cairo_image_surface_get_stride(image.get());
                for (int y = 0; y < h; ++y) {
                    std::memcpy(dst + static_cast<std::size_t>(y) * dst_stride,
                                bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch, static_cast<std::size_t>(w) * 4);
                }
                cairo_surface_mark_dirty(image.get());
                // A plain pointer to the surface that stored.image owns; moving the owner below
                // does not move the surface.
                stored.view.image = image.get();
                stored.view.left = face->glyph->bitmap_left * scale;
                stored.view.top = face->glyph->bitmap_top * scale;
                stored.view.scale = scale;
                stored.image = std::move(image);
            }
        }
    }
    auto& entry = impl_->color_glyphs.emplace(key, std::move(stored)).first->second;
    return entry.image ? &entry.view : nullptr;
}

// The HarfBuzz font holds a reference to the HarfBuzz face and no mutex is taken here, so the
// FontFile must outlive it for the last face reference to be dropped under the lock.
void ScaledFont::HbFontDeleter::operator()(hb_font_t* font) const { hb_font_destroy(font); }

ScaledFont::ScaledFont(FontFile& file, double size) : file_(&file), size_(size) {
    hb_font_.reset(hb_font_create(file.hb_face()));
    hb_font_t* font = hb_font_.get();
    // Advances come from HarfBuzz's own OpenType code, so the size set on the FreeType face does
    // not affect shaping.
    hb_ot_font_set_funcs(font);
    // At size 16 the scale is 16384, so an advance of 500 in a 1000-unit face is 8192, or 8
    // pixels.
    const int scale = static_cast<int>(std::lround(size * kShapeScale));
    hb_font_set_scale(font, scale, scale);
    // A named instance of a variable font (fontconfig's index carries it in the high bits).
    const unsigned instance = static_cast<unsigned>(file.descriptor().index) >> 16;
    // FreeType counts named instances from 1 and HarfBuzz from 0: index 0x20001 is face 1,
    // instance 2, passed on as 1.
    if (instance > 0) hb_font_set_var_named_instance(font, instance - 1);
    const FaceMetrics& m = file.metrics();
    const double k = size / m.units_per_em;
    ascent_ = m.ascender * k;
    descent_ = m.descender * k;
    leading_ = m.line_gap * k;
    underline_position_ = m.underline_position * k;
    underline_thickness_ = m.underline_thickness * k;
}

ScaledFont::~ScaledFont() = default;

}  // namespace vantrel::platform
