/*
 * Blurs a shadow mask, composites it in a colour over the premultiplied canvas, and turns the
 * finished canvas into a straight-alpha image. Blur and composite share a FloatMask, whose left
 * and top place it on the canvas. The composite changes BGRA bytes in place, while the last
 * conversion writes RGBA into a separate image, so it has to run after all drawing.
 */
#include "text/raster_effects.h"

#include "core/pixel.h"

#include <algorithm>
#include <cmath>

namespace vantrel {
namespace {

// One box filter along a line of n values spaced `step` apart, from `src` into `dst`.
void box_line(const float* src, float* dst, int n, std::ptrdiff_t step, int r, double inv) {
    // The sum slides along the line: it starts with the first r values, then each step adds the
    // one r ahead and drops the one r + 1 behind. With r = 1, the values 3, 6, 9 give sums 9, 18,
    // 15 and results 3, 6, 5. As older values are still read after later writes, src and dst must
    // be different buffers.
    double sum = 0;
    for (int i = 0; i < std::min(r, n); ++i) sum += src[i * step];
    for (int i = 0; i < n; ++i) {
        if (i + r < n) sum += src[(i + r) * step];
        if (i - r - 1 >= 0) sum -= src[(i - r - 1) * step];
        dst[i * step] = static_cast<float>(sum * inv);
    }
}

}  // namespace

void box_blur(FloatMask& mask, int radius) {
    if (radius <= 0 || mask.width <= 0 || mask.height <= 0) return;
    const int w = mask.width;
    const int h = mask.height;
    const double inv = 1.0 / (2.0 * radius + 1.0);
    // Each pass filters the rows from the mask into scratch and the columns from scratch back into
    // the mask, so the result ends up in the mask.
    std::vector<float> scratch(mask.values.size());
    std::vector<double> sums(static_cast<std::size_t>(w));
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * w;
            box_line(mask.values.data() + row, scratch.data() + row, w, 1, radius, inv);
        }
        // Vertical: running column sums, one row at a time (cache friendly).
        std::fill(sums.begin(), sums.end(), 0.0);
        for (int y = 0; y < std::min(radius, h); ++y) {
            const float* src = scratch.data() + static_cast<std::size_t>(y) * w;
            for (int x = 0; x < w; ++x) sums[x] += src[x];
        }
        for (int y = 0; y < h; ++y) {
            if (y + radius < h) {
                const float* add = scratch.data() + static_cast<std::size_t>(y + radius) * w;
                for (int x = 0; x < w; ++x) sums[x] += add[x];
            }
            if (y - radius - 1 >= 0) {
                const float* sub = scratch.data() + static_cast<std::size_t>(y - radius - 1) * w;
                for (int x = 0; x < w; ++x) sums[x] -= sub[x];
            }
            float* dst = mask.values.data() + static_cast<std::size_t>(y) * w;
            for (int x = 0; x < w; ++x) dst[x] = static_cast<float>(sums[x] * inv);
        }
    }
}

void composite_shadow(std::uint8_t* canvas, int width, int height, int stride, const FloatMask& mask, int ox, int oy,
                      double red, double green, double blue, double alpha, int touched[4]) {
    const int left = std::max(0, mask.left + ox);
    const int top = std::max(0, mask.top + oy);
    const int right = std::min(width, mask.left + mask.width + ox);
    const int bottom = std::min(height, mask.top + mask.height + oy);
    touched[0] = left;
    touched[1] = top;
    // A mask shifted fully off the canvas can give right < left; raising it to left reports an
    // empty rectangle instead of a negative one.
    touched[2] = std::max(left, right);
    touched[3] = std::max(top, bottom);
    for (int r = top; r < bottom; ++r) {
        std::uint8_t* p = canvas + static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(left) * 4;
        const int my = r - oy - mask.top;
        for (int c = left; c < right; ++c, p += 4) {
            const double k = alpha * mask.at(c - ox - mask.left, my);
            if (k == 0) continue;  // unchanged: byte x 1 + 0
            const double keep = 1.0 - k;
            p[0] = round_to_byte(p[0] * keep + blue * k * 255.0);
            p[1] = round_to_byte(p[1] * keep + green * k * 255.0);
            p[2] = round_to_byte(p[2] * keep + red * k * 255.0);
            // Over a transparent pixel, k = 0.5 gives alpha 127.5, which rounds to 128.
            p[3] = round_to_byte(p[3] * keep + k * 255.0);
        }
    }
}

void unpremultiply_into(const std::uint8_t* canvas, int stride, int left, int top, int right, int bottom, Image& image) {
    // The bounds start inside out, so the first visible pixel sets all four sides and an image
    // without one keeps the empty form.
    int bl = image.width;
    int bt = image.height;
    int br = 0;
    int bb = 0;
    for (int y = top; y < bottom; ++y) {
        const std::uint8_t* src = canvas + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(left) * 4;
        std::uint8_t* dst = image.at(left, y);
        for (int x = left; x < right; ++x, src += 4, dst += 4) {
            const unsigned a = src[3];
            if (a == 0) continue;  // stays all zero
            // Red and blue swap places here. A channel of 64 at alpha 128 becomes (64 x 255 + 64)
            // / 128 = 128.
            dst[0] = unpremultiply_channel(src[2], a);
            dst[1] = unpremultiply_channel(src[1], a);
            dst[2] = unpremultiply_channel(src[0], a);
            dst[3] = static_cast<std::uint8_t>(a);
            bl = std::min(bl, x);
            br = std::max(br, x + 1);
            bt = std::min(bt, y);
            bb = std::max(bb, y + 1);
        }
    }
    image.bounds.left = bl;
    image.bounds.top = bt;
    image.bounds.right = br;
    image.bounds.bottom = bb;
}

}  // namespace vantrel
