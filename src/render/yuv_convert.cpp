// RGBA to limited-range YUV 4:2:0 in the scaler's own integer steps, so that the bytes are the
// scaler's (tests compare them over every 8-bit colour and random pictures), at a fraction of
// its cost and in row bands over threads.
//
// The scaler's bilinear conversion of RGBA at the same size works like this: luma per pixel
// with 15-bit coefficients; chroma from each horizontal pair of pixels, then vertically from
// four rows with weights 1, 3, 3, 1 (edge rows repeated), rounded at each step as below.
#include "render/yuv_convert.h"

#include "core/errors.h"
#include "core/parallel_rows.h"
#include "media/ffmpeg_error.h"
#include "media/ffmpeg_ptr.h"
#include "media/stage_times.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace vantrel {

namespace {

struct Coefficients {
    int ry, gy, by;
    int ru, gu, bu;
    int rv, gv, bv;
};

// The scaler's tables: its default (BT.601) and the BT.709 one it builds when told the matrix.
constexpr Coefficients kBt601{8414, 16519, 3208, -4865, -9528, 14392, 14392, -12061, -2332};
constexpr Coefficients kBt709{5983, 20127, 2032, -3298, -11094, 14392, 14392, -13073, -1320};

constexpr int kLumaRound = (32 << 14) + (1 << 8);
constexpr int kChromaRound = (256 << 15) + (1 << 9);

// The row kernels are plain loops over whole pixels read as 32-bit words (built for any x86-64),
// and the same steps written with AVX2 vectors further down; one set is chosen once by the
// processor.
#define VANTREL_ROW_BODY __attribute__((always_inline)) inline
VANTREL_ROW_BODY std::uint32_t pixel(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

VANTREL_ROW_BODY void luma_row(const std::uint8_t* src, int width, const Coefficients& k, std::uint8_t* dst) {
    const int ry = k.ry, gy = k.gy, by = k.by;
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = pixel(src + 4 * x);
        const int r = static_cast<int>(p & 0xFF);
        const int g = static_cast<int>((p >> 8) & 0xFF);
        const int b = static_cast<int>((p >> 16) & 0xFF);
        const int t = (ry * r + gy * g + by * b + kLumaRound) >> 9;
        dst[x] = static_cast<std::uint8_t>((t + 32) >> 6);
    }
}

// Chroma of the pixel pairs of one row, at the scaler's intermediate precision.
VANTREL_ROW_BODY void chroma_row(const std::uint8_t* src, int pairs, const Coefficients& k, int* u, int* v) {
    const int ru = k.ru, gu = k.gu, bu = k.bu, rv = k.rv, gv = k.gv, bv = k.bv;
    for (int x = 0; x < pairs; ++x) {
        const std::uint32_t p0 = pixel(src + 8 * x);
        const std::uint32_t p1 = pixel(src + 8 * x + 4);
        const int r = static_cast<int>((p0 & 0xFF) + (p1 & 0xFF));
        const int g = static_cast<int>(((p0 >> 8) & 0xFF) + ((p1 >> 8) & 0xFF));
        const int b = static_cast<int>(((p0 >> 16) & 0xFF) + ((p1 >> 16) & 0xFF));
        u[x] = (ru * r + gu * g + bu * b + kChromaRound) >> 10;
        v[x] = (rv * r + gv * g + bv * b + kChromaRound) >> 10;
    }
}

VANTREL_ROW_BODY std::uint8_t filtered(int a, int b, int c, int d) {
    return static_cast<std::uint8_t>(std::min((a + 3 * (b + c) + d + 256) >> 9, 255));
}

// One chroma row from four rows of pair chroma: interleaved (`dv` null) or planar.
VANTREL_ROW_BODY void filter_row(const int* const* u, const int* const* v, int pairs, std::uint8_t* du,
                                 std::uint8_t* dv) {
    const int *u0 = u[0], *u1 = u[1], *u2 = u[2], *u3 = u[3];
    const int *v0 = v[0], *v1 = v[1], *v2 = v[2], *v3 = v[3];
    if (dv == nullptr) {
        for (int x = 0; x < pairs; ++x) {
            du[2 * x] = filtered(u0[x], u1[x], u2[x], u3[x]);
            du[2 * x + 1] = filtered(v0[x], v1[x], v2[x], v3[x]);
        }
    } else {
        for (int x = 0; x < pairs; ++x) {
            du[x] = filtered(u0[x], u1[x], u2[x], u3[x]);
            dv[x] = filtered(v0[x], v1[x], v2[x], v3[x]);
        }
    }
}

struct RowKernels {
    void (*luma)(const std::uint8_t*, int, const Coefficients&, std::uint8_t*);
    void (*chroma)(const std::uint8_t*, int, const Coefficients&, int*, int*);
    void (*filter)(const int* const*, const int* const*, int, std::uint8_t*, std::uint8_t*);
};

#define VANTREL_ROW_KERNELS(name, attributes)                                                                     \
    attributes void luma_##name(const std::uint8_t* s, int w, const Coefficients& k, std::uint8_t* d) {          \
        luma_row(s, w, k, d);                                                                                     \
    }                                                                                                             \
    attributes void chroma_##name(const std::uint8_t* s, int n, const Coefficients& k, int* u, int* v) {         \
        chroma_row(s, n, k, u, v);                                                                                \
    }                                                                                                             \
    attributes void filter_##name(const int* const* u, const int* const* v, int n, std::uint8_t* du,             \
                                  std::uint8_t* dv) {                                                             \
        filter_row(u, v, n, du, dv);                                                                              \
    }

VANTREL_ROW_KERNELS(portable, )

// The AVX2 kernels: the same integer steps, eight values per vector. Each 32-bit pixel splits
// into (r, b) and (g, a) 16-bit pairs, so that one multiply-add gives r * cr + b * cb and another
// g * cg (the a lane weighted 0); every intermediate fits as in the loops above. What is left of
// a row after the last whole vector goes through those loops.
#define VANTREL_AVX2 __attribute__((target("avx2")))

VANTREL_AVX2 inline __m256i pair_weights(int low, int high) {
    return _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(high) << 16) | (static_cast<std::uint16_t>(low))));
}

// 16 values (two vectors of eight 32-bit lanes, each 0..255 or to be clamped there) as 16 bytes.
VANTREL_AVX2 inline __m128i narrow16(__m256i a, __m256i b) {
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

VANTREL_AVX2 inline __m256i weighted(__m256i pixels, __m256i rb_weights, __m256i g_weights) {
    const __m256i low = _mm256_set1_epi32(0x00FF00FF);
    const __m256i rb = _mm256_and_si256(pixels, low);
    const __m256i ga = _mm256_and_si256(_mm256_srli_epi32(pixels, 8), low);
    return _mm256_add_epi32(_mm256_madd_epi16(rb, rb_weights), _mm256_madd_epi16(ga, g_weights));
}

VANTREL_AVX2 inline __m256i luma8(const std::uint8_t* p, __m256i rb_w, __m256i g_w) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(weighted(px, rb_w, g_w), _mm256_set1_epi32(kLumaRound)), 9);
    return _mm256_srai_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(32)), 6);
}

VANTREL_AVX2 void luma_avx2(const std::uint8_t* src, int width, const Coefficients& k, std::uint8_t* dst) {
    const __m256i rb_w = pair_weights(k.ry, k.by);
    const __m256i g_w = pair_weights(k.gy, 0);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i bytes = narrow16(luma8(src + 4 * x, rb_w, g_w), luma8(src + 4 * x + 32, rb_w, g_w));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), bytes);
    }
    luma_row(src + 4 * x, width - x, k, dst + x);
}

VANTREL_AVX2 void chroma_avx2(const std::uint8_t* src, int pairs, const Coefficients& k, int* u, int* v) {
    const __m256i u_rb = pair_weights(k.ru, k.bu);
    const __m256i u_g = pair_weights(k.gu, 0);
    const __m256i v_rb = pair_weights(k.rv, k.bv);
    const __m256i v_g = pair_weights(k.gv, 0);
    const __m256i round = _mm256_set1_epi32(kChromaRound);
    const __m256i low = _mm256_set1_epi32(0x00FF00FF);
    int x = 0;
    for (; x + 8 <= pairs; x += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * x + 32));
        // Pair sums of each 16-bit channel (at most 510: no carry into the next one), in pair order.
        const __m256i rb = _mm256_permute4x64_epi64(
            _mm256_hadd_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low)), 0xD8);
        const __m256i ga = _mm256_permute4x64_epi64(
            _mm256_hadd_epi32(_mm256_and_si256(_mm256_srli_epi32(a, 8), low),
                              _mm256_and_si256(_mm256_srli_epi32(b, 8), low)),
            0xD8);
        const __m256i us = _mm256_add_epi32(_mm256_madd_epi16(rb, u_rb), _mm256_madd_epi16(ga, u_g));
        const __m256i vs = _mm256_add_epi32(_mm256_madd_epi16(rb, v_rb), _mm256_madd_epi16(ga, v_g));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x), _mm256_srai_epi32(_mm256_add_epi32(us, round), 10));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x), _mm256_srai_epi32(_mm256_add_epi32(vs, round), 10));
    }
    chroma_row(src + 8 * x, pairs - x, k, u + x, v + x);
}

// (a + 3 (b + c) + d + 256) >> 9 of eight values of four rows; the clamp to 255 comes with the
// narrowing (the pair chroma is positive: never below 0).
VANTREL_AVX2 inline __m256i filter8(const int* const* rows, int x) {
    const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[0] + x));
    const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[1] + x));
    const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2] + x));
    const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[3] + x));
    const __m256i mid = _mm256_add_epi32(r1, r2);
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(r0, r3), _mm256_add_epi32(mid, _mm256_add_epi32(mid, mid)));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(256)), 9);
}

VANTREL_AVX2 void filter_avx2(const int* const* u, const int* const* v, int pairs, std::uint8_t* du, std::uint8_t* dv) {
    int x = 0;
    for (; x + 16 <= pairs; x += 16) {
        const __m128i us = narrow16(filter8(u, x), filter8(u, x + 8));
        const __m128i vs = narrow16(filter8(v, x), filter8(v, x + 8));
        if (dv == nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(du + 2 * x), _mm_unpacklo_epi8(us, vs));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(du + 2 * x + 16), _mm_unpackhi_epi8(us, vs));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(du + x), us);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dv + x), vs);
        }
    }
    if (x == pairs) return;
    const int* ut[4] = {u[0] + x, u[1] + x, u[2] + x, u[3] + x};
    const int* vt[4] = {v[0] + x, v[1] + x, v[2] + x, v[3] + x};
    filter_row(ut, vt, pairs - x, dv == nullptr ? du + 2 * x : du + x, dv == nullptr ? nullptr : dv + x);
}

const RowKernels& row_kernels() {
    static const RowKernels kernels = __builtin_cpu_supports("avx2")
                                          ? RowKernels{luma_avx2, chroma_avx2, filter_avx2}
                                          : RowKernels{luma_portable, chroma_portable, filter_portable};
    return kernels;
}

void luma_rows(const std::uint8_t* rgba, int width, const Coefficients& k, const Yuv420Planes& out, int y0, int y1) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const RowKernels& run = row_kernels();
    for (int y = y0; y < y1; ++y) {
        run.luma(rgba + y * stride, width, k, out.y + static_cast<std::ptrdiff_t>(y) * out.y_stride);
    }
}

// Chroma rows [first, last), each filtered from the pair chroma of the picture rows 2c - 1 to
// 2c + 2 (edge rows repeated). `pair_chroma(s, row, u, v)` fills the pair chroma of source row
// s (the picture row `row`, s clamped to the picture) once per row of the band. `rows` holds
// 8 x width / 2 ints of scratch.
template <typename PairChroma>
VANTREL_ROW_BODY void filtered_chroma_rows(int width, int height, const Yuv420Planes& out, int first, int last,
                                           int* rows, PairChroma&& pair_chroma) {
    const int pairs = width / 2;
    const RowKernels& run = row_kernels();
    // Four rows of pair chroma, rotating: source row s lives in slot s & 3.
    auto u_row = [&](int s) { return rows + static_cast<std::size_t>(s & 3) * pairs; };
    auto v_row = [&](int s) { return rows + static_cast<std::size_t>(4 + (s & 3)) * pairs; };
    int ready = 2 * first - 2;  // rows up to `ready` are in their slots
    for (int c = first; c < last; ++c) {
        for (int s = std::max(ready + 1, 2 * c - 1); s <= 2 * c + 2; ++s)
            pair_chroma(s, std::clamp(s, 0, height - 1), u_row(s), v_row(s));
        ready = 2 * c + 2;
        const int s0 = 2 * c - 1;
        const int* u[4] = {u_row(s0), u_row(s0 + 1), u_row(s0 + 2), u_row(s0 + 3)};
        const int* v[4] = {v_row(s0), v_row(s0 + 1), v_row(s0 + 2), v_row(s0 + 3)};
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(c) * out.chroma_stride;
        run.filter(u, v, pairs, out.u + at, out.v ? out.v + at : nullptr);
    }
}

// Chroma rows [first, last) of an RGBA picture.
void chroma_rows(const std::uint8_t* rgba, int width, int height, const Coefficients& k, const Yuv420Planes& out,
                 int first, int last, int* rows) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const RowKernels& run = row_kernels();
    filtered_chroma_rows(width, height, out, first, last, rows, [&](int, int row, int* u, int* v) {
        run.chroma(rgba + row * stride, width / 2, k, u, v);
    });
}

// Runs `band(first, last, rows)` over the chroma rows of a picture in bands of at least about
// 64 K pixels (a chroma row covers two picture rows), at most `threads` of them (a 1080p picture
// splits over 8 threads), each with scratch for filtered_chroma_rows.
template <typename Band>
void in_chroma_bands(int width, int height, int threads, Band&& band) {
    const int chroma_rows = height / 2;
    const int grain = std::max(8, static_cast<int>((1 << 15) / std::max(width, 1)));
    const int bands = std::min(std::max(threads, 1), row_band_count(chroma_rows, grain));
    const std::size_t scratch = static_cast<std::size_t>(width / 2) * 8;
    if (bands <= 1) {
        std::vector<int> rows(scratch);
        band(0, chroma_rows, rows.data());
        return;
    }
    const int per_band = (chroma_rows + bands - 1) / bands;
    parallel_rows(0, chroma_rows, [&](int first, int last) {
        std::vector<int> rows(scratch);
        band(first, last, rows.data());
    }, RowPolicy{per_band});
}

// Chroma rows [first, last) and the luma of the picture rows they cover.
void convert_band(const std::uint8_t* rgba, int width, int height, const Coefficients& k, const Yuv420Planes& out,
                  int first, int last, int* rows) {
    luma_rows(rgba, width, k, out, 2 * first, 2 * last);
    chroma_rows(rgba, width, height, k, out, first, last, rows);
}

// The scaler itself, for pictures too low for the four-row filter. Its vector code reads and
// writes past the ends of rows, so it works between padded planes.
void convert_with_scaler(const std::uint8_t* rgba, int width, int height, YuvMatrix matrix, const Yuv420Planes& out) {
    const bool nv12 = out.v == nullptr;
    ScalerPtr scaler(sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height,
                                                                     nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P,
                                                                     SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) throw EngineError("nv12 scaler unavailable");
    if (matrix == YuvMatrix::bt709) {
        const int* table = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(scaler.get(), table, 1, table, 0, 0, 1 << 16, 1 << 16);
    }
    constexpr int kPad = 64;
    const int in_stride = (width * 4 + kPad - 1) & ~(kPad - 1);
    const int luma_stride = (width + kPad - 1) & ~(kPad - 1);
    const int chroma_width = nv12 ? width : width / 2;
    const int chroma_stride = (chroma_width + kPad - 1) & ~(kPad - 1);
    std::vector<std::uint8_t> in(static_cast<std::size_t>(in_stride) * height + kPad);
    for (int y = 0; y < height; ++y) {
        std::memcpy(in.data() + static_cast<std::size_t>(y) * in_stride, rgba + static_cast<std::size_t>(y) * width * 4,
                    static_cast<std::size_t>(width) * 4);
    }
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(luma_stride) * height + kPad);
    std::vector<std::uint8_t> cu(static_cast<std::size_t>(chroma_stride) * (height / 2) + kPad);
    std::vector<std::uint8_t> cv(nv12 ? 0 : cu.size());
    const std::uint8_t* src[4] = {in.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {in_stride, 0, 0, 0};
    std::uint8_t* dst[4] = {luma.data(), cu.data(), nv12 ? nullptr : cv.data(), nullptr};
    const int dst_stride[4] = {luma_stride, chroma_stride, nv12 ? 0 : chroma_stride, 0};
    ffmpeg_check(sws_scale(scaler.get(), src, src_stride, 0, height, dst, dst_stride), "convert frame to YUV");
    for (int y = 0; y < height; ++y) {
        std::memcpy(out.y + static_cast<std::ptrdiff_t>(y) * out.y_stride, luma.data() + static_cast<std::size_t>(y) * luma_stride,
                    static_cast<std::size_t>(width));
    }
    for (int y = 0; y < height / 2; ++y) {
        std::memcpy(out.u + static_cast<std::ptrdiff_t>(y) * out.chroma_stride,
                    cu.data() + static_cast<std::size_t>(y) * chroma_stride, static_cast<std::size_t>(chroma_width));
        if (!nv12) {
            std::memcpy(out.v + static_cast<std::ptrdiff_t>(y) * out.chroma_stride,
                        cv.data() + static_cast<std::size_t>(y) * chroma_stride, static_cast<std::size_t>(chroma_width));
        }
    }
}

// Decoded 4:2:0 pictures (see DecodedPicture). The scaler's steps to RGB run on sixteen pixels
// at a time in 16-bit lanes; luma and pair chroma are then taken from those lanes in the
// RGBA converter's own integer steps, so no RGBA row is ever stored.
struct DecodedRows {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    std::ptrdiff_t y_stride;
    std::ptrdiff_t u_stride;
    std::ptrdiff_t v_stride;
    int width;
    int height;
    YuvToRgbSteps steps;

    explicit DecodedRows(const DecodedPicture& p)
        : y(p.frame->data[0]),
          u(p.frame->data[1]),
          v(p.frame->data[2]),
          y_stride(p.frame->linesize[0]),
          u_stride(p.frame->linesize[1]),
          v_stride(p.frame->linesize[2]),
          width(p.frame->width),
          height(p.frame->height),
          steps(p.steps) {}
    const std::uint8_t* luma(int row) const { return y + row * y_stride; }
    const std::uint8_t* cb(int row) const { return u + (row / 2) * u_stride; }
    const std::uint8_t* cr(int row) const { return v + (row / 2) * v_stride; }
};

// Pixels [x0, width) of a row as RGBA, one at a time.
void rgba_tail(const DecodedRows& d, int row, int x0, std::uint8_t* dst) {
    const std::uint8_t* ys = d.luma(row);
    const std::uint8_t* us = d.cb(row);
    const std::uint8_t* vs = d.cr(row);
    for (int x = x0; x < d.width; ++x) {
        std::uint8_t* p = dst + 4 * (x - x0);
        yuv_to_rgb(d.steps, ys[x], us[x / 2], vs[x / 2], p);
        p[3] = 255;
    }
}

struct Rgb16 {
    __m256i r, g, b;  // sixteen pixels, each channel 0..255 in a 16-bit lane, in pixel order
};

VANTREL_AVX2 inline __m256i clamp_byte(__m256i x) {
    return _mm256_min_epi16(_mm256_max_epi16(x, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

VANTREL_AVX2 inline Rgb16 rgb16(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                const YuvToRgbSteps& k) {
    const __m256i eight = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
    const __m256i luma = _mm256_mulhi_epi16(_mm256_sub_epi16(_mm256_slli_epi16(eight, 3), _mm256_set1_epi16(k.y_offset)),
                                            _mm256_set1_epi16(k.y_coeff));
    const __m128i u8 = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)));
    const __m128i v8 = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)));
    // Each chroma value twice: one for each pixel of its pair.
    const __m256i offset = _mm256_set1_epi16(1024);
    const __m256i us = _mm256_sub_epi16(
        _mm256_slli_epi16(_mm256_set_m128i(_mm_unpackhi_epi16(u8, u8), _mm_unpacklo_epi16(u8, u8)), 3), offset);
    const __m256i vs = _mm256_sub_epi16(
        _mm256_slli_epi16(_mm256_set_m128i(_mm_unpackhi_epi16(v8, v8), _mm_unpacklo_epi16(v8, v8)), 3), offset);
    Rgb16 out;
    out.r = clamp_byte(_mm256_add_epi16(luma, _mm256_mulhi_epi16(vs, _mm256_set1_epi16(k.v_to_r))));
    out.g = clamp_byte(_mm256_add_epi16(luma, _mm256_add_epi16(_mm256_mulhi_epi16(us, _mm256_set1_epi16(k.u_to_g)),
                                                           _mm256_mulhi_epi16(vs, _mm256_set1_epi16(k.v_to_g)))));
    out.b = clamp_byte(_mm256_add_epi16(luma, _mm256_mulhi_epi16(us, _mm256_set1_epi16(k.u_to_b))));
    return out;
}

VANTREL_AVX2 void decoded_rgba_row(const DecodedRows& d, int row, std::uint8_t* dst) {
    const std::uint8_t* ys = d.luma(row);
    const std::uint8_t* us = d.cb(row);
    const std::uint8_t* vs = d.cr(row);
    const __m256i opaque = _mm256_set1_epi16(255);
    int x = 0;
    for (; x + 16 <= d.width; x += 16) {
        const Rgb16 c = rgb16(ys + x, us + x / 2, vs + x / 2, d.steps);
        // Bytes r0..r7 b0..b7 and g0..g7 255..255 per half, interleaved to r g b 255.
        const __m256i rb = _mm256_packus_epi16(c.r, c.b);
        const __m256i ga = _mm256_packus_epi16(c.g, opaque);
        const __m256i rg = _mm256_unpacklo_epi8(rb, ga);
        const __m256i ba = _mm256_unpackhi_epi8(rb, ga);
        const __m256i first = _mm256_unpacklo_epi16(rg, ba);  // pixels 0-3 and 8-11
        const __m256i second = _mm256_unpackhi_epi16(rg, ba);  // pixels 4-7 and 12-15
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x + 32),
                            _mm256_permute2x128_si256(first, second, 0x31));
    }
    if (x < d.width) rgba_tail(d, row, x, dst + 4 * x);
}

// Luma bytes of a row (when `luma` is set) and its pair chroma, as luma_row and chroma_row give
// them for the RGBA row.
VANTREL_AVX2 void decoded_yuv_row(const DecodedRows& d, int row, const Coefficients& k, std::uint8_t* luma, int* u,
                                  int* v) {
    const std::uint8_t* ys = d.luma(row);
    const std::uint8_t* us = d.cb(row);
    const std::uint8_t* vs = d.cr(row);
    const __m256i y_rg = pair_weights(k.ry, k.gy), y_b = pair_weights(k.by, 0);
    const __m256i u_rg = pair_weights(k.ru, k.gu), u_b = pair_weights(k.bu, 0);
    const __m256i v_rg = pair_weights(k.rv, k.gv), v_b = pair_weights(k.bv, 0);
    // (t + 32) >> 6 of t = (sum + round) >> 9 is (sum + round + (32 << 9)) >> 15.
    const __m256i luma_round = _mm256_set1_epi32(kLumaRound + (32 << 9));
    const __m256i chroma_round = _mm256_set1_epi32(kChromaRound);
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 16 <= d.width; x += 16) {
        const Rgb16 c = rgb16(ys + x, us + x / 2, vs + x / 2, d.steps);
        // 32-bit lanes of (r, g) and (b, 0) pairs: pixels 0-3 and 8-11 low, 4-7 and 12-15 high.
        const __m256i rg_low = _mm256_unpacklo_epi16(c.r, c.g), rg_high = _mm256_unpackhi_epi16(c.r, c.g);
        const __m256i b_low = _mm256_unpacklo_epi16(c.b, zero), b_high = _mm256_unpackhi_epi16(c.b, zero);
        if (luma) {
            const __m256i low = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg_low, y_rg), _mm256_madd_epi16(b_low, y_b)),
                                 luma_round),
                15);
            const __m256i high = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg_high, y_rg), _mm256_madd_epi16(b_high, y_b)),
                                 luma_round),
                15);
            const __m256i words = _mm256_packs_epi32(low, high);  // back in pixel order
            _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + x),
                             _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
        }
        // Per pixel sums, then neighbours added: the pair sums, in pair order.
        const __m256i u_low = _mm256_add_epi32(_mm256_madd_epi16(rg_low, u_rg), _mm256_madd_epi16(b_low, u_b));
        const __m256i u_high = _mm256_add_epi32(_mm256_madd_epi16(rg_high, u_rg), _mm256_madd_epi16(b_high, u_b));
        const __m256i v_low = _mm256_add_epi32(_mm256_madd_epi16(rg_low, v_rg), _mm256_madd_epi16(b_low, v_b));
        const __m256i v_high = _mm256_add_epi32(_mm256_madd_epi16(rg_high, v_rg), _mm256_madd_epi16(b_high, v_b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2),
                            _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(u_low, u_high), chroma_round), 10));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2),
                            _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(v_low, v_high), chroma_round), 10));
    }
    if (x < d.width) {
        std::uint8_t tail[16 * 4];
        rgba_tail(d, row, x, tail);
        if (luma) luma_row(tail, d.width - x, k, luma + x);
        chroma_row(tail, (d.width - x) / 2, k, u + x / 2, v + x / 2);
    }
}

// Chroma rows [first, last) and the luma of the rows they cover, as convert_band gives them.
void decoded_band(const DecodedRows& d, const Coefficients& k, const Yuv420Planes& out, int first, int last, int* rows) {
    filtered_chroma_rows(d.width, d.height, out, first, last, rows, [&](int s, int row, int* u, int* v) {
        const bool own = s == row && s >= 2 * first && s < 2 * last;  // a row of the band, not an edge copy
        decoded_yuv_row(d, row, k, own ? out.y + static_cast<std::ptrdiff_t>(s) * out.y_stride : nullptr, u, v);
    });
}

}  // namespace

void decoded_to_yuv420(const DecodedPicture& picture, YuvMatrix matrix, const Yuv420Planes& out, int threads) {
    StageTimer timer(stage_times().convert_us);  // in place of the pool's conversion
    const DecodedRows d(picture);
    const Coefficients& k = matrix == YuvMatrix::bt709 ? kBt709 : kBt601;
    in_chroma_bands(d.width, d.height, threads,
                    [&](int first, int last, int* rows) { decoded_band(d, k, out, first, last, rows); });
}

void decoded_to_rgba(const DecodedPicture& picture, Image& out) {
    StageTimer timer(stage_times().convert_us);
    const DecodedRows d(picture);
    out.width = d.width;
    out.height = d.height;
    out.bounds = Image::Bounds{};
    out.opaque = true;
    const std::size_t row_bytes = static_cast<std::size_t>(d.width) * 4;
    out.pixels.reserve(row_bytes * d.height + Image::kTailPadding);
    out.pixels.resize(row_bytes * d.height);
    parallel_rows(0, d.height, [&](int first, int last) {
        for (int y = first; y < last; ++y) decoded_rgba_row(d, y, out.pixels.data() + row_bytes * y);
    });
}

int conversion_threads() {
    return std::clamp(static_cast<int>(processor_count()), 1, 8);
}

void rgba_to_yuv420(const std::uint8_t* rgba, int width, int height, YuvMatrix matrix, const Yuv420Planes& out,
                    int threads) {
    if (height < 8) {
        convert_with_scaler(rgba, width, height, matrix, out);
        return;
    }
    const Coefficients& k = matrix == YuvMatrix::bt709 ? kBt709 : kBt601;
    in_chroma_bands(width, height, threads,
                    [&](int first, int last, int* rows) { convert_band(rgba, width, height, k, out, first, last, rows); });
}

void rgba_band_to_yuv420(const std::uint8_t* rgba, int width, int height, YuvMatrix matrix, const Yuv420Planes& out,
                         int y0, int y1) {
    const Coefficients& k = matrix == YuvMatrix::bt709 ? kBt709 : kBt601;
    luma_rows(rgba, width, k, out, y0, y1);
    // The chroma rows whose four source rows are all in the band: the first one reads the row
    // above it, the last one the row below, unless the band starts or ends the picture.
    const int first = y0 / 2 + (y0 > 0 ? 1 : 0);
    const int last = y1 / 2 - (y1 < height ? 1 : 0);
    if (first >= last) return;
    std::vector<int> rows(static_cast<std::size_t>(width / 2) * 8);
    chroma_rows(rgba, width, height, k, out, first, last, rows.data());
}

void rgba_edge_to_yuv420(const std::uint8_t* rgba, int width, int height, YuvMatrix matrix, const Yuv420Planes& out,
                         int y) {
    const Coefficients& k = matrix == YuvMatrix::bt709 ? kBt709 : kBt601;
    const int first = std::max(0, y / 2 - 1);
    const int last = std::min(height / 2, y / 2 + 1);
    if (first >= last) return;
    std::vector<int> rows(static_cast<std::size_t>(width / 2) * 8);
    chroma_rows(rgba, width, height, k, out, first, last, rows.data());
}

}  // namespace vantrel
