// Titles in other scripts and fonts: right-to-left text, combining marks from fallback faces,
// and the named instances of uploaded variable fonts, drawn with real installed fonts.

#include "text/text_renderer.h"

#include "font_test_support.h"
#include "motion/caption_animation.h"
#include "render/image.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

const char* kInterRoman = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";
const char* kInterItalic = "/usr/share/fonts/truetype/inter-vf/Inter-italic.var.ttf";

bool same_pixels(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// Sum of alpha over the raster: how much ink the text lays down.
std::uint64_t ink(const Image& img) {
    std::uint64_t sum = 0;
    for (std::size_t i = 3; i < img.pixels.size(); i += 4) sum += img.pixels[i];
    return sum;
}

TEST(TextScripts, UploadedVariableFontsOfferTheirNamedInstancesLikeInstalledOnes) {
    TextRenderer uploaded(json::array({{{"family", "Roman"}, {"data", test::base64(test::read_file(kInterRoman))}},
                                       {{"family", "Slanted"}, {"data", test::base64(test::read_file(kInterItalic))}}}),
                          true);
    TextRenderer installed(json::array(), true);
    const CaptionSample none;
    const auto draw = [&](TextRenderer& r, const std::string& family, bool bold, bool italic) {
        return r.render({{"text", "Variable Weights"}, {"fontFamily", family}, {"bold", bold}, {"italic", italic},
                         {"fontSize", 0.12}},
                        480, 270, none);
    };
    const auto regular = draw(uploaded, "Roman", false, false);
    const auto bold = draw(uploaded, "Roman", true, false);
    // The installed family "Inter" holds the same files: the same instances draw the same pixels.
    EXPECT_TRUE(same_pixels(*regular, *draw(installed, "Inter", false, false)));
    EXPECT_TRUE(same_pixels(*bold, *draw(installed, "Inter", true, false)));
    EXPECT_TRUE(same_pixels(*draw(uploaded, "Slanted", true, true), *draw(installed, "Inter", true, true)));
    // Bold is the heavy instance (800 wanted: Extra Bold), not the default one.
    EXPECT_GT(static_cast<double>(ink(*bold)), 1.3 * static_cast<double>(ink(*regular)));
    EXPECT_FALSE(same_pixels(*draw(uploaded, "Slanted", false, true), *draw(uploaded, "Slanted", true, true)));
}

}  // namespace
}  // namespace vantrel
