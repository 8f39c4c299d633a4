// Pictures the media pool leaves unmade (a lone clip copied whole) convert straight from their
// decoded 4:2:0 frame: the RGBA pixels must be the scaler's, and the YUV 4:2:0 the RGBA
// converter's bytes for the scaler's picture, for every combination of luma and chroma values,
// for random pictures at any band count, and for real footage through the render core.
#include "media/video_session.h"
#include "render/render_core.h"
#include "render/yuv_convert.h"
#include "support/media_fixtures.h"
#include "timeline/timeline.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;

struct ColourSetup {
    const char* name;
    AVPixelFormat format;
    bool details;
    int matrix;
    bool full_range;
};

// The scaler's colour setups a decoded picture takes: its default (BT.601, limited), and the
// matrix and range of tagged footage.
const ColourSetup kSetups[] = {
    {"bt601 limited", AV_PIX_FMT_YUV420P, false, 0, false},
    {"bt709 limited", AV_PIX_FMT_YUV420P, true, SWS_CS_ITU709, false},
    {"bt709 full", AV_PIX_FMT_YUV420P, true, SWS_CS_ITU709, true},
    {"jpeg full", AV_PIX_FMT_YUVJ420P, false, 0, false},
};

media::ScalerSetup scaler_setup(const ColourSetup& c, int w, int h) {
    media::ScalerSetup s;
    s.src_w = s.dst_w = w;
    s.src_h = s.dst_h = h;
    s.src_format = c.format;
    s.flags = SWS_BILINEAR;
    s.details = c.details;
    s.matrix = c.matrix;
    s.full_range = c.full_range;
    return s;
}

DecodedPicture blank_decoded(const ColourSetup& c, int w, int h) {
    DecodedPicture d;
    d.frame.reset(av_frame_alloc());
    d.frame->format = c.format;
    d.frame->width = w;
    d.frame->height = h;
    EXPECT_GE(av_frame_get_buffer(d.frame.get(), 32), 0);
    YuvToRgbSteps steps;
    EXPECT_TRUE(media::direct_steps(scaler_setup(c, w, h), steps)) << c.name;
    d.steps = steps;
    return d;
}

// The scaler's RGBA picture of the frame, set up as the media sessions set it up.
std::vector<std::uint8_t> scaler_rgba(const ColourSetup& c, const AVFrame* f) {
    const int w = f->width, h = f->height;
    SwsContext* s = sws_getContext(w, h, c.format, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    EXPECT_NE(s, nullptr);
    if (c.details) {
        int *inv = nullptr, *table = nullptr;
        int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
        sws_getColorspaceDetails(s, &inv, &src_range, &table, &dst_range, &brightness, &contrast, &saturation);
        sws_setColorspaceDetails(s, sws_getCoefficients(c.matrix), c.full_range ? 1 : 0, table, dst_range, brightness,
                                 contrast, saturation);
    }
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4 + 64);
    std::uint8_t* dst[4] = {rgba.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {w * 4, 0, 0, 0};
    sws_scale(s, f->data, f->linesize, 0, h, dst, strides);
    sws_freeContext(s);
    rgba.resize(static_cast<std::size_t>(w) * h * 4);
    return rgba;
}

struct Planes {
    std::vector<std::uint8_t> y, u, v;
    Yuv420Planes view(int w) {
        return Yuv420Planes{y.data(), w, u.data(), v.empty() ? nullptr : v.data(), v.empty() ? w : w / 2};
    }
};

Planes blank_planes(int w, int h, bool nv12) {
    Planes p;
    p.y.assign(static_cast<std::size_t>(w) * h, 0);
    p.u.assign(static_cast<std::size_t>(nv12 ? w : w / 2) * (h / 2), 0);
    if (!nv12) p.v.assign(p.u.size(), 0);
    return p;
}

// Compares both conversions of `d` with the scaler and the RGBA converter.
void expect_scaler_bytes(const ColourSetup& c, const DecodedPicture& d, int threads, const std::string& what) {
    const int w = d.frame->width, h = d.frame->height;
    const std::vector<std::uint8_t> want = scaler_rgba(c, d.frame.get());
    Image made;
    decoded_to_rgba(d, made);
    ASSERT_EQ(made.width, w);
    ASSERT_EQ(made.height, h);
    EXPECT_TRUE(made.opaque);
    ASSERT_EQ(made.pixels.size(), want.size());
    EXPECT_TRUE(made.pixels == want) << what << ": RGBA differs from the scaler's";
    for (const YuvMatrix matrix : {YuvMatrix::bt601, YuvMatrix::bt709}) {
        for (const bool nv12 : {false, true}) {
            Planes expected = blank_planes(w, h, nv12), got = blank_planes(w, h, nv12);
            rgba_to_yuv420(want.data(), w, h, matrix, expected.view(w), 1);
            decoded_to_yuv420(d, matrix, got.view(w), threads);
            EXPECT_TRUE(got.y == expected.y && got.u == expected.u && got.v == expected.v)
                << what << (matrix == YuvMatrix::bt709 ? " bt709" : " bt601") << (nv12 ? " nv12" : " planar")
                << " threads " << threads;
        }
    }
}

TEST(DecodedPictures, EveryLumaAndChromaCombinationGivesTheScalersBytes) {
    // 4096 x 4096: each 2 x 2 block has one chroma pair and four luma values, so the 4 M blocks
    // hold every (u, v) pair with every luma value once.
    const int w = 4096, h = 4096;
    for (const ColourSetup& c : kSetups) {
        DecodedPicture d = blank_decoded(c, w, h);
        AVFrame* f = d.frame.get();
        for (int by = 0; by < h / 2; ++by) {
            for (int bx = 0; bx < w / 2; ++bx) {
                const int block = by * (w / 2) + bx;
                const int uv = block / 64, lumas = (block % 64) * 4;
                f->data[1][by * f->linesize[1] + bx] = static_cast<std::uint8_t>(uv >> 8);
                f->data[2][by * f->linesize[2] + bx] = static_cast<std::uint8_t>(uv & 255);
                // Each luma value at each place of the block over the four chroma rows it meets.
                const int turn = (uv + by) & 3;
                for (int k = 0; k < 4; ++k) {
                    const int place = (k + turn) & 3;
                    f->data[0][(2 * by + place / 2) * f->linesize[0] + 2 * bx + place % 2] =
                        static_cast<std::uint8_t>(lumas + k);
                }
            }
        }
        expect_scaler_bytes(c, d, 8, c.name);
    }
}

TEST(DecodedPictures, RandomPicturesOfEverySizeAndBandCount) {
    std::mt19937 rng(20261221);
    const struct {
        int w, h;
    } sizes[] = {{16, 8}, {48, 10}, {336, 190}, {1920, 1080}};
    for (const ColourSetup& c : kSetups) {
        for (const auto& size : sizes) {
            DecodedPicture d = blank_decoded(c, size.w, size.h);
            for (int p = 0; p < 3; ++p) {
                const int rows = p == 0 ? size.h : size.h / 2;
                const int cols = p == 0 ? size.w : size.w / 2;
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < cols; ++x) d.frame->data[p][y * d.frame->linesize[p] + x] = static_cast<std::uint8_t>(rng());
            }
            for (const int threads : {1, 3, 8}) {
                expect_scaler_bytes(c, d, threads,
                                    std::string(c.name) + " " + std::to_string(size.w) + "x" + std::to_string(size.h));
            }
        }
    }
}

json lone_clip_document(const std::string& clip, const json& extra) {
    json c = {{"id", "a"},         {"kind", "video"}, {"start", 0},       {"duration", 60},
              {"sourcePath", clip}, {"sourceIn", 0},   {"sourceOut", 2},   {"sourceDuration", 2}};
    c.update(extra);
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", 60},
            {"tracks", json::array({json{{"id", "main"}, {"isMain", true}, {"clips", json::array({c})}}})}};
}

// A lone clip of x264 footage fetched with its pixels left unmade gives, frame after frame
// (forward, a repeat, steps back, a jump), the YUV of the frame drawn as RGBA, the same frame
// when composed, and pool figures equal to a pool that made every picture. A clip drawn
// smaller is never left unmade.
TEST(DecodedPictures, LoneClipFramesMatchTheDrawnFrames) {
    const json none = json::array();
    const int frames[] = {0, 1, 2, 3, 3, 4, 10, 11, 7, 6, 30, 31, 59, 20, 21};
    for (const bool whole : {true, false}) {
        // A file of its own each time: no core takes over decoders another one left open.
        const std::string clip = fixture(whole ? "decoded_lone_a.mp4" : "decoded_lone_b.mp4",
                                         "-f lavfi -i testsrc2=size=320x180:rate=30:duration=2 -c:v libx264 -preset "
                                         "veryfast -g 12 -bf 2 -pix_fmt yuv420p");
        const json doc = lone_clip_document(clip, whole ? json::object() : json{{"metadata", {{"ovScale", 0.5}}}});
        RenderCore unmade(Timeline(doc), 320, 180, 4, json::array(), "cpu");
        RenderCore drawn(Timeline(doc), 320, 180, 4, json::array(), "cpu");
        int left_unmade = 0;
        for (const int f : frames) {
            const std::string what = std::string(whole ? "whole" : "smaller") + " frame " + std::to_string(f);
            FrameInputs inputs = unmade.fetch(f, none, nullptr, true);
            const DecodedPicture* decoded = unmade.passthrough_decoded(inputs);
            const Image want = drawn.frame(f, none);
            Image composed;
            unmade.compose(inputs, composed);
            EXPECT_TRUE(composed.pixels == want.pixels) << what;
            if (decoded) {
                ++left_unmade;
                Planes expected = blank_planes(320, 180, false), got = blank_planes(320, 180, false);
                rgba_to_yuv420(want.pixels.data(), 320, 180, YuvMatrix::bt601, expected.view(320), 1);
                decoded_to_yuv420(*decoded, YuvMatrix::bt601, got.view(320), 2);
                EXPECT_TRUE(got.y == expected.y && got.u == expected.u && got.v == expected.v) << what;
            }
            const MediaPoolStats a = unmade.pool.stats(), b = drawn.pool.stats();
            EXPECT_EQ(a.seeks, b.seeks) << what;
            EXPECT_EQ(a.cache_bytes, b.cache_bytes) << what;
        }
        if (whole)
            EXPECT_GT(left_unmade, 10);
        else
            EXPECT_EQ(left_unmade, 0);
        // The pool makes the pictures it keeps for later requests: a plain request gets real pixels.
        EXPECT_TRUE(unmade.frame(21, none).pixels == drawn.frame(21, none).pixels);
        EXPECT_TRUE(unmade.frame(20, none).pixels == drawn.frame(20, none).pixels);
        EXPECT_EQ(unmade.pool.stats().cache_bytes, drawn.pool.stats().cache_bytes);
    }
}

}  // namespace
}  // namespace vantrel::test
