// The grade and look transforms against a plain, step-by-step implementation of the same formulas
// (every operation in the order the transform defines it, every step always evaluated), compared
// bit for bit over many random looks and colours, including neutral values of every control,
// negative zeros, LUTs, filters, bypass, and colours outside 0 to 1.

#include "color/color_look.h"
#include "color/lut_interp.h"

#include "color_test_util.h"
#include "core/image.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;
using Rgb = std::array<double, 3>;

// The 1D table: each channel to its position among the entries, clamped, then linear between two.
Rgb reference_curve(const CubeLut& lut, Rgb in) {
    const int m = lut.size_1d;
    for (int c = 0; c < 3; ++c) {
        double t = (in[c] - lut.domain_1d_min[c]) / (lut.domain_1d_max[c] - lut.domain_1d_min[c]);
        // Written as a negated comparison so that NaN, which fails every comparison, becomes 0
        // along with negatives; the floor and int conversion below then have a defined input.
        if (!(t > 0.0)) t = 0.0;
        if (t > 1.0) t = 1.0;
        t *= m - 1;
        int i = static_cast<int>(std::floor(t));
        // At the top of the domain t is m - 1, the last entry, which has no right neighbour.
        // Stepping back one cell keeps i + 1 in range and gives that entry full weight: with 64
        // entries t = 63 becomes i = 62, f = 1.
        if (i > m - 2) i = m - 2;
        const double f = t - i;
        // The two-product form is part of the contract: a + (b - a) * f can round differently in
        // the last bit, and the tests compare bits.
        in[c] = lut.values_1d[3 * i + c] * (1.0 - f) + lut.values_1d[3 * (i + 1) + c] * f;
    }
    return in;
}

// Trilinear sample of a table: domain to grid position, clamped; red, then green, then blue.
// A 1D table comes first.
Rgb reference_sample(const CubeLut& lut, Rgb in) {
    if (lut.size_1d > 0) {
        in = reference_curve(lut, in);
        // Without a cube the curve's output is the result; with one, it goes on through the cube's
        // own domain below.
        if (lut.size == 0) return in;
    }
    const int n = lut.size;
    int index[3];
    double fraction[3];
    for (int c = 0; c < 3; ++c) {
        double t = (in[c] - lut.domain_min[c]) / (lut.domain_max[c] - lut.domain_min[c]);
        if (!(t > 0.0)) t = 0.0;
        if (t > 1.0) t = 1.0;
        t *= n - 1;
        index[c] = static_cast<int>(std::floor(t));
        if (index[c] > n - 2) index[c] = n - 2;
        fraction[c] = t - index[c];
    }
    auto at = [&](int dr, int dg, int db, int c) -> double {
        // Entries are RGB triples with red varying fastest, then green, then blue. For n = 17, the
        // corner at red 1, green 2, blue 3 is entry (3 * 17 + 2) * 17 + 1 = 902.
        const std::size_t i = (static_cast<std::size_t>(index[2] + db) * n + (index[1] + dg)) * n + (index[0] + dr);
        return lut.values[3 * i + c];
    };
    auto lerp = [](double a, double b, double f) { return a * (1.0 - f) + b * f; };
    Rgb out;
    for (int c = 0; c < 3; ++c) {
        // The two digits are the green and blue steps of an edge that runs along red, so c10 is
        // one step up in green. Four red edges reduce to two along green, then to one value along
        // blue.
        const double c00 = lerp(at(0, 0, 0, c), at(1, 0, 0, c), fraction[0]);
        const double c10 = lerp(at(0, 1, 0, c), at(1, 1, 0, c), fraction[0]);
        const double c01 = lerp(at(0, 0, 1, c), at(1, 0, 1, c), fraction[0]);
        const double c11 = lerp(at(0, 1, 1, c), at(1, 1, 1, c), fraction[0]);
        out[c] = lerp(lerp(c00, c10, fraction[1]), lerp(c01, c11, fraction[1]), fraction[2]);
    }
    return out;
}

// Luma through tone, with every control applied whatever its value.
Rgb reference_controls(const ColorGrade& k, const Rgb& in) {
    double r = in[0], g = in[1], b = in[2];
    // Rec. 709 luma weights, which sum to 1. Saturation below scales each channel's distance from
    // y, so 0 gives grey and 1 leaves the channel as it was, apart from rounding.
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    double c1[3];
    for (int c = 0; c < 3; ++c) {
        // Saturation, exposure, contrast about 0.5 and brightness, in that order. With y = 0.5, a
        // channel at 0.6, saturation 2, gain 1, contrast 2 and brightness 0.1: 0.7, then 0.2 * 2 +
        // 0.5 + 0.1 = 1.0.
        const double v =
            ((y + k.saturation() * (in[c] - y)) * k.exposure_gain() - 0.5) * k.contrast() + 0.5 + k.brightness();
        // Turns negatives, NaN and -0.0 into 0.0. There is no upper limit, so values above 1 carry
        // on into the later steps.
        c1[c] = v > 0.0 ? v : 0.0;
    }
    r = c1[0], g = c1[1], b = c1[2];
    // Temperature moves red and blue in opposite directions; tint lowers green by twice what it
    // adds to red and blue. Channels may go negative here and stay so until the tone floor at the
    // end.
    r += 0.12 * k.temperature() + 0.06 * k.tint();
    g -= 0.12 * k.tint();
    b += 0.06 * k.tint() - 0.12 * k.temperature();
    // Taking a colour apart and rebuilding it need not return the same bits, so hue 0 must leave
    // the channels alone. -0.0 compares equal to 0.0 and is skipped too.
    if (k.hue() != 0.0) {
        const double mx = std::fmax(r, std::fmax(g, b));
        const double mn = std::fmin(r, std::fmin(g, b));
        const double chroma = mx - mn;
        // A grey has no hue, and the divisions below need a chroma above zero. Three infinite
        // channels give a NaN chroma, which fails this test as well.
        if (chroma > 1e-12) {
            double h;
            // h counts sixths of the hue circle: red at 0, green at 2, blue at 4. On a tie red
            // wins over green and green over blue, and this order has to stay for the bits to
            // match.
            if (mx == r) {
                h = (g - b) / chroma;
            } else if (mx == g) {
                h = (b - r) / chroma + 2.0;
            } else {
                h = (r - g) / chroma + 4.0;
            }
            // std::fmod keeps the sign of its first argument, so one reduction can leave a
            // negative value; adding 6 and reducing again brings it into 0 to 6. Hue -90 with h =
            // 0.5 gives -1, then 5.
            const double e = std::fmod(std::fmod(k.hue() / 60.0 + h, 6.0) + 6.0, 6.0);
            // Offset of the middle channel above the minimum, rising in even sectors and falling
            // in odd ones. If red alone is infinite, hue 120 gives e = 2 and x = infinity * 0,
            // which is NaN.
            const double x = chroma * (1.0 - std::fabs(std::fmod(e, 2.0) - 1.0));
            const Rgb offsets = e < 1 ? Rgb{chroma, x, 0.0}
                                : e < 2 ? Rgb{x, chroma, 0.0}
                                : e < 3 ? Rgb{0.0, chroma, x}
                                : e < 4 ? Rgb{0.0, x, chroma}
                                : e < 5 ? Rgb{x, 0.0, chroma}
                                        : Rgb{chroma, 0.0, x};
            r = mn + offsets[0];
            g = mn + offsets[1];
            b = mn + offsets[2];
        }
    }
    // Luma is measured again because the colour steps changed it. It is clamped to 0 to 1 for the
    // tone weights, with NaN taken as 0, while the channels themselves stay unclamped.
    double yt = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    yt = !(yt > 0.0) ? 0.0 : yt > 1.0 ? 1.0 : yt;
    // One offset serves all three channels. Highlights weigh by the square of yt and shadows by
    // the square of 1 - yt: at yt = 1 highlights 1 adds 0.35 and shadows add nothing; at yt = 0.5
    // each weight is 0.25, so either control at 1 adds 0.0875.
    const double offset =
        (k.highlights() * yt * yt + k.shadows() * (1.0 - yt) * (1.0 - yt)) * 0.35 + k.lift() * 0.15;
    Rgb out{r, g, b};
    for (double& c : out) {
        double v = c + offset;
        // The floor has to come before the power, since std::pow of a negative base with a
        // fractional exponent is NaN. It also clears a NaN left by the hue step.
        v = v > 0.0 ? v : 0.0;
        if (k.inverse_gamma() != 1.0) v = std::pow(v, k.inverse_gamma());
        c = v * k.gain();
    }
    return out;
}

Rgb reference_grade(const ColorGrade& k, const Rgb& in) {
    const bool neutral = k.brightness() == 0 && k.contrast() == 1 && k.saturation() == 1 && k.temperature() == 0 &&
                         k.tint() == 0 && k.hue() == 0 && k.exposure_gain() == 1 && k.highlights() == 0 &&
                         k.shadows() == 0 && k.lift() == 0 && k.inverse_gamma() == 1 && k.gain() == 1;
    const bool lut = k.lut() && k.lut_strength() > 0.0;
    if (neutral && !lut) return in;
    if (!lut) return reference_controls(k, in);
    const Rgb base = neutral ? in : reference_controls(k, in);
    Rgb clamped;
    // The table lookup sees a clamped copy while base keeps its full range. NaN fails both
    // comparisons and passes through here; the sampler then places it at 0.
    for (int c = 0; c < 3; ++c) clamped[c] = base[c] < 0.0 ? 0.0 : base[c] > 1.0 ? 1.0 : base[c];
    const Rgb mapped = reference_sample(*k.lut(), clamped);
    Rgb out;
    // Mixing from the unclamped base keeps part of what lies outside 0 to 1: base 1.4, mapped 1.0
    // and strength 0.5 give 1.2. Strength 1 runs through the same arithmetic, so its rounding is
    // part of the expected result.
    for (int c = 0; c < 3; ++c) out[c] = base[c] + (mapped[c] - base[c]) * k.lut_strength();
    return out;
}

// The filter is a second complete grade that works on the output of the first and is then mixed in
// by its strength, so the two can't be swapped or merged.
Rgb reference_look(const ColorLook& look, const Rgb& in) {
    if (look.bypass()) return in;
    const Rgb c1 = reference_grade(look.grade(), in);
    // Returning early differs from mixing at strength 0: with an infinite c1 the difference c2 -
    // c1 is infinite or NaN, and times 0 that is NaN.
    if (look.filter_strength() == 0.0 || look.filter_grade().is_identity()) return c1;
    const Rgb c2 = reference_grade(look.filter_grade(), c1);
    Rgb out;
    for (int c = 0; c < 3; ++c) out[c] = c1[c] + (c2[c] - c1[c]) * look.filter_strength();
    return out;
}

// Bytes are compared because == would call 0.0 and -0.0 equal and a NaN unequal to itself. Two
// NaNs match here if their sign and payload bits agree.
bool same_bits(const Rgb& a, const Rgb& b) { return std::memcmp(a.data(), b.data(), sizeof(Rgb)) == 0; }

std::string describe(const Rgb& c) {
    char text[160];
    // Hexadecimal floats show every bit, so two values that differ in the last place print
    // differently.
    std::snprintf(text, sizeof text, "(%a, %a, %a)", c[0], c[1], c[2]);
    return text;
}

// Ranges are in the units of the JSON keys, not of the ColorGrade getters: exposure is neutral at
// 0 here, while exposure_gain() is neutral at 1.
struct ControlRange {
    const char* key;
    double low, high, neutral;
};
constexpr ControlRange kRanges[12] = {
    {"brightness", -1, 1, 0}, {"contrast", 0, 4, 1},    {"saturation", 0, 4, 1}, {"temperature", -1, 1, 0},
    {"tint", -1, 1, 0},       {"hue", -180, 180, 0},    {"exposure", -8, 8, 0},  {"highlights", -1, 1, 0},
    {"shadows", -1, 1, 0},    {"lift", -1, 1, 0},       {"gamma", 0.1, 4, 1},    {"gain", 0, 4, 1},
};

// A random grade object: each control absent, neutral (also as -0), an end of its range, a
// round value, or any value in range; sometimes a LUT at some strength.
json random_grade(std::mt19937& rng, bool all_keys, const std::vector<std::string>& luts) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    json grade = json::object();
    for (const ControlRange& c : kRanges) {
        const double pick = unit(rng);
        double v;
        // The shares are 35% absent or neutral, 10% neutral or -0.0, 10% an end of the range, 10%
        // rounded and 35% anywhere. With all_keys, as used for filter colours, the first share
        // writes the neutral value so that no key is left out.
        if (pick < 0.35) {
            if (!all_keys) continue;  // absent: the default
            v = c.neutral;
        } else if (pick < 0.45) {
            v = c.neutral == 0 ? -0.0 : c.neutral;
        } else if (pick < 0.55) {
            v = unit(rng) < 0.5 ? c.low : c.high;
        } else if (pick < 0.65) {
            // Rounding can fall below the range: a gamma draw of 0.3 rounds to 0 and is lifted
            // back to the low end, 0.1.
            v = std::max(c.low, std::round(c.low + (c.high - c.low) * unit(rng)));
        } else {
            v = c.low + (c.high - c.low) * unit(rng);
        }
        grade[c.key] = v;
    }
    if (!luts.empty() && unit(rng) < 0.3) {
        grade["lut"] = luts[rng() % luts.size()];
        // The last 20% writes no strength, which leaves the default to the grade.
        const double pick = unit(rng);
        if (pick < 0.2) {
            grade["lutStrength"] = 0.0;
        } else if (pick < 0.4) {
            grade["lutStrength"] = 1.0;
        } else if (pick < 0.8) {
            grade["lutStrength"] = unit(rng);
        }
    }
    return grade;
}

// A 1D table of 64 entries over -0.1 to 1.2, alone or as the shaper of a 9-point cube over 0 to 1.1.
std::string curve_text(bool with_cube) {
    std::string text = "LUT_1D_SIZE 64\nLUT_1D_INPUT_RANGE -0.1 1.2\n";
    char line[96];
    for (int i = 0; i < 64; ++i) {
        const double x = i / 63.0;
        // Each channel has its own curve, so mixed-up channels would show. Blue runs from -0.05 to
        // 1.05, which also sends values below the cube's domain when this is the shaper.
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", std::sqrt(x), x * x, 1.1 * x - 0.05);
        text += line;
    }
    if (with_cube) {
        test::CubeTextOptions options;
        options.write_domain = false;
        text += test::cube_text(9, test::warm_curve, options) + "LUT_3D_INPUT_RANGE 0 1.1\n";
    }
    return text;
}

// Colours inside 0 to 1, their ends, negative zeros, values outside the range, extremes.
std::vector<Rgb> test_colours(std::mt19937& rng) {
    const double inf = std::numeric_limits<double>::infinity();
    const double special[] = {0.0,   -0.0,    1.0,  0.5,    1.0 / 255, 254.0 / 255, -0.25, 1.75, 3.0,
                              -40.0, 1e-300, 1e300, -1e300, inf,       -inf,        std::nextafter(1.0, 2.0),
                              std::numeric_limits<double>::max(), std::nan("")};
    std::vector<Rgb> colours;
    for (double a : special) {
        colours.push_back({a, a, a});
        // Each special value stands alone in red, then alone in green, beside ordinary values, so
        // that different channels become the maximum in the hue step.
        for (double b : {0.0, 1.0, 0.3}) colours.push_back({a, b, 1.0 - b}), colours.push_back({b, a, 0.7});
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> wide(-0.5, 1.5);
    for (int i = 0; i < 600; ++i) colours.push_back({unit(rng), unit(rng), unit(rng)});
    for (int i = 0; i < 150; ++i) colours.push_back({wide(rng), wide(rng), wide(rng)});
    for (int v = 0; v < 256; v += 5) colours.push_back({v / 255.0, (255 - v) / 255.0, (v * 7 % 256) / 255.0});
    return colours;
}

TEST(GradeReference, LooksMatchTheStepByStepFormulasBitForBit) {
    const std::vector<std::string> luts = {
        test::write_temp_file("ref_warm17.cube", test::cube_text(17, test::warm_curve)),
        test::write_temp_file("ref_wide5.cube",
                              test::cube_text(5, test::warm_curve,
                                              test::CubeTextOptions{"\n", {-0.1, 0.0, 0.2}, {1.2, 0.9, 1.0}, true})),
        test::write_temp_file("ref_curve.cube", curve_text(false)),
        test::write_temp_file("ref_shaper.cube", curve_text(true)),
    };
    // A fixed seed makes a failing look come back on the next run with the same standard library.
    std::mt19937 rng(20261220);
    const std::vector<Rgb> colours = test_colours(rng);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int looks = 0;
    int filtered = 0;
    int with_lut = 0;
    for (int i = 0; i < 1000; ++i) {
        const json grade = i == 0 ? json::object() : random_grade(rng, false, luts);
        json filter = json::object();
        if (unit(rng) < 0.4) {
            const double pick = unit(rng);
            const double strength = pick < 0.15 ? 0.0 : pick < 0.3 ? 1.0 : unit(rng);
            filter = {{"id", "f"}, {"name", "Filter"}, {"strength", strength}, {"color", random_grade(rng, true, luts)}};
        }
        const bool bypass = unit(rng) < 0.05;
        // Every other look runs the portable kernels that processors without AVX2 use.
        detail::set_wide_kernels(i % 2 == 0);
        const ColorLook look(grade, filter, bypass);
        // The switch is back on before apply() runs, so the kernels under test have to be chosen
        // while the look is constructed. Moving this line above the constructor would leave the
        // portable ones untested.
        detail::set_wide_kernels(true);
        ++looks;
        filtered += look.filter_strength() != 0.0 && !look.filter_grade().is_identity();
        with_lut += look.grade().lut() != nullptr;
        for (const Rgb& in : colours) {
            const Rgb expected = reference_look(look, in);
            const Rgb got = look.apply(in);
            ASSERT_TRUE(same_bits(got, expected))
                << "look " << grade.dump() << " filter " << filter.dump() << " bypass " << bypass << "\n in "
                << describe(in) << "\n got " << describe(got) << "\n expected " << describe(expected);
            // Bypass or a filter strength of 0 hides a grade from the look's result, so both
            // grades are also compared directly.
            const Rgb grade_only = look.grade().apply(in);
            ASSERT_TRUE(same_bits(grade_only, reference_grade(look.grade(), in))) << grade.dump() << describe(in);
            if (!filter.empty()) {
                const Rgb f = look.filter_grade().apply(in);
                ASSERT_TRUE(same_bits(f, reference_grade(look.filter_grade(), in))) << filter.dump() << describe(in);
            }
        }
    }
    // The random looks did reach the filter and LUT branches.
    EXPECT_GT(filtered, 200);
    // About 0.4 * 0.85 * 1000 = 340 looks are expected to have an active filter and about 300 a
    // LUT, so 200 leaves room for chance.
    EXPECT_GT(with_lut, 200);
}

TEST(GradeReference, EachSingleControlAtNeutralEdgeAndNegativeZero) {
    // One control at a time, so a step that is wrongly skipped or wrongly kept shows by itself.
    std::mt19937 rng(5);
    const std::vector<Rgb> colours = test_colours(rng);
    for (const ControlRange& c : kRanges) {
        // The last value is the smallest step above neutral: a shortcut that tests for neutral
        // with a tolerance would fail on it.
        std::vector<double> values = {c.neutral, c.low, c.high, c.low + (c.high - c.low) * 0.37,
                                      std::nextafter(c.neutral, c.high)};
        if (c.neutral == 0) values.push_back(-0.0);
        for (double v : values) {
            // Hue 120 turns an overflowed (infinite) channel into NaN, which the tone floor removes.
            for (const json& rest : {json::object(), json{{"lift", 0.1}}, json{{"hue", 40}}, json{{"hue", 120}},
                                     json{{"temperature", -0.3}}, json{{"shadows", -0.5}}}) {
                json grade = rest;
                // Replaces the value from rest when both use the same key, so hue on top of hue 40
                // tests v alone.
                grade[c.key] = v;
                for (bool wide : {true, false}) {
                    detail::set_wide_kernels(wide);
                    const ColorLook look(grade, json::object(), false);
                    detail::set_wide_kernels(true);
                    for (const Rgb& in : colours) {
                        const Rgb got = look.apply(in);
                        ASSERT_TRUE(same_bits(got, reference_look(look, in)))
                            << grade.dump() << " wide " << wide << " in " << describe(in) << " got " << describe(got);
                    }
                }
            }
        }
    }
}

TEST(GradeReference, UnitDomainAxisEqualsTheGeneralOne) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> wide(-0.5, 1.5);
    std::vector<double> xs = {0.0, -0.0, 1.0, 0.5, 1e-300, -1e-300, std::nextafter(1.0, 0.0), 2.0, -1.0,
                              std::numeric_limits<double>::infinity(), std::nan("")};
    for (int i = 0; i < 20000; ++i) xs.push_back(wide(rng));
    for (int size : {2, 17, 33, 64}) {
        // For x = -0.0, x - low is -0.0 with a low end of 0.0 but 0.0 with -0.0. Both must lead to
        // the same cell and the same fraction bits as the unit form.
        for (double low : {0.0, -0.0}) {
            for (double x : xs) {
                const detail::LutAxis a = detail::lut_axis_unit(x, size);
                const detail::LutAxis b = detail::lut_axis(x, low, 1.0, size);
                ASSERT_EQ(a.index, b.index) << x;
                ASSERT_EQ(std::memcmp(&a.fraction, &b.fraction, sizeof(double)), 0) << x;
            }
        }
    }
}

TEST(GradeReference, GradeImageMatchesTheFormulasRounded) {
    const std::vector<std::string> luts = {test::write_temp_file("ref_img9.cube", test::cube_text(9, test::warm_curve)),
                                           test::write_temp_file("ref_img_curve.cube", curve_text(false)),
                                           test::write_temp_file("ref_img_shaper.cube", curve_text(true))};
    std::mt19937 rng(99);
    Image original(48, 120);  // enough rows for several worker threads
    for (auto& byte : original.pixels) byte = static_cast<std::uint8_t>(rng() & 0xFF);
    for (int i = 0; i < 40; ++i) {
        json filter = json::object();
        const std::vector<std::string> lut = {luts[i % luts.size()]};
        if (i % 3 == 0) filter = {{"id", "f"}, {"name", "F"}, {"strength", 0.6}, {"color", random_grade(rng, true, lut)}};
        const ColorLook look(random_grade(rng, false, lut), filter, false);
        Image image = original;
        grade_image(image, look);
        for (std::size_t p = 0; p < image.pixels.size(); p += 4) {
            const std::uint8_t* in = &original.pixels[p];
            const Rgb out = reference_look(look, {in[0] / 255.0, in[1] / 255.0, in[2] / 255.0});
            for (int c = 0; c < 3; ++c) {
                const double scaled = std::round(out[c] * 255.0);
                // NaN fails the comparison and becomes 0. Both limits are tested before the
                // conversion, because converting an infinite or too large double to int is
                // undefined.
                const int expected = !(scaled > 0) ? 0 : scaled > 255 ? 255 : static_cast<int>(scaled);
                ASSERT_EQ(image.pixels[p + c], expected) << "look " << i << " pixel " << p / 4 << " channel " << c;
            }
            // Alpha takes no part in grading and must come through unchanged.
            ASSERT_EQ(image.pixels[p + 3], in[3]);
        }
    }
}

}  // namespace
}  // namespace vantrel
