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

// Chroma rows [first, last); each reads the picture rows 2c - 1 to 2c + 2 (edge rows repeated).
// `rows` holds 8 x width / 2 ints of scratch.
void chroma_rows(const std::uint8_t* rgba, int width, int height, const Coefficients& k, const Yuv420Planes& out,
                 int first, int last, int* rows) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const int pairs = width / 2;
    const RowKernels& run = row_kernels();
    // Four rows of pair chroma, rotating: source row s lives in slot s & 3.
    auto u_row = [&](int s) { return rows + static_cast<std::size_t>(s & 3) * pairs; };
    auto v_row = [&](int s) { return rows + static_cast<std::size_t>(4 + (s & 3)) * pairs; };
    auto clamp_row = [&](int s) { return std::clamp(s, 0, height - 1); };
    int ready = 2 * first - 2;  // rows up to `ready` are in their slots
    for (int c = first; c < last; ++c) {
        for (int s = std::max(ready + 1, 2 * c - 1); s <= 2 * c + 2; ++s) {
            run.chroma(rgba + clamp_row(s) * stride, pairs, k, u_row(s), v_row(s));
        }
        ready = 2 * c + 2;
        const int s0 = 2 * c - 1;
        const int* u[4] = {u_row(s0), u_row(s0 + 1), u_row(s0 + 2), u_row(s0 + 3)};
        const int* v[4] = {v_row(s0), v_row(s0 + 1), v_row(s0 + 2), v_row(s0 + 3)};
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(c) * out.chroma_stride;
        run.filter(u, v, pairs, out.u + at, out.v ? out.v + at : nullptr);
    }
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

}  // namespace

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
    const int chroma_rows = height / 2;
    // Bands of at least about 64 K pixels (a chroma row covers two picture rows), at most
    // `threads` of them: a 1080p picture splits over 8 threads.
    const int grain = std::max(8, static_cast<int>((1 << 15) / std::max(width, 1)));
    const int bands = std::min(std::max(threads, 1), row_band_count(chroma_rows, grain));
    if (bands <= 1) {
        std::vector<int> rows(static_cast<std::size_t>(width / 2) * 8);
        convert_band(rgba, width, height, k, out, 0, chroma_rows, rows.data());
        return;
    }
    const int per_band = (chroma_rows + bands - 1) / bands;
    parallel_rows(0, chroma_rows, [&](int first, int last) {
        std::vector<int> rows(static_cast<std::size_t>(width / 2) * 8);
        convert_band(rgba, width, height, k, out, first, last, rows.data());
    }, RowPolicy{per_band});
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
