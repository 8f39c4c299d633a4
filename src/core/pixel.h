#pragma once

// Pixel primitives shared by the kernels. Every kernel states its rounding and sampling
// rules in terms of these, so that two kernels that promise the same bytes compute them the
// same way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantrel {

// A value on the 0 to 255 scale back to a byte: round half away from zero, clamp to 0..255;
// NaN gives 0. For 0 < v < 255, v - trunc(v) is exact, so this equals std::round then clamp
// without the library call.
inline std::uint8_t round_to_byte(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    const int i = static_cast<int>(v);
    return static_cast<std::uint8_t>(v - i >= 0.5 ? i + 1 : i);
}

// A channel on the 0 to 1 scale back to a byte: round_to_byte(unit * 255).
inline std::uint8_t unit_to_byte(double unit) {
    const double v = unit * 255.0;
    if (!(v > 0.0)) return 0;  // every negative value rounds to 0 or below; NaN also lands here
    if (v >= 254.5) return 255;
    const int whole = static_cast<int>(v);  // truncation; v - whole is exact
    return static_cast<std::uint8_t>(v - whole >= 0.5 ? whole + 1 : whole);
}

// One axis of a bilinear sample at position `pos` (pixel centres at integers), clamped into
// 0..size - 1: the two neighbours and their weights (f for `upper`, g = 1 - f for `lower`).
// `pos` must not be NaN.
struct SampleCell {
    int lower, upper;
    double f, g;
};

inline SampleCell sample_cell(double pos, int size) {
    const double max = size - 1;
    const double p = pos < 0.0 ? 0.0 : (pos > max ? max : pos);
    SampleCell cell;
    cell.lower = static_cast<int>(p);
    cell.upper = cell.lower + 1 < size ? cell.lower + 1 : size - 1;
    cell.f = p - cell.lower;
    cell.g = 1.0 - cell.f;
    return cell;
}

// The bilinear mix of four neighbours: (p00 gx + p10 fx) gy + (p01 gx + p11 fx) fy.
inline double bilinear(double p00, double p10, double p01, double p11, double fx, double gx, double fy, double gy) {
    return (p00 * gx + p10 * fx) * gy + (p01 * gx + p11 * fx) * fy;
}

// A premultiplied channel c of alpha a (1 to 255) back to straight colour: c * 255 / a,
// rounded half up, at most 255.
inline std::uint8_t unpremultiply_channel(unsigned c, unsigned a) {
    return static_cast<std::uint8_t>(std::min((c * 255u + a / 2) / a, 255u));
}

// A w x h RGBA picture (rows `stride` bytes apart) turned anticlockwise by 90, 180 or 270
// degrees (the angle a stream's display matrix gives) into the packed picture `dst` (h x w
// for the quarter turns); any other angle copies it.
inline void rotate_quarter(const std::uint8_t* src, std::ptrdiff_t stride, int w, int h, int degrees,
                           std::uint8_t* dst) {
    switch (degrees) {
        case 90:  // source (x, y) lands at (y, w - 1 - x) of an h x w picture
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* row = src + y * stride;
                for (int x = 0; x < w; ++x)
                    std::memcpy(dst + (static_cast<std::size_t>(w - 1 - x) * h + y) * 4, row + x * 4, 4);
            }
            break;
        case 180:
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* row = src + y * stride;
                for (int x = 0; x < w; ++x)
                    std::memcpy(dst + (static_cast<std::size_t>(h - 1 - y) * w + (w - 1 - x)) * 4, row + x * 4, 4);
            }
            break;
        case 270:  // source (x, y) lands at (h - 1 - y, x)
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* row = src + y * stride;
                for (int x = 0; x < w; ++x)
                    std::memcpy(dst + (static_cast<std::size_t>(x) * h + (h - 1 - y)) * 4, row + x * 4, 4);
            }
            break;
        default:
            for (int y = 0; y < h; ++y)
                std::memcpy(dst + static_cast<std::size_t>(y) * w * 4, src + y * stride, static_cast<std::size_t>(w) * 4);
            break;
    }
}

}  // namespace vantrel
