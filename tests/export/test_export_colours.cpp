// Exported colours as a player that honours the stream's colour tags shows them: FFmpeg
// decodes a lossless YUV 4:2:0 export to RGB with the tagged matrix and range, and every colour
// patch must come out within 1 of the "frame" picture. HD exports are BT.709, smaller ones BT.601.
#include "export_readback.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Flat colour patches go through the engine twice, once as a rendered frame and once as an
// exported file decoded by a separate ffmpeg process, and the patch centres of both pictures are
// compared. patches() builds the PNG, patch_document() wraps it in a two-frame timeline, and the
// test loads that, takes frame 0, exports, checks the stream's tags and then calls decode_rgb().
// The array length has to agree with the 5 in the loops and in hstack=5.
const char* const kColours[] = {"0xC02020", "0x20C020", "0x2020C0", "0xE0D0B0", "0x606060"};

// Five vertical colour patches, 256 x 720 each.
std::string patches() {
    std::string inputs;
    std::string graph;
    for (int i = 0; i < 5; ++i) {
        inputs += std::string("-f lavfi -i color=c=") + kColours[i] + ":s=256x720:d=1 ";
        graph += "[" + std::to_string(i) + ":v]";
    }
    // Five patches of 256 make a 1280 x 720 picture, which has the same 16:9 shape as both tested
    // sizes.
    return fixture("colour_patches.png", inputs + "-filter_complex \"" + graph + "hstack=5\" -frames:v 1 -update 1");
}

json patch_document() {
    json clip{{"id", "p"}, {"kind", "image"}, {"start", 0}, {"duration", 2}, {"sourcePath", patches()},
              {"sourceIn", 0}, {"sourceOut", 1}};
    return json{{"timebase", {{"num", 30}, {"den", 1}}},
                {"duration", 2},
                {"tracks", json::array({json{{"id", "v"}, {"isMain", true}, {"clips", json::array({clip})}}})}};
}

// The first picture of `path` as RGB, converted by the ffmpeg CLI as its tags say.
std::vector<std::uint8_t> decode_rgb(const std::string& path, int width, int height) {
    // The accurate rounding and full chroma flags keep swscale's own error small, since the test
    // allows a difference of just 1.
    const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -frames:v 1 -sws_flags bilinear+accurate_rnd+full_chroma_int -f rawvideo -pix_fmt rgb24 -";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    // Without a pipe the count is 0, so the size check below reports the failure and the caller
    // still gets a full-sized, zero-filled buffer. The checks here are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    const std::size_t got = pipe ? std::fread(rgb.data(), 1, rgb.size(), pipe) : 0;
    if (pipe) ::pclose(pipe);
    EXPECT_EQ(got, rgb.size()) << command;
    return rgb;
}

TEST(ExportColours, TagHonouringDecodeShowsTheFrameColours) {
    struct Case {
        int width, height;
        int matrix, primaries, transfer;
    };
    // The smaller case pairs the BT.601 matrix with BT.709 primaries and the sRGB transfer, so the
    // three tags are checked separately.
    for (const Case& c : {Case{1280, 720, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709},
                          Case{640, 360, AVCOL_SPC_SMPTE170M, AVCOL_PRI_BT709, AVCOL_TRC_IEC61966_2_1}}) {
        EngineProcess engine;
        Reply r = engine.request({{"op", "load"}, {"document", patch_document()}, {"width", c.width}, {"height", c.height}});
        ASSERT_TRUE(r.ok()) << r.answer.dump();
        const std::vector<std::uint8_t> frame = engine.request({{"op", "frame"}, {"frame", 0}}).payload;
        ASSERT_EQ(frame.size(), static_cast<std::size_t>(c.width) * c.height * 4);

        const fs::path out = fs::path(fixture_dir()) / ("colours-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(c.width) + ".mkv");
        // A lossless codec leaves the colour conversion as the source of a difference, not
        // compression.
        r = engine.request({{"op", "export"}, {"path", out.string()}, {"codec", "ffvhuff"}});
        ASSERT_TRUE(r.ok()) << r.answer.dump();

        const FileReadback file = read_back(out.string());
        const StreamReadback* video = file.find(AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->pixel_format, "yuv420p");
        EXPECT_EQ(video->colorspace, c.matrix) << c.width;
        EXPECT_EQ(video->primaries, c.primaries) << c.width;
        EXPECT_EQ(video->transfer, c.transfer) << c.width;
        EXPECT_EQ(video->range, AVCOL_RANGE_MPEG);

        const std::vector<std::uint8_t> rgb = decode_rgb(out.string(), c.width, c.height);
        for (int patch = 0; patch < 5; ++patch) {
            // Centre of the patch, far from the edges where 4:2:0 chroma mixes neighbours: at
            // width 1280 patch 0 gives x = 128 and patch 4 gives 1152.
            const int x = (2 * patch + 1) * c.width / 10;
            const int y = c.height / 2;
            for (int ch = 0; ch < 3; ++ch) {
                // The frame has 4 bytes a pixel and the decoded picture 3, so the same pixel needs
                // two strides. Alpha is not compared.
                const int want = frame[(static_cast<std::size_t>(y) * c.width + x) * 4 + ch];
                const int got = rgb[(static_cast<std::size_t>(y) * c.width + x) * 3 + ch];
                EXPECT_LE(std::abs(want - got), 1) << c.width << "x" << c.height << " patch " << kColours[patch]
                                                   << " channel " << ch << ": frame " << want << ", decoded " << got;
            }
        }
        fs::remove(out);
    }
}

}  // namespace
}  // namespace vantrel::test
