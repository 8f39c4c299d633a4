// A session whose requests move forward decodes its next frames on its own thread between
// requests; the answers are those of decoding on demand.

#include "media/media_pool.h"
#include "media/media_pool_probe.h"
#include "media/stage_times.h"
#include "media_test_media.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <vector>

namespace vantrel {
namespace {

using test::colour_frames;
using test::colour_index;
using test::kBudget;
using test::luma_index;

TEST(MediaPoolDecodeAhead, ForwardRequestsFindTheirFramesDecoded) {
    const std::string path = colour_frames();
    MediaPool pool(4, kBudget);
    EXPECT_EQ(colour_index(*pool.video(path, 0.0, 64, 36)), 0);
    EXPECT_EQ(MediaPoolProbe::frames_ahead(pool, path), 0u);  // no direction yet
    for (int k = 1; k < 120; ++k) {
        ASSERT_EQ(colour_index(*pool.video(path, k / 30.0, 64, 36)), k);
        if (k == 10) {
            EXPECT_EQ(MediaPoolProbe::frames_ahead(pool, path), 3u);
            // Queued frames count in the cache bytes: lead, next and three frames of 64x36 BGRA,
            // beside the reservation of 14 recent frames.
            EXPECT_EQ(pool.stats().cache_bytes, (5u + 14u) * 64 * 36 * 4);
            // Stage timing counts only frames that requests used: the queue's are not yet counted.
            stage_times().reset();
        }
    }
    EXPECT_EQ(stage_times().decoded.load(), 108u);  // frames 12 to 119, each once
    EXPECT_EQ(pool.stats().seeks, 0u);
    stage_times().reset();
    // Past the end: the thread met the end of the stream; the last frame stays on screen.
    EXPECT_EQ(colour_index(*pool.video(path, 5.0, 64, 36)), 119);
}

TEST(MediaPoolDecodeAhead, JumpsAndEvictionCancelIt) {
    const std::string a = colour_frames();
    const std::string b = test::luma_frames_h264();
    MediaPool pool(1, kBudget);  // one session: every switch of file drops the other
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 6; ++k) ASSERT_EQ(colour_index(*pool.video(a, (30 * round + k) / 30.0, 64, 36)), 30 * round + k);
        for (int k = 0; k < 6; ++k) ASSERT_EQ(luma_index(*pool.video(b, (10 * round + k) / 30.0, 64, 36)), 10 * round + k);
    }
    // Back and forth in one file: each jump lands on its frame, whatever was decoded ahead.
    MediaPool one(4, kBudget);
    for (int start : {50, 10, 90, 30, 31, 32, 100, 5}) {
        for (int k = start; k < start + 4; ++k) ASSERT_EQ(colour_index(*one.video(a, k / 30.0, 64, 36)), k) << start;
    }
    // Raw pictures decode ahead as well.
    for (int k = 0; k < 20; ++k) ASSERT_EQ(one.picture(a, k / 30.0).frame->data[0][0], k);
    EXPECT_EQ(MediaPoolProbe::frames_ahead(one, a), 3u);
}

TEST(MediaPoolDecodeAhead, StaysWithinTheBudget) {
    const std::string path = test::luma_frames_h264();
    const std::uint64_t picture = 64 * 36 * 4;
    const std::uint64_t frame = 64 * 36 * 3 / 2;  // a decoded yuv420p frame
    struct Case {
        std::uint64_t budget;
        std::size_t ahead;
    };
    // The lead is a picture, the next frame is held as decoded.
    for (const Case& c : {Case{picture + frame, 0}, Case{picture + 3 * frame, 2}, Case{kBudget, 3}}) {
        MediaPool pool(4, c.budget);
        for (int k = 0; k < 30; ++k) {
            ASSERT_EQ(luma_index(*pool.video(path, k / 30.0, 64, 36)), k);
            MediaPoolProbe::frames_ahead(pool, path);
            EXPECT_LE(pool.stats().cache_bytes, c.budget) << k;
        }
        EXPECT_EQ(MediaPoolProbe::frames_ahead(pool, path), c.ahead) << c.budget;
    }
}

}  // namespace
}  // namespace vantrel
