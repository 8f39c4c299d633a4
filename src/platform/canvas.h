#pragma once

// A 2D drawing surface (cairo image surface) for text rasters: premultiplied colour or
// alpha only, y pointing down, grey antialiasing. It keeps the rectangle that drawing has
// touched, so that later passes and clearing visit only that area.

#include "platform/text_shaper.h"

#include <cstdint>
#include <memory>

namespace vantrel::platform {

// Pixel rectangle, left/top inclusive, right/bottom exclusive.
struct PixelRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    bool empty() const { return right <= left || bottom <= top; }
    void unite(const PixelRect& other);
    PixelRect clipped(int width, int height) const;
};

// Straight colour in 0 to 1; the canvas premultiplies it.
struct DrawColor {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 0;
};

class Canvas {
public:
    enum class Format {
        premultiplied_rgba,  // 4 bytes per pixel: B, G, R, A in memory, premultiplied
        alpha,               // 1 byte per pixel
    };

    // nullptr when the surface cannot be made.
    static std::unique_ptr<Canvas> create(int width, int height, Format format);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    int width() const;
    int height() const;
    int stride() const;
    Format format() const;

    // Direct access to the pixels between drawing calls; end_pixels records what changed.
    std::uint8_t* begin_pixels();
    void end_pixels(const PixelRect& changed);

    // False once the drawing context has failed (it then draws nothing more).
    bool ok() const;

    // The union of everything drawn since the last reset (clipped to the canvas).
    PixelRect dirty() const;
    // Sets the area to transparent zero and forgets what was drawn.
    void clear(const PixelRect& area);
    void clear_all();

    void fill_rect(double x, double y, double w, double h, const DrawColor& color);
    void fill_rounded_rect(double x, double y, double w, double h, double radius, const DrawColor& color);
    // Draws a run with its origin at (x, baseline): outlines filled with the colour,
    // colour glyph images painted with the colour's alpha.
    void draw_glyphs(const GlyphRun& run, double x, double baseline, const DrawColor& color);
    // Strokes the outlines of a run with round joins.
    void stroke_glyphs(const GlyphRun& run, double x, double baseline, double line_width, const DrawColor& color);

private:
    struct Impl;
    explicit Canvas(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::platform
