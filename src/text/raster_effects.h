#pragma once

// Pixel passes of text rasters that do not draw: the shadow blur and composite and the
// conversion of the premultiplied canvas into the engine's straight-alpha image.

#include "core/image.h"

#include <cstdint>
#include <vector>

namespace vantrel {

// A float mask covering canvas pixels [left, left + width) x [top, top + height); every
// canvas pixel outside it counts as 0.
struct FloatMask {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<float> values;  // row-major

    float at(int x, int y) const { return values[static_cast<std::size_t>(y) * width + x]; }
};

// Three times a horizontal then a vertical box filter of width 2r + 1 (sums in double
// precision, values outside the mask count as 0, each sum divided by 2r + 1). The mask
// must extend at least 3r beyond its non-zero values wherever the canvas does, so that the
// result equals the same blur over the whole canvas.
void box_blur(FloatMask& mask, int radius);

// Shadow composite over a premultiplied BGRA canvas (B, G, R, A bytes): the pixel at
// column c and row r takes the mask value at (c - ox, r - oy); with k = colour alpha x mask,
// each colour byte becomes byte x (1 - k) + channel x k x 255 and alpha byte x (1 - k) + k x 255,
// rounded half away from zero and clamped. Returns the canvas rectangle it visited
// (left, top, right, bottom) in `touched`.
void composite_shadow(std::uint8_t* canvas, int width, int height, int stride, const FloatMask& mask, int ox, int oy,
                      double red, double green, double blue, double alpha, int touched[4]);

// Un-premultiplies the canvas rectangle [left, right) x [top, bottom) of a premultiplied
// BGRA canvas into the RGBA image (whose other pixels stay zero): for alpha a > 0 each
// channel becomes min((c x 255 + a / 2) / a, 255) in integers, alpha 0 gives all zero.
// Sets the image's bounds to the smallest rectangle holding every pixel with alpha
// (left = width, top = height, right = bottom = 0 when there is none).
void unpremultiply_into(const std::uint8_t* canvas, int stride, int left, int top, int right, int bottom, Image& image);

}  // namespace vantrel
