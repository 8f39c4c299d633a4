// Every kernel that splits its rows over threads gives the same bytes for any split.
#include "color/color_look.h"
#include "core/parallel_rows.h"
#include "transitions/blend_transition.h"
#include "transitions/transition_span.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

// Fills a picture with repeatable noise: the same size and seed give the same bytes, so a test can
// rebuild its input for each run.
Image noise(int w, int h, std::uint32_t seed) {
    Image img(w, h);
    for (std::uint8_t& b : img.pixels) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of this kind of generator repeat after short
        // periods.
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    for (std::size_t i = 3; i < img.pixels.size(); i += 4) {
        // Byte i is the alpha and the three before it are the colours. Capping them keeps the
        // pixel valid as premultiplied: 200 beside an alpha of 90 becomes 90.
        for (int c = 1; c <= 3; ++c) img.pixels[i - c] = std::min(img.pixels[i - c], img.pixels[i]);
    }
    return img;
}

// The kernel's output under 1, 3 and 8 row threads.
template <typename Draw>
std::vector<std::vector<std::uint8_t>> under_each_split(const Draw& draw) {
    std::vector<std::vector<std::uint8_t>> results;
    for (unsigned threads : {1u, 3u, 8u}) {
        set_row_thread_limit(threads);
        results.push_back(draw());
    }
    // Set back to 0 so that the last count tried, 8, does not carry over into later tests.
    set_row_thread_limit(0);
    return results;
}

TEST(RowSplit, GradingGivesTheSameBytesForAnySplit) {
    const ColorLook look(json{{"brightness", 0.1}, {"contrast", 1.3}, {"saturation", 0.8}}, json::object(), false);
    const auto results = under_each_split([&] {
        Image image = noise(173, 419, 3);
        grade_image(image, look);
        return image.pixels;
    });
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[2], results[0]);
    // Without this, a grade that left the picture untouched would pass both comparisons above.
    EXPECT_NE(results[0], noise(173, 419, 3).pixels);
}

TEST(RowSplit, EveryTransitionKindGivesTheSameBytesForAnySplit) {
    const Image outgoing = noise(97, 389, 5);
    const Image incoming = noise(97, 389, 7);
    for (const char* kind : {"crossDissolve", "fade", "wipe", "split", "blinds", "diagonal", "clock", "iris", "zoom",
                             "spin", "slide", "glitch", "pixelate"}) {
        TransitionSpan span;
        span.outgoing = 0;
        span.incoming = 1;
        span.start = 0;
        span.end = 30;
        span.kind = kind;
        const auto results = under_each_split([&] {
            // Starts from the same noise in each run, so pixels the kernel leaves alone or blends
            // over cannot differ between runs by themselves.
            Image destination = noise(97, 389, 11);
            blend_transition(destination, outgoing, incoming, span, 13);
            return destination.pixels;
        });
        EXPECT_EQ(results[1], results[0]) << kind;
        EXPECT_EQ(results[2], results[0]) << kind;
    }
}

}  // namespace
}  // namespace vantrel
