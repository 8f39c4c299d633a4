#pragma once

// Internal: the trilinear kernel shared by CubeLut::sample and grade_image, so both compute
// bit-identical results.

#include "color/cube_lut.h"

#include <cmath>
#include <cstddef>

namespace vantrel::detail {

// Grid cell of one channel: lower index i (0 to N - 2) and fraction f (1 at the top end).
struct LutAxis {
    int index;
    double fraction;
};

inline LutAxis lut_axis(double x, double domain_min, double domain_max, int size) {
    double t = (x - domain_min) / (domain_max - domain_min);
    if (!(t > 0.0)) t = 0.0;  // also maps NaN to the first grid point
    if (t > 1.0) t = 1.0;
    t *= static_cast<double>(size - 1);
    int i = static_cast<int>(std::floor(t));
    if (i > size - 2) i = size - 2;
    return {i, t - static_cast<double>(i)};
}

// lut_axis for a domain of exactly 0 to 1 on that channel: x - 0 and x / 1 return x (only -0
// can become +0, which the floor at 0 maps to the same grid point), so the division is left out.
inline LutAxis lut_axis_unit(double x, int size) {
    double t = x;
    if (!(t > 0.0)) t = 0.0;
    if (t > 1.0) t = 1.0;
    t *= static_cast<double>(size - 1);
    int i = static_cast<int>(std::floor(t));
    if (i > size - 2) i = size - 2;
    return {i, t - static_cast<double>(i)};
}

// First float of the lower corner (ir, ig, ib) of a cell.
inline const float* lut_cell(const CubeLut& lut, LutAxis r, LutAxis g, LutAxis b) {
    const std::size_t n = static_cast<std::size_t>(lut.size);
    return lut.values.data() +
           3 * ((static_cast<std::size_t>(b.index) * n + static_cast<std::size_t>(g.index)) * n +
                static_cast<std::size_t>(r.index));
}

inline double lerp_lut(double a, double b, double f) { return a * (1.0 - f) + b * f; }

// Interpolates along red, then green, then blue; each output channel independently.
inline std::array<double, 3> lut_interpolate(const CubeLut& lut, LutAxis r, LutAxis g, LutAxis b) {
    const std::size_t n = static_cast<std::size_t>(lut.size);
    const std::size_t step_r = 3;
    const std::size_t step_g = 3 * n;
    const std::size_t step_b = 3 * n * n;
    const float* p000 = lut_cell(lut, r, g, b);
    const float* p010 = p000 + step_g;
    const float* p001 = p000 + step_b;
    const float* p011 = p001 + step_g;
    std::array<double, 3> out;
    for (int c = 0; c < 3; ++c) {
        const double c00 = lerp_lut(p000[c], p000[step_r + c], r.fraction);
        const double c10 = lerp_lut(p010[c], p010[step_r + c], r.fraction);
        const double c01 = lerp_lut(p001[c], p001[step_r + c], r.fraction);
        const double c11 = lerp_lut(p011[c], p011[step_r + c], r.fraction);
        const double c0 = lerp_lut(c00, c10, g.fraction);
        const double c1 = lerp_lut(c01, c11, g.fraction);
        out[c] = lerp_lut(c0, c1, b.fraction);
    }
    return out;
}

// The 1D table of channel c at x: linear between the two entries around x's position.
inline double lut_curve(const CubeLut& lut, int c, double x) {
    const LutAxis a = lut_axis(x, lut.domain_1d_min[c], lut.domain_1d_max[c], lut.size_1d);
    const float* p = lut.values_1d.data() + 3 * static_cast<std::size_t>(a.index) + c;
    return lerp_lut(p[0], p[3], a.fraction);
}

// Test hook: false makes grade_image, and grades built afterwards, use their portable kernels
// only (default true).
void set_wide_kernels(bool enabled);
// True when the processor has AVX2 and the hook allows wide kernels.
bool wide_kernels_allowed();

}  // namespace vantrel::detail
