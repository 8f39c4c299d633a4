// Placement of one clip picture onto the frame under composition.
#include "render/composite_layer.h"

#include "color/color_look.h"
#include "core/errors.h"
#include "core/json_read.h"
#include "core/parallel_rows.h"
#include "core/pixel.h"
#include "media/ffmpeg_error.h"
#include "media/ffmpeg_ptr.h"
#include "motion/clip_animations.h"
#include "render/mask_raster.h"
#include "timeline/clip_params.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <immintrin.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace vantrel {

using nlohmann::json;

namespace {

constexpr double kPi = 3.14159265358979323846;

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// floor or ceil of v as an index clamped to lo..hi; NaN gives lo.
int index_clamp(double v, int lo, int hi) {
    if (!(v > lo)) return lo;
    if (v >= hi) return hi;
    return static_cast<int>(v);
}

// Straight colour rgb (0 to 1) at coverage a over the premultiplied destination pixel d.
[[gnu::always_inline]] inline void blend_pixel(std::uint8_t* d, const std::array<double, 3>& rgb, double a) {
    if (a == 1.0) {
        d[0] = round_to_byte(255.0 * rgb[0]);
        d[1] = round_to_byte(255.0 * rgb[1]);
        d[2] = round_to_byte(255.0 * rgb[2]);
        d[3] = 255;
    } else {
        const double keep = 1.0 - a;
        d[0] = round_to_byte(keep * d[0] + a * 255.0 * rgb[0]);
        d[1] = round_to_byte(keep * d[1] + a * 255.0 * rgb[1]);
        d[2] = round_to_byte(keep * d[2] + a * 255.0 * rgb[2]);
        d[3] = round_to_byte(keep * d[3] + 255.0 * a);
    }
}

// byte / 255 for every byte value, the same doubles the division gives.
struct UnitTable {
    std::array<double, 256> v;
    UnitTable() {
        for (int i = 0; i < 256; ++i) v[i] = i / 255.0;
    }
};
const UnitTable& units() {
    static const UnitTable table;
    return table;
}

bool every_alpha_opaque(const Image& image) {
    const std::uint8_t* p = image.pixels.data();
    const std::size_t n = image.pixels.size();
    for (std::size_t i = 3; i < n; i += 4) {
        if (p[i] != 255) return false;
    }
    return true;
}

// The size of the untransformed copy: the fitted source size, rounded, within the destination.
int fitted_size(double v, int limit) {
    double r = std::round(v);  // halves away from zero
    if (r < 1) r = 1;
    if (r > limit) r = limit;
    return static_cast<int>(r);
}

// Whether the layer is drawn as the untransformed opaque copy below.
bool copies_untransformed(const LayerGeometry& g, const LayerParams& params, const MaskStack& masks,
                          const ColorLook& look, const Image& source) {
    return !g.box && g.l == 0 && g.r == 0 && g.tp == 0 && g.b == 0 && g.ds == g.fit && g.angle == 0 &&
           g.opacity == 1 && g.ax == 0.5 && g.ay == 0.5 && g.cx == g.W / 2 && g.cy == g.H / 2 &&
           params.masks_absent && masks.empty() && look.is_identity() && (source.opaque || every_alpha_opaque(source));
}

// The untransformed opaque copy: one bilinear scale when the fitted size differs, then rows
// copied into place with alpha 255.
void copy_centred(Image& dst, const Image& src, const LayerGeometry& g) {
    const int ow = fitted_size(g.fit * src.width, dst.width);
    const int oh = fitted_size(g.fit * src.height, dst.height);
    const int left = (dst.width - ow) / 2;
    const int top = (dst.height - oh) / 2;

    auto copy_rows = [&](const std::uint8_t* base, std::ptrdiff_t stride, bool alpha_is_255) {
        parallel_rows(0, oh, [&](int first, int last) {
            for (int y = first; y < last; ++y) {
                const std::uint8_t* in = base + stride * y;
                std::uint8_t* out = dst.at(left, top + y);
                std::memcpy(out, in, static_cast<std::size_t>(ow) * 4);
                if (!alpha_is_255) {
                    for (int x = 0; x < ow; ++x) out[4 * x + 3] = 255;
                }
            }
        });
    };

    if (ow == src.width && oh == src.height) {
        // Only sources whose alpha bytes are all 255 come here: copied as they are.
        copy_rows(src.pixels.data(), static_cast<std::ptrdiff_t>(src.width) * 4, true);
        return;
    }
    // One scaler and one frame per calling thread, reused while the sizes stay the same.
    thread_local ScalerPtr cached_scaler;
    thread_local FramePtr cached_frame;
    SwsContext* scaler = sws_getCachedContext(cached_scaler.release(), src.width, src.height, AV_PIX_FMT_RGBA, ow,
                                              oh, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    cached_scaler.reset(scaler);
    if (!scaler) throw EngineError("composition scaler unavailable");
    if (!cached_frame || cached_frame->width != ow || cached_frame->height != oh) {
        cached_frame.reset();
        FramePtr fresh(av_frame_alloc());
        if (!fresh) throw std::bad_alloc();
        fresh->format = AV_PIX_FMT_RGBA;
        fresh->width = ow;
        fresh->height = oh;
        if (av_frame_get_buffer(fresh.get(), 0) < 0) throw EngineError("composition frame allocation failed");
        cached_frame = std::move(fresh);
    }
    AVFrame* frame = cached_frame.get();
    const std::uint8_t* in_planes[1] = {src.pixels.data()};
    const int in_strides[1] = {src.width * 4};
    ffmpeg_check(sws_scale(scaler, in_planes, in_strides, 0, src.height, frame->data, frame->linesize),
                 "scale composition layer");
    copy_rows(frame->data[0], frame->linesize[0], false);
}

// One destination column of an unrotated layer (angle 0: cosine 1, sine 0). Then the source
// x position, the box x position and the bilinear column weights depend on the column only,
// and the per-pixel expressions reduce to them bit for bit (a term times the sine is a zero
// that leaves every finite sum unchanged), so they are computed once per column. Only the
// columns that pass the crop window and the box are listed.
struct AxisColumn {
    int x;
    SampleCell cell;  // source columns and their bilinear weights
    double sx;      // source x position, for the masks
    double ex;      // (bx - bw / 2) / (bw / 2), for the rounded box
};

// Everything the row kernel needs, computed once per layer.
struct LayerPlan {
    const LayerGeometry* g;
    const Image* src;
    Image* dst;
    const ColorLook* look;
    const MaskStack* masks;
    bool identity_look;
    bool opaque_source;
    int x0, x1;
    // Source-position window of the crop.
    double sx_lo, sx_hi, sy_lo, sy_hi;
    double inv_ds, inv_S;
    double off_x, off_y;  // cw * ax + w * l - 0.5, ch * ay + h * tp - 0.5
    const std::vector<AxisColumn>* columns = nullptr;  // unrotated layers only
};

// Row spans of one linear constraint: the value a + b * px (px = x + 0.5) must lie within
// [vlo, vhi]. `lo`..`hi` is narrowed to the pixels that may pass (window widened by 1e-6,
// span by two pixels); `in_lo`..`in_hi` to the pixels that surely pass (window narrowed by
// 1e-6, span by two pixels). The margins are far larger than the rounding difference between
// this estimate and the exact per-pixel value, so the exact test decides every pixel that is
// neither surely in nor surely out, and skipping the test elsewhere changes no result.
struct RowSpan {
    int lo, hi;        // may pass
    int in_lo, in_hi;  // surely passes
};

void narrow_span(double a, double b, double vlo, double vhi, RowSpan& span) {
    constexpr double kSlack = 1e-6;
    if (std::fabs(b) < 1e-12) {
        // Across a whole row the value moves by less than the slack.
        if (!(a >= vlo - kSlack && a <= vhi + kSlack)) span.hi = span.lo;
        if (!(a >= vlo + kSlack && a <= vhi - kSlack)) span.in_hi = span.in_lo;
        return;
    }
    auto solve = [&](double from, double to, double& xa, double& xb) {
        xa = (from - a) / b;
        xb = (to - a) / b;
        if (xa > xb) std::swap(xa, xb);
        return xa == xa && xb == xb;  // false for NaN
    };
    double xa, xb;
    if (solve(vlo - kSlack, vhi + kSlack, xa, xb)) {
        const double first = std::floor(xa - 0.5) - 2.0;
        const double end = std::ceil(xb - 0.5) + 3.0;
        if (first > span.lo) span.lo = first >= span.hi ? span.hi : static_cast<int>(first);
        if (end < span.hi) span.hi = end <= span.lo ? span.lo : static_cast<int>(end);
    }
    if (vlo + kSlack <= vhi - kSlack && solve(vlo + kSlack, vhi - kSlack, xa, xb)) {
        const double first = std::ceil(xa - 0.5) + 2.0;
        const double end = std::floor(xb - 0.5) - 1.0;
        if (first > span.in_lo) span.in_lo = first >= span.in_hi ? span.in_hi : static_cast<int>(first);
        if (end < span.in_hi) span.in_hi = end <= span.in_lo ? span.in_lo : static_cast<int>(end);
    } else {
        span.in_hi = span.in_lo;
    }
}

// The row kernel, instantiated per combination of the per-layer switches so that the common
// cases carry no calls (look, masks) in their inner loop.
template <bool kBox, bool kOpaque, bool kLook, bool kMasks>
void process_rows_with(const LayerPlan& p, int y_begin, int y_end) {
    const LayerGeometry& g = *p.g;
    const Image& src = *p.src;
    Image& dst = *p.dst;
    const auto& unit = units().v;
    const int w = src.width;
    const int h = src.height;
    const std::uint8_t* sp = src.pixels.data();
    const std::size_t sstride = static_cast<std::size_t>(w) * 4;
    const double anchor_x = g.cw * g.ax;
    const double anchor_y = g.ch * g.ay;
    const double crop_x = g.w * g.l;
    const double crop_y = g.h * g.tp;
    const double box_x = g.bw * g.ax;
    const double box_y = g.bh * g.ay;

    for (int y = y_begin; y < y_end; ++y) {
        const double py = y + 0.5;
        const double dy = py - g.Qy;
        const double pdy = py - g.Py;
        RowSpan span{p.x0, p.x1, p.x0, p.x1};
        // sx = (dx c + dy s) / ds + ..., sy = (dy c - dx s) / ds + ... with dx = px - Qx.
        narrow_span((-g.Qx * g.c + dy * g.s) * p.inv_ds + p.off_x, g.c * p.inv_ds, p.sx_lo, p.sx_hi, span);
        narrow_span((dy * g.c + g.Qx * g.s) * p.inv_ds + p.off_y, -g.s * p.inv_ds, p.sy_lo, p.sy_hi, span);
        if (kBox) {
            narrow_span((pdy * g.s - g.Px * g.c) * p.inv_S + box_x, g.c * p.inv_S, 0.0, g.bw, span);
            narrow_span((pdy * g.c + g.Px * g.s) * p.inv_S + box_y, -g.s * p.inv_S, 0.0, g.bh, span);
        }
        if (span.in_lo < span.lo) span.in_lo = span.lo;
        if (span.in_hi > span.hi) span.in_hi = span.hi;

        std::uint8_t* row = dst.row(y);
        for (int x = span.lo; x < span.hi; ++x) {
            const double px = x + 0.5;
            const bool surely_inside = x >= span.in_lo && x < span.in_hi;
            if (kBox && (!surely_inside || g.round)) {
                const double bx = (pdy * g.s + (px - g.Px) * g.c) / g.S + box_x;
                const double by = (pdy * g.c - (px - g.Px) * g.s) / g.S + box_y;
                if (!(bx >= 0.0 && bx < g.bw && by >= 0.0 && by < g.bh)) continue;
                if (g.round) {
                    const double ex = (bx - g.bw / 2) / (g.bw / 2);
                    const double ey = (by - g.bh / 2) / (g.bh / 2);
                    if (ex * ex + ey * ey > 1.0) continue;
                }
            }
            const double dx = px - g.Qx;
            const double sx = (dx * g.c + dy * g.s) / g.ds + anchor_x + crop_x - 0.5;
            const double sy = (dy * g.c - dx * g.s) / g.ds + anchor_y + crop_y - 0.5;
            if (!surely_inside && !(sx >= p.sx_lo && sx <= p.sx_hi && sy >= p.sy_lo && sy <= p.sy_hi)) continue;

            const SampleCell cx = sample_cell(sx, w);
            const SampleCell cy = sample_cell(sy, h);
            const std::uint8_t* p00 = sp + cy.lower * sstride + static_cast<std::size_t>(cx.lower) * 4;
            const std::uint8_t* p10 = sp + cy.lower * sstride + static_cast<std::size_t>(cx.upper) * 4;
            const std::uint8_t* p01 = sp + cy.upper * sstride + static_cast<std::size_t>(cx.lower) * 4;
            const std::uint8_t* p11 = sp + cy.upper * sstride + static_cast<std::size_t>(cx.upper) * 4;
            auto channel = [&](int c) {
                return bilinear(unit[p00[c]], unit[p10[c]], unit[p01[c]], unit[p11[c]], cx.f, cx.g, cy.f, cy.g);
            };
            const double sa = kOpaque ? 1.0 : channel(3);
            double a = sa * g.opacity;
            if (kMasks) a = p.masks->apply(a, sx, sy);
            if (a == 0.0) continue;
            std::array<double, 3> rgb{channel(0), channel(1), channel(2)};
            if (kLook) rgb = p.look->apply(rgb);

            std::uint8_t* d = row + static_cast<std::size_t>(x) * 4;
            blend_pixel(d, rgb, a);
        }
    }
}

// How the coverage of an unrotated layer's pixels is known. An opaque source without masks
// has the opacity as the coverage of every pixel, so the per-pixel test and blend reduce to
// one decided per layer: nothing drawn (0), a plain store (1), or the same blend weights for
// every pixel.
enum class Cover { per_pixel, full, constant };

// What the unrotated-layer kernels read, held in locals (the byte stores could otherwise alias
// the plan's members and force a reload per pixel), and the terms of one destination row.
struct AxisRows {
    struct Row {
        double ey = 0.0;  // the row's box coordinate, for round boxes
        double sy = 0.0;  // the source row coordinate
        SampleCell cy;
        const std::uint8_t* row0;
        const std::uint8_t* row1;
        std::uint8_t* out;
    };

    explicit AxisRows(const LayerPlan& p)
        : g(*p.g), dst(*p.dst), unit(units().v.data()), h(p.src->height), sp(p.src->pixels.data()),
          sstride(static_cast<std::size_t>(p.src->width) * 4), anchor_y(g.ch * g.ay), crop_y(g.h * g.tp),
          box_y(g.bh * g.ay), Py(g.Py), Qy(g.Qy), c(g.c), S(g.S), ds(g.ds), bh(g.bh), sy_lo(p.sy_lo),
          sy_hi(p.sy_hi), cols(p.columns->data()), count(p.columns->size()) {}

    // False when row y draws nothing (outside the box or the source window).
    template <bool kBox>
    bool row(int y, Row& r) const {
        const double py = y + 0.5;
        r.ey = 0.0;
        if (kBox) {
            const double by = ((py - Py) * c) / S + box_y;
            if (!(by >= 0.0 && by < bh)) return false;
            r.ey = (by - bh / 2) / (bh / 2);
        }
        const double dy = py - Qy;
        r.sy = (dy * c) / ds + anchor_y + crop_y - 0.5;
        if (!(r.sy >= sy_lo && r.sy <= sy_hi)) return false;
        r.cy = sample_cell(r.sy, h);
        r.row0 = sp + r.cy.lower * sstride;
        r.row1 = sp + r.cy.upper * sstride;
        r.out = dst.row(y);
        return true;
    }

    const LayerGeometry& g;
    Image& dst;
    const double* const unit;
    const int h;
    const std::uint8_t* const sp;
    const std::size_t sstride;
    const double anchor_y, crop_y, box_y;
    const double Py, Qy, c, S, ds, bh;
    const double sy_lo, sy_hi;
    const AxisColumn* const cols;
    const std::size_t count;
};

// The row kernel of an unrotated layer: the same values as process_rows_with, with the
// column terms taken from the table and the row terms computed once per row. Everything the
// loop reads is held in locals: the byte stores could otherwise alias them and force a
// reload per pixel.
template <bool kBox, bool kOpaque, bool kLook, bool kMasks, Cover kCover>
void process_axis_rows_with(const LayerPlan& p, int y_begin, int y_end) {
    const AxisRows rows(p);
    const double* const unit = rows.unit;
    const double opacity = rows.g.opacity;
    const bool round = kBox && rows.g.round;
    const AxisColumn* const cols = rows.cols;
    const std::size_t count = rows.count;
    // The constant blend weights of Cover::constant, as blend_pixel forms them.
    const double keep = 1.0 - opacity;
    const double a255 = opacity * 255.0;
    const double alpha_term = 255.0 * opacity;

    AxisRows::Row r;
    for (int y = y_begin; y < y_end; ++y) {
        if (!rows.row<kBox>(y, r)) continue;
        const double ey = r.ey, sy = r.sy;
        const double fy = r.cy.f, gy = r.cy.g;
        const std::uint8_t* const row0 = r.row0;
        const std::uint8_t* const row1 = r.row1;
        std::uint8_t* const row = r.out;

        for (std::size_t i = 0; i < count; ++i) {
            const AxisColumn& col = cols[i];
            if (round && col.ex * col.ex + ey * ey > 1.0) continue;
            const std::size_t lo = static_cast<std::size_t>(col.cell.lower) * 4;
            const std::size_t hi = static_cast<std::size_t>(col.cell.upper) * 4;
            const std::uint8_t* const p00 = row0 + lo;
            const std::uint8_t* const p10 = row0 + hi;
            const std::uint8_t* const p01 = row1 + lo;
            const std::uint8_t* const p11 = row1 + hi;
            const double fx = col.cell.f, gx = col.cell.g;
            auto channel = [&](int k) {
                return bilinear(unit[p00[k]], unit[p10[k]], unit[p01[k]], unit[p11[k]], fx, gx, fy, gy);
            };
            std::uint8_t* const d = row + static_cast<std::size_t>(col.x) * 4;
            if constexpr (kCover == Cover::per_pixel) {
                const double sa = kOpaque ? 1.0 : channel(3);
                double a = sa * opacity;
                if (kMasks) a = p.masks->apply(a, col.sx, sy);
                if (a == 0.0) continue;
                std::array<double, 3> rgb{channel(0), channel(1), channel(2)};
                if (kLook) rgb = p.look->apply(rgb);
                blend_pixel(d, rgb, a);
            } else {
                std::array<double, 3> rgb{channel(0), channel(1), channel(2)};
                if (kLook) rgb = p.look->apply(rgb);
                if constexpr (kCover == Cover::full) {
                    d[0] = round_to_byte(255.0 * rgb[0]);
                    d[1] = round_to_byte(255.0 * rgb[1]);
                    d[2] = round_to_byte(255.0 * rgb[2]);
                    d[3] = 255;
                } else {
                    // blend_pixel's sums with the weights hoisted: a * 255.0 * v is (a * 255.0) * v.
                    d[0] = round_to_byte(keep * d[0] + a255 * rgb[0]);
                    d[1] = round_to_byte(keep * d[1] + a255 * rgb[1]);
                    d[2] = round_to_byte(keep * d[2] + a255 * rgb[2]);
                    d[3] = round_to_byte(keep * d[3] + alpha_term);
                }
            }
        }
    }
}

// The Cover::full and Cover::constant kernels of an opaque layer without look or masks, with
// the four channels of a pixel in one vector of doubles. Each lane runs the scalar
// expressions in the same order (separate multiplies and adds, no fused forms), the byte
// values come from the same table, and the rounding is round_to_byte lane by lane, so the
// bytes are those of the scalar kernel.
#define VANTREL_AVX2 __attribute__((target("avx2")))

// The colour channels of pixel q on the 0 to 1 scale; the alpha lane is 0 (an opaque layer's
// result never uses it). Scalar table loads: gathers are slower on some processors.
VANTREL_AVX2 inline __m256d units_of(const double* unit, const std::uint8_t* q) {
    return _mm256_set_pd(0.0, unit[q[2]], unit[q[1]], unit[q[0]]);
}

// round_to_byte of each lane, packed into four bytes.
VANTREL_AVX2 inline std::uint32_t round_to_bytes(__m256d v) {
    const __m256d clamped = _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), _mm256_set1_pd(255.0));  // NaN -> 0
    const __m256d whole = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(clamped));
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(clamped, whole), _mm256_set1_pd(0.5), _CMP_GE_OQ),
                                     _mm256_set1_pd(1.0));
    const __m128i ints = _mm256_cvttpd_epi32(_mm256_add_pd(whole, up));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(ints, ints), ints)));
}

template <bool kBox, Cover kCover>
VANTREL_AVX2 void process_axis_rows_avx2(const LayerPlan& p, int y_begin, int y_end) {
    const AxisRows rows(p);
    const LayerGeometry& g = rows.g;
    const double* const unit = rows.unit;
    const bool round = kBox && g.round;
    const AxisColumn* const cols = rows.cols;
    const std::size_t count = rows.count;
    const __m256d k255 = _mm256_set1_pd(255.0);
    // blend_pixel's weights: keep = 1 - a; the colour lanes add (a * 255) * v and the alpha
    // lane 255 * a, the same product, carried by a colour of 1.
    const __m256d keep = _mm256_set1_pd(1.0 - g.opacity);
    const __m256d a255 = _mm256_set1_pd(g.opacity * 255.0);
    const __m256d one = _mm256_set1_pd(1.0);

    AxisRows::Row r;
    for (int y = y_begin; y < y_end; ++y) {
        if (!rows.row<kBox>(y, r)) continue;
        const double ey = r.ey;
        const __m256d fy = _mm256_set1_pd(r.cy.f), gy = _mm256_set1_pd(r.cy.g);
        const std::uint8_t* const row0 = r.row0;
        const std::uint8_t* const row1 = r.row1;
        std::uint8_t* const row = r.out;

        for (std::size_t i = 0; i < count; ++i) {
            const AxisColumn& col = cols[i];
            if (round && col.ex * col.ex + ey * ey > 1.0) continue;
            const std::size_t lo = static_cast<std::size_t>(col.cell.lower) * 4;
            const std::size_t hi = static_cast<std::size_t>(col.cell.upper) * 4;
            const __m256d fx = _mm256_set1_pd(col.cell.f), gx = _mm256_set1_pd(col.cell.g);
            const __m256d top =
                _mm256_add_pd(_mm256_mul_pd(units_of(unit, row0 + lo), gx), _mm256_mul_pd(units_of(unit, row0 + hi), fx));
            const __m256d bottom =
                _mm256_add_pd(_mm256_mul_pd(units_of(unit, row1 + lo), gx), _mm256_mul_pd(units_of(unit, row1 + hi), fx));
            const __m256d v = _mm256_add_pd(_mm256_mul_pd(top, gy), _mm256_mul_pd(bottom, fy));
            std::uint8_t* const d = row + static_cast<std::size_t>(col.x) * 4;
            std::uint32_t out;
            if constexpr (kCover == Cover::full) {
                out = round_to_bytes(_mm256_mul_pd(k255, v)) | 0xFF000000u;  // alpha 255 (little endian)
            } else {
                std::int32_t word;
                std::memcpy(&word, d, 4);
                const __m256d old = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
                const __m256d colour = _mm256_blend_pd(v, one, 0b1000);
                out = round_to_bytes(_mm256_add_pd(_mm256_mul_pd(keep, old), _mm256_mul_pd(a255, colour)));
            }
            std::memcpy(d, &out, 4);
        }
    }
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// Picks the coverage form of an unrotated layer once for the whole layer.
template <bool kBox, bool kOpaque, bool kLook, bool kMasks>
void process_axis_rows(const LayerPlan& p, int y_begin, int y_end) {
    if constexpr (kOpaque && !kMasks) {
        const double a = p.g->opacity;
        if (a == 0.0) return;  // every pixel is skipped
        if constexpr (!kLook) {
            if (has_avx2()) {
                a == 1.0 ? process_axis_rows_avx2<kBox, Cover::full>(p, y_begin, y_end)
                         : process_axis_rows_avx2<kBox, Cover::constant>(p, y_begin, y_end);
                return;
            }
        }
        if (a == 1.0) {
            process_axis_rows_with<kBox, kOpaque, kLook, kMasks, Cover::full>(p, y_begin, y_end);
        } else {
            process_axis_rows_with<kBox, kOpaque, kLook, kMasks, Cover::constant>(p, y_begin, y_end);
        }
    } else {
        process_axis_rows_with<kBox, kOpaque, kLook, kMasks, Cover::per_pixel>(p, y_begin, y_end);
    }
}

template <bool kBox, bool kOpaque, bool kLook>
void process_rows_masks(const LayerPlan& p, int y_begin, int y_end) {
    if (p.columns) {
        if (p.masks) {
            process_axis_rows<kBox, kOpaque, kLook, true>(p, y_begin, y_end);
        } else {
            process_axis_rows<kBox, kOpaque, kLook, false>(p, y_begin, y_end);
        }
        return;
    }
    if (p.masks) {
        process_rows_with<kBox, kOpaque, kLook, true>(p, y_begin, y_end);
    } else {
        process_rows_with<kBox, kOpaque, kLook, false>(p, y_begin, y_end);
    }
}

template <bool kBox, bool kOpaque>
void process_rows_look(const LayerPlan& p, int y_begin, int y_end) {
    if (p.identity_look) {
        process_rows_masks<kBox, kOpaque, false>(p, y_begin, y_end);
    } else {
        process_rows_masks<kBox, kOpaque, true>(p, y_begin, y_end);
    }
}

void process_rows(const LayerPlan& p, int y_begin, int y_end) {
    if (p.g->box) {
        p.opaque_source ? process_rows_look<true, true>(p, y_begin, y_end)
                        : process_rows_look<true, false>(p, y_begin, y_end);
    } else {
        p.opaque_source ? process_rows_look<false, true>(p, y_begin, y_end)
                        : process_rows_look<false, false>(p, y_begin, y_end);
    }
}

// Rows [y0, y1) in bands. A layer whose row thread cannot start fails as a whole.
void run_rows(const LayerPlan& plan, int y0, int y1) {
    parallel_rows(
        y0, y1, [&plan](int begin, int end) { process_rows(plan, begin, end); },
        RowPolicy{kRowGrain, ThreadShortage::fail});
}

enum class Path { automatic, sampled };

void composite(double t, Image& destination, const Image& source, const LayerParams& params, bool main_track,
               const ColorLook& look, const MotionSample& motion, Path path) {
    if (source.width <= 0 || source.height <= 0 || destination.width <= 0 || destination.height <= 0) return;
    const LayerGeometry g = layer_geometry(t, destination.width, destination.height, source.width, source.height,
                                           params, main_track, motion);
    if (g.empty) return;

    const MaskStack masks(params.masks, source.width, source.height, t);

    if (path == Path::automatic && copies_untransformed(g, params, masks, look, source)) {
        copy_centred(destination, source, g);
        return;
    }

    // Known bounds that enclose nothing: every pixel is transparent, so every sample has
    // alpha 0 and no destination pixel would change (an empty text raster, for instance).
    if (!source.opaque && source.has_bounds() &&
        (source.bounds.left >= source.bounds.right || source.bounds.top >= source.bounds.bottom)) {
        return;
    }

    LayerPlan plan{};
    plan.g = &g;
    plan.src = &source;
    plan.dst = &destination;
    plan.look = &look;
    plan.masks = masks.empty() ? nullptr : &masks;
    plan.identity_look = look.is_identity();
    plan.opaque_source = source.opaque;
    plan.sx_lo = g.w * g.l - 0.5;
    plan.sx_hi = (1 - g.r) * g.w - 0.5;
    plan.sy_lo = g.h * g.tp - 0.5;
    plan.sy_hi = (1 - g.b) * g.h - 0.5;
    plan.inv_ds = 1.0 / g.ds;
    plan.inv_S = 1.0 / g.S;
    plan.off_x = g.cw * g.ax + g.w * g.l - 0.5;
    plan.off_y = g.ch * g.ay + g.h * g.tp - 0.5;

    const int W = destination.width;
    const int H = destination.height;
    int x0 = 0, x1 = W, y0 = 0, y1 = H;
    auto clamp_rect = [&](double minx, double maxx, double miny, double maxy) {
        x0 = std::max(x0, index_clamp(std::floor(minx), 0, W));
        x1 = std::min(x1, index_clamp(std::ceil(maxx), 0, W));
        y0 = std::max(y0, index_clamp(std::floor(miny), 0, H));
        y1 = std::min(y1, index_clamp(std::ceil(maxy), 0, H));
    };
    if (source.has_bounds()) {
        const double us[2] = {source.bounds.left - 1.0, source.bounds.right + 1.0};
        const double vs[2] = {source.bounds.top - 1.0, source.bounds.bottom + 1.0};
        double minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
        for (double u : us) {
            for (double v : vs) {
                double x, y;
                g.forward(u, v, x, y);
                minx = std::min(minx, x);
                maxx = std::max(maxx, x);
                miny = std::min(miny, y);
                maxy = std::max(maxy, y);
            }
        }
        clamp_rect(minx, maxx, miny, maxy);
    }
    if (g.box) {
        const double xs[2] = {0.0, g.bw};
        const double ys[2] = {0.0, g.bh};
        double minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
        for (double X : xs) {
            for (double Y : ys) {
                const double dx = (X - g.bw * g.ax) * g.S;
                const double dy = (Y - g.bh * g.ay) * g.S;
                const double x = g.Px + dx * g.c - dy * g.s;
                const double y = g.Py + dx * g.s + dy * g.c;
                minx = std::min(minx, x);
                maxx = std::max(maxx, x);
                miny = std::min(miny, y);
                maxy = std::max(maxy, y);
            }
        }
        clamp_rect(minx, maxx, miny, maxy);
    }
    // Pixels outside the cropped source window are left unchanged, so rows beyond its mapped
    // extent (widened by two pixels) hold nothing to draw.
    {
        const double us[2] = {plan.sx_lo + 0.5, plan.sx_hi + 0.5};
        const double vs[2] = {plan.sy_lo + 0.5, plan.sy_hi + 0.5};
        double miny = INFINITY, maxy = -INFINITY;
        for (double u : us) {
            for (double v : vs) {
                double x, y;
                g.forward(u, v, x, y);
                miny = std::min(miny, y);
                maxy = std::max(maxy, y);
            }
        }
        clamp_rect(-INFINITY, INFINITY, miny - 2.0, maxy + 2.0);
    }
    if (x0 >= x1 || y0 >= y1) return;
    plan.x0 = x0;
    plan.x1 = x1;

    std::vector<AxisColumn> columns;
    if (g.angle == 0.0 && g.c == 1.0 && g.s == 0.0 && std::isfinite(g.Qx) && std::isfinite(g.Qy) &&
        std::isfinite(g.Px) && std::isfinite(g.Py) && std::isfinite(g.ds) && std::isfinite(g.S)) {
        const double anchor_x = g.cw * g.ax;
        const double crop_x = g.w * g.l;
        const double box_x = g.bw * g.ax;
        columns.reserve(static_cast<std::size_t>(x1 - x0));
        for (int x = x0; x < x1; ++x) {
            const double px = x + 0.5;
            AxisColumn col{};
            col.x = x;
            if (g.box) {
                const double bx = ((px - g.Px) * g.c) / g.S + box_x;
                if (!(bx >= 0.0 && bx < g.bw)) continue;
                col.ex = (bx - g.bw / 2) / (g.bw / 2);
            }
            const double dx = px - g.Qx;
            col.sx = (dx * g.c) / g.ds + anchor_x + crop_x - 0.5;
            if (!(col.sx >= plan.sx_lo && col.sx <= plan.sx_hi)) continue;
            col.cell = sample_cell(col.sx, source.width);
            columns.push_back(col);
        }
        if (columns.empty()) return;
        plan.columns = &columns;
    }
    run_rows(plan, y0, y1);
}

}  // namespace

void LayerGeometry::forward(double u, double v, double& x, double& y) const {
    const double dx = (u - l * w - cw * ax) * ds;
    const double dy = (v - tp * h - ch * ay) * ds;
    x = Qx + dx * c - dy * s;
    y = Qy + dx * s + dy * c;
}

LayerGeometry layer_geometry(double t, int W, int H, int w, int h, const LayerParams& p, bool main_track,
                             const MotionSample& motion) {
    LayerGeometry g;
    g.W = W;
    g.H = H;
    g.w = w;
    g.h = h;
    g.l = p.crop_left.get();
    g.r = p.crop_right.get();
    g.tp = p.crop_top.get();
    g.b = p.crop_bottom.get();
    g.cw = (1 - g.l - g.r) * g.w;
    g.ch = (1 - g.tp - g.b) * g.h;
    g.empty = g.l + g.r >= 1 || g.tp + g.b >= 1;

    g.box = !main_track && p.has_overlay;
    g.round = g.box && p.ov_round.get();
    if (g.box) {
        g.bw = p.ov_scale_box.get() * g.W;
        g.bh = g.bw * g.ch / g.cw;
        g.ox = p.ov_x.get() * g.W;
        g.oy = p.ov_y.get() * g.H;
        g.fit = g.bw / g.cw;
    } else {
        g.bw = g.W;
        g.bh = g.H;
        g.fit = std::min(g.W / g.cw, g.H / g.ch);
    }

    const double duration = static_cast<double>(p.duration.get());
    const double D = duration > 1 ? duration : 1.0;
    const double progress = clamp(t / D, 0.0, 1.0);
    const double zs = p.ov_zoom_start.get();
    const double ze = p.ov_zoom_end.get();
    g.zoom = zs + progress * (ze - zs);
    g.k = main_track ? g.zoom * p.ov_scale_main.get() : g.zoom;

    const auto sample = [&](int k) { return p.transform[k].sample(t, kTransformProperties[k].fallback); };
    const double scale_t = sample(kTransformScale);
    g.S = std::max(scale_t * motion.scale, 0.00001);
    g.ds = g.fit * g.k * g.S;
    const double rotation_t = sample(kTransformRotation);
    g.angle = (rotation_t + motion.rotation) * kPi / 180.0;
    g.c = std::cos(g.angle);
    g.s = std::sin(g.angle);
    g.opacity = clamp(sample(kTransformOpacity) * motion.opacity, 0.0, 1.0);
    g.ax = p.anchor_x.get();
    g.ay = p.anchor_y.get();

    const double x_t = sample(kTransformX);
    const double y_t = sample(kTransformY);
    g.cx = g.ox + g.bw / 2 + (x_t + motion.dx) * g.W;
    g.cy = g.oy + g.bh / 2 + (y_t + motion.dy) * g.H;
    g.Px = g.cx + g.S * (g.ax - 0.5) * g.bw;
    g.Py = g.cy + g.S * (g.ay - 0.5) * g.bh;
    if (g.box) {
        g.cx += (g.zoom - 1) * g.fit * (g.l - g.r) * g.w / 2;
        g.cy += (g.zoom - 1) * g.fit * (g.tp - g.b) * g.h / 2;
    } else if (main_track) {
        g.cx += p.ov_x.get() * (1 - g.k) * g.W;
        g.cy += p.ov_y.get() * (1 - g.k) * g.H;
    }
    g.Qx = g.cx + g.ds * (g.ax - 0.5) * g.cw;
    g.Qy = g.cy + g.ds * (g.ay - 0.5) * g.ch;
    return g;
}

LayerGeometry layer_geometry(double t, int W, int H, int w, int h, const json& clip, bool main_track,
                             const MotionSample& motion) {
    return layer_geometry(t, W, H, w, h, LayerParams::from_json(clip), main_track, motion);
}

void composite_layer(double t, Image& destination, const Image& source, const LayerParams& params, bool main_track,
                     const ColorLook& look, const MotionSample& motion) {
    composite(t, destination, source, params, main_track, look, motion, Path::automatic);
}

bool layer_is_whole_copy(double t, int width, int height, const Image& source, const LayerParams& params,
                         bool main_track, const ColorLook& look, const MotionSample& motion) {
    if (source.width != width || source.height != height || width <= 0 || height <= 0) return false;
    try {
        const LayerGeometry g =
            layer_geometry(t, width, height, source.width, source.height, params, main_track, motion);
        if (g.empty) return false;
        const MaskStack masks(params.masks, source.width, source.height, t);
        return copies_untransformed(g, params, masks, look, source) &&
               fitted_size(g.fit * source.width, width) == width && fitted_size(g.fit * source.height, height) == height;
    } catch (...) {
        return false;  // drawing it raises the error
    }
}

void composite_layer(double t, Image& destination, const Image& source, const json& clip, bool main_track,
                     const ColorLook& look, const MotionSample& motion) {
    composite(t, destination, source, LayerParams::from_json(clip), main_track, look, motion, Path::automatic);
}

void composite_layer_sampled(double t, Image& destination, const Image& source, const json& clip, bool main_track,
                             const ColorLook& look, const MotionSample& motion) {
    composite(t, destination, source, LayerParams::from_json(clip), main_track, look, motion, Path::sampled);
}

}  // namespace vantrel
