/*
 * Checks blend_transition(), which draws the mix of an outgoing and an incoming picture over a
 * destination for one frame of a span. Small builders make the pictures and spans. One test
 * compares every listed kind byte for byte with reference(), a plain per-pixel oracle in this
 * file; the others use values worked out by hand, one of the source pictures, or a second blend
 * that must come out equal. The blend writes into its first argument, so each call needs a fresh
 * destination. Pictures hold premultiplied RGBA bytes, and progress runs from 0 on the span's
 * first frame to 1 on its last.
 */
#include "transitions/blend_transition.h"
#include "transitions/transition_span.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

// A premultiplied picture with varied colour and alpha (colour never above alpha).
Image pattern(int w, int h, int seed, bool opaque_alpha = false) {
    Image img(w, h);
    // State of a xorshift generator, so a seed gives the same picture on each run and platform.
    // The state must not be zero, because the three shift steps below would then leave it at zero
    // for good.
    std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(seed) * 977u;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            std::uint8_t* p = img.at(x, y);
            const int a = opaque_alpha ? 255 : static_cast<int>(state & 255);
            p[3] = static_cast<std::uint8_t>(a);
            // The remainder by a + 1 keeps the colour within 0 to a, as premultiplied data
            // requires. With a = 100 it lies in 0 to 100, and with a = 0 it is 0, so the modulus
            // is never zero.
            p[0] = static_cast<std::uint8_t>((state >> 8) % (a + 1));
            p[1] = static_cast<std::uint8_t>((state >> 16) % (a + 1));
            p[2] = static_cast<std::uint8_t>((state >> 24) % (a + 1));
        }
    }
    return img;
}

// Stores the four values as given and does not premultiply them, so a caller that passes a lower
// alpha must keep the colour at or below it.
Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    Image img(w, h);
    for (int i = 0; i < w * h; ++i) {
        img.pixels[4 * i] = r;
        img.pixels[4 * i + 1] = g;
        img.pixels[4 * i + 2] = b;
        img.pixels[4 * i + 3] = a;
    }
    return img;
}

// The span covers frames from start up to but not including end. The callers pass the pictures
// separately, and reference() reads only the kind, the parameters and the two bounds.
TransitionSpan span_of(const std::string& kind, long long start, long long end, json params = json::object()) {
    TransitionSpan span;
    span.outgoing = 0;
    span.incoming = 1;
    span.start = start;
    span.end = end;
    // Midpoint, rounded down for an odd length: 100 to 109 gives 104.
    span.cut = start + (end - start) / 2;
    span.kind = kind;
    span.params = std::move(params);
    return span;
}

// Returns a vector so that two pixels compare as a whole and a failed check prints all four
// channels.
std::vector<std::uint8_t> px(const Image& img, int x, int y) {
    const std::uint8_t* p = img.at(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// ---- An independent, literal rendition of the blending rules, used as the oracle. ----

struct V4 {
    // Channels stay in the 0 to 255 scale but as doubles, so nothing is rounded before the final
    // byte. The zero default is transparent black, which bilinear() returns outside a picture.
    double c[4] = {0, 0, 0, 0};
};

V4 get(const Image& img, int x, int y) {
    V4 v;
    for (int k = 0; k < 4; ++k) v.c[k] = img.at(x, y)[k];
    return v;
}

// Positions count in pixel indexes, with the centre of pixel 0 at 0. A picture of width w
// therefore reaches from -0.5 to w - 0.5.
V4 bilinear(const Image& img, double u, double v) {
    const int w = img.width, h = img.height;
    // Both borders count as inside: with width 10, position 9.5 still reads the picture and 9.6 is
    // transparent.
    if (u < -0.5 || v < -0.5 || u > w - 0.5 || v > h - 0.5) return {};
    // The outer half pixel repeats the edge pixel instead of fading out. After this clamp the
    // position is not negative, so the cast to int below rounds down.
    u = std::min(std::max(u, 0.0), w - 1.0);
    v = std::min(std::max(v, 0.0), h - 1.0);
    const int x0 = static_cast<int>(u), y0 = static_cast<int>(v);
    // Keeps the second sample inside the picture. On the last column x1 equals x0 and fx is 0, so
    // the repeated pixel does not change the result.
    const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double fx = u - x0, fy = v - y0;
    V4 out;
    for (int k = 0; k < 4; ++k) {
        out.c[k] = (img.at(x0, y0)[k] * (1 - fx) + img.at(x1, y0)[k] * fx) * (1 - fy) +
                   (img.at(x0, y1)[k] * (1 - fx) + img.at(x1, y1)[k] * fx) * fy;
    }
    return out;
}

// std::round takes halves away from zero, so 12.5 becomes 13. The limits are applied after
// rounding and before the cast.
std::uint8_t byte_of(double v) {
    double r = std::round(v);
    return static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, r)));
}

// Works on a copy of the destination and returns it. All three pictures must have the same size,
// because the destination's coordinates index the other two directly.
Image reference(const Image& dst_in, const Image& O, const Image& I, const TransitionSpan& span, long long frame) {
    Image dst = dst_in;
    const int W = dst.width, H = dst.height;
    const double Wd = W, Hd = H;
    const json& params = span.params;
    const long long L = span.end - span.start;
    // Dividing by L - 1 makes the last frame reach exactly 1: in a span from 100 to 109, frame 104
    // gives 4 / 8 = 0.5. A span of one frame would divide zero by zero, so it is set to 1.
    double t = L >= 2 ? std::min(1.0, std::max(0.0, double(frame - span.start) / double(L - 1))) : 1.0;
    const std::string easing = params.value("easing", std::string("linear"));
    double p = t;
    // With t = 0.25, easeIn gives 0.0625, easeOut 0.4375 and easeInOut 0.125. An easing name that
    // matches none of these lines leaves the progress linear.
    if (easing == "easeIn") p = t * t;
    if (easing == "easeOut") p = t * (2 - t);
    if (easing == "easeInOut") p = t < 0.5 ? 2 * t * t : (4 - 2 * t) * t - 1;
    if (easing == "hold") p = t < 1 ? 0 : 1;
    // Only zoom and glitch use this value, as the added scale and as the largest shift relative to
    // the width.
    const double k = params.value("strength", span.kind == "zoom" ? 0.25 : 0.03);
    const std::string dir = params.value("direction", std::string("left"));
    const bool horizontal = dir == "left" || dir == "right";
    // Sign of the movement: 1 for left and up, -1 for anything else.
    const double s = (dir == "left" || dir == "up") ? 1 : -1;
    const std::string colour = params.value("color", std::string("#000000"));
    // Drops the leading # and reads the rest as hexadecimal in either letter case. #3fA0e1 gives
    // red 63, green 160 and blue 225.
    const unsigned long cv = std::stoul(colour.substr(1), nullptr, 16);
    const double pi = std::numbers::pi;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            V4 o = get(O, x, y), in = get(I, x, y);
            // The share of the incoming picture. It starts as the plain progress, so crossDissolve
            // and kinds without a branch below end up as a dissolve.
            double m = p;
            const std::string& kd = span.kind;
            // Hard-edged reveal for a pixel at position q of the sweep. The strict comparison
            // shows nothing at p = 0, and since the positions used stay below 1, everything at p =
            // 1.
            auto thr = [&](double q) { return q < p ? 1.0 : 0.0; };
            if (kd == "fade") {
                // The colour layer is as opaque as the more opaque of the two pixels and is
                // premultiplied by that alpha, so it stays invisible where both are transparent.
                const double A = std::max(o.c[3], in.c[3]);
                V4 C;
                C.c[0] = A * double((cv >> 16) & 255) / 255;
                C.c[1] = A * double((cv >> 8) & 255) / 255;
                C.c[2] = A * double(cv & 255) / 255;
                C.c[3] = A;
                // The first half mixes from the outgoing picture to the colour, the second from
                // the colour to the incoming one. At p = 0.5 the second branch applies with m = 0,
                // which is the pure colour.
                if (p < 0.5) {
                    in = C;
                    m = 2 * p;
                } else {
                    o = C;
                    m = 2 * (p - 0.5);
                }
            } else if (kd == "wipe") {
                // Positions are taken at pixel centres: in a width of 100, column 0 is at 0.005.
                // For right and down the position is mirrored, which makes it 0.995.
                double q = horizontal ? (x + 0.5) / Wd : (y + 0.5) / Hd;
                if (s < 0) q = 1 - q;
                m = thr(q);
            } else if (kd == "split") {
                // Distance from the vertical centre line as a part of half the width, so the
                // incoming picture opens from the middle towards both sides.
                m = thr(std::abs(x + 0.5 - Wd / 2) / (Wd / 2));
            } else if (kd == "blinds") {
                // Ten bands, but at least one row each. With 150 rows a band has 15, and row 20
                // sits at 5.5 / 15 of the second band.
                const double b = std::max(Hd / 10, 1.0);
                m = thr(std::fmod(y + 0.5, b) / b);
            } else if (kd == "diagonal") {
                // The mean of both relative positions, so the sweep starts in the top left corner.
                m = thr(((x + 0.5) / Wd + (y + 0.5) / Hd) / 2);
            } else if (kd == "clock") {
                // With x as the first argument and the upward distance as the second, the angle is
                // 0 at twelve o'clock and grows clockwise. The left half comes out negative and is
                // shifted by a full turn: nine o'clock becomes 0.75 of the sweep.
                double a = std::atan2(x + 0.5 - Wd / 2, Hd / 2 - (y + 0.5));
                if (a < 0) a += 2 * pi;
                m = thr(a / (2 * pi));
            } else if (kd == "iris") {
                // R reaches the corners. The added 1 and 0.5 give the circle a soft edge one pixel
                // wide and still cover the farthest pixel at p = 1. At p = 0 only a pixel exactly
                // on the centre gets a share, which is 0.5.
                const double R = std::sqrt(Wd * Wd / 4 + Hd * Hd / 4);
                const double dx = x + 0.5 - Wd / 2, dy = y + 0.5 - Hd / 2;
                m = std::min(1.0, std::max(0.0, p * (R + 1) - std::sqrt(dx * dx + dy * dy) + 0.5));
            } else if (kd == "zoom") {
                // The outgoing picture grows from 1 to 1 + k while the incoming one comes back
                // from 1 + k to 1. With k = 0.25 both are at 1.125 at mid-span.
                const double zo = 1 + k * p, zi = 1 + k * (1 - p);
                // Goes from the drawn pixel back to its source: the distance from the centre is
                // divided by the scale. The final 0.5 turns a centre coordinate back into a pixel
                // index.
                o = bilinear(O, (x + 0.5 - Wd / 2) / zo + Wd / 2 - 0.5, (y + 0.5 - Hd / 2) / zo + Hd / 2 - 0.5);
                in = bilinear(I, (x + 0.5 - Wd / 2) / zi + Wd / 2 - 0.5, (y + 0.5 - Hd / 2) / zi + Hd / 2 - 0.5);
            } else if (kd == "spin") {
                const double cx = Wd / 2, cy = Hd / 2, dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                // Inverse mapping again, here turning the offset back by r and dividing by the
                // scale g. The callers keep g between 0.5 and 1, so it cannot be zero.
                auto at = [&](const Image& img, double r, double g) {
                    return bilinear(img, cx + (dx * std::cos(r) + dy * std::sin(r)) / g - 0.5,
                                    cy + (dy * std::cos(r) - dx * std::sin(r)) / g - 0.5);
                };
                // The outgoing picture turns by a quarter while shrinking to half size, and the
                // incoming one arrives from a quarter turn the other way while growing to full
                // size. The dissolve by p runs on top of this.
                o = at(O, p * pi / 2, 1 - 0.5 * p);
                in = at(I, -(1 - p) * pi / 2, 0.5 + 0.5 * p);
            } else if (kd == "slide") {
                // Both pictures travel one full width or height and stay that far apart. With
                // width 10, "left" and p = 0.5, column 7 reads the outgoing picture at 12, which
                // is outside, and the incoming one at 2.
                const double dm = horizontal ? Wd : Hd;
                if (horizontal) {
                    o = bilinear(O, x + p * s * dm, y);
                    in = bilinear(I, x - (1 - p) * s * dm, y);
                } else {
                    o = bilinear(O, x, y + p * s * dm);
                    in = bilinear(I, x, y - (1 - p) * s * dm);
                }
                // Lays the outgoing pixel over the incoming one and keeps the result in o. Setting
                // m to 0 then makes the final step draw that result alone.
                for (int c = 0; c < 4; ++c) o.c[c] = o.c[c] + (1 - o.c[3] / 255) * in.c[c];
                m = 0;
            } else if (kd == "glitch") {
                // Rows move in bands of 8, by a step j from -3 to 3 that depends on band and
                // frame. Band 1 in frame 4 of the span gives (17 + 52) % 7 - 3 = 3. The factor
                // 4p(1 - p) is 1 at mid-span and 0 at both ends, so width 61 with k = 0.03 shifts
                // that band by 1.83 pixels.
                const int n = static_cast<int>(frame - span.start);
                const int band = y / 8;
                const int j = ((band * 17 + n * 13) % 7) - 3;
                const double off = 4 * p * (1 - p) * k * j * Wd / 3;
                o = bilinear(O, x + off, y);
                in = bilinear(I, x - off, y);
                // Each band switches as a whole once p passes its own threshold between 0 and 1.
                // The ends are left out because a band whose threshold is exactly 1 would still
                // show the outgoing picture at p = 1.
                if (p != 0 && p != 1) m = double((band * 31 + n * 7) % 101) / 100 < p ? 1 : 0;
            } else if (kd == "pixelate") {
                // The block size rises to a twelfth of the shorter side at mid-span, 10 pixels for
                // 120, and falls back at the ends, where the lower limit of 1 restores single
                // pixels.
                int B = static_cast<int>(std::round((1 - std::abs(2 * p - 1)) * std::min(Wd, Hd) / 12));
                B = std::max(B, 1);
                // Samples the centre of the block: column 13 with blocks of 10 reads 10 + 5 - 0.5
                // = 14.5. The limit matters for a block cut off by the border, whose centre may
                // lie outside.
                const double u = std::min(Wd - 1, double((x / B) * B) + B / 2.0 - 0.5);
                const double v = std::min(Hd - 1, double((y / B) * B) + B / 2.0 - 0.5);
                o = bilinear(O, u, v);
                in = bilinear(I, u, v);
                // The pictures are exchanged only between p = 0.4 and 0.6, while the blocks are
                // large.
                m = std::min(1.0, std::max(0.0, (p - 0.4) / 0.2));
            }
            std::uint8_t* d = dst.at(x, y);
            // Coverage of the mixed pixel from 0 to 1. The colours are premultiplied, so the
            // destination is scaled by what remains and the mix is added without another
            // multiplication.
            const double a = (m * in.c[3] + (1 - m) * o.c[3]) / 255;
            for (int c = 0; c < 3; ++c) d[c] = byte_of((1 - m) * o.c[c] + m * in.c[c] + (1 - a) * d[c]);
            d[3] = byte_of((1 - a) * d[3] + a * 255);
        }
    }
    return dst;
}

// Drives the tests that loop over kinds. A new kind needs an entry here and a branch in
// reference(); without the branch the oracle would expect a dissolve.
const std::vector<std::string> kKinds = {"crossDissolve", "fade", "wipe",  "split", "blinds", "diagonal", "clock",
                                         "iris",          "zoom", "spin",  "slide", "glitch", "pixelate"};

// Every kind, over a picture tall enough for the rows to be split over threads, at the
// first frame, early, mid-span and the last frame, matches the rules pixel for pixel.
TEST(BlendTransition, EveryKindMatchesTheRulesAcrossTheSpan) {
    const int W = 61, H = 150;  // odd width, rows split over threads
    // Different seeds give three unrelated pictures with varying alpha, so swapped inputs or an
    // ignored destination show up in the bytes.
    const Image O = pattern(W, H, 1);
    const Image I = pattern(W, H, 2);
    const Image D = pattern(W, H, 3);
    for (const std::string& kind : kKinds) {
        std::vector<json> variants = {json::object()};
        // These two kinds replace the default variant with the four directions, "left" being what
        // an absent direction means in the oracle.
        if (kind == "wipe" || kind == "slide") {
            variants = {json{{"direction", "left"}}, json{{"direction", "right"}}, json{{"direction", "up"}},
                        json{{"direction", "down"}}};
        }
        if (kind == "fade") variants.push_back(json{{"color", "#3fA0e1"}});
        if (kind == "zoom") variants.push_back(json{{"strength", 1.5}});
        if (kind == "glitch") variants.push_back(json{{"strength", 0.25}, {"easing", "easeInOut"}});
        for (const json& params : variants) {
            // The span has 9 frames, so the chosen frames stand for p = 0, 0.25, 0.5, 0.875 and 1
            // with linear easing.
            const TransitionSpan span = span_of(kind, 100, 109, params);
            for (long long frame : {100LL, 102LL, 104LL, 107LL, 108LL}) {
                Image got = D;
                blend_transition(got, O, I, span, frame);
                const Image want = reference(D, O, I, span, frame);
                // Compares exact bytes with no tolerance. Values near a half can round differently
                // if an expression is rearranged, even where the algebra is the same, so a change
                // in the order of the arithmetic may fail here.
                ASSERT_EQ(got.pixels, want.pixels) << kind << " " << params.dump() << " frame " << frame;
            }
        }
    }
}

// At p = 0 every kind shows the outgoing picture and at p = 1 the incoming one; a span of
// one frame is always at p = 1.
TEST(BlendTransition, EndsShowOneClipAlone) {
    const int W = 24, H = 16;  // even sizes: no half-mixed iris centre
    // Opaque pictures hide the destination completely, so the result can be compared directly with
    // the source. The flat 9 in the destination would show through any gap.
    const Image O = pattern(W, H, 4, true);
    const Image I = pattern(W, H, 5, true);
    const Image D = solid(W, H, 9, 9, 9, 255);
    for (const std::string& kind : kKinds) {
        const TransitionSpan span = span_of(kind, 10, 20);
        Image first = D;
        blend_transition(first, O, I, span, 10);
        EXPECT_EQ(first.pixels, O.pixels) << kind << " at p = 0";
        Image last = D;
        // The end of the span is exclusive, so its last frame is 19.
        blend_transition(last, O, I, span, 19);
        EXPECT_EQ(last.pixels, I.pixels) << kind << " at p = 1";
        const TransitionSpan one = span_of(kind, 10, 11);
        Image single = D;
        blend_transition(single, O, I, one, 10);
        EXPECT_EQ(single.pixels, I.pixels) << kind << " one-frame span";
    }
}

TEST(BlendTransition, IrisMixesAnOddCentrePixelHalfwayAtTheStart) {
    const Image O = solid(5, 3, 200, 0, 0, 255);
    const Image I = solid(5, 3, 0, 100, 0, 255);
    Image D = solid(5, 3, 0, 0, 0, 255);
    // The middle of a 5 by 3 picture falls on the centre of pixel (2, 1). Its distance is 0 and
    // its share 0.5, which gives 100 and 50. The neighbour is one pixel away and its share is cut
    // to 0.
    blend_transition(D, O, I, span_of("iris", 0, 10), 0);
    EXPECT_EQ(px(D, 2, 1), (std::vector<std::uint8_t>{100, 50, 0, 255}));
    EXPECT_EQ(px(D, 1, 1), (std::vector<std::uint8_t>{200, 0, 0, 255}));
}

TEST(BlendTransition, EasingShapesTheProgress) {
    // Span of 5 frames, second frame: t = 0.25. Outgoing 0, incoming 200 in red.
    const Image O = solid(4, 2, 0, 0, 0, 255);
    const Image I = solid(4, 2, 200, 0, 0, 255);
    // Red is 200 times the eased progress: 0.25, 0.0625, 0.4375, 0.125 and 0 give 50, 12.5, 87.5,
    // 25 and 0 before rounding.
    const struct {
        const char* easing;
        std::uint8_t red;
    } cases[] = {{"linear", 50}, {"easeIn", 13 /* 12.5 rounds away from zero */}, {"easeOut", 88 /* 87.5 */},
                 {"easeInOut", 25}, {"hold", 0}};
    for (const auto& c : cases) {
        Image D = solid(4, 2, 0, 0, 0, 255);
        blend_transition(D, O, I, span_of("crossDissolve", 0, 5, json{{"easing", c.easing}}), 1);
        EXPECT_EQ(D.at(1, 1)[0], c.red) << c.easing;
    }
}

TEST(BlendTransition, HoldSwitchesOnTheLastFrameOnly) {
    const Image O = solid(3, 3, 10, 20, 30, 255);
    const Image I = solid(3, 3, 200, 100, 50, 255);
    // Six frames, so t is 1 only in frame 45. Before that hold keeps p at 0, where a wipe shows
    // none of the incoming picture.
    const TransitionSpan span = span_of("wipe", 40, 46, json{{"easing", "hold"}});
    for (long long f = 40; f < 46; ++f) {
        Image D = solid(3, 3, 0, 0, 0, 255);
        blend_transition(D, O, I, span, f);
        EXPECT_EQ(D.pixels, (f == 45 ? I : O).pixels) << f;
    }
}

TEST(BlendTransition, FadeReachesTheColourAtMidSpan) {
    const Image O = pattern(6, 4, 7, true);
    const Image I = pattern(6, 4, 8, true);
    Image D = solid(6, 4, 1, 2, 3, 255);
    blend_transition(D, O, I, span_of("fade", 0, 3, json{{"color", "#FF0000"}}), 1);  // p = 0.5
    // Both pictures are opaque, so the colour layer is opaque as well and neither they nor the
    // destination show through.
    EXPECT_EQ(D.pixels, solid(6, 4, 255, 0, 0, 255).pixels);
    // Where both clips are transparent the colour layer is transparent too.
    const Image clear(6, 4);
    Image under = solid(6, 4, 1, 2, 3, 255);
    blend_transition(under, clear, clear, span_of("fade", 0, 3, json{{"color", "#FF0000"}}), 1);
    EXPECT_EQ(under.pixels, solid(6, 4, 1, 2, 3, 255).pixels);
}

TEST(BlendTransition, WipeHalves) {
    const Image O = solid(100, 2, 10, 0, 0, 255);
    const Image I = solid(100, 2, 0, 20, 0, 255);
    for (const char* direction : {"left", "right"}) {
        Image D = solid(100, 2, 0, 0, 0, 255);
        blend_transition(D, O, I, span_of("wipe", 0, 3, json{{"direction", direction}}), 1);  // p = 0.5
        const bool left = std::string(direction) == "left";
        for (int x = 0; x < 100; ++x) {
            // Column 49 lies at 0.495 and column 50 at 0.505, so the edge falls exactly between
            // them. For "right" the positions are mirrored and the halves swap.
            const bool incoming = (x < 50) == left;
            EXPECT_EQ(px(D, x, 1), px(incoming ? I : O, x, 1)) << direction << " column " << x;
        }
    }
}

TEST(BlendTransition, SlideLeavesTheDestinationWhereNeitherPictureCovers) {
    // Pictures opaque in their left half only; at p = 0.5 with "left" the outgoing picture's
    // transparent half is in columns 0..4 and the incoming one has not reached them.
    Image O(10, 2), I(10, 2);
    // Only the left halves are written. The right halves keep the transparent content of a new
    // Image, which the columns checked below depend on.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 5; ++x) {
            std::copy_n(std::vector<std::uint8_t>{250, 0, 0, 255}.begin(), 4, O.at(x, y));
            std::copy_n(std::vector<std::uint8_t>{0, 250, 0, 255}.begin(), 4, I.at(x, y));
        }
    }
    Image D = solid(10, 2, 7, 8, 9, 255);
    blend_transition(D, O, I, span_of("slide", 0, 3), 1);
    for (int x = 0; x < 5; ++x) EXPECT_EQ(px(D, x, 0), (std::vector<std::uint8_t>{7, 8, 9, 255})) << x;
    // The incoming picture is read 5 columns to the left, so its opaque columns 0 to 4 land here,
    // while the outgoing one is read beyond its right edge.
    for (int x = 5; x < 10; ++x) EXPECT_EQ(px(D, x, 0), (std::vector<std::uint8_t>{0, 250, 0, 255})) << x;
}

TEST(BlendTransition, SlideSamplesBilinearlyWithATransparentOutside) {
    // W = 10, p = 0.25 (span of 5, second frame): the outgoing picture is sampled 2.5 pixels
    // to the right. Column 0 reads between pixels 2 and 3; column 7 reads 9.5, the last
    // position still inside (clamped to pixel 9); column 8 reads 10.5, outside.
    Image O(10, 1);
    for (int x = 0; x < 10; ++x) {
        // A ramp with a different value in each column, so a result tells where it was sampled:
        // pixel 2 holds 50, pixel 3 holds 70 and pixel 9 holds 190.
        const std::uint8_t v = static_cast<std::uint8_t>(20 * x + 10);
        std::copy_n(std::vector<std::uint8_t>{v, v, v, 255}.begin(), 4, O.at(x, 0));
    }
    const Image I(10, 1);  // transparent
    Image D = solid(10, 1, 0, 0, 0, 0);
    blend_transition(D, O, I, span_of("slide", 0, 5), 1);
    EXPECT_EQ(px(D, 0, 0), (std::vector<std::uint8_t>{60, 60, 60, 255}));    // (50 + 70) / 2
    EXPECT_EQ(px(D, 7, 0), (std::vector<std::uint8_t>{190, 190, 190, 255}));  // pixel 9
    EXPECT_EQ(px(D, 8, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(BlendTransition, PixelateUsesTenPixelBlocksAtMidSpanOn120) {
    // Horizontal gradient: bilinear samples between two columns average them.
    Image O(120, 120), I(120, 120);
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 120; ++x) {
            // Red depends only on the column and comes from the outgoing picture, green only on
            // the row and from the incoming one. Each channel thus shows one sampling coordinate.
            // The largest value, 2 * 119 = 238, fits into a byte.
            std::copy_n(std::vector<std::uint8_t>{static_cast<std::uint8_t>(2 * x), 0, 0, 255}.begin(), 4, O.at(x, y));
            std::copy_n(std::vector<std::uint8_t>{0, static_cast<std::uint8_t>(2 * y), 0, 255}.begin(), 4, I.at(x, y));
        }
    }
    Image D = solid(120, 120, 0, 0, 0, 255);
    blend_transition(D, O, I, span_of("pixelate", 0, 3), 1);  // p = 0.5, m = 0.5
    // Pixel (13, 27) lies in the block starting at (10, 20), sampled at (14.5, 24.5):
    // red 2 * 14.5 = 29 from the outgoing, green 2 * 24.5 = 49 from the incoming. The mix
    // (0.5 - 0.4) / 0.2 is 0.4999999999999999 in doubles, so red 14.5000... rounds up and
    // green 24.4999... rounds down.
    EXPECT_EQ(px(D, 13, 27), (std::vector<std::uint8_t>{15, 24, 0, 255}));
    // Opposite corners of one block are equal, and column 20 already belongs to the next block,
    // which is sampled at 24.5.
    EXPECT_EQ(px(D, 10, 20), px(D, 19, 29));
    EXPECT_NE(px(D, 19, 29), px(D, 20, 29));
}

TEST(BlendTransition, ZoomWithoutStrengthIsADissolve) {
    const Image O = pattern(20, 12, 9);
    const Image I = pattern(20, 12, 10);
    const Image D = pattern(20, 12, 11);
    for (long long f : {1LL, 3LL, 5LL}) {
        Image zoom = D, dissolve = D;
        // With strength 0 both scales are exactly 1 and each pixel is sampled at its own position,
        // so the bytes must equal those of the dissolve.
        blend_transition(zoom, O, I, span_of("zoom", 0, 7, json{{"strength", 0}}), f);
        blend_transition(dissolve, O, I, span_of("crossDissolve", 0, 7), f);
        EXPECT_EQ(zoom.pixels, dissolve.pixels) << f;
    }
}

TEST(BlendTransition, ZoomScaledToNothingShowsNeitherPicture) {
    // Strength -2 at p = 0.5 scales both pictures by 0: every sample position is infinite,
    // and at the centre of an odd-sized picture 0 / 0. Nothing of either picture is drawn.
    const Image O = solid(5, 3, 100, 0, 0, 255);
    const Image I = solid(5, 3, 0, 100, 0, 255);
    const Image D = pattern(5, 3, 16);
    Image got = D;
    // Both scales are 1 - 2 * 0.5 = 0. Converting an infinite or NaN position to int is undefined,
    // so such positions have to be sorted out before any pixel is looked up. The expected result
    // is the destination itself, without the oracle.
    blend_transition(got, O, I, span_of("zoom", 0, 3, json{{"strength", -2}}), 1);
    EXPECT_EQ(got.pixels, D.pixels);
}

TEST(BlendTransition, TransparentPicturesLeaveTheDestinationUnchanged) {
    const Image clear(16, 10);
    const Image D = pattern(16, 10, 12);
    for (const std::string& kind : kKinds) {
        Image got = D;
        // Frame 4 of 9 is p = 0.5, where moving and blocky kinds are far from their resting
        // positions. Even there two transparent pictures must not touch the destination.
        blend_transition(got, clear, clear, span_of(kind, 0, 9), 4);
        EXPECT_EQ(got.pixels, D.pixels) << kind;
    }
    // Pictures without pixels (no rows or no columns) read as transparent everywhere, also
    // where a moving kind samples exactly half a pixel before the first row or column: a
    // one-pixel "slide" at p = 0.5 reads at -0.5.
    const Image none[] = {Image(), Image(1, 0), Image(0, 1)};
    for (const std::string& kind : kKinds) {
        for (const char* direction : {"right", "down"}) {
            json params = json::object();
            // Only these two kinds get the direction here. For both values the sign is negative,
            // which moves the outgoing sample of a slide to -0.5.
            if (kind == "slide" || kind == "wipe") params["direction"] = direction;
            for (const Image& empty : none) {
                for (long long f : {0LL, 1LL, 2LL}) {
                    const Image d1 = solid(1, 1, 30, 40, 50, 200);
                    const Image shown = solid(1, 1, 90, 80, 70, 255);
                    const Image clear1(1, 1);
                    Image got = d1, want = d1;
                    blend_transition(got, empty, shown, span_of(kind, 0, 3, params), f);
                    // The expected result uses a transparent picture of one pixel in place of the
                    // empty one, so the two must be indistinguishable in each kind and frame.
                    blend_transition(want, clear1, shown, span_of(kind, 0, 3, params), f);
                    EXPECT_EQ(got.pixels, want.pixels) << kind << " " << direction << " " << empty.width << "x"
                                                       << empty.height << " frame " << f;
                    // The first pair of calls has drawn into both destinations, so they are reset
                    // before the roles are swapped and the empty picture becomes the incoming one.
                    got = d1;
                    want = d1;
                    blend_transition(got, shown, empty, span_of(kind, 0, 3, params), f);
                    blend_transition(want, shown, clear1, span_of(kind, 0, 3, params), f);
                    EXPECT_EQ(got.pixels, want.pixels) << kind << " " << direction << " incoming " << empty.width
                                                       << "x" << empty.height << " frame " << f;
                }
            }
        }
    }
}

TEST(BlendTransition, UnknownKindDissolves) {
    const Image O = pattern(8, 8, 13);
    const Image I = pattern(8, 8, 14);
    const Image D = pattern(8, 8, 15);
    Image other = D, dissolve = D;
    // "none" is not in kKinds and has no branch of its own, and it must give the same bytes as a
    // dissolve instead of leaving the destination as it was.
    blend_transition(other, O, I, span_of("none", 0, 5), 2);
    blend_transition(dissolve, O, I, span_of("crossDissolve", 0, 5), 2);
    EXPECT_EQ(other.pixels, dissolve.pixels);
}

}  // namespace
}  // namespace vantrel
