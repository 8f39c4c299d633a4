// Jumps that must land on the frame the ffmpeg CLI decodes at that time: open GOPs whose leading
// pictures lie before their keyframe, transport streams whose timestamps wrap, and requests past
// the last frame.

#include "media/media_pool.h"
#include "media_test_media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using test::fixture;
using test::kBudget;
using test::message_of;

// 128x72 at 30 fps; frame k has luma 16 + 2 (k mod 100).
std::string luma_input(int seconds) {
    return "-f lavfi -i \"nullsrc=s=128x72:r=30:d=" + std::to_string(seconds) +
           ",format=yuv420p,geq=lum='16+2*mod(N\\,100)':cb=128:cr=128\" ";
}

int index_of(const Image& image) {
    const double r = image.pixels.at(4 * (image.width * (image.height / 2) + image.width / 2));
    return static_cast<int>(std::lround(r * 219.0 / 255.0 / 2.0));
}

// The frame indexes the ffmpeg CLI decodes, in display order.
std::vector<int> cli_indexes(const std::string& path) {
    const std::string grey = test::command_output("ffmpeg -nostdin -v error -i " + path +
                                                  " -vf scale=1:1:flags=area -f rawvideo -pix_fmt gray -");
    std::vector<int> out;
    for (unsigned char y : grey) out.push_back(static_cast<int>(std::lround(y * 219.0 / 255.0 / 2.0)));  // full range
    return out;
}

std::string open_gop_hevc() {
    return fixture("open_gop.mp4", luma_input(4) +
                                       "-c:v libx265 -preset ultrafast -x265-params "
                                       "open-gop=1:keyint=30:min-keyint=30:bframes=4:scenecut=0:log-level=error "
                                       "-crf 8 -pix_fmt yuv420p");
}

// Timestamps start 2.3 s before the 33-bit wrap of the 90 kHz clock.
std::string wrapping_ts() {
    return fixture("wrapping.ts", luma_input(10) + "-c:v libx264 -preset ultrafast -g 30 -crf 8 -pix_fmt yuv420p "
                                                   "-output_ts_offset 95441.4");
}

std::string flv_clip() {
    return fixture("clip.flv", luma_input(4) + "-c:v libx264 -preset ultrafast -g 30 -crf 8 -pix_fmt yuv420p");
}

TEST(MediaPoolSeeks, EveryJumpLandsOnTheFfmpegFrame) {
    struct Source {
        const char* name;
        std::string path;
    };
    const Source sources[] = {
        {"open-GOP HEVC", open_gop_hevc()},
        {"wrapping MPEG-TS", wrapping_ts()},
        {"FLV", flv_clip()},
    };
    for (const Source& src : sources) {
        const std::vector<int> expected = cli_indexes(src.path);
        const int count = static_cast<int>(expected.size());
        ASSERT_GT(count, 60) << src.name;
        // Jumps back and forth over the whole file, each far from the last so that it seeks.
        std::vector<int> order;
        for (int k = 0; k < count; k += 7) order.push_back(count - 1 - k);
        for (int k = 29; k < count; k += 30) order.insert(order.end(), {k, k + 1 < count ? k + 1 : k, k - 1});
        MediaPool pool(4, kBudget);
        int wrong = 0;
        for (int k : order) {
            const double t = (k + 0.25) / 30.0;
            int got = -1;
            const std::string error = message_of([&] { got = index_of(*pool.video(src.path, t, 128, 72)); });
            if (got != expected[k % count]) {
                if (++wrong <= 5)
                    ADD_FAILURE() << src.name << ": frame " << k << " at " << t << " gave " << got << " (" << error << ")";
            }
        }
        EXPECT_EQ(wrong, 0) << src.name << " of " << order.size();
    }
}

TEST(MediaPoolSeeks, PastTheLastFrameShowsItAndTheSessionStaysUsable) {
    const std::string paths[] = {flv_clip(), wrapping_ts(), open_gop_hevc()};
    for (const std::string& path : paths) {
        const std::vector<int> expected = cli_indexes(path);
        const int last = expected.back();
        const double duration = expected.size() / 30.0;
        MediaPool pool(4, kBudget);
        for (double t : {duration + 0.01, duration + 0.5, duration + 5.0}) {
            int got = -1;
            const std::string error = message_of([&] { got = index_of(*pool.video(path, t, 128, 72)); });
            EXPECT_EQ(got, last) << path << " at " << t << ": " << error;
            // The session still serves earlier times, near the start included.
            for (double back : {0.5, 0.0, 1.5}) {
                const std::string again = message_of([&] { got = index_of(*pool.video(path, back, 128, 72)); });
                EXPECT_EQ(got, expected[static_cast<int>(back * 30)]) << path << " at " << back << " after " << t
                                                                       << ": " << again;
            }
        }
        // A fresh session whose first request lies past the end.
        MediaPool fresh(4, kBudget);
        int got = -1;
        const std::string error = message_of([&] { got = index_of(*fresh.video(path, duration + 3.0, 128, 72)); });
        EXPECT_EQ(got, last) << path << ": " << error;
    }
}

}  // namespace
}  // namespace vantrel
