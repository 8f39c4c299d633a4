// Scrubbing near the playhead and loading a document again reuse what was decoded.

#include "media/media_pool.h"
#include "media/stage_times.h"
#include "media_test_media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace vantrel {
namespace {

using test::colour_frames;
using test::colour_index;
using test::kBudget;

TEST(MediaPoolScrub, PicturesShownAMomentAgoNeedNoDecoding) {
    for (const std::string& path : {colour_frames(), test::luma_frames_h264()}) {
        // Steps back (each a jump that leaves its picture), then forward again by decoding.
        const std::vector<double> times = {1.5, 1.4, 1.3, 1.2, 1.5};
        MediaPool pool(4, kBudget);
        for (double t : times) pool.video(path, t, 64, 36);

        // Back and forth over the same times again: no decoding, no seek, the pictures a pool
        // that never saw the others gives.
        const std::vector<double> again = {1.4, 1.3, 1.5, 1.4, 1.3};
        std::vector<std::vector<std::uint8_t>> expected;
        for (double t : again) expected.push_back(MediaPool(4, kBudget).video(path, t, 64, 36)->pixels);
        const std::uint64_t seeks = pool.stats().seeks;
        stage_times().reset();
        for (std::size_t i = 0; i < again.size(); ++i)
            EXPECT_EQ(pool.video(path, again[i], 64, 36)->pixels, expected[i]) << path << " " << again[i];
        EXPECT_EQ(stage_times().decoded.load(), 0u) << path;
        EXPECT_EQ(pool.stats().seeks, seeks) << path;
        // Another size is not the picture shown: it is decoded again.
        EXPECT_EQ(pool.video(path, 1.3, 32, 18)->width, 32);
        stage_times().reset();
    }
}

TEST(MediaPoolScrub, KeptPicturesStayWithinTheBudget) {
    // Room for the lead and next pictures of two sessions and two more pictures.
    const std::size_t picture = 64 * 36 * 4;
    MediaPool pool(4, 6 * picture);
    const std::string a = colour_frames();
    const std::string b = test::luma_frames_h264();
    for (double t : {1.5, 1.4, 1.3, 1.2, 1.1}) {
        pool.video(a, t, 64, 36);
        pool.video(b, t, 64, 36);
        EXPECT_LE(pool.stats().cache_bytes, 6 * picture) << t;
        EXPECT_EQ(pool.stats().video_sessions, 2u) << t;  // kept pictures go before any session
    }
}

TEST(MediaPoolScrub, ALaterPoolTakesOverIdleDecodersOfUnchangedFiles) {
    namespace fs = std::filesystem;
    const fs::path copy = fs::path(test::fixture_dir()) / "idle_copy.mkv";
    fs::copy_file(colour_frames(), copy, fs::copy_options::overwrite_existing);
    const std::string path = copy.string();
    std::vector<std::uint8_t> shown;
    {
        MediaPool pool(4, kBudget);
        pool.share_idle_decoders(true);
        shown = pool.video(path, 2.0, 64, 36)->pixels;
    }
    stage_times().reset();
    {
        MediaPool pool(4, kBudget);
        pool.share_idle_decoders(true);
        EXPECT_EQ(pool.video(path, 2.0, 64, 36)->pixels, shown);
        EXPECT_EQ(stage_times().decoded.load(), 0u);  // the held picture answers
        EXPECT_EQ(pool.stats().seeks, 0u);
    }
    // A first request elsewhere in the file starts over as a newly opened decoder would: from
    // the start without a seek at t <= 1 s, with one seek further on.
    for (double t : {0.5, 3.0}) {
        MediaPool pool(4, kBudget);
        pool.share_idle_decoders(true);
        EXPECT_EQ(colour_index(*pool.video(path, t, 64, 36)), static_cast<int>(t * 30));
        EXPECT_EQ(pool.stats().seeks, t > 1 ? 1u : 0u);
    }
    // Pools that do not share, and files written since, open the file anew.
    {
        MediaPool pool(4, kBudget);
        stage_times().reset();
        pool.video(path, 3.0, 64, 36);
        EXPECT_GT(stage_times().decoded.load(), 0u);
    }
    fs::copy_file(test::luma_frames_lossless(), copy, fs::copy_options::overwrite_existing);
    {
        MediaPool pool(4, kBudget);
        pool.share_idle_decoders(true);
        EXPECT_EQ(test::luma_index(*pool.video(path, 0.5, 64, 36)), 15);
    }
    stage_times().reset();
}

}  // namespace
}  // namespace vantrel
