/*
 * Checks that caption JSON and its text give the right picture state at a given frame, and that
 * text converts strictly between UTF-8 and UTF-16. Small builders produce a valid caption; the
 * tests alter parts of it, construct a CaptionAnimation and then compare the samples it returns.
 * Word ranges count UTF-16 units, so the conversion rules decide which ranges are legal.
 * Validation runs in the constructor, so a rejected caption is never sampled. The tests share the
 * constant kText and the builders' defaults, and changing either moves many of the expected
 * numbers.
 */
#include "motion/caption_animation.h"

#include "core/errors.h"
#include "core/utf.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

// The parameters are JSON values rather than integers so that the validation tests can pass a
// string, a fraction or an out-of-range number in any position.
json word(const json& from, const json& to, const json& start, const json& end) {
    return {{"from", from}, {"to", to}, {"start", start}, {"end", end}};
}

// These defaults pass validation and feed the arithmetic further down: 8 motion frames make the
// motion progress q = elapsed / 7, and 0.4 is the dimmed opacity expected from spotlight and
// readAlong.
json caption_template(const std::string& mode) {
    return {{"mode", mode},           {"highlightColor", "#FFCC00"}, {"activeTextColor", "#112233"},
            {"mutedOpacity", 0.4},    {"motionFrames", 8},           {"strength", 1}};
}

// Bypass is false here, so a caption with at least one valid word is active unless a test
// overrides it.
json caption(const std::string& mode, const json& words) {
    return {{"bypass", false}, {"timing", "transcript"}, {"template", caption_template(mode)}, {"words", words}};
}

// "one two three four": words at units [0,3) [4,7) [8,13) [14,18), each 10 frames from frame 10.
const std::string kText = "one two three four";
// Each word ends on the frame where the next one starts, so there are no gaps. Frame 33, for
// example, is three frames into the third word.
json four_words() {
    return json::array({word(0, 3, 10, 20), word(4, 7, 20, 30), word(8, 13, 30, 40), word(14, 18, 40, 50)});
}

// Returns the constructor's error message, or an empty string when the caption is accepted. It
// catches std::exception because some expected messages come from the JSON library's own exception
// types.
std::string failure_of(const json& c, const std::string& text = kText) {
    try {
        CaptionAnimation a(c, text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Takes the object by value, so the caller's caption stays intact and calls can be nested to
// change a member of the template. An existing key is overwritten and a new one, such as
// windowStart, is added.
json with(json object, const std::string& key, const json& value) {
    object[key] = value;
    return object;
}

// Works on a copy like with(). Erasing the key makes the member absent, which is a different case
// from setting it to null.
json without(json object, const std::string& key) {
    object.erase(key);
    return object;
}

// Pins both the wording and the order of the checks. Rows with two faults show which is reported
// first, so moving a check in the constructor can break a row even if each check still works
// alone.
TEST(CaptionAnimation, ValidationMessagesInOrder) {
    const json good = caption("karaoke", four_words());
    const json tmpl = good["template"];
    struct Case {
        json caption;
        std::string text;
        std::string message;
    };
    // The rows follow the order of the checks: object, structure, timing source, template, edit
    // clock, text decoding, then words one by one. Limits are tested just past the edge: unit 19
    // in an 18-unit text, or frame 2000000001. An end of 0 is a range error, while start 5 with
    // end 5 passes the range check and fails for having no duration.
    const std::vector<Case> cases = {
        {5, kText, "invalid caption state"},
        {json::array(), kText, "invalid caption state"},
        {without(good, "bypass"), kText, "invalid caption word timing"},
        {with(good, "bypass", 0), kText, "invalid caption word timing"},
        {without(good, "timing"), kText, "invalid caption word timing"},
        {with(good, "template", json::array()), kText, "invalid caption word timing"},
        {with(good, "words", json::object()), kText, "invalid caption word timing"},
        // The structure is checked before the timing source.
        {with(without(good, "words"), "timing", "guess"), kText, "invalid caption word timing"},
        {with(good, "timing", "guess"), kText, "invalid caption timing source"},
        {with(good, "timing", "Manual"), kText, "invalid caption timing source"},
        {with(good, "template", with(tmpl, "mode", "bogus")), kText, "invalid dynamic caption template"},
        {with(good, "template", without(tmpl, "mode")), kText, "invalid dynamic caption template"},
        {with(good, "template", with(tmpl, "highlightColor", "#FFCC0")), kText, "invalid dynamic caption template"},
        {with(good, "template", with(tmpl, "highlightColor", "#FFCC0G")), kText, "invalid dynamic caption template"},
        {with(good, "template", without(tmpl, "activeTextColor")), kText, "invalid dynamic caption template"},
        {with(good, "template", with(tmpl, "mutedOpacity", 1.5)), kText, "invalid dynamic caption template"},
        {with(good, "template", with(tmpl, "mutedOpacity", "0.5")), kText, "invalid dynamic caption template"},
        {with(good, "template", with(tmpl, "motionFrames", 0)), kText, "invalid dynamic caption template"},
        {with(good, "template", with(tmpl, "motionFrames", 2.5)), kText, "invalid dynamic caption template"},
        {with(good, "template", with(tmpl, "motionFrames", 18001)), kText, "invalid dynamic caption template"},
        {with(good, "template", with(tmpl, "strength", 2.01)), kText, "invalid dynamic caption template"},
        {with(good, "template", without(tmpl, "strength")), kText, "invalid dynamic caption template"},
        // A colour or mode that is present but not a string is the library's type error.
        {with(good, "template", with(tmpl, "highlightColor", 5)), kText,
         "[json.exception.type_error.302] type must be string, but is number"},
        {with(good, "template", with(with(tmpl, "mode", "bogus"), "activeTextColor", nullptr)), kText,
         "[json.exception.type_error.302] type must be string, but is null"},
        {with(good, "windowStart", 1.5), kText, "invalid caption edit clock"},
        {with(good, "windowStart", 2000000001), kText, "invalid caption edit clock"},
        {with(good, "windowStart", "3"), kText, "invalid caption edit clock"},
        // The text is decoded after the caption object is checked, before the words.
        {with(good, "windowStart", 1.5), "bad \xFF", "invalid caption edit clock"},
        {with(good, "words", json::array({5})), "bad \xFF", "invalid UTF-8"},
        {with(good, "words", json::array({5})), kText, "invalid caption word range"},
        {with(good, "words", json::array({without(word(0, 3, 0, 5), "end")})), kText, "invalid caption word range"},
        {with(good, "words", json::array({word(0, "3", 0, 5)})), kText, "invalid caption word range"},
        {with(good, "words", json::array({word(0, 3.5, 0, 5)})), kText, "invalid caption word range"},
        {with(good, "words", json::array({word(-1, 3, 0, 5)})), kText, "invalid caption word range"},
        {with(good, "words", json::array({word(0, 19, 0, 5)})), kText, "invalid caption word range"},
        {with(good, "words", json::array({word(0, 3, 0, 2000000001)})), kText, "invalid caption word range"},
        {with(good, "words", json::array({word(0, 3, 0, 0)})), kText, "invalid caption word range"},
        {with(good, "words", json::array({word(0, 4, 0, 5), word(3, 6, 5, 9)})), kText,
         "invalid caption word range"},  // overlaps the previous word
        {with(good, "words", json::array({word(0, 4, 5, 9), word(5, 7, 4, 9)})), kText,
         "invalid caption word range"},  // starts before the previous word
        {with(good, "words", json::array({word(3, 3, 0, 5)})), kText,
         "caption timing splits a character or has no duration"},
        {with(good, "words", json::array({word(0, 3, 5, 5)})), kText,
         "caption timing splits a character or has no duration"},
        {with(good, "words", json::array({word(0, 3, 7, 5)})), kText,
         "caption timing splits a character or has no duration"},
        // Per word in order: the first word's split is found before the second word's range.
        {with(good, "words", json::array({word(0, 3, 5, 5), word(0, 1, 0, 1)})), kText,
         "caption timing splits a character or has no duration"},
        // "hi \U0001F600": the emoji is units 3 and 4; 4 is the low surrogate.
        {with(good, "words", json::array({word(0, 4, 0, 5)})), "hi \xF0\x9F\x98\x80",
         "caption timing splits a character or has no duration"},
        {with(good, "words", json::array({word(4, 5, 0, 5)})), "hi \xF0\x9F\x98\x80",
         "caption timing splits a character or has no duration"},
    };
    // The dump identifies the failing row. It holds the caption but not the text, so two rows that
    // differ just in their text print the same thing.
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of(c.caption, c.text), c.message) << c.caption.dump();
    }

    // The unmodified caption must pass, otherwise the rejections above could come from the shared
    // base instead of the altered member.
    EXPECT_EQ(failure_of(good), "");
    // Units 3 to 5 cover the whole surrogate pair and end exactly at the text length, so both
    // edges are legal.
    EXPECT_EQ(failure_of(with(good, "words", json::array({word(3, 5, 0, 5)})), "hi \xF0\x9F\x98\x80"), "");
    // A whole number stored as floating point is accepted, and the lower limit itself is inside
    // the range.
    EXPECT_EQ(failure_of(with(good, "windowStart", -2000000000.0)), "");
    EXPECT_EQ(failure_of(with(good, "timing", "estimated")), "");
}

// Exactly 256 words are accepted and 257 are refused.
TEST(CaptionAnimation, WordCountLimit) {
    // The text is longer than the 257 units used, so the last word cannot fail for running past
    // the end.
    const std::string text(300, 'x');
    json words = json::array();
    // Word i covers unit i and frame i, so neighbours touch without overlapping and starts never
    // go backwards. That keeps the word checks satisfied and leaves the count as the one thing
    // under test.
    for (int i = 0; i < 256; ++i) words.push_back(word(i, i + 1, i, i + 1));
    const CaptionAnimation accepted(caption("karaoke", words), text);
    EXPECT_EQ(accepted.words().size(), 256u);
    // This word is valid by itself. The rejection therefore comes from the count, and it carries
    // the structural message rather than the word range one.
    words.push_back(word(256, 257, 256, 257));
    EXPECT_EQ(failure_of(caption("karaoke", words), text), "invalid caption word timing");
}

// Three ways to be inactive: an empty object, an empty word list and bypass. Bypass turns the
// effect off but does not excuse a malformed caption.
TEST(CaptionAnimation, InactiveForms) {
    EXPECT_FALSE(CaptionAnimation(json::object(), "\xFF").active());  // no caption: text unused
    // An empty word list passes validation but leaves nothing to animate.
    EXPECT_FALSE(CaptionAnimation(caption("karaoke", json::array()), kText).active());

    const CaptionAnimation bypassed(with(caption("karaoke", four_words()), "bypass", true), kText);
    EXPECT_FALSE(bypassed.active());
    // Frame 15 lies inside the first word, so without bypass this sample would carry a range.
    const CaptionSample s = bypassed.sample(15);
    EXPECT_FALSE(s.active);
    EXPECT_TRUE(s.ranges.empty());
    // An inactive sample has an empty key, unlike an active sample with nothing visible, whose key
    // is still a JSON object.
    EXPECT_EQ(s.raster_key(), "");
    // Validation still ran.
    EXPECT_EQ(failure_of(with(caption("karaoke", json::array({word(0, 3, 5, 5)})), "bypass", true)),
              "caption timing splits a character or has no duration");
}

// An active caption has no current word yet, and the modes fall into three groups: text hidden by
// opacity, text replaced by an empty string, and text shown plainly without emphasis.
TEST(CaptionAnimation, BeforeTheFirstWord) {
    // Frame 9 is the last whole frame before the first word starts at 10.
    const auto at_start = [](const std::string& mode) {
        return CaptionAnimation(caption(mode, four_words()), kText).sample(9);
    };
    // The sample stays active while hidden. Opacity 0 applies to the base text, and with no ranges
    // on top nothing is revealed.
    const CaptionSample typewriter = at_start("typewriter");
    EXPECT_TRUE(typewriter.active);
    EXPECT_EQ(typewriter.opacity, 0.0);
    EXPECT_TRUE(typewriter.ranges.empty());
    EXPECT_EQ(at_start("buildUp").opacity, 0.0);

    // These modes show one word by itself, so before the first word they replace the text with
    // nothing instead of making it transparent.
    for (const char* mode : {"wordPop", "wordSlide"}) {
        const CaptionSample s = at_start(mode);
        EXPECT_TRUE(s.replace) << mode;
        EXPECT_EQ(s.text, "") << mode;
        EXPECT_TRUE(s.ranges.empty()) << mode;
    }
    // Spotlight and readAlong belong here too: they dim the text to 0.4 once a word is current,
    // but leave it at full opacity until then.
    for (const char* mode : {"karaoke", "readAlong", "spotlight", "highlightBar", "underline", "beat"}) {
        const CaptionSample s = at_start(mode);
        EXPECT_TRUE(s.active) << mode;
        EXPECT_FALSE(s.replace) << mode;
        EXPECT_EQ(s.opacity, 1.0) << mode;
        EXPECT_TRUE(s.ranges.empty()) << mode;
        EXPECT_TRUE(s.boxes.empty()) << mode;
        EXPECT_EQ(s.motion, MotionSample{}) << mode;
    }
}

// The current word is the last one whose start has been reached. Its end frame does not clear it,
// so the highlight does not flicker off in pauses between words.
TEST(CaptionAnimation, CurrentWordStaysUntilTheNextStarts) {
    // Gaps between words: [0,3) in 10..12, [4,7) from 20, last word for good.
    const json words = json::array({word(0, 3, 10, 12), word(4, 7, 20, 22)});
    const CaptionAnimation karaoke(caption("karaoke", words), kText);
    // Frame 15 is past the first word's end at 12 and 19.5 is just short of the next start, yet
    // both still give [0,3). Frame 20 switches at once, and a very late frame keeps the last word.
    const std::vector<std::pair<double, CaptionRange>> expected = {
        {10, {0, 3, "#FFCC00", 1}}, {15, {0, 3, "#FFCC00", 1}}, {19.5, {0, 3, "#FFCC00", 1}},
        {20, {4, 7, "#FFCC00", 1}}, {1e9, {4, 7, "#FFCC00", 1}}};
    for (const auto& [frame, range] : expected) {
        const CaptionSample s = karaoke.sample(frame);
        // The size check is fatal because the next line indexes the first range.
        ASSERT_EQ(s.ranges.size(), 1u) << frame;
        EXPECT_EQ(s.ranges[0], range) << frame;
    }
    // The window start shifts the caption clock.
    const CaptionAnimation shifted(with(caption("karaoke", words), "windowStart", 20), kText);
    // The window start is added to the sampled frame: 0 + 20 = 20, which is where the second word
    // begins.
    EXPECT_EQ(shifted.sample(0).ranges.at(0).from, 4);
    const CaptionAnimation back(with(caption("karaoke", words), "windowStart", -5), kText);
    // With a start of -5, frame 14 maps to 9, before the first word, and frame 15 maps to 10, its
    // first frame.
    EXPECT_TRUE(back.sample(14).ranges.empty());
    EXPECT_EQ(back.sample(15).ranges.at(0).from, 0);
}

// Samples modes at one point inside the third word, so that the earlier words, the current word
// and the later text can be told apart in the result.
TEST(CaptionAnimation, ModesWithACurrentWord) {
    // Third word [8,13), frames 30..40 (D = 10); frame 33 is a third of the way: p = 3/9, q = 3/7.
    const auto at = [](const std::string& mode, double frame) {
        // Progress divides by one less than the frame count so that the last frame reaches 1: p =
        // (33 - 30) / (10 - 1), and q = (33 - 30) / (8 - 1) from the template's 8 motion frames.
        return CaptionAnimation(caption(mode, four_words()), kText).sample(frame);
    };
    const std::string hi = "#FFCC00";

    CaptionSample s = at("spotlight", 33);
    // The sample's opacity dims the base text, while the range has its own opacity of 1 and stays
    // bright.
    EXPECT_EQ(s.opacity, 0.4);
    EXPECT_EQ(s.ranges, (std::vector<CaptionRange>{{8, 13, hi, 1}}));

    s = at("readAlong", 33);
    EXPECT_EQ(s.opacity, 0.4);
    // Words already spoken stay highlighted, one range per word. The spaces between them belong to
    // no range and keep the dimmed look.
    EXPECT_EQ(s.ranges, (std::vector<CaptionRange>{{0, 3, hi, 1}, {4, 7, hi, 1}, {8, 13, hi, 1}}));

    s = at("highlightBar", 33);
    EXPECT_EQ(s.opacity, 1.0);
    // The highlight colour goes to the box here, so the word on top of it takes activeTextColor
    // instead.
    EXPECT_EQ(s.ranges, (std::vector<CaptionRange>{{8, 13, "#112233", 1}}));
    EXPECT_EQ(s.boxes, (std::vector<CaptionBox>{{8, 13, hi, "bar", 1}}));

    s = at("underline", 33);
    EXPECT_EQ(s.ranges, (std::vector<CaptionRange>{{8, 13, hi, 1}}));
    ASSERT_EQ(s.boxes.size(), 1u);
    EXPECT_EQ(s.boxes[0].style, "underline");
    // The line grows with the word's full length, so it uses p and not the motion progress q.
    EXPECT_DOUBLE_EQ(s.boxes[0].progress, 3.0 / 9.0);
    // Frame 39 is the last frame of [30,40): (39 - 30) / 9 = 1, so the line is complete before the
    // next word takes over.
    EXPECT_EQ(at("underline", 39).boxes.at(0).progress, 1.0);

    s = at("beat", 33);
    EXPECT_EQ(s.ranges, (std::vector<CaptionRange>{{8, 13, hi, 1}}));
    // The pulse is half a sine wave over the motion frames: at q = 3/7 the scale is about 1.078.
    EXPECT_DOUBLE_EQ(s.motion.scale, 1 + 0.08 * std::sin(M_PI * 3.0 / 7.0));
    // At frame 37, q = 7/7 and sin(pi) is practically zero, so the word is back at its normal size
    // before it ends.
    EXPECT_DOUBLE_EQ(at("beat", 37).motion.scale, 1 + 0.08 * std::sin(M_PI));

    s = at("buildUp", 33);
    EXPECT_EQ(s.opacity, 0.0);
    // One range runs from the start of the text to the end of the current word, so the spaces are
    // revealed too. Its empty colour differs from the highlight used by the other modes.
    EXPECT_EQ(s.ranges, (std::vector<CaptionRange>{{0, 13, "", 1}}));
    s = at("buildUp", 45);  // the last word reaches the end of the text
    // Once everything is revealed the sample switches to full opacity with no ranges, instead of
    // one range over the whole text.
    EXPECT_EQ(s.opacity, 1.0);
    EXPECT_TRUE(s.ranges.empty());
}

// Covers the reveal inside one word, the switch to the plain form when the text is complete, and
// characters made of two units.
TEST(CaptionAnimation, TypewriterRevealsCharacterByCharacter) {
    const std::string text = "abcdefghij klmnopqrs";  // 20 units
    // Eleven frames for ten units make the steps whole: the progress is frame / 10, so frame 5
    // reveals exactly 5 units and frame 10 all 10.
    const json words = json::array({word(0, 10, 0, 11)});
    const CaptionAnimation a(caption("typewriter", words), text);
    CaptionSample s = a.sample(0);
    EXPECT_EQ(s.opacity, 0.0);
    EXPECT_TRUE(s.ranges.empty());
    s = a.sample(5);
    EXPECT_EQ(s.opacity, 0.0);
    EXPECT_EQ(s.ranges, (std::vector<CaptionRange>{{0, 5, "", 1}}));
    // Frame 10 completes the word, and later frames stay there. The rest of the text belongs to no
    // word and is never revealed, so the opacity remains 0.
    for (double f : {10.0, 11.0, 100.0}) EXPECT_EQ(a.sample(f).ranges, (std::vector<CaptionRange>{{0, 10, "", 1}}));

    // A text exactly as long as the word: the whole text shows at full opacity.
    const CaptionAnimation whole(caption("typewriter", words), "abcdefghij");
    s = whole.sample(10);
    EXPECT_EQ(s.opacity, 1.0);
    EXPECT_TRUE(s.ranges.empty());
    // One unit short of the end the sample must still use the hidden base with a range; the plain
    // form starts at the full length.
    EXPECT_EQ(whole.sample(9).ranges, (std::vector<CaptionRange>{{0, 9, "", 1}}));

    // The reveal never stops between the two units of a surrogate pair: "ab\U0001F600cd".
    const CaptionAnimation emoji(caption("typewriter", json::array({word(0, 4, 0, 5)})), "ab\xF0\x9F\x98\x80" "cd");
    EXPECT_EQ(emoji.sample(2).ranges, (std::vector<CaptionRange>{{0, 2, "", 1}}));
    EXPECT_EQ(emoji.sample(3).ranges, (std::vector<CaptionRange>{{0, 4, "", 1}}));  // b = 3 moves to 4
}

// Both modes cut the current word out of the text and show it alone, so ranges are counted from
// the start of that word and not of the caption.
TEST(CaptionAnimation, WordPopAndWordSlideShowTheWordAlone) {
    const std::string text = "h\xC3\xA9llo w\xC3\xB6rld \xF0\x9F\x98\x80";  // "héllo wörld 😀"
    // Offsets count UTF-16 units: the accented letters take one unit each although they take two
    // bytes in UTF-8, and the emoji takes two units, 12 and 13.
    const json words = json::array({word(0, 5, 0, 20), word(6, 11, 20, 30), word(12, 14, 30, 31)});

    json pop = caption("wordPop", words);
    const CaptionAnimation a(pop, text);
    CaptionSample s = a.sample(20);
    EXPECT_TRUE(s.replace);
    EXPECT_EQ(s.text, "w\xC3\xB6rld");
    // The word is [6,11) in the caption but [0,5) in the replacement text.
    EXPECT_EQ(s.ranges, (std::vector<CaptionRange>{{0, 5, "#FFCC00", 1}}));
    // The entrance starts at 0.7 of full size: 1 + 0.3 * (0 - 1), as the overshoot curve is 0 at q
    // = 0.
    EXPECT_NEAR(s.motion.scale, 0.7, 1e-12);
    EXPECT_NEAR(a.sample(27).motion.scale, 1.0, 1e-12);  // q = 1 from the eighth frame on
    EXPECT_EQ(a.sample(30).text, "\xF0\x9F\x98\x80");
    // The emoji is a single character but its range ends at 2, because ranges count units.
    EXPECT_EQ(a.sample(30).ranges.at(0).to, 2);

    json slide = caption("wordSlide", words);
    // The slide offsets below are measured at strength 2, whereas the pop scale above uses the
    // default of 1.
    slide["template"]["strength"] = 2;
    const CaptionAnimation b(slide, text);
    s = b.sample(20);
    EXPECT_EQ(s.text, "w\xC3\xB6rld");
    // At q = 0 the word is at its full offset and starts at a quarter of its opacity, not fully
    // transparent.
    EXPECT_NEAR(s.motion.dy, 0.1, 1e-12);
    EXPECT_NEAR(s.motion.opacity, 0.25, 1e-12);
    // The motion is over at frame 27, with q = 7/7, and must hold its resting values until the
    // word ends at 30.
    for (double f : {27.0, 29.0}) {
        EXPECT_NEAR(b.sample(f).motion.dy, 0.0, 1e-12);
        EXPECT_NEAR(b.sample(f).motion.opacity, 1.0, 1e-12);
    }
    // Halfway through the motion: q = 0.5, e = 0.75.
    const CaptionSample mid = CaptionAnimation(slide, text).sample(0 + 3.5);
    // The offset shrinks with 1 - e, giving 0.025, and the opacity climbs from 0.25 by 0.75 * e,
    // giving 0.8125.
    EXPECT_NEAR(mid.motion.dy, 0.1 * 0.25, 1e-12);
    EXPECT_NEAR(mid.motion.opacity, 0.25 + 0.75 * 0.75, 1e-12);
}

// The motion length is the smaller of the template's motion frames and the word's own length, so a
// short word still settles before it goes.
TEST(CaptionAnimation, MotionFramesShortenedToTheWord) {
    // A 3-frame word with 8 motion frames: q reaches 1 on the word's third frame.
    const CaptionAnimation a(caption("wordPop", json::array({word(0, 3, 0, 3)})), kText);
    // At frame 1, q = 1/2 and the eased value is 1 - 0.5 * 0.5 = 0.75. The overshoot curve takes
    // that value minus one, -0.25, cubed and squared, which gives about 1.064 and a scale of about
    // 1.019.
    EXPECT_NEAR(a.sample(1).motion.scale, 1 + 0.3 * (1 + 2.70158 * -0.015625 + 1.70158 * 0.0625 - 1), 1e-12);
    EXPECT_NEAR(a.sample(2).motion.scale, 1.0, 1e-12);
    // A 1-frame word is complete at once.
    const CaptionAnimation b(caption("wordPop", json::array({word(0, 3, 0, 1)})), kText);
    // With one frame the divisor, frame count minus one, would be zero. The expected result is a
    // finished motion, not an undefined one.
    EXPECT_NEAR(b.sample(0).motion.scale, 1.0, 1e-12);
}

// The key identifies the drawn content of a sample, so its exact text matters. Members are in
// alphabetical order, and real numbers print as 1.0, so storing one as an integer would change the
// key.
TEST(CaptionSample, RasterKey) {
    const CaptionAnimation bar(caption("highlightBar", four_words()), kText);
    EXPECT_EQ(bar.sample(10).raster_key(),
              R"({"boxes":[[0,3,"#FFCC00","bar",1.0]],"opacity":1.0,"ranges":[[0,3,"#112233",1.0]],)"
              R"("replace":false,"text":""})");

    // The replacement fourth word keeps [14,18) valid, since the accented letter is one unit.
    const CaptionAnimation pop(caption("wordPop", four_words()), "one two three f\xC3\xBCrs");
    // The key holds the letter as raw UTF-8 and not as an escape, and the range is relative to the
    // cut-out word.
    EXPECT_EQ(pop.sample(45).raster_key(),
              "{\"boxes\":[],\"opacity\":1.0,\"ranges\":[[0,4,\"#FFCC00\",1.0]],\"replace\":true,"
              "\"text\":\"f\xC3\xBCrs\"}");

    // Samples that differ only in their motion share a key; other differences do not.
    const CaptionAnimation slide(caption("wordSlide", four_words()), kText);
    // Proves that the two motions really differ, so the equal keys that follow show that motion is
    // left out of the key.
    EXPECT_NE(slide.sample(10).motion, slide.sample(13).motion);
    EXPECT_EQ(slide.sample(10).raster_key(), slide.sample(13).raster_key());
    // Frame 20 moves to the second word, which changes the text and therefore the key.
    EXPECT_NE(slide.sample(10).raster_key(), slide.sample(20).raster_key());
    const CaptionAnimation typewriter(caption("typewriter", four_words()), kText);
    EXPECT_EQ(typewriter.sample(9).raster_key(), typewriter.sample(10).raster_key());  // b = 0 either way
    // Frame 12 has progress 2/9 over three units, about 0.67 of a unit. It must already reveal
    // something, so the count is not simply rounded down.
    EXPECT_NE(typewriter.sample(10).raster_key(), typewriter.sample(12).raster_key());
    EXPECT_EQ(typewriter.sample(9).raster_key(),
              R"({"boxes":[],"opacity":0.0,"ranges":[],"replace":false,"text":""})");
}

// The first half covers sequences of one to four bytes and the top of the code range; the second
// half covers malformed input, which must throw and not be replaced or skipped.
TEST(Utf, StrictUtf8Decoding) {
    EXPECT_EQ(utf8_to_utf16(""), u"");
    // Four characters become five units, as the emoji turns into a surrogate pair.
    EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(utf8_to_utf16("\xF4\x8F\xBF\xBF"), u"\U0010FFFF");
    EXPECT_EQ(utf8_to_utf16("\xEF\xBF\xBF"), u"\uFFFF");
    // The length is passed explicitly because building a string from a plain literal would stop at
    // the embedded zero. The decoder must carry that zero through.
    EXPECT_EQ(utf8_to_utf16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));

    // Correct arithmetic is not enough for these rows. The overlong form of '/' would yield the
    // right number if its bits were just combined, so length, surrogates and the upper limit need
    // checks of their own.
    const std::vector<std::string> invalid = {
        "\x80",              // lone continuation byte
        "a\xBF",             // continuation byte after ASCII
        "\xC3",              // truncated 2-byte sequence
        "\xE2\x82",          // truncated 3-byte sequence
        "\xF0\x9F\x98",      // truncated 4-byte sequence
        "\xC3(",             // bad continuation
        "\xE2\x28\xA1",      // bad continuation in the middle
        "\xC0\xAF",          // overlong '/'
        "\xC1\xBF",          // overlong
        "\xE0\x80\xAF",      // overlong 3-byte
        "\xF0\x80\x80\xAF",  // overlong 4-byte
        "\xED\xA0\x80",      // surrogate U+D800
        "\xED\xBF\xBF",      // surrogate U+DFFF
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  // invalid lead
        "\xFF",              // invalid lead
    };
    for (const std::string& s : invalid) {
        // EXPECT_THROW tests just the exception type, so the inner handler compares the message
        // first. PrintToString keeps the unprintable bytes readable in a failure report.
        EXPECT_THROW(
            {
                try {
                    utf8_to_utf16(s);
                } catch (const EngineError& e) {
                    EXPECT_STREQ(e.what(), "invalid UTF-8");
                    // Rethrown so that the surrounding macro still sees the exception; without
                    // this it would report that nothing was thrown.
                    throw;
                }
            },
            EngineError)
            << testing::PrintToString(s);
    }
}

// A round trip through both converters must reproduce the bytes, and unpaired surrogates must be
// refused.
TEST(Utf, Utf16ToUtf8) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)), text);
    for (const std::u16string& lone : {std::u16string(u"\xD83D"), std::u16string(u"\xDE00x"),
                                       std::u16string(u"a\xD83Dz"), std::u16string(u"\xDE00\xD83D")}) {
        try {
            utf16_to_utf8(lone);
            // Needed because a call that returns normally would otherwise let the test pass
            // without checking anything.
            ADD_FAILURE() << "accepted a lone surrogate";
        } catch (const EngineError& e) {
            EXPECT_STREQ(e.what(), "invalid UTF-16");
        }
    }
}

}  // namespace
}  // namespace vantrel
