// The RGBA to YUV 4:2:0 converter must give the scaler's bytes: for every 8-bit colour, for
// random pictures of many sizes, BT.601 and BT.709, at any band count; planar output within 1
// of the scaler's.
#include "render/yuv_convert.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <cstring>
#include <random>
#include <vector>

namespace {

using vantrel::Yuv420Planes;
using vantrel::YuvMatrix;

struct Picture {
    std::vector<std::uint8_t> y, u, v;  // v empty for NV12
};

// What the scaler makes (bilinear, same size; BT.709 set through its colour-space details),
// between padded planes since its vector code passes row ends.
Picture scaler_output(const std::vector<std::uint8_t>& rgba, int w, int h, YuvMatrix matrix, bool nv12) {
    SwsContext* s = sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
    EXPECT_NE(s, nullptr);
    if (matrix == YuvMatrix::bt709) {
        const int* table = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(s, table, 1, table, 0, 0, 1 << 16, 1 << 16);
    }
    const int pad = 64;
    const int in_stride = w * 4 + pad;
    const int cw = nv12 ? w : w / 2;
    std::vector<std::uint8_t> in(static_cast<std::size_t>(in_stride) * h + pad);
    for (int r = 0; r < h; ++r) std::memcpy(&in[static_cast<std::size_t>(r) * in_stride], &rgba[static_cast<std::size_t>(r) * w * 4], w * 4);
    std::vector<std::uint8_t> y(static_cast<std::size_t>(w + pad) * h + pad), u(static_cast<std::size_t>(cw + pad) * (h / 2) + pad),
        v(u.size());
    const std::uint8_t* src[4] = {in.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {in_stride, 0, 0, 0};
    std::uint8_t* dst[4] = {y.data(), u.data(), nv12 ? nullptr : v.data(), nullptr};
    const int dst_stride[4] = {w + pad, cw + pad, nv12 ? 0 : cw + pad, 0};
    sws_scale(s, src, src_stride, 0, h, dst, dst_stride);
    sws_freeContext(s);
    Picture p;
    for (int r = 0; r < h; ++r) p.y.insert(p.y.end(), &y[static_cast<std::size_t>(r) * (w + pad)], &y[static_cast<std::size_t>(r) * (w + pad)] + w);
    for (int r = 0; r < h / 2; ++r) {
        p.u.insert(p.u.end(), &u[static_cast<std::size_t>(r) * (cw + pad)], &u[static_cast<std::size_t>(r) * (cw + pad)] + cw);
        if (!nv12) p.v.insert(p.v.end(), &v[static_cast<std::size_t>(r) * (cw + pad)], &v[static_cast<std::size_t>(r) * (cw + pad)] + cw);
    }
    return p;
}

// A w x h picture's planes, every byte `fill`, and the converter's view of them.
Picture blank_picture(int w, int h, bool nv12, std::uint8_t fill = 0) {
    Picture p;
    p.y.assign(static_cast<std::size_t>(w) * h, fill);
    p.u.assign(static_cast<std::size_t>(nv12 ? w : w / 2) * (h / 2), fill);
    if (!nv12) p.v.assign(p.u.size(), fill);
    return p;
}

Yuv420Planes planes_of(Picture& p, int w, bool nv12) {
    Yuv420Planes planes;
    planes.y = p.y.data();
    planes.y_stride = w;
    planes.u = p.u.data();
    planes.v = nv12 ? nullptr : p.v.data();
    planes.chroma_stride = nv12 ? w : w / 2;
    return planes;
}

Picture converter_output(const std::vector<std::uint8_t>& rgba, int w, int h, YuvMatrix matrix, bool nv12, int threads) {
    Picture p = blank_picture(w, h, nv12);
    vantrel::rgba_to_yuv420(rgba.data(), w, h, matrix, planes_of(p, w, nv12), threads);
    return p;
}

// Index of the first differing byte, or -1.
long first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return static_cast<long>(i);
    }
    return -1;
}

void expect_same(const Picture& want, const Picture& got, const std::string& what) {
    EXPECT_EQ(first_difference(want.y, got.y), -1) << what << " luma";
    EXPECT_EQ(first_difference(want.u, got.u), -1) << what << " chroma";
    EXPECT_EQ(first_difference(want.v, got.v), -1) << what << " second chroma";
}

int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

const char* name(YuvMatrix m) { return m == YuvMatrix::bt709 ? "bt709" : "bt601"; }

TEST(YuvConvert, EveryColourGivesTheScalersBytes) {
    // Every 8-bit RGB value once, in a 4096 x 4096 picture; neighbours differ in blue and green,
    // so the chroma filter mixes unlike colours too.
    const int w = 4096;
    const int h = 4096;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
        rgba[i * 4] = static_cast<std::uint8_t>(i >> 16);
        rgba[i * 4 + 1] = static_cast<std::uint8_t>(i >> 8);
        rgba[i * 4 + 2] = static_cast<std::uint8_t>(i);
        rgba[i * 4 + 3] = static_cast<std::uint8_t>(i * 7);
    }
    for (YuvMatrix m : {YuvMatrix::bt601, YuvMatrix::bt709}) {
        expect_same(scaler_output(rgba, w, h, m, true), converter_output(rgba, w, h, m, true, 8), name(m));
    }
    // Each colour alone in a 2 x 4 block, the chroma of a flat area: eight pictures of 2^21
    // blocks hold every colour.
    std::vector<std::uint8_t> blocks(rgba.size());
    for (std::size_t part = 0; part < 8; ++part) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t c = (part << 21) + static_cast<std::size_t>(y / 4) * (w / 2) + x / 2;
                std::uint8_t* p = &blocks[(static_cast<std::size_t>(y) * w + x) * 4];
                p[0] = static_cast<std::uint8_t>(c >> 16);
                p[1] = static_cast<std::uint8_t>(c >> 8);
                p[2] = static_cast<std::uint8_t>(c);
                p[3] = 255;
            }
        }
        for (YuvMatrix m : {YuvMatrix::bt601, YuvMatrix::bt709}) {
            expect_same(scaler_output(blocks, w, h, m, true), converter_output(blocks, w, h, m, true, 3),
                        "blocks " + std::to_string(part) + " " + name(m));
        }
    }
}

TEST(YuvConvert, RandomPicturesInBothLayoutsAndAnyBandCount) {
    for (auto [w, h] : {std::pair{2, 2}, {4, 6}, {8, 8}, {6, 10}, {64, 36}, {322, 182}, {720, 576}, {1920, 1080}}) {
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
        std::mt19937 random(static_cast<unsigned>(w * 131 + h));
        for (auto& b : rgba) b = static_cast<std::uint8_t>(random());
        for (YuvMatrix m : {YuvMatrix::bt601, YuvMatrix::bt709}) {
            for (bool nv12 : {true, false}) {
                const Picture want = scaler_output(rgba, w, h, m, nv12);
                for (int threads : {1, 3, 8}) {
                    const Picture got = converter_output(rgba, w, h, m, nv12, threads);
                    const std::string what = std::to_string(w) + "x" + std::to_string(h) + " " + name(m) +
                                             (nv12 ? " nv12 " : " planar ") + std::to_string(threads);
                    if (nv12) {
                        expect_same(want, got, what);
                    } else {
                        // The scaler's planar output rounds its vertical chroma filter in
                        // approximate vector code; the converter rounds exactly as for NV12.
                        EXPECT_EQ(first_difference(want.y, got.y), -1) << what;
                        EXPECT_LE(max_difference(want.u, got.u), 1) << what;
                        EXPECT_LE(max_difference(want.v, got.v), 1) << what;
                    }
                }
            }
        }
    }
}


// A picture converted band by band as its rows are made (luma and inner chroma per band, the
// chroma beside each inner edge afterwards) gives the bytes of the whole conversion, for bands
// of any even sizes down to two rows, in any order.
TEST(YuvConvert, BandsAndTheirEdgesGiveTheWholeConversion) {
    std::mt19937 random(5);
    for (auto [w, h] : {std::pair{8, 8}, {64, 36}, {322, 182}, {640, 360}}) {
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
        for (auto& b : rgba) b = static_cast<std::uint8_t>(random());
        for (YuvMatrix m : {YuvMatrix::bt601, YuvMatrix::bt709}) {
            for (bool nv12 : {true, false}) {
                const Picture want = converter_output(rgba, w, h, m, nv12, 1);
                for (int split = 0; split < 6; ++split) {
                    // Edges at random even rows (two-row bands among them), bands taken in reverse.
                    std::vector<int> edges{0, h};
                    for (int y = 2; y < h; y += 2)
                        if (random() % (split + 2) == 0) edges.push_back(y);
                    std::sort(edges.begin(), edges.end());
                    Picture got = blank_picture(w, h, nv12, 0xEE);
                    const Yuv420Planes planes = planes_of(got, w, nv12);
                    for (std::size_t i = edges.size() - 1; i > 0; --i)
                        vantrel::rgba_band_to_yuv420(rgba.data(), w, h, m, planes, edges[i - 1], edges[i]);
                    for (std::size_t i = 1; i + 1 < edges.size(); ++i)
                        vantrel::rgba_edge_to_yuv420(rgba.data(), w, h, m, planes, edges[i]);
                    expect_same(want, got,
                                std::to_string(w) + "x" + std::to_string(h) + " " + name(m) + " split " +
                                    std::to_string(split) + " in " + std::to_string(edges.size() - 1));
                }
            }
        }
    }
}

}  // namespace
