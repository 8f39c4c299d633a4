// Background removal with real mask videos and photos decoded through the media pool.

#include "media/media_pool.h"
#include "render/cutout.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

// 64 x 36 mask video at 30 fps whose frame k is uniformly red 40 k (k = 0 .. 6), lossless.
std::string mask_video() {
    return test::fixture("cutout_mask_steps.mkv",
                         "-f lavfi -i \"color=black:s=64x36:r=30:d=0.2334,format=rgb24,geq=r='40*N':g=0:b=0\" "
                         "-c:v png");
}

Image picture_of(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Image img(w, h);
    for (int i = 0; i < w * h; ++i) {
        img.pixels[4 * i] = r;
        img.pixels[4 * i + 1] = g;
        img.pixels[4 * i + 2] = b;
        img.pixels[4 * i + 3] = 255;
    }
    img.opaque = true;
    return img;
}

// The mask frames belong to source times 0, 0.5, 1.0, ... (two frames per second of source).
const std::vector<double> kTimes = {0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0};

TEST(CutoutMedia, SourceTimeSelectsTheMaskFrame) {
    MediaPool pool(4, 64 << 20);
    const json metadata = {{"cutoutMaskPath", mask_video()}, {"backgroundRemoval", {{"feather", 0}}}};
    // Raw matte (no threshold): the alpha is the mask frame's red value 40 k.
    const struct {
        double time;
        int alpha;
    } cases[] = {{0.0, 0}, {0.75, 40}, {1.2, 80}, {1.4999995, 120}, {2.9, 200}, {9.0, 240}, {0.25, 0}, {-1.0, 0}};
    for (const auto& c : cases) {
        Image picture = picture_of(32, 18, 100, 110, 120);
        apply_cutout(picture, c.time, kTimes, metadata, "clip-a", pool);
        EXPECT_EQ(picture.at(5, 5)[3], c.alpha) << c.time;
        EXPECT_EQ(picture.at(31, 17)[3], c.alpha) << c.time;
        EXPECT_EQ(picture.at(5, 5)[0], 100);
        EXPECT_FALSE(picture.opaque);
    }
    // The mask decodes in a session of its own ("<key>:cutout").
    EXPECT_EQ(pool.stats().video_sessions, 1u);
}

TEST(CutoutMedia, PlainCutoutThresholds) {
    MediaPool pool(4, 64 << 20);
    const std::string path = mask_video();
    // Default threshold 0.45: raw up to 0.37 hides, 0.63 and above keeps everything.
    const struct {
        double time;  // mask frame k at source time k / 2
        int alpha;
    } cases[] = {{1.0, 0},     // red 80: 0.314
                 {1.5, 99},    // red 120: (0.4706 - 0.37) / 0.26 x 255 = 98.65
                 {2.5, 255}};  // red 200
    for (const auto& c : cases) {
        Image picture = picture_of(32, 18, 1, 2, 3);
        apply_cutout(picture, c.time, kTimes, json{{"cutoutMaskPath", path}}, "clip-b", pool);
        EXPECT_EQ(picture.at(10, 10)[3], c.alpha) << c.time;
    }
}

TEST(CutoutMedia, PhotoBackgroundComesFromItsOwnSession) {
    MediaPool pool(4, 64 << 20);
    const std::string photo = test::fixture("cutout_photo_rgb.png", "-f lavfi -i color=c=0x336699:s=16x16,format=rgb24 -frames:v 1");
    const json metadata = {{"cutoutMaskPath", mask_video()},
                           {"cutoutPhotoPath", photo},
                           {"cutoutThreshold", 0.5},
                           {"backgroundRemoval", {{"mode", "photo"}, {"feather", 0}}}};
    Image picture = picture_of(32, 18, 200, 200, 200);
    apply_cutout(picture, 0.0, kTimes, metadata, "clip-c", pool);  // red 0: background only
    EXPECT_EQ(std::vector<int>(picture.at(3, 4), picture.at(3, 4) + 4), (std::vector<int>{0x33, 0x66, 0x99, 255}));
    EXPECT_EQ(pool.stats().video_sessions, 2u);
}

TEST(CutoutMedia, MissingMaskVideoFailsWithTheDecoderError) {
    MediaPool pool(4, 64 << 20);
    Image picture = picture_of(8, 8, 1, 2, 3);
    const json metadata = {{"cutoutMaskPath", test::fixture_dir() + "/no-such-mask.mkv"}};
    try {
        apply_cutout(picture, 0.0, kTimes, metadata, "clip-d", pool);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "open source: No such file or directory");
    }
    try {
        apply_cutout(picture, 0.0, kTimes, json::object(), "clip-d", pool);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "[json.exception.out_of_range.403] key 'cutoutMaskPath' not found");
    }
}

}  // namespace
}  // namespace vantrel
