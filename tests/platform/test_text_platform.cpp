// The text stand-ins: faces and metrics (FreeType), shaping and fallback (HarfBuzz,
// fontconfig) and drawing (cairo).
#include "platform/canvas.h"
#include "platform/font_catalog.h"
#include "platform/font_file.h"
#include "platform/text_shaper.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::platform {
namespace {

FaceDescriptor installed(const std::string& path) {
    FaceDescriptor face;
    face.path = path;
    return face;
}

const char* kRegular = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";
const char* kItalic = "/usr/share/fonts/truetype/liberation/LiberationSans-Italic.ttf";
const char* kEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// Falls back to the colour emoji font for every character, like the renderer's own provider.
class EmojiFallback : public FallbackFonts {
public:
    explicit EmojiFallback(double size) {
        file_ = FontFile::open(installed(kEmoji));
        if (file_) font_ = std::make_unique<ScaledFont>(*file_, size);
    }
    ~EmojiFallback() override { font_.reset(); }
    ScaledFont* fallback(char32_t cp, bool) override {
        asked.push_back(cp);
        return font_ && file_->has_char(cp) ? font_.get() : nullptr;
    }
    std::vector<char32_t> asked;

private:
    std::unique_ptr<FontFile> file_;
    std::unique_ptr<ScaledFont> font_;
};

TEST(TextPlatform, FaceMetricsComeFromTheFontTables) {
    auto regular = FontFile::open(installed(kRegular));
    ASSERT_TRUE(regular);
    const FaceMetrics& m = regular->metrics();
    EXPECT_EQ(m.units_per_em, 2048);
    EXPECT_EQ(m.ascender, 1854);
    EXPECT_EQ(m.descender, 434);
    EXPECT_EQ(m.line_gap, 67);
    EXPECT_TRUE(m.has_typo);
    EXPECT_EQ(m.typo_ascender, 1491);
    EXPECT_EQ(m.typo_descender, -431);
    EXPECT_TRUE(m.has_underline);
    EXPECT_EQ(m.underline_position, -142);
    EXPECT_EQ(m.underline_thickness, 150);
    EXPECT_EQ(FontFile::open(installed(kItalic))->metrics().typo_descender, -425);
    EXPECT_FALSE(regular->color());
    // Fractional pixel metrics, not FreeType's whole pixels.
    ScaledFont font(*regular, 48);
    EXPECT_NEAR(font.ascent(), 43.453, 0.001);
    EXPECT_NEAR(font.descent(), 10.172, 0.001);
    EXPECT_FALSE(FontFile::open(installed("/nonexistent.ttf")));
}

TEST(TextPlatform, ShapingKernsAndAddsLetterSpacingPerCharacter) {
    auto file = FontFile::open(installed(kRegular));
    ScaledFont font(*file, 48);
    EmojiFallback none(48);
    const double av = measure_line(u"AV", font, none, 0);
    const double a = measure_line(u"A", font, none, 0);
    const double v = measure_line(u"V", font, none, 0);
    EXPECT_LT(av, a + v - 2);  // the pair is kerned
    EXPECT_NEAR(measure_line(u"AV", font, none, 5), av + 10, 1e-6);
    // Splitting the line into caption ranges keeps the kerning and the width.
    const std::vector<int> ranges = {0, 1};
    const ShapedLine split = shape_line(u"AV", font, none, 0, ranges);
    ASSERT_EQ(split.runs.size(), 2u);
    EXPECT_NEAR(split.width, av, 1e-9);
    EXPECT_EQ(split.runs[0].range, 0);
    EXPECT_EQ(split.runs[1].range, 1);
    EXPECT_EQ(split.runs[0].start, 0);
    EXPECT_EQ(split.runs[0].end, 1);
    EXPECT_EQ(split.runs[1].start, 1);
    EXPECT_EQ(split.runs[1].end, 2);
    EXPECT_NEAR(split.runs[1].x0, split.offset_for_index(1), 1e-9);
    EXPECT_NEAR(split.offset_for_index(2), av, 1e-9);
    EXPECT_NEAR(split.ascent, font.ascent(), 1e-9);
    // Tabs and carriage returns take a space's width instead of a missing glyph.
    EXPECT_NEAR(measure_line(u"a\tb\r", font, none, 0), measure_line(u"a b ", font, none, 0), 1e-9);
}

TEST(TextPlatform, MissingCharactersComeFromFallbackFacesWholeSequencesAtATime) {
    auto file = FontFile::open(installed(kRegular));
    ScaledFont font(*file, 40);
    EmojiFallback emoji(40);
    // "A", a family emoji (man ZWJ woman ZWJ girl), "B": the sequence is one run of the emoji font.
    const std::u16string text = u"A\U0001F468\u200D\U0001F469\u200D\U0001F467B";
    const ShapedLine line = shape_line(text, font, emoji, 0);
    ASSERT_EQ(line.runs.size(), 3u);
    EXPECT_EQ(line.runs[0].font, &font);
    EXPECT_NE(line.runs[1].font, &font);
    EXPECT_TRUE(line.runs[1].font->file().color());
    EXPECT_EQ(line.runs[1].start, 1);
    EXPECT_EQ(line.runs[1].end, 9);
    EXPECT_EQ(line.runs[1].glyphs.size(), 1u);  // one picture for the whole sequence
    EXPECT_EQ(line.runs[2].font, &font);
    EXPECT_EQ(emoji.asked, std::vector<char32_t>{0x1F468});
    // A unit inside a cluster counts the whole cluster as before it; the line is as tall as its tallest font.
    EXPECT_LT(line.offset_for_index(1), line.offset_for_index(2));
    EXPECT_NEAR(line.offset_for_index(2), line.offset_for_index(9), 1e-9);
    EXPECT_GE(line.ascent, line.runs[1].font->ascent());
}

TEST(TextPlatform, ColourGlyphsAreImagesAndOutlineGlyphsArePaths) {
    auto emoji = FontFile::open(installed(kEmoji));
    ASSERT_TRUE(emoji);
    EXPECT_TRUE(emoji->color());
    ScaledFont font(*emoji, 64);
    EmojiFallback none(64);
    const ShapedLine line = shape_line(u"\U0001F600", font, none, 0);
    ASSERT_EQ(line.runs.size(), 1u);
    const ColorGlyph* image = emoji->color_glyph(line.runs[0].glyphs[0].id, 64);
    ASSERT_NE(image, nullptr);
    EXPECT_NEAR(cairo_image_surface_get_height(image->image) * image->scale, 64 * 128.0 / 109, 2);

    auto regular = FontFile::open(installed(kRegular));
    ScaledFont latin(*regular, 64);
    const ShapedLine o = shape_line(u"o ", latin, none, 0);
    EXPECT_NE(regular->outline(o.runs[0].glyphs[0].id), nullptr);
    EXPECT_EQ(regular->outline(o.runs[0].glyphs[1].id), nullptr);  // a space has no outline
    EXPECT_EQ(regular->color_glyph(o.runs[0].glyphs[0].id, 64), nullptr);
}

TEST(TextPlatform, CanvasDrawsPremultipliedAndTracksWhatItTouched) {
    auto canvas = Canvas::create(40, 20, Canvas::Format::premultiplied_rgba);
    ASSERT_TRUE(canvas);
    EXPECT_TRUE(canvas->dirty().empty());
    canvas->fill_rect(10, 5, 4, 3, {1, 0, 0, 0.5});
    const PixelRect d = canvas->dirty();
    EXPECT_LE(d.left, 10);
    EXPECT_LE(d.top, 5);
    EXPECT_GE(d.right, 14);
    EXPECT_GE(d.bottom, 8);
    EXPECT_LE(d.right - d.left, 7);
    const std::uint8_t* p = canvas->begin_pixels() + 6 * canvas->stride() + 11 * 4;
    EXPECT_EQ(p[0], 0);    // blue
    EXPECT_EQ(p[2], 128);  // red, premultiplied
    EXPECT_EQ(p[3], 128);
    canvas->end_pixels({});
    canvas->clear(canvas->dirty());
    EXPECT_TRUE(canvas->dirty().empty());
    EXPECT_EQ(canvas->begin_pixels()[6 * canvas->stride() + 11 * 4 + 3], 0);
    canvas->end_pixels({});
    EXPECT_FALSE(Canvas::create(0, 10, Canvas::Format::alpha));
    EXPECT_FALSE(Canvas::create(40000, 10, Canvas::Format::alpha));
}

TEST(TextPlatform, GlyphsAreFilledAtSubpixelPositions) {
    auto file = FontFile::open(installed(kRegular));
    ScaledFont font(*file, 40);
    EmojiFallback none(40);
    const ShapedLine line = shape_line(u"l", font, none, 0);
    std::vector<int> left_column;
    for (double x : {10.0, 10.25, 10.5}) {
        auto canvas = Canvas::create(40, 50, Canvas::Format::alpha);
        canvas->draw_glyphs(line.runs[0], x, 40, {1, 1, 1, 1});
        const std::uint8_t* pixels = canvas->begin_pixels();
        int total = 0;
        for (int y = 0; y < 50; ++y) {
            for (int c = 0; c < 40; ++c) total += pixels[y * canvas->stride() + c] * c;
        }
        left_column.push_back(total);
        canvas->end_pixels({});
    }
    // The ink's horizontal moment grows with each quarter pixel (no snapping to whole pixels).
    EXPECT_LT(left_column[0], left_column[1]);
    EXPECT_LT(left_column[1], left_column[2]);
}

TEST(TextPlatform, FallbackFacesComeFromFontconfig) {
    const auto emoji = fallback_face(0x1F600, "Liberation Sans", true);
    ASSERT_TRUE(emoji);
    EXPECT_EQ(emoji->path, kEmoji);
    const auto star = fallback_face(0x2605, "Liberation Sans", false);
    ASSERT_TRUE(star);
    EXPECT_NE(star->path.find("DejaVu"), std::string::npos);
    EXPECT_FALSE(fallback_face(0xF0000, "Liberation Sans", false));
    EXPECT_EQ(substitute_family("Helvetica"), "Liberation Sans");
}

// Falls back to DejaVu Sans (Hebrew, combining marks) for characters and for clusters.
class DejaVuFallback : public FallbackFonts {
public:
    explicit DejaVuFallback(double size) {
        file_ = FontFile::open(installed("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
        font_ = std::make_unique<ScaledFont>(*file_, size);
    }
    ~DejaVuFallback() override { font_.reset(); }
    ScaledFont* fallback(char32_t cp, bool) override { return file_->has_char(cp) ? font_.get() : nullptr; }
    ScaledFont* fallback_cluster(std::u32string_view cluster) override {
        return covers_cluster(*file_, cluster) ? font_.get() : nullptr;
    }
    ScaledFont* font() { return font_.get(); }

private:
    std::unique_ptr<FontFile> file_;
    std::unique_ptr<ScaledFont> font_;
};

TEST(TextPlatform, BidiLevelsPerParagraphFromTheFirstStrongCharacter) {
    // "ab אב" then, after a line feed, "אב ab" and a paragraph of digits only.
    const std::u16string text = u"ab \u05D0\u05D1\n\u05D0\u05D1 ab\n12";
    const BidiLevels bidi = bidi_levels(text);
    const std::vector<std::uint8_t> levels = {0, 0, 0, 1, 1, 0, 1, 1, 1, 2, 2, 1, 0, 0};
    const std::vector<std::uint8_t> base = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0};
    EXPECT_EQ(bidi.levels, levels);
    EXPECT_EQ(bidi.base, base);
}

TEST(TextPlatform, RightToLeftRunsAreShapedInVisualOrderAndNotSplitBySpaces) {
    auto file = FontFile::open(installed(kRegular));
    ScaledFont font(*file, 40);
    DejaVuFallback dejavu(40);
    // Two Hebrew words from the fallback face: one run, its glyphs from the last unit to the first.
    const std::u16string hebrew = u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD";
    const BidiLevels bidi = bidi_levels(hebrew);
    const ShapedLine line = shape_line(hebrew, font, dejavu, 0, {}, bidi.levels, bidi.base[0]);
    ASSERT_EQ(line.runs.size(), 1u);
    EXPECT_EQ(line.runs[0].font, dejavu.font());
    std::vector<std::uint32_t> clusters;
    for (const ShapedGlyph& g : line.runs[0].glyphs) clusters.push_back(g.cluster);
    EXPECT_EQ(clusters, (std::vector<std::uint32_t>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_TRUE(line.right_to_left(0));
    // The first word's stretch is the right end of the line.
    const auto first = line.extents(0, 4);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NEAR(first[0].second, line.width, 1e-9);
    EXPECT_NEAR(measure_line(hebrew, font, dejavu, 0, bidi.levels, bidi.base[0]), line.width, 1e-9);

    // A Hebrew word in a Latin line: Latin, Hebrew reversed, Latin; trailing space at the base level.
    const std::u16string mixed = u"ab \u05D0\u05D1 cd ";
    const BidiLevels m = bidi_levels(mixed);
    const ShapedLine ltr = shape_line(mixed, font, dejavu, 0, {}, m.levels, m.base[0]);
    std::vector<std::uint32_t> order;
    for (const GlyphRun& run : ltr.runs) {
        for (const ShapedGlyph& g : run.glyphs) order.push_back(g.cluster);
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 4, 3, 5, 6, 7, 8}));
    EXPECT_FALSE(ltr.right_to_left(8));
}

TEST(TextPlatform, ClustersTakeOneFaceThatCoversBaseAndMarks) {
    auto file = FontFile::open(installed(kRegular));
    ScaledFont font(*file, 40);
    DejaVuFallback dejavu(40);
    // Liberation Sans has q but no combining acute: the whole cluster comes from DejaVu Sans.
    const ShapedLine q = shape_line(u"aq\u0301", font, dejavu, 0);
    ASSERT_EQ(q.runs.size(), 2u);
    EXPECT_EQ(q.runs[0].font, &font);
    EXPECT_EQ(q.runs[1].font, dejavu.font());
    // e + acute composes to a character Liberation Sans has: it stays in the primary face.
    EXPECT_TRUE(covers_cluster(*file, U"e\u0301"));
    EXPECT_FALSE(covers_cluster(*file, U"q\u0301"));
    EXPECT_TRUE(covers_cluster(*file, U"e\u0302"));
    EXPECT_FALSE(covers_cluster(*file, U"x\u0302"));
    EXPECT_EQ(shape_line(u"e\u0301", font, dejavu, 0).runs[0].font, &font);
}

}  // namespace
}  // namespace vantrel::platform
