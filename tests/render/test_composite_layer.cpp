// Layer placement checked against its formulas on small synthetic pictures.
#include "color/color_look.h"
#include "motion/clip_animations.h"
#include "render/composite_layer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace vantrel {
namespace {

using nlohmann::json;

// The opaque flag follows the alpha argument, so it agrees with the bytes; tests that need the two
// to disagree change the flag afterwards.
Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    Image image(w, h);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
        image.pixels[i + 3] = a;
    }
    image.opaque = a == 255;
    return image;
}

// The generator's output is fixed by its seed, so equal arguments give equal pictures. Tests use
// this to rebuild an untouched destination for comparison. Alpha is set to 255 after the random
// fill.
Image noise(int w, int h, unsigned seed) {
    Image image(w, h);
    std::mt19937 rng(seed);
    for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    image.opaque = true;
    return image;
}

// The composition as the render core starts it: opaque black.
Image canvas(int w, int h) { return solid(w, h, 0, 0, 0, 255); }

// The 30-frame duration is what zoom progress is measured against. Calling this with {} passes a
// JSON null, and update() throws on anything but an object, hence the check. Members given here
// replace defaults of the same name.
json clip_with(json members) {
    json clip = {{"start", 0}, {"duration", 30}};
    if (members.is_object()) clip.update(members);
    return clip;
}

const std::uint8_t* px(const Image& image, int x, int y) { return image.at(x, y); }

// Compares exactly and without stopping, so a failure reports all the wrong channels of a pixel
// together with its position.
void expect_pixel(const Image& image, int x, int y, int r, int g, int b, int a) {
    const std::uint8_t* p = px(image, x, y);
    EXPECT_EQ(p[0], r) << "at " << x << "," << y;
    EXPECT_EQ(p[1], g) << "at " << x << "," << y;
    EXPECT_EQ(p[2], b) << "at " << x << "," << y;
    EXPECT_EQ(p[3], a) << "at " << x << "," << y;
}

// Default look and motion for the tests that check placement and blending, so the result depends
// on the clip's members alone.
const ColorLook kNeutral;
const MotionSample kStill;

TEST(CompositeLayer, CopyPathGivesTheBytesOfTheSampledPath) {
    struct Case {
        int sw, sh;
        bool opaque_flag;
        json masks;
    } cases[] = {
        {64, 36, true, nullptr},           // frame-sized: a plain copy
        {64, 30, true, nullptr},           // narrower aspect: centred rows at y offset 3
        {50, 36, false, nullptr},          // opaque by its bytes only, centred at x offset 7
        {64, 36, true, json::array()},     // empty mask stack is no mask
    };
    // Noise makes a shift by one pixel or a slight interpolation visible, which a flat colour
    // would hide.
    for (const Case& c : cases) {
        Image source = noise(c.sw, c.sh, 7);
        // The noise has alpha 255 throughout, so clearing the flag changes what the picture
        // declares but not what it should look like.
        source.opaque = c.opaque_flag;
        json clip = clip_with({});
        // A null entry leaves the member out altogether, which is a different input from an empty
        // array.
        if (!c.masks.is_null()) clip["masks"] = c.masks;
        Image fast = canvas(64, 36);
        Image sampled = canvas(64, 36);
        composite_layer(0, fast, source, clip, false, kNeutral, kStill);
        composite_layer_sampled(0, sampled, source, clip, false, kNeutral, kStill);
        EXPECT_EQ(fast.pixels, sampled.pixels) << c.sw << "x" << c.sh;
    }
    // A mask that covers everything forces sampling and changes nothing either.
    Image source = noise(64, 36, 3);
    Image plain = canvas(64, 36);
    Image masked = canvas(64, 36);
    composite_layer(0, plain, source, clip_with({}), false, kNeutral, kStill);
    composite_layer(0, masked, source, clip_with({{"masks", json::array({json::object()})}}), false, kNeutral,
                    kStill);
    EXPECT_EQ(plain.pixels, masked.pixels);
    // Comparing the two results would miss an error common to both, so the copy is also held
    // against the source, which fills the frame exactly.
    EXPECT_EQ(plain.pixels, source.pixels);
}

TEST(CompositeLayer, FittedCopyScalesOnceAndLeavesTheRestAlone) {
    // 32 x 32 into 64 x 36: fit = 36 / 32, drawn 36 x 36 at x 14.
    Image source = solid(32, 32, 10, 20, 30);
    // The four different values, alpha 4 among them, reveal any write outside the copied area.
    Image destination = solid(64, 36, 1, 2, 3, 4);
    composite_layer(0, destination, source, clip_with({}), false, kNeutral, kStill);
    // Columns 14 to 49 are drawn, so 13 and 50 are the nearest ones that must keep their bytes.
    expect_pixel(destination, 13, 10, 1, 2, 3, 4);
    // The software scaler may move a channel by a step or two.
    for (auto [x, y] : {std::pair{14, 0}, std::pair{49, 35}, std::pair{30, 18}}) {
        const std::uint8_t* p = px(destination, x, y);
        EXPECT_NEAR(p[0], 10, 2);
        EXPECT_NEAR(p[1], 20, 2);
        EXPECT_NEAR(p[2], 30, 2);
        // Colour may drift in scaling, but alpha has to be exactly 255 in place of the
        // destination's 4.
        EXPECT_EQ(p[3], 255);
    }
    expect_pixel(destination, 50, 10, 1, 2, 3, 4);
}

TEST(CompositeLayer, OpacityBlendsPremultiplied) {
    Image source = solid(64, 36, 200, 100, 50);
    Image destination = solid(64, 36, 40, 40, 40, 255);
    composite_layer(0, destination, source, clip_with({{"transform", {{"opacity", {{"static", 0.5}}}}}}), false,
                    kNeutral, kStill);
    // round(0.5 * 40 + 0.5 * c), alpha round(0.5 * 255 + 0.5 * 255)
    expect_pixel(destination, 10, 10, 120, 70, 45, 255);

    Image empty(64, 36);  // transparent
    composite_layer(0, empty, source, clip_with({{"transform", {{"opacity", {{"static", 0.5}}}}}}), false,
                    kNeutral, kStill);
    // Over transparent black the stored colour is already multiplied by the opacity: 0.5 * 200 =
    // 100. Alpha is 127.5, which rounds up to 128.
    expect_pixel(empty, 0, 0, 100, 50, 25, 128);

    // Opacity from the transform multiplies with the motion's.
    Image both(64, 36);
    MotionSample motion;
    motion.opacity = 0.5;
    composite_layer(0, both, solid(64, 36, 200, 100, 52), clip_with({{"transform", {{"opacity", {{"static", 0.5}}}}}}), false, kNeutral,
                    motion);
    // With 0.5 * 0.5 = 0.25 the colours are 200 / 4 = 50, 100 / 4 = 25 and 52 / 4 = 13.
    expect_pixel(both, 5, 5, 50, 25, 13, 64);  // a = 0.25; alpha 63.75 rounds to 64

    // Alpha 0 changes nothing.
    Image untouched = solid(64, 36, 9, 8, 7, 6);
    Image clear = solid(64, 36, 255, 255, 255, 0);
    // The flag must be off for the alpha bytes to count; an opaque picture is drawn as if its
    // alpha were 1, and the white would cover everything.
    clear.opaque = false;
    composite_layer(0, untouched, clear, clip_with({}), false, kNeutral, kStill);
    EXPECT_EQ(untouched.pixels, solid(64, 36, 9, 8, 7, 6).pixels);
}

TEST(CompositeLayer, CropKeepsTheCroppedPartFittedAndCentred) {
    // Left half cropped: cw = 32, fit = min(64 / 32, 36 / 36) = 1, drawn at x 16 .. 47.
    Image source(64, 36);
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 64; ++x) {
            std::uint8_t* p = source.at(x, y);
            // Red encodes the column, so a destination pixel tells which source column it came
            // from: 32 gives 128 and 63 gives 252.
            p[0] = static_cast<std::uint8_t>(x * 4);
            p[3] = 255;
        }
    }
    source.opaque = true;
    Image destination = canvas(64, 36);
    composite_layer(0, destination, source, clip_with({{"crop", {{"left", 0.5}}}}), false, kNeutral, kStill);
    expect_pixel(destination, 15, 18, 0, 0, 0, 255);
    expect_pixel(destination, 16, 18, 128, 0, 0, 255);  // source column 32
    expect_pixel(destination, 47, 18, 252, 0, 0, 255);  // source column 63
    expect_pixel(destination, 48, 18, 0, 0, 0, 255);

    // A crop that leaves nothing draws nothing.
    Image nothing = canvas(64, 36);
    // The two shares add up to 1.1, more than the whole width, so no column remains.
    composite_layer(0, nothing, source, clip_with({{"crop", {{"left", 0.6}, {"right", 0.5}}}}), false, kNeutral,
                    kStill);
    EXPECT_EQ(nothing.pixels, canvas(64, 36).pixels);
}

TEST(CompositeLayer, RotationAndAnchorPlaceTheLayerByTheForwardMapping) {
    Image source = solid(64, 36, 255, 255, 255);
    // Rotation 90 about the centre: a 36 x 64 extent centred, so columns 14 .. 49.
    Image turned = canvas(64, 36);
    composite_layer(0, turned, source, clip_with({{"transform", {{"rotation", {{"static", 90}}}}}}), false,
                    kNeutral, kStill);
    // The turned picture is 64 rows high and centred on row 18, so it spans -14 to 50 and covers
    // the frame from top to bottom.
    for (int y : {0, 17, 35}) {
        expect_pixel(turned, 13, y, 0, 0, 0, 255);
        expect_pixel(turned, 14, y, 255, 255, 255, 255);
        expect_pixel(turned, 49, y, 255, 255, 255, 255);
        expect_pixel(turned, 50, y, 0, 0, 0, 255);
    }

    // Anchor (0, 0), scale 0.5, rotation 90: the picture's top-left corner lands at
    // Q = (16, 9) and the picture turns about it, covering x -2 .. 16, y 9 .. 41.
    Image anchored = canvas(64, 36);
    composite_layer(0, anchored,
                    source,
                    clip_with({{"transform",
                                {{"rotation", {{"static", 90}}},
                                 {"scale", {{"static", 0.5}}},
                                 {"anchorX", 0},
                                 {"anchorY", 0}}}}),
                    false, kNeutral, kStill);
    expect_pixel(anchored, 0, 9, 255, 255, 255, 255);
    expect_pixel(anchored, 15, 35, 255, 255, 255, 255);
    // Pixel centres decide coverage: column 15 has its centre at 15.5, inside the edge at 16,
    // while column 16 has it at 16.5, outside. In the same way row 8, centred at 8.5, lies above
    // the edge at 9.
    expect_pixel(anchored, 16, 20, 0, 0, 0, 255);
    expect_pixel(anchored, 10, 8, 0, 0, 0, 255);

    // Position offsets in frame widths and heights.
    Image moved = canvas(64, 36);
    // The offset 0.25 * 64 = 16 moves the centre from 32 to 48.
    composite_layer(0, moved, source,
                    clip_with({{"transform", {{"x", {{"static", 0.25}}}, {"scale", {{"static", 0.5}}}}}}), false,
                    kNeutral, kStill);
    // Centre 48, half width 16: columns 32 .. 63.
    expect_pixel(moved, 31, 18, 0, 0, 0, 255);
    expect_pixel(moved, 32, 18, 255, 255, 255, 255);
    expect_pixel(moved, 63, 18, 255, 255, 255, 255);
    expect_pixel(moved, 40, 8, 0, 0, 0, 255);
    expect_pixel(moved, 40, 9, 255, 255, 255, 255);
}

TEST(CompositeLayer, BoxModePlacesAndRoundsThePictureInPicture) {
    Image source = solid(64, 36, 255, 255, 255);
    // ovScale 0.5 at (0.25, 0.25): a 32 x 18 box with its corner at (16, 9).
    Image boxed = canvas(64, 36);
    composite_layer(0, boxed, source, clip_with({{"metadata", {{"ovScale", 0.5}, {"ovX", 0.25}, {"ovY", 0.25}}}}),
                    false, kNeutral, kStill);
    // The box covers columns 16 to 47 and rows 9 to 26. The checks sit on both sides of its left,
    // right and lower edges.
    expect_pixel(boxed, 15, 9, 0, 0, 0, 255);
    expect_pixel(boxed, 16, 9, 255, 255, 255, 255);
    expect_pixel(boxed, 47, 26, 255, 255, 255, 255);
    expect_pixel(boxed, 48, 26, 0, 0, 0, 255);
    expect_pixel(boxed, 30, 27, 0, 0, 0, 255);

    // Only "ovRound": a 0.45 W box at the top-left corner with an elliptical edge.
    Image round = canvas(64, 36);
    composite_layer(0, round, source, clip_with({{"metadata", {{"ovRound", true}}}}), false, kNeutral, kStill);
    // bw = 28.8, bh = 16.2: centre (14.4, 8.1).
    expect_pixel(round, 14, 8, 255, 255, 255, 255);
    expect_pixel(round, 0, 0, 0, 0, 0, 255);     // box corner, outside the ellipse
    // The centre 28.5 is still inside the width of 28.8, and the ellipse sum there is about 0.96,
    // so the pixel is drawn.
    expect_pixel(round, 28, 8, 255, 255, 255, 255);
    expect_pixel(round, 29, 8, 0, 0, 0, 255);    // beyond the box
    // This pixel is inside the box but outside the ellipse: (12.1 / 14.4)^2 + (6.6 / 8.1)^2 is
    // about 1.37, above 1.
    expect_pixel(round, 26, 1, 0, 0, 0, 255);

    // Zoom inside the box: the picture grows, the box clips it.
    Image zoomed = canvas(64, 36);
    // Time 30 equals the clip's duration, so the zoom has reached its end value of 2.
    composite_layer(30, zoomed, source,
                    clip_with({{"metadata", {{"ovScale", 0.5}, {"ovX", 0.25}, {"ovY", 0.25}, {"ovZoomEnd", 2}}}}),
                    false, kNeutral, kStill);
    // The source is plain white, so a larger picture behind the same box has to give the same
    // bytes; a difference means drawing outside the box or failing to fill it.
    EXPECT_EQ(zoomed.pixels, boxed.pixels);

    // The same members on the main track: no box, drawn at half size over the frame,
    // shifted by ovX x (1 - k) x W.
    Image main_track = canvas(64, 36);
    composite_layer(0, main_track, source, clip_with({{"metadata", {{"ovScale", 0.5}, {"ovX", 0.5}}}}), true,
                    kNeutral, kStill);
    // k = 0.5, centre 32 + 0.5 x 0.5 x 64 = 48: columns 32 .. 63, rows 9 .. 26.
    expect_pixel(main_track, 31, 18, 0, 0, 0, 255);
    expect_pixel(main_track, 32, 18, 255, 255, 255, 255);
    expect_pixel(main_track, 63, 9, 255, 255, 255, 255);
    expect_pixel(main_track, 63, 8, 0, 0, 0, 255);
}

TEST(CompositeLayer, GeometryFollowsTheDerivedValues) {
    MotionSample motion;
    motion.scale = 2;
    motion.rotation = 10;
    motion.dx = 0.1;
    const json clip = clip_with({{"transform", {{"scale", {{"static", 0.5}}}, {"rotation", {{"static", 20}}}}},
                                 {"crop", {{"left", 1.5}, {"top", -1}}}});
    const LayerGeometry g = layer_geometry(0, 1920, 1080, 1920, 1080, clip, false, motion);
    // A left crop of 1.5 is limited to 0.999 and a top crop of -1 to 0, so a sliver remains and
    // the layer does not count as empty.
    EXPECT_DOUBLE_EQ(g.l, 0.999);
    EXPECT_DOUBLE_EQ(g.tp, 0);
    EXPECT_FALSE(g.empty);
    // The transform's and the motion's scales multiply, 0.5 * 2 = 1, while their rotations add, 20
    // + 10 = 30 degrees.
    EXPECT_DOUBLE_EQ(g.S, 1.0);
    EXPECT_NEAR(g.angle, 30 * M_PI / 180, 1e-15);
    // The motion's dx is a share of the frame width: 0.1 * 1920 = 192 pixels right of the centre.
    EXPECT_DOUBLE_EQ(g.cx, 960 + 0.1 * 1920);

    // Zoom progress: t / duration clamped, over "ovZoomStart" .. "ovZoomEnd".
    const json zoom = clip_with({{"metadata", {{"ovZoomStart", 1}, {"ovZoomEnd", 3}}}});
    // Halfway through the 30 frames: 1 + 0.5 * (3 - 1) = 2.
    EXPECT_DOUBLE_EQ(layer_geometry(15, 64, 36, 64, 36, zoom, true, kStill).zoom, 2);
    // Time 60 is past the end, where progress stays at 1 and the zoom at its end value.
    EXPECT_DOUBLE_EQ(layer_geometry(60, 64, 36, 64, 36, zoom, true, kStill).zoom, 3);
}

TEST(CompositeLayer, SampledLayersDoNotDependOnTheRowSplit) {
    Image source = noise(97, 61, 11);
    source.opaque = false;
    // Starts at the first alpha byte and steps over two pixels at a time, so alphas of 90 and 255
    // alternate and interpolation between them is tested as well.
    for (std::size_t i = 3; i < source.pixels.size(); i += 8) source.pixels[i] = 90;
    const json clip = clip_with({{"transform", {{"rotation", {{"static", 33}}}, {"opacity", {{"static", 0.7}}}}},
                                 {"masks", json::array({{{"shape", "ellipse"}, {"feather", 0.1}}})}});
    set_row_thread_limit(1);
    Image one = noise(200, 300, 5);
    composite_layer(0, one, source, clip, false, kNeutral, kStill);
    set_row_thread_limit(8);
    Image eight = noise(200, 300, 5);
    composite_layer(0, eight, source, clip, false, kNeutral, kStill);
    // The limit outlives the call that sets it, so the value left here is the one later tests in
    // this process run with.
    set_row_thread_limit(0);
    EXPECT_EQ(one.pixels, eight.pixels);
    // Equal results would also come from drawing nothing, so the picture must differ from a
    // freshly built background.
    EXPECT_NE(one.pixels, noise(200, 300, 5).pixels);
}

TEST(CompositeLayer, LookGradesTheLayerPixels) {
    const ColorLook look(json{{"brightness", 0.1}}, json::object(), false);
    // With an identity look the comparison below would hold without any grading, so the test stops
    // here in that case.
    ASSERT_FALSE(look.is_identity());
    Image source = solid(64, 36, 100, 150, 200);
    Image destination = canvas(64, 36);
    composite_layer(0, destination, source, clip_with({}), false, look, kStill);
    // The expected colour comes from the look itself, on values from 0 to 1. The test therefore
    // checks that the compositor applies the look to a frame-sized opaque layer, not that the
    // look's own maths is right.
    const auto graded = look.apply({100 / 255.0, 150 / 255.0, 200 / 255.0});
    // Clamps before rounding, so graded values beyond 0 to 1 end at 0 or 255 as stored bytes do.
    const auto byte = [](double v) { return static_cast<int>(std::round(std::clamp(v * 255, 0.0, 255.0))); };
    expect_pixel(destination, 30, 20, byte(graded[0]), byte(graded[1]), byte(graded[2]), 255);
}

TEST(CompositeLayer, TightBoundsLimitWhatIsVisitedNotWhatIsDrawn) {
    // A text-like raster: transparent except a block, with its bounds set.
    Image source(64, 36);
    for (int y = 10; y < 20; ++y) {
        for (int x = 20; x < 30; ++x) {
            std::uint8_t* p = source.at(x, y);
            p[0] = 250;
            p[3] = 255;
        }
    }
    Image bounded = source;
    // Left, top, right and bottom, with the last two exclusive: the block fills columns 20 to 29
    // and rows 10 to 19.
    bounded.bounds = {20, 10, 30, 20};
    // Rotation and a shift of 6.4 pixels mean the visited area has to be carried through the same
    // mapping as the picture. Sampling mixes neighbouring pixels, so the block also tints pixels
    // slightly beyond its edge, and these must not be cut off.
    const json clip = clip_with({{"transform", {{"rotation", {{"static", 15}}}, {"x", {{"static", 0.1}}}}}});
    Image a = canvas(64, 36);
    Image b = canvas(64, 36);
    composite_layer(0, a, source, clip, false, kNeutral, kStill);
    composite_layer(0, b, bounded, clip, false, kNeutral, kStill);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_NE(a.pixels, canvas(64, 36).pixels);

    // An empty text raster says so with left = width, top = height, right = bottom = 0.
    Image blank(64, 36);
    blank.bounds = {64, 36, 0, 0};
    Image c = canvas(64, 36);
    // Right lies left of left here, and bottom above top. Such bounds must be taken as nothing to
    // draw.
    composite_layer(0, c, blank, clip, false, kNeutral, kStill);
    EXPECT_EQ(c.pixels, canvas(64, 36).pixels);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Every pixel of the destination through the row kernel's formulas, with no rectangle, span
// or thread: what the compositor must reproduce byte for byte.
void reference_layer(double t, Image& dst, const Image& src, const json& clip, bool main_track) {
    // The geometry comes from the function the compositor's own tests check separately, so a
    // comparison with this reference tests coverage, sampling and blending, not the placement
    // values. Motion is fixed at still, and callers must pass the same to the compositor.
    const LayerGeometry g = layer_geometry(t, dst.width, dst.height, src.width, src.height, clip, main_track, kStill);
    if (g.empty) return;
    const int w = src.width, h = src.height;
    // Clamping comes first because converting an out-of-range double to a byte is undefined.
    // Halves round away from zero, so 127.5 becomes 128.
    auto byte = [](double v) { return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0, 255.0))); };
    for (int y = 0; y < dst.height; ++y) {
        for (int x = 0; x < dst.width; ++x) {
            // Coverage and sampling are judged at the pixel's centre.
            const double px = x + 0.5, py = y + 0.5;
            if (g.box) {
                // Takes the centre back into the box's own coordinates, which start at 0 on its
                // left and top edges. With a box corner at x 16 and no rotation, pixel 16 gives
                // 0.5 and pixel 15 gives -0.5.
                const double bx = ((py - g.Py) * g.s + (px - g.Px) * g.c) / g.S + g.bw * g.ax;
                const double by = ((py - g.Py) * g.c - (px - g.Px) * g.s) / g.S + g.bh * g.ay;
                // The near edges belong to the box and the far ones do not, so boxes that touch do
                // not share a pixel. Written as a negated test, it also rejects NaN.
                if (!(0 <= bx && bx < g.bw && 0 <= by && by < g.bh)) continue;
                // The ellipse touches the four sides of the box. Points exactly on it have the sum
                // 1 and are drawn.
                if (g.round && std::pow((bx - g.bw / 2) / (g.bw / 2), 2) + std::pow((by - g.bh / 2) / (g.bh / 2), 2) > 1)
                    continue;
            }
            const double dx = px - g.Qx, dy = py - g.Qy;
            // The final 0.5 puts the centre of source column 0 at position 0, so whole numbers
            // fall on source pixels and fractions serve as mixing weights.
            const double sx = (dx * g.c + dy * g.s) / g.ds + g.cw * g.ax + g.w * g.l - 0.5;
            const double sy = (dy * g.c - dx * g.s) / g.ds + g.ch * g.ay + g.h * g.tp - 0.5;
            // The allowed range reaches half a pixel beyond the outermost kept centres, which is
            // the true edge of the cropped picture. For an uncropped width of 64 it runs from -0.5
            // to 63.5, both ends included.
            if (!(g.w * g.l - 0.5 <= sx && sx <= (1 - g.r) * g.w - 0.5 && g.h * g.tp - 0.5 <= sy &&
                  sy <= (1 - g.b) * g.h - 0.5))
                continue;
            // Positions in the outer half pixel are pulled back to the edge centre, so border
            // pixels repeat instead of mixing with something outside. The limits are those of the
            // whole picture, so a cropped edge may still mix with its hidden neighbour.
            const double X = std::clamp(sx, 0.0, w - 1.0), Y = std::clamp(sy, 0.0, h - 1.0);
            // The values are not negative after clamping, so the cast rounds down.
            const int i = static_cast<int>(X), j = static_cast<int>(Y);
            // In the last column or row the neighbour is the pixel itself, which keeps reads
            // inside the picture even when it is 1 x 1.
            const int i1 = std::min(i + 1, w - 1), j1 = std::min(j + 1, h - 1);
            const double fx = X - i, fy = Y - j;
            double v[4];
            for (int c = 0; c < 4; ++c) {
                // Mixes along the row first and then between the rows, after scaling to 0 to 1.
                // The order is part of the contract, since another one could round to a different
                // byte.
                v[c] = (src.at(i, j)[c] / 255.0 * (1 - fx) + src.at(i1, j)[c] / 255.0 * fx) * (1 - fy) +
                       (src.at(i, j1)[c] / 255.0 * (1 - fx) + src.at(i1, j1)[c] / 255.0 * fx) * fy;
            }
            // An opaque picture's alpha bytes are not used here; opacity alone decides its
            // coverage.
            const double a = (src.opaque ? 1.0 : v[3]) * g.opacity;
            std::uint8_t* d = dst.at(x, y);
            if (a == 1) {
                for (int c = 0; c < 3; ++c) d[c] = byte(255 * v[c]);
                d[3] = 255;
            } else {
                // The source colour is weighted by coverage and the old one by the rest: at a =
                // 0.5, 200 over 40 gives 120. At a = 0 the old byte comes back unchanged.
                for (int c = 0; c < 3; ++c) d[c] = byte((1 - a) * d[c] + a * 255 * v[c]);
                d[3] = byte((1 - a) * d[3] + 255 * a);
            }
        }
    }
}

TEST(CompositeLayer, SampledPathMatchesTheFormulasPixelForPixel) {
    // The seed makes a run repeatable. The standard leaves the real-number distribution's
    // algorithm open, so another standard library may produce other layers.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int drawn = 0;
    for (int round = 0; round < 40; ++round) {
        const int sw = 20 + static_cast<int>(unit(rng) * 90);
        const int sh = 12 + static_cast<int>(unit(rng) * 60);
        Image source = noise(sw, sh, static_cast<unsigned>(round));
        // These rounds get random alpha and exercise blending per pixel; the others stay opaque.
        if (round % 3 == 0) {
            source.opaque = false;
            for (std::size_t i = 3; i < source.pixels.size(); i += 4) source.pixels[i] = static_cast<std::uint8_t>(rng());
        }
        // Every third layer unrotated, which the compositor draws column by column.
        const double turn = unit(rng) * 720 - 360;
        json transform = {{"rotation", {{"static", round % 3 == 2 ? 0.0 : turn}}},
                          {"scale", {{"static", 0.3 + unit(rng) * 2}}},
                          {"x", {{"static", unit(rng) - 0.5}}},
                          {"y", {{"static", unit(rng) - 0.5}}},
                          {"opacity", {{"static", round % 4 == 0 ? 1.0 : unit(rng)}}},
                          {"anchorX", unit(rng)},
                          {"anchorY", unit(rng)}};
        json clip = clip_with({{"transform", transform},
                               {"crop", {{"left", unit(rng) * 0.3}, {"right", unit(rng) * 0.3},
                                         {"top", unit(rng) * 0.3}, {"bottom", unit(rng) * 0.3}}}});
        // Odd rounds get a box, and those with remainder 1 by 4 an elliptical one.
        if (round % 2 == 1) {
            clip["metadata"] = {{"ovScale", 0.2 + unit(rng) * 0.6}, {"ovX", unit(rng) * 0.6},
                                {"ovY", unit(rng) * 0.6}, {"ovRound", round % 4 == 1},
                                {"ovZoomStart", 1 + unit(rng)}};
        }
        const bool main_track = round % 5 == 4;
        // Replaces any box members set above, because on the main track these members scale and
        // shift the picture without a box.
        if (main_track) clip["metadata"] = {{"ovScale", 0.5 + unit(rng)}, {"ovX", unit(rng) - 0.5}};
        Image expected = noise(160, 90, 99);
        // Both canvases start from the same noise, so untouched pixels are compared along with
        // drawn ones.
        reference_layer(7, expected, source, clip, main_track);
        Image actual = noise(160, 90, 99);
        composite_layer_sampled(7, actual, source, clip, main_track, kNeutral, kStill);
        ASSERT_EQ(actual.pixels, expected.pixels) << "round " << round << ": " << clip.dump();
        if (actual.pixels != noise(160, 90, 99).pixels) ++drawn;
    }
    // A random layer may miss the frame or be too faint to change a byte, so not all 40 rounds
    // must leave a mark; 30 are enough to show that the comparison had content.
    EXPECT_GE(drawn, 30);
}


// Unrotated opaque layers without look or masks take a kernel whose coverage is fixed per layer
// (a store at opacity 1, one blend at any other opacity, nothing at 0). Checked against the
// formulas at odd sizes, offsets partly off the frame, crops, boxes, up- and downscales, over a
// destination whose colour and alpha bytes are all different.
TEST(CompositeLayer, UnrotatedOpaqueLayersMatchTheFormulasAtEveryOpacity) {
    struct Case {
        int sw, sh;
        double scale, x, y, opacity;
        double crop_l, crop_r, crop_t, crop_b;
        double ov_scale;  // 0: no box
        bool round;
    };
    // The first three rows are the same layer at opacity 1, 0.37 and 0, one for each form of the
    // kernel. The opacity of 1e-9 is not zero and still has to go through the blend, though it is
    // too small to move a byte.
    const Case cases[] = {
        {97, 61, 0.45, 0.23, -0.31, 1.0, 0, 0, 0, 0, 0, false},
        {97, 61, 0.45, 0.23, -0.31, 0.37, 0, 0, 0, 0, 0, false},
        {97, 61, 0.45, 0.23, -0.31, 0.0, 0, 0, 0, 0, 0, false},
        {33, 47, 2.7, -0.41, 0.12, 1.0, 0.13, 0.07, 0.21, 0.02, 0, false},
        {33, 47, 2.7, -0.41, 0.12, 1e-9, 0.13, 0.07, 0.21, 0.02, 0, false},
        {211, 123, 1.0, 0.0, 0.0, 0.999, 0, 0, 0, 0, 0, false},
        {211, 123, 0.73, 0.0031, 0.0, 1.0, 0.25, 0.0, 0.0, 0.33, 0, false},
        {160, 90, 1.0, 0.07, 0.02, 1.0, 0, 0, 0, 0, 0.45, false},
        {160, 90, 1.0, 0.07, 0.02, 0.61, 0.1, 0.05, 0, 0.2, 0.45, false},
        {61, 97, 1.3, -0.2, 0.3, 1.0, 0, 0, 0, 0, 0.6, true},
        {61, 97, 0.8, 0.1, -0.05, 0.5, 0.02, 0.3, 0.11, 0, 0.3, true},
        {1, 1, 3.0, 0.0, 0.0, 1.0, 0, 0, 0, 0, 0.25, false},
        {2, 3, 0.9, 0.45, 0.45, 0.8, 0, 0, 0, 0, 0, false},
    };
    std::mt19937 rng(77);
    for (const Case& k : cases) {
        const Image source = noise(k.sw, k.sh, static_cast<unsigned>(k.sw * 1000 + k.sh));
        json clip = clip_with({{"transform", {{"scale", {{"static", k.scale}}},
                                              {"x", {{"static", k.x}}},
                                              {"y", {{"static", k.y}}},
                                              {"opacity", {{"static", k.opacity}}}}},
                               {"crop", {{"left", k.crop_l}, {"right", k.crop_r}, {"top", k.crop_t},
                                         {"bottom", k.crop_b}}}});
        // A zero leaves the metadata out, so the layer is placed by its transform without a box.
        if (k.ov_scale > 0) clip["metadata"] = {{"ovScale", k.ov_scale}, {"ovX", 0.53}, {"ovY", 0.02}, {"ovRound", k.round}};
        Image before(157, 89);
        for (auto& byte : before.pixels) byte = static_cast<std::uint8_t>(rng());
        // The bytes just written include random alpha, so the destination must not claim to be
        // opaque.
        before.opaque = false;
        Image expected = before;
        reference_layer(0, expected, source, clip, false);
        Image automatic = before;
        composite_layer(0, automatic, source, clip, false, kNeutral, kStill);
        Image sampled = before;
        composite_layer_sampled(0, sampled, source, clip, false, kNeutral, kStill);
        // Both entry points are held against the formulas, so an error they have in common cannot
        // cancel out.
        EXPECT_EQ(automatic.pixels, expected.pixels) << clip.dump();
        EXPECT_EQ(sampled.pixels, expected.pixels) << clip.dump();
        if (k.opacity == 0.0) EXPECT_EQ(automatic.pixels, before.pixels);
        // The limit leaves out the 1e-9 case, whose largest change, about 255 * 1e-9, disappears
        // in rounding.
        if (k.opacity > 0.1) EXPECT_NE(automatic.pixels, before.pixels) << clip.dump();
    }
}

}  // namespace
}  // namespace vantrel
