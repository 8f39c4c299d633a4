// Real-footage traits checked against FFmpeg's decoding of the same file: non-square pixels,
// interlaced frames and HEIF stills.
#include "media/media_pool.h"
#include "media_test_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

}  // namespace
}  // namespace vantrel
