// Hostile input over the pipes, as a buggy or malicious front end would send it: documents,
// drafts and request members of the wrong type, out of range, huge, deeply nested, or with
// NUL characters and invalid UTF-8. Every request must get exactly one well-formed answer,
// the engine must stay up, and it must exit with status 0 (with LeakSanitizer, a leak makes
// the status non-zero).
//
// The mutated variants come from a seeded generator, so a failure names the variant and the
// mutations that made it, and the same seed reproduces it. VANTREL_HOSTILE_VARIANTS and
// VANTREL_HOSTILE_SEED change the count and the seed (VANTREL_HOSTILE_FIRST the first variant);
// VANTREL_HOSTILE_ISOLATE=1 runs every variant in an engine of its own, which pins a leak or a bad
// exit on the variant that caused it; VANTREL_HOSTILE_LOG=<file> appends every request line to
// the file, for replaying with the engine alone.

#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;

// Requests are built as JSON, turned into lines and sent by Session::exchange, which checks the
// framing and payload size of the answer and collects failures instead of stopping. Two sources
// feed it: hand-made cases with expected answers, and three base load requests that a seeded
// Mutator damages before probe_loaded asks for frames, audio, playback and exports. A separate
// test sends the undamaged bases straight to an engine. Callers run finish before they read the
// failures, because it adds the engine's exit status to them.
constexpr int kWidth = 64;
constexpr int kHeight = 36;
constexpr int kTimeoutSeconds = 30;

// A string that the request writer turns into raw invalid UTF-8 bytes after serializing.
const std::string kBadUtf8Marker = "@@bad-utf8@@";

// The members are paths, except font_data, which carries the content itself because a load request
// brings its fonts inline. media() fills the struct once per process and the documents share the
// files, so a test that writes must work on a copy.
struct Media {
    std::string video;      // 64x36, 30 fps, 2 s, with stereo sound
    std::string still;      // PNG
    std::string gif;        // animated
    std::string sound;      // WAV, 2 s stereo
    std::string mask;       // mask video for background removal
    std::string lut;        // 2x2x2 .cube
    std::string bad_lut;    // .cube with invalid UTF-8 and junk
    std::string font_data;  // base64 of a real TrueType file
};

// Bytes enter a bit buffer from the right and leave it six bits at a time from the left. The
// single byte 0x4D gives 19 ("T") and leaves two bits, which become 16 ("Q") after padding with
// zeros, so the result is "TQ==". Empty input gives an empty string.
std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // Old bits fall off the top of the 32-bit buffer, which is harmless: at most 12 bits are
        // waiting at any time, and those above them have been written already.
        bits = (bits << 8) | c;
        count += 8;
        // After a byte, 8, 10 or 12 bits are waiting. Only the last case yields two characters, so
        // three bytes make four characters and leave the buffer empty.
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 63]);
        }
    }
    // Two or four bits are left when the input is not a multiple of three bytes. They move to the
    // top of a six-bit group, and the line below fills up to a multiple of four characters.
    if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

// The local static is built by the first caller and lives until the process ends, so callers may
// keep the reference and the fixtures are prepared once however many documents are made.
const Media& media() {
    static const Media m = [] {
        Media x;
        x.video = fixture("hostile_av.mkv",
                          "-f lavfi -i testsrc2=size=64x36:rate=30:duration=2 "
                          "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=2\" "
                          "-c:v ffv1 -c:a pcm_s16le -shortest");
        x.still = fixture("hostile_still.png", "-f lavfi -i testsrc2=size=48x32 -frames:v 1");
        // Ten frames in one second, which matches the source range 0 to 1 of the GIF clip in the
        // rich document. The palette is computed from the same frames because GIF pictures are
        // limited to 256 colours.
        x.gif = fixture("hostile_anim.gif",
                        "-f lavfi -i testsrc2=size=32x18:rate=10:duration=1 "
                        "-filter_complex \"split[a][b];[a]palettegen[p];[b][p]paletteuse\" -loop 0");
        x.sound = fixture("hostile_sound.wav",
                          "-f lavfi -i \"aevalsrc=0.2*sin(2*PI*330*t)|0.2:s=48000:d=2\" -c:a pcm_f32le");
        // Red rises by 4 per column, from 0 at the left edge to 252 at column 63, while green and
        // blue stay 0, so the mask is a gradient and not a flat area. PNG coding is lossless and
        // keeps these values exact.
        x.mask = fixture("hostile_mask.mkv",
                         "-f lavfi -i \"color=black:s=64x36:r=30:d=1,format=rgb24,geq=r='X*4':g=0:b=0\" -c:v png");
        // An identity cube except for its last entry: seven of the eight corners map to themselves
        // and white becomes 1 1 0.8. A picture graded with it changes, but stays easy to
        // recognise.
        x.lut = write_fixture("hostile_lut.cube",
                              "TITLE \"warm\"\nLUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 0.8\n");
        x.bad_lut = write_fixture("hostile_bad_lut.cube",
                                  std::string("LUT_3D_SIZE 2\n0 0 0\n\xff\xfe junk \xc3\n1 1 1\n") +
                                      std::string(1, '\0') + "1 0 0\n");
        std::ifstream font("/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf", std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. If the font file cannot be opened, the range is empty and
        // font_data becomes an empty string.
        const std::string bytes((std::istreambuf_iterator<char>(font)), std::istreambuf_iterator<char>());
        x.font_data = base64(bytes);
        return x;
    }();
    return m;
}

// "c17" and the like (appending keeps GCC 12's -Wrestrict false positive away).
std::string numbered(const char* prefix, int i) {
    std::string id = prefix;
    id += std::to_string(i);
    return id;
}

// An animated property with two keys, at frames 0 and 20. The static value repeats the first key,
// and only the second key carries an easing and its range, so the object offers the Mutator
// numbers, strings and nested objects to damage.
json keyframed(double from, double to, const char* easing) {
    return {{"static", from},
            {"keyframes", json::array({{{"frame", 0}, {"value", from}},
                                       {{"frame", 20}, {"value", to}, {"easing", easing},
                                        {"easingRange", {{"start", 0.1}, {"end", 0.9}}}}})}};
}

// Only the brightness varies between callers; the other eleven values are fixed and differ from
// one another. Both filters of the rich document, the clip's and the global one, take their grade
// from here.
json full_grade(double brightness) {
    return {{"brightness", brightness}, {"contrast", 1.1}, {"saturation", 0.9}, {"temperature", 0.1},
            {"tint", -0.1},             {"hue", 10},       {"exposure", 0.2},   {"highlights", -0.1},
            {"shadows", 0.1},           {"lift", 0.02},    {"gamma", 1.1},      {"gain", 0.95}};
}

// The character ranges fit "Hello brave world": 0 to 5, 6 to 11 and 12 to 17 are its three words.
// Their times follow each other without a gap, from 0 to 40. Callers with another text get the
// same ranges, which then cut it at other places.
json caption_for(const char* mode) {
    return {{"bypass", false},
            {"timing", "manual"},
            {"windowStart", 0},
            {"template", {{"mode", mode}, {"highlightColor", "#ffcc00"}, {"activeTextColor", "#112233"},
                          {"mutedOpacity", 0.4}, {"motionFrames", 6}, {"strength", 1.2}}},
            {"words", json::array({{{"from", 0}, {"to", 5}, {"start", 0}, {"end", 12}},
                                   {{"from", 6}, {"to", 11}, {"start", 12}, {"end", 24}},
                                   {{"from", 12}, {"to", 17}, {"start", 24}, {"end", 40}}})}};
}

// Every feature at once: media, image, GIF, text and title with captions, masks, grades with a
// LUT and a filter, animations, transitions, overlay boxes, crop, background removal, audio with
// fades, an L-cut and Audio Studio settings, a global look.
json rich_document() {
    const Media& m = media();
    // Thirty frames at 30 fps last one second, as long as the source range 0 to 1 at speed 1. Of
    // the clips here this one carries the most kinds of members, so many mutation paths lead into
    // it.
    json video = {
        {"id", "v1"},
        {"kind", "video"},
        {"start", 0},
        {"duration", 30},
        {"sourcePath", m.video},
        {"sourceIn", 0.0},
        {"sourceOut", 1.0},
        {"sourceDuration", 2.0},
        {"speed", 1},
        {"hasAudio", true},
        {"gain", 0.8},
        {"fadeInFrames", 3},
        {"fadeOutFrames", 4},
        {"flipped", true},
        {"transform",
         {{"x", keyframed(0, 0.1, "easeInOut")}, {"y", {{"static", 0.02}}}, {"scale", keyframed(1, 1.3, "easeIn")},
          {"rotation", {{"static", 5}}}, {"opacity", keyframed(1, 0.7, "hold")}, {"anchorX", 0.4}, {"anchorY", 0.6}}},
        {"crop", {{"left", 0.05}, {"right", 0.1}, {"top", 0.02}, {"bottom", 0.03}}},
        {"masks",
         json::array({{{"id", "m1"}, {"shape", "rectangle"}, {"x", 0.5}, {"y", 0.5}, {"width", 0.8}, {"height", 0.7},
                       {"rotation", 10}, {"feather", 0.1}, {"rounded", 0.2},
                       {"keyframes", {{"width", json::array({{{"frame", 0}, {"value", 0.8}},
                                                             {{"frame", 10}, {"value", 0.6}, {"easing", "easeOut"}}})}}}},
                      {{"id", "m2"}, {"shape", "polygon"}, {"inverted", true}, {"feather", 0.05},
                       {"points", json::array({{{"x", 0.1}, {"y", 0.1}}, {{"x", 0.9}, {"y", 0.2}}, {{"x", 0.5}, {"y", 0.9}}})}},
                      {{"id", "m3"}, {"shape", "radial"}, {"width", 0.5}, {"height", 0.5}, {"feather", 0.5}},
                      {{"id", "m4"}, {"shape", "linear"}, {"rotation", 45}, {"width", 0.3}}})},
        {"color", {{"lut", m.lut}, {"lutStrength", 0.6}, {"brightness", 0.05}, {"contrast", 1.2}, {"hue", -20}}},
        {"filter", {{"id", "f1"}, {"name", "Warm"}, {"strength", 0.5}, {"color", full_grade(0.02)}}},
        {"animations",
         {{"bypass", false},
          {"windowStart", 0},
          {"windowDuration", 30},
          {"in", {{"preset", "pop"}, {"easing", "easeOut"}, {"durationFrames", 8}}},
          {"out", {{"preset", "swoop"}, {"easing", "easeIn"}, {"durationFrames", 6}}}}},
        {"effects", json::array({{{"enabled", false}, {"type", "blur"}}})},
        {"metadata", {{"audioFadeInSeconds", 0.05}, {"audioFadeOutSeconds", 0.1}}},
        {"audioStudio", {{"equalizer", json::array({0, 1, 2, 0, 0, 0, -1, 0, 0, 0})},
                         {"voiceEnhance", 0},
                         {"noiseReduction", 0},
                         {"outputDb", 0},
                         {"bypass", true}}},
        {"transitionOut", {{"kind", "crossDissolve"}, {"durationFrames", 6}, {"params", {{"easing", "easeIn"}}}}},
    };
    // The clip begins at frame 30, where v1 ends, and its transitionIn repeats the transitionOut
    // of v1: both sides of a cut describe the same transition. Change one and the other must
    // follow, or the base document is no longer a consistent one.
    json still = {
        {"id", "img"},
        {"kind", "image"},
        {"start", 30},
        {"duration", 30},
        {"sourcePath", m.still},
        {"transform", {{"rotation", keyframed(0, 30, "linear")}}},
        {"color", {{"saturation", 1.5}}},
        {"colorBypass", false},
        {"transitionIn", {{"kind", "crossDissolve"}, {"durationFrames", 6}, {"params", {{"easing", "easeIn"}}}}},
        {"transitionOut", {{"kind", "wipe"}, {"durationFrames", 5}, {"params", {{"direction", "left"}}}}},
    };
    // The clip overlaps v1 on frames 10 to 29 and plays in reverse. Its cutoutMaskTimes is a
    // string that holds a JSON list, so a mutation of the string damages the inner JSON while the
    // outer document remains valid.
    json cutout = {
        {"id", "cut"},
        {"kind", "video"},
        {"start", 10},
        {"duration", 20},
        {"sourcePath", m.video},
        {"sourceIn", 0.2},
        {"sourceOut", 0.9},
        {"reversed", true},
        {"metadata",
         {{"cutout", true},
          {"cutoutMaskPath", m.mask},
          {"cutoutMaskTimes", "[0, 0.0333, 0.0667, 0.1, 0.1333, 0.1667, 0.2, 0.2333, 0.2667, 0.3, 0.5, 0.7, 0.9]"},
          {"cutoutThreshold", 0.4},
          {"cutoutFeather", 3},
          {"cutoutMaskTolerance", 0.01},
          {"backgroundRemoval", {{"mode", "solidColor"}, {"red", 0.2}, {"green", 0.9}, {"blue", 0.1}, {"feather", 0.1}}},
          {"ovScale", 0.5},
          {"ovX", 0.45},
          {"ovY", 0.4},
          {"ovRound", true},
          {"ovZoomStart", 1.0},
          {"ovZoomEnd", 1.4}}},
    };
    // Starts five frames after the cutout clip has ended on the same track and runs to frame 60,
    // the end of the timeline. The explicit "none" transition covers a kind that is present but
    // asks for nothing.
    json gif = {
        {"id", "gif"},
        {"kind", "gif"},
        {"start", 35},
        {"duration", 25},
        {"sourcePath", m.gif},
        {"sourceIn", 0.0},
        {"sourceOut", 1.0},
        {"freeze", false},
        {"metadata", {{"ovScale", 0.3}, {"ovX", 0.05}, {"ovY", 0.05}}},
        {"transitionIn", {{"kind", "fade"}, {"durationFrames", 4}, {"params", {{"color", "#ff0000"}}}}},
        {"transitionOut", {{"kind", "none"}}},
    };
    json text = {
        {"id", "txt"},
        {"kind", "text"},
        {"start", 0},
        {"duration", 60},
        {"text",
         {{"text", "Hello brave world"},
          {"fontSize", 0.2},
          {"fontFamily", "Narrow"},
          {"bold", true},
          {"italic", false},
          {"color", "#ffcc00"},
          {"lineHeight", 1.2},
          {"letterSpacing", 0.05},
          {"underline", true},
          {"strokeWidth", 0.1},
          {"strokeColor", "#000000"},
          {"align", "left"},
          {"background", {{"enabled", true}, {"padding", 0.2}, {"color", "#202020"}, {"opacity", 0.7}, {"radius", 0.3}}},
          {"shadow", {{"enabled", true}, {"blur", 1.5}, {"dx", 0.1}, {"dy", 0.1}, {"color", "#000000"}}},
          {"_wrapWidth", 0.8}}},
        {"caption", caption_for("karaoke")},
        {"animations", {{"bypass", false}, {"in", {{"preset", "spin"}, {"easing", "linear"}, {"durationFrames", 10}}}}},
        {"masks", json::array({{{"id", "tm"}, {"shape", "ellipse"}, {"width", 0.9}, {"height", 0.9}}})},
    };
    // The text mixes a line break, a right-to-left override and an emoji of four UTF-8 bytes. The
    // word ranges of caption_for do not fit it: 6 to 11 takes "line" together with the line break,
    // and 12 to 17 starts inside "second".
    json title = {
        {"id", "ttl"},
        {"kind", "title"},
        {"start", 20},
        {"duration", 25},
        {"text", {{"text", "Title line\nsecond \xE2\x80\xAE line \xF0\x9F\x98\x80"}, {"fontFamily", "DejaVu Sans"},
                  {"italic", true}, {"align", "right"}}},
        {"caption", caption_for("highlightBar")},
    };
    // The lCut has its own source range, fades and gain beside those of the clip: 0 to 1.2 seconds
    // against 0.1 to 1.5. Keeping the two sets different makes a mix-up between them possible to
    // notice.
    json sound = {
        {"id", "snd"},
        {"kind", "audio"},
        {"start", 5},
        {"duration", 40},
        {"sourcePath", m.sound},
        {"hasAudio", true},
        {"sourceIn", 0.1},
        {"sourceOut", 1.5},
        {"gain", 1.5},
        {"lCut", {{"sourceIn", 0.0}, {"sourceOut", 1.2}, {"fadeInSeconds", 0.05}, {"fadeOutSeconds", 0.02}, {"gain", 0.9}}},
    };
    // The timeline ends at frame 60 with its latest clips, and the base test uses this duration to
    // recognise the document. The hidden track holds a clip with nothing but an id; the document
    // is expected to load all the same.
    return {
        {"timebase", {{"num", 30}, {"den", 1}}},
        {"duration", 60},
        {"globalLook", {{"color", {{"contrast", 1.05}, {"temperature", 0.05}}},
                        {"filter", {{"id", "g"}, {"name", "Global"}, {"strength", 0.3}, {"color", full_grade(0)}}},
                        {"bypass", false}}},
        {"tracks", json::array({
                       {{"id", "main"}, {"kind", "video"}, {"isMain", true}, {"order", 0},
                        {"clips", json::array({video, still})}},
                       {{"id", "over"}, {"order", 1}, {"clips", json::array({cutout, gif})}},
                       {{"id", "words"}, {"order", 2}, {"clips", json::array({text, title})}},
                       {{"id", "a"}, {"kind", "audio"}, {"muted", false}, {"clips", json::array({sound})}},
                       {{"id", "hid"}, {"hidden", true}, {"clips", json::array({{{"id", "ghost"}}})}},
                   })},
    };
}

// A prepared mix, an NTSC timebase, solo tracks, disabled clips, speed and freeze.
json mix_document() {
    const Media& m = media();
    // Twenty frames of 1001/30000 seconds at 48 kHz are 20 x 1601.6 = 32032 samples, the length
    // given for the prepared mix. Change the duration or the timebase and that number has to
    // change too. The disabled clip with a negative start and the "mystery" clip outside the solo
    // track must not stop the load.
    return {
        {"timebase", {{"num", 30000}, {"den", 1001}}},
        {"duration", 20},
        {"nativeAudio", {{"path", m.sound}, {"samples", 32032}}},
        {"tracks",
         json::array({
             {{"id", "s"}, {"solo", true},
              {"clips", json::array({
                            {{"id", "fast"}, {"kind", "video"}, {"start", 0}, {"duration", 10}, {"speed", 2.5},
                             {"sourcePath", m.video}, {"sourceIn", 0.1}, {"sourceOut", 1.9}, {"hasAudio", true}},
                            {{"id", "frz"}, {"kind", "video"}, {"start", 10}, {"duration", 10}, {"freeze", true},
                             {"sourcePath", m.video}, {"sourceIn", 0.5}, {"sourceOut", 0.6},
                             {"transform", {{"scale", {{"static", -0.5}}}, {"opacity", {{"static", 3}}}}}},
                            {{"id", "off"}, {"enabled", false}, {"start", -5}},
                            {{"id", "cap"}, {"kind", "title"}, {"start", 2}, {"duration", 15},
                             {"text", {{"text", "x"}, {"fontSize", 4}, {"shadow", {{"enabled", true}, {"blur", 4}}}}}},
                        })}},
             {{"id", "other"}, {"clips", json::array({{{"id", "ignored"}, {"kind", "mystery"}}})}},
         })},
    };
}

// Every transition kind between short clips, and every caption template on short text clips.
json sequence_document() {
    // Two rows of clips run in parallel: 14 media clips of 6 frames, joined by 13 transitions, and
    // 10 text clips of 9 frames, one for each caption mode. The media row decides the duration of
    // 84 frames; the text row ends at frame 81.
    const Media& m = media();
    const char* kinds[] = {"fade", "crossDissolve", "slide", "zoom", "glitch", "spin", "pixelate",
                           "wipe", "iris", "split", "blinds", "diagonal", "clock"};
    const char* modes[] = {"karaoke", "readAlong", "spotlight", "wordPop", "wordSlide",
                           "typewriter", "buildUp", "highlightBar", "underline", "beat"};
    constexpr int kLength = 6;
    // One clip more than there are transitions, so that the last kind also has a clip to lead
    // into.
    const int count = static_cast<int>(std::size(kinds)) + 1;
    json media_clips = json::array();
    for (int i = 0; i < count; ++i) {
        // Every third clip is a still, so transitions run from video to still, from still to video
        // and between two videos. The source range starts at 0, 0.1, 0.2 or 0.3 seconds and lasts
        // 1.5, which ends at 1.8 at the latest and stays inside the two-second video.
        json clip = {{"id", numbered("s", i)}, {"kind", i % 3 == 1 ? "image" : "video"},
                     {"start", i * kLength},      {"duration", kLength},
                     {"sourcePath", i % 3 == 1 ? m.still : m.video},
                     {"sourceIn", 0.1 * (i % 4)}, {"sourceOut", 0.1 * (i % 4) + 1.5}};
        json params = json::object();
        // The last clip has no kind of its own. Its empty string matches none of the comparisons
        // below, and the object built from it is not attached to anything.
        const std::string kind = i < count - 1 ? kinds[i] : "";
        if (kind == "slide" || kind == "wipe") params["direction"] = i % 2 ? "up" : "right";
        if (kind == "zoom") params["strength"] = 1.5;
        if (kind == "glitch") params["strength"] = 0.2;
        if (kind == "fade") params["color"] = "#00ff80";
        params["easing"] = i % 2 ? "easeInOut" : "linear";
        const json transition = {{"kind", kind}, {"durationFrames", 4}, {"params", params}};
        if (i < count - 1) clip["transitionOut"] = transition;
        // Taken from the clip before, so both sides of the cut agree. That clip has a
        // transitionOut in every case, because only the last clip goes without one and nothing
        // follows it. Without that guarantee the lookup would quietly insert a null member.
        if (i > 0) clip["transitionIn"] = media_clips.back()["transitionOut"];
        media_clips.push_back(std::move(clip));
    }
    json text_clips = json::array();
    for (int i = 0; i < static_cast<int>(std::size(modes)); ++i) {
        json caption = caption_for(modes[i]);
        // Runs from 0 down to -9 over the ten modes, so all but the first text clip have a caption
        // window with a negative start.
        caption["windowStart"] = -i;
        // A clip starts every 8 frames and lasts 9, so neighbours share one frame and two captions
        // are drawn together there. The kinds alternate between text and title.
        text_clips.push_back({{"id", std::string("cap-") + modes[i]}, {"kind", i % 2 ? "title" : "text"},
                              {"start", i * 8}, {"duration", 9},
                              {"text", {{"text", "Hello brave world"}, {"fontSize", 0.15}, {"_wrapWidth", 0.5},
                                        {"_safeWidth", 0.8}, {"_safeHeight", 0.8}}},
                              {"caption", caption}});
    }
    return {{"timebase", {{"num", 24}, {"den", 1}}},
            {"duration", count * kLength},
            {"tracks", json::array({{{"id", "seq"}, {"isMain", true}, {"clips", media_clips}},
                                    {{"id", "cap"}, {"clips", text_clips}}})}};
}

// A load request around a document, with a custom font for the first kind.
json load_request(const json& document, bool with_font) {
    json request = {{"op", "load"}, {"id", 1}, {"document", document}, {"width", kWidth}, {"height", kHeight}};
    // The family "Narrow" is the one that the first text clip of the rich document asks for, so
    // the font is used and not just loaded. The other members give mutations of the request itself
    // more to hit than the document and the size.
    if (with_font) {
        request["fonts"] = json::array({{{"family", "Narrow"}, {"data", media().font_data}}});
        request["sessions"] = 2;
        request["alpha"] = true;
        request["renderer"] = "cpu";
        request["hwDecode"] = false;
    }
    return request;
}

// Drafts that touch every kind of property of the rich document's clips.
json rich_drafts() {
    // The ids v1, cut and txt exist only in the rich document, and "$global-color" addresses the
    // global look. With the other two base documents the same drafts name clips that are absent,
    // which probe_loaded uses as one more hostile input.
    return json::array({
        {{"clipId", "v1"}, {"x", 0.1}, {"scale", 1.2}, {"rotation", 30}, {"opacity", 0.5}, {"cropLeft", 0.1},
         {"colorBrightness", 0.1}, {"colorLutStrength", 0.2}, {"filterStrength", 0.9}, {"animationInFrames", 4},
         {"masks", json::array({{{"id", "d"}, {"shape", "ellipse"}, {"feather", 0.2}}})}},
        {{"clipId", "cut"}, {"dx", 0.05}, {"dy", -0.05}, {"ovX", 0.3}, {"ovScale", 0.6}, {"cutoutThreshold", 0.5},
         {"cutoutFeather", 2}},
        {{"clipId", "txt"}, {"fontSize", 0.3}, {"animationWindowStart", 2}, {"animationWindowDuration", 40}},
        {{"clipId", "$global-color"}, {"colorExposure", 0.5}, {"colorHue", 20}},
    });
}

// ---------------------------------------------------------------------------------------------
// Seeded mutations.

class Mutator {
public:
    // The standard fixes the output of mt19937_64 for a given seed, and the helpers below reduce
    // it with a plain remainder. The distribution classes of the library may differ between
    // implementations, so using them would end the promise that a seed reproduces its variant
    // elsewhere.
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    std::uint64_t next() { return rng_(); }
    // Gives 0 to n - 1. For n of 0 it gives 0 without drawing a number, so the caller must make
    // sure that index 0 exists before using the result.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
    // The remainder lies between 0 and 99, so 0 percent never succeeds and 100 percent always
    // does.
    bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }

    // Applies one mutation at a random node of `root`; returns a short description.
    std::string mutate(json& root, const std::string& label) {
        // The paths are collected anew for each call, because an earlier mutation may have removed
        // or added nodes. A scalar, a null or an empty container has no path below it and is left
        // as it is.
        std::vector<json::json_pointer> paths;
        collect(root, json::json_pointer(), paths);
        if (paths.empty()) return label + ": nothing to mutate";
        const json::json_pointer path = paths[pick(paths.size())];
        // This refers into the tree itself, so the assignments below change root directly. It
        // dangles once its parent erases it, which is why nothing after that case reads it and the
        // description is made from the path.
        json& node = root[path];
        std::string what;
        // Three of the eight outcomes put in a hostile value; removal, resizing, editing, copying
        // and nesting have one each. Resizing and editing fall back to a hostile value where the
        // node has the wrong type for them.
        switch (pick(8)) {
            case 0:
            case 1:
            case 2:
                node = hostile_value(&what);
                break;
            case 3: {
                if (path.empty()) {
                    node = hostile_value(&what);
                    break;
                }
                json& parent = root[path.parent_pointer()];
                if (parent.is_object()) {
                    // The last token of the pointer is the member's key. For an array it is the
                    // index as text, converted below, and the elements behind it move down by one.
                    parent.erase(path.back());
                } else if (parent.is_array()) {
                    parent.erase(parent.begin() + static_cast<std::ptrdiff_t>(std::stoul(path.back())));
                }
                what = "removed";
                break;
            }
            case 4:
                if (node.is_array() && !node.empty() && chance(70)) {
                    // Up to 10000 elements, but no more than a few megabytes of request.
                    const std::size_t sizes[] = {17, 33, 65, 257, 1000, 10000};
                    // The size of the first element stands for all of them, and the added 1 is the
                    // comma. Elements of 1000 bytes cap the count at 3000 when 10000 was drawn;
                    // elements of 300000 bytes would allow 10, but the lower bound still gives 17,
                    // so even large elements are multiplied.
                    const std::size_t element = node[0].dump().size() + 1;
                    const std::size_t n = std::min(sizes[pick(std::size(sizes))], std::max<std::size_t>(17, 3000000 / element));
                    json grown = json::array();
                    // The old elements are repeated in order, so their ids appear many times: the
                    // grown array tests duplicates as well as length. It is built apart because
                    // node is still being read.
                    for (std::size_t i = 0; i < n; ++i) grown.push_back(node[i % node.size()]);
                    node = std::move(grown);
                    what = "grown to " + std::to_string(n);
                } else if (node.is_array() || node.is_object()) {
                    node = node.is_array() ? json::array() : json::object();
                    what = "emptied";
                } else {
                    node = hostile_value(&what);
                }
                break;
            case 5:
                if (node.is_number()) {
                    // Reading the number as a double makes the result a floating-point number even
                    // for an integer member: a duration of 30 becomes 31.0 and not 31. The edit
                    // therefore changes the JSON type together with the value.
                    node = nudged(node.get<double>(), &what);
                } else if (node.is_string()) {
                    node = edited(node.get<std::string>(), &what);
                } else {
                    node = hostile_value(&what);
                }
                break;
            case 6: {
                // A value from elsewhere in the same request: a right shape in the wrong place.
                const json::json_pointer other = paths[pick(paths.size())];
                // The copy has to be complete before node is assigned. The other path may lead to
                // an ancestor or a descendant of node, and assigning from inside the same tree
                // would read a value while it is being replaced.
                json copy = root[other];
                // Copying a large subtree into itself several times would multiply the request, so
                // anything above 200000 bytes of JSON is replaced by an empty array. The
                // description still names the path it came from.
                if (copy.dump().size() > 200000) copy = json::array();
                node = std::move(copy);
                what = "copy of " + other.to_string();
                break;
            }
            default: {
                // Deep nesting.
                const int depth = chance(50) ? 16 : 400;  // far deeper: see DeepNesting
                json deep = json::array({1});
                // Each turn wraps the value once, in an array or in an object with the key "a".
                // json::array is spelled out because a braced list can also be read as an object.
                // With the innermost [1] there are depth + 1 containers.
                for (int i = 0; i < depth; ++i) deep = chance(50) ? json::array({std::move(deep)}) : json{{"a", std::move(deep)}};
                node = std::move(deep);
                what = "nested " + std::to_string(depth) + " deep";
                break;
            }
        }
        // A pointer begins with a slash, so this reads like "document/tracks/0/clips/1/gain <-
        // x1e6" and tells which node was hit and how.
        return label + path.to_string() + " <- " + what;
    }

    // A value of a wrong type, a limit value, or a hostile string.
    json hostile_value(std::string* what) {
        // Built once and kept, since it holds strings of up to 70000 characters. Each value has a
        // short name beside it, and only the name goes into the description, which keeps failure
        // messages readable. The marker stands in for bytes that the JSON writer would refuse.
        static const std::vector<std::pair<const char*, json>> values = {
            {"null", nullptr},
            {"true", true},
            {"false", false},
            {"\"\"", ""},
            {"\"x\"", "x"},
            {"[]", json::array()},
            {"{}", json::object()},
            {"[1]", json::array({1})},
            {"0", 0},
            {"-1", -1},
            {"1", 1},
            {"0.5", 0.5},
            {"-0.5", -0.5},
            {"2.5", 2.5},
            {"1e308", 1e308},
            {"-1e308", -1e308},
            {"1e19", 1e19},
            {"-1e19", -1e19},
            {"4.9e-324", 4.9e-324},
            {"INT64_MAX", std::numeric_limits<std::int64_t>::max()},
            {"INT64_MIN", std::numeric_limits<std::int64_t>::min()},
            {"UINT64_MAX", std::numeric_limits<std::uint64_t>::max()},
            {"2^31", std::int64_t{2147483648}},
            {"-2^31-1", std::int64_t{-2147483649}},
            {"2^32", std::int64_t{4294967296}},
            {"36001", 36001},
            {"1000001", 1000001},
            {"96001", 96001},
            {"\"a\\u0000b\"", std::string("a\0b", 3)},
            {"\"\\u0000\"", std::string(1, '\0')},
            {"\"/\"", "/"},
            {"\"/nonexistent/x.mp4\"", "/nonexistent/x.mp4"},
            {"\"/dev/null\"", "/dev/null"},
            {"combining/RTL text", "\xE2\x80\xAE\xCC\x81\xCC\x81\xCC\x81 \xF0\x9F\x98\x80\n\n\t\r\xEF\xBB\xBF"},
            {"invalid UTF-8", kBadUtf8Marker},
            {"70000 chars", std::string(70000, 'W')},
            {"3000 lines", [] {
                 std::string s;
                 for (int i = 0; i < 3000; ++i) s += "line\n";
                 return s;
             }()},
        };
        const auto& v = values[pick(values.size())];
        *what = v.first;
        return v.second;
    }

    // Results can leave the range of a double: 1e308 times 1e6 is infinite. The JSON library
    // writes a number that is not finite as null, so such a case reaches the engine as a null and
    // not as a number.
    json nudged(double v, std::string* what) {
        switch (pick(7)) {
            case 0: *what = "negated"; return -v;
            case 1: *what = "+0.5"; return v + 0.5;
            case 2: *what = "x1e6"; return v * 1e6;
            case 3: *what = "+1"; return v + 1;
            case 4: *what = "-1"; return v - 1;
            // The added 1e300 makes 0 huge as well, where a plain product would leave it
            // unchanged. Values above about 1.8e8 overflow to infinity.
            case 5: *what = "x1e300"; return v * 1e300 + 1e300;
            // The smallest possible step. From 0 it leads to 4.9e-324, a denormal; from 1 it leads
            // to a value that only an exact comparison can tell from 1.
            default: *what = "next up"; return std::nextafter(v, 1e308);
        }
    }

    json edited(std::string s, std::string* what) {
        switch (pick(5)) {
            case 0: *what = "halved"; return s.substr(0, s.size() / 2);
            // The cast to unsigned char is required: toupper is undefined for a negative char, and
            // the bytes of UTF-8 text are negative where char is signed. Paths, ids and base64
            // data lose their meaning but keep their length.
            case 1: *what = "upper-cased"; for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); return s;
            // The explicit length of 5 keeps the NUL and the "z" behind it; without it the string
            // would end at the NUL. The two bytes before it are a valid UTF-8 letter.
            case 2: *what = "appended junk"; return s + std::string("#\xC3\xA9\0z", 5);
            case 3: {
                *what = "middle overwritten";
                // At most 64 bytes are replaced, starting at one third of the length, and an empty
                // string skips the loop. The five characters all belong to the base64 alphabet, so
                // damaged font data can still be decoded and the damage reaches the font itself.
                for (std::size_t i = s.size() / 3; i < s.size() / 3 + 64 && i < s.size(); ++i) s[i] = "A/+0z"[i % 5];
                return s;
            }
            // Strings above 100000 bytes come back unchanged, which limits one edit to 400000
            // bytes and stops repeated edits from growing the request without end.
            default: *what = "repeated"; return s.size() > 100000 ? s : s + s + s + s;
        }
    }

private:
    // Every node down to a depth of 12, and only the first elements of long arrays.
    static void collect(const json& node, const json::json_pointer& at, std::vector<json::json_pointer>& out,
                        int depth = 0) {
        // The root is not listed, so a mutation changes something inside the value and the
        // caller's variable keeps its kind of container.
        if (!at.empty()) out.push_back(at);
        if (depth == 12) return;
        if (node.is_object()) {
            // The library keeps object members sorted by key, so the paths come in the same order
            // on each run. The seed picks by position in this list, and a different order would
            // make it pick other nodes.
            for (auto it = node.begin(); it != node.end(); ++it) collect(it.value(), at / it.key(), out, depth + 1);
        } else if (node.is_array()) {
            for (std::size_t i = 0; i < node.size() && i < 20; ++i) collect(node[i], at / i, out, depth + 1);
        }
    }

    // Every choice draws from this one generator, so the number and order of the draws decide all
    // later ones. An added or removed call to pick or chance gives existing seeds different
    // variants.
    std::mt19937_64 rng_;
};

// The request line as the front end writes it, with the invalid UTF-8 marker made real.
std::string wire_line(const json& request) {
    // The writer throws on strings that are not valid UTF-8, so hostile text has to pass it as the
    // plain marker and become bad bytes afterwards. It also escapes line breaks, which keeps the
    // request on one line.
    std::string line = request.dump();
    // The replacement does not contain the marker, so searching on from the same position moves
    // forward and ends, even if the marker occurs several times.
    for (std::size_t at = line.find(kBadUtf8Marker); at != std::string::npos; at = line.find(kBadUtf8Marker, at)) {
        // Three kinds of damage in eight bytes: 0xFF, which UTF-8 never uses, a lead byte followed
        // by "(" where a continuation byte belongs, and a surrogate in three-byte form. The
        // letters at both ends show whether the text around them survives.
        line.replace(at, kBadUtf8Marker.size(), "a\xff\xc3(\xed\xa0\x80z");
    }
    return line + "\n";
}

// With VANTREL_HOSTILE_LOG set, every request line is appended to that file, for replaying.
void log_line(const std::string& line) {
    // The stream is a temporary that closes at the end of the statement, so the line is in the
    // file before the caller sends it. When a request brings the engine down, it is therefore the
    // last one in the log.
    if (const char* log = std::getenv("VANTREL_HOSTILE_LOG")) std::ofstream(log, std::ios::app) << line;
}

// A text of 70000 bytes becomes its first 300 bytes followed by "...(70000 bytes)", which keeps a
// failure message short without hiding how large the request was.
std::string shortened(const std::string& text, std::size_t limit = 300) {
    return text.size() <= limit ? text : text.substr(0, limit) + "...(" + std::to_string(text.size()) + " bytes)";
}

// ---------------------------------------------------------------------------------------------
// One engine, restarted when it fails; every failure is collected with what caused it.

class Session {
public:
    // An engine is running from here until finish. A failure on the way replaces it, so callers
    // can go on sending without looking at the outcome; after finish, only restart brings up
    // another.
    Session() { start(); }

    // Sends a request and checks its framing and payload size. Returns the answer, or null when
    // the engine failed.
    json exchange(const json& request, const std::string& context) {
        // A string is a raw request line.
        const std::string line = request.is_string() ? request.get<std::string>() + "\n" : wire_line(request);
        // Logged before it is sent, so that a request which ends the engine or makes the read time
        // out is recorded as well.
        log_line(line);
        Reply reply;
        try {
            engine_->send_raw(line);
            reply = engine_->read_reply();
        } catch (const std::exception& e) {
            // The text must begin with "engine failed": fail looks for these words to decide that
            // a new engine is needed. Other failures come from an engine that still answers and is
            // kept.
            fail(context, line, std::string("engine failed: ") + e.what());
            return nullptr;
        }
        const json& a = reply.answer;
        // The order of the checks matters, since reading an absent member of a const object is
        // undefined, so contains comes before each access. A success needs a result and no error,
        // a failure an error, no result and 0 bytes. The byte count must be parsed as unsigned,
        // which rules out -1 and 4.0.
        const bool framed = a.is_object() && a.contains("ok") && a["ok"].is_boolean() && a.contains("bytes") &&
                            a["bytes"].is_number_unsigned() &&
                            (a["ok"].get<bool>() ? a.contains("result") && a["result"].is_object() && !a.contains("error")
                                                 : a.contains("error") && a["error"].is_string() &&
                                                       !a.contains("result") && a["bytes"] == 0);
        if (!framed) {
            fail(context, line, "malformed answer " + shortened(a.dump()));
            return nullptr;
        }
        // A clean refusal is a valid answer to hostile input. The caller decides whether it was
        // the expected one.
        if (!a["ok"].get<bool>()) return a;
        const json& result = a["result"];
        // Starts as the real size, so an answer without a rule below passes the comparison. Only
        // frames and audio blocks have a size that follows from their result.
        std::size_t expected = reply.payload.size();
        if (result.contains("width") && result.contains("height")) {
            // A frame (or a playback picture, which may be absent): the size that the answer
            // names, in RGBA or NV12.
            const auto w = result["width"].get<std::int64_t>();
            const auto h = result["height"].get<std::int64_t>();
            // Reported without leaving, so the payload is still compared with the size that the
            // answer claims and both findings are listed.
            if (w < 2 || h < 2 || w > 8192 || h > 8192) fail(context, line, "frame size " + result.dump());
            const auto pixels = static_cast<std::size_t>(w * h);
            // The presence of "format" marks an NV12 answer with 1.5 bytes per pixel; RGBA has 4.
            // At 64 x 36 that is 3456 against 9216 bytes.
            expected = result.contains("format") ? pixels * 3 / 2 : pixels * 4;
            if (result.contains("playing") && reply.payload.empty()) expected = 0;
        } else if (result.contains("channels")) {
            // An audio block: count stereo floats, the count being one that may be asked for.
            const auto count = result["count"].get<std::int64_t>();
            if (count < 0 || count > 96000) fail(context, line, "audio count " + result.dump());
            // Two channels of four-byte floats make 8 bytes per sample: 4800 samples fill 38400
            // bytes.
            expected = static_cast<std::size_t>(count) * 8;
        }
        if (reply.payload.size() != expected) {
            fail(context, line,
                 "payload of " + std::to_string(reply.payload.size()) + " bytes, expected " + std::to_string(expected));
        }
        // Checked on any answer that reports it, so growth over a long run of variants in one
        // engine is noticed and not only the effect of one request.
        if (result.contains("cacheBytes") && result["cacheBytes"].get<std::uint64_t>() > kCacheLimit) {
            fail(context, line, "cacheBytes grew to " + result["cacheBytes"].dump());
        }
        return a;
    }

    // Ends the engine: a valid request must still work and the exit status must be 0.
    void finish(const std::string& context) {
        // The info request shows that the engine still answers after everything it was sent, and
        // only then is it closed for its exit status. If either step throws, fail starts a
        // replacement, which the reset at the end removes again.
        if (!engine_) return;
        try {
            const Reply info = engine_->request({{"op", "info"}, {"id", 99}});
            if (!info.ok()) fail(context, "info", "info failed: " + info.error());
            const int status = engine_->close_and_wait();
            if (status != 0) fail(context, "close", "exit status " + std::to_string(status));
        } catch (const std::exception& e) {
            fail(context, "info", std::string("engine failed at the end: ") + e.what());
        }
        engine_.reset();
    }

    // Ends the engine properly and not just by dropping it, so its exit status is charged to the
    // requests sent since the last start.
    void restart() {
        finish("restart");
        start();
    }

    const std::vector<std::string>& failures() const { return failures_; }

private:
    // 64 MiB of decoded video, 32 MiB of text rasters, and the audio sessions' buffers.
    static constexpr std::uint64_t kCacheLimit = 160ull << 20;

    // The new engine has no document loaded. After a restart in the middle of a case, later frame
    // requests are answered from that state and may miss their expectations too.
    void start() {
        engine_ = std::make_unique<EngineProcess>();
        engine_->set_timeout(kTimeoutSeconds);
    }

    void fail(const std::string& context, const std::string& line, const std::string& what) {
        failures_.push_back(context + "\n    request: " + shortened(line) + "\n    " + what);
        // True only when the text starts with these words, as they are used in exchange and
        // finish. Passing the same words from elsewhere would restart a working engine and lose
        // its loaded document.
        if (what.rfind("engine failed", 0) == 0) {
            // The engine is gone or stuck: start a new one (its exit status is reported by finish).
            try {
                // The exit status becomes an entry of its own, so one crash can add two failures
                // to the list. Closing an engine that is already gone may throw; that is ignored,
                // because the failure itself has been recorded.
                if (engine_) {
                    const int status = engine_->close_and_wait();
                    failures_.push_back(context + "\n    exit status " + std::to_string(status));
                }
            } catch (...) {
            }
            // The old handle goes before the new process is created, so two engines never run side
            // by side in one session.
            engine_.reset();
            start();
        }
    }

    std::unique_ptr<EngineProcess> engine_;
    // Kept across restarts and never cleared, so it covers the whole life of the session.
    std::vector<std::string> failures_;
};

// Unset and empty variables give the fallback. Text that does not begin with a number gives 0 and
// not the fallback, which for the number of variants means an empty run.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Frames, NV12 frames, drafts and audio blocks with hostile members, on whatever loaded.
void probe_loaded(Session& session, Mutator& mutator, const json& loaded, const std::string& context) {
    // The duration is taken from the answer and not from the request, since the mutations may have
    // changed or removed the request's own. A missing one counts as 0.
    const std::int64_t duration = loaded["result"].value("duration", std::int64_t{0});
    // The first, the last and a random frame: for a duration of 30 these are 0, 29 and one of 0 to
    // 29. The lower bound of 1 turns a duration of 0 into a pick among one value.
    const std::int64_t inside[] = {0, duration - 1, static_cast<std::int64_t>(mutator.pick(static_cast<std::size_t>(
                                                        std::max<std::int64_t>(duration, 1))))};
    // The duration itself leads the list as the first frame past the end. The others lie outside
    // the 64-bit range or have the wrong type; exchange asks only for a well-formed answer to
    // them.
    const std::vector<json> outside = {duration, -1, std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min(), 1e19, -1e300, 2.7, "1", nullptr, true};

    session.exchange({{"op", "frame"}, {"id", 2}, {"frame", inside[mutator.pick(3)]}}, context);
    session.exchange({{"op", "frame"}, {"id", 3}, {"frame", outside[mutator.pick(outside.size())]}}, context);
    session.exchange({{"op", "frame"}, {"id", 4}, {"frame", inside[mutator.pick(3)]}, {"format", "nv12"}}, context);

    json drafts = rich_drafts();
    std::string what = mutator.mutate(drafts, "drafts");
    // Half of the draft lists are damaged twice, and both descriptions go into the context, so a
    // failure names everything that was changed.
    if (mutator.chance(50)) what += "; " + mutator.mutate(drafts, "drafts");
    session.exchange({{"op", "frame"}, {"id", 5}, {"frame", inside[mutator.pick(3)]}, {"drafts", drafts}},
                     context + "; " + what);

    // Starts at the very top of the 64-bit range are cases of their own (HostileRequests).
    const std::vector<json> samples = {0, 4800, -1, -48000, -1e19, 1e15, 0.5, "0", nullptr};
    // 96000 and 96001 lie on both sides of the limit that exchange applies to the count of an
    // audio answer.
    const std::vector<json> counts = {0, 1, 4800, 96000, 96001, -1, std::int64_t{2147483648},
                                      std::int64_t{-2147483649}, 1e300, 1.5, true, json::array()};
    const json sample = samples[mutator.pick(samples.size())];
    const json count = counts[mutator.pick(counts.size())];
    // No answer is expected to succeed here, but one that does must carry exactly as many bytes as
    // its own count says.
    session.exchange({{"op", "audio"}, {"id", 6}, {"sample", sample}, {"count", count}}, context);

    if (mutator.chance(25)) {
        // Playback renders on threads of its own: start it, poll, try a frame, stop it.
        const std::int64_t total = loaded["result"].value("duration", std::int64_t{0}) * 1600;  // upper bound
        const std::vector<json> starts = {0, static_cast<std::int64_t>(mutator.pick(static_cast<std::size_t>(
                                                 std::max<std::int64_t>(total, 1)))), -1, 1e19, "0"};
        // A refused start does not end the sequence. The requests below are sent in either case,
        // so polling, rendering and pausing are also tried with nothing playing.
        session.exchange({{"op", "play"}, {"id", 8}, {"sample", starts[mutator.pick(starts.size())]}, {"testSink", true}},
                         context);
        const std::vector<json> leads = {0, 4800, -1, std::numeric_limits<std::int64_t>::max(), 1e300, nullptr};
        for (int i = 0; i < 2; ++i) {
            // Both members are drawn separately from the same list, which gives pairs such as the
            // largest lead with a null "after". Two polls follow each other so that the second
            // meets whatever state the first one left.
            session.exchange({{"op", "playback_frame"}, {"id", 9}, {"lead", leads[mutator.pick(leads.size())]},
                              {"after", leads[mutator.pick(leads.size())]}},
                             context);
        }
        // This frame is asked for before the pause, so ordinary rendering overlaps with playback
        // if that has started. The state is queried after the pause, when the threads have been
        // told to stop.
        session.exchange({{"op", "frame"}, {"id", 10}, {"frame", 0}}, context);
        session.exchange({{"op", "pause"}, {"id", 11}}, context);
        session.exchange({{"op", "playback_state"}, {"id", 12}}, context);
    }
    if (mutator.chance(4)) {
        // A whole export, pipelined over threads, of whatever loaded.
        session.exchange({{"op", "export"}, {"id", 13}, {"path", fixture_dir() + "/hostile_export.mkv"}, {"codec", "ffv1"}},
                         context);
    }
}

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Hand-made hostile cases, most of them reduced from what the generator found. A case with a
// known bug is skipped with a note naming it until the fault is fixed.

struct HostileCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    std::string known_bug;  // non-empty: skipped until fixed
    std::function<std::vector<json>()> requests;  // built when the case runs (it makes media)
    // Per request: "" any well-formed answer, "ok" success, "fail" a failure, otherwise the exact
    // error text.
    std::vector<std::string> expect;
};

// GoogleTest prints a parameter with this operator. Without it a failing case would be shown as a
// dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

// The members of clip replace those of the base clip as a whole; nested objects are not merged. An
// empty pair of braces arrives as null, which update would refuse with an exception, hence the
// test for an object.
json one_clip_document(json clip, std::int64_t duration = 30) {
    json base = {{"id", "c"}, {"kind", "video"}, {"start", 0}, {"duration", duration}, {"sourcePath", media().video}};
    if (clip.is_object()) base.update(clip);
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", duration},
            {"tracks", json::array({{{"id", "t"}, {"clips", json::array({base})}}})}};
}

// The extra members are applied last, so they can also override the standard ones, as the case
// with a width of 2 does. Requests of one kind share an id, and answers are matched to them by
// order.
json load_of(json document, json extra = json::object()) {
    json request = {{"op", "load"}, {"id", 1}, {"document", std::move(document)}, {"width", kWidth}, {"height", kHeight}};
    request.update(extra);
    return request;
}

// The frame is taken as JSON and not as an integer, so that a case can pass a wrong type or a
// number beyond 64 bits.
json frame_at(json frame, json extra = json::object()) {
    json request = {{"op", "frame"}, {"id", 2}, {"frame", std::move(frame)}};
    request.update(extra);
    return request;
}

json audio_at(json sample, json count) { return {{"op", "audio"}, {"id", 3}, {"sample", sample}, {"count", count}}; }

json op(const char* name, json members = json::object()) {
    json request = {{"op", name}, {"id", 4}};
    request.update(members);
    return request;
}

// A request line (raw text) in which the string "@@nested@@" becomes arrays nested `depth` deep.
// Built as text: the JSON library copies values recursively, so the test must not hold one.
std::string nested_line(const json& request, int depth) {
    // The quotes belong to the marker, so the whole string gives way to bare brackets: depth 3
    // yields [[[]]]. The marker must occur in the request, since replace throws when find has
    // returned npos. The result is a string, which exchange sends as it stands.
    std::string line = request.dump();
    const std::string marker = "\"@@nested@@\"";
    line.replace(line.find(marker), marker.size(), std::string(depth, '[') + std::string(depth, ']'));
    return line;
}

// The request lists are lambdas that run with their case, while the expected answers are built
// together with the list. One of those names the LUT path, so media() already runs while the tests
// are being registered.
std::vector<HostileCase> hostile_cases() {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    std::vector<HostileCase> cases;

    // Values nested deeper than the request loop accepts are refused whole; values just inside its
    // limit must survive every copy and comparison on the load and frame paths.
    cases.push_back({"DeepNesting",
                     "",
                     [=] {
                         // The levels around the value count too: a member of a clip sits below
                         // request, document, tracks, track, clips and clip, which makes 996
                         // levels, and one inside metadata makes 997. A deeper surrounding
                         // structure needs a smaller number here.
                         const int d = 990;
                         // Loads with junk in the clip or its metadata must succeed and still
                         // render. The nested draft value is refused with an exact message, and
                         // the loads after it show that the refusal left the engine usable.
                         return std::vector<json>{
                             nested_line(op("info", {{"junk", "@@nested@@"}}), 100000),
                             nested_line(load_of(one_clip_document({{"junk", "@@nested@@"}})), 100000),
                             nested_line(load_of(one_clip_document({{"junk", "@@nested@@"}})), d), frame_at(0),
                             nested_line(frame_at(0, {{"drafts", json::array({{{"clipId", "c"}, {"x", "@@nested@@"}}})}}), d),
                             nested_line(load_of(one_clip_document({{"metadata", {{"junk", "@@nested@@"}}}})), d), frame_at(0),
                             frame_at(0, {{"drafts", json::array({{{"clipId", "c"}, {"ovX", 0.1}}})}}),
                             nested_line(load_of(one_clip_document({{"kind", "text"}, {"text", {{"junk", "@@nested@@"}}}})), d),
                             frame_at(0), audio_at(0, 100),
                             nested_line(load_of(one_clip_document({}), {{"fonts", "@@nested@@"}}), d),
                             op("info")};
                     }, {"", "", "ok", "ok", "invalid draft number", "ok", "ok", "ok", "ok", "ok", "ok", "", "ok"}});
    cases.push_back({"AudioBlockAtTopOfSampleRange",
                     "",
                     [=] {
                         const Media& m = media();
                         (void)m;
                         // Adding 96000 to a start 100 below the maximum leaves the signed 64-bit
                         // range, so the end of the block cannot be computed by a plain sum. 1e19
                         // is above that range before anything is added. All are expected to
                         // succeed.
                         return std::vector<json>{load_of(one_clip_document({{"hasAudio", true}, {"sourceOut", 1.0}})),
                      audio_at(top - 100, 96000), audio_at(1e19, 1), audio_at(top, 0)};
                     },
                     {"ok", "ok", "ok", "ok"}});
    cases.push_back({"AudioSourceInBeyondTheSampleRange",
                     "",
                     [=] {
                         const Media& m = media();
                         (void)m;
                         // 1e300 seconds times any sample rate does not fit a 64-bit integer. Load
                         // and audio block must both succeed, so the conversion has to cope with
                         // the value.
                         return std::vector<json>{load_of(one_clip_document({{"hasAudio", true}, {"sourceIn", 1e300}, {"sourceOut", 1e300}})),
                      audio_at(0, 4800)};
                     },
                     {"ok", "ok"}});
    // Values the loader does not limit reach the renderers: they must draw something or fail cleanly.
    cases.push_back({"ExtremeRenderMembers", "",
                     [=] {
                         const Media& m = media();
                         (void)m;
                         return std::vector<json>{load_of(one_clip_document({{"speed", 1e300}, {"sourceIn", 1e15}, {"sourceOut", 1e300},
                                                 {"reversed", true},
                                                 {"crop", {{"left", 1e300}, {"right", -1e300}, {"top", 1}, {"bottom", 1}}},
                                                 {"transform", {{"scale", {{"static", 1e300}}}, {"x", {{"static", -1e300}}},
                                                                {"rotation", {{"static", 1e300}}}, {"anchorX", 1e300}}},
                                                 {"metadata", {{"ovScale", -5}, {"ovX", 1e300}, {"ovZoomStart", 1e300},
                                                               {"ovZoomEnd", -1e300}, {"ovRound", true}}}})),
                      frame_at(0), frame_at(29), frame_at(5, {{"format", "nv12"}})};
                     },
                     {"ok", "ok", "ok", "ok"}});
    cases.push_back({"ExtremeTimebases", "",
                     [=] {
                         const Media& m = media();
                         (void)m;
                         // At 1/1000000 frames per second one frame lasts a million seconds. At
                         // the other extreme, 100 frames last 0.1 milliseconds, less than five
                         // samples at 48 kHz, and yet a block of 96000 samples is asked for.
                         return std::vector<json>{load_of({{"timebase", {{"num", 1}, {"den", 1000000}}}, {"duration", 2},
                               {"tracks", json::array({{{"clips", json::array({{{"id", "a"}, {"kind", "video"},
                                   {"start", 0}, {"duration", 2}, {"sourcePath", m.video}, {"hasAudio", true}}})}}})}}),
                      frame_at(1), audio_at(95999999, 96000), audio_at(96000000, 96000),
                      load_of({{"timebase", {{"num", 1000000}, {"den", 1}}}, {"duration", 100},
                               {"tracks", json::array({{{"clips", json::array({{{"id", "a"}, {"kind", "video"},
                                   {"start", 0}, {"duration", 100}, {"sourcePath", m.video}}})}}})}}),
                      frame_at(99), audio_at(0, 96000)};
                     },
                     {"ok", "ok", "ok", "ok", "ok", "ok", "ok"}});
    cases.push_back({"TenThousandClips", "",
                     [=] {
                         const Media& m = media();
                         (void)m;
                         return std::vector<json>{load_of([&] {
                          json clips = json::array();
                          for (int i = 0; i < 10000; ++i) {
                              // Each clip lasts one frame and the starts repeat every 30, so the
                              // clips overlap heavily on one track: 334 of them cover frame 0 and
                              // 333 cover frame 29.
                              clips.push_back({{"id", numbered("c", i)}, {"kind", "image"}, {"start", i % 30},
                                               {"duration", 1}, {"sourcePath", m.still}});
                          }
                          return json{{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", 30},
                                      {"tracks", json::array({{{"clips", clips}}})}};
                      }()),
                      frame_at(0), frame_at(29)};
                     },
                     {"ok", "ok", "ok"}});
    // Sources that are not media, or not there: the frame fails with the media library's text.
    cases.push_back({"SourcesThatAreNotMedia", "",
                     [=] {
                         const Media& m = media();
                         (void)m;
                         // The loads succeed and the error appears with the first frame or audio
                         // block that needs the file. The sound file used as an image may give any
                         // answer. The last document names a picture as its prepared mix, so
                         // opening works but no audio stream is found.
                         return std::vector<json>{load_of(one_clip_document({{"sourcePath", "/"}, {"hasAudio", true}})), frame_at(0), audio_at(0, 100),
                      load_of(one_clip_document({{"sourcePath", "/dev/null"}})), frame_at(0),
                      load_of(one_clip_document({{"kind", "image"}, {"sourcePath", m.sound}})), frame_at(0),
                      load_of(one_clip_document({{"metadata", {{"cutout", true}, {"cutoutMaskPath", "/dev/zero"},
                                                               {"cutoutMaskTimes", json::array({0})}}}})),
                      frame_at(0),
                      load_of({{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", 30},
                               {"nativeAudio", {{"path", m.still}, {"samples", 48000}}}, {"tracks", json::array()}}),
                      audio_at(0, 100)};
                     },
                     {"ok", "open source: Is a directory", "open source: Is a directory", "ok",
                      "open source: Invalid argument", "ok", "", "ok",
                      "open source: Invalid argument", "ok", "find stream: Stream not found"}});
    // Paths to things that are not regular files. The engine's own standard input is the request
    // pipe: reading it would swallow the requests that follow.
    // Paths of pipes and devices are never read: "/dev/stdin" is the engine's own request stream,
    // "/dev/zero" never ends.
    cases.push_back({"LutPathsThatAreNotFiles", "",
                     [=] {
                         // Unlike a media source, a LUT path is refused by the load itself. The
                         // info request after the two refusals shows that nothing was taken from
                         // the request stream.
                         return std::vector<json>{load_of(one_clip_document({{"color", {{"lut", "/dev/zero"}}}})),
                                                  load_of(one_clip_document({{"color", {{"lut", "/dev/stdin"}}}})),
                                                  op("info")};
                     }, {"LUT file could not be opened: /dev/zero", "LUT file could not be opened: /dev/stdin", "ok"}});
    cases.push_back({"MediaPathsThatAreNotFiles", "",
                     [=] {
                         return std::vector<json>{load_of(one_clip_document({{"sourcePath", "/dev/stdin"}})), frame_at(0),
                                                  op("info")};
                     }, {"ok", "open source: Invalid argument", "ok"}});
    // A name holding a NUL byte names no file, not the file named by the bytes before it.
    cases.push_back({"PathsWithNul", "",
                     [=] {
                         const Media& m = media();
                         // The bytes before the NUL name a real video. If the path were cut there,
                         // the clip would open and the frame succeed, so the expected "No such
                         // file or directory" proves that the whole name was used.
                         const std::string cut = m.video + std::string(1, '\0') + ".other";
                         return std::vector<json>{
                             load_of(one_clip_document({{"sourcePath", cut}, {"hasAudio", true}})), frame_at(0),
                             audio_at(0, 100), load_of(one_clip_document({{"color", {{"lut", m.lut + std::string(1, '\0')}}}}))};
                     }, {"ok", "open source: No such file or directory", "open source: No such file or directory",
                         "LUT file could not be opened: " + media().lut}});
    // The smallest output width: the scaler's vector code must not run past the planes. Its
    // faults are in uninstrumented library code, which AddressSanitizer misses; valgrind, or a
    // release build (glibc aborts with "double free or corruption"), shows them.
    cases.push_back({"Nv12AtTheSmallestWidth", "",
                     [=] {
                         const json empty = {{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", 30},
                                             {"tracks", json::array()}};
                         // The first load pairs the smallest width with the greatest height that
                         // exchange accepts, and the NV12 frame has 2 x 8192 x 3 / 2 = 24576
                         // bytes. The closing info request fails if the engine has aborted in the
                         // meantime.
                         return std::vector<json>{
                             load_of(empty, {{"width", 2}, {"height", 8192}}), frame_at(25, {{"format", "nv12"}}),
                             load_of(one_clip_document({}), {{"width", 2}, {"height", 36}}),
                             frame_at(1, {{"format", "nv12"}}), op("info")};
                     }, {"ok", "ok", "ok", "ok", "ok"}});
    // Fonts: garbage and a truncated file.
    cases.push_back({"BrokenCustomFonts", "",
                     [=] {
                         const Media& m = media();
                         (void)m;
                         // The first font is valid base64 of meaningless data and has an exact
                         // error. The second is cut at 20000 characters, a multiple of four, so it
                         // still decodes to 15000 bytes and the font, not the encoding, is what is
                         // incomplete. Any answer will do for it.
                         return std::vector<json>{load_of(one_clip_document({{"kind", "text"}, {"text", {{"text", "abc"}, {"fontFamily", "J"}}}}),
                              {{"fonts", json::array({{{"family", "J"}, {"data", std::string(400, 'A')}}})}}),
                      load_of(one_clip_document({{"kind", "text"}, {"text", {{"text", "abc"}, {"fontFamily", "J"}}}}),
                              {{"fonts", json::array({{{"family", "J"}, {"data", m.font_data.substr(0, 20000)}}})}}),
                      frame_at(0)};
                     },
                     {"Custom font has no font family (unsupported font format)", "", ""}});
    // Playback and export with hostile members, interleaved with other requests.
    cases.push_back({"HostilePlaybackAndExport", "",
                     [=] {
                         const Media& m = media();
                         (void)m;
                         // The failed load near the end has a split effect that the expectations
                         // fix: play is refused until a timeline is loaded, while a frame still
                         // renders from the document before. Pausing twice must succeed both
                         // times.
                         return std::vector<json>{load_of(one_clip_document({{"hasAudio", true}, {"sourceOut", 1.0}})),
                      op("play", {{"sample", top}, {"testSink", true}}),
                      op("playback_frame", {{"lead", top}, {"after", std::numeric_limits<std::int64_t>::min()}}),
                      op("play", {{"sample", 100}, {"testSink", true}}),
                      op("playback_frame", {{"lead", -1e19}, {"after", top}}), frame_at(0), audio_at(0, 10),
                      op("play", {{"sample", -5}, {"testSink", true}}), op("playback_state"),
                      op("export", {{"path", fixture_dir() + "/hostile_out.mp4"}, {"codec", "no-such-codec"}}),
                      op("export", {{"path", fixture_dir() + "/hostile_out.mp4"}, {"bitrate", 1e300}}),
                      op("export", {{"path", fixture_dir() + "/no/such/dir/x.mp4"}}),
                      op("export", {{"path", std::string("x\0.mp4", 6)}}), op("pause"), op("pause"),
                      load_of(one_clip_document({{"hasAudio", 5}})), op("play", {{"testSink", true}}), frame_at(1)};
                     },
                     {"ok", "playback sample outside timeline", "ok", "ok", "", "", "", "", "ok",
                      "requested video encoder is not in this FFmpeg build", "export bitrate outside 0.1-200 Mbps", "", "",
                      "ok", "ok", "[json.exception.type_error.302] type must be boolean, but is number",
                      "load a supported timeline first", "ok"}});
    // Exports that would destroy the timeline's own media or write into the protocol streams.
    cases.push_back({"ExportOntoInputsAndStreams", "",
                     [=] {
                         // The process id keeps parallel runs apart, and clearing the folder first
                         // removes what an earlier process with the same id left behind.
                         const std::string dir = fixture_dir() + "/hostile-export-" + std::to_string(::getpid());
                         std::filesystem::remove_all(dir);
                         std::filesystem::create_directories(dir);
                         const std::string clip = dir + "/clip.mkv";
                         // The timeline uses a copy, so an export that does overwrite its source
                         // harms this file and not the fixture shared by the other tests.
                         std::filesystem::copy_file(media().video, clip);
                         // The links have harmless names ending in .mkv, so a check of the name
                         // alone would let them pass; the destination has to be judged by what the
                         // link leads to. Opening the fifo for writing would block, as nobody
                         // reads it.
                         std::filesystem::create_symlink(clip, dir + "/link.mkv");
                         std::filesystem::create_symlink("/dev/stdout", dir + "/stdout.mkv");
                         std::filesystem::create_symlink("/dev/stdin", dir + "/stdin.mkv");
                         ::mkfifo((dir + "/fifo.mkv").c_str(), 0600);
                         const auto out = [](const std::string& path) {
                             return op("export", {{"path", path}, {"codec", "ffv1"}});
                         };
                         // Three frames of 16 x 16 keep the one export that succeeds short. The
                         // frame request after the refusals shows that the clip can still be read,
                         // and the fresh path shows that valid exports are not refused along with
                         // the others.
                         return std::vector<json>{load_of(one_clip_document({{"sourcePath", clip}, {"hasAudio", true}}, 3),
                                                          {{"width", 16}, {"height", 16}}),
                                                  out(clip), out(dir + "/link.mkv"), out(dir + "/stdout.mkv"),
                                                  out(dir + "/stdin.mkv"), out(dir + "/fifo.mkv"), out("/dev/stdout"),
                                                  frame_at(2), out(dir + "/fresh.mkv"), frame_at(1)};
                     },
                     {"ok", "open export: destination is a file of the loaded timeline",
                      "open export: destination is a file of the loaded timeline",
                      "open export: destination is not a regular file", "open export: destination is not a regular file",
                      "open export: destination is not a regular file", "open export: destination is not a regular file",
                      "ok", "ok", "ok"}});
    // Playlists whose entries are the engine's own request stream, and a script including itself:
    // the requests that follow must be answered, not read as media.
    cases.push_back({"PlaylistsReachingTheRequestStream", "",
                     [=] {
                         const std::string dir = fixture_dir() + "/hostile-playlists-" + std::to_string(::getpid());
                         std::filesystem::remove_all(dir);
                         std::filesystem::create_directories(dir);
                         std::filesystem::create_symlink("/dev/stdin", dir + "/in");
                         std::filesystem::copy_file(media().video, dir + "/a.mkv");
                         // The first entry is a real video, so the list looks usable until its
                         // second entry, the link to the standard input. The next file names
                         // itself and would be opened without end.
                         std::ofstream(dir + "/concat.mkv") << "ffconcat version 1.0\nfile a.mkv\nfile in\n";
                         std::ofstream(dir + "/self.mkv") << "ffconcat version 1.0\nfile self.mkv\n";
                         // The playlist reaches the standard input in two ways, through the link
                         // in its own folder and by the absolute path, so a check that covers only
                         // one of them is not enough.
                         std::ofstream(dir + "/list.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nin\n"
                                                            "#EXTINF:1,\n/dev/stdin\n#EXT-X-ENDLIST\n";
                         std::vector<json> requests;
                         // Four requests per file, in the order of the twelve expectations. The
                         // info request closes each group because a request swallowed as media
                         // would show there as a missing answer.
                         for (const char* name : {"concat.mkv", "self.mkv", "list.m3u8"}) {
                             requests.push_back(load_of(one_clip_document({{"sourcePath", dir + "/" + name}, {"hasAudio", true}})));
                             requests.push_back(frame_at(0));
                             requests.push_back(audio_at(0, 1600));
                             requests.push_back(op("info"));
                         }
                         return requests;
                     },
                     {"ok", "open source: Invalid argument", "open source: Invalid argument", "ok",
                      "ok", "open source: Invalid argument", "open source: Invalid argument", "ok",
                      "ok", "fail", "fail", "ok"}});
    // Ids beyond the signed range: one well-formed answer each, also for events of an export.
    cases.push_back({"IdsAtTheTopOfTheUnsignedRange", "",
                     [=] {
                         // Written as raw text so that the digits reach the engine unchanged. The
                         // first two ids are 2^64 - 1, the largest unsigned value; the last is
                         // 2^64, which no 64-bit integer holds.
                         return std::vector<json>{
                             std::string(R"({"op":"info","id":18446744073709551615})"),
                             load_of(one_clip_document({}, 2)),
                             std::string(R"({"op":"export","id":18446744073709551615,"path":")") + fixture_dir() +
                                 "/hostile-id-" + std::to_string(::getpid()) + R"(.mkv","codec":"ffv1"})",
                             std::string(R"({"op":"frame","frame":0,"id":18446744073709551616})")};
                     },
                     {"ok", "ok", "ok", "ok"}});
    return cases;
}

class HostileRequests : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileRequests, OneWellFormedAnswerEach) {
    const HostileCase& c = GetParam();
    // VANTREL_HOSTILE_KNOWN_BUGS=1 runs the cases of known bugs too.
    if (!c.known_bug.empty() && env_number("VANTREL_HOSTILE_KNOWN_BUGS", 0) == 0) {
        GTEST_SKIP() << "known bug: " << c.known_bug;
    }
    // A session for each case, so neither a loaded document nor a crash carries over, and the exit
    // status belongs to this case alone.
    Session session;
    const std::vector<json> requests = c.requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const json answer = session.exchange(requests[i], c.name + " request " + std::to_string(i));
        // A null answer is already listed as a failure of the session and has nothing to compare.
        // An expectation list that is shorter than the requests leaves the rest unjudged, as an
        // empty text does.
        if (!answer.is_object() || i >= c.expect.size() || c.expect[i].empty()) continue;
        if (c.expect[i] == "ok") {
            EXPECT_TRUE(answer["ok"].get<bool>()) << "request " << i << ": " << shortened(answer.dump());
        } else if (c.expect[i] == "fail") {
            EXPECT_FALSE(answer["ok"].get<bool>()) << "request " << i << ": " << shortened(answer.dump());
        } else {
            // A success has no error member and yields an empty string here, so it does not match
            // an expected message and the output shows that the request went through.
            EXPECT_EQ(answer.value("error", std::string()), c.expect[i]) << "request " << i;
        }
    }
    // Must come before the failures are read, since the final info request and the exit status can
    // still add to them.
    session.finish(c.name);
    std::ostringstream all;
    for (const auto& f : session.failures()) all << f << "\n";
    EXPECT_TRUE(session.failures().empty()) << all.str();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileRequests, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST(HostileDocuments, BaseDocumentsLoadAndRender) {
    // The generator starts from documents that load and render; make sure they still do.
    EngineProcess engine;
    // This test drives an engine directly instead of through a Session, so the first load that
    // fails ends it: nothing the generator derives from a broken base would mean much.
    engine.set_timeout(kTimeoutSeconds);
    for (const json& request : {load_request(rich_document(), true), load_request(mix_document(), false),
                                load_request(sequence_document(), false)}) {
        log_line(wire_line(request));
        const Reply loaded = engine.request(request);
        ASSERT_TRUE(loaded.ok()) << loaded.answer.dump();
        // A load can succeed and still report the document as unsupported. The mutation test
        // probes only supported ones, so a base that lost this would silently skip the probes.
        ASSERT_EQ(loaded.result().value("supported", false), true) << loaded.answer.dump();
        const std::int64_t duration = loaded.result()["duration"].get<std::int64_t>();
        // Every fifth frame is enough to touch each clip of the three documents without rendering
        // all of them: 12, 4 and 17 frames.
        for (std::int64_t f = 0; f < duration; f += 5) {
            const Reply frame = engine.request({{"op", "frame"}, {"id", 2}, {"frame", f}});
            EXPECT_TRUE(frame.ok()) << f << ": " << frame.answer.dump();
        }
        const Reply drafted = engine.request({{"op", "frame"}, {"id", 3}, {"frame", 15}, {"drafts", rich_drafts()}});
        // Only the rich document lasts 60 frames, and only it has the clips that the drafts name.
        // For the other two the request is sent, but its outcome is left open.
        if (request["document"]["duration"] == 60) {
            EXPECT_TRUE(drafted.ok()) << drafted.answer.dump();
        }
        const Reply audio = engine.request({{"op", "audio"}, {"id", 4}, {"sample", 1000}, {"count", 4800}});
        EXPECT_TRUE(audio.ok()) << audio.answer.dump();
        EXPECT_EQ(audio.payload.size(), 4800u * 8);
    }
    EXPECT_EQ(engine.close_and_wait(), 0);
}

TEST(HostileDocuments, MutatedDocumentsGetOneAnswerEach) {
    const std::uint64_t seed = env_number("VANTREL_HOSTILE_SEED", 20261220);
    const std::uint64_t first = env_number("VANTREL_HOSTILE_FIRST", 0);
    const std::uint64_t variants = env_number("VANTREL_HOSTILE_VARIANTS", 240);
    const bool isolate = env_number("VANTREL_HOSTILE_ISOLATE", 0) != 0;
    // Built once and copied for each variant, so the mutations of one variant never reach the
    // next.
    const std::vector<json> bases = {load_request(rich_document(), true), load_request(mix_document(), false),
                                     load_request(sequence_document(), false)};

    Session session;
    int loaded_count = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t v = first; v < first + variants; ++v) {
        // Each variant has a generator of its own, so that it can be replayed alone.
        Mutator mutator(seed * 1000003 + v);
        // The bases take turns: variant 4 starts from the mix document, and the default 240
        // variants give 80 to each. The remainder of v and not of a counter keeps this the same
        // when a run begins at another variant.
        json request = bases[v % bases.size()];
        std::string context = "variant " + std::to_string(v) + " (seed " + std::to_string(seed) + "): ";
        const std::size_t roll = mutator.pick(10);
        // Six in ten variants get one mutation, three get two and one gets three. Few changes keep
        // the cause of a failure easy to find and leave more documents loadable.
        const int mutations = roll < 6 ? 1 : roll < 9 ? 2 : 3;
        for (int i = 0; i < mutations; ++i) {
            // Mostly the document; sometimes the load request's own members.
            const bool whole = mutator.chance(15);
            // A mutation of the whole request may have removed the document or made it a scalar.
            // The index then yields a null or that scalar, in which mutate finds no path, so the
            // variant goes on unchanged.
            std::string what = whole ? mutator.mutate(request, "load") : mutator.mutate(request["document"], "document");
            context += (i ? "; " : "") + what;
        }
        if (!request.is_object()) request = json::object();
        // Set again after the mutations, which may have changed or removed it, so that the variant
        // remains a load request.
        request["op"] = "load";
        if (mutator.chance(5)) {
            // A line cut short, or a byte that is not UTF-8 at a random place: a parse error each.
            std::string line = wire_line(request);
            // Exchange adds the line break to a raw line itself. Left in place, it would send an
            // empty second line.
            line.pop_back();
            const std::size_t at = mutator.pick(line.size());
            if (mutator.chance(50)) {
                line.resize(at);
            } else {
                // Gives a byte from 0x80 to 0xFF. The damaged line is sent in addition to the
                // intact request, which follows in the loop below.
                line[at] = static_cast<char>(0x80 + mutator.pick(0x80));
            }
            session.exchange(line, context + "; raw line damaged at " + std::to_string(at));
        }
        // A document that still loads is mutated further, so that hostile values the loader
        // accepts pile up in one document.
        for (int round = 0; round < 4; ++round) {
            // The mutations add up from round to round, and so does the context, which therefore
            // lists everything that led to the document being sent.
            if (round > 0) context += "; then " + mutator.mutate(request["document"], "document");
            const json answer = session.exchange(request, context);
            if (answer.is_object() && answer["ok"].get<bool>() && answer["result"].value("supported", false)) {
                // Counts loads and not variants: a variant can add up to four, one for each round.
                ++loaded_count;
                probe_loaded(session, mutator, answer, context);
                if (mutator.chance(50)) break;
            } else {
                // A failed load keeps the previous render core, if there was one.
                if (mutator.chance(20)) session.exchange({{"op", "frame"}, {"id", 7}, {"frame", 1}}, context + "; after the load");
                break;
            }
        }
        // The engine is otherwise shared by all variants, so a document loaded by one is still
        // there for the next. That is wanted, but an exit status then belongs to the whole run.
        if (isolate) session.restart();
    }
    session.finish("end of run");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::ostringstream all;
    for (const auto& f : session.failures()) all << f << "\n";
    // Checked once at the end, so that one run reports all the variants that failed, each with its
    // own mutations.
    EXPECT_TRUE(session.failures().empty()) << session.failures().size() << " failures:\n" << all.str();
    // The mutations must leave enough documents loadable for the frame probes to matter.
    EXPECT_GT(loaded_count, static_cast<int>(variants / 10));
    // The figures show at a glance how many loads reached the probes, which the comparison above
    // reports only when there are too few. The cast gives the count the type that the format
    // expects.
    std::printf("%llu variants, %d loaded, %.1f s\n", static_cast<unsigned long long>(variants), loaded_count, seconds);
}

}  // namespace
}  // namespace vantrel::test
