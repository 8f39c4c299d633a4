// Text and title clips over the pipes: custom fonts at load, rasters in frames.
#include "font_test_support.h"
#include "motion/caption_animation.h"
#include "core/image.h"
#include "support/engine_process.h"
#include "text/text_renderer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace vantrel::test {
namespace {

using nlohmann::json;

// The loads ask for this size and the local reference raster uses it too, so the two can be
// compared pixel by pixel. A frame payload is 160 * 90 * 4 = 57600 bytes.
constexpr int kWidth = 160;
constexpr int kHeight = 90;

// The clip covers frames 0 to 29, so a request for frame 0 draws it.
json title_clip(json text) {
    return {{"id", "title-1"}, {"kind", "title"}, {"start", 0}, {"duration", 30}, {"text", std::move(text)}};
}

// Wraps the clips in a single track at 30 fps. The duration stays 30 whatever the clips say, so a
// test with later clips has to build its own document.
json document(json clips) {
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", 30},
            {"tracks", json::array({{{"id", "t0"}, {"clips", std::move(clips)}}})}};
}

// Fonts are forwarded untouched, which lets a test send a malformed value. A test may call this
// repeatedly on one engine; later frame requests then draw the newly loaded document.
Reply load(EngineProcess& engine, const json& doc, const json& fonts) {
    return engine.request({{"op", "load"}, {"id", 1}, {"document", doc}, {"width", kWidth}, {"height", kHeight},
                           {"fonts", fonts}});
}

TEST(TextRequests, TitleWithACustomFontMatchesItsRasterOverBlack) {
    const json fonts = json::array({{{"family", "Brand"}, {"data", base64(read_file(kDejaVuMono))}}});
    const json text = {{"text", "Mono 42"}, {"fontFamily", "Brand"}, {"fontSize", 0.2}, {"color", "#ffcc00"},
                       {"strokeWidth", 0.05}};
    EngineProcess engine;
    const Reply loaded = load(engine, document(json::array({title_clip(text)})), fonts);
    ASSERT_TRUE(loaded.ok()) << loaded.answer.dump();
    const Reply frame = engine.request({{"op", "frame"}, {"id", 2}, {"frame", 0}});
    ASSERT_TRUE(frame.ok()) << frame.answer.dump();
    // Checked before the loop, which indexes the payload directly.
    ASSERT_EQ(frame.payload.size(), static_cast<std::size_t>(kWidth) * kHeight * 4);

    // The same raster made here: the frame is it over opaque black.
    TextRenderer renderer(fonts, true);
    // A default CaptionSample is passed because this clip carries no caption.
    const auto raster = renderer.render(text, kWidth, kHeight, CaptionSample{});
    ASSERT_EQ(raster->width, kWidth);
    ASSERT_EQ(raster->height, kHeight);
    int yellow = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const std::uint8_t* want = raster->at(x, y);
            const std::uint8_t* got = &frame.payload[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            for (int c = 0; c < 3; ++c) {
                // The raster's colour is not premultiplied, so it is scaled by its alpha to get
                // the result over black. A channel of 204 with alpha 128 gives 102.4, and a frame
                // value from 101 to 103 passes.
                ASSERT_NEAR(got[c], want[c] * want[3] / 255.0, 1.5) << x << "," << y << " channel " << c;
            }
            ASSERT_EQ(got[3], 255);
            // Counts solid #ffcc00 pixels (255, 204, 0). Without this count, two blank images
            // would also match each other.
            yellow += (got[0] > 240 && got[1] > 190 && got[2] < 20) ? 1 : 0;
        }
    }
    EXPECT_GT(yellow, 100);
    EXPECT_EQ(engine.close_and_wait(), 0);
}

TEST(TextRequests, CustomFontFailuresFailTheLoadOnlyWithTextClips) {
    const json bad_fonts = json::array({{{"family", "Brand"}, {"data", "not base64!"}}});
    EngineProcess engine;
    // One track with no clips at all: with no text to draw, the undecodable font must not fail the
    // load.
    const json video_only = document(json::array());
    const Reply fine = load(engine, video_only, bad_fonts);
    EXPECT_TRUE(fine.ok()) << fine.answer.dump();
    // The same fonts on the same engine; only the title clip is new, and it is what makes the load
    // fail.
    const Reply failed = load(engine, document(json::array({title_clip({{"text", "x"}})})), bad_fonts);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Invalid custom font base64");
    // The fonts value here is an empty object, not a long array: a value of the wrong type is
    // answered with the message about the limit.
    const Reply too_many = load(engine, document(json::array({title_clip({{"text", "x"}})})), json::object());
    EXPECT_EQ(too_many.error(), "Native text accepts at most 32 custom fonts");
    EXPECT_EQ(engine.close_and_wait(), 0);
}

TEST(TextRequests, RasterFailuresReachTheFrameAnswer) {
    EngineProcess engine;
    // A size of 5 passes the load; its range is only checked once frame 0 draws the text.
    ASSERT_TRUE(load(engine, document(json::array({title_clip({{"text", "x"}, {"fontSize", 5}})})), json::array()).ok());
    const Reply frame = engine.request({{"op", "frame"}, {"id", 2}, {"frame", 0}});
    EXPECT_FALSE(frame.ok());
    EXPECT_NE(frame.error().find("Invalid native text font size"), std::string::npos) << frame.error();
    EXPECT_EQ(engine.close_and_wait(), 0);
}

// Text members are typed at load, but a bad one fails only the frames that draw its clip, with
// the reader's message, and a caption's own area takes the place of the object's.
TEST(TextRequests, BadTextMembersFailOnlyTheFramesThatDrawThem) {
    // Each clip lasts 30 frames, and the starts used below lie far enough apart that no two clips
    // overlap. A requested frame therefore draws exactly one of them: 610 falls in 600 to 629 and
    // reaches only "far".
    const auto clip = [](const char* id, int start, json text, bool caption) {
        return json{{"id", id}, {"kind", "title"}, {"start", start}, {"duration", 30}, {"text", std::move(text)},
                    {"metadata", {{"caption", caption}}}};
    };
    // Order matters: the caption must stay at index 1, where it is edited further down.
    const json clips = json::array({
        clip("fine", 0, {{"text", "x"}}, false),
        clip("caption", 300, {{"text", "x"}, {"_wrapWidth", nullptr}}, true),
        clip("area", 400, {{"text", "x"}, {"_wrapWidth", nullptr}}, false),
        clip("first", 500, {{"text", "x"}, {"bold", 1}, {"shadow", 3}, {"_safeWidth", "wide"}}, false),
        clip("far", 600, {{"text", "x"}, {"fontSize", "big"}}, false),
    });
    json doc = {{"timebase", {{"num", 30}, {"den", 1}}},
                {"duration", 700},
                {"tracks", json::array({{{"id", "t0"}, {"clips", clips}}})}};
    EngineProcess engine;
    ASSERT_TRUE(load(engine, doc, json::array()).ok());
    const auto frame = [&](int f) { return engine.request({{"op", "frame"}, {"frame", f}}); };
    const Reply first = frame(0);
    ASSERT_TRUE(first.ok()) << first.answer.dump();
    EXPECT_EQ(frame(610).error(), "[json.exception.type_error.302] type must be number, but is string");
    EXPECT_EQ(frame(410).error(), "[json.exception.type_error.302] type must be number, but is null");
    // This clip has three bad members, but the answer names the type error of "bold", so that one
    // must be reported ahead of "shadow" and "_safeWidth".
    EXPECT_EQ(frame(510).error(), "[json.exception.type_error.302] type must be boolean, but is number");
    // The text is the same as in frame 410, null "_wrapWidth" included; only the caption flag
    // differs, and here the null does no harm.
    const Reply caption = frame(310);
    ASSERT_TRUE(caption.ok()) << caption.answer.dump();
    // Byte equality after three failed frames shows that the failures left nothing behind in the
    // engine.
    EXPECT_EQ(frame(0).payload, first.payload);

    // The caption draws as it does without the member it overrides.
    doc["tracks"][0]["clips"][1]["text"].erase("_wrapWidth");
    // The edit changes only the local document, so it must be loaded again before the engine can
    // draw it.
    ASSERT_TRUE(load(engine, doc, json::array()).ok());
    EXPECT_EQ(frame(310).payload, caption.payload);
    EXPECT_EQ(engine.close_and_wait(), 0);
}

TEST(TextRequests, VeryLongColourStringsAreParsedNotFatal) {
    // A megabyte of blanks inside rgb(): still red text, and the engine goes on answering.
    const std::string red = "rgb(" + std::string(1000000, ' ') + "255,0,0)";
    EngineProcess engine;
    ASSERT_TRUE(load(engine, document(json::array({title_clip({{"text", "HH"}, {"fontSize", 0.5}, {"color", red}})})),
                     json::array())
                    .ok());
    const Reply frame = engine.request({{"op", "frame"}, {"id", 2}, {"frame", 0}});
    ASSERT_TRUE(frame.ok()) << frame.answer.dump().substr(0, 200);
    ASSERT_EQ(frame.payload.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    int reds = 0;
    for (std::size_t i = 0; i < frame.payload.size(); i += 4) {
        const std::uint8_t* p = frame.payload.data() + i;
        // The comparison adds 1 or 0 for each four-byte pixel.
        reds += p[0] > 200 && p[1] < 50 && p[2] < 50;
    }
    EXPECT_GT(reds, 50);
    const std::string bad = "rgb(" + std::string(1000000, ' ') + "x)";
    // The load succeeds even with an unparsable colour, because the colour is read when the frame
    // is drawn.
    ASSERT_TRUE(load(engine, document(json::array({title_clip({{"text", "x"}, {"color", bad}})})), json::array()).ok());
    const Reply failed = engine.request({{"op", "frame"}, {"id", 3}, {"frame", 0}});
    // The error repeats the whole colour, so the reply itself carries over a million characters.
    EXPECT_EQ(failed.error(), "Native text color is not supported: " + bad);
    EXPECT_EQ(engine.close_and_wait(), 0);
}

TEST(TextRequests, KaraokeCaptionHighlightsTheCurrentWord) {
    // The "from" and "to" values are character offsets with an exclusive end: in "HHHH HHHH" the
    // words are 0 to 4 and 5 to 9, and the space at 4 belongs to neither. The "start" and "end"
    // values are frames.
    const json caption = {{"bypass", false},
                          {"timing", "manual"},
                          {"template", {{"mode", "karaoke"}, {"highlightColor", "#ff0000"}, {"activeTextColor", "#ffffff"},
                                        {"mutedOpacity", 0.5}, {"motionFrames", 8}, {"strength", 1}}},
                          {"words", json::array({{{"from", 0}, {"to", 4}, {"start", 0}, {"end", 10}},
                                                 {{"from", 5}, {"to", 9}, {"start", 10}, {"end", 20}}})}};
    // Starting the clip at 0 lets word times be compared directly with requested frame numbers.
    json clip = {{"id", "cap"}, {"kind", "text"}, {"start", 0}, {"duration", 30},
                 {"text", {{"text", "HHHH HHHH"}, {"fontSize", 0.2}}}, {"caption", caption}};
    EngineProcess engine;
    ASSERT_TRUE(load(engine, document(json::array({clip})), json::array()).ok());
    // Red pixels in the left and the right half of the frame.
    const auto red_halves = [&](int f) {
        const Reply frame = engine.request({{"op", "frame"}, {"id", 2}, {"frame", f}});
        EXPECT_TRUE(frame.ok()) << frame.answer.dump();
        std::pair<int, int> counts{0, 0};
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const std::uint8_t* p = &frame.payload[(static_cast<std::size_t>(y) * kWidth + x) * 4];
                // The conditional picks one of the two counters and increments it in place. White
                // or dimmed white text has equal channels, so it can't pass as red.
                if (p[0] > 200 && p[1] < 40 && p[2] < 40) (x < kWidth / 2 ? counts.first : counts.second)++;
            }
        }
        return counts;
    };
    // Frame 3 lies in the first word's 0 to 10 and frame 15 in the second's 10 to 20. The zero
    // counts require that only the current word is red, and that the words stay on their own sides
    // of x = 80.
    const auto first = red_halves(3);
    EXPECT_GT(first.first, 50);
    EXPECT_EQ(first.second, 0);
    const auto second = red_halves(15);
    EXPECT_EQ(second.first, 0);
    EXPECT_GT(second.second, 50);
    EXPECT_EQ(engine.close_and_wait(), 0);
}

}  // namespace
}  // namespace vantrel::test
