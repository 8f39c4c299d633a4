#include "color/color_look.h"

#include "color/lut_interp.h"
#include "core/image.h"
#include "core/parallel_rows.h"
#include "core/pixel.h"

#include <algorithm>
#include <atomic>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vantrel {

namespace {

// Per-call constants shared read-only by every worker.
struct GradeKernel {
    const ColorLook* look = nullptr;
    bool filter_active = false;
    double unit[256];  // byte / 255.0
    // LUT-only grades (neutral controls, LUT strength above 0): the LUT cell of each byte value per
    // channel, exactly what CubeLut::sample computes for that input.
    const CubeLut* lut = nullptr;
    double lut_strength = 0.0;
    detail::LutAxis axes[3][256];
    // A LUT with only a 1D table: its output per byte value and channel.
    bool curve_only = false;
    double curve[3][256];

    explicit GradeKernel(const ColorLook& l) : look(&l) {
        const ColorGrade& grade = l.grade();
        const ColorGrade& filter = l.filter_grade();
        filter_active = l.filter_strength() != 0.0 && !filter.is_identity();
        for (int v = 0; v < 256; ++v) unit[v] = v / 255.0;
        if (!grade.is_identity() && grade.controls_neutral() && grade.lut() && grade.lut_strength() > 0.0) {
            lut = grade.lut().get();
            lut_strength = grade.lut_strength();
            curve_only = lut->size == 0;
            for (int c = 0; c < 3; ++c) {
                for (int v = 0; v < 256; ++v) {
                    // The 1D table works per channel, so it folds into the per-byte tables.
                    const double x = lut->size_1d > 0 ? detail::lut_curve(*lut, c, unit[v]) : unit[v];
                    if (curve_only) {
                        curve[c][v] = x;
                    } else {
                        axes[c][v] = detail::lut_axis(x, lut->domain_min[c], lut->domain_max[c], lut->size);
                    }
                }
            }
        }
    }

    void run(Image& image, int y0, int y1) const;
};

inline void apply_filter(const GradeKernel& k, std::array<double, 3>& c) {
    const std::array<double, 3> c2 = k.look->filter_grade().apply(c);
    const double s = k.look->filter_strength();
    for (int i = 0; i < 3; ++i) c[i] = c[i] + (c2[i] - c[i]) * s;
}

// Rows of a LUT-only grade: base = byte / 255 (already inside 0 to 1, so clamping is a no-op),
// the LUT cell of each channel from the per-byte tables, mixed with the base at the strength.
void lut_rows(const GradeKernel& k, Image& image, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* p = image.row(y);
        std::uint8_t* const end = p + static_cast<std::size_t>(image.width) * 4;
        for (; p != end; p += 4) {
            const std::array<double, 3> base{k.unit[p[0]], k.unit[p[1]], k.unit[p[2]]};
            const std::array<double, 3> mapped =
                detail::lut_interpolate(*k.lut, k.axes[0][p[0]], k.axes[1][p[1]], k.axes[2][p[2]]);
            std::array<double, 3> c;
            for (int i = 0; i < 3; ++i) c[i] = base[i] + (mapped[i] - base[i]) * k.lut_strength;
            if (k.filter_active) apply_filter(k, c);
            p[0] = unit_to_byte(c[0]);
            p[1] = unit_to_byte(c[1]);
            p[2] = unit_to_byte(c[2]);
        }
    }
}

// Rows of a grade whose LUT is a 1D table alone: each channel through its own curve.
void curve_rows(const GradeKernel& k, Image& image, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* p = image.row(y);
        std::uint8_t* const end = p + static_cast<std::size_t>(image.width) * 4;
        for (; p != end; p += 4) {
            std::array<double, 3> c;
            for (int i = 0; i < 3; ++i) {
                const double base = k.unit[p[i]];
                c[i] = base + (k.curve[i][p[i]] - base) * k.lut_strength;
            }
            if (k.filter_active) apply_filter(k, c);
            p[0] = unit_to_byte(c[0]);
            p[1] = unit_to_byte(c[1]);
            p[2] = unit_to_byte(c[2]);
        }
    }
}

#if defined(__x86_64__)
// The same rows with the three channels in the lanes of one AVX register: every lane performs the
// scalar kernel's IEEE double operations in the same order (no fused multiply-add), so the bytes
// are identical. Each grid point is read with one 4-float load whose fourth float, belonging to
// the next point, is ignored; the table's last point has no successor and is read one by one.
#define VANTREL_AVX2 __attribute__((target("avx2"), always_inline)) inline

VANTREL_AVX2 __m256d lerp4(__m256d a, __m256d b, double f) {
    return _mm256_add_pd(_mm256_mul_pd(a, _mm256_set1_pd(1.0 - f)), _mm256_mul_pd(b, _mm256_set1_pd(f)));
}

VANTREL_AVX2 __m256d point4(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

template <bool kFilter>
__attribute__((target("avx2"))) void lut_rows_avx2(const GradeKernel& k, Image& image, int y0, int y1) {
    // Locals, so that the byte stores (which may alias anything) do not force reloads.
    const CubeLut& lut = *k.lut;
    const float* const values = lut.values.data();
    const std::size_t n = static_cast<std::size_t>(lut.size);
    const std::size_t step_r = 3;
    const std::size_t step_g = 3 * n;
    const std::size_t step_b = 3 * n * n;
    const float* const last_point = values + lut.values.size() - 3;
    const detail::LutAxis* const axes_r = k.axes[0];
    const detail::LutAxis* const axes_g = k.axes[1];
    const detail::LutAxis* const axes_b = k.axes[2];
    const double* const unit = k.unit;
    const __m256d strength = _mm256_set1_pd(k.lut_strength);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d top = _mm256_set1_pd(255.0);
    const int width = image.width;
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* const row = image.row(y);
        for (int x = 0; x < width; ++x) {
            std::uint8_t* const p = row + 4 * static_cast<std::size_t>(x);
            const unsigned r8 = p[0];
            const unsigned g8 = p[1];
            const unsigned b8 = p[2];
            const detail::LutAxis ar = axes_r[r8];
            const detail::LutAxis ag = axes_g[g8];
            const detail::LutAxis ab = axes_b[b8];
            const float* p000 =
                values + 3 * ((static_cast<std::size_t>(ab.index) * n + static_cast<std::size_t>(ag.index)) * n +
                              static_cast<std::size_t>(ar.index));
            const float* p010 = p000 + step_g;
            const float* p001 = p000 + step_b;
            const float* p011 = p001 + step_g;
            const float* p111 = p011 + step_r;
            const __m256d v111 = p111 == last_point ? _mm256_set_pd(0.0, p111[2], p111[1], p111[0]) : point4(p111);
            const __m256d c00 = lerp4(point4(p000), point4(p000 + step_r), ar.fraction);
            const __m256d c10 = lerp4(point4(p010), point4(p010 + step_r), ar.fraction);
            const __m256d c01 = lerp4(point4(p001), point4(p001 + step_r), ar.fraction);
            const __m256d c11 = lerp4(point4(p011), v111, ar.fraction);
            const __m256d c0 = lerp4(c00, c10, ag.fraction);
            const __m256d c1 = lerp4(c01, c11, ag.fraction);
            const __m256d mapped = lerp4(c0, c1, ab.fraction);
            const __m256d base = _mm256_set_pd(0.0, unit[b8], unit[g8], unit[r8]);
            const __m256d mixed = _mm256_add_pd(base, _mm256_mul_pd(_mm256_sub_pd(mapped, base), strength));
            if constexpr (kFilter) {
                alignas(32) double lanes[4];
                _mm256_store_pd(lanes, mixed);
                std::array<double, 3> c{lanes[0], lanes[1], lanes[2]};
                apply_filter(k, c);
                p[0] = unit_to_byte(c[0]);
                p[1] = unit_to_byte(c[1]);
                p[2] = unit_to_byte(c[2]);
            } else {
                // to_byte on every lane: clamp to 0..255 (NaN to 0), truncate, add 1 when the
                // fraction is at least one half.
                __m256d v = _mm256_max_pd(_mm256_mul_pd(mixed, top), zero);
                v = _mm256_min_pd(v, top);
                const __m256d whole = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
                const __m256d up = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(v, whole), half, _CMP_GE_OQ), one);
                const __m128i bytes = _mm256_cvttpd_epi32(_mm256_add_pd(whole, up));
                p[0] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(bytes));
                p[1] = static_cast<std::uint8_t>(_mm_extract_epi32(bytes, 1));
                p[2] = static_cast<std::uint8_t>(_mm_extract_epi32(bytes, 2));
            }
        }
    }
}
#undef VANTREL_AVX2
#endif

std::atomic<bool> wide_kernels{true};

bool use_avx2() {
#if defined(__x86_64__)
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported && wide_kernels.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// The output of a pixel depends only on its three colour bytes, so each worker remembers recent
// results in a small direct-mapped table (on its stack) and reuses them for repeated colours.
constexpr unsigned kMemoBits = 12;

void grade_rows(const GradeKernel& k, Image& image, int y0, int y1) {
    const ColorGrade& grade = k.look->grade();
    std::uint32_t memo_key[1u << kMemoBits];  // colour | 1 << 24 when the slot holds a result
    std::uint8_t memo_value[1u << kMemoBits][3];
    std::fill(std::begin(memo_key), std::end(memo_key), 0u);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* p = image.row(y);
        std::uint8_t* const end = p + static_cast<std::size_t>(image.width) * 4;
        for (; p != end; p += 4) {
            const std::uint32_t key = (1u << 24) | p[0] | (p[1] << 8) | (p[2] << 16);
            const std::uint32_t slot = (key * 2654435761u) >> (32 - kMemoBits);
            std::uint8_t* const out = memo_value[slot];
            if (memo_key[slot] != key) {
                std::array<double, 3> c = grade.apply({k.unit[p[0]], k.unit[p[1]], k.unit[p[2]]});
                if (k.filter_active) apply_filter(k, c);
                out[0] = unit_to_byte(c[0]);
                out[1] = unit_to_byte(c[1]);
                out[2] = unit_to_byte(c[2]);
                memo_key[slot] = key;
            }
            p[0] = out[0];
            p[1] = out[1];
            p[2] = out[2];
        }
    }
}

void GradeKernel::run(Image& image, int y0, int y1) const {
    if (curve_only) {
        curve_rows(*this, image, y0, y1);
    } else if (lut) {
#if defined(__x86_64__)
        if (use_avx2()) {
            if (filter_active) {
                lut_rows_avx2<true>(*this, image, y0, y1);
            } else {
                lut_rows_avx2<false>(*this, image, y0, y1);
            }
            return;
        }
#endif
        lut_rows(*this, image, y0, y1);
    } else {
        grade_rows(*this, image, y0, y1);
    }
}

}  // namespace

void detail::set_wide_kernels(bool enabled) { wide_kernels.store(enabled); }
bool detail::wide_kernels_allowed() { return use_avx2(); }

int grade_image_thread_count(int rows) { return row_band_count(rows); }

void grade_image(Image& image, const ColorLook& look) {
    if (look.is_identity() || image.width <= 0 || image.height <= 0) return;
    const GradeKernel kernel(look);
    // Each pixel is computed the same way whatever the split.
    parallel_rows(0, image.height, [&](int y0, int y1) { kernel.run(image, y0, y1); });
}

}  // namespace vantrel
