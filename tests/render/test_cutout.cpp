#include "render/cutout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

Image filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    Image img(w, h);
    for (int i = 0; i < w * h; ++i) {
        img.pixels[4 * i] = r;
        img.pixels[4 * i + 1] = g;
        img.pixels[4 * i + 2] = b;
        img.pixels[4 * i + 3] = a;
    }
    img.opaque = a == 255;
    return img;
}

// A mask frame whose red channel at (x, y) is red(x, y).
Image mask_of(int w, int h, const std::function<int(int, int)>& red) {
    Image img = filled(w, h, 0, 0, 0, 255);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) img.at(x, y)[0] = static_cast<std::uint8_t>(red(x, y));
    }
    return img;
}

const CutoutPhotoFetch kNoPhoto = [](const std::string& path, int) -> Image {
    ADD_FAILURE() << "unexpected photo fetch of " << path;
    return {};
};

TEST(CutoutMaskIndex, PicksTheEntryAtOrBeforeTheSourceTime) {
    const std::vector<double> table = {0.0, 0.1, 0.2, 0.3};
    EXPECT_EQ(cutout_mask_index(table, 0.15, 0.000001), 1u);   // between two entries: the earlier
    EXPECT_EQ(cutout_mask_index(table, -1.0, 0.000001), 0u);   // before the first entry
    EXPECT_EQ(cutout_mask_index(table, 0.2 - 0.0000005, 0.000001), 2u);  // within the tolerance
    EXPECT_EQ(cutout_mask_index(table, 0.2 - 0.00001, 0.000001), 1u);
    EXPECT_EQ(cutout_mask_index(table, 0.2, 0.0), 2u);
    EXPECT_EQ(cutout_mask_index(table, 99.0, 0.000001), 3u);
    EXPECT_EQ(cutout_mask_index({0.0, 0.04, 0.04, 0.08}, 0.04, 0.000001), 2u);  // the last of equal entries
    EXPECT_EQ(cutout_mask_index({5.0}, 0.0, 0.000001), 0u);
}

TEST(PlainCutout, ThresholdRampMakesTheAlpha) {
    // Mask and picture of the same size: every pixel samples its own mask pixel.
    const Image mask = mask_of(256, 2, [](int x, int) { return x; });
    Image picture = filled(256, 2, 10, 20, 30, 255);
    apply_cutout_matte(picture, mask, json{{"cutoutMaskPath", "m"}, {"cutoutFeather", 0}}, kNoPhoto);
    EXPECT_FALSE(picture.opaque);
    for (int x = 0; x < 256; ++x) {
        const int alpha = picture.at(x, 1)[3];
        if (x / 255.0 <= 0.37) {
            EXPECT_EQ(alpha, 0) << x;
        }
        if (x / 255.0 >= 0.63) {
            EXPECT_EQ(alpha, 255) << x;
        }
        EXPECT_EQ(picture.at(x, 1)[0], 10);  // colour is kept
    }
    // 0.5 is about half: (128 / 255 - 0.37) / 0.26 x 255 = 129.4.
    EXPECT_EQ(picture.at(128, 0)[3], 129);
    EXPECT_GT(picture.at(95, 0)[3], 0);
    EXPECT_LT(picture.at(160, 0)[3], 255);

    // The threshold moves the ramp: 0.6 starts it at 0.52, and is clamped to 0.05 .. 0.95.
    Image moved = filled(256, 1, 10, 20, 30, 200);
    apply_cutout_matte(moved, mask_of(256, 1, [](int x, int) { return x; }),
                       json{{"cutoutMaskPath", "m"}, {"cutoutFeather", 0}, {"cutoutThreshold", 0.6}}, kNoPhoto);
    EXPECT_EQ(moved.at(132, 0)[3], 0);    // 0.5176 < 0.52
    EXPECT_EQ(moved.at(200, 0)[3], 200);  // 0.784 > 0.78: the picture's own alpha
    Image low = filled(256, 1, 0, 0, 0, 255);
    apply_cutout_matte(low, mask_of(256, 1, [](int x, int) { return x; }),
                       json{{"cutoutMaskPath", "m"}, {"cutoutFeather", 0}, {"cutoutThreshold", 0.0}}, kNoPhoto);
    // A threshold of 0 is taken as 0.05: the ramp starts at -0.03, so raw 0 gives
    // 0.03 / 0.26 x 255 = 29.4.
    EXPECT_EQ(low.at(0, 0)[3], 29);
}

// First column whose alpha is not 0, left of a step from 0 to full at column 32.
int first_visible_column(const json& metadata) {
    const Image mask = mask_of(64, 8, [](int x, int) { return x >= 32 ? 255 : 0; });
    Image picture = filled(64, 8, 50, 50, 50, 255);
    apply_cutout_matte(picture, mask, metadata, kNoPhoto);
    for (int x = 0; x < 64; ++x) {
        if (picture.at(x, 4)[3] != 0) return x;
    }
    return -1;
}

TEST(PlainCutout, FeatherIsARoundedBoxRadius) {
    const struct {
        json feather;
        int radius;
    } cases[] = {{json(), 2}, {json(2.5), 3}, {json(0.4), 0}, {json(8), 8}, {json(1), 1}};
    for (const auto& c : cases) {
        json metadata = {{"cutoutMaskPath", "m"}};
        if (!c.feather.is_null()) metadata["cutoutFeather"] = c.feather;
        EXPECT_EQ(first_visible_column(metadata), 32 - c.radius) << c.feather.dump();
    }
    // A box of 2r + 1 taps: at radius 2 the first visible column holds 1/5 of the alpha.
    const Image mask = mask_of(64, 8, [](int x, int) { return x >= 32 ? 255 : 0; });
    Image picture = filled(64, 8, 50, 50, 50, 255);
    apply_cutout_matte(picture, mask, json{{"cutoutMaskPath", "m"}}, kNoPhoto);
    EXPECT_EQ(picture.at(30, 4)[3], 51);   // 255 / 5
    EXPECT_EQ(picture.at(31, 4)[3], 102);  // 255 x 2 / 5
    EXPECT_EQ(picture.at(32, 4)[3], 153);
    EXPECT_EQ(picture.at(34, 4)[3], 255);
}

TEST(PlainCutout, MatteIsSampledBilinearlyAtMaskResolution) {
    // A 2 x 1 mask (0 and full) over a 4 x 1 picture: columns sample at -0.25, 0.25, 0.75, 1.25.
    const Image mask = mask_of(2, 1, [](int x, int) { return x == 0 ? 0 : 255; });
    Image picture = filled(4, 1, 1, 2, 3, 255);
    apply_cutout_matte(picture, mask, json{{"cutoutMaskPath", "m"}, {"cutoutFeather", 0}}, kNoPhoto);
    EXPECT_EQ(picture.at(0, 0)[3], 0);
    EXPECT_EQ(picture.at(1, 0)[3], 64);   // 255 x 0.25 = 63.75
    EXPECT_EQ(picture.at(2, 0)[3], 191);  // 255 x 0.75 = 191.25
    EXPECT_EQ(picture.at(3, 0)[3], 255);
}

json removal(const json& settings, json extra = json::object()) {
    json metadata = {{"cutoutMaskPath", "m"}, {"backgroundRemoval", settings}};
    metadata.update(extra);
    return metadata;
}

TEST(BackgroundRemoval, TransparentUsesTheRawMatteOrTheThresholdRamp) {
    const Image mask = mask_of(256, 1, [](int x, int) { return x; });
    Image raw = filled(256, 1, 9, 9, 9, 255);
    apply_cutout_matte(raw, mask, removal({{"feather", 0}}), kNoPhoto);
    for (int x : {0, 1, 77, 128, 254, 255}) EXPECT_EQ(raw.at(x, 0)[3], x) << x;
    EXPECT_FALSE(raw.opaque);

    // "cutoutThreshold" 0.5: ramp from 0.42 to 0.68. "cutoutFeather" is not used here.
    Image ramped = filled(256, 1, 9, 9, 9, 255);
    apply_cutout_matte(ramped, mask, removal({{"mode", "transparent"}, {"feather", 0}}, {{"cutoutThreshold", 0.5}, {"cutoutFeather", 8}}),
                       kNoPhoto);
    EXPECT_EQ(ramped.at(107, 0)[3], 0);    // 0.4196
    EXPECT_EQ(ramped.at(174, 0)[3], 255);  // 0.682
    EXPECT_EQ(ramped.at(140, 0)[3], 127);  // (0.54902 - 0.42) / 0.26 x 255 = 126.54
}

TEST(BackgroundRemoval, SolidColourReplacesTheBackground) {
    // Left half background (matte 0), right half foreground (matte 1).
    const Image mask = mask_of(8, 2, [](int x, int) { return x < 4 ? 0 : 255; });
    Image picture = filled(8, 2, 200, 150, 100, 180);
    apply_cutout_matte(picture, mask, removal({{"mode", "solidColor"}, {"feather", 0}}), kNoPhoto);
    EXPECT_EQ(std::vector<int>(picture.at(0, 0), picture.at(0, 0) + 4), (std::vector<int>{20, 31, 56, 180}));
    EXPECT_EQ(std::vector<int>(picture.at(7, 1), picture.at(7, 1) + 4), (std::vector<int>{200, 150, 100, 180}));

    // Members are clamped to 0 .. 1; a non-number takes the default.
    Image custom = filled(8, 2, 200, 150, 100, 255);
    apply_cutout_matte(custom, mask,
                       removal({{"mode", "solidColor"}, {"feather", 0}, {"red", 2.5}, {"green", -1}, {"blue", "x"}}),
                       kNoPhoto);
    EXPECT_EQ(std::vector<int>(custom.at(1, 0), custom.at(1, 0) + 4), (std::vector<int>{255, 0, 56, 255}));

    // An unknown or non-string mode is "transparent".
    for (const json& mode : {json("sepia"), json(3)}) {
        Image other = filled(8, 2, 200, 150, 100, 255);
        apply_cutout_matte(other, mask, removal({{"mode", mode}, {"feather", 0}}), kNoPhoto);
        EXPECT_EQ(std::vector<int>(other.at(1, 0), other.at(1, 0) + 4), (std::vector<int>{200, 150, 100, 0}));
    }
}

TEST(BackgroundRemoval, PhotoIsCoverFittedAndNeedsAPath) {
    const Image mask = mask_of(4, 2, [](int, int) { return 0; });  // background everywhere
    // A 2 x 2 photo behind a 4 x 2 picture: scale 2, the photo's middle row band is shown
    // (offset 1 picture pixel vertically).
    Image photo(2, 2);
    const std::uint8_t colours[4][4] = {{10, 0, 0, 255}, {20, 0, 0, 255}, {30, 0, 0, 255}, {40, 0, 0, 255}};
    for (int i = 0; i < 4; ++i) std::copy_n(colours[i], 4, photo.pixels.data() + 4 * i);
    std::vector<std::pair<std::string, int>> calls;
    const CutoutPhotoFetch fetch = [&](const std::string& path, int side) {
        calls.emplace_back(path, side);
        return photo;
    };
    Image picture = filled(4, 2, 99, 99, 99, 255);
    apply_cutout_matte(picture, mask, removal({{"mode", "photo"}, {"feather", 0}}, {{"cutoutPhotoPath", "bg.png"}}), fetch);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::pair<std::string, int>("bg.png", 8)));  // min(2 x max(w, h), 4096)
    // Row 0 reads photo row trunc(1.5 / 2) = 0, row 1 reads trunc(2.5 / 2) = 1.
    const int want[2][4] = {{10, 10, 20, 20}, {30, 30, 40, 40}};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(picture.at(x, y)[0], want[y][x]) << x << "," << y;
            EXPECT_EQ(picture.at(x, y)[3], 255);
        }
    }
    // Without a path, or with a photo of no pixels, "photo" is "transparent".
    Image no_path = filled(4, 2, 99, 99, 99, 255);
    apply_cutout_matte(no_path, mask, removal({{"mode", "photo"}, {"feather", 0}}), kNoPhoto);
    EXPECT_EQ(no_path.at(0, 0)[3], 0);
    EXPECT_EQ(no_path.at(0, 0)[0], 99);
    Image empty_photo = filled(4, 2, 99, 99, 99, 255);
    apply_cutout_matte(empty_photo, mask, removal({{"mode", "photo"}, {"feather", 0}}, {{"cutoutPhotoPath", "bg.png"}}),
                       [](const std::string&, int) { return Image(); });
    EXPECT_EQ(empty_photo.at(0, 0)[3], 0);
}

// Three rounds of a horizontal and a vertical box of 2r + 1 taps, as plain sums.
std::vector<double> triple_box(std::vector<double> v, int w, int h, int r) {
    auto pass = [&](bool horizontal) {
        std::vector<double> out(v.size());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double sum = 0;
                for (int k = -r; k <= r; ++k) {
                    const int xx = horizontal ? std::clamp(x + k, 0, w - 1) : x;
                    const int yy = horizontal ? y : std::clamp(y + k, 0, h - 1);
                    sum += v[static_cast<std::size_t>(yy) * w + xx];
                }
                out[static_cast<std::size_t>(y) * w + x] = sum / (2 * r + 1);
            }
        }
        v = out;
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
    return v;
}

TEST(BackgroundRemoval, BlurBackgroundUsesThreeBoxRoundsOfTheScaledRadius) {
    // 1920 wide: k = 18 and radius 18, so a bright column spreads 54 pixels each way.
    const int w = 1920, h = 16;
    Image picture = filled(w, h, 0, 0, 0, 255);
    for (int y = 0; y < h; ++y) picture.at(960, y)[1] = 255;
    const Image mask = mask_of(64, 1, [](int, int) { return 0; });
    apply_cutout_matte(picture, mask, removal({{"mode", "blur"}, {"feather", 0}}), kNoPhoto);
    std::vector<double> green(static_cast<std::size_t>(w) * h, 0.0);
    for (int y = 0; y < h; ++y) green[static_cast<std::size_t>(y) * w + 960] = 255;
    const std::vector<double> want = triple_box(green, w, h, 18);
    for (int x = 900; x < 1020; ++x) {
        EXPECT_NEAR(picture.at(x, 8)[1], want[8 * w + x], 0.51) << x;
        EXPECT_EQ(picture.at(x, 8)[3], 255);
    }
    EXPECT_EQ(picture.at(960 - 60, 8)[1], 0);
    EXPECT_EQ(picture.at(960 - 40, 8)[1], std::lround(want[8 * w + 920]));

    // A tall picture (radius 18 again) with varied colours: every pixel, through rows
    // that the blur processes in separate blocks.
    const int tw = 12, th = 1920;
    Image tall = filled(tw, th, 0, 0, 0, 255);
    std::vector<double> blue(static_cast<std::size_t>(tw) * th);
    std::uint32_t state = 99;
    for (int i = 0; i < tw * th; ++i) {
        state = state * 1664525u + 1013904223u;
        tall.pixels[4 * i + 2] = static_cast<std::uint8_t>(state >> 24);
        blue[static_cast<std::size_t>(i)] = tall.pixels[4 * i + 2];
    }
    apply_cutout_matte(tall, mask, removal({{"mode", "blur"}, {"feather", 0}}), kNoPhoto);
    const std::vector<double> tall_want = triple_box(blue, tw, th, 18);
    for (int i = 0; i < tw * th; ++i) {
        ASSERT_NEAR(tall.pixels[4 * i + 2], tall_want[static_cast<std::size_t>(i)], 0.51) << i;
    }

    // A small picture still blurs with radius 1.
    Image small = filled(32, 8, 0, 0, 0, 255);
    small.at(16, 4)[0] = 255;
    apply_cutout_matte(small, mask, removal({{"mode", "blur"}, {"feather", 0}}), kNoPhoto);
    EXPECT_GT(small.at(19, 4)[0], 0);
    EXPECT_EQ(small.at(20, 4)[0], 0);
}

TEST(BackgroundRemoval, FeatherSoftensTheMatteInPicturePixels) {
    // Step matte at mask resolution equal to the picture: sigma = feather x 8 mask pixels.
    const Image mask = mask_of(64, 4, [](int x, int) { return x >= 32 ? 255 : 0; });
    const auto alpha_row = [&](const json& feather) {
        Image picture = filled(64, 4, 9, 9, 9, 255);
        json settings = json::object();
        if (!feather.is_null()) settings["feather"] = feather;
        apply_cutout_matte(picture, mask, removal(settings), kNoPhoto);
        std::vector<int> row;
        for (int x = 0; x < 64; ++x) row.push_back(picture.at(x, 2)[3]);
        return row;
    };
    const std::vector<int> none = alpha_row(0);
    for (int x = 0; x < 64; ++x) EXPECT_EQ(none[x], x >= 32 ? 255 : 0) << x;
    EXPECT_EQ(alpha_row(1.0), alpha_row(0.25));  // clamped to 0.25: sigma 2
    EXPECT_NE(alpha_row(0.25), none);
    // Default 0.08: sigma 0.64, R = 2: the edge spreads two mask pixels.
    const std::vector<int> fallback = alpha_row(json());
    EXPECT_EQ(fallback[29], 0);
    EXPECT_GT(fallback[30], 0);
    EXPECT_GT(fallback[31], 0);
    EXPECT_LT(fallback[31], 128);
    EXPECT_GT(fallback[32], 128);
    EXPECT_EQ(fallback[34], 255);
    // Gaussian of sigma 0.64: weights exp(-i^2 / 0.8192) normalised; at column 31 the
    // matte is w1 + w2 of the right half.
    double weights[5], sum = 0;
    for (int i = -2; i <= 2; ++i) sum += weights[i + 2] = static_cast<float>(std::exp(-(i * i) / (2 * 0.64 * 0.64)));
    EXPECT_EQ(fallback[31], std::lround(255 * (weights[3] + weights[4]) / sum));
}

}  // namespace
}  // namespace vantrel
