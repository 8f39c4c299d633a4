/*
 * Draws one frame of a transition in two stages. First the span's kind, params and frame number
 * are boiled down to a Plan, so that parsing, easing and trigonometry that do not vary by pixel
 * happen once per call. Then blend_rows walks the destination's rows, fetches an outgoing and an
 * incoming pixel for each position, and hands them to mix with a weight. Kinds that keep the
 * pictures in place read pixels directly, while those that move or scale them work backwards from
 * the destination pixel to a bilinear sample position. The rows share only the constant plan and
 * the source pictures, which is what lets them be drawn in parallel.
 */
#include "transitions/blend_transition.h"

#include "core/easing.h"
#include "core/parallel_rows.h"
#include "core/pixel.h"
#include "transitions/transition_span.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

namespace vantrel {
namespace {

constexpr double kPi = std::numbers::pi;

// One pixel with channels kept on the byte scale, 0 to 255, as doubles, so that rounding happens
// once, in mix.
struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;
};

enum class Kind {
    dissolve,  // "crossDissolve" and any kind without a drawing of its own
    fade,
    wipe,
    split,
    blinds,
    diagonal,
    clock,
    iris,
    zoom,
    spin,
    slide,
    glitch,
    pixelate,
};

// The match is exact and case-sensitive. A new kind needs an enum value, a line here and a case in
// blend_rows; without the line here it is drawn as a dissolve.
Kind kind_of(const std::string& kind) {
    if (kind == "fade") return Kind::fade;
    if (kind == "wipe") return Kind::wipe;
    if (kind == "split") return Kind::split;
    if (kind == "blinds") return Kind::blinds;
    if (kind == "diagonal") return Kind::diagonal;
    if (kind == "clock") return Kind::clock;
    if (kind == "iris") return Kind::iris;
    if (kind == "zoom") return Kind::zoom;
    if (kind == "spin") return Kind::spin;
    if (kind == "slide") return Kind::slide;
    if (kind == "glitch") return Kind::glitch;
    if (kind == "pixelate") return Kind::pixelate;
    return Kind::dissolve;
}

// Reads a string parameter, falling back when it is absent or not a string.
std::string param_string(const nlohmann::json& params, const char* key, const char* fallback) {
    if (!params.is_object()) return fallback;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// Accepts whole and fractional JSON numbers alike; a number written as a string, such as "0.5",
// gives the fallback.
double param_number(const nlohmann::json& params, const char* key, double fallback) {
    if (!params.is_object()) return fallback;
    auto it = params.find(key);
    if (it == params.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

// Unknown names are linear.
double eased(const std::string& easing, double t) {
    return ease_progress(parse_easing(easing).value_or(Easing::linear), t);
}

// Everything that depends only on the span and the frame.
struct Plan {
    Kind kind = Kind::dissolve;
    int W = 0, H = 0;
    // Eased progress, from which the weights, scales and offsets below are derived.
    double p = 0;
    double strength = 0.03;
    bool horizontal = true;
    double sign = 1;  // +1 for "left" and "up", -1 for "right" and "down"
    double fade_r = 0, fade_g = 0, fade_b = 0;
    // "zoom": the two scales.
    double zoom_out = 1, zoom_in = 1;
    // "spin": rotations and scales of both pictures.
    double spin_out_cos = 1, spin_out_sin = 0, spin_out_scale = 1;
    double spin_in_cos = 1, spin_in_sin = 0, spin_in_scale = 1;
    // "slide": offsets of the sample positions.
    double slide_out = 0, slide_in = 0;
    // "glitch"
    std::int32_t n = 0;
    double glitch_scale = 0;  // 4 p (1 - p) k
    // "pixelate"
    int block = 1;
    // Weight of the incoming picture for this kind, used in place of p.
    double pixelate_m = 0;
    // "iris"
    double iris_reach = 0;  // p x (R + 1)
};

inline Rgba load(const std::uint8_t* px) {
    return {static_cast<double>(px[0]), static_cast<double>(px[1]), static_cast<double>(px[2]),
            static_cast<double>(px[3])};
}

// The pixel at (x, y), or transparent when the picture does not reach it.
inline Rgba direct(const Image& img, int x, int y) {
    // Only the upper bounds are tested, so callers must pass x and y that are not negative, as the
    // pixel loops do.
    if (x >= img.width || y >= img.height) return {};
    return load(img.at(x, y));
}

// Bilinear sample at pixel index coordinates (centres at integers); transparent outside.
Rgba sample(const Image& img, double u, double v) {
    const int w = img.width;
    const int h = img.height;
    // Written so that a position that is not a number is outside too.
    if (w <= 0 || h <= 0 || !(u >= -0.5 && v >= -0.5 && u <= w - 0.5 && v <= h - 0.5)) return {};
    // Positions reaching this point may lie up to half a pixel outside the outermost pixel
    // centres, as in u = -0.5, because a pixel covers that much on either side of its centre.
    const SampleCell cx = sample_cell(u, w);
    const SampleCell cy = sample_cell(v, h);
    const std::uint8_t* p00 = img.at(cx.lower, cy.lower);
    const std::uint8_t* p10 = img.at(cx.upper, cy.lower);
    const std::uint8_t* p01 = img.at(cx.lower, cy.upper);
    const std::uint8_t* p11 = img.at(cx.upper, cy.upper);
    double out[4];
    for (int c = 0; c < 4; ++c) out[c] = bilinear(p00[c], p10[c], p01[c], p11[c], cx.f, cx.g, cy.f, cy.g);
    return {out[0], out[1], out[2], out[3]};
}

// Mixes Ov and Iv by m and composites the mix (premultiplied) over the destination pixel.
inline void mix(std::uint8_t* d, const Rgba& o, const Rgba& i, double m) {
    // The colours are already multiplied by alpha, so they are added as they are and only the
    // destination is scaled. With m = 0.5, an opaque outgoing and a transparent incoming pixel, a
    // is 0.5 and half of the destination remains.
    const double a = (m * i.a + (1 - m) * o.a) / 255;
    const double keep = 1 - a;
    d[0] = round_to_byte((1 - m) * o.r + m * i.r + keep * d[0]);
    d[1] = round_to_byte((1 - m) * o.g + m * i.g + keep * d[1]);
    d[2] = round_to_byte((1 - m) * o.b + m * i.b + keep * d[2]);
    d[3] = round_to_byte(keep * d[3] + a * 255);
}

// Hard edge: 1 picks the incoming picture where progress has passed q. The comparison is strict,
// so p = 0 picks nothing, and p = 1 picks every q below 1.
inline double threshold(double q, double p) { return q < p ? 1.0 : 0.0; }

// Writes only rows y_begin up to but not including y_end, so calls with separate ranges can run at
// once. The destination must not be one of the sources, since several kinds read source rows other
// than the one being written.
void blend_rows(Image& dst, const Image& out, const Image& in, const Plan& plan, int y_begin, int y_end) {
    const int W = plan.W;
    const int H = plan.H;
    const double Wd = W;
    const double Hd = H;
    const double p = plan.p;
    for (int y = y_begin; y < y_end; ++y) {
        std::uint8_t* d = dst.row(y);
        const double py = y + 0.5;
        switch (plan.kind) {
        case Kind::dissolve:
            for (int x = 0; x < W; ++x, d += 4) mix(d, direct(out, x, y), direct(in, x, y), p);
            break;
        case Kind::fade:
            for (int x = 0; x < W; ++x, d += 4) {
                const Rgba o = direct(out, x, y);
                const Rgba i = direct(in, x, y);
                const double A = std::max(o.a, i.a);
                // The colour takes the larger alpha of the two pictures and is premultiplied by
                // it, so where both are transparent the destination still shows instead of the
                // fade colour.
                const Rgba colour{A * plan.fade_r / 255, A * plan.fade_g / 255, A * plan.fade_b / 255, A};
                // Each half of the progress is stretched to a full mix: p = 0.25 is halfway from
                // outgoing to colour, p = 0.75 halfway from colour to incoming, and at p = 0.5 the
                // colour stands alone.
                if (p < 0.5) {
                    mix(d, o, colour, 2 * p);
                } else {
                    mix(d, colour, i, 2 * (p - 0.5));
                }
            }
            break;
        case Kind::wipe:
            for (int x = 0; x < W; ++x, d += 4) {
                double q = plan.horizontal ? (x + 0.5) / Wd : py / Hd;
                // Mirrors the position so the incoming picture grows from the right or bottom
                // edge. Unmirrored, with W = 100 and p = 0.5, it covers columns 0 to 49.
                if (plan.sign < 0) q = 1 - q;
                mix(d, direct(out, x, y), direct(in, x, y), threshold(q, p));
            }
            break;
        case Kind::split:
            for (int x = 0; x < W; ++x, d += 4) {
                // Distance from the vertical centre line as a share of half the width, so the
                // incoming picture opens from the middle towards both sides.
                const double q = std::abs(x + 0.5 - Wd / 2) / (Wd / 2);
                mix(d, direct(out, x, y), direct(in, x, y), threshold(q, p));
            }
            break;
        case Kind::blinds: {
            const double b = std::max(Hd / 10, 1.0);
            // The weight is the same along a row, so it is computed once. With H = 1080 each blind
            // is 108 rows high, and p = 0.25 shows the incoming picture in its first 27 rows. The
            // minimum of 1 keeps blinds at least a row high in very low pictures.
            const double m = threshold(std::fmod(py, b) / b, p);
            for (int x = 0; x < W; ++x, d += 4) mix(d, direct(out, x, y), direct(in, x, y), m);
            break;
        }
        case Kind::diagonal:
            for (int x = 0; x < W; ++x, d += 4) {
                const double q = ((x + 0.5) / Wd + py / Hd) / 2;
                mix(d, direct(out, x, y), direct(in, x, y), threshold(q, p));
            }
            break;
        case Kind::clock:
            for (int x = 0; x < W; ++x, d += 4) {
                // Passing x first and the upward distance second puts angle 0 at twelve o'clock
                // and makes it grow clockwise; a point straight to the right gives a quarter turn,
                // so q = 0.25.
                double angle = std::atan2(x + 0.5 - Wd / 2, Hd / 2 - py);
                if (angle < 0) angle += 2 * kPi;
                mix(d, direct(out, x, y), direct(in, x, y), threshold(angle / (2 * kPi), p));
            }
            break;
        case Kind::iris:
            for (int x = 0; x < W; ++x, d += 4) {
                const double dx = x + 0.5 - Wd / 2;
                const double dy = py - Hd / 2;
                const double dist = std::sqrt(dx * dx + dy * dy);
                // The clamp gives the circle an edge one pixel wide: a pixel centre exactly on the
                // radius gets 0.5, and half a pixel further in gets 1.
                const double m = std::clamp(plan.iris_reach - dist + 0.5, 0.0, 1.0);
                mix(d, direct(out, x, y), direct(in, x, y), m);
            }
            break;
        case Kind::zoom: {
            // Dividing the distance from the centre by the scale finds the source point that lands
            // here. The final 0.5 turns a position measured from the picture's edge into a pixel
            // index.
            const double vo = (py - Hd / 2) / plan.zoom_out + Hd / 2 - 0.5;
            const double vi = (py - Hd / 2) / plan.zoom_in + Hd / 2 - 0.5;
            for (int x = 0; x < W; ++x, d += 4) {
                const double px = x + 0.5 - Wd / 2;
                const Rgba o = sample(out, px / plan.zoom_out + Wd / 2 - 0.5, vo);
                const Rgba i = sample(in, px / plan.zoom_in + Wd / 2 - 0.5, vi);
                mix(d, o, i, p);
            }
            break;
        }
        case Kind::spin: {
            const double cx = Wd / 2;
            const double cy = Hd / 2;
            const double dy = py - cy;
            for (int x = 0; x < W; ++x, d += 4) {
                const double dx = x + 0.5 - cx;
                // Applies the inverse rotation and inverse scale about the centre to find the
                // source point, so the picture itself appears turned clockwise for a positive
                // angle.
                const Rgba o = sample(out,
                                      cx + (dx * plan.spin_out_cos + dy * plan.spin_out_sin) / plan.spin_out_scale - 0.5,
                                      cy + (dy * plan.spin_out_cos - dx * plan.spin_out_sin) / plan.spin_out_scale - 0.5);
                const Rgba i = sample(in,
                                      cx + (dx * plan.spin_in_cos + dy * plan.spin_in_sin) / plan.spin_in_scale - 0.5,
                                      cy + (dy * plan.spin_in_cos - dx * plan.spin_in_sin) / plan.spin_in_scale - 0.5);
                mix(d, o, i, p);
            }
            break;
        }
        case Kind::slide:
            for (int x = 0; x < W; ++x, d += 4) {
                Rgba o, i;
                if (plan.horizontal) {
                    // Adding to the sample position moves the picture the other way: with "left",
                    // W = 1920 and p = 0.25, the outgoing picture shifts 480 pixels left and the
                    // incoming one begins at column 1440, where the other ends.
                    o = sample(out, x + plan.slide_out, y);
                    i = sample(in, x - plan.slide_in, y);
                } else {
                    o = sample(out, x, y + plan.slide_out);
                    i = sample(in, x, y - plan.slide_in);
                }
                // Lays the outgoing pixel over the incoming one instead of weighting them by p, as
                // both keep full strength while they move.
                const double keep = 1 - o.a / 255;
                const Rgba over{o.r + keep * i.r, o.g + keep * i.g, o.b + keep * i.b, o.a + keep * i.a};
                // A weight of 0 makes mix use the combined pixel alone.
                mix(d, over, i, 0.0);
            }
            break;
        case Kind::glitch: {
            const long long band = y / 8;
            // Gives each band of 8 rows a repeatable shift step from -3 to 3 for n of 0 or more,
            // so a frame looks the same however often it is drawn. Band 1 with n = 2 gives 43 % 7
            // - 3 = -2.
            const long long j = ((band * 17 + static_cast<long long>(plan.n) * 13) % 7) - 3;
            const double offset = plan.glitch_scale * static_cast<double>(j) * Wd / 3;
            double m = p;
            // The two ends skip the band choice because q can be 100, and 1.0 < 1 would leave such
            // bands on the outgoing picture at p = 1.
            if (p != 0 && p != 1) {
                const long long q = (band * 31 + static_cast<long long>(plan.n) * 7) % 101;
                m = static_cast<double>(q) / 100 < p ? 1.0 : 0.0;
            }
            for (int x = 0; x < W; ++x, d += 4) {
                mix(d, sample(out, x + offset, y), sample(in, x - offset, y), m);
            }
            break;
        }
        case Kind::pixelate: {
            const int B = plan.block;
            // Every row of a block samples the block's centre: with B = 90, rows 0 to 89 all read
            // 44.5. The limit keeps a cut-off last block inside the picture, where sample would
            // otherwise return transparent.
            const double v = std::min(static_cast<double>(H - 1), (y / B) * B + B / 2.0 - 0.5);
            for (int x = 0; x < W; ++x, d += 4) {
                const double u = std::min(static_cast<double>(W - 1), (x / B) * B + B / 2.0 - 0.5);
                mix(d, sample(out, u, v), sample(in, u, v), plan.pixelate_m);
            }
            break;
        }
        }
    }
}

Plan make_plan(const Image& destination, const TransitionSpan& span, long long frame) {
    Plan plan;
    plan.kind = kind_of(span.kind);
    plan.W = destination.width;
    plan.H = destination.height;
    const double Wd = plan.W;
    const double Hd = plan.H;

    const long long length = span.end - span.start;
    // Spans shorter than two frames have no room for a ramp and count as finished. Otherwise the
    // first frame gives 0 and the last gives 1: a 10-frame span starting at 100 reaches 1 at frame
    // 109, as its end is exclusive.
    double t = 1;
    if (length >= 2) {
        t = std::clamp(static_cast<double>(frame - span.start) / static_cast<double>(length - 1), 0.0, 1.0);
    }
    const double p = eased(param_string(span.params, "easing", "linear"), t);
    plan.p = p;

    plan.strength = param_number(span.params, "strength", plan.kind == Kind::zoom ? 0.25 : 0.03);
    const std::string direction = param_string(span.params, "direction", "left");
    // A direction other than "up" and "down", known or not, counts as horizontal.
    plan.horizontal = direction != "up" && direction != "down";
    plan.sign = (direction == "right" || direction == "down") ? -1.0 : 1.0;

    const std::string colour = param_string(span.params, "color", "#000000");
    // Skips the leading character and reads hexadecimal digits, so "#FF8000" gives 255, 128 and 0.
    // The size test keeps the pointer within the string.
    const unsigned long value = colour.size() > 1 ? std::strtoul(colour.c_str() + 1, nullptr, 16) : 0;
    plan.fade_r = static_cast<double>((value >> 16) & 255);
    plan.fade_g = static_cast<double>((value >> 8) & 255);
    plan.fade_b = static_cast<double>(value & 255);

    const double k = plan.strength;
    // The outgoing picture grows from 1 to 1 + k while the incoming one settles from 1 + k to 1;
    // with k = 0.25 both are at 1.125 when p is 0.5.
    plan.zoom_out = 1 + k * p;
    plan.zoom_in = 1 + k * (1 - p);

    // The outgoing picture turns from 0 to 90 degrees, and the incoming one from -90 to 0, so it
    // arrives upright and at full size.
    const double r_out = p * kPi / 2;
    const double r_in = -(1 - p) * kPi / 2;
    plan.spin_out_cos = std::cos(r_out);
    plan.spin_out_sin = std::sin(r_out);
    plan.spin_out_scale = 1 - 0.5 * p;
    plan.spin_in_cos = std::cos(r_in);
    plan.spin_in_sin = std::sin(r_in);
    plan.spin_in_scale = 0.5 + 0.5 * p;

    const double dm = plan.horizontal ? Wd : Hd;
    plan.slide_out = p * plan.sign * dm;
    plan.slide_in = (1 - p) * plan.sign * dm;

    plan.n = static_cast<std::int32_t>(frame - span.start);
    plan.glitch_scale = 4 * p * (1 - p) * k;

    // Blocks are largest halfway and shrink to single pixels at both ends: a 1920 by 1080 picture
    // has blocks of 90 at p = 0.5.
    const double block = std::round((1 - std::abs(2 * p - 1)) * std::min(Wd, Hd) / 12);
    plan.block = std::max(1, static_cast<int>(block));
    // The pictures are exchanged only between p = 0.4 and 0.6, while the blocks are near their
    // largest; p = 0.5 gives an even mix.
    plan.pixelate_m = std::clamp((p - 0.4) / 0.2, 0.0, 1.0);

    // The square root is the distance from the centre to a corner, so at p = 1 the circle passes
    // every pixel centre by more than a pixel.
    plan.iris_reach = p * (std::sqrt(Wd * Wd / 4 + Hd * Hd / 4) + 1);
    return plan;
}

}  // namespace

void blend_transition(Image& destination, Image const& outgoing, Image const& incoming, TransitionSpan const& span,
                      long long frame) {
    if (destination.width <= 0 || destination.height <= 0) return;
    const Plan plan = make_plan(destination, span, frame);

    // The lambda refers to the plan and pictures of this call, so all rows have to be finished
    // before it returns.
    parallel_rows(0, destination.height,
                  [&](int y0, int y1) { blend_rows(destination, outgoing, incoming, plan, y0, y1); });
}

}  // namespace vantrel
