/*
 * Pins down the small per-pixel helpers with hand-worked values: rounding to bytes, sample
 * positions with their bilinear weights, unpremultiplying, and quarter-turn rotation. The cases
 * sit where such code tends to slip: exact halves, NaN, positions off either edge, and colour
 * greater than alpha.
 */
#include "core/pixel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vantrel {
namespace {

TEST(PixelRounding, BothScalesRoundHalvesAwayFromZeroAndClamp) {
    struct Case {
        double v255;
        int expected;
    };
    const Case cases[] = {{-3.0, 0}, {0.0, 0}, {0.49, 0}, {0.5, 1}, {127.5, 128}, {127.4999, 127},
                          {254.5, 255}, {254.49, 254}, {255.0, 255}, {1e9, 255}};
    for (const Case& c : cases) {
        EXPECT_EQ(round_to_byte(c.v255), c.expected) << c.v255;
        // Rounding beforehand must not change the byte, so callers may pass whole or fractional
        // values.
        EXPECT_EQ(round_to_byte(std::round(c.v255)), round_to_byte(c.v255)) << c.v255;
    }
    EXPECT_EQ(round_to_byte(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(unit_to_byte(std::numeric_limits<double>::quiet_NaN()), 0);
    // The 0-1 form is the 0-255 form of the scaled value, for every value on a fine sweep.
    for (int i = -100; i <= 26000; ++i) {
        // 25500 is 255 * 100, so the sweep moves in hundredths of a byte level from -1 to 260 and
        // meets the halves: i = 50 is level 0.5.
        const double unit = i / 25500.0;
        ASSERT_EQ(unit_to_byte(unit), round_to_byte(unit * 255.0)) << unit;
    }
}

TEST(PixelSampling, CellsClampToTheEdgesAndWeightTheNeighbours) {
    const SampleCell inside = sample_cell(2.25, 4);
    EXPECT_EQ(inside.lower, 2);
    EXPECT_EQ(inside.upper, 3);
    EXPECT_DOUBLE_EQ(inside.f, 0.25);
    EXPECT_DOUBLE_EQ(inside.g, 0.75);
    const SampleCell before = sample_cell(-7.0, 4);
    EXPECT_EQ(before.lower, 0);
    EXPECT_EQ(before.upper, 1);
    EXPECT_EQ(before.f, 0.0);
    // At the last sample both neighbours are index 3, so nothing past the end is read.
    const SampleCell after = sample_cell(9.0, 4);
    EXPECT_EQ(after.lower, 3);
    EXPECT_EQ(after.upper, 3);
    // The first two weights mix within each row and the last two mix the rows: 50 * 0.75 + 120 *
    // 0.25 = 67.5.
    EXPECT_EQ(bilinear(0, 100, 200, 40, 0.5, 0.5, 0.25, 0.75), (0 * 0.5 + 100 * 0.5) * 0.75 + (200 * 0.5 + 40 * 0.5) * 0.25);
}

TEST(PixelUnpremultiply, RoundsAndNeverExceeds255) {
    // 64 * 255 / 128 = 127.5, which rounds up.
    EXPECT_EQ(unpremultiply_channel(64, 128), 128);
    EXPECT_EQ(unpremultiply_channel(1, 3), 85);  // 255 / 3, exact
    EXPECT_EQ(unpremultiply_channel(2, 3), 170);
    EXPECT_EQ(unpremultiply_channel(200, 100), 255);  // inconsistent input clamps
}

// A 3 x 2 picture whose pixel (x, y) holds x + 10 y in every channel.
std::vector<std::uint8_t> numbered() {
    std::vector<std::uint8_t> p(3 * 2 * 4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c) p[(y * 3 + x) * 4 + c] = static_cast<std::uint8_t>(x + 10 * y);
    return p;
}

TEST(PixelRotation, QuarterTurnsMoveEveryPixelAnticlockwise) {
    const std::vector<std::uint8_t> src = numbered();
    struct Case {
        int degrees;
        int out_w;
        std::vector<int> expected;  // first channel of each output pixel, row by row
    };
    // A quarter turn makes the 3 x 2 picture 2 x 3. At 90 degrees the first output row is the
    // right-hand source column, 2 then 12.
    const Case cases[] = {
        {0, 3, {0, 1, 2, 10, 11, 12}},
        {90, 2, {2, 12, 1, 11, 0, 10}},
        {180, 3, {12, 11, 10, 2, 1, 0}},
        {270, 2, {10, 0, 11, 1, 12, 2}},
    };
    for (const Case& c : cases) {
        // 255 occurs nowhere in the source, so a pixel that was not written stands out.
        std::vector<std::uint8_t> dst(src.size(), 255);
        rotate_quarter(src.data(), 3 * 4, 3, 2, c.degrees, dst.data());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(dst[i * 4], c.expected[i]) << c.degrees << " degrees, pixel " << i << " (width " << c.out_w << ")";
        }
    }
}

}  // namespace
}  // namespace vantrel
