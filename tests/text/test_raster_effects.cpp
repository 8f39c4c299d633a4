/*
 * Tests the pixel steps behind text shadows: blurring a float mask, compositing it in a colour
 * onto a premultiplied BGRA canvas, and converting such a canvas to an Image with straight alpha
 * and tight bounds. The blur is compared with a slow reference that sums every window directly.
 * The other cases use canvases of a few pixels whose results can be worked out by hand.
 */
#include "text/raster_effects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace vantrel {
namespace {

// The blur as defined, over the whole canvas with zeros outside, one sum per value.
std::vector<double> reference_blur(std::vector<double> v, int w, int h, int r) {
    std::vector<double> t(v.size());
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double sum = 0;
                for (int i = x - r; i <= x + r; ++i) {
                    // Values outside the canvas count as zero but the divisor stays 2r + 1, so the
                    // blur darkens towards the edges.
                    if (i >= 0 && i < w) sum += v[y * w + i];
                }
                t[y * w + x] = static_cast<float>(sum / (2 * r + 1));
            }
        }
        // The vertical pass reads t, so the horizontal pass must have finished all rows first.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double sum = 0;
                for (int j = y - r; j <= y + r; ++j) {
                    if (j >= 0 && j < h) sum += t[j * w + x];
                }
                v[y * w + x] = static_cast<float>(sum / (2 * r + 1));
            }
        }
    }
    return v;
}

TEST(RasterEffects, BoxBlurOfASubRectangleMatchesTheWholeCanvasBlur) {
    // Canvas 40 x 30 with content in [15, 22) x [10, 16); the mask covers the content plus
    // 3r, clipped at the canvas edges where the canvas itself ends.
    const int W = 40, H = 30, r = 2;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(0, 1);
    std::vector<double> canvas(W * H, 0.0);
    for (int y = 10; y < 16; ++y) {
        for (int x = 15; x < 22; ++x) canvas[y * W + x] = dist(rng);
    }
    canvas[0] = 1.0;  // content at the canvas corner too
    const auto expected = reference_blur(canvas, W, H, r);

    FloatMask mask;
    mask.left = 0;
    mask.top = 0;
    // Three passes of radius 2 spread content by 6 pixels: the last content column, 21, reaches
    // column 27, the last one of this 28-pixel mask.
    mask.width = 22 + 3 * r;
    mask.height = 16 + 3 * r;
    mask.values.assign(static_cast<std::size_t>(mask.width) * mask.height, 0.0f);
    for (int y = 0; y < mask.height; ++y) {
        for (int x = 0; x < mask.width; ++x) mask.values[y * mask.width + x] = static_cast<float>(canvas[y * W + x]);
    }
    box_blur(mask, r);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const bool inside = x < mask.width && y < mask.height;
            // Outside the mask the reference must be zero too, which proves that a margin of 3r
            // loses nothing.
            const double got = inside ? mask.at(x, y) : 0.0;
            ASSERT_NEAR(got, expected[y * W + x], 1e-6) << x << "," << y;
        }
    }
}

TEST(RasterEffects, ZeroRadiusLeavesTheMask) {
    FloatMask mask{0, 0, 2, 1, {0.25f, 1.0f}};
    box_blur(mask, 0);
    EXPECT_EQ(mask.values, (std::vector<float>{0.25f, 1.0f}));
}

TEST(RasterEffects, ShadowCompositeFollowsTheFormulaAtTheShiftedPixel) {
    // 3 x 2 BGRA canvas; the mask (one value at canvas pixel (0, 0)) moves by (2, 1).
    std::vector<std::uint8_t> canvas(3 * 2 * 4, 0);
    // Pixel (2, 1) is where the mask's single value lands after the shift; it starts at byte 20.
    std::uint8_t* p = &canvas[(1 * 3 + 2) * 4];
    p[0] = 10, p[1] = 20, p[2] = 200, p[3] = 200;  // premultiplied B, G, R, A
    FloatMask mask{0, 0, 1, 1, {0.5f}};
    int touched[4];
    composite_shadow(canvas.data(), 3, 2, 3 * 4, mask, 2, 1, 0.0, 0.0, 1.0, 0.8, touched);
    // k is 0.4, so the pixel becomes B 108, G 12, R 120, A 222.
    const double k = 0.8 * 0.5;
    EXPECT_EQ(p[0], std::lround(10 * (1 - k) + 1.0 * k * 255));
    EXPECT_EQ(p[1], std::lround(20 * (1 - k)));
    EXPECT_EQ(p[2], std::lround(200 * (1 - k)));
    EXPECT_EQ(p[3], std::lround(200 * (1 - k) + k * 255));
    // The touched rectangle is left, top, right, bottom, with the last two exclusive.
    EXPECT_EQ(touched[0], 2);
    EXPECT_EQ(touched[1], 1);
    EXPECT_EQ(touched[2], 3);
    EXPECT_EQ(touched[3], 2);
    for (int i = 0; i < 5 * 4; ++i) EXPECT_EQ(canvas[i], 0) << i;  // every other pixel untouched
}

TEST(RasterEffects, UnpremultiplyRoundsAndSetsTightBounds) {
    Image image(4, 3);
    std::vector<std::uint8_t> canvas(4 * 3 * 4, 0);
    auto set = [&](int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
        std::uint8_t* p = &canvas[(y * 4 + x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    };
    set(1, 1, 0, 64, 128, 128);
    set(2, 1, 3, 0, 9, 3);   // colour above alpha after rounding is capped at 255
    set(3, 2, 5, 5, 5, 0);   // alpha 0: all zero
    // The stride of 16 is in bytes: 4 pixels of 4 bytes.
    unpremultiply_into(canvas.data(), 16, 0, 0, 4, 3, image);
    const std::uint8_t* a = image.at(1, 1);
    // The output order is R, G, B, A, so red comes first here. Adding half the alpha before the
    // integer division rounds to nearest: green is (16320 + 64) / 128 = 128.
    EXPECT_EQ(a[0], (128 * 255 + 64) / 128);
    EXPECT_EQ(a[1], (64 * 255 + 64) / 128);
    EXPECT_EQ(a[2], 0);
    EXPECT_EQ(a[3], 128);
    const std::uint8_t* b = image.at(2, 1);
    // Red 9 at alpha 3 would come to 765 without the cap.
    EXPECT_EQ(b[0], 255);
    EXPECT_EQ(b[2], 255);
    EXPECT_EQ(b[3], 3);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(image.at(3, 2)[i], 0);
    // Pixel (3, 2) has colour but no alpha; if it counted, right would be 4 and bottom 3.
    EXPECT_EQ(image.bounds.left, 1);
    EXPECT_EQ(image.bounds.top, 1);
    EXPECT_EQ(image.bounds.right, 3);
    EXPECT_EQ(image.bounds.bottom, 2);

    Image empty(4, 3);
    std::vector<std::uint8_t> zero(4 * 3 * 4, 0);
    unpremultiply_into(zero.data(), 16, 0, 0, 4, 3, empty);
    // With no visible pixel the bounds stay inverted, left and top at the image size and right and
    // bottom at 0.
    EXPECT_EQ(empty.bounds.left, 4);
    EXPECT_EQ(empty.bounds.top, 3);
    EXPECT_EQ(empty.bounds.right, 0);
    EXPECT_EQ(empty.bounds.bottom, 0);
}

}  // namespace
}  // namespace vantrel
