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

// The picture at frame k of a pool that saw no other request.
std::vector<std::uint8_t> fresh(const std::string& path, int k, int width = 64, int height = 36) {
    return MediaPool(4, kBudget).video(path, (k + 0.5) / 30.0, width, height)->pixels;
}

TEST(MediaPoolScrub, StepsEitherWayNearThePlayheadUseTheRecentFrames) {
    for (const std::string& path : {colour_frames(), test::luma_frames_h264()}) {
        // Forward in steps from a jump, then back and forth over the frames decoded on the way.
        MediaPool pool(4, kBudget);
        for (int k : {40, 45, 51}) pool.video(path, (k + 0.5) / 30.0, 64, 36);
        const std::uint64_t seeks = pool.stats().seeks;
        const std::uint64_t bytes = pool.stats().cache_bytes;
        for (int k : {49, 44, 47, 40, 50, 42, 51, 41}) {
            const std::vector<std::uint8_t> expected = fresh(path, k);
            stage_times().reset();
            EXPECT_EQ(pool.video(path, (k + 0.5) / 30.0, 64, 36)->pixels, expected) << path << " " << k;
            EXPECT_EQ(stage_times().decoded.load(), 0u) << path << " " << k;
        }
        // Kept as decoded: another size converts the same frame.
        const std::vector<std::uint8_t> small = fresh(path, 43, 32, 18);
        stage_times().reset();
        EXPECT_EQ(pool.video(path, 43.5 / 30.0, 32, 18)->pixels, small) << path;
        EXPECT_EQ(stage_times().decoded.load(), 0u) << path;
        EXPECT_EQ(pool.stats().seeks, seeks) << path;
        EXPECT_EQ(pool.stats().cache_bytes, bytes) << path;  // counted at their reservation
        // Forward again, on from the lead; then too far back for the frames kept.
        EXPECT_EQ(pool.video(path, 58.5 / 30.0, 64, 36)->pixels, fresh(path, 58)) << path;
        EXPECT_EQ(pool.stats().seeks, seeks) << path;
        EXPECT_EQ(pool.video(path, 48.5 / 30.0, 64, 36)->pixels, fresh(path, 48)) << path;
        EXPECT_EQ(pool.stats().seeks, seeks) << path;
        EXPECT_EQ(pool.video(path, 42.5 / 30.0, 64, 36)->pixels, fresh(path, 42)) << path;
        EXPECT_GT(pool.stats().seeks, seeks) << path;
        stage_times().reset();
    }
}

TEST(MediaPoolScrub, RequestsMadeOnAGuessLeaveTheSameStatistics) {
    // One pool also gets, after each request that follows on from the one before, the next
    // frame ahead of time on a guess (taken when that frame is asked for next); the other gets
    // only the requests. A run ends in a step back by up to 16 frames (past the frames kept) or
    // forward.
    const std::string path = test::luma_frames_h264();
    auto at = [](int k) { return (k + 0.5) / 30.0; };
    std::vector<std::vector<int>> ends;
    for (int step = -16; step <= 4; ++step) ends.push_back({20 + step, 21 + step, 20});
    // Jumps forward around the end of the decode window (a second past the next frame).
    for (int jump = 29; jump <= 33; ++jump) ends.push_back({20 + jump, 21 + jump});
    for (const std::vector<int>& end : ends) {
        const int step = end[0] - 20;
        std::vector<int> requests = {0};
        for (int k = 2; k <= 20; ++k) requests.push_back(k);
        requests.insert(requests.end(), end.begin(), end.end());
        MediaPool guessing(4, kBudget);
        MediaPool plain(4, kBudget);
        int guessed = -1;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const int k = requests[i];
            const std::vector<std::uint8_t> expected = plain.video(path, at(k), 64, 36)->pixels;
            if (guessed >= 0) guessing.end_guess(guessed == k);
            if (guessed != k) {
                EXPECT_EQ(guessing.video(path, at(k), 64, 36)->pixels, expected) << step << " " << k;
            }
            guessed = -1;
            if (i > 0 && k == requests[i - 1] + 1 && k + 1 < 60) {
                guessing.begin_guess();
                guessing.video(path, at(k + 1), 64, 36);
                guessed = k + 1;
            }
            EXPECT_EQ(guessing.stats().seeks, plain.stats().seeks) << step << " " << i;
            EXPECT_EQ(guessing.stats().cache_bytes, plain.stats().cache_bytes) << step << " " << i;
        }
    }
    stage_times().reset();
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
