/*
 * Runs MediaPool on generated files, most of whose frames carry their own index in their pixels,
 * so a test can tell from a returned picture which frame was chosen. video() is checked for frame
 * choice, scaling, rotation and alpha, picture() for raw frames at native size. Seek counts,
 * session counts and cache bytes from stats(), with the session and hardware state from
 * MediaPoolProbe, show how a result was reached. A session keeps its decode position between
 * calls, so the order of requests within one pool matters, and cases that need a clean start build
 * a new pool.
 */
#include "media/media_pool.h"
#include "media/media_pool_probe.h"
#include "media/stage_times.h"
#include "media_test_media.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

namespace vantrel {
namespace {

using test::colour_frames;
using test::colour_index;
using test::fixture;
using test::luma_index;

using test::kBudget;
using test::message_of;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// RGBA pixels of the first picture the ffmpeg CLI gives for `input_args` (autorotated).
std::vector<std::uint8_t> cli_rgba(const std::string& input_args, const std::string& filter = "") {
    // The filter stands in single quotes so that the shell passes characters such as the
    // parentheses and backslash of select=eq(n\,3) through unchanged.
    return bytes_of(test::command_output("ffmpeg -nostdin -v error " + input_args + " -frames:v 1 " +
                                         (filter.empty() ? "" : "-vf '" + filter + "' ") +
                                         "-f rawvideo -pix_fmt rgba -"));
}

// A source whose frames can be identified from their pixels. The path is a function, so the file
// is made or looked up when a test asks for it and not while the static table is being
// initialised.
struct IndexedSource {
    const char* name;
    std::function<std::string()> path;
    std::function<int(const Image&)> index;
    int last;  // index of the last frame
};

// The first source has 120 frames and the others 60, so at 30 fps they last 4 s and 2 s. Times
// shared by all sources must stay below 2 s unless the last frame is expected.
const IndexedSource kIndexed[] = {
    {"ffv1", colour_frames, colour_index, 119},
    {"h264", test::luma_frames_h264, luma_index, 59},
    {"vp9", test::luma_frames_vp9, luma_index, 59},
};

TEST(MediaPoolVideo, SelectsTheFrameOnScreen) {
    // Frame times of these files are k / 30 (within half a millisecond in Matroska and WebM).
    struct Case {
        double t;
        int frame;
    };
    // The frame on screen is the latest one that starts at or before t: 15.5 / 30 still shows
    // frame 15, and 2 ms before frame 1 is due still shows frame 0, a margin wider than the half
    // millisecond of container rounding. Negative times show frame 0. A frame of -1 stands for the
    // last frame of the source.
    const Case cases[] = {{0.0, 0},       {1.0 / 30, 1},   {15.0 / 30, 15}, {59.0 / 30, 59}, {15.5 / 30, 15},
                          {0.0001, 0},    {1.0 / 30 - 0.002, 0}, {-0.5, 0}, {1.0, 30},       {1.99, 59},
                          {100.0, -1}};
    for (const IndexedSource& src : kIndexed) {
        const std::string path = src.path();
        for (const Case& c : cases) {
            MediaPool pool(4, kBudget);
            const Image image = *pool.video(path, c.t, 64, 36);
            EXPECT_EQ(src.index(image), c.frame < 0 ? src.last : c.frame) << src.name << " t=" << c.t;
            EXPECT_EQ(image.width, 64);
            EXPECT_EQ(image.height, 36);
            EXPECT_FALSE(image.has_bounds());
        }
    }
}

TEST(MediaPoolVideo, SequentialRequestsDecodeForwardWithoutSeeking) {
    for (const IndexedSource& src : kIndexed) {
        const std::string path = src.path();
        MediaPool pool(4, kBudget);
        std::vector<std::shared_ptr<const Image>> held;  // pictures kept by the caller never change
        for (int k = 0; k < 120; ++k) {  // a 60 fps timeline over a 30 fps source
            held.push_back(pool.video(path, k / 60.0, 64, 36));
            // Integer division pairs the requests: 30 and 31 both expect frame 15. Request 119
            // expects frame 59, which the shorter sources still have.
            ASSERT_EQ(src.index(*held.back()), k / 2) << src.name << " request " << k;
            if (k % 3 != 0) held.pop_back();  // the session reuses the storage of released pictures
        }
        // Only requests with k divisible by 3 were kept, so held[i] came from request 3i and must
        // still show frame 3i / 2: held[5] is request 15, frame 7. A picture whose storage was
        // reused while the caller held it would show a later frame here.
        for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(src.index(*held[i]), static_cast<int>(i * 3 / 2));
        EXPECT_EQ(pool.stats().seeks, 0u) << src.name;
        EXPECT_EQ(pool.stats().video_sessions, 1u);
    }
}

TEST(MediaPoolVideo, SeeksOnlyWhenARequestLeavesTheDecodeWindow) {
    struct Case {
        std::vector<double> times;
        std::uint64_t seeks;
        int last_frame;
    };
    // In the fourth case 0.5 s shows frame 15, so the next frame is due at 0.533 s. A request for
    // 1.4 s is 0.867 s ahead and is reached by decoding, while 1.6 s is 1.067 s ahead and costs
    // two seeks. In the seventh case the repeat and 1.52 s (frame 45.6) stay on frame 45, so only
    // the first request and the return to 0 seek.
    const Case cases[] = {
        {{0.9}, 0, 27},            // a fresh session at t <= 1 decodes from the start
        {{1.5}, 1, 45},            // a fresh session past 1 s seeks
        {{0.5, 1.4}, 0, 42},       // within 1 s of the next frame: decode forward
        {{0.5, 1.6}, 2, 48},       // further: discard, and seek again since t > 1
        {{1.5, 0.9}, 2, 27},       // backward to t <= 1: one more seek
        {{1.5, 1.2}, 3, 36},       // backward to t > 1: two more (none from the recent frames)
        {{1.5, 1.5, 1.52, 0.0}, 2, 0},
        {{0.2, 0.2 - 0.5 / 30}, 1, 5},  // a little before the lead frame is backward
    };
    for (const IndexedSource& src : kIndexed) {
        const std::string path = src.path();
        for (const Case& c : cases) {
            MediaPool pool(4, kBudget);
            Image image;
            for (double t : c.times) image = *pool.video(path, t, 64, 36);
            // A step back to a frame decoded since the last seek needs none.
            const bool back = c.times.size() == 2 && c.times[1] < c.times[0] && c.times[0] - c.times[1] < 0.35;
            if (back)
                EXPECT_LE(pool.stats().seeks, c.seeks) << src.name << " last t=" << c.times.back();
            else
                EXPECT_EQ(pool.stats().seeks, c.seeks) << src.name << " last t=" << c.times.back();
            EXPECT_EQ(src.index(image), c.last_frame) << src.name << " last t=" << c.times.back();
        }
    }
}

TEST(MediaPoolVideo, RequestsPastTheEndKeepShowingTheLastFrame) {
    for (const IndexedSource& src : kIndexed) {
        MediaPool pool(4, kBudget);
        const std::string path = src.path();
        const double end = (src.last + 1) / 30.0;
        // For a source ending at 2.0 s, -0.05 asks for 1.95 s, which is frame 58.5 and so the last
        // frame but one. The final 0.0 steps back from 3.0 s to the end itself, after the session
        // has already run out of frames.
        for (double dt : {-0.05, 0.5, 1.0, 0.0}) {
            const double t = end + dt;
            const int expected = dt < 0 ? src.last - 1 : src.last;
            EXPECT_EQ(src.index(*pool.video(path, t, 64, 36)), expected) << src.name << " t=" << t;
        }
    }
}

TEST(MediaPoolVideo, SessionKeysLimitsAndEviction) {
    const std::string a = colour_frames();
    const std::string b = test::luma_frames_h264();
    const std::string c = test::luma_frames_vp9();
    {   // a limit of 1 (0 counts as 1) reopens the files on every switch
        MediaPool pool(0, kBudget);
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(colour_index(*pool.video(a, 0.5, 64, 36)), 15);
            EXPECT_EQ(pool.stats().video_sessions, 1u);
            EXPECT_EQ(luma_index(*pool.video(b, 0.5, 64, 36)), 15);
            EXPECT_EQ(pool.stats().video_sessions, 1u);
            EXPECT_FALSE(MediaPoolProbe::has_session(pool, a));
        }
    }
    {   // least recently used goes first; seeks of evicted sessions still count
        MediaPool pool(2, kBudget);
        pool.video(a, 2.0, 64, 36);  // one seek
        pool.video(b, 0.0, 64, 36);
        // This request makes a the most recently used session again, so opening c must evict b. It
        // adds no seek, since a still stands at 2.0 s.
        pool.video(a, 2.0, 64, 36);
        pool.video(c, 0.0, 64, 36);
        EXPECT_TRUE(MediaPoolProbe::has_session(pool, a));
        EXPECT_FALSE(MediaPoolProbe::has_session(pool, b));
        EXPECT_TRUE(MediaPoolProbe::has_session(pool, c));
        // By now c has been used after a, so a is the one to go. The total below must still
        // include the seek made by a.
        pool.video(b, 0.0, 64, 36);  // evicts a with its seek
        EXPECT_FALSE(MediaPoolProbe::has_session(pool, a));
        EXPECT_EQ(pool.stats().seeks, 1u);
    }
    {   // a key suffix gives the same file a decoder of its own
        MediaPool pool(4, kBudget);
        EXPECT_EQ(colour_index(*pool.video(a, 2.0, 64, 36)), 60);
        EXPECT_EQ(colour_index(*pool.video(a, 0.1, 64, 36, "clip-2")), 3);
        // The request under "clip-2" went to 0.1 s in a decoder of its own, so this session still
        // stands at frame 60 and only has to step to 61. With a shared decoder, the jumps back and
        // forth would have raised the seek count above 1.
        EXPECT_EQ(colour_index(*pool.video(a, 2.0 + 1.0 / 30, 64, 36)), 61);
        EXPECT_EQ(pool.stats().video_sessions, 2u);
        EXPECT_EQ(pool.stats().seeks, 1u);
        EXPECT_TRUE(MediaPoolProbe::has_session(pool, a, "clip-2"));
    }
    {   // byte budget: lead + next of one 64x36 session are 18432 bytes
        MediaPool pool(8, 20000);
        pool.video(a, 0.5, 64, 36);
        // One RGBA picture takes 64 * 36 * 4 = 9216 bytes, and the session holds two. A second
        // session would bring the total to 36864, over the budget of 20000, so the older one is
        // dropped.
        EXPECT_EQ(pool.stats().cache_bytes, 18432u);
        pool.video(a, 0.5, 64, 36, "other");
        EXPECT_EQ(pool.stats().video_sessions, 1u);
        EXPECT_TRUE(MediaPoolProbe::has_session(pool, a, "other"));
        MediaPool tiny(8, 100);  // the only session is never a victim
        EXPECT_EQ(colour_index(*tiny.video(a, 0.5, 64, 36)), 15);
        EXPECT_EQ(tiny.stats().video_sessions, 1u);
    }
}

TEST(MediaPoolVideo, FitsInsideTheRequestedSizeWithoutEnlarging) {
    const std::string path = test::pattern_mov();  // 96x54 rgb24
    struct Case {
        int width, height, out_w, out_h;
        const char* cli_filter;  // the ffmpeg CLI's scaler with the same flags, or none
    };
    // The tighter side sets the scale and the other side is rounded down: 50 wide gives 54 * 50 /
    // 96 = 28.125, so 28, and 20 wide gives 11.25, so 11. Requests larger than the source return
    // 96x54, and an empty request still yields one pixel.
    const Case cases[] = {
        {96, 54, 96, 54, nullptr},
        {1920, 1080, 96, 54, nullptr},
        {48, 1000, 48, 27, "scale=48:27:flags=bilinear"},
        {50, 50, 50, 28, "scale=50:28:flags=bilinear"},
        {20, 20, 20, 11, "scale=20:11:flags=fast_bilinear"},  // below 0.4: fast bilinear
        {0, 0, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh pool each time: a session hands out its held picture until the next frame is due.
        MediaPool pool(4, kBudget);
        const Image image = *pool.video(path, 0.0, c.width, c.height);
        EXPECT_EQ(image.width, c.out_w) << c.width << "x" << c.height;
        EXPECT_EQ(image.height, c.out_h) << c.width << "x" << c.height;
        EXPECT_TRUE(image.opaque);
        if (c.out_w == 96) {
            EXPECT_EQ(image.pixels, cli_rgba("-i " + path));
        }
        if (c.cli_filter) {
            EXPECT_EQ(image.pixels, cli_rgba("-i " + path, c.cli_filter)) << c.cli_filter;
        }
    }
}

TEST(MediaPoolVideo, YuvConversionMatchesTheFfmpegScaler) {
    // Rows of whole multiples of 16 pixels are scaled straight into the image, others through a
    // scratch frame; both give the ffmpeg CLI's bytes.
    const std::string path = test::luma_frames_h264();
    struct Case {
        int request_w, request_h, w, h;
    };
    // Widths 64 and 32 take the direct way, 40 and 62 the scratch frame. Their heights are 36 * 40
    // / 64 = 22.5, cut to 22, and 36 * 62 / 64 = 34.875, cut to 34.
    for (const Case& c : {Case{64, 36, 64, 36}, Case{32, 18, 32, 18}, Case{40, 36, 40, 22}, Case{62, 40, 62, 34}}) {
        const Image image = *MediaPool(1, kBudget).video(path, 0.0, c.request_w, c.request_h);
        ASSERT_EQ(image.width, c.w);
        ASSERT_EQ(image.height, c.h);
        const std::string filter = "scale=" + std::to_string(c.w) + ":" + std::to_string(c.h) + ":flags=bilinear";
        EXPECT_EQ(image.pixels, cli_rgba("-i " + path, filter)) << filter;
    }
}

TEST(MediaPoolVideo, DisplayMatrixTurnsThePictureUpright) {
    MediaPool pool(4, kBudget);
    const Image upright = *pool.video(test::pattern_mov(), 0.0, 1000, 1000);
    for (int degrees : {90, 270}) {
        const std::string path = test::pattern_rotated(degrees);
        const Image image = *pool.video(path, 0.0, 1080, 1920);  // larger than the source: source size
        ASSERT_EQ(image.width, 54);
        ASSERT_EQ(image.height, 96);
        EXPECT_EQ(image.pixels, cli_rgba("-i " + path)) << degrees;  // the CLI's autorotation
        const int w = upright.width;
        const int h = upright.height;
        for (int y = 0; y < h; y += 7) {
            for (int x = 0; x < w; x += 5) {
                // At 90 degrees the pixel (x, y) of the upright picture lands at (y, w - 1 - x),
                // so the top right corner (95, 0) becomes the top left. At 270 degrees it lands at
                // (h - 1 - y, x), so the top left corner becomes the top right (53, 0).
                const int tx = degrees == 90 ? y : h - 1 - y;
                const int ty = degrees == 90 ? w - 1 - x : x;
                ASSERT_EQ(0, std::memcmp(image.at(tx, ty), upright.at(x, y), 4)) << degrees << " " << x << "," << y;
            }
        }
        const Image half = *MediaPool(1, kBudget).video(path, 0.0, 27, 48);
        EXPECT_EQ(half.width, 27);
        EXPECT_EQ(half.height, 48);

        // picture() leaves the turning to its caller: the frame keeps its coded layout, while the
        // display size already has its sides swapped.
        const RawPicture raw = pool.picture(path, 0.0);
        EXPECT_EQ(raw.rotation, degrees);
        EXPECT_EQ(raw.display_width, 54);
        EXPECT_EQ(raw.display_height, 96);
        EXPECT_EQ(raw.frame->width, 96);  // not rotated
        EXPECT_TRUE(raw.rgba);
    }
}

TEST(MediaPoolVideo, RotatedFullHdFillsAPortraitRequest) {
    const std::string coded = fixture("hd_1080p.mp4",
                                      "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 1 -c:v libx264 "
                                      "-preset ultrafast -pix_fmt yuv420p");
    // Stream copy keeps the coded picture and changes only the metadata, so both files decode to
    // the same pixels and can be compared exactly below.
    const std::string rotated = fixture("hd_1080p_rot90.mp4", "-i " + coded + " -c copy -metadata:s:v:0 rotate=90");
    MediaPool pool(4, kBudget);
    const Image image = *pool.video(rotated, 0.0, 1080, 1920);
    EXPECT_EQ(image.width, 1080);
    EXPECT_EQ(image.height, 1920);
    const Image landscape = *pool.video(coded, 0.0, 1920, 1080);
    ASSERT_EQ(landscape.width, 1920);
    for (int y : {0, 500, 1079}) {
        for (int x : {0, 777, 1919}) {
            // The 90 degree mapping again, with w = 1920. Both requests match the size of the
            // turned or unturned source, so no scaling can blur the comparison.
            ASSERT_EQ(0, std::memcmp(image.at(y, 1919 - x), landscape.at(x, y), 4)) << x << "," << y;
        }
    }
}

TEST(MediaPoolVideo, StillPicturesShowAtEveryTime) {
    const std::string png = fixture("still.png", "-f lavfi -i testsrc2=size=64x36 -frames:v 1");
    // At this size the JPEG is read by the image2 demuxer, which refuses to seek.
    const std::string jpg = fixture("still320.jpg", "-f lavfi -i testsrc2=size=320x180 -frames:v 1");
    // Guards the premise of the test: if another demuxer read this file, the case of an input that
    // refuses to seek would no longer be covered.
    ASSERT_EQ(test::command_output("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + jpg), "image2\n");
    for (const std::string& path : {png, jpg}) {
        MediaPool pool(4, kBudget);
        const Image first = *pool.video(path, 0.0, 64, 36);
        EXPECT_EQ(first.width, 64);
        EXPECT_TRUE(first.opaque);
        for (double t : {2.0, 7.5, 0.5, 30.0, 1.5}) {
            EXPECT_EQ(pool.video(path, t, 64, 36)->pixels, first.pixels) << path << " t=" << t;
        }
        EXPECT_EQ(pool.stats().seeks, 0u);
        // A first request past 1 s would make an ordinary video seek, so a fresh pool must also
        // manage with a still.
        EXPECT_EQ(MediaPool(4, kBudget).video(path, 5.0, 64, 36)->pixels, first.pixels) << path;
        // Switching to raw pictures and back reads the file again from its start.
        const RawPicture raw = pool.picture(path, 4.0);
        EXPECT_EQ(raw.rgba, path == png);
        EXPECT_EQ(raw.display_width, path == png ? 64 : 320);
        EXPECT_EQ(pool.video(path, 3.0, 64, 36)->pixels, first.pixels) << path;
        // One for each change of mode, to raw pictures and back; the jumps in time before that
        // cost none.
        EXPECT_EQ(pool.stats().seeks, 2u);
    }
    EXPECT_EQ(MediaPool(4, kBudget).video(png, 0.0, 64, 36)->pixels, cli_rgba("-i " + png));
}

TEST(MediaPoolVideo, AnimatedGifFrames) {
    const std::string gif = fixture("anim.gif",
                                    "-f lavfi -i testsrc2=size=64x36:rate=10:duration=1 -filter_complex "
                                    "\"split[a][b];[a]palettegen[p];[b][p]paletteuse\" -loop 0");
    MediaPool pool(4, kBudget);
    // Each request falls in the middle of a 100 ms frame: k = 3 asks for 0.35 s, well inside 0.3
    // to 0.4, so rounded timestamps cannot shift the choice.
    for (int k : {0, 2, 3, 9}) {
        const Image image = *pool.video(gif, k / 10.0 + 0.05, 64, 36);
        EXPECT_EQ(image.pixels, cli_rgba("-i " + gif, "select=eq(n\\," + std::to_string(k) + ")")) << k;
        EXPECT_FALSE(image.opaque);  // the GIF decoder gives bgra
    }
}

TEST(MediaPoolVideo, AlphaSurvivesAndOpaqueFollowsThePixelFormat) {
    const std::string vp9 = fixture(
        "alpha.webm",
        "-f lavfi -i \"testsrc2=size=64x36:rate=30:duration=0.2,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':"
        "a='X*255/W'\" -c:v libvpx-vp9 -pix_fmt yuva420p -b:v 1M -deadline realtime -cpu-used 8");
    MediaPool pool(4, kBudget);
    const Image image = *pool.video(vp9, 0.0, 64, 36);
    EXPECT_FALSE(image.opaque);
    // Alpha rises from left to right as X * 255 / 64: 0 at column 0, 127.5 at column 32 and 251 at
    // column 63. VP9 is lossy here, so the checks leave some room.
    EXPECT_LE(image.at(0, 18)[3], 8);
    EXPECT_NEAR(image.at(32, 18)[3], 127, 8);
    EXPECT_GE(image.at(63, 18)[3], 240);
    EXPECT_TRUE(pool.video(test::luma_frames_h264(), 0.0, 64, 36)->opaque);
    EXPECT_FALSE(pool.video(colour_frames(), 0.0, 64, 36)->opaque);  // bgra has an alpha channel
}

TEST(MediaPoolVideo, BrokenInputsFailClearlyAndLeaveThePoolWorking) {
    const std::string garbage = test::write_fixture("garbage.mp4", std::string(5000, 'x'));
    std::ifstream in(colour_frames(), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string truncated = test::write_fixture("truncated.mkv", whole.substr(0, whole.size() / 2));
    // The first 600 bytes are enough to open the file and find its stream but hold no frame to
    // show, so the failure comes later than for the garbage file and has its own message.
    const std::string header_only = test::write_fixture("header_only.mkv", whole.substr(0, 600));
    const std::string audio_only =
        fixture("tone.wav", "-f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=0.2\"");

    MediaPool pool(4, kBudget);
    EXPECT_EQ(message_of([&] { pool.video("/nonexistent/x.mp4", 0.0, 64, 36); }),
              "open source: No such file or directory");
    EXPECT_EQ(message_of([&] { pool.video(garbage, 0.0, 64, 36); }),
              "open source: Invalid data found when processing input");
    EXPECT_EQ(message_of([&] { pool.picture(garbage, 0.0); }), "open source: Invalid data found when processing input");
    EXPECT_EQ(message_of([&] { pool.video(audio_only, 0.0, 64, 36); }), "find stream: Stream not found");
    // A source that fails to open must not leave a session behind, or it would take up a place
    // under the session limit.
    EXPECT_EQ(pool.stats().video_sessions, 0u);

    // A cut file shows what it has: the last frame before the cut for any later time.
    const Image late = *pool.video(truncated, 3.9, 64, 36);
    // Where the cut falls depends on the encoded sizes, so the index is only bounded: well past
    // the start, yet short of frame 119.
    const int last = colour_index(late);
    EXPECT_GT(last, 20);
    EXPECT_LT(last, 119);
    // Running into the cut must not spoil the session: a request before it still finds its frame.
    EXPECT_EQ(colour_index(*pool.video(truncated, 0.5, 64, 36)), 15);
    EXPECT_EQ(message_of([&] { pool.video(header_only, 0.0, 64, 36); }), "source has no presentable video frame");

    EXPECT_EQ(colour_index(*pool.video(colour_frames(), 1.0, 64, 36)), 30);

    const std::string empty = test::write_fixture("empty.mp4", "");
    const std::string no_frames =
        fixture("no_frames.mp4", "-f lavfi -i testsrc2=s=64x36:r=30 -frames:v 0 -c:v libx264 -pix_fmt yuv420p");
    EXPECT_EQ(message_of([&] { pool.video(empty, 0.0, 64, 36); }), "open source: Invalid data found when processing input");
    EXPECT_EQ(message_of([&] { pool.video(no_frames, 0.0, 64, 36); }), "find stream: Stream not found");
    EXPECT_EQ(message_of([&] { pool.picture(no_frames, 5.0); }), "find stream: Stream not found");
}

TEST(MediaPoolVideo, ExtremeTimesShowTheFirstOrLastFrame) {
    for (const IndexedSource& src : kIndexed) {
        const std::string path = src.path();
        MediaPool pool(4, kBudget);
        // 1e300 does not fit a 64-bit timestamp, and 9.3e18 lies just above the largest one, about
        // 9.22e18. Converting such a double to an integer is undefined in C++, so the time has to
        // be limited first. The 0.5 in the middle shows that the session recovers between
        // extremes.
        for (double t : {1e300, -1e300, 1e18, 0.5, -1e18, 1e300, 9.3e18}) {
            const int expected = t > 1e10 ? src.last : t < 0 ? 0 : 15;
            EXPECT_EQ(src.index(*pool.video(path, t, 64, 36)), expected) << src.name << " t=" << t;
            // The same time as the very first request, where no decoded frame is at hand to fall
            // back on.
            EXPECT_EQ(src.index(*MediaPool(1, kBudget).video(path, t, 64, 36)), expected) << src.name << " t=" << t;
        }
        EXPECT_NE(pool.picture(path, 1e300).frame, nullptr);
    }
}

TEST(MediaPoolPicture, RawFramesAtNativeSize) {
    MediaPool pool(4, kBudget);
    const std::string lossless = test::luma_frames_lossless();  // yuv420p: delivered as NV12
    for (int k : {0, 4, 5, 17}) {
        const RawPicture raw = pool.picture(lossless, k / 30.0);
        ASSERT_FALSE(raw.rgba);
        ASSERT_EQ(raw.frame->format, AV_PIX_FMT_NV12);
        EXPECT_EQ(raw.display_width, 64);
        EXPECT_EQ(raw.display_height, 36);
        EXPECT_EQ(raw.rotation, 0);
        // Frame k has luma 16 + 3k, so frame 17 reads 67. Rows may be padded, which is why the
        // offset uses linesize and not the width.
        EXPECT_EQ(raw.frame->data[0][raw.frame->linesize[0] * 20 + 30], 16 + 3 * k) << k;
        EXPECT_EQ(raw.frame->data[1][raw.frame->linesize[1] * 5 + 10], 128);
    }
    EXPECT_EQ(pool.stats().seeks, 0u);
    // Raw lead and next (NV12 64x36), and the three yuv420p frames set aside for decoding ahead.
    EXPECT_EQ(pool.stats().cache_bytes, 5u * 3456u);

    // bgra is converted to RGBA; an RGBA source is handed over as decoded.
    const RawPicture colour = pool.picture(colour_frames(), 0.4);
    ASSERT_TRUE(colour.rgba);
    // At 0.4 s the source shows frame 12, with red equal to the index and green to 255 - 12 = 243.
    // Swapped channels would show up here.
    EXPECT_EQ(colour.frame->data[0][0], 12);
    EXPECT_EQ(colour.frame->data[0][1], 243);
    const std::string rgba_png = fixture("alpha.png", "-f lavfi -i \"color=c=red@0.5:size=16x16,format=rgba\" -frames:v 1");
    const RawPicture alpha = pool.picture(rgba_png, 0.0);
    ASSERT_TRUE(alpha.rgba);
    EXPECT_NEAR(alpha.frame->data[0][3], 128, 1);
}

TEST(MediaPoolPicture, SwitchingBetweenVideoAndPictureModeSeeks) {
    const std::string path = colour_frames();
    MediaPool pool(4, kBudget);
    stage_times().reset();
    EXPECT_EQ(colour_index(*pool.video(path, 0.5, 64, 36)), 15);
    const std::uint64_t decoded = stage_times().decoded.load();
    // Reaching frame 15 from the start means decoding frames 0 to 15, hence at least 16; frames
    // decoded ahead may add more.
    EXPECT_GE(decoded, 16u);
    EXPECT_GT(stage_times().convert_us.load() + decoded, decoded);
    RawPicture raw = pool.picture(path, 0.5);
    EXPECT_EQ(raw.frame->data[0][0], 15);
    // The time is unchanged, so this seek comes from the change of mode alone. The request for 0.6
    // s that follows only decodes forward.
    EXPECT_EQ(pool.stats().seeks, 1u);
    raw = pool.picture(path, 0.6);
    EXPECT_EQ(raw.frame->data[0][0], 18);
    EXPECT_EQ(stage_times().decoded.load(), decoded);  // picture touches no stage counter
    EXPECT_EQ(colour_index(*pool.video(path, 1.5, 64, 36)), 45);
    EXPECT_EQ(pool.stats().seeks, 3u);  // discard, then t > 1
    // Lead and next, the picture of 0.5 s kept for scrubbing back, and the reservation of 14
    // recent frames.
    EXPECT_EQ(pool.stats().cache_bytes, (3u + 14u) * 9216u);
    EXPECT_EQ(stage_times().hw_frames.load(), 0u);
    stage_times().reset();
}

// --- hardware decoding ---------------------------------------------------------------------

struct EnvGuard {
    // Sets the variable for the enclosing scope, or removes it when value is null. The old value
    // is copied into a string because setenv may invalidate the pointer that getenv returned. The
    // guard must be created before the pool whose behaviour it is meant to steer.
    explicit EnvGuard(const char* value) {
        if (const char* old = std::getenv("VANTREL_HW_DECODE")) saved = old, had = true;
        if (value)
            setenv("VANTREL_HW_DECODE", value, 1);
        else
            unsetenv("VANTREL_HW_DECODE");
    }
    ~EnvGuard() {
        if (had)
            setenv("VANTREL_HW_DECODE", saved.c_str(), 1);
        else
            unsetenv("VANTREL_HW_DECODE");
    }
    std::string saved;
    // Tells a variable that was set but empty from one that was not set, so the destructor
    // restores the right one of the two.
    bool had = false;
};

// Whether the pool asked FFmpeg for its hardware device (it fails where no device exists).
bool device_asked(const MediaPool& pool, const std::string& path) {
    // A failed device is recorded for the whole pool and not per path, so a false result is only
    // meaningful for a pool in which no other source has asked before.
    return MediaPoolProbe::device_failed(pool) || MediaPoolProbe::is_hardware(pool, path);
}

std::string large_hevc() {
    return fixture("gray_1080.mp4",
                   "-f lavfi -i color=c=gray:s=1920x1080:r=25:d=0.04 -c:v libx265 -preset ultrafast "
                   "-x265-params log-level=error -frames:v 1 -pix_fmt yuv420p");
}

TEST(MediaPoolHardware, UsesThePlatformDeviceType) {
#if defined(__linux__)
    EXPECT_EQ(MediaPoolProbe::device_type(), AV_HWDEVICE_TYPE_VAAPI);
#endif
    struct Case {
        int device;
        std::vector<int> formats;
        int chosen;
    };
    // The format of the device wins wherever it stands in the list. Without it the first entry is
    // taken, even if that is another hardware format, as VDPAU is for a VAAPI device.
    const Case cases[] = {
        {AV_PIX_FMT_VAAPI, {AV_PIX_FMT_CUDA, AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_VAAPI},
        {AV_PIX_FMT_VAAPI, {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}, AV_PIX_FMT_YUV420P},
        {AV_PIX_FMT_VAAPI, {AV_PIX_FMT_VDPAU, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_VDPAU},
        {AV_PIX_FMT_VIDEOTOOLBOX, {AV_PIX_FMT_YUV420P, AV_PIX_FMT_VIDEOTOOLBOX}, AV_PIX_FMT_VIDEOTOOLBOX},
        {AV_PIX_FMT_D3D11, {AV_PIX_FMT_D3D11VA_VLD, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_D3D11VA_VLD},
        {AV_PIX_FMT_D3D11, {AV_PIX_FMT_D3D11VA_VLD, AV_PIX_FMT_D3D11, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_D3D11},
    };
    for (const Case& c : cases) EXPECT_EQ(MediaPoolProbe::pick_pixel_format(c.device, c.formats), c.chosen);
}

TEST(MediaPoolHardware, WhichSessionsAskForTheDevice) {
    const std::string small = test::luma_frames_h264();
    const std::string large = large_hevc();
    {   // off by default
        EnvGuard env(nullptr);
        MediaPool pool(4, kBudget);
        EXPECT_EQ(pool.video(large, 0.0, 64, 36)->width, 64);
        EXPECT_FALSE(device_asked(pool, large));
    }
    {   // small pictures stay in software; large HEVC asks
        EnvGuard env(nullptr);
        MediaPool pool(4, kBudget);
        pool.set_hw_decode(true);
        pool.video(small, 0.0, 64, 36);
        // This has to come before the large file is opened, since a device that failed for that
        // one would make the check true for the small file as well.
        EXPECT_FALSE(device_asked(pool, small));
        const Image image = *pool.video(large, 0.0, 192, 108);
        EXPECT_EQ(image.width, 192);
        // The source is plain grey, so this holds whether the frame came from a device or from the
        // software decoder.
        EXPECT_NEAR(image.at(96, 54)[0], 128, 4);
        EXPECT_TRUE(device_asked(pool, large));
    }
    {   // "0" keeps video sessions in software; picture sessions still ask
        EnvGuard env("0");
        MediaPool pool(4, kBudget);
        pool.set_hw_decode(true);
        pool.video(large, 0.0, 64, 36);
        EXPECT_FALSE(device_asked(pool, large));
        // Hardware decoding is not switched on for this pool and the file is small, so the request
        // can only come from picture mode.
        MediaPool pictures(4, kBudget);
        EXPECT_EQ(pictures.picture(small, 0.0).display_width, 64);
        EXPECT_TRUE(device_asked(pictures, small));
    }
    {   // any other value leaves hardware decoding on
        EnvGuard env("1");
        MediaPool pool(4, kBudget);
        pool.set_hw_decode(true);
        pool.video(large, 0.0, 64, 36);
        EXPECT_TRUE(device_asked(pool, large));
    }
}

TEST(MediaPoolHardware, SlowDownloadsDemoteToSoftware) {
    EnvGuard env(nullptr);
    const std::string path = colour_frames();
    const std::string large = large_hevc();
    struct Case {
        int downloads;
        std::uint64_t us;
        bool demoted;
    };
    const Case cases[] = {
        {16, 8001, true},   // 8 x 8001 = 64008
        {16, 8000, false},  // 64000
        {15, 9000, false},  // fewer than 16 downloads
        {40, 9000, true},
    };
    for (const Case& c : cases) {
        MediaPool pool(4, kBudget);
        pool.set_hw_decode(true);
        EXPECT_EQ(colour_index(*pool.video(path, 0.5, 64, 36)), 15);
        // The first eight downloads take 1 us each, so after 16 the last eight are the slow ones.
        // Their sum decides: it has to exceed 64000 us, which 8001 does and 8000 does not. Adding
        // up all 16 would give 64008 for the second case and demote it wrongly.
        for (int i = 0; i < c.downloads; ++i) MediaPoolProbe::record_download(pool, path, {}, i < 8 ? 1 : c.us);
        EXPECT_EQ(colour_index(*pool.video(path, 0.5 + 1.0 / 30, 64, 36)), 16);  // the call that tests
        EXPECT_EQ(MediaPoolProbe::hardware_demoted(pool), c.demoted) << c.downloads << " x " << c.us;
        EXPECT_TRUE(MediaPoolProbe::has_session(pool, path));
        EXPECT_EQ(MediaPoolProbe::is_hardware(pool, path), !c.demoted);
        // The replacement starts from scratch; no later session asks for the device.
        EXPECT_EQ(colour_index(*pool.video(path, 0.6, 64, 36)), 18);
        // The new session reaches 0.6 s by decoding from the start, so replacing the decoder costs
        // no seek.
        EXPECT_EQ(pool.stats().seeks, 0u);
        pool.video(large, 0.0, 64, 36);
        // The large HEVC file would normally ask for the device, so it shows that demotion holds
        // for the whole pool and not just for the slow session.
        EXPECT_EQ(device_asked(pool, large), !c.demoted);
    }
}

}  // namespace
}  // namespace vantrel
