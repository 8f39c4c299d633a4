#include "text/text_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

// Every unit measures 10 pixels.
const MeasureText ten_per_unit = [](std::int32_t, std::int32_t length) { return 10.0 * length; };

std::vector<std::u16string> line_texts(const std::u16string& text, std::optional<double> wrap, std::size_t max_lines = 2048) {
    std::vector<std::u16string> out;
    for (const LineSpan& span : break_lines(text, wrap, ten_per_unit, max_lines)) {
        out.push_back(text.substr(span.start, span.length));
    }
    return out;
}

using Lines = std::vector<std::u16string>;

TEST(TextLayout, ParagraphsSplitAtLineFeeds) {
    EXPECT_EQ(line_texts(u"", std::nullopt), Lines{u""});
    EXPECT_EQ(line_texts(u"A\n", std::nullopt), (Lines{u"A", u""}));
    EXPECT_EQ(line_texts(u"\n\n", std::nullopt), (Lines{u"", u"", u""}));
    EXPECT_EQ(line_texts(u"one two  \nthree", std::nullopt), (Lines{u"one two  ", u"three"}));
    // Without a wrap width a long paragraph stays one line.
    const std::u16string long_text(500, u'x');
    EXPECT_EQ(line_texts(long_text, std::nullopt), Lines{long_text});
}

TEST(TextLayout, GreedyWrappingAtSpaces) {
    // "aa bb cc": "aa bb" is 50 px.
    EXPECT_EQ(line_texts(u"aa bb cc", 50.0), (Lines{u"aa bb", u"cc"}));
    EXPECT_EQ(line_texts(u"aa bb cc", 49.0), (Lines{u"aa", u"bb", u"cc"}));
    EXPECT_EQ(line_texts(u"aa bb cc", 80.0), Lines{u"aa bb cc"});
    // Leading, repeated and trailing spaces are skipped; lines keep inner spaces.
    EXPECT_EQ(line_texts(u"  aa   bb  ", 30.0), (Lines{u"aa", u"bb"}));
    EXPECT_EQ(line_texts(u"aa   bb", 70.0), Lines{u"aa   bb"});
    // A word wider than the wrap width stands alone, unbroken.
    EXPECT_EQ(line_texts(u"a verylongword b", 40.0), (Lines{u"a", u"verylongword", u"b"}));
    // Only U+0020 separates words; a tab belongs to the word.
    EXPECT_EQ(line_texts(u"aa\tbb cc", 50.0), (Lines{u"aa\tbb", u"cc"}));
    // A paragraph of blanks is one line, kept whole.
    EXPECT_EQ(line_texts(u"aa\n \t \nbb", 20.0), (Lines{u"aa", u" \t ", u"bb"}));
    EXPECT_EQ(line_texts(u"", 20.0), Lines{u""});
}

TEST(TextLayout, LineSpansAreIndicesOfTheWholeText) {
    const auto spans = break_lines(u"ab cd\nef", 20.0, ten_per_unit, 2048);
    EXPECT_EQ(spans, (std::vector<LineSpan>{{0, 2}, {3, 2}, {6, 2}}));
}

TEST(TextLayout, StopsOnceBeyondTheLineLimit) {
    const std::u16string text(5000, u'\n');
    EXPECT_EQ(break_lines(text, std::nullopt, ten_per_unit, 2048).size(), 2049u);
    EXPECT_EQ(break_lines(std::u16string(2047, u'\n'), std::nullopt, ten_per_unit, 2048).size(), 2048u);
}

TEST(TextLayout, BlankMeansSpacesTabsAndCarriageReturns) {
    EXPECT_TRUE(is_blank(u""));
    EXPECT_TRUE(is_blank(u" \t\r "));
    EXPECT_FALSE(is_blank(u" . "));
    EXPECT_FALSE(is_blank(u"\u00a0"));
}

}  // namespace
}  // namespace vantrel
