/*
 * Checks how a count of frames consumed by an audio device becomes a timeline position. Each
 * submitted span pairs a stretch of device frames with a stretch of timeline samples, in device
 * order, and the position holds still over padding and gaps.
 */
#include "playback/audio_clock_map.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

// Returns the exception's message, or an empty string when the span is accepted.
std::string submit_error(AudioClockMap& map, std::int64_t ds, int df, std::int64_t ts, int tf) {
    try {
        map.submitted(ds, df, ts, tf);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(AudioClockMap, FollowsConsumedDeviceFrames) {
    AudioClockMap map(1000);
    map.submitted(0, 480, 1000, 480);
    EXPECT_EQ(map.consumed(240), 1240);
    EXPECT_EQ(map.pending_spans(), 1u);
    EXPECT_EQ(map.consumed(480), 1480);
    EXPECT_EQ(map.pending_spans(), 0u);
    EXPECT_EQ(map.consumed(5000), 1480);  // no spans: unchanged
    EXPECT_EQ(map.consumed(0), 1480);     // never backwards
}

TEST(AudioClockMap, SilenceAndGapsDoNotMoveThePosition) {
    AudioClockMap map(1000);
    map.submitted(0, 480, 1000, 100);  // a short block padded with silence
    EXPECT_EQ(map.consumed(300), 1100);
    map.submitted(1000, 480, 1100, 480);  // device frames 480..999 belong to no span
    EXPECT_EQ(map.consumed(800), 1100);
    // Device frame 1100 is 100 frames into the span starting at 1000, so the position is 1100 +
    // 100 = 1200.
    EXPECT_EQ(map.consumed(1100), 1200);
    EXPECT_EQ(map.consumed(900), 1200);
}

TEST(AudioClockMap, RejectsInvalidAndOverlappingSpans) {
    AudioClockMap map(0);
    // A span may carry fewer timeline samples than device frames, even none, but not more.
    EXPECT_EQ(submit_error(map, 0, 100, 0, 200), "invalid device clock span");
    EXPECT_EQ(submit_error(map, -1, 100, 0, 0), "invalid device clock span");
    EXPECT_EQ(submit_error(map, 0, 100, -5, 0), "invalid device clock span");
    EXPECT_EQ(submit_error(map, 0, 480, 0, 480), "");
    // The first span owns device frames 0 to 479, so a start at 479 overlaps and 480 is the first
    // free one.
    EXPECT_EQ(submit_error(map, 479, 480, 480, 480), "overlapping device clock spans");
    EXPECT_EQ(submit_error(map, 480, 480, 480, 480), "");
    EXPECT_EQ(submit_error(map, 2000, 10, 960, 0), "");
    EXPECT_EQ(map.pending_spans(), 3u);
}

}  // namespace
}  // namespace vantrel
