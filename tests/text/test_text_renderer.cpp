#include "text/text_renderer.h"
#include "timeline/text_style.h"

#include "core/errors.h"
#include "core/image.h"
#include "font_test_support.h"
#include "motion/caption_animation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// cairo (not instrumented) hands pattern and state objects between threads through its
// lock-free pools; the thread checker cannot see those atomics.
extern "C" const char* __tsan_default_suppressions() { return "race:libcairo.so.2\n"; }
#endif

namespace vantrel {
namespace {

using nlohmann::json;

// ---- Facts read back from rasters -------------------------------------------------------

struct Span {
    int begin;
    int end;  // exclusive
    int size() const { return end - begin; }
};

bool inked(const Image& img, int x, int y) { return img.at(x, y)[3] > 0; }

// Runs of consecutive rows that hold any ink.
std::vector<Span> row_bands(const Image& img) {
    std::vector<Span> bands;
    for (int y = 0; y < img.height; ++y) {
        bool any = false;
        for (int x = 0; x < img.width && !any; ++x) any = inked(img, x, y);
        if (any && !bands.empty() && bands.back().end == y) {
            bands.back().end = y + 1;
        } else if (any) {
            bands.push_back({y, y + 1});
        }
    }
    return bands;
}

// Runs of columns with ink within rows [top, bottom), merging gaps narrower than `gap`.
std::vector<Span> column_groups(const Image& img, int top, int bottom, int gap = 1) {
    std::vector<Span> groups;
    for (int x = 0; x < img.width; ++x) {
        bool any = false;
        for (int y = top; y < bottom && !any; ++y) any = inked(img, x, y);
        if (!any) continue;
        if (!groups.empty() && x - groups.back().end < gap) {
            groups.back().end = x + 1;
        } else {
            groups.push_back({x, x + 1});
        }
    }
    return groups;
}

Span ink_columns(const Image& img, Span rows) {
    const auto groups = column_groups(img, rows.begin, rows.end, img.width);
    return groups.empty() ? Span{0, 0} : groups.front();
}

int count_pixels(const Image& img, const std::function<bool(const std::uint8_t*)>& pred, int x0 = 0, int y0 = 0,
                 int x1 = -1, int y1 = -1) {
    if (x1 < 0) x1 = img.width;
    if (y1 < 0) y1 = img.height;
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) n += pred(img.at(x, y)) ? 1 : 0;
    }
    return n;
}

bool is_red(const std::uint8_t* p) { return p[3] > 200 && p[0] > 200 && p[1] < 60 && p[2] < 60; }
bool is_green(const std::uint8_t* p) { return p[3] > 200 && p[1] > 200 && p[0] < 60 && p[2] < 60; }
bool is_blue(const std::uint8_t* p) { return p[3] > 200 && p[2] > 200 && p[0] < 60 && p[1] < 60; }
bool is_white(const std::uint8_t* p) { return p[3] > 200 && p[0] > 200 && p[1] > 200 && p[2] > 200; }

bool same_pixels(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// The bounds a raster must carry: the smallest rectangle with every pixel that has alpha.
void expect_tight_bounds(const Image& img) {
    int l = img.width, t = img.height, r = 0, b = 0;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            if (!inked(img, x, y)) {
                for (int c = 0; c < 4; ++c) ASSERT_EQ(img.at(x, y)[c], 0);
                continue;
            }
            l = std::min(l, x), t = std::min(t, y), r = std::max(r, x + 1), b = std::max(b, y + 1);
        }
    }
    EXPECT_EQ(img.bounds.left, l);
    EXPECT_EQ(img.bounds.top, t);
    EXPECT_EQ(img.bounds.right, r);
    EXPECT_EQ(img.bounds.bottom, b);
    EXPECT_FALSE(img.opaque);
}

CaptionSample active_sample() {
    CaptionSample s;
    s.active = true;
    return s;
}

class TextRendererTest : public ::testing::Test {
protected:
    TextRenderer renderer{json::array(), true};
    CaptionSample neutral;

    std::shared_ptr<const Image> draw(const json& clip, int w = 320, int h = 200) {
        return renderer.render(clip, w, h, neutral);
    }
    std::shared_ptr<const Image> draw(const json& clip, const CaptionSample& sample, int w = 320, int h = 200) {
        return renderer.render(clip, w, h, sample);
    }
};

// ---- Layout ----------------------------------------------------------------------------

TEST_F(TextRendererTest, EmptyTextIsATransparentCanvasOfTheOutputSize) {
    for (const json& clip : {json::object(), json{{"text", ""}, {"background", {{"enabled", true}}}},
                             json{{"text", " \t "}, {"background", {{"enabled", true}, {"color", "red"}}}}}) {
        SCOPED_TRACE(clip.dump());
        const auto img = draw(clip);
        EXPECT_EQ(img->width, 320);
        EXPECT_EQ(img->height, 200);
        EXPECT_TRUE(std::all_of(img->pixels.begin(), img->pixels.end(), [](std::uint8_t v) { return v == 0; }));
        EXPECT_EQ(img->bounds.left, 320);
        EXPECT_EQ(img->bounds.top, 200);
        EXPECT_EQ(img->bounds.right, 0);
        EXPECT_EQ(img->bounds.bottom, 0);
    }
}

TEST_F(TextRendererTest, TrailingLineFeedAddsAnEmptyLineThatTakesASlot) {
    // 20 px font, advance 1.3 x 20 = 26: with two slots the first line sits 13 px higher.
    const auto one = draw({{"text", "A"}, {"fontSize", 0.1}});
    const auto two = draw({{"text", "A\n"}, {"fontSize", 0.1}});
    expect_tight_bounds(*one);
    expect_tight_bounds(*two);
    ASSERT_EQ(row_bands(*two).size(), 1u);
    EXPECT_EQ(two->bounds.top, one->bounds.top - 13);
    EXPECT_EQ(two->bounds.left, one->bounds.left);
    for (int y = one->bounds.top; y < one->bounds.bottom; ++y) {
        ASSERT_TRUE(std::equal(one->row(y), one->row(y) + 320 * 4, two->row(y - 13))) << y;
    }
    // Three lines with a custom line height: slots 2 x 20 px apart.
    const auto three = draw({{"text", "A\nA\nA"}, {"fontSize", 0.1}, {"lineHeight", 2}});
    const auto bands = row_bands(*three);
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[1].begin - bands[0].begin, 40);
    EXPECT_EQ(bands[2].begin - bands[1].begin, 40);
    EXPECT_EQ(bands[1].begin, one->bounds.top);  // the middle line is centred
}

TEST_F(TextRendererTest, CanvasGrowsWithUnwrappedTextUpToFourTimesTheOutput) {
    const auto medium = draw({{"text", "abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxyz"}, {"fontSize", 0.1}});
    EXPECT_GT(medium->width, 320);
    EXPECT_LT(medium->width, 4 * 320);
    EXPECT_EQ(medium->height, 200);
    EXPECT_EQ(row_bands(*medium).size(), 1u);
    // The canvas is as wide as the line: the ink reaches both ends.
    EXPECT_LE(medium->bounds.left, 3);
    EXPECT_GE(medium->bounds.right, medium->width - 3);

    std::string very_long;
    for (int i = 0; i < 80; ++i) very_long += "word ";
    const auto capped = draw({{"text", very_long}, {"fontSize", 0.1}});
    EXPECT_EQ(capped->width, 4 * 320);
    EXPECT_EQ(row_bands(*capped).size(), 1u);

    // Safe width 0.5: the canvas is twice the line, the text in its middle half.
    const auto safe = draw({{"text", "abcdefghijklmnopqrstuvwxyz"}, {"fontSize", 0.1}, {"_safeWidth", 0.5}});
    EXPECT_NEAR(safe->bounds.left, safe->width / 4.0, 3);
    EXPECT_NEAR(safe->bounds.right, safe->width * 3 / 4.0, 3);
    // Safe height: 40 lines of 26 px do not fit 200 px; the canvas takes the block / 0.5, capped at 4 H.
    std::string many(39, '\n');
    const auto tall = draw({{"text", "x" + many + "x"}, {"fontSize", 0.1}, {"_safeHeight", 0.5}});
    EXPECT_EQ(tall->height, 4 * 200);
    const auto block = draw({{"text", "x\nx\nx\nx\nx\nx\nx\nx\nx\nx"}, {"fontSize", 0.1}, {"_safeHeight", 0.5}});
    EXPECT_EQ(block->height, 520);  // 10 slots x 26 / 0.5
}

TEST_F(TextRendererTest, WrapsGreedilyAtTheWrapWidth) {
    const json base = {{"text", "one two three four five six seven eight"}, {"fontSize", 0.1}};
    EXPECT_EQ(row_bands(*draw(base)).size(), 1u);
    json wrapped = base;
    wrapped["_wrapWidth"] = 0.5;  // 160 px
    const auto img = draw(wrapped);
    expect_tight_bounds(*img);
    EXPECT_EQ(img->width, 320);
    const auto bands = row_bands(*img);
    ASSERT_GE(bands.size(), 3u);
    for (const Span& band : bands) {
        const Span cols = ink_columns(*img, band);
        EXPECT_LE(cols.size(), 162);
        EXPECT_GT(cols.size(), 60);  // greedy: lines are filled
    }
    // A word wider than the wrap width keeps its own line, whole.
    const auto word = draw({{"text", "incomprehensibilities"}, {"fontSize", 0.1}, {"_wrapWidth", 0.1}});
    ASSERT_EQ(row_bands(*word).size(), 1u);
    EXPECT_GT(word->bounds.right - word->bounds.left, 100);
    const auto lone = draw({{"text", "a incomprehensibilities b"}, {"fontSize", 0.1}, {"_wrapWidth", 0.1}});
    EXPECT_EQ(row_bands(*lone).size(), 3u);
}

TEST_F(TextRendererTest, AlignsLinesWithinACentredBlock) {
    const auto spans_of = [&](const std::string& align) {
        const auto img = draw({{"text", "WWWWWWWW\nHH"}, {"fontSize", 0.1}, {"align", align}});
        const auto bands = row_bands(*img);
        EXPECT_EQ(bands.size(), 2u);
        return std::make_pair(ink_columns(*img, bands[0]), ink_columns(*img, bands[1]));
    };
    const auto [left_wide, left_short] = spans_of("left");
    EXPECT_NEAR(left_wide.begin, left_short.begin, 3);
    const auto [right_wide, right_short] = spans_of("right");
    EXPECT_NEAR(right_wide.end, right_short.end, 3);
    const auto [mid_wide, mid_short] = spans_of("middle");  // anything else centres
    EXPECT_NEAR(mid_wide.begin + mid_wide.end, mid_short.begin + mid_short.end, 4);
    // The block itself stays centred, whatever the alignment.
    EXPECT_NEAR(left_wide.begin + left_wide.end, 320, 4);
    EXPECT_NEAR(right_wide.begin + right_wide.end, 320, 4);
    EXPECT_NEAR(left_wide.begin, right_wide.begin, 1);
}

TEST_F(TextRendererTest, LetterSpacingWidensTheLineAndKeepsItCentred) {
    const auto plain = draw({{"text", "HHHH"}, {"fontSize", 0.1}});
    const auto spaced = draw({{"text", "HHHH"}, {"fontSize", 0.1}, {"letterSpacing", 0.5}});
    // Three gaps of 10 px between four letters.
    EXPECT_NEAR((spaced->bounds.right - spaced->bounds.left) - (plain->bounds.right - plain->bounds.left), 30, 2);
    EXPECT_NEAR(spaced->bounds.left + spaced->bounds.right, plain->bounds.left + plain->bounds.right, 2);
}

TEST_F(TextRendererTest, ExtremeSpacingAndPaddingStayDrawable) {
    // Letters millions of pixels apart: the canvas is capped and the first letter still shows.
    const auto far = draw({{"text", "ABC"}, {"fontSize", 0.1}, {"letterSpacing", 1e6}, {"align", "left"}});
    EXPECT_EQ(far->width, 4 * 320);
    const auto huge_box = draw({{"text", "A"}, {"fontSize", 0.1}, {"background", {{"enabled", true}, {"padding", 1e6}}}});
    EXPECT_EQ(huge_box->width, 4 * 320);
    // Spacing and padding beyond any finite length: positions that are not numbers draw
    // nothing, and the render still succeeds with the canvas capped.
    const std::vector<json> infinite = {
        {{"text", "ABC"}, {"letterSpacing", 1e308}},
        {{"text", "ABC"}, {"letterSpacing", -1e308}, {"underline", true}, {"strokeWidth", 0.1}},
        {{"text", "A B"}, {"letterSpacing", 1e308}, {"align", "right"}, {"_wrapWidth", 0.5},
         {"shadow", {{"enabled", true}, {"blur", 1}}}},
        {{"text", "ABC"}, {"background", {{"enabled", true}, {"padding", 1e308}}}},
        {{"text", "A\nB"}, {"background", {{"enabled", true}, {"padding", -1e308}}}},
        {{"text", "ABC"}, {"letterSpacing", 1e308}, {"background", {{"enabled", true}, {"padding", -1e308}}}},
    };
    for (const json& clip : infinite) {
        SCOPED_TRACE(clip.dump());
        std::shared_ptr<const Image> img;
        ASSERT_NO_THROW(img = draw(clip));
        EXPECT_GE(img->width, 320);
        EXPECT_LE(img->width, 4 * 320);
        expect_tight_bounds(*img);
    }
    // Renders afterwards are unaffected.
    const auto after = draw({{"text", "A"}, {"fontSize", 0.1}});
    TextRenderer fresh(json::array(), true);
    EXPECT_TRUE(same_pixels(*after, *fresh.render({{"text", "A"}, {"fontSize", 0.1}}, 320, 200, neutral)));
    EXPECT_GT(after->bounds.right, after->bounds.left);
}

TEST_F(TextRendererTest, CanvasesReachFourTimesTheLargestOutput) {
    // 4 x 8192 is one more than the drawing library's largest surface; the canvas keeps
    // its full size and the text its place.
    std::string long_line;
    for (int i = 0; i < 2000; ++i) long_line += "word ";
    const auto wide = draw({{"text", long_line}}, 8192, 2);
    EXPECT_EQ(wide->width, 4 * 8192);
    EXPECT_EQ(wide->height, 8);
    expect_tight_bounds(*wide);
    EXPECT_LE(wide->bounds.left, 2);
    EXPECT_GE(wide->bounds.right, 4 * 8192 - 6);
    // With a blurred shadow reaching past the surface's last column.
    const auto shadowed = draw({{"text", long_line}, {"shadow", {{"enabled", true}, {"dx", 2}, {"blur", 1}}}}, 8192, 2);
    EXPECT_EQ(shadowed->width, 4 * 8192);
    expect_tight_bounds(*shadowed);
    EXPECT_EQ(shadowed->bounds.right, 4 * 8192 - 1);
    // 39 slots of 0.08 x 8192 x 1.3 = 852 px are taller than 4 x 8192: the first and last
    // lines sit near the canvas edges.
    std::string lines = "x";
    for (int i = 0; i < 38; ++i) lines += "\nx";
    const auto tall = draw({{"text", lines}}, 64, 8192);
    EXPECT_EQ(tall->width, 4 * 64);
    EXPECT_EQ(tall->height, 4 * 8192);
    EXPECT_LT(tall->bounds.top, 852);
    EXPECT_GT(tall->bounds.bottom, 4 * 8192 - 852);
}

TEST_F(TextRendererTest, FontSizeZeroIsEightPixels) {
    const auto zero = draw({{"text", "Ag"}, {"fontSize", 0}}, 320, 100);
    const auto eight = draw({{"text", "Ag"}, {"fontSize", 0.08}}, 320, 100);
    EXPECT_TRUE(same_pixels(*zero, *eight));
    EXPECT_NE(zero.get(), eight.get());
    const auto small = draw({{"text", "Ag"}, {"fontSize", 0.01}}, 320, 100);
    EXPECT_TRUE(same_pixels(*small, *eight));
}

// ---- Drawing passes -----------------------------------------------------------------------

TEST_F(TextRendererTest, BackgroundBoxesFillEachLineSlot) {
    // 20 px font, padding 0.3: line factor 1.42, slot 28.4 px, box 6 px beyond the line.
    const json clip = {{"text", "Hi"},
                       {"fontSize", 0.1},
                       {"background", {{"enabled", true}, {"color", "#ff0000"}, {"radius", 0}}}};
    const auto img = draw(clip);
    expect_tight_bounds(*img);
    const int h = img->bounds.bottom - img->bounds.top;
    EXPECT_GE(h, 29);
    EXPECT_LE(h, 30);
    const auto text_only = draw({{"text", "Hi"}, {"fontSize", 0.1}});
    EXPECT_NEAR(text_only->bounds.left - img->bounds.left, 6, 2);
    EXPECT_NEAR(img->bounds.right - text_only->bounds.right, 6, 2);
    // Square corners: the box's own corner pixels are red, glyph pixels are white.
    EXPECT_TRUE(is_red(img->at(img->bounds.left + 1, img->bounds.top + 1)));
    EXPECT_TRUE(is_red(img->at(img->bounds.right - 2, img->bounds.bottom - 2)));
    EXPECT_GT(count_pixels(*img, is_white), 20);
    // Opacity scales the box alpha; the text stays opaque.
    json half = clip;
    half["background"]["opacity"] = 0.5;
    const auto translucent = draw(half);
    EXPECT_NEAR(translucent->at(translucent->bounds.left + 1, translucent->bounds.top + 1)[3], 128, 1);
    EXPECT_GT(count_pixels(*translucent, is_white), 20);
    // Rounded corners leave the corner itself empty.
    json rounded = clip;
    rounded["background"]["radius"] = 0.3;
    const auto round = draw(rounded);
    EXPECT_EQ(round->at(round->bounds.left, round->bounds.top)[3], 0);
}

TEST_F(TextRendererTest, BlankLinesGetNoBackgroundBox) {
    const auto img = draw({{"text", "A\n\nB"}, {"fontSize", 0.1}, {"background", {{"enabled", true}, {"color", "red"}}}});
    const auto bands = row_bands(*img);
    ASSERT_EQ(bands.size(), 2u);
    // The middle slot (28.4 px around the centre row 100) is empty.
    EXPECT_LE(bands[0].end, 100 - 13);
    EXPECT_GE(bands[1].begin, 100 + 13);
}

TEST_F(TextRendererTest, CaptionRangesColourTheirWords) {
    const json clip = {{"text", "one two three"}, {"fontSize", 0.12}, {"color", "#ffffff"}};
    CaptionSample sample = active_sample();
    sample.opacity = 0.3;
    sample.ranges.push_back({4, 7, "#ff0000", 1.0});
    const auto img = draw(clip, sample);
    const auto words = column_groups(*img, 0, img->height, 4);
    ASSERT_EQ(words.size(), 3u);
    const auto max_alpha = [&](const Span& cols) {
        int m = 0;
        for (int y = 0; y < img->height; ++y) {
            for (int x = cols.begin; x < cols.end; ++x) m = std::max(m, int(img->at(x, y)[3]));
        }
        return m;
    };
    EXPECT_EQ(max_alpha(words[1]), 255);
    EXPECT_NEAR(max_alpha(words[0]), 77, 1);
    EXPECT_NEAR(max_alpha(words[2]), 77, 1);
    EXPECT_GT(count_pixels(*img, is_red, words[1].begin, 0, words[1].end), 30);
    EXPECT_EQ(count_pixels(*img, is_red, words[0].begin, 0, words[0].end), 0);
    // The other words keep the text colour (white, at 0.3).
    const auto whiteish = [](const std::uint8_t* p) { return p[3] > 60 && p[0] > 240 && p[1] > 240 && p[2] > 240; };
    EXPECT_GT(count_pixels(*img, whiteish, words[2].begin, 0, words[2].end), 30);

    // An empty range colour keeps the text colour at the range's opacity; opacity 0 hides.
    CaptionSample reveal = active_sample();
    reveal.opacity = 0;
    reveal.ranges.push_back({0, 3, "", 1.0});
    const auto revealed = draw(clip, reveal);
    const auto shown = column_groups(*revealed, 0, revealed->height, 4);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NEAR(shown[0].begin, words[0].begin, 1);
    EXPECT_GT(count_pixels(*revealed, is_white), 30);
}

TEST_F(TextRendererTest, CaptionBoxesDrawBarsAndProgressUnderlines) {
    const json clip = {{"text", "one two three"}, {"fontSize", 0.12}};
    const auto plain = draw(clip);
    const auto words = column_groups(*plain, 0, plain->height, 4);
    ASSERT_EQ(words.size(), 3u);

    CaptionSample bar = active_sample();
    bar.boxes.push_back({4, 7, "#00ff00", "bar", 1.0});
    const auto barred = draw(clip, bar);
    // The bar reaches 0.12 x 24 px beyond the word's advance on both sides and above the ascent.
    const auto green = column_groups(*barred, 0, barred->height, 1);
    EXPECT_GT(count_pixels(*barred, is_green), 200);
    EXPECT_LT(count_pixels(*barred, is_green, 0, 0, words[0].end), 1);
    EXPECT_GT(count_pixels(*barred, is_green, words[1].begin - 2, 0, words[1].begin), 0);
    EXPECT_GT(count_pixels(*barred, is_green, 0, plain->bounds.top - 3, barred->width, plain->bounds.top), 0);
    EXPECT_GT(count_pixels(*barred, is_white), 50);  // the words are drawn over the bar

    CaptionSample line = active_sample();
    line.boxes.push_back({4, 7, "#00ff00", "underline", 0.5});
    const auto underlined = draw(clip, line);
    int left = underlined->width, right = 0, top = underlined->height, bottom = 0;
    for (int y = 0; y < underlined->height; ++y) {
        for (int x = 0; x < underlined->width; ++x) {
            if (!is_green(underlined->at(x, y))) continue;
            left = std::min(left, x), right = std::max(right, x + 1), top = std::min(top, y), bottom = std::max(bottom, y + 1);
        }
    }
    ASSERT_LT(left, right);
    // Half the word from its start; max(0.07 x 24, 2) = 2 px tall, below the baseline.
    EXPECT_NEAR(left, words[1].begin, 2);
    EXPECT_NEAR(right - left, (words[1].end - words[1].begin) / 2.0, 3);
    EXPECT_LE(bottom - top, 3);
    EXPECT_GT(top, plain->bounds.top + 12);
}

TEST_F(TextRendererTest, UnderlineRunsUnderTheWholeLine) {
    const auto plain = draw({{"text", "mmm nnn"}, {"fontSize", 0.1}});
    const auto underlined = draw({{"text", "mmm nnn"}, {"fontSize", 0.1}, {"underline", true}});
    expect_tight_bounds(*underlined);
    // The underline lies below the baseline (below the letters, which have no descenders).
    EXPECT_GT(underlined->bounds.bottom, plain->bounds.bottom);
    const int row = underlined->bounds.bottom - 1;
    const Span cols = ink_columns(*underlined, {row, row + 1});
    EXPECT_NEAR(cols.begin, plain->bounds.left, 3);
    EXPECT_NEAR(cols.end, plain->bounds.right, 3);
    // One run: no gap at the space.
    EXPECT_EQ(column_groups(*underlined, row, row + 1).size(), 1u);
}

TEST_F(TextRendererTest, StrokeOutlinesTheGlyphs) {
    const auto plain = draw({{"text", "OK"}, {"fontSize", 0.1}});
    const auto stroked = draw({{"text", "OK"}, {"fontSize", 0.1}, {"strokeWidth", 0.1}, {"strokeColor", "red"}});
    expect_tight_bounds(*stroked);
    EXPECT_GT(count_pixels(*stroked, is_red), 50);
    // Line width 2 x 2 px: half of it outside the outline.
    EXPECT_NEAR(plain->bounds.left - stroked->bounds.left, 2, 1);
    EXPECT_NEAR(stroked->bounds.right - plain->bounds.right, 2, 1);
    EXPECT_NEAR(plain->bounds.top - stroked->bounds.top, 2, 1);
    // The fill is drawn over the stroke.
    EXPECT_GT(count_pixels(*stroked, is_white), 20);
}

TEST_F(TextRendererTest, ShadowIsTheTextMaskOffsetAndBlurred) {
    const json base = {{"text", "II"}, {"fontSize", 0.2}};
    const auto plain = draw(base);
    json sharp = base;
    sharp["shadow"] = {{"enabled", true}, {"dx", 0.25}, {"dy", 0.25}, {"color", "#0000ff"}};
    const auto shadowed = draw(sharp);
    expect_tight_bounds(*shadowed);
    // The canvas stays the output size here; the shadow lies 0.25 x 40 = 10 px off.
    EXPECT_EQ(shadowed->width, 320);
    EXPECT_EQ(shadowed->bounds.right - plain->bounds.right, 10);
    EXPECT_EQ(shadowed->bounds.bottom - plain->bounds.bottom, 10);
    EXPECT_EQ(shadowed->bounds.left, plain->bounds.left);
    int blue = 0;
    for (int y = plain->bounds.top; y < plain->bounds.bottom; ++y) {
        for (int x = plain->bounds.left; x < plain->bounds.right; ++x) {
            if (plain->at(x, y)[3] == 255 && !inked(*plain, x + 10, y + 10)) blue += is_blue(shadowed->at(x + 10, y + 10));
        }
    }
    EXPECT_GT(blue, 100);

    json soft = sharp;
    soft["shadow"]["blur"] = 0.5;  // r = 10: the mask spreads up to 30 px
    const auto blurred = draw(soft);
    expect_tight_bounds(*blurred);
    EXPECT_GT(blurred->bounds.right - plain->bounds.right, 25);
    EXPECT_GT(plain->bounds.left - blurred->bounds.left, 10);
    EXPECT_EQ(count_pixels(*blurred, is_blue), 0);  // spread thin, never fully opaque blue
}

TEST_F(TextRendererTest, EmojiAreDrawnInColourAndMissingCharactersFromFallbackFaces) {
    const auto emoji = draw({{"text", "\xF0\x9F\x98\x80"}, {"fontSize", 0.3}});
    const auto colourful = [](const std::uint8_t* p) {
        const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
        return p[3] > 200 && hi - lo > 60;
    };
    EXPECT_GT(count_pixels(*emoji, colourful), 200);
    // Emoji inside text, with a stroke (not drawn around the picture) and a shadow.
    const auto mixed = draw({{"text", "Hi \xF0\x9F\x98\x80!"}, {"fontSize", 0.2}, {"strokeWidth", 0.05},
                             {"shadow", {{"enabled", true}, {"dx", 0.1}, {"dy", 0.1}}}});
    EXPECT_GT(count_pixels(*mixed, colourful), 100);
    // U+2605 BLACK STAR is not in Liberation Sans; it comes from another face, not as a box.
    const auto star = draw({{"text", "\xE2\x98\x85"}, {"fontSize", 0.2}});
    const auto missing = draw({{"text", "\xF3\xB0\x80\x80"}, {"fontSize", 0.2}});  // U+F0000, in no font
    EXPECT_GT(star->bounds.right - star->bounds.left, 5);
    EXPECT_FALSE(same_pixels(*star, *missing));
}

// ---- Fonts -----------------------------------------------------------------------------

TEST(TextRendererFonts, CustomFontsAreFoundByTheirExactName) {
    const std::string mono = test::base64(test::read_file(test::kDejaVuMono));
    TextRenderer custom(json::array({{{"family", "MyMono"}, {"data", mono}}, {{"family", "Liberation Sans"}, {"data", mono}}}), true);
    TextRenderer installed(json::array(), true);
    const CaptionSample none;
    const json text = {{"text", "Wig 10"}, {"fontSize", 0.15}};
    const auto with = [&](TextRenderer& r, const std::string& family) {
        json clip = text;
        clip["fontFamily"] = family;
        return r.render(clip, 320, 200, none);
    };
    const auto reference = with(installed, "DejaVu Sans Mono");
    EXPECT_TRUE(same_pixels(*with(custom, "MyMono"), *reference));
    // A custom name wins over an installed family of the same name.
    EXPECT_TRUE(same_pixels(*with(custom, "Liberation Sans"), *reference));
    // Custom names are case-sensitive: "mymono" is looked up among installed families.
    EXPECT_FALSE(same_pixels(*with(custom, "mymono"), *reference));
    // Installed names are not: "dejavu sans mono" is the installed family.
    EXPECT_TRUE(same_pixels(*with(installed, "dejavu sans mono"), *reference));
}

// Liberation Sans with its OS/2 typographic ascender replaced (big-endian at byte 68).
std::vector<std::uint8_t> liberation_with_typo_ascender(int ascender) {
    std::vector<std::uint8_t> font = test::read_file(test::kLiberationRegular);
    const unsigned tables = (font[4] << 8) | font[5];
    for (unsigned t = 0; t < tables; ++t) {
        const std::size_t record = 12 + 16 * t;
        if (std::string(font.begin() + record, font.begin() + record + 4) != "OS/2") continue;
        const std::size_t offset = (std::size_t(font[record + 8]) << 24) | (font[record + 9] << 16) |
                                   (font[record + 10] << 8) | font[record + 11];
        font[offset + 68] = static_cast<std::uint8_t>((ascender >> 8) & 0xFF);
        font[offset + 69] = static_cast<std::uint8_t>(ascender & 0xFF);
    }
    return font;
}

TEST(TextRendererFonts, BaselineFollowsTheTypographicMetrics) {
    // 100 px Liberation Sans, typographic 1491 / -431: b = round(1491 x 100 / 1922 x 64) / 64 - 50
    // = 27.578, so the baseline is 127.578 px down a 200 px canvas and "H" ends in row 127.
    // Without usable typographic metrics the hhea ones (1854 / 434) give b = 31.031.
    TextRenderer renderer(json::array({{{"family", "NoTypo"}, {"data", test::base64(liberation_with_typo_ascender(0))}}}), true);
    const CaptionSample none;
    const json clip = {{"text", "H"}, {"fontSize", 0.5}};
    const auto installed = renderer.render(clip, 320, 200, none);
    EXPECT_EQ(installed->bounds.bottom, 128);
    json custom = clip;
    custom["fontFamily"] = "NoTypo";
    const auto patched = renderer.render(custom, 320, 200, none);
    EXPECT_EQ(patched->bounds.bottom, 132);
    EXPECT_EQ(patched->bounds.top - installed->bounds.top, 4);
}

TEST(TextRendererFonts, BoldAndItalicChooseFacesByWeightAndSlant) {
    const auto collection =
        test::make_collection({test::read_file(test::kLiberationRegular), test::read_file(test::kLiberationBold)});
    TextRenderer renderer(json::array({{{"family", "Pair"}, {"data", test::base64(collection)}},
                                       {{"family", "OnlyBold"}, {"data", test::base64(test::read_file(test::kLiberationBold))}}}),
                          true);
    const CaptionSample none;
    const auto draw = [&](const std::string& family, bool bold, bool italic = false) {
        return renderer.render({{"text", "Bold?"}, {"fontFamily", family}, {"bold", bold}, {"italic", italic}, {"fontSize", 0.15}},
                               320, 200, none);
    };
    // Arial resolves to Liberation Sans through fontconfig; its bold face is the Bold file.
    EXPECT_TRUE(same_pixels(*draw("Arial", true), *draw("OnlyBold", false)));
    EXPECT_FALSE(same_pixels(*draw("Arial", false), *draw("OnlyBold", false)));
    EXPECT_TRUE(same_pixels(*draw("Pair", true), *draw("OnlyBold", false)));
    EXPECT_TRUE(same_pixels(*draw("Pair", false), *draw("Arial", false)));
    // The collection has no italic: the upright face of the right weight is used.
    EXPECT_TRUE(same_pixels(*draw("Pair", true, true), *draw("OnlyBold", true)));
    EXPECT_FALSE(same_pixels(*draw("Arial", false, true), *draw("Arial", false)));
}

// ---- Cache -----------------------------------------------------------------------------

TEST_F(TextRendererTest, RepeatsReturnTheCachedImage) {
    const json clip = {{"text", "cached"}, {"fontSize", 0.1}};
    const auto first = draw(clip);
    EXPECT_EQ(draw(clip).get(), first.get());
    EXPECT_EQ(renderer.bytes(), first->pixels.size());
    EXPECT_NE(draw(clip, 320, 201).get(), first.get());
    EXPECT_EQ(renderer.bytes(), first->pixels.size() + 320u * 201u * 4u);

    // The caption state is part of the key; its motion is not.
    CaptionSample a = active_sample();
    a.ranges.push_back({0, 2, "#ff0000", 1});
    const auto highlighted = draw(clip, a);
    EXPECT_NE(highlighted.get(), first.get());
    CaptionSample moved = a;
    moved.motion.scale = 2;
    EXPECT_EQ(draw(clip, moved).get(), highlighted.get());
    // A replacement text renders that text.
    CaptionSample replace = active_sample();
    replace.replace = true;
    replace.text = "cached";
    EXPECT_TRUE(same_pixels(*draw({{"text", "other"}, {"fontSize", 0.1}}, replace), *first));
}

TEST_F(TextRendererTest, CacheHoldsThirtyTwoEntriesMostRecentFirst) {
    const json clip = {{"text", "n"}, {"fontSize", 0.1}};
    std::vector<std::shared_ptr<const Image>> images;
    for (int i = 0; i < 32; ++i) {
        json c = clip;
        c["_n"] = i;
        images.push_back(draw(c, 64, 36));
    }
    EXPECT_EQ(renderer.bytes(), 32u * 64 * 36 * 4);
    // Touch entry 0, then add one more: entry 1 (now the least recent) goes.
    json c0 = clip;
    c0["_n"] = 0;
    EXPECT_EQ(draw(c0, 64, 36).get(), images[0].get());
    json extra = clip;
    extra["_n"] = 99;
    draw(extra, 64, 36);
    EXPECT_EQ(renderer.bytes(), 32u * 64 * 36 * 4);
    EXPECT_EQ(draw(c0, 64, 36).get(), images[0].get());
    json c2 = clip;
    c2["_n"] = 2;
    EXPECT_EQ(draw(c2, 64, 36).get(), images[2].get());
    json c1 = clip;
    c1["_n"] = 1;
    EXPECT_NE(draw(c1, 64, 36).get(), images[1].get());
}

TEST_F(TextRendererTest, ImagesAboveThirtyTwoMebibytesAreNotCached) {
    std::string line;
    for (int i = 0; i < 200; ++i) line += "wide ";
    const json clip = {{"text", line}, {"fontSize", 0.1}};
    const auto big = draw(clip, 1500, 1500);  // 6000 x 1500 canvas: 36 MB
    EXPECT_EQ(big->width, 6000);
    EXPECT_EQ(renderer.bytes(), 0u);
    EXPECT_NE(draw(clip, 1500, 1500).get(), big.get());
    // A 32 MiB budget: large entries push out older ones.
    const auto a = draw({{"text", "a"}}, 2048, 2048);  // 16 MiB
    const auto b = draw({{"text", "b"}}, 2048, 2048);  // 16 MiB: both fit exactly
    EXPECT_EQ(renderer.bytes(), 33554432u);
    draw({{"text", "c"}}, 64, 36);
    EXPECT_EQ(renderer.bytes(), 16777216u + 64 * 36 * 4);
    EXPECT_EQ(draw({{"text", "b"}}, 2048, 2048).get(), b.get());
    EXPECT_NE(draw({{"text", "a"}}, 2048, 2048).get(), a.get());
}

// ---- Failures ----------------------------------------------------------------------------

std::string failure(TextRenderer& renderer, const json& clip, int w = 320, int h = 200) {
    try {
        renderer.render(clip, w, h, CaptionSample{});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST(TextRendererFailures, Messages) {
    TextRenderer disabled(json::array(), false);
    EXPECT_EQ(failure(disabled, {{"text", "x"}}), "Text renderer was not initialized for this document");
    EXPECT_EQ(disabled.bytes(), 0u);
    // Nothing is validated when disabled.
    EXPECT_NO_THROW(TextRenderer(json::object(), false));

    TextRenderer r(json::array(), true);
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"text", "x"}, {"fontSize", 4.01}}, "Invalid native text font size"},
        {{{"text", "x"}, {"fontSize", 1e308}}, "Invalid native text font size"},
        {{{"text", std::string(262145, 'a')}}, "Native text exceeds the character limit"},
        {{{"text", std::string(2048, '\n')}}, "Native text exceeds 2048 lines"},
        {{{"text", "x"}, {"color", "hsl(0,0%,0%)"}}, "Native text color is not supported: hsl(0,0%,0%)"},
        {{{"text", "x"}, {"strokeWidth", 0.1}, {"strokeColor", "Nope"}}, "Native text color is not supported: Nope"},
        {{{"text", "x"}, {"background", {{"enabled", true}, {"color", "#12345"}}}}, "Native text color is not supported: #12345"},
        {{{"text", "x"}, {"shadow", {{"enabled", true}, {"color", ""}}}}, "Native text color is not supported: "},
        // The shadow colour is read even when there is nothing to cast a shadow.
        {{{"text", ""}, {"shadow", {{"enabled", true}, {"color", "nope"}}}}, "Native text color is not supported: nope"},
        {{{"text", 5}}, "[json.exception.type_error.302] type must be string, but is number"},
        {{{"text", "x"}, {"fontSize", "big"}}, "[json.exception.type_error.302] type must be number, but is string"},
        {{{"text", "x"}, {"bold", 1}}, "[json.exception.type_error.302] type must be boolean, but is number"},
        {{{"text", "x"}, {"_wrapWidth", nullptr}}, "[json.exception.type_error.302] type must be number, but is null"},
        {{{"text", "x"}, {"background", 3}}, "[json.exception.type_error.306] cannot use value() with number"},
        // Invalid UTF-8 cannot come through the request parser; built in memory, the family fails.
        {{{"text", "x"}, {"fontFamily", "\xff"}}, "Native text contains invalid UTF-8"},
    };
    for (const auto& [clip, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(failure(r, clip), message);
    }
    EXPECT_EQ(r.bytes(), 0u);  // nothing is cached for a failed render
    // Limits themselves are accepted; a colour that nothing uses is not parsed.
    EXPECT_EQ(failure(r, {{"text", "x"}, {"fontSize", 4.0}}, 64, 36), "no failure");
    EXPECT_EQ(failure(r, {{"text", std::string(2047, '\n')}}, 64, 36), "no failure");
    EXPECT_EQ(failure(r, {{"text", "x"}, {"strokeColor", "Nope"}}), "no failure");

    // Members are read in order (text, style, area), and a caption's area or replacement text
    // takes the place of the object's own, whose failure is then never raised.
    EXPECT_EQ(failure(r, {{"text", 5}, {"bold", 1}}), "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_EQ(failure(r, {{"bold", 1}, {"_wrapWidth", nullptr}}),
              "[json.exception.type_error.302] type must be boolean, but is number");
    const TextArea area = TextArea::of(0.5, 0.9, 0.9);
    EXPECT_NO_THROW(r.render(TextParams::from_json({{"text", "x"}, {"_safeHeight", "tall"}}), &area, 64, 36, CaptionSample{}));
    CaptionSample replaced;
    replaced.active = true;
    replaced.replace = true;
    replaced.text = "y";
    const auto replaced_failure = [&](const json& text) {
        try {
            r.render(text, 64, 36, replaced);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(replaced_failure({{"text", 5}}), "no failure");
    // Something other than an object: reading fails, and so does setting a member unless it is null.
    EXPECT_EQ(failure(r, nullptr), "[json.exception.type_error.306] cannot use value() with null");
    EXPECT_EQ(replaced_failure(nullptr), "no failure");
    EXPECT_NO_THROW(r.render(TextParams::from_json(nullptr), &area, 64, 36, CaptionSample{}));
    EXPECT_EQ(replaced_failure("plain"),
              "[json.exception.type_error.305] cannot use operator[] with a string argument with string");
}

TEST(TextRendererFailures, ConcurrentRendersAreSerialized) {
    TextRenderer r(json::array(), true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&r, t] {
            for (int i = 0; i < 5; ++i) {
                r.render({{"text", "thread " + std::to_string(t) + " " + std::to_string(i)}, {"strokeWidth", 0.05}}, 160, 90,
                         CaptionSample{});
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(r.bytes(), 20u * 160 * 90 * 4);

    // Separate renderers share only the font library; their faces and surfaces are their own.
    std::vector<std::thread> separate;
    std::vector<std::shared_ptr<const Image>> results(4);
    for (int t = 0; t < 4; ++t) {
        separate.emplace_back([&results, t] {
            TextRenderer own(json::array({{{"family", "Own"}, {"data", test::base64(test::read_file(test::kDejaVuMono))}}}), true);
            results[t] = own.render({{"text", "same \xF0\x9F\x98\x80 \xE2\x98\x85"}, {"fontFamily", t % 2 ? "Own" : "Arial"}}, 160, 90,
                                    CaptionSample{});
        });
    }
    for (auto& th : separate) th.join();
    EXPECT_TRUE(same_pixels(*results[0], *results[2]));
    EXPECT_TRUE(same_pixels(*results[1], *results[3]));
    EXPECT_FALSE(same_pixels(*results[0], *results[1]));
}

}  // namespace
}  // namespace vantrel
