// Real-footage traits checked against FFmpeg's decoding of the same file: non-square pixels,
// interlaced frames and HEIF stills.
#include "media/media_pool.h"
#include "media_test_media.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>
#include <iostream>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using test::fixture;
using test::kBudget;

std::vector<std::uint8_t> cli_rgba(const std::string& path, const std::string& filter, int frames = 1,
                                   const std::string& input_options = "") {
    const std::string out = test::command_output("ffmpeg -nostdin -v error " + input_options + " -i '" + path + "' -frames:v " +
                                                 std::to_string(frames) + " -vf '" + filter +
                                                 "' -f rawvideo -pix_fmt rgba -");
    return {out.begin(), out.end()};
}

int largest_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// A w x h picture with a grid of sharp-edged blocks, so that any shift or stretch shows.
std::string blocks(int w, int h) {
    return "-f lavfi -i \"color=black:s=" + std::to_string(w) + "x" + std::to_string(h) +
           ":r=25:d=0.12,format=rgb24,geq=r='if(mod(floor(X/40)+floor(Y/40),2),230,20)':g='X*255/W':b='Y*255/H'\" ";
}

struct AspectCase {
    const char* name;
    int w, h;
    const char* sar;
    int rotate;        // display matrix, degrees
    int out_w, out_h;      // square-pixel size, upright
    int small_w, small_h;  // the same fitted into half of it
    const char* oracle;
};

TEST(MediaPoolAspect, NonSquarePixelsAreResampledToSquareOnes) {
    const AspectCase cases[] = {
        {"dv_ntsc", 720, 480, "8/9", 0, 640, 480, 320, 240, "scale=640:480:flags=bilinear"},
        {"dvd_anamorphic", 720, 480, "32/27", 0, 853, 480, 426, 239, "scale=853:480:flags=bilinear"},
        {"hdv", 1440, 1080, "4/3", 0, 1920, 1080, 960, 540, "scale=1920:1080:flags=bilinear:in_color_matrix=bt709"},
        // Scaled to square pixels, then turned as the CLI's autorotation turns this display matrix.
        {"dv_ntsc_rotated", 720, 480, "8/9", 90, 480, 640, 240, 320, "scale=640:480:flags=bilinear,transpose=cclock"},
    };
    for (const AspectCase& c : cases) {
        std::string path = fixture(std::string("aspect_") + c.name + "_plain.mp4",
                                   blocks(c.w, c.h) + "-vf setsar=" + c.sar + " -c:v libx264 -crf 4 -pix_fmt yuv420p");
        if (c.rotate)
            path = fixture(std::string("aspect_") + c.name + ".mp4",
                           "-i " + path + " -c copy -metadata:s:v:0 rotate=" + std::to_string(c.rotate));
        MediaPool pool(1, kBudget);
        const Image image = *pool.video(path, 0.0, 1920, 1080);
        EXPECT_EQ(image.width, c.out_w) << c.name;
        EXPECT_EQ(image.height, c.out_h) << c.name;
        const int difference = largest_difference(image.pixels, cli_rgba(path, c.oracle, 1, "-noautorotate"));
        std::cout << "[aspect] " << c.name << ": " << image.width << "x" << image.height << ", largest difference "
                  << difference << "\n";
        EXPECT_EQ(difference, 0) << c.name;
        // Fitted into a smaller box (a fresh pool: a session keeps its picture until the next
        // frame is due), the square-pixel shape is kept.
        const Image small = *MediaPool(1, kBudget).video(path, 0.0, c.out_w / 2, c.out_h / 2);
        EXPECT_EQ(small.width, c.small_w) << c.name;
        EXPECT_EQ(small.height, c.small_h) << c.name;
    }
}

// 1080i: 50 pictures a second woven into 25 interlaced frames (top field first), flagged as such.
std::string interlaced_1080i() {
    return fixture("interlaced_1080i.mp4",
                   "-f lavfi -i testsrc2=s=1920x1080:r=50:d=0.16 -vf tinterlace=mode=interleave_top,setfield=tff "
                   "-c:v libx264 -preset ultrafast -crf 20 -flags +ildct+ilme -x264opts tff=1 -pix_fmt yuv420p");
}

TEST(MediaPoolInterlace, FlaggedFramesAreDeinterlacedOneForOne) {
    const std::string path = interlaced_1080i();
    const std::size_t frame_bytes = 1920u * 1080u * 4u;
    // FFmpeg's bwdif on the frames flagged interlaced, one picture per frame (HD: BT.709).
    const auto oracle = cli_rgba(path, "bwdif=mode=send_frame:parity=auto:deint=interlaced,scale=in_color_matrix=bt709", 4);
    const auto woven = cli_rgba(path, "scale=in_color_matrix=bt709", 4);
    ASSERT_EQ(oracle.size(), 4 * frame_bytes);
    // A budget of just the lead and next pictures keeps no picture for scrubbing back.
    MediaPool pool(1, 2 * frame_bytes);
    // In order, then back to a frame already passed (a seek starts the deinterlacer again).
    for (int k : {0, 1, 2, 3, 1}) {
        const Image image = *pool.video(path, k / 25.0, 1920, 1080);
        ASSERT_EQ(image.pixels.size(), frame_bytes);
        const std::vector<std::uint8_t> expected(oracle.begin() + k * frame_bytes, oracle.begin() + (k + 1) * frame_bytes);
        const std::vector<std::uint8_t> combed(woven.begin() + k * frame_bytes, woven.begin() + (k + 1) * frame_bytes);
        const int difference = largest_difference(image.pixels, expected);
        std::cout << "[interlace] frame " << k << ": largest difference " << difference << ", from the woven frame "
                  << largest_difference(image.pixels, combed) << "\n";
        EXPECT_EQ(difference, 0) << "frame " << k;
        EXPECT_GT(largest_difference(image.pixels, combed), 32) << "frame " << k;
    }
    EXPECT_EQ(pool.stats().seeks, 1u);
}

// 96x64 RGB blocks with a blue marker in the top-left corner, so that every turn and mirror shows.
std::string marked_png(const char* name, const char* format) {
    return fixture(name, std::string("-f lavfi -i \"color=black:s=96x64,format=rgb24,geq=r='if(mod(floor(X/16)+floor(Y/16),2),230,20)'"
                                     ":g='X*255/W':b='if(lt(X,16)*lt(Y,16),255,Y*255/H)',format=") +
                             format + "\" -frames:v 1");
}

// A HEIC made from `png` by libheif's encoder (lossless, 4:4:4, so that only the 8-bit Y'CbCr
// round trip stays).
std::string heic_from(const std::string& png, const std::string& name, const std::string& options = "") {
    const std::string path = test::fixture_dir() + "/" + name;
    if (!std::filesystem::exists(path)) {
        const std::string temp = path + ".tmp" + std::to_string(::getpid()) + ".heic";
        const std::string command = "heif-enc -L -p chroma=444 " + options + " -o '" + temp + "' '" + png + "' >/dev/null";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make test media: " + command);
        std::filesystem::rename(temp, path);
    }
    return path;
}

// The same picture encoded through libheif's API with an orientation, which libheif writes as
// irot and imir transformations (the encoder tool has no option for them). The encoding runs in
// a child process: x265 keeps a few blocks it never frees, which the leak checker would count.
std::string heic_oriented(const std::string& png, heif_orientation orientation) {
    const std::string path = test::fixture_dir() + "/heif_oriented_" + std::to_string(orientation) + ".heic";
    if (std::filesystem::exists(path)) return path;
    const auto rgba = cli_rgba(png, "null");
    const std::string temp = path + ".tmp" + std::to_string(::getpid()) + ".heic";
    const pid_t child = ::fork();
    if (child == 0) {
        const int w = 96, h = 64;
        heif_context* ctx = heif_context_alloc();
        heif_encoder* encoder = nullptr;
        if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) ::_exit(1);
        heif_encoder_set_lossless(encoder, true);
        heif_encoder_set_parameter(encoder, "chroma", "444");
        heif_image* image = nullptr;
        heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
        heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) plane[y * stride + x * 3 + c] = rgba[(y * w + x) * 4 + c];
        heif_encoding_options* options = heif_encoding_options_alloc();
        options->image_orientation = orientation;
        const bool ok = heif_context_encode_image(ctx, image, encoder, options, nullptr).code == heif_error_Ok &&
                        heif_context_write_to_file(ctx, temp.c_str()).code == heif_error_Ok;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("could not make test media: " + path);
    std::filesystem::rename(temp, path);
    return path;
}

TEST(MediaPoolHeif, StillsDecodeUprightThroughLibheif) {
    const std::string png = marked_png("heif_source.png", "rgb24");
    struct Case {
        const char* name;
        std::string path;
        const char* oracle;  // FFmpeg's picture of the source turned as the file says
        int w, h;
    };
    const Case cases[] = {
        {"heif-enc", heic_from(png, "heif_plain.heic"), "null", 96, 64},
        {"heif-enc 10-bit", heic_from(marked_png("heif_source16.png", "rgb48be"), "heif_10bit.heic", "-b 10"), "null", 96,
         64},
        {"irot 90 (clockwise)", heic_oriented(png, heif_orientation_rotate_90_cw), "transpose=clock", 64, 96},
        {"irot 180", heic_oriented(png, heif_orientation_rotate_180), "hflip,vflip", 96, 64},
        {"irot 270", heic_oriented(png, heif_orientation_rotate_270_cw), "transpose=cclock", 64, 96},
        {"imir", heic_oriented(png, heif_orientation_flip_horizontally), "hflip", 96, 64},
    };
    for (const Case& c : cases) {
        MediaPool pool(2, kBudget);
        const auto expected = cli_rgba(png, c.oracle);
        for (double t : {0.0, 5.0, 0.5}) {  // one picture at every time
            const Image image = *pool.video(c.path, t, 1920, 1080);
            ASSERT_EQ(image.width, c.w) << c.name;
            ASSERT_EQ(image.height, c.h) << c.name;
            EXPECT_TRUE(image.opaque) << c.name;
            const int difference = largest_difference(image.pixels, expected);
            if (t == 0.0) std::cout << "[heif] " << c.name << ": largest difference " << difference << "\n";
            EXPECT_LE(difference, 2) << c.name;
        }
        // Fitted into a smaller box like any picture.
        const Image half = *MediaPool(1, kBudget).video(c.path, 0.0, c.w / 2, c.h / 2);
        EXPECT_EQ(half.width, c.w / 2) << c.name;
        EXPECT_EQ(pool.stats().seeks, 0u) << c.name;
    }
    // A file that only looks like HEIF fails clearly, and the pool keeps working.
    const std::string broken = test::write_fixture("heif_broken.heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) +
                                                                          std::string(64, '\x7f'));
    MediaPool pool(2, kBudget);
    EXPECT_EQ(test::message_of([&] { pool.video(broken, 0.0, 64, 64); }).rfind("decode HEIF image: ", 0), 0u)
        << test::message_of([&] { pool.video(broken, 0.0, 64, 64); });
    EXPECT_EQ(pool.video(cases[0].path, 0.0, 96, 64)->width, 96);
}

}  // namespace
}  // namespace vantrel
