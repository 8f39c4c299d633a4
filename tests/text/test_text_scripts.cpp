// Titles in other scripts and fonts: right-to-left text, combining marks from fallback faces,
// and the named instances of uploaded variable fonts, drawn with real installed fonts.

#include "text/text_renderer.h"

#include "core/image.h"
#include "font_test_support.h"
#include "motion/caption_animation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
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

struct Span {
    int begin;
    int end;  // exclusive
    int size() const { return end - begin; }
};

// Runs of columns with ink, merging gaps narrower than `gap` (so a word stays one group).
std::vector<Span> column_groups(const Image& img, int gap) {
    std::vector<Span> groups;
    for (int x = 0; x < img.width; ++x) {
        bool any = false;
        for (int y = 0; y < img.height && !any; ++y) any = img.at(x, y)[3] > 0;
        if (!any) continue;
        if (!groups.empty() && x - groups.back().end < gap) {
            groups.back().end = x + 1;
        } else {
            groups.push_back({x, x + 1});
        }
    }
    return groups;
}

// Alpha per column over a group of columns.
std::vector<double> profile(const Image& img, Span cols) {
    std::vector<double> out;
    for (int x = cols.begin; x < cols.end; ++x) {
        double sum = 0;
        for (int y = 0; y < img.height; ++y) sum += img.at(x, y)[3];
        out.push_back(sum);
    }
    return out;
}

// How far two column profiles are apart (0 for the same): smoothed over three columns, so
// that sub-pixel placement does not count, at the best alignment within two columns.
double distance(const std::vector<double>& a, const std::vector<double>& b) {
    const auto smooth = [](const std::vector<double>& v) {
        std::vector<double> out(v.size() + 2, 0.0);
        for (std::size_t i = 0; i < v.size(); ++i) {
            for (std::size_t k = 0; k < 3; ++k) out[i + k] += v[i] / 3;
        }
        return out;
    };
    const std::vector<double> sa = smooth(a), sb = smooth(b);
    double best = 1.0;
    for (int shift = -2; shift <= 2; ++shift) {
        double diff = 0, total = 0;
        const int n = static_cast<int>(std::max(sa.size(), sb.size())) + 2;
        for (int i = -2; i < n; ++i) {
            const int j = i + shift;
            const double x = i >= 0 && i < static_cast<int>(sa.size()) ? sa[static_cast<std::size_t>(i)] : 0;
            const double y = j >= 0 && j < static_cast<int>(sb.size()) ? sb[static_cast<std::size_t>(j)] : 0;
            diff += std::fabs(x - y);
            total += x + y;
        }
        if (total > 0) best = std::min(best, diff / total);
    }
    return best;
}

// The ink of a text rendered alone, as one group.
std::vector<double> word_profile(TextRenderer& r, json clip, const std::string& word) {
    clip["text"] = word;
    const auto img = r.render(clip, 480, 270, CaptionSample{});
    const auto groups = column_groups(*img, 1000);
    return groups.empty() ? std::vector<double>{} : profile(*img, groups.front());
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

// Hebrew letters and their names in UTF-8, for readable test texts.
#define ALEF "\xD7\x90"
#define BET "\xD7\x91"
#define GIMEL "\xD7\x92"
#define DALET "\xD7\x93"
#define SHIN "\xD7\xA9"
#define LAMED "\xD7\x9C"
#define VAV "\xD7\x95"
#define FINAL_MEM "\xD7\x9D"
#define AYIN "\xD7\xA2"

struct OrderCase {
    const char* name;
    json clip;
    std::vector<std::string> words_left_to_right;  // as they must appear on screen
    std::vector<std::string> mirrored;             // each word spelled backwards
};

// Each word of a line is found at its place (by its ink), spelled as it is when drawn alone,
// not backwards.
TEST(TextScripts, RightToLeftWordsStandInVisualOrderAndReadRightToLeft) {
    const std::string shalom = SHIN LAMED VAV FINAL_MEM, olam = AYIN VAV LAMED FINAL_MEM;
    const std::string marhaban = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7";  // مرحبا
    const std::string alam = "\xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85";  // بالعالم
    const std::string abgd = ALEF BET GIMEL DALET;
    const auto reversed = [](const std::string& utf8) {
        std::vector<std::string> chars;
        for (std::size_t i = 0; i < utf8.size();) {
            const std::size_t n = (utf8[i] & 0x80) == 0 ? 1 : (utf8[i] & 0xE0) == 0xC0 ? 2 : 3;
            chars.push_back(utf8.substr(i, n));
            i += n;
        }
        std::string out;
        for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
        return out;
    };
    const std::vector<OrderCase> cases = {
        // A Hebrew title in the default font (its letters from a fallback face).
        {"hebrew", {{"text", shalom + " " + olam}, {"fontSize", 0.15}}, {olam, shalom}, {reversed(olam), reversed(shalom)}},
        // Arabic, joined: each word's letters take their connected forms only when shaped right to left.
        {"arabic", {{"text", marhaban + " " + alam}, {"fontSize", 0.15}}, {alam, marhaban}, {}},
        {"arabic-amiri", {{"text", marhaban + " " + alam}, {"fontSize", 0.15}, {"fontFamily", "Amiri"}}, {alam, marhaban}, {}},
        // A Hebrew word inside a Latin line, in a font that has Hebrew.
        {"hebrew-in-latin", {{"text", "one " + abgd + " two"}, {"fontSize", 0.15}, {"fontFamily", "DejaVu Sans"}},
         {"one", abgd, "two"}, {"", reversed(abgd), ""}},
        // A Latin word inside a right-to-left paragraph: the paragraph runs right to left.
        {"latin-in-hebrew", {{"text", shalom + " web " + olam}, {"fontSize", 0.15}}, {olam, "web", shalom}, {}},
    };
    TextRenderer renderer(json::array(), true);
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = renderer.render(c.clip, 480, 270, CaptionSample{});
        const auto groups = column_groups(*line, 8);
        ASSERT_EQ(groups.size(), c.words_left_to_right.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const auto seen = profile(*line, groups[i]);
            const double same = distance(seen, word_profile(renderer, c.clip, c.words_left_to_right[i]));
            EXPECT_LT(same, 0.1) << "word " << i;
            // Every other word, and the word spelled backwards, are much further away.
            for (std::size_t j = 0; j < groups.size(); ++j) {
                if (j == i) continue;
                EXPECT_GT(distance(seen, word_profile(renderer, c.clip, c.words_left_to_right[j])), same + 0.15);
            }
            if (!c.mirrored.empty() && !c.mirrored[i].empty()) {
                EXPECT_GT(distance(seen, word_profile(renderer, c.clip, c.mirrored[i])), same + 0.15) << "word " << i;
            }
        }
    }
}

// The Arabic letters of a word are joined: the word is as wide as drawn alone, and narrower
// than its letters drawn one by one (their isolated forms).
TEST(TextScripts, ArabicLettersJoin) {
    TextRenderer renderer(json::array(), true);
    const std::string word = "\xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85";
    const json clip = {{"fontSize", 0.15}, {"fontFamily", "Amiri"}};
    json spaced = clip;
    std::string apart;
    for (std::size_t i = 0; i < word.size(); i += 2) apart += word.substr(i, 2) + " ";
    const double joined = static_cast<double>(word_profile(renderer, clip, word).size());
    spaced["letterSpacing"] = 0;
    const auto separate = renderer.render(json{{"text", apart}, {"fontSize", 0.15}, {"fontFamily", "Amiri"}}, 480, 270, {});
    double isolated = 0;
    for (const Span& g : column_groups(*separate, 3)) isolated += g.size();
    EXPECT_LT(joined, 0.9 * isolated);
}

// Caption ranges, highlight bars and progress underlines follow a right-to-left word to where
// it is drawn; the underline grows from the word's right end, where reading starts.
TEST(TextScripts, CaptionRangesAndBoxesFollowRightToLeftWords) {
    const std::string shalom = SHIN LAMED VAV FINAL_MEM, olam = AYIN VAV LAMED FINAL_MEM;
    const json clip = {{"text", shalom + " " + olam}, {"fontSize", 0.15}};
    TextRenderer renderer(json::array(), true);
    const auto plain = renderer.render(clip, 480, 270, CaptionSample{});
    const auto words = column_groups(*plain, 8);
    ASSERT_EQ(words.size(), 2u);  // olam on the left, shalom on the right
    const auto count = [](const Image& img, Span cols, auto pred) {
        int n = 0;
        for (int y = 0; y < img.height; ++y) {
            for (int x = cols.begin; x < cols.end; ++x) n += pred(img.at(x, y)) ? 1 : 0;
        }
        return n;
    };
    const auto red = [](const std::uint8_t* p) { return p[3] > 200 && p[0] > 200 && p[1] < 60 && p[2] < 60; };
    const auto blue = [](const std::uint8_t* p) { return p[3] > 200 && p[2] > 200 && p[0] < 60 && p[1] < 60; };

    // The first word of the text (units 0 to 4) is the right-hand one.
    CaptionSample karaoke;
    karaoke.active = true;
    karaoke.ranges.push_back({0, 4, "#ff0000", 1.0});
    karaoke.boxes.push_back({0, 4, "#0000ff", "bar", 1.0});
    const auto lit = renderer.render(clip, 480, 270, karaoke);
    EXPECT_GT(count(*lit, words[1], red), 30);
    EXPECT_EQ(count(*lit, words[0], red), 0);
    EXPECT_GT(count(*lit, words[1], blue), 200);
    EXPECT_EQ(count(*lit, {words[0].begin, words[0].end - 6}, blue), 0);

    // Half an underline under the second word: the right half of the left-hand word.
    CaptionSample underline;
    underline.active = true;
    underline.boxes.push_back({5, 9, "#0000ff", "underline", 0.5});
    const auto under = renderer.render(clip, 480, 270, underline);
    int left = under->width, right = 0;
    for (int y = 0; y < under->height; ++y) {
        for (int x = 0; x < under->width; ++x) {
            if (blue(under->at(x, y))) left = std::min(left, x), right = std::max(right, x + 1);
        }
    }
    const int middle = (words[0].begin + words[0].end) / 2;
    EXPECT_NEAR(left, middle, 3);
    EXPECT_NEAR(right, words[0].end, 3);

    // Typewriter reveal of the first two letters shows the right end of the right-hand word.
    CaptionSample reveal;
    reveal.active = true;
    reveal.opacity = 0;
    reveal.ranges.push_back({0, 2, "", 1.0});
    const auto typed = renderer.render(clip, 480, 270, reveal);
    const auto shown = column_groups(*typed, 8);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NEAR(shown[0].end, words[1].end, 2);
    EXPECT_LT(shown[0].size(), words[1].size() - 5);
}

// A base letter and its combining marks come from one face that has them all: no mark is drawn
// as the missing-glyph box (what an unassigned code point gets) when an installed face has it.
TEST(TextScripts, CombiningMarksComeWithTheirBaseFromAFaceThatHasThem) {
    TextRenderer renderer(json::array(), true);
    const CaptionSample none;
    const auto draw = [&](const std::string& text) {
        return renderer.render({{"text", text}, {"fontSize", 0.2}}, 480, 270, none);
    };
    struct Case {
        const char* name;
        std::string marked;  // base + combining mark(s) with no precomposed character
        std::string boxed;   // the same base with an unassigned code point instead of each mark
    };
    const std::vector<Case> cases = {
        {"q-acute", "q\xCC\x81", "q\xCD\xB8"},
        {"z-diaeresis", "Z\xCC\x88", "Z\xCD\xB8"},
        {"x-two-marks", "x\xCC\x83\xCC\xA3", "x\xCD\xB8\xCD\xB8"},
        {"hebrew-points", SHIN "\xD6\xB8", SHIN "\xCD\xB8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto marked = draw(c.marked);
        const auto boxed = draw(c.boxed);
        EXPECT_FALSE(same_pixels(*marked, *boxed));
        // A box takes its own advance beside the letter; a mark sits on it.
        const auto m = column_groups(*marked, 1000), b = column_groups(*boxed, 1000);
        ASSERT_EQ(m.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_LT(m[0].size(), b[0].size() - 5);
    }
    // Decomposed Vietnamese that the primary face has precomposed stays in the primary face.
    EXPECT_TRUE(same_pixels(*draw("Vi\xE1\xBB\x87t"), *draw("Vie\xCC\xA3\xCC\x82t")));
}

}  // namespace
}  // namespace vantrel
