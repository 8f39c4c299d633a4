// Jumps to random times decode on from the keyframe before them and leave out the pictures
// that nothing refers to: every picture a jump lands on must be the one a decode of the whole
// file from its start gives, byte for byte, for sources with B-pictures (pyramids of
// referenced ones, open GOPs) in several codecs and containers.

#include "media/media_pool.h"
#include "media/stage_times.h"
#include "media_test_media.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using test::fixture;
using test::kBudget;

constexpr int kFrames = 120;  // 4 s at 30 fps
constexpr int kWidth = 320;
constexpr int kHeight = 180;

// A moving test pattern, so that B-pictures carry real motion and residuals.
std::string moving(const std::string& name, const std::string& codec) {
    return fixture(name, "-f lavfi -i testsrc2=size=320x180:rate=30:duration=4 " + codec + " -pix_fmt yuv420p");
}

struct Case {
    const char* name;
    std::string path;
};

std::vector<Case> cases() {
    return {
        {"H.264 b-pyramid", moving("catch_up_pyramid.mp4",
                                   "-c:v libx264 -preset veryfast -x264-params "
                                   "keyint=48:min-keyint=48:scenecut=0:bframes=3:b-pyramid=normal:ref=3")},
        {"H.264 open GOP", moving("catch_up_open_gop.mkv",
                                  "-c:v libx264 -preset veryfast -x264-params "
                                  "keyint=30:min-keyint=30:scenecut=0:open-gop=1:bframes=3:b-pyramid=strict")},
        {"MPEG-4 B-frames", moving("catch_up_mpeg4.mp4", "-c:v mpeg4 -q:v 4 -bf 2 -g 40")},
        {"MPEG-2 in MPEG-TS", moving("catch_up_mpeg2.ts", "-c:v mpeg2video -q:v 4 -bf 2 -g 36")},
    };
}

// Far jumps either way: onto keyframes, the pictures just before them, B-pictures deep in a
// GOP, between frame times, and the last frame.
std::vector<double> jump_times() {
    std::vector<double> times;
    for (int k : {97, 13, 70, 29, 119, 47, 5, 88, 36, 60, 0, 111, 59, 23, 83, 1, 104})
        times.push_back((k + (k % 3 == 0 ? 0.0 : 0.5)) / 30.0);
    return times;
}

// The visible bytes of an NV12 frame: its luma rows, then its interleaved chroma rows.
std::vector<std::uint8_t> nv12_bytes(const AVFrame* f) {
    std::vector<std::uint8_t> bytes;
    for (int plane = 0; plane < 2; ++plane) {
        const int rows = plane == 0 ? f->height : f->height / 2;
        for (int y = 0; y < rows; ++y)
            bytes.insert(bytes.end(), f->data[plane] + y * f->linesize[plane],
                         f->data[plane] + y * f->linesize[plane] + f->width);
    }
    return bytes;
}

TEST(MediaPoolCatchUp, JumpsLandOnTheBytesOfADecodeFromTheStart) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Reference: every frame in order, in both kinds of picture.
        std::vector<std::vector<std::uint8_t>> images;
        std::vector<std::vector<std::uint8_t>> raws;
        {
            MediaPool pool(4, kBudget);
            for (int k = 0; k < kFrames; ++k) {
                images.push_back(pool.video(c.path, (k + 0.5) / 30.0, kWidth, kHeight)->pixels);
                const RawPicture raw = pool.picture(c.path, (k + 0.5) / 30.0, "raw");
                raws.push_back(nv12_bytes(raw.frame));
            }
            ASSERT_EQ(pool.stats().seeks, 0u) << c.name;
        }

        MediaPool pool(4, kBudget);
        int jumps = 0;
        for (double t : jump_times()) {
            const int k = static_cast<int>(t * 30.0);
            EXPECT_EQ(pool.video(c.path, t, kWidth, kHeight)->pixels, images[k]) << c.name << " frame " << k;
            ++jumps;
            // The next frame follows on from the jump without another seek.
            if (k + 1 < kFrames) {
                EXPECT_EQ(pool.video(c.path, (k + 1.5) / 30.0, kWidth, kHeight)->pixels, images[k + 1])
                    << c.name << " frame " << k + 1;
            }
        }
        EXPECT_GE(pool.stats().seeks, static_cast<std::uint64_t>(jumps) - 1) << c.name;  // the first may not seek

        MediaPool raw_pool(4, kBudget);
        for (double t : jump_times()) {
            const int k = static_cast<int>(t * 30.0);
            EXPECT_EQ(nv12_bytes(raw_pool.picture(c.path, t).frame), raws[k]) << c.name << " raw frame " << k;
        }
    }
}

TEST(MediaPoolCatchUp, PicturesNothingRefersToAreNotDecoded) {
    // The b-pyramid source: a jump to the last picture of a GOP decodes fewer pictures than lie
    // between the keyframe and it; a jump to a keyframe decodes just the keyframe and the next one.
    const std::string path = cases()[0].path;
    MediaPool pool(4, kBudget);
    pool.video(path, 0.0, kWidth, kHeight);
    stage_times().reset();
    pool.video(path, 92.0 / 30.0, kWidth, kHeight);  // keyframes at 0, 48, 96
    const std::uint64_t decoded = stage_times().decoded.load();
    EXPECT_LT(decoded, 45u);
    EXPECT_GT(decoded, 10u);
    EXPECT_EQ(pool.stats().seeks, 2u);  // the discarding jump's two seeks
    stage_times().reset();
}

}  // namespace
}  // namespace vantrel
