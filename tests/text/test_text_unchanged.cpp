// Checksums of left-to-right titles as the renderer drew them before bidirectional layout and
// cluster fallback were added: layout changes must leave these rasters byte for byte as they
// were. Set VANTREL_PRINT_TEXT_CHECKSUMS=1 to print the table for an intended change.

#include "text/text_renderer.h"

#include "core/image.h"
#include "motion/caption_animation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

// Folds the six size and bounds values into the sum before the pixels, so a moved or resized
// raster fails even when its pixel bytes match. Each byte is xored in before the multiply, which
// makes the result depend on byte order as well as byte values.
std::uint64_t checksum(const Image& img) {
    std::uint64_t h = 1469598103934665603ull;
    const auto add = [&h](std::uint64_t byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    // Each int goes in low byte first by shifting, so the sum does not depend on the host's byte
    // order. The unsigned cast gives a negative bound well-defined bits to shift.
    for (int v : {img.width, img.height, img.bounds.left, img.bounds.top, img.bounds.right, img.bounds.bottom}) {
        for (int s = 0; s < 32; s += 8) add((static_cast<std::uint32_t>(v) >> s) & 0xFF);
    }
    for (std::uint8_t b : img.pixels) add(b);
    return h;
}

// One row of the table: the clip and caption state handed to the renderer, and the sum its raster
// must have.
struct Case {
    const char* name;
    json clip;
    CaptionSample sample;
    std::uint64_t expected;
};

// Sets active along with the ranges and boxes. The opacity belongs to the whole sample, while each
// range carries its own last value: the typewriter row uses 0 here and 1.0 for its range.
CaptionSample captions(std::vector<CaptionRange> ranges, std::vector<CaptionBox> boxes, double opacity = 1) {
    CaptionSample s;
    s.active = true;
    s.opacity = opacity;
    s.ranges = std::move(ranges);
    s.boxes = std::move(boxes);
    return s;
}

// An empty third member is a default sample without captions. Range ends are exclusive: in "one
// two three four", 4 to 7 is "two". Some literals are split after an escape, as in "\x81" "e",
// because a hex escape would swallow a following letter a to f or digit.
std::vector<Case> cases() {
    return {
        {"plain", {{"text", "Hello, World!"}}, {}, 0xda6e669db0b0ea8eull},
        {"kerning", {{"text", "AV To Wa Yo"}, {"fontSize", 0.15}}, {}, 0xdbda36028d6a23e4ull},
        {"bold-italic", {{"text", "Bold and slanted"}, {"bold", true}, {"italic", true}}, {}, 0x609cd8b76ddc37f5ull},
        {"serif-mono", {{"text", "Times 123\nCourier 456"}, {"fontFamily", "Liberation Mono"}}, {}, 0x0c355d1b1db48cf6ull},
        {"wrap-left", {{"text", "a long title that wraps over several lines of text"}, {"_wrapWidth", 0.5}, {"align", "left"}}, {}, 0xfdbeda26aec213f7ull},
        {"wrap-right", {{"text", "right aligned words in a narrow block"}, {"_wrapWidth", 0.4}, {"align", "right"}}, {}, 0xdf1a91357a2840fcull},
        {"spacing-stroke", {{"text", "Spaced out"}, {"letterSpacing", 0.1}, {"strokeWidth", 0.06}, {"strokeColor", "#ff0000"}}, {}, 0x565c02c50bae6b38ull},
        {"shadow-background",
         {{"text", "Shadow\nand box"},
          {"shadow", {{"enabled", true}, {"blur", 0.5}, {"dx", 0.05}, {"dy", 0.08}, {"color", "#000080"}}},
          {"background", {{"enabled", true}, {"color", "#203040"}, {"opacity", 0.7}}}},
         {}, 0xd582274b05657c9aull},
        {"underline", {{"text", "Under the line"}, {"underline", true}, {"color", "yellow"}}, {}, 0x2bbc64d348ec8e1dull},
        {"accents", {{"text", "Cre\xCC\x81me bru\xCC\x82le\xCC\x81" "e, na\xC3\xAFve fa\xC3\xA7" "ade"}}, {}, 0xa538d90810790e7bull},
        {"punctuation", {{"text", "\xE2\x80\x9CQuotes\xE2\x80\x9D \xE2\x80\x94 dashes, 50% & \xE2\x82\xAC" "9.99\ttab"}}, {}, 0x492b79ed66ec1a90ull},
        {"emoji", {{"text", "Hi \xF0\x9F\x98\x80 there \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!"}, {"fontSize", 0.12}}, {}, 0x1861f693f6fec7a8ull},
        {"karaoke",
         {{"text", "one two three four"}},
         captions({{4, 7, "#ff0000", 1.0}}, {}, 0.4),
         0x1e27488af1682512ull},
        {"caption-boxes",
         {{"text", "word by word caption"}, {"_wrapWidth", 0.6}},
         captions({{5, 7, "#00ff00", 1.0}}, {{5, 7, "#0000ff", "bar", 1.0}, {8, 12, "#ff00ff", "underline", 0.5}}),
         0xc57452bc8b0ff2edull},
        {"installed-variable", {{"text", "Inter Bold Italic"}, {"fontFamily", "Inter"}, {"bold", true}, {"italic", true}}, {}, 0xc1f0781ce2c01091ull},
        {"typewriter", {{"text", "typed out slowly"}}, captions({{0, 6, "", 1.0}}, {}, 0.0), 0xd43ee8d242e1e782ull},
    };
}

// One renderer draws all rows in turn, so a row must give the same bytes whatever was drawn before
// it.
TEST(TextUnchanged, LeftToRightTitlesKeepTheirBytes) {
    // Any value of the variable, even an empty one, selects printing, and then no sum is compared.
    const bool print = std::getenv("VANTREL_PRINT_TEXT_CHECKSUMS") != nullptr;
    TextRenderer renderer(json::array(), true);
    for (const Case& c : cases()) {
        const auto image = renderer.render(c.clip, 480, 270, c.sample);
        const std::uint64_t sum = checksum(*image);
        if (print) {
            // The number is printed as a C++ literal that can be pasted into the table. The cast
            // matches the format, since uint64_t may be a different type from unsigned long long.
            std::printf("%-20s 0x%016llxull\n", c.name, static_cast<unsigned long long>(sum));
        } else {
            // A mismatch does not stop the loop, so one run names every row that changed.
            EXPECT_EQ(sum, c.expected) << c.name;
        }
    }
}

}  // namespace
}  // namespace vantrel
