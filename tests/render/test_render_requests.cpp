// "load" and "frame" over the pipes, with media made by the ffmpeg CLI.
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;

// 64 x 36, 30 fps, 120 frames; frame k is the colour (k, 255 - k, 7k mod 256).
std::string coded_video() {
    // FFV1 is lossless and the picture stays in RGB formats throughout, so tests can compare
    // decoded bytes exactly. With 120 frames the red value k never wraps, which makes it enough to
    // tell which source frame was drawn.
    return fixture("render_frames_ffv1.mkv",
                   "-f lavfi -i \"color=black:s=64x36:r=30:d=4,format=rgb24,geq=r='mod(N,256)':g='mod(255-N,256)':"
                   "b='mod(N*7,256)',format=bgra\" -c:v ffv1 -pix_fmt bgra");
}

// Left half red, right half blue.
std::string halves_still() {
    // The seam lies between columns 31 and 32.
    return fixture("render_halves.png",
                   "-f lavfi -i color=red:s=32x36,format=rgb24 -f lavfi -i color=blue:s=32x36,format=rgb24 "
                   "-filter_complex \"[0][1]hstack\" -frames:v 1");
}

// 2:1, so that it fills a 4 x 2 output exactly.
std::string white_wide_still() {
    return fixture("render_white_wide.png", "-f lavfi -i color=c=white:s=64x32,format=rgb24 -frames:v 1");
}

std::string grey_still() {
    // 0xC8 is 200, the grey value the tests below expect.
    return fixture("render_grey200.png", "-f lavfi -i color=c=0xC8C8C8:s=64x36,format=rgb24 -frames:v 1");
}

std::string white_still() {
    return fixture("render_white.png", "-f lavfi -i color=c=white:s=64x36,format=rgb24 -frames:v 1");
}

// By default the clip plays the whole 4 s source over 120 frames, one source frame per timeline
// frame. The merge is shallow: a member given here replaces the default of that name as a whole.
json video_clip(json members) {
    json clip = {{"id", "v"},         {"kind", "video"},    {"start", 0},
                 {"duration", 120},   {"sourcePath", coded_video()}, {"sourceIn", 0.0},
                 {"sourceOut", 4.0}};
    // An argument written as {} arrives as JSON null, not as an empty object, and update() would
    // throw on it.
    if (members.is_object()) clip.update(members);
    return clip;
}

// Tests with shorter clips pass their own duration, which also sets the first frame number that is
// refused: with the default, 119 is the last valid one.
json document(json clips, std::int64_t duration = 120) {
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", duration},
            {"tracks", json::array({{{"id", "t0"}, {"clips", clips}}})}};
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// load the test therefore goes on, and its later checks may fail as a result. An answer with
// supported false still passes here.
json load(EngineProcess& engine, const json& doc, json extra = json::object()) {
    json request = {{"op", "load"}, {"id", 1}, {"document", doc}, {"width", 64}, {"height", 36}};
    if (extra.is_object()) request.update(extra);
    Reply reply = engine.request(request);
    EXPECT_TRUE(reply.ok()) << reply.answer.dump();
    return reply.answer;
}

// Returns the reply unchecked so that callers can test failures too. Members of extra replace
// those of the request, even the frame number f.
Reply frame(EngineProcess& engine, std::int64_t f, json extra = json::object()) {
    json request = {{"op", "frame"}, {"id", 2}, {"frame", f}};
    if (extra.is_object()) request.update(extra);
    return engine.request(request);
}

// at() throws if the payload is too short, as after a failed request, so the test fails instead of
// reading past the end. The width must be passed when the output is not 64 wide.
std::array<int, 4> pixel(const Reply& reply, int x, int y, int width = 64) {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    return {reply.payload.at(at), reply.payload.at(at + 1), reply.payload.at(at + 2), reply.payload.at(at + 3)};
}

// Frame 90, for example, gives (90, 165, 630 mod 256 = 118, 255).
std::array<int, 4> coded(int k) { return {k % 256, (255 - k) % 256, (7 * k) % 256, 255}; }

TEST(RenderRequests, LoadAnswersAndFramePayloads) {
    EngineProcess engine;
    const json answer = load(engine, document(json::array({video_clip({})})));
    // Comparing the whole object also fails on an additional member.
    EXPECT_EQ(answer["result"], (json{{"duration", 120}, {"gpu", false}, {"supported", true}}));

    Reply rgba = frame(engine, 3);
    ASSERT_TRUE(rgba.ok()) << rgba.answer.dump();
    const json& result = rgba.result();
    EXPECT_EQ(result["frame"], 3);
    EXPECT_EQ(result["width"], 64);
    EXPECT_EQ(result["height"], 36);
    // Frame 3 at 30 fps is 0.1 s, and 0.1 s at 48000 samples per second is 4800.
    EXPECT_EQ(result["sample"], 4800);
    EXPECT_EQ(result["videoSessions"], 1);
    EXPECT_EQ(result["audioSessions"], 0);
    EXPECT_TRUE(result.contains("seeks"));
    EXPECT_GT(result["cacheBytes"].get<std::int64_t>(), 0);
    EXPECT_FALSE(result.contains("format"));
    ASSERT_EQ(rgba.payload.size(), 64u * 36 * 4);

    // A drafts value that is not an array makes an RGBA request fail, but the NV12 path does not
    // look at it.
    Reply nv12 = frame(engine, 3, {{"format", "nv12"}, {"drafts", "ignored"}});
    ASSERT_TRUE(nv12.ok()) << nv12.answer.dump();
    EXPECT_EQ(nv12.result()["format"], "nv12");
    EXPECT_EQ(nv12.result()["gpu"], false);
    // One luma byte per pixel plus half as many chroma bytes: 2304 + 1152 = 3456.
    EXPECT_EQ(nv12.payload.size(), 64u * 36 * 3 / 2);

    // A request row is merged over a request for frame 0. The list of seventeen empty drafts is
    // refused with the same error as a drafts value that is not an array.
    struct Bad {
        json request;
        std::string error;
    } bad[] = {
        {{{"frame", 120}}, "frame outside timeline"},
        {{{"frame", -1}}, "frame outside timeline"},
        {{{"frame", 0}, {"format", "RGBA"}}, "frame format must be \"rgba\" or \"nv12\""},
        {{{"frame", 0}, {"drafts", json::object()}}, "invalid native visual drafts"},
        {{{"frame", 0}, {"drafts", json::array({json::object(), json::object(), json::object(), json::object(),
                                                 json::object(), json::object(), json::object(), json::object(),
                                                 json::object(), json::object(), json::object(), json::object(),
                                                 json::object(), json::object(), json::object(), json::object(),
                                                 json::object()})}},
         "invalid native visual drafts"},
        {{{"frame", 0}, {"drafts", json::array({{{"clipId", "nobody"}}})}}, "draft clip is not in the loaded timeline"},
    };
    for (const Bad& b : bad) {
        Reply reply = frame(engine, 0, b.request);
        EXPECT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), b.error) << b.request.dump();
        // A failed request announces no payload, so the next reply on the pipe starts right after
        // the answer.
        EXPECT_EQ(reply.answer["bytes"], 0);
    }
    // The refused requests must not have ended the process or changed its exit code.
    EXPECT_EQ(engine.close_and_wait(), 0);
}

TEST(RenderRequests, SourceTimeFollowsSpeedReversalFreezeAndTheOutPoint) {
    // Forward clips show in + local x speed: 1.0 s + 30 x 2 / 30 s = 3.0 s, frame 90. Reversed
    // clips count back from the out point by local + 1 steps: 90 - 1 = 89, and at speed 2 on local
    // frame 10, 90 - 11 x 2 = 68. Freeze stays at the in point, 2.0 s = frame 60. An out point of
    // 1.02 s lies within frame 30, which is held. With start 10, frame 12 is local frame 2: 15 + 2
    // = 17.
    struct Case {
        const char* name;
        json members;
        std::int64_t frame;
        int expected_source_frame;
    } cases[] = {
        {"plain", {}, 17, 17},
        {"speed 2 from 1.0", {{"speed", 2.0}, {"sourceIn", 1.0}}, 30, 90},
        {"reversed", {{"reversed", true}, {"sourceOut", 3.0}}, 0, 89},
        {"reversed speed 2", {{"reversed", true}, {"speed", 2.0}, {"sourceIn", 1.0}, {"sourceOut", 3.0}}, 10, 68},
        {"freeze", {{"freeze", true}, {"sourceIn", 2.0}}, 50, 60},
        {"past the out point", {{"sourceOut", 1.02}}, 45, 30},
        {"late start", {{"start", 10}, {"sourceIn", 0.5}}, 12, 17},
    };
    EngineProcess engine;
    for (const Case& c : cases) {
        load(engine, document(json::array({video_clip(c.members)})));
        Reply reply = frame(engine, c.frame);
        ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.answer.dump();
        EXPECT_EQ(pixel(reply, 20, 20), coded(c.expected_source_frame)) << c.name;
        // The frame-sized opaque source is copied byte for byte.
        for (int y = 0; y < 36; ++y) {
            for (int x = 0; x < 64; ++x) {
                if (pixel(reply, x, y) != coded(c.expected_source_frame)) {
                    ADD_FAILURE() << c.name << " differs at " << x << "," << y;
                    // Ends the outer loop as well, so a wrong picture is reported once and not for
                    // up to 2304 pixels.
                    y = 36;
                    break;
                }
            }
        }
    }
    // Before the clip's start and after its end nothing is drawn.
    load(engine, document(json::array({video_clip({{"start", 10}, {"duration", 5}})})));
    // The clip covers the half-open range 10 .. 14: frame 15 is already empty, and frame 14 shows
    // source frame 14 - 10 = 4.
    EXPECT_EQ(pixel(frame(engine, 9), 5, 5), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(frame(engine, 15), 5, 5), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(frame(engine, 14), 5, 5), coded(4));
}

TEST(RenderRequests, StillsFlipsCropAndOpacity) {
    EngineProcess engine;
    // Both source times are 0, an empty range for a video, yet the picture must show on any frame
    // of the clip, such as frame 12 below.
    const json still = {{"id", "s"}, {"kind", "image"}, {"start", 0}, {"duration", 30}, {"sourcePath", halves_still()},
                        {"sourceIn", 0.0}, {"sourceOut", 0.0}};
    const std::array<int, 4> red{255, 0, 0, 255}, blue{0, 0, 255, 255}, black{0, 0, 0, 255};

    load(engine, document(json::array({still}), 30));
    Reply plain = frame(engine, 12);
    EXPECT_EQ(pixel(plain, 5, 5), red);
    EXPECT_EQ(pixel(plain, 60, 30), blue);

    json flipped = still;
    flipped["flipped"] = true;
    load(engine, document(json::array({flipped}), 30));
    Reply mirrored = frame(engine, 0);
    EXPECT_EQ(pixel(mirrored, 5, 5), blue);
    EXPECT_EQ(pixel(mirrored, 60, 30), red);

    // Rotated half a turn: the halves swap too (away from the seam).
    json turned = still;
    // A half turn also swaps top and bottom, but the halves look the same from top to bottom, so
    // the expected pixels equal those of the flip.
    turned["transform"] = {{"rotation", {{"static", 180}}}};
    load(engine, document(json::array({turned}), 30));
    Reply rotated = frame(engine, 0);
    EXPECT_EQ(pixel(rotated, 5, 5), blue);
    EXPECT_EQ(pixel(rotated, 60, 30), red);

    // Right half cropped away: cw = 32, fit = min(64 / 32, 36 / 36) = 1, so the red half
    // is drawn at its own size, centred at x 16 .. 47.
    json cropped = still;
    cropped["crop"] = {{"right", 0.5}};
    load(engine, document(json::array({cropped}), 30));
    Reply crop = frame(engine, 0);
    // Columns 15 and 48 are the first ones outside the red half on either side, so a shift by a
    // single pixel is noticed.
    EXPECT_EQ(pixel(crop, 15, 18), black);
    EXPECT_EQ(pixel(crop, 16, 18), red);
    EXPECT_EQ(pixel(crop, 47, 18), red);
    EXPECT_EQ(pixel(crop, 48, 18), black);

    // Opacity 0.5 over black: round(0.5 x 255) = 128.
    json faded = still;
    // The still has an opaque red of 255, and 127.5 rounds up.
    faded["transform"] = {{"opacity", {{"static", 0.5}}}};
    load(engine, document(json::array({faded}), 30));
    EXPECT_EQ(pixel(frame(engine, 0), 5, 5), (std::array<int, 4>{128, 0, 0, 255}));
}

TEST(RenderRequests, LaterClipsDrawOnTopAndBoxesSitWhereTheyAsk) {
    EngineProcess engine;
    const json base = {{"id", "base"}, {"kind", "image"}, {"start", 0}, {"duration", 30}, {"sourcePath", white_still()}};
    const json pip = {{"id", "pip"},      {"kind", "image"}, {"start", 0},
                      {"duration", 30},   {"sourcePath", halves_still()},
                      {"metadata", {{"ovScale", 0.5}, {"ovX", 0.5}, {"ovY", 0.5}}}};
    // The track listed first has the higher order and must end up on top. Going by list position
    // would draw the full-frame white picture last and hide the inset.
    json doc = {{"timebase", {{"num", 30}, {"den", 1}}},
                {"duration", 30},
                {"tracks", json::array({{{"id", "over"}, {"order", 2}, {"clips", json::array({pip})}},
                                        {{"id", "under"}, {"order", 1}, {"clips", json::array({base})}}})}};
    load(engine, doc);
    Reply reply = frame(engine, 0);
    ASSERT_TRUE(reply.ok()) << reply.answer.dump();
    // Box 32 x 18 at (32, 18): its left half red, right half blue; white elsewhere.
    EXPECT_EQ(pixel(reply, 10, 10), (std::array<int, 4>{255, 255, 255, 255}));
    // The samples lie one pixel inside the box's corners, (32, 18) and (63, 35), and on either
    // side of its seam at column 48.
    EXPECT_EQ(pixel(reply, 33, 19), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(reply, 62, 34), (std::array<int, 4>{0, 0, 255, 255}));
    // Column 31 is the last one left of the box, at a height where the box is present.
    EXPECT_EQ(pixel(reply, 31, 30), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(RenderRequests, TransitionsDrawBothClipsIsolatedAndBlendOnce) {
    EngineProcess engine;
    // A cut at frame 30 with a 10-frame wipe: the span covers frames 25 .. 34.
    json outgoing = video_clip({{"id", "a"}, {"duration", 30}, {"sourceOut", 1.0},
                                {"transitionOut", {{"kind", "wipe"}, {"durationFrames", 10}}}});
    // The in point of 2.0 s is source frame 60, so from its start on the clip shows source frame
    // 60 + (f - 30).
    json incoming = video_clip({{"id", "b"}, {"start", 30}, {"duration", 30}, {"sourceIn", 2.0}, {"sourceOut", 3.0}});
    load(engine, document(json::array({outgoing, incoming}), 60));

    // First frame of the span: the outgoing clip alone.
    EXPECT_EQ(pixel(frame(engine, 25), 40, 20), coded(25));
    // Inside the span the incoming clip runs ahead of its in point, down to the source's start:
    // frame 29 is one frame before its start, so source time 2.0 - 1/30 (frame 59).
    Reply mid = frame(engine, 29);
    // Inside the span the wipe shows the incoming clip at the left edge and the outgoing one at
    // the right, so one reply reveals the source time of both.
    EXPECT_EQ(pixel(mid, 0, 20), coded(59));
    EXPECT_EQ(pixel(mid, 63, 20), coded(29));
    // Last frame of the span: the incoming clip alone; after it, the clip as usual.
    EXPECT_EQ(pixel(frame(engine, 34), 40, 20), coded(64));
    // 60 + (35 - 30) = 65: leaving the span causes no jump in the source time.
    EXPECT_EQ(pixel(frame(engine, 35), 40, 20), coded(65));
    // Past its out point the outgoing clip holds its last frame ...
    const Reply held = frame(engine, 33);
    // Frame 33 would need source time 1.1 s, which is limited to the out point 1.0 s; the picture
    // at that time is source frame 30, not 29.
    EXPECT_EQ(pixel(held, 63, 20), coded(30));
    // ... and the two clips of the transition decode in sessions of their own.
    EXPECT_EQ(held.result()["videoSessions"], 2);

    // With a longer source the outgoing clip runs on past its out point inside the span.
    outgoing["sourceDuration"] = 4.0;
    // The clip's own out point is still 1.0 s. Knowing that the source lasts 4 s is what lets the
    // outgoing clip run on to source frame 33, while the incoming one shows 60 + 3 = 63 as before.
    load(engine, document(json::array({outgoing, incoming}), 60));
    EXPECT_EQ(pixel(frame(engine, 33), 63, 20), coded(33));
    EXPECT_EQ(pixel(frame(engine, 33), 0, 20), coded(63));

    // Without a transition the clips of one track share one decoder session.
    outgoing.erase("transitionOut");
    load(engine, document(json::array({outgoing, incoming}), 60));
    // Both clips read the same file on the same track. The count must still be 1 at frame 40,
    // after playback has moved into the second clip.
    EXPECT_EQ(frame(engine, 10).result()["videoSessions"], 1);
    const Reply later = frame(engine, 40);
    // 60 + (40 - 30) = 70: the shared session has to move to the second clip's own source
    // position.
    EXPECT_EQ(pixel(later, 40, 20), coded(70));
    EXPECT_EQ(later.result()["videoSessions"], 1);
}

TEST(RenderRequests, TextClipsAreRasterizedAndPlacedOverMedia) {
    EngineProcess engine;
    const json block = {{"id", "t"}, {"kind", "text"}, {"start", 0}, {"duration", 10},
                        {"text", {{"text", "HH"}, {"fontSize", 0.5}, {"color", "#ffffff"}}}};
    // Listed first, drawn last: text comes after every media clip.
    const json under = {{"id", "u"}, {"kind", "image"}, {"start", 0}, {"duration", 10}, {"sourcePath", grey_still()}};
    json shifted = block;
    shifted["transform"] = {{"x", {{"static", 0.3}}}};
    // Collects the columns that hold text. The background is 200 and the text 255, so a red value
    // above 230 picks out the letters and leaves out their faint edges. Columns come in rising
    // order, so front() and back() are the left and right edges of the text.
    auto lit_columns = [](const Reply& reply) {
        std::vector<int> columns;
        for (int x = 0; x < 64; ++x) {
            for (int y = 0; y < 36; ++y) {
                if (pixel(reply, x, y)[0] > 230) {
                    columns.push_back(x);
                    // One bright pixel is enough; without the break a column would be listed
                    // several times.
                    break;
                }
            }
        }
        return columns;
    };
    load(engine, document(json::array({block, under}), 10));
    Reply centred = frame(engine, 0);
    ASSERT_TRUE(centred.ok()) << centred.answer.dump();
    const std::vector<int> centre = lit_columns(centred);
    ASSERT_FALSE(centre.empty());
    // The corner shows the grey still, so the text was drawn over the media and did not replace
    // it.
    EXPECT_EQ(pixel(centred, 0, 0), (std::array<int, 4>{200, 200, 200, 255}));
    // The text must lie on both sides of the middle column; its exact width depends on the font
    // and is not checked.
    EXPECT_LT(centre.front(), 32);
    EXPECT_GT(centre.back(), 32);

    load(engine, document(json::array({shifted, under}), 10));
    const std::vector<int> moved = lit_columns(frame(engine, 0));
    ASSERT_FALSE(moved.empty());
    // 0.3 of the width: about 19 pixels to the right.
    EXPECT_NEAR(moved.front() - centre.front(), 19, 1);
    // 0.3 x 64 = 19.2. Both edges have to move by the same amount, which rules out text that was
    // stretched or cut off.
    EXPECT_NEAR(moved.back() - centre.back(), 19, 1);
}

TEST(RenderRequests, AlphaOptionGivesStraightColour) {
    EngineProcess engine;
    const json grey = {{"id", "g"},        {"kind", "image"}, {"start", 0},
                       {"duration", 10},   {"sourcePath", grey_still()},
                       {"transform", {{"opacity", {{"static", 0.5}}}}}};
    // The timeline is 20 frames long and the clip 10, which leaves frames 10 .. 19 with nothing to
    // draw.
    load(engine, document(json::array({grey}), 20), {{"alpha", true}});
    // Stored as 100 with alpha 128, then min(255, (100 x 255 + 64) / 128) = 199.
    EXPECT_EQ(pixel(frame(engine, 0), 7, 7), (std::array<int, 4>{199, 199, 199, 128}));
    // Nothing visible: all zero, whatever the global look.
    Reply empty = frame(engine, 15);
    EXPECT_EQ(empty.payload, std::vector<std::uint8_t>(64 * 36 * 4, 0));

    // NV12 of the transparent frame: black.
    Reply nv12 = frame(engine, 15, {{"format", "nv12"}});
    ASSERT_TRUE(nv12.ok());
    // 16 is black in limited-range luma. The chroma plane starts after 64 x 36 = 2304 luma bytes,
    // and 128 there means no colour.
    EXPECT_EQ(nv12.payload[0], 16);
    EXPECT_EQ(nv12.payload[64 * 36], 128);
}

TEST(RenderRequests, Nv12OfWhiteBlackAndATinyFrame) {
    EngineProcess engine;
    const json white = {{"id", "w"}, {"kind", "image"}, {"start", 0}, {"duration", 1}, {"sourcePath", white_still()}};
    // The clip lasts one frame of two, so the same load gives a white frame 0 and an empty frame
    // 1.
    load(engine, document(json::array({white}), 2));
    Reply lit = frame(engine, 0, {{"format", "nv12"}});
    ASSERT_TRUE(lit.ok()) << lit.answer.dump();
    // White is 235 in limited range, not 255.
    EXPECT_EQ(lit.payload[0], 235);
    // Chroma is stored as interleaved pairs, so an even offset and the next one are the two parts
    // of one pair.
    EXPECT_EQ(lit.payload[64 * 36 + 10], 128);
    EXPECT_EQ(lit.payload[64 * 36 + 11], 128);
    Reply dark = frame(engine, 1, {{"format", "nv12"}});
    EXPECT_EQ(dark.payload[100], 16);
    EXPECT_EQ(dark.payload.back(), 128);

    json wide = white;
    wide["sourcePath"] = white_wide_still();
    // The 2:1 still is needed here: a 64 x 36 one would be only about 3.6 pixels wide at a height
    // of 2 and leave dark sides.
    load(engine, document(json::array({wide}), 2), {{"width", 4}, {"height", 2}});
    Reply tiny = frame(engine, 0, {{"format", "nv12"}});
    ASSERT_TRUE(tiny.ok()) << tiny.answer.dump();
    // Eight luma bytes for 4 x 2 pixels, then two chroma pairs, one for each 2 x 2 block.
    EXPECT_EQ(tiny.payload, (std::vector<std::uint8_t>{235, 235, 235, 235, 235, 235, 235, 235, 128, 128, 128, 128}));
    EXPECT_EQ(tiny.result()["width"], 4);

    // An odd width is accepted by load and by RGBA frames; only the NV12 request is refused,
    // because its chroma covers blocks of 2 x 2 pixels.
    load(engine, document(json::array({white}), 2), {{"width", 5}, {"height", 4}});
    EXPECT_TRUE(frame(engine, 0).ok());
    EXPECT_EQ(frame(engine, 0, {{"format", "nv12"}}).error(), "nv12 frames require even dimensions");
}

TEST(RenderRequests, FailedLoadsKeepThePreviousCore) {
    EngineProcess engine;
    const json white = {{"id", "w"}, {"kind", "image"}, {"start", 0}, {"duration", 5}, {"sourcePath", white_still()}};
    load(engine, document(json::array({white}), 5));

    // The width 4294967360 is 2^32 + 64. Cut to 32 bits it would become a valid 64, so the row
    // checks that the range is tested on the full number.
    struct Bad {
        json extra;
        std::string error;
    } bad[] = {
        {{{"sessions", 9}}, "native decoder session limit must be between 1 and 8"},
        {{{"sessions", -1}}, "native decoder session limit must be between 1 and 8"},
        {{{"width", 1}, {"height", 1000}}, "invalid render dimensions"},
        {{{"width", 8192}, {"height", 4097}}, "invalid render dimensions"},
        {{{"width", 4294967360LL}}, "invalid render dimensions"},
        {{{"renderer", "metal"}}, "renderer must be \"cpu\" or \"gpu\""},
    };
    for (const Bad& b : bad) {
        // The refused document is empty and 3 frames long, the kept one white and 5 frames long. A
        // good frame 4 with white pixels therefore proves which of the two is still loaded.
        json request = {{"op", "load"}, {"document", document(json::array(), 3)}};
        request.update(b.extra);
        Reply reply = engine.request(request);
        EXPECT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), b.error) << b.extra.dump();
        // The previous document still renders.
        Reply still = frame(engine, 4);
        ASSERT_TRUE(still.ok()) << still.answer.dump();
        EXPECT_EQ(pixel(still, 1, 1), (std::array<int, 4>{255, 255, 255, 255}));
    }
    // A rejected document too; playback is gone in that state.
    Reply rejected = engine.request({{"op", "load"}, {"document", {{"duration", 3}}}});
    EXPECT_FALSE(rejected.ok());
    EXPECT_TRUE(frame(engine, 4).ok());
    // The old core still answers frame requests while playback reports that nothing is loaded: the
    // two are not kept or dropped together.
    EXPECT_EQ(engine.request({{"op", "playback_state"}}).error(), "load a supported timeline first");
    EXPECT_EQ(engine.request({{"op", "play"}}).error(), "load a supported timeline first");

    // A malformed "hwDecode" or "alpha" fails after the new core took over: the new document
    // renders, still without playback.
    for (const json& extra : {json{{"hwDecode", "yes"}}, json{{"alpha", 1}}}) {
        // Every pass starts from a complete load, since the pass before leaves the empty 3-frame
        // document in place.
        load(engine, document(json::array({white}), 5));
        json request = {{"op", "load"}, {"document", document(json::array(), 3)}, {"width", 64}, {"height", 36}};
        request.update(extra);
        Reply failed = engine.request(request);
        EXPECT_FALSE(failed.ok()) << extra.dump();
        // Only the start of the message is compared, which is the JSON library's number for a
        // value of the wrong type.
        EXPECT_EQ(failed.error().rfind("[json.exception.type_error.302]", 0), 0u) << failed.error();
        // Frame 4 exists in the white document but not in the new one, the opposite of the result
        // for the refused options above.
        EXPECT_EQ(frame(engine, 4).error(), "frame outside timeline") << extra.dump();
        Reply fresh = frame(engine, 2);
        ASSERT_TRUE(fresh.ok()) << fresh.answer.dump();
        EXPECT_EQ(pixel(fresh, 1, 1), (std::array<int, 4>{0, 0, 0, 255}));
        EXPECT_EQ(engine.request({{"op", "playback_state"}}).error(), "load a supported timeline first");
    }
    // Puts back a complete load, because the loop ends on a core without playback.
    load(engine, document(json::array({white}), 5));

    // "gpu" behaves as "cpu"; the largest output is accepted.
    Reply gpu = engine.request({{"op", "load"}, {"document", document(json::array(), 3)}, {"renderer", "gpu"},
                                {"width", 8192}, {"height", 4096}});
    ASSERT_TRUE(gpu.ok()) << gpu.answer.dump();
    EXPECT_EQ(gpu.result()["gpu"], false);

    // An unsupported document releases the core, whatever the size members hold.
    json unsupported = document(json::array({{{"id", "odd"}, {"kind", "hologram"}, {"start", 0}, {"duration", 1}}}), 3);
    // A width that is not a number would be an error if it were read. The ok answer shows that
    // support for the document is decided first.
    Reply answer = engine.request({{"op", "load"}, {"document", unsupported}, {"width", "wide"}});
    ASSERT_TRUE(answer.ok()) << answer.answer.dump();
    // An unsupported clip is listed as its id and kind in one string; the inner braces make a JSON
    // array with one element.
    EXPECT_EQ(answer.result(), (json{{"supported", false}, {"unsupported", {"odd: hologram"}}}));
    EXPECT_EQ(frame(engine, 0).error(), "load a supported timeline first");
}

TEST(RenderRequests, DraftsApplyToOneFrameOnly) {
    EngineProcess engine;
    const json grey = {{"id", "g"}, {"kind", "image"}, {"start", 0}, {"duration", 10}, {"sourcePath", grey_still()}};
    load(engine, document(json::array({grey}), 10));
    const std::array<int, 4> grey200{200, 200, 200, 255}, black{0, 0, 0, 255};

    // An x of 0.5 moves the picture by half the width, 32 columns, so column 20 is uncovered and
    // column 40 still shows grey.
    Reply moved = frame(engine, 0, {{"drafts", json::array({{{"clipId", "g"}, {"x", 0.5}}})}});
    ASSERT_TRUE(moved.ok()) << moved.answer.dump();
    EXPECT_EQ(pixel(moved, 20, 10), black);
    EXPECT_EQ(pixel(moved, 40, 10), grey200);

    // Drafts for one clip add up in list order: x is set to 0.25, then dx adds 0.25, which matches
    // the single draft of 0.5. The two members may come in separate drafts but not in the same
    // one, as the first bad row shows.
    Reply summed = frame(engine, 0, {{"drafts", json::array({{{"clipId", "g"}, {"x", 0.25}}, {{"clipId", "g"}, {"dx", 0.25}}})}});
    EXPECT_EQ(summed.payload, moved.payload);

    // Half of 200 over black is 100, and alpha stays 255.
    Reply faded = frame(engine, 0, {{"drafts", json::array({{{"clipId", "g"}, {"opacity", 0.5}}})}});
    EXPECT_EQ(pixel(faded, 3, 3), (std::array<int, 4>{100, 100, 100, 255}));

    // This id stands for the look of the whole video and not for a clip. It takes colour members,
    // while a position is refused in the table below.
    Reply brighter = frame(engine, 0, {{"drafts", json::array({{{"clipId", "$global-color"}, {"colorExposure", 0.2}}})}});
    ASSERT_TRUE(brighter.ok()) << brighter.answer.dump();
    EXPECT_GT(pixel(brighter, 3, 3)[0], 200);

    // With no drafts the original grey returns, so none of the drafts above was written into the
    // loaded timeline.
    Reply again = frame(engine, 0);
    EXPECT_EQ(pixel(again, 3, 3), grey200);

    // Rows are sent as the only draft of their request. They cover conflicting members, values out
    // of range, a number sent as text, an unknown member and an id that is not a string.
    struct Bad {
        json draft;
        std::string error;
    } bad[] = {
        {{{"clipId", "g"}, {"x", 0.1}, {"dx", 0.2}}, "ambiguous draft position"},
        {{{"clipId", "g"}, {"scale", 0}}, "draft property out of range"},
        {{{"clipId", "g"}, {"rotation", 40000}}, "draft number out of range"},
        {{{"clipId", "g"}, {"cropLeft", 1}}, "overlay draft out of range"},
        {{{"clipId", "g"}, {"fontSize", 2}}, "draft property out of range"},
        {{{"clipId", "g"}, {"opacity", "0.5"}}, "invalid draft number"},
        {{{"clipId", "g"}, {"wobble", 1}}, "unsupported draft property"},
        {{{"clipId", "$global-color"}, {"x", 1}}, "unsupported whole video draft property"},
        {{{"clipId", 4}}, "invalid draft clip id"},
    };
    for (const Bad& b : bad) {
        Reply reply = frame(engine, 0, {{"drafts", json::array({b.draft})}});
        EXPECT_EQ(reply.error(), b.error) << b.draft.dump();
    }
    // Values just inside the limits: a scale of 100 and a crop of 0.999 pass, where a scale of 0
    // and a crop of 1 were refused.
    EXPECT_TRUE(frame(engine, 0, {{"drafts", json::array({{{"clipId", "g"}, {"scale", 100}}, {{"clipId", "g"}, {"cropLeft", 0.999}}})}}).ok());
    // The property itself is known, but it needs a filter on the clip to act on, and this clip has
    // none.
    EXPECT_EQ(frame(engine, 0, {{"drafts", json::array({{{"clipId", "g"}, {"filterStrength", 0.5}}})}}).error(),
              "filter strength draft has no filter");

    // A delta on a keyframed position starts from where the clip is at this frame and
    // leaves it static there.
    json sliding = grey;
    // x runs from 0 to 1 over 10 frames, so at frame 5 the clip stands at 0.5; a dx of 0.1 must
    // then match a plain x of 0.6.
    sliding["transform"] = {{"x", {{"keyframes", json::array({{{"frame", 0}, {"value", 0.0}}, {{"frame", 10}, {"value", 1.0}}})}}}};
    load(engine, document(json::array({sliding}), 10));
    Reply delta = frame(engine, 5, {{"drafts", json::array({{{"clipId", "g"}, {"dx", 0.1}}})}});
    Reply placed = frame(engine, 5, {{"drafts", json::array({{{"clipId", "g"}, {"x", 0.6}}})}});
    ASSERT_TRUE(delta.ok()) << delta.answer.dump();
    EXPECT_EQ(delta.payload, placed.payload);
    // Without this check, the equality above would also hold if both drafts were ignored.
    EXPECT_NE(delta.payload, frame(engine, 5).payload);
}

}  // namespace
}  // namespace vantrel::test
