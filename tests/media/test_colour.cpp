// Colours of decoded pictures against FFmpeg's own conversion of the same file: the frame's
// matrix and range, players' rules for untagged files, BT.2020 primaries and HDR tone mapping.
#include "core/parallel_rows.h"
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

// ffmpeg arguments for a w x h picture of eight flat patches (4 across, 2 down): red, green,
// blue, white, black, grey, yellow, light grey, in RGB, followed by `chain` (the conversion to
// the stored format) and the encoder arguments.
std::string patches(int w, int h, const std::string& chain, const std::string& encoder) {
    const char* colours[] = {"0xC02020", "0x20C020", "0x2020C0", "0xFFFFFF",
                             "0x000000", "0x808080", "0xC0C020", "0xEBEBEB"};
    std::string args;
    for (const char* c : colours)
        args += std::string("-f lavfi -i color=c=") + c + ":s=" + std::to_string(w / 4) + "x" + std::to_string(h / 2) +
                ":r=25:d=0.12,format=rgb24 ";
    return args + "-filter_complex \"[0][1][2][3]hstack=4[t];[4][5][6][7]hstack=4[b];[t][b]vstack=2," + chain + "\" " +
           encoder;
}

std::string yuv(const char* matrix, const char* range, const char* format) {
    return std::string("scale=out_color_matrix=") + matrix + ":out_range=" + range + ",format=" + format;
}

std::string tags(const char* space, const char* primaries, const char* trc, const char* range) {
    return std::string(" -colorspace ") + space + " -color_primaries " + primaries + " -color_trc " + trc +
           " -color_range " + range;
}

const std::string kX264 = "-c:v libx264 -crf 2 -g 1";
const std::string kX265 = "-c:v libx265 -preset ultrafast -x265-params log-level=error:crf=4 -tag:v hvc1";
const std::string kVp9 = "-c:v libvpx-vp9 -crf 4 -b:v 0 -deadline realtime -cpu-used 8";

// RGBA of the first picture FFmpeg gives for `path` through `filter`, as raw bytes.
std::vector<std::uint8_t> cli_rgba(const std::string& path, const std::string& filter) {
    const std::string out = test::command_output("ffmpeg -nostdin -v error -i '" + path + "' -frames:v 1 -vf '" + filter +
                                                 "' -f rawvideo -pix_fmt rgba -");
    return {out.begin(), out.end()};
}

// The largest channel difference between the centres of the eight patches (or only the neutral
// ones: white, black, grey and light grey).
int patch_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int w, int h,
                     bool neutral_only = false) {
    int worst = 0;
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 4; ++col) {
            const int patch = row * 4 + col;
            if (neutral_only && !(patch == 3 || patch == 4 || patch == 5 || patch == 7)) continue;
            const std::size_t at = (static_cast<std::size_t>(h / 4 + row * h / 2) * w + (w / 8 + col * w / 4)) * 4;
            if (at + 3 >= a.size() || at + 3 >= b.size()) return 255;
            for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(int(a[at + ch]) - int(b[at + ch])));
        }
    }
    return worst;
}

// FFmpeg's tone mapping of HDR (zscale to linear light, BT.709 primaries, tonemap with hable)
// ending in 16-bit RGB, as the pictures are made.
const char* kToneMapOracle =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709,format=gbrp16le";
// The usual recipe for SDR video from HDR, ending in 8-bit 4:2:0 BT.709: saturated colours
// outside the BT.709 gamut survive there as out-of-range Y'CbCr and clip differently, so only
// the neutral patches are compared with it, with one level more for its extra 8-bit round trip.
const char* kToneMapVideoRecipe =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

struct ColourCase {
    const char* name;
    int w, h;
    std::string args;    // ffmpeg arguments that make the file
    const char* ext;
    std::string oracle;  // FFmpeg's conversion of the file with the right options
    int tolerance;
    bool tone_mapped = false;
};

std::vector<ColourCase> colour_cases() {
    return {
        // Untagged SD: BT.601, limited range (as it always was).
        {"sd_untagged_601", 128, 72, patches(128, 72, yuv("bt601", "tv", "yuv420p"), kX264), "mp4",
         "scale=in_color_matrix=bt601:in_range=tv", 2},
        {"hd_tagged_709", 128, 72,
         patches(128, 72, yuv("bt709", "tv", "yuv420p"), kX264 + tags("bt709", "bt709", "bt709", "tv")), "mp4",
         "scale=in_color_matrix=bt709:in_range=tv", 2},
        // Untagged HD (1280 wide): BT.709 as players assume.
        {"hd_untagged_709", 1280, 720, patches(1280, 720, yuv("bt709", "tv", "yuv420p"), kX264), "mp4",
         "scale=in_color_matrix=bt709:in_range=tv", 2},
        // Tags win over the size rule both ways.
        {"hd_tagged_601", 1280, 720,
         patches(1280, 720, yuv("bt601", "tv", "yuv420p"), kX264 + tags("smpte170m", "smpte170m", "smpte170m", "tv")),
         "mp4", "scale=in_color_matrix=bt601:in_range=tv", 2},
        {"sd_tagged_709", 128, 72,
         patches(128, 72, yuv("bt709", "tv", "yuv420p"), kX264 + tags("bt709", "bt709", "bt709", "tv")), "mp4",
         "scale=in_color_matrix=bt709:in_range=tv", 2},
        {"yuvj420p_709", 128, 72,
         patches(128, 72, yuv("bt709", "pc", "yuvj420p"), kX264 + tags("bt709", "bt709", "bt709", "pc")), "mp4",
         "scale=in_color_matrix=bt709:in_range=pc", 2},
        {"vp9_full_range_709", 128, 72,
         patches(128, 72, yuv("bt709", "pc", "yuv420p"), kVp9 + tags("bt709", "bt709", "bt709", "pc")), "webm",
         "scale=in_color_matrix=bt709:in_range=pc", 2},
        {"hevc10_full_range_709", 128, 72,
         patches(128, 72, yuv("bt709", "pc", "yuv420p10le"), kX265 + tags("bt709", "bt709", "bt709", "pc")), "mp4",
         "scale=in_color_matrix=bt709:in_range=pc", 2},
        // BT.2020 SDR: primaries converted to BT.709 in linear light.
        {"hevc10_bt2020_sdr", 128, 72,
         patches(128, 72, yuv("bt2020", "tv", "yuv420p10le"), kX265 + tags("bt2020nc", "bt2020", "bt2020-10", "tv")),
         "mp4", "zscale=p=709:t=709:m=709:r=full,format=gbrp16le", 2},
        // HDR: tone mapped into SDR BT.709.
        {"hevc10_hlg", 128, 72,
         patches(128, 72, yuv("bt2020", "tv", "yuv420p10le"), kX265 + tags("bt2020nc", "bt2020", "arib-std-b67", "tv")),
         "mp4", kToneMapOracle, 2, true},
        {"hevc10_pq", 128, 72,
         patches(128, 72, yuv("bt2020", "tv", "yuv420p10le"), kX265 + tags("bt2020nc", "bt2020", "smpte2084", "tv")),
         "mp4", kToneMapOracle, 2, true},
    };
}

TEST(MediaPoolColour, PatchesMatchFfmpegsConversionOfTheSameFile) {
    for (const ColourCase& c : colour_cases()) {
        const std::string path = fixture(std::string("colour_") + c.name + "." + c.ext, c.args);
        MediaPool pool(1, kBudget);
        const Image image = *pool.video(path, 0.0, c.w, c.h);
        ASSERT_EQ(image.width, c.w) << c.name;
        ASSERT_EQ(image.height, c.h) << c.name;
        const int difference = patch_difference(image.pixels, cli_rgba(path, c.oracle), c.w, c.h);
        std::cout << "[colour] " << c.name << ": largest patch difference " << difference << "\n";
        EXPECT_LE(difference, c.tolerance) << c.name;
        if (c.tone_mapped) {
            const int neutral = patch_difference(image.pixels, cli_rgba(path, kToneMapVideoRecipe), c.w, c.h, true);
            std::cout << "[colour] " << c.name << ": neutral patches against the video recipe " << neutral << "\n";
            EXPECT_LE(neutral, 3) << c.name;
        }
    }
}


// A conversion that keeps the picture's size runs in row bands, one scaler each: the pictures
// are byte for byte those of one conversion of the whole picture, whatever the number of bands,
// for the formats and colour details that take that path, heights that split unevenly, and a
// frame later in the file (the bands' scalers are kept between pictures).
TEST(MediaPoolColour, RowBandsGiveTheBytesOfOneConversion) {
    const std::string noise = "-f lavfi -i testsrc2=s=%s:r=25:d=0.2,noise=alls=60:allf=t,";
    auto source = [&](const char* size, const std::string& chain) {
        std::string args = noise;
        args.replace(args.find("%s"), 2, size);
        return args + chain;
    };
    struct Case {
        const char* name;
        int w, h;
        std::string args;
    };
    const Case cases[] = {
        {"bands_420_709", 320, 240, source("320x240", yuv("bt709", "tv", "yuv420p") + " " + kX264 +
                                                          tags("bt709", "bt709", "bt709", "tv"))},
        {"bands_420_601_uneven", 336, 250, source("336x250", yuv("bt601", "tv", "yuv420p") + " " + kX264)},
        {"bands_j420_full", 320, 238, source("320x238", yuv("bt709", "pc", "yuvj420p") + " " + kX264 +
                                                            tags("bt709", "bt709", "bt709", "pc"))},
        {"bands_422", 320, 240, source("320x240", yuv("bt709", "tv", "yuv422p") + " " + kX264)},
    };
    for (const Case& c : cases) {
        const std::string path = fixture(std::string("colour_") + c.name + ".mp4", c.args);
        auto pictures = [&](unsigned threads) {
            set_row_thread_limit(threads);
            MediaPool pool(1, kBudget);
            std::vector<std::vector<std::uint8_t>> out;
            for (double t : {0.0, 0.12}) {
                const Image image = *pool.video(path, t, c.w, c.h);
                EXPECT_EQ(image.width, c.w) << c.name;
                EXPECT_EQ(image.height, c.h) << c.name;
                out.push_back(image.pixels);
            }
            return out;
        };
        const auto whole = pictures(1);
        for (unsigned threads : {2u, 3u, 5u, 8u}) EXPECT_TRUE(pictures(threads) == whole) << c.name << ", " << threads;
        set_row_thread_limit(0);
        // The 4:2:0 pictures are exactly FFmpeg's own conversion of the file (its command line
        // upsamples 4:2:2 chroma with other filters).
        if (std::string(c.name).find("422") != std::string::npos) continue;
        const std::string matrix = std::string(c.name).find("601") != std::string::npos ? "bt601" : "bt709";
        const std::string range = std::string(c.name).find("full") != std::string::npos ? "pc" : "tv";
        EXPECT_TRUE(whole[0] == cli_rgba(path, "scale=in_color_matrix=" + matrix + ":in_range=" + range))
            << c.name;
    }
}

}  // namespace
}  // namespace vantrel
