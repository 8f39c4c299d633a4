#pragma once

// One opened face of a font file (FreeType face plus HarfBuzz face) and that face at a
// pixel size. Metrics are read from the font's own tables and scaled by size / units
// per em, so they keep their fractions (FreeType's size metrics are whole pixels).

#include "platform/font_catalog.h"

#include <cairo.h>
#include <hb.h>

#include <cstdint>
#include <memory>

namespace vantrel::platform {

// Design-unit metrics of a face.
struct FaceMetrics {
    double units_per_em = 1000;
    double ascender = 0;   // hhea ascender (above the baseline)
    double descender = 0;  // hhea descender, as a positive distance below the baseline
    double line_gap = 0;   // hhea line gap
    bool has_typo = false;  // OS/2 table of at least 72 bytes
    int typo_ascender = 0;   // OS/2 sTypoAscender (signed)
    int typo_descender = 0;  // OS/2 sTypoDescender (signed, usually negative)
    bool has_underline = false;  // underline metrics present (positive thickness)
    double underline_position = 0;  // centre of the underline above the baseline (usually negative)
    double underline_thickness = 0;
};

// A colour glyph image (premultiplied ARGB32) and where it sits: its top-left corner
// is at (origin x + left, baseline - top) in pixels, drawn at `scale` pixels per image pixel.
struct ColorGlyph {
    cairo_surface_t* image = nullptr;
    double left = 0;
    double top = 0;
    double scale = 1;
};

class FontFile {
public:
    // nullptr when FreeType cannot open the face.
    static std::unique_ptr<FontFile> open(const FaceDescriptor& descriptor);
    ~FontFile();
    FontFile(const FontFile&) = delete;
    FontFile& operator=(const FontFile&) = delete;

    const FaceDescriptor& descriptor() const;
    const FaceMetrics& metrics() const;
    bool has_char(char32_t cp) const;
    // The face has colour glyphs (bitmap emoji, layered colour glyphs).
    bool color() const;
    hb_face_t* hb_face() const;

    // The glyph's outline in font units with y pointing up, or nullptr when it has none.
    const cairo_path_t* outline(std::uint32_t glyph);
    // The glyph's colour image for drawing at `size` pixels, or nullptr when it has none.
    const ColorGlyph* color_glyph(std::uint32_t glyph, double size);

private:
    struct Impl;
    explicit FontFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// HarfBuzz positions are kept in 1/kShapeScale pixel units.
inline constexpr double kShapeScale = 1024.0;

// A face at a pixel size, for shaping and drawing. Must be destroyed before its FontFile.
class ScaledFont {
public:
    ScaledFont(FontFile& file, double size);
    ~ScaledFont();
    ScaledFont(const ScaledFont&) = delete;
    ScaledFont& operator=(const ScaledFont&) = delete;

    FontFile& file() const { return *file_; }
    double size() const { return size_; }
    hb_font_t* hb_font() const { return hb_font_.get(); }

    // Line metrics in pixels.
    double ascent() const { return ascent_; }
    double descent() const { return descent_; }
    double leading() const { return leading_; }
    bool has_underline() const { return file_->metrics().has_underline; }
    double underline_position() const { return underline_position_; }
    double underline_thickness() const { return underline_thickness_; }

private:
    struct HbFontDeleter {
        void operator()(hb_font_t* font) const;
    };
    FontFile* file_;
    double size_;
    std::unique_ptr<hb_font_t, HbFontDeleter> hb_font_;
    double ascent_ = 0;
    double descent_ = 0;
    double leading_ = 0;
    double underline_position_ = 0;
    double underline_thickness_ = 0;
};

}  // namespace vantrel::platform
