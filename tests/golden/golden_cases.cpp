/*
 * Builds the table of golden test cases: each entry pairs a name with a builder for a JSON load
 * request, the frames to check, draft edits and audio sample blocks. Small generators supply the
 * media, LUT and font data, and the piece helpers nest clips into tracks, tracks into a document
 * and the document into a request with an output size. The builders put these together, one per
 * feature area. Timelines run at 30 fps, so starts and durations are in frames while source ranges
 * are in seconds. Frame lists, drafts and block lists are picked by hand to match the clip
 * positions, so moving a clip means revisiting the table at the end.
 */
#include "golden/golden_cases.h"

#include "support/media_fixtures.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vantrel::test {
namespace {

using nlohmann::json;

// ---- Media, all lossless (RGB FFV1, PNG, float PCM), so that decoding is exact ----

// 128 x 72 moving test pattern, 30 fps, 4 s.
std::string bars() {
    // Four seconds is also the default sourceOut in video(), so a shorter pattern would leave
    // clips that keep the default reading past its end.
    return fixture("golden_bars.mkv", "-f lavfi -i testsrc2=s=128x72:r=30:d=4,format=bgra -c:v ffv1 -pix_fmt bgra");
}

// The same pattern with a stereo tone.
std::string bars_with_sound() {
    // The two channels differ in both level and pitch (0.5 at 330 Hz, 0.4 at 495 Hz), so swapped
    // or merged channels give different samples.
    return fixture("golden_bars_sound.mkv",
                   "-f lavfi -i testsrc2=s=128x72:r=30:d=4,format=bgra "
                   "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*330*t)|0.4*sin(2*PI*495*t):c=stereo:s=48000:d=4\" "
                   "-c:v ffv1 -pix_fmt bgra -c:a pcm_f32le");
}

// An 80 x 60 (4:3) still test card.
std::string photo() {
    return fixture("golden_photo.png", "-f lavfi -i testsrc=s=80x60:r=1,format=rgb24 -frames:v 1");
}

// A 48 x 48 translucent still with a gradient in its alpha.
std::string translucent() {
    return fixture("golden_translucent.png",
                   "-f lavfi -i \"color=c=0x3366CC:s=48x48,format=rgba,geq=r='r(X,Y)':g='128+X':b='b(X,Y)':"
                   "a='60+3*Y'\" -frames:v 1");
}

// A matte for background removal: a horizontal ramp that moves by 12 levels per frame.
std::string matte() {
    // At frame 0 the matte is black up to column 20 and reaches 2*127-40 = 214 at the right edge.
    // Adding 12 per frame at 2 levels per column moves any given level 6 columns to the left each
    // frame, so picking a neighbouring matte frame shifts the cut edge visibly.
    return fixture("golden_matte.mkv",
                   "-f lavfi -i \"color=black:s=128x72:r=30:d=1,format=rgb24,"
                   "geq=r='clip(2*X+12*N-40,0,255)':g='clip(2*X+12*N-40,0,255)':b='clip(2*X+12*N-40,0,255)'\" "
                   "-c:v png");
}

// The expression must hold two channel formulas separated by '|', to agree with c=stereo. It goes
// inside double quotes so that the bars and parentheses stay within one argument, which means it
// must not contain a double quote itself. The name has to differ for each expression, as it names
// the file.
std::string tone(const std::string& name, const std::string& expr, int seconds) {
    return fixture(name, "-f lavfi -i \"aevalsrc=" + expr + ":c=stereo:s=48000:d=" + std::to_string(seconds) +
                             "\" -c:a pcm_f32le");
}

// A 17-point warm .cube LUT, written with fixed precision.
std::string warm_lut() {
    // Must agree with the LUT_3D_SIZE written in the header and with the divisor 16.0 below: 17
    // points make 16 steps, so index 16 maps to exactly 1.0.
    const int n = 17;
    std::string text = "TITLE \"golden warm\"\nLUT_3D_SIZE 17\n";
    // Ample room: the values stay below 10, so a row takes three 8-character numbers, two spaces,
    // a newline and the terminator, 28 bytes.
    char line[96];
    // Blue is the outer loop and red the inner one because .cube rows are listed with red changing
    // fastest. Another nesting would still give 4913 valid rows but would swap the colour axes.
    for (int b = 0; b < n; ++b) {
        for (int g = 0; g < n; ++g) {
            for (int r = 0; r < n; ++r) {
                const double R = r / 16.0, G = g / 16.0, B = b / 16.0;
                // Red is lifted by a square root and runs from 0.08 to 0.98, green runs from 0.05
                // to 0.95 and blue stops at 0.8. The curves are not linear and green and blue mix
                // in other channels, so wrong axes or poor interpolation change the result.
                std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", std::fmin(1.0, 0.08 + 0.9 * std::sqrt(R)),
                              0.05 + 0.85 * G * G + 0.05 * B, 0.6 * B + 0.2 * R * G);
                text += line;
            }
        }
    }
    return write_fixture("golden_warm.cube", text);
}

// Encodes a whole file as standard base64 with padding. A file that cannot be opened throws, so an
// absent font stops the case instead of changing its text; an empty file gives an empty string.
std::string base64_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each full group of three bytes becomes 24 bits and then four 6-bit digits. Writing the test
    // as i + 2 < size avoids the unsigned wrap that size - 2 would have for files under two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char matter: where char is signed, a byte of 0x80 or more would
        // sign-extend and overwrite the bits of its neighbours.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // One or two bytes may be left over. One byte gives two digits and "==", so "M" becomes
    // "TQ=="; two bytes give three digits and "=", so "Ma" becomes "TWE=". The absent bytes count
    // as zero bits.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Two custom families, so that the rasters do not depend on the system's font choice.
json fonts() {
    // "Brand" and "Body" are the names that the text and caption clips use as fontFamily, so
    // renaming a family here means changing those clips too. Both paths are absolute, and the case
    // throws while being built if either font is not installed there.
    return json::array(
        {{{"family", "Brand"}, {"data", base64_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf")}},
         {{"family", "Body"},
          {"data", base64_file("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf")}}});
}

// ---- Document pieces ----

// "prefix" followed by a number (spelled out so that GCC 12 raises no false -Wrestrict).
std::string numbered(const char* prefix, std::size_t n) {
    std::string name(prefix);
    name += std::to_string(n);
    return name;
}

// A property with one constant value, in the same object form that keyed() extends.
json fixed(double v) { return {{"static", v}}; }

// The static value need not match a key: layers() passes 0 with keys from -0.3 to 0.3. Callers can
// pass a plain braced list of key() results, since its elements are objects and the JSON library
// therefore makes it an array. The clips keyed in this way all start at frame 0, so clip frames
// and timeline frames coincide for them.
json keyed(double v, json keyframes) { return {{"static", v}, {"keyframes", std::move(keyframes)}}; }

json key(double frame, double value, const char* easing = "linear") {
    return {{"frame", frame}, {"value", value}, {"easing", easing}};
}

// A clip of the bars with the whole 4 s as its source range, whatever its duration. The extra
// object is merged last, so it can replace any default, including sourcePath, sourceIn and
// sourceOut.
json video(const std::string& id, std::int64_t start, std::int64_t duration, json extra = json::object()) {
    json clip = {{"id", id},       {"kind", "video"},    {"start", start},    {"duration", duration},
                 {"sourcePath", bars()}, {"sourceIn", 0.0}, {"sourceOut", 4.0}};
    // update() replaces whole top-level keys and does not merge nested objects, so a "transform"
    // or "metadata" in extra must hold everything the clip needs under that key.
    clip.update(extra);
    return clip;
}

// An empty path selects the 4:3 photo, whose shape differs from the 16:9 canvases used in most
// cases. Stills carry no source range.
json image(const std::string& id, std::int64_t start, std::int64_t duration, json extra = json::object(),
           const std::string& path = "") {
    json clip = {{"id", id},       {"kind", "image"}, {"start", start}, {"duration", duration},
                 {"sourcePath", path.empty() ? photo() : path}};
    clip.update(extra);
    return clip;
}

// The extra object adds track settings such as order, isMain or muted. A track made without an
// order has no such key at all, rather than a zero.
json track(const std::string& id, json clips, json extra = json::object()) {
    json t = {{"id", id}, {"clips", std::move(clips)}};
    t.update(extra);
    return t;
}

// The timebase of 30/1 matches the frame rate of the generated videos, so at normal speed one
// timeline frame advances the bars by one source frame. The duration is in frames and is not
// derived from the clips; callers keep it equal to the end of the last one.
json document(std::int64_t duration, json tracks, json extra = json::object()) {
    json doc = {{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", duration}, {"tracks", std::move(tracks)}};
    doc.update(extra);
    return doc;
}

// Wraps a document into a request. The usual 96 x 54 is exactly 0.75 of the 128 x 72 bars, which
// keeps their shape but makes the renderer resample them. Settings that belong to the request
// rather than the document, such as fonts and alpha, come through extra.
json load(json doc, int width, int height, json extra = json::object()) {
    json request = {{"document", std::move(doc)}, {"width", width}, {"height", height}};
    request.update(extra);
    return request;
}

json main_track(json clips) { return track("main", std::move(clips), {{"isMain", true}}); }

// ---- Cases ----

json layers() {
    // Three stacked layers combine crop, flip, scale and rotation. The base is cropped unevenly on
    // its sides, so doing the flip and the crop in the wrong order picks a different part of the
    // picture.
    const json base = video("base", 0, 30,
                            {{"crop", {{"left", 0.1}, {"right", 0.05}, {"top", 0.2}, {"bottom", 0.0}}},
                             {"flipped", true},
                             {"transform", {{"scale", fixed(1.1)}, {"rotation", keyed(0, {key(0, 0), key(29, 8)})}}}});
    // The anchor lies off centre while scale and rotation are both animated, so the pivot affects
    // the position in every frame. The rotation has a key at frame 15, which is one of the frames
    // checked for this case.
    const json card = image(
        "card", 0, 30,
        {{"transform",
          {{"x", keyed(0, {key(0, -0.3), key(29, 0.3, "easeInOut")})},
           {"y", fixed(0.1)},
           {"scale", keyed(1, {key(0, 0.4), key(29, 0.7, "easeOut")})},
           {"rotation", keyed(33, {key(0, 33), key(15, 90, "easeIn"), key(29, 120, "hold")})},
           {"opacity", fixed(0.8)},
           {"anchorX", 0.2},
           {"anchorY", 0.7}}},
         {"crop", {{"left", 0.15}, {"top", 0.1}}}});
    // The translucent still goes on top at 45 degrees, so its alpha gradient blends over both the
    // video and the 80 % opaque card.
    const json glass = image("glass", 0, 30,
                             {{"transform", {{"rotation", fixed(45)}, {"scale", fixed(0.5)}, {"x", fixed(0.25)}}}},
                             translucent());
    return load(document(30, json::array({main_track(json::array({base})),
                                          track("over", json::array({card}), {{"order", 1}}),
                                          track("top", json::array({glass}), {{"order", 2}})})),
                96, 54);
}

// Places clips through the "ov" metadata instead of the transform. The base gives a scale and zoom
// but no position, the pip adds a position, rounding and a crop, and the inset combines the
// metadata with a transform's opacity and rotation.
json overlay_box() {
    const json base = video("base", 0, 30, {{"metadata", {{"ovScale", 0.9}, {"ovZoomStart", 1.2}, {"ovZoomEnd", 1.0}}}});
    const json pip = image("pip", 0, 30,
                           {{"metadata",
                             {{"ovScale", 0.4}, {"ovX", 0.55}, {"ovY", 0.1}, {"ovRound", true}, {"ovZoomStart", 1.0},
                              {"ovZoomEnd", 1.6}}},
                            {"crop", {{"right", 0.2}, {"bottom", 0.1}}}});
    const json inset = video("inset", 0, 30,
                             {{"sourceIn", 1.0},
                              {"metadata", {{"ovScale", 0.3}, {"ovX", 0.05}, {"ovY", 0.6}, {"ovRound", false}}},
                              {"transform", {{"opacity", fixed(0.7)}, {"rotation", fixed(10)}}}});
    return load(document(30, json::array({main_track(json::array({base})), track("pip", json::array({pip})),
                                          track("inset", json::array({inset}), {{"order", 1}})})),
                96, 54);
}

json masks() {
    // Scales a still to half size and offsets it by a quarter in x and y, so that four mask stacks
    // can be seen side by side in one frame.
    auto quadrant = [](const std::string& id, double x, double y, json stack) {
        return image(id, 0, 30,
                     {{"transform", {{"x", fixed(x)}, {"y", fixed(y)}, {"scale", fixed(0.5)}}}, {"masks", stack}});
    };
    // The clips cover single masks, a stack of an ellipse and an inverted rectangle, and a polygon
    // whose x, feather and rotation are animated. The polygon's feather also has a static 0.05,
    // which its keys override with 0 at frame 0 and 0.3 at frame 20, both of them checked frames.
    const json clips = json::array({
        quadrant("rounded", -0.25, -0.25,
                 json::array({{{"id", "r"}, {"shape", "rectangle"}, {"width", 0.7}, {"height", 0.6}, {"rounded", 0.4},
                               {"feather", 0.15}, {"rotation", 20}}})),
        quadrant("holed", 0.25, -0.25,
                 json::array({{{"id", "e"}, {"shape", "ellipse"}, {"width", 0.8}, {"height", 0.6}, {"feather", 0.2}},
                              {{"id", "h"}, {"shape", "rectangle"}, {"width", 0.3}, {"height", 0.3},
                               {"inverted", true}}})),
        quadrant("ramp", -0.25, 0.25,
                 json::array({{{"id", "l"}, {"shape", "linear"}, {"x", 0.4}, {"rotation", 45}, {"feather", 0.5}}})),
        quadrant("spot", 0.25, 0.25,
                 json::array({{{"id", "q"}, {"shape", "radial"}, {"width", 0.6}, {"height", 0.6}, {"feather", 0.4},
                               {"inverted", true}}})),
        image("poly", 0, 30,
              {{"transform", {{"scale", fixed(0.45)}}},
               {"masks",
                json::array({{{"id", "p"},
                              {"shape", "polygon"},
                              {"width", 0.8},
                              {"height", 0.9},
                              {"feather", 0.05},
                              {"points", json::array({{{"x", 0}, {"y", 0}},
                                                      {{"x", 1}, {"y", 0.3}},
                                                      {{"x", 0.7}, {"y", 1}},
                                                      {{"x", 0.2}, {"y", 0.8}}})},
                              {"keyframes",
                               {{"x", json::array({key(0, 0.3), key(29, 0.7, "easeInOut")})},
                                {"feather", json::array({key(0, 0.0), key(20, 0.3)})},
                                {"rotation", json::array({key(0, 0), key(29, 60)})}}}}})}}),
    });
    json tracks = json::array({main_track(json::array({video("base", 0, 30)}))});
    // All five clips span the same 30 frames, so each gets a track of its own. The order follows
    // the index, which puts the centred polygon, the last one, above the four quadrants.
    for (std::size_t i = 0; i < clips.size(); ++i) {
        tracks.push_back(track(numbered("m", i), json::array({clips[i]}), {{"order", static_cast<int>(i)}}));
    }
    return load(document(30, tracks), 96, 54);
}

// Clips of 16 frames on one track, alternating video and still, with one transition of 6
// frames (3 either side) at every cut.
json transitions(const std::vector<json>& kinds) {
    // N kinds need N + 1 clips, as a transition sits on the cut between two of them. Clip i covers
    // frames 16*i up to 16*i + 15, so seven kinds give eight clips and 128 frames.
    json clips = json::array();
    const int n = static_cast<int>(kinds.size()) + 1;
    for (int i = 0; i < n; ++i) {
        // Later videos start further into the source: clip 2 begins at 0.2 s, or source frame 6,
        // so there is material for the three transition frames that come before its cut.
        json clip = i % 2 == 0 ? video(numbered("c", i), 16 * i, 16, {{"sourceIn", 0.1 * i}})
                               : image(numbered("c", i), 16 * i, 16);
        // The transition is stored on the outgoing clip, and the last clip has none because
        // nothing follows it.
        if (i + 1 < n) clip["transitionOut"] = kinds[static_cast<std::size_t>(i)];
        clips.push_back(clip);
    }
    return load(document(16 * n, json::array({main_track(clips)})), 96, 54);
}

// Picks two frames per cut, one on either side and both within the 6-frame transition. For the
// first cut, at frame 16, the transition covers 13 to 18 and the frames are 14 and 17. The
// argument must equal the number of kinds in the matching list, or the frames miss some cuts or
// run past the document.
std::vector<std::int64_t> transition_frames(int kinds) {
    std::vector<std::int64_t> frames;
    for (int i = 1; i <= kinds; ++i) {
        frames.push_back(16 * i - 2);
        frames.push_back(16 * i + 1);
    }
    return frames;
}

// Some entries give params and others leave them out, so default values are exercised too. The
// list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Adding a kind here means raising the count given to transition_frames() in the case
// table.
const std::vector<json>& transitions_a() {
    static const std::vector<json> kinds = {
        {{"kind", "fade"}, {"durationFrames", 6}, {"params", {{"color", "#3366cc"}, {"easing", "easeIn"}}}},
        {{"kind", "crossDissolve"}, {"durationFrames", 6}},
        {{"kind", "slide"}, {"durationFrames", 6}, {"params", {{"direction", "up"}}}},
        {{"kind", "zoom"}, {"durationFrames", 6}, {"params", {{"strength", 1.5}}}},
        {{"kind", "glitch"}, {"durationFrames", 6}, {"params", {{"strength", 0.2}}}},
        {{"kind", "spin"}, {"durationFrames", 6}, {"params", {{"easing", "easeInOut"}}}},
        {{"kind", "pixelate"}, {"durationFrames", 6}},
    };
    return kinds;
}

const std::vector<json>& transitions_b() {
    static const std::vector<json> kinds = {
        {{"kind", "wipe"}, {"durationFrames", 6}, {"params", {{"direction", "left"}}}},
        {{"kind", "iris"}, {"durationFrames", 6}},
        {{"kind", "split"}, {"durationFrames", 6}},
        {{"kind", "blinds"}, {"durationFrames", 6}, {"params", {{"easing", "easeOut"}}}},
        {{"kind", "diagonal"}, {"durationFrames", 6}},
        {{"kind", "clock"}, {"durationFrames", 6}},
    };
    return kinds;
}

// Two main clips follow each other, one with every primary control moved and one with a LUT plus a
// filter, while two stills stay on top for all 40 frames. The document-wide look is set in
// addition to the clips' own colour settings.
json grade_lut() {
    const json graded = video("graded", 0, 20,
                              {{"color",
                                {{"brightness", 0.1}, {"contrast", 1.3}, {"saturation", 1.4}, {"temperature", 0.3},
                                 {"tint", -0.1}, {"hue", 20}, {"exposure", 0.5}, {"highlights", -0.3},
                                 {"shadows", 0.2}, {"lift", 0.05}, {"gamma", 1.2}, {"gain", 0.9}}}});
    // Spells out every control: 0 is neutral for the additive ones and 1 for contrast, saturation,
    // gamma and gain. Just contrast, saturation and temperature differ from neutral here.
    const json filter_color = {{"brightness", 0}, {"contrast", 1.1}, {"saturation", 0.8}, {"temperature", 0.4},
                               {"tint", 0},       {"hue", 0},        {"exposure", 0},     {"highlights", 0},
                               {"shadows", 0},    {"lift", 0},       {"gamma", 1},        {"gain", 1}};
    const json looked = video("looked", 20, 20,
                              {{"sourceIn", 1.0},
                               {"color", {{"lut", warm_lut()}, {"lutStrength", 0.7}}},
                               {"filter", {{"id", "f1"}, {"name", "Warm"}, {"strength", 0.6}, {"color", filter_color}}}});
    // Zero saturation makes the bypass easy to judge: if colorBypass were ignored, this still
    // would turn grey.
    const json bypassed = image("bypassed", 0, 40,
                                {{"transform", {{"scale", fixed(0.4)}, {"x", fixed(0.3)}}},
                                 {"color", {{"saturation", 0}}},
                                 {"colorBypass", true}});
    // Leaves out lutStrength, so the default strength is covered next to the 0.7 used on the main
    // track.
    const json lut_still = image("lutstill", 0, 40,
                                 {{"transform", {{"scale", fixed(0.35)}, {"x", fixed(-0.3)}, {"y", fixed(0.25)}}},
                                  {"color", {{"lut", warm_lut()}}}});
    return load(document(40,
                         json::array({main_track(json::array({graded, looked})), track("b", json::array({bypassed})),
                                      track("l", json::array({lut_still}), {{"order", 1}})}),
                         {{"globalLook", {{"color", {{"contrast", 1.1}, {"lift", 0.02}}}}}}),
                96, 54);
}

json text_case() {
    // The line break gives a two-line title, and the mixed case in a monospaced face makes a wrong
    // font easy to notice.
    const json title = {{"id", "title"},
                        {"kind", "title"},
                        {"start", 0},
                        {"duration", 30},
                        {"transform", {{"y", fixed(-0.18)}}},
                        {"text",
                         {{"text", "Golden\nfrAMes"},
                          {"fontFamily", "Brand"},
                          {"fontSize", 0.18},
                          {"color", "#ffcc00"},
                          {"strokeWidth", 0.08},
                          {"strokeColor", "#102030"},
                          {"shadow", {{"enabled", true}, {"blur", 2}, {"dx", 0.05}, {"dy", 0.08}, {"color", "#200000"}}}}}};
    // The opacity rises from 0.2 to 1 across the clip, so text, underline and the background box,
    // which has an opacity of its own, are blended differently in each checked frame.
    const json body = {{"id", "body"},
                       {"kind", "text"},
                       {"start", 0},
                       {"duration", 30},
                       {"transform", {{"y", fixed(0.3)}, {"opacity", keyed(1, {key(0, 0.2), key(29, 1)})}}},
                       {"text",
                        {{"text", "Left aligned body"},
                         {"fontFamily", "Body"},
                         {"fontSize", 0.1},
                         {"align", "left"},
                         {"letterSpacing", 0.05},
                         {"underline", true},
                         {"lineHeight", 1.1},
                         {"color", "#e0f0ff"},
                         {"background",
                          {{"enabled", true}, {"padding", 0.3}, {"color", "#223344"}, {"opacity", 0.7}, {"radius", 0.4}}}}}};
    // Starts at frame 10, so the check at frame 0 shows the text track without it. The literal is
    // split after \x9C because a hex escape takes in all following hex digits, and the "b" and "e"
    // of "ber" would otherwise become part of it. The two bytes are the UTF-8 form of a capital U
    // with umlaut.
    const json accent = {{"id", "accent"},
                         {"kind", "text"},
                         {"start", 10},
                         {"duration", 20},
                         {"transform", {{"x", fixed(0.3)}, {"rotation", fixed(-12)}}},
                         {"text",
                          {{"text", "\xC3\x9C" "ber 42"},
                           {"fontFamily", "Body"},
                           {"fontSize", 0.12},
                           {"bold", true},
                           {"italic", true},
                           {"color", "#ff66aa"},
                           {"strokeWidth", 0.03},
                           {"shadow", {{"enabled", true}, {"dx", -0.04}, {"dy", 0.04}}}}}};
    return load(document(30, json::array({main_track(json::array({video("base", 0, 30)})),
                                          track("t", json::array({title, body, accent}))})),
                160, 90, {{"fonts", fonts()}});
}

json captions() {
    // The array order decides where a mode appears: the index is row * 2 + half, so "wordPop", at
    // index 3, sits in row 1 during the second half. The loops below rely on there being exactly
    // ten entries.
    const char* modes[] = {"karaoke", "readAlong", "spotlight",    "wordPop",   "wordSlide",
                           "typewriter", "buildUp", "highlightBar", "underline", "beat"};
    // "from" and "to" are character offsets into "one two three four" with the end excluded, so 8
    // to 13 is "three"; changing the text means recomputing them. Each word lasts 6 frames counted
    // from the start of its clip, and the last one ends at 24, which leaves 6 frames in which no
    // word is active.
    const json words = json::array({{{"from", 0}, {"to", 3}, {"start", 0}, {"end", 6}},
                                    {{"from", 4}, {"to", 7}, {"start", 6}, {"end", 12}},
                                    {{"from", 8}, {"to", 13}, {"start", 12}, {"end", 18}},
                                    {{"from", 14}, {"to", 18}, {"start", 18}, {"end", 24}}});
    json tracks = json::array({main_track(json::array({video("base", 0, 60)}))});
    // Five rows, each showing one mode in frames 0 to 29 and the next in 30 to 59, cover all ten.
    // The checked frames 3, 9 and 20 fall in words one, two and four of the first half; 33 and 45
    // fall in words one and three of the second, and 55 comes after its last word.
    for (int row = 0; row < 5; ++row) {
        json clips = json::array();
        for (int half = 0; half < 2; ++half) {
            const int m = row * 2 + half;
            json caption = {{"bypass", false},
                            {"timing", "manual"},
                            {"template",
                             {{"mode", modes[m]},
                              {"highlightColor", "#ff3300"},
                              {"activeTextColor", "#ffffff"},
                              {"mutedOpacity", 0.4},
                              {"motionFrames", 4},
                              {"strength", 1}}},
                            {"words", words}};
            // Gives the last mode, "beat", a window that does not begin at the clip's start.
            if (m == 9) caption["windowStart"] = 3;
            // m % 2 equals half, so the caption flag is true for the first-half clips and false
            // for the second-half ones. Every third mode is also moved to x = 0.35, which brings
            // its text near the right edge.
            clips.push_back({{"id", std::string("cap-") + modes[m]},
                             {"kind", "text"},
                             {"start", 30 * half},
                             {"duration", 30},
                             {"transform", {{"y", fixed(-0.4 + 0.2 * row)}, {"x", fixed(m % 3 == 0 ? 0.35 : 0.0)}}},
                             {"metadata", {{"caption", m % 2 == 0}}},
                             {"text", {{"text", "one two three four"}, {"fontFamily", "Body"}, {"fontSize", 0.09}}},
                             {"caption", caption}});
        }
        tracks.push_back(track(numbered("row", row), clips));
    }
    return load(document(60, tracks), 160, 90, {{"fonts", fonts()}});
}

json cutout() {
    // One time per matte frame: 30 entries at 1/30 s match the matte's one second at 30 fps. If
    // the matte's length or rate changes, this list has to follow.
    json times = json::array();
    for (int k = 0; k < 30; ++k) times.push_back(k / 30.0);
    // Makes a 10-frame clip that shares the matte and times with the others and starts at source
    // time 0, so every clip sees the same first ten matte frames and differs just in how the
    // background is treated. The caller's metadata is merged last and can override the shared
    // keys.
    auto cut = [&](const std::string& id, std::int64_t start, json metadata) {
        json meta = {{"cutout", true}, {"cutoutMaskPath", matte()}, {"cutoutMaskTimes", times}};
        meta.update(metadata);
        return video(id, start, 10, {{"sourceOut", 1.0}, {"metadata", meta}});
    };
    const json clips = json::array({
        cut("plain", 0, {{"cutoutThreshold", 0.4}, {"cutoutFeather", 2}}),
        cut("clear", 10, {{"cutoutThreshold", 0.5}, {"backgroundRemoval", {{"mode", "transparent"}, {"feather", 0.1}}}}),
        cut("blurred", 20, {{"backgroundRemoval", {{"mode", "blur"}}}}),
        cut("solid", 30,
            {{"backgroundRemoval", {{"mode", "solidColor"}, {"red", 0.9}, {"green", 0.2}, {"blue", 0.4}, {"feather", 0}}}}),
        cut("photo", 40, {{"cutoutPhotoPath", photo()}, {"backgroundRemoval", {{"mode", "photo"}}}}),
    });
    // Asks for alpha in the output, because the "transparent" mode could not be told from an
    // opaque background without it.
    return load(document(50, json::array({main_track(clips)})), 96, 54, {{"alpha", true}});
}

json audio_mix() {
    const std::string a = tone("golden_tone_a.wav", "0.6*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)", 4);
    const std::string b = tone("golden_tone_b.wav", "0.5*sin(2*PI*220*t)*(1+0.2*sin(2*PI*3*t))|0.45*sin(2*PI*550*t)", 4);
    // Sets no source range, so "first" and "silenced" rely on the defaults, while "second" and
    // "late" pass their own in extra.
    auto sound = [](const std::string& id, const std::string& path, std::int64_t start, std::int64_t duration,
                    json extra) {
        json clip = {{"id", id},        {"kind", "audio"}, {"hasAudio", true},
                     {"start", start},  {"duration", duration}, {"sourcePath", path}};
        clip.update(extra);
        return clip;
    };
    // This clip gives its fades in frames, whereas the next one gives them in seconds through its
    // metadata, so both forms are covered. The two clips meet at frame 60, which is sample 96000.
    const json first = sound("first", a, 0, 60, {{"gain", 0.8}, {"fadeInFrames", 6}, {"fadeOutFrames", 9}});
    const json second = sound("second", b, 60, 60,
                              {{"gain", 1.3},
                               {"sourceIn", 0.5},
                               {"sourceOut", 3.0},
                               {"metadata", {{"audioFadeInSeconds", 0.25}, {"audioFadeOutSeconds", 0.5}}}});
    // The lCut block gives the sound a source range, fades and gain apart from the picture. Its
    // 0.2 to 2.8 s is longer than the 2 s the picture is shown for.
    const json picture = video("picture", 20, 60,
                               {{"sourcePath", bars_with_sound()},
                                {"hasAudio", true},
                                {"lCut",
                                 {{"sourceIn", 0.2}, {"sourceOut", 2.8}, {"fadeInSeconds", 0.1}, {"fadeOutSeconds", 0.3},
                                  {"gain", 0.6}}}});
    // Runs for the whole document on a muted track, so if muting failed, its 440 Hz tone would
    // show up in every block of the timeline.
    const json silenced = sound("silenced", a, 0, 120, json::object());
    const json late = sound("late", b, 100, 20, {{"gain", 0.5}, {"sourceIn", 1.0}, {"sourceOut", 2.0}});
    return load(document(120, json::array({track("a1", json::array({first, second})), main_track(json::array({picture})),
                                           track("muted", json::array({silenced}), {{"muted", true}}),
                                           track("a2", json::array({late}))})),
                96, 54);
}

std::vector<GoldenBlock> audio_blocks() {
    std::vector<GoldenBlock> blocks;
    // At 48 kHz and 30 fps one frame is 1600 samples, so the 120-frame mix has 192000. These 20
    // blocks of 6 frames cover it in order and without gaps.
    for (std::int64_t s = 0; s < 192000; s += 9600) blocks.push_back({s, 9600});
    // These requests jump back and ignore the even grid. The first straddles the block edge at
    // 48000, the second has an odd length and crosses the clip change at 96000, the third runs
    // 1000 samples past the end, and the last lies wholly beyond it.
    for (GoldenBlock b : {GoldenBlock{47000, 2000}, GoldenBlock{95990, 37}, GoldenBlock{191000, 2000},
                          GoldenBlock{300000, 100}}) {
        blocks.push_back(b);
    }
    return blocks;
}

// Supplies a ready mix file for the document. The 96000 samples must agree with the tone's 2 s at
// 48 kHz, which is also the length of the 60-frame timeline. The channels differ by 1 Hz, so they
// start in step and are in opposite phase after 0.5 s.
json native_audio() {
    const std::string mix = tone("golden_mix.wav", "0.7*sin(2*PI*300*t)|0.7*sin(2*PI*301*t)", 2);
    return load(document(60, json::array({main_track(json::array({video("v", 0, 60)}))}),
                         {{"nativeAudio", {{"path", mix}, {"samples", 96000}}}}),
                96, 54);
}

json motion() {
    // There must be 18 presets, as six rows of three slots index them by row * 3 + slot and the
    // out preset wraps at 18.
    const char* presets[] = {"fade",  "slideLeft", "slideRight", "slideUp", "slideDown", "zoomIn",
                             "zoomOut", "pop",     "bounce",     "drop",    "spin",      "whirl",
                             "rise",  "sink",      "swing",      "shake",   "pulse",     "swoop"};
    const char* easings[] = {"linear", "easeIn", "easeOut", "easeInOut"};
    json tracks = json::array({main_track(json::array({video("base", 0, 60)}))});
    for (int row = 0; row < 6; ++row) {
        json clips = json::array();
        for (int slot = 0; slot < 3; ++slot) {
            const int p = row * 3 + slot;
            // The out preset is seven places further on, so each preset is used once on entry and
            // once on exit and no clip has the same one for both: clip 0 enters with "fade" and
            // leaves with "pop". The 8 frames in and 6 out leave frames 8 to 13 of each 20-frame
            // clip at rest.
            json animations = {{"bypass", false},
                               {"in", {{"preset", presets[p]}, {"easing", easings[p % 4]}, {"durationFrames", 8}}},
                               {"out",
                                {{"preset", presets[(p + 7) % 18]},
                                 {"easing", easings[(p + 1) % 4]},
                                 {"durationFrames", 6}}}};
            // One clip has an animation window larger than itself: from 5 frames before its start
            // to 5 frames after its end, 30 frames around a clip of 20.
            if (p == 4) {
                animations["windowStart"] = -5;
                animations["windowDuration"] = 30;
            }
            // The position depends on the row alone, giving a grid of three columns by two lines.
            // The three clips of a row follow each other in the same place.
            clips.push_back(image(numbered("p", p), 20 * slot, 20,
                                  {{"transform",
                                    {{"x", fixed(-0.33 + 0.33 * (row % 3))},
                                     {"y", fixed(row < 3 ? -0.25 : 0.25)},
                                     {"scale", fixed(0.3)}}},
                                   {"animations", animations}}));
        }
        tracks.push_back(track(numbered("row", row), clips, {{"order", row}}));
    }
    return load(document(60, tracks), 96, 54);
}

json nv12_alpha() {
    // Neither track is the main one and there is no video beneath, so the stills blend over an
    // empty canvas. The size of 66 x 38 is even, as NV12 needs, but its half-size chroma plane is
    // 33 x 19, with both sides odd.
    const json glass = image("glass", 0, 10,
                             {{"transform", {{"rotation", keyed(0, {key(0, 0), key(9, 30)})}, {"scale", fixed(0.8)}}}},
                             translucent());
    const json card = image("card", 0, 10,
                            {{"transform", {{"x", fixed(-0.3)}, {"opacity", fixed(0.5)}, {"scale", fixed(0.6)}}},
                             {"masks", json::array({{{"id", "e"}, {"shape", "ellipse"}, {"feather", 0.3}}})}});
    return load(document(10, json::array({track("a", json::array({glass})), track("b", json::array({card}))})), 66, 38,
                {{"alpha", true}});
}

json timing_drafts() {
    // Double speed uses 40 source frames for 20 timeline frames, so the clip ends near 1.83 s,
    // well before its sourceOut. The two clips after it cover reversed playback and a frozen
    // frame.
    const json fast = video("fast", 0, 20, {{"speed", 2.0}, {"sourceIn", 0.5}, {"sourceOut", 3.5}});
    const json back = video("back", 20, 20, {{"reversed", true}, {"sourceIn", 1.0}, {"sourceOut", 2.0}});
    const json still = video("still", 40, 20, {{"freeze", true}, {"sourceIn", 1.3}, {"sourceOut", 2.0}});
    // Spans all three timing clips, so the drafts can change the same overlay whichever of them
    // plays beneath it.
    const json pip = image("pip", 0, 60,
                           {{"transform", {{"scale", fixed(0.4)}, {"x", fixed(0.25)}}},
                            {"masks", json::array({{{"id", "e"}, {"shape", "ellipse"}, {"feather", 0.1}}})},
                            {"color", {{"contrast", 1.2}}},
                            {"animations",
                             {{"bypass", false},
                              {"in", {{"preset", "pop"}, {"easing", "easeOut"}, {"durationFrames", 10}}}}}});
    return load(document(60, json::array({main_track(json::array({fast, back, still})), track("pip", json::array({pip}))})),
                96, 54);
}

std::vector<GoldenDraft> timing_draft_frames() {
    using nlohmann::json;
    // Each draft pairs a frame with edits that name their clip by id and use flat keys such as
    // "cropLeft" instead of the document's nested form. Frames 10, 30 and 50 fall in the fast,
    // reversed and frozen clip in turn. The second edits two clips at once, with "back" on screen
    // from 20 to 39, and the third sets "ov" values on a clip whose document entry has none.
    return {
        {10, json::array({{{"clipId", "pip"}, {"x", -0.2}, {"scale", 0.5}, {"rotation", 30}, {"opacity", 0.7}}})},
        {30,
         json::array({{{"clipId", "pip"},
                       {"masks", json::array({{{"id", "r"}, {"shape", "rectangle"}, {"width", 0.6}, {"rounded", 0.5}}})},
                       {"cropLeft", 0.2},
                       {"colorSaturation", 0.2}},
                      {{"clipId", "back"}, {"dy", 0.1}}})},
        {50, json::array({{{"clipId", "pip"}, {"animationInFrames", 4}, {"ovScale", 0.5}, {"ovX", 0.1}}})},
    };
}

}  // namespace

// The table is built on the first call and kept until the program ends. It stores the builders
// without running them, so listing the cases creates no media and reads no fonts; that happens
// when a builder is called. The fields are the name, builder, frames, drafts and audio blocks. The
// two transition cases need a lambda because transitions() takes an argument, and their counts 7
// and 6 must match the lists. Native audio asks for no frames, and its last block runs 1000
// samples past the mix.
const std::vector<GoldenCase>& golden_cases() {
    static const std::vector<GoldenCase> cases = {
        {"layers", layers, {0, 9, 15, 29}, {}, {}},
        {"overlay_box", overlay_box, {0, 14, 29}, {}, {}},
        {"masks", masks, {0, 10, 20, 29}, {}, {}},
        {"transitions_a", [] { return transitions(transitions_a()); }, transition_frames(7), {}, {}},
        {"transitions_b", [] { return transitions(transitions_b()); }, transition_frames(6), {}, {}},
        {"grade_lut", grade_lut, {5, 15, 25, 35}, {}, {}},
        {"text", text_case, {0, 15, 29}, {}, {}},
        {"captions", captions, {3, 9, 20, 33, 45, 55}, {}, {}},
        {"cutout", cutout, {2, 5, 14, 24, 33, 47}, {{5, json::array({{{"clipId", "plain"}, {"cutoutThreshold", 0.6}}})}}, {}},
        {"audio_mix", audio_mix, {30}, {}, audio_blocks()},
        {"native_audio", native_audio, {}, {}, {{0, 24000}, {24000, 24000}, {48000, 24000}, {72000, 24000}, {95000, 2000}}},
        {"motion", motion, {3, 10, 17, 23, 37, 45, 57}, {}, {}},
        {"nv12_alpha", nv12_alpha, {0, 5, 9}, {}, {}},
        {"timing_drafts", timing_drafts, {5, 15, 25, 35, 45, 55}, timing_draft_frames(), {}},
    };
    return cases;
}

}  // namespace vantrel::test
