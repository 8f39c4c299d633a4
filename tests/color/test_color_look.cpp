/*
 * Checks colour grading at three levels: a single colour through ColorGrade, a grade plus filter
 * through ColorLook, and whole RGBA pictures through grade_image. The error tests build an object
 * from JSON and compare the exception text, so both the wording and the order of the checks are
 * pinned. The picture tests take the per-pixel ColorLook::apply as the expected result, and
 * FFmpeg's lut3d as a second opinion for tables. LUT files are written once to a temporary place
 * and shared between tests. The last test merges draft edits into a look and expects the merged
 * look to be validated afterwards.
 */
#include "color/color_look.h"
#include "color/grade_math.h"
#include "color/lut_interp.h"

#include "color_test_util.h"
#include "core/errors.h"
#include "core/image.h"
#include "lut3d_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace vantrel {
namespace {

using nlohmann::json;
using Rgb = std::array<double, 3>;

// An empty object means "no settings": a neutral grade, or no filter at all. An empty array is not
// a substitute, since both the grade and the filter refuse it.
const json kEmpty = json::object();

// Every failure text comes from what(): ours and the JSON library's alike.
template <typename F>
std::string error_of(F&& f) {
    // Success comes back as "(ok)" instead of an empty string, so accepted and refused inputs can
    // sit in the same case table and be compared in one way.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(ok)";
}

// The grade is built and dropped, so only errors raised by the constructor are seen; nothing is
// applied to a colour.
std::string grade_error(const json& grade) {
    return error_of([&] { ColorGrade g(grade); });
}
std::string look_error(const json& color, const json& filter, bool bypass = false) {
    return error_of([&] { ColorLook l(color, filter, bypass); });
}

// A complete filter grade: all twelve controls, neutral unless overridden.
json full_filter_color(const json& overrides = kEmpty) {
    // A filter has to carry the full set of controls, while a plain grade may leave some out.
    // Gamma, gain, contrast and saturation are neutral at 1, the rest at 0.
    json c = {{"brightness", 0}, {"contrast", 1}, {"saturation", 1}, {"temperature", 0}, {"tint", 0}, {"hue", 0},
              {"exposure", 0},   {"highlights", 0}, {"shadows", 0},   {"lift", 0},        {"gamma", 1}, {"gain", 1}};
    // update replaces the value of a key that exists and keeps the others, so overriding {"gain",
    // 2} still leaves twelve controls.
    c.update(overrides);
    return c;
}

// The strength is a double here, so tests that need a missing or textual strength edit the
// returned object instead.
json filter_of(const json& color, double strength) {
    return {{"id", "f1"}, {"name", "Warm film"}, {"strength", strength}, {"color", color}};
}

// Writes the table on the first call for a name and returns the same path afterwards. The name
// alone is the key: a second call with another size or function gets the first file back, so give
// each distinct table its own name.
std::string lut_path(const std::string& name, int size, const test::CubeFunction& f) {
    static std::map<std::string, std::string> made;
    auto it = made.find(name);
    if (it == made.end()) it = made.emplace(name, test::write_temp_file(name, test::cube_text(size, f))).first;
    return it->second;
}
std::string warm_lut() { return lut_path("warm33.cube", 33, test::warm_curve); }
// With the same colour at every grid point, interpolation returns that colour for any input, so
// expected results can be worked out by hand.
std::string constant_lut() {
    return lut_path("constant2.cube", 2, [](double, double, double) -> Rgb { return {0.2, 0.4, 0.6}; });
}

std::uint8_t reference_byte(double v) {
    const double scaled = std::round(v * 255.0);
    return static_cast<std::uint8_t>(scaled < 0 ? 0 : scaled > 255 ? 255 : scaled);
}

// The same seed gives the same picture, as the output of std::mt19937 is fixed by the standard.
// Needs w of at least 2, since the ramp divides by w - 1, and h of at least 2, since rows 0 and 1
// are overwritten. Copying two rows in one go further down relies on rows lying next to each other
// in memory.
Image random_image(int w, int h, unsigned seed) {
    Image image(w, h);
    std::mt19937 rng(seed);
    for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(rng() & 0xFF);
    // A grey ramp from 0 to 255 in the first row, and colours in the table's top cell.
    for (int x = 0; x < w; ++x) {
        // For w = 64 the integer division gives 0, 4, 8 and so on up to exactly 255 at x = 63, so
        // both ends of the range are present. Alpha keeps its random value.
        std::uint8_t* p = image.at(x, 0);
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x * 255 / (w - 1));
        std::uint8_t* q = image.at(x, 1);
        // Red stays at 248 or more. In a table of 33 points 248 lies at 248 / 255 * 32 = 31.12,
        // inside the last cell, and 255 lies on point 32 itself, which has no next point to
        // interpolate towards.
        q[0] = static_cast<std::uint8_t>(255 - x % 8);
        q[1] = static_cast<std::uint8_t>(255 - x % 5);
        q[2] = static_cast<std::uint8_t>(255 - x % 3);
    }
    // Repeated colours: later rows copy the first ones.
    for (int y = 2; y + 2 < h; y += 9) std::copy_n(image.row(y % 2), 2 * 4 * w, image.row(y));
    return image;
}

// Rows with two faults fix which check runs first; reordering the checks in the constructor
// changes the message and fails here.
TEST(ColorGrade, ValidationMessagesInOrder) {
    const std::string lut = warm_lut();
    // This file must not exist: it stands for a path that is well formed but cannot be opened.
    const std::string missing = test::color_temp_dir() + "/missing.cube";
    struct Case {
        json grade;
        std::string message;
    };
    // The order pinned here is: type of the grade, strength without a LUT, path, opening the file,
    // LUT strength, then the controls. A missing file with strength "x" reports the file, and
    // strength 1.5 with brightness 9 reports the strength. A LUT strength of the wrong type gets
    // our own message, but a control of the wrong type lets the JSON library's text through. The
    // accepted row near the end shows that range ends such as gamma 0.1 and hue -180 are included
    // and that unknown keys are ignored.
    const std::vector<Case> cases = {
        {json::array(), "invalid color correction"},
        {nullptr, "invalid color correction"},
        {"warm", "invalid color correction"},
        {{{"lutStrength", 0.5}, {"brightness", 9}}, "LUT strength without a LUT"},
        {{{"lut", 5}}, "invalid LUT path"},
        {{{"lut", ""}}, "invalid LUT path"},
        {{{"lut", std::string(1025, 'a')}}, "invalid LUT path"},
        {{{"lut", missing}, {"lutStrength", "x"}}, "LUT file could not be opened: " + missing},
        {{{"lut", lut}, {"lutStrength", "0.5"}}, "invalid LUT strength"},
        {{{"lut", lut}, {"lutStrength", 1.5}, {"brightness", 9}}, "invalid LUT strength"},
        {{{"lut", lut}, {"lutStrength", -0.01}}, "invalid LUT strength"},
        {{{"lut", lut}, {"lutStrength", nullptr}}, "invalid LUT strength"},
        {{{"brightness", 1.01}}, "invalid color brightness"},
        {{{"gain", 5}, {"brightness", 2}}, "invalid color brightness"},  // read in control order
        {{{"contrast", -0.1}}, "invalid color contrast"},
        {{{"saturation", 4.5}}, "invalid color saturation"},
        {{{"temperature", -2}}, "invalid color temperature"},
        {{{"tint", 1.5}}, "invalid color tint"},
        {{{"hue", 180.5}}, "invalid color hue"},
        {{{"exposure", 8.001}}, "invalid color exposure"},
        {{{"highlights", 2}}, "invalid color highlights"},
        {{{"shadows", -1.5}}, "invalid color shadows"},
        {{{"lift", 3}}, "invalid color lift"},
        {{{"gamma", 0.09}}, "invalid color gamma"},
        {{{"gain", 4.01}}, "invalid color gain"},
        {{{"contrast", "1"}}, "[json.exception.type_error.302] type must be number, but is string"},
        {{{"hue", nullptr}}, "[json.exception.type_error.302] type must be number, but is null"},
        {{{"tint", true}}, "[json.exception.type_error.302] type must be number, but is boolean"},
        {{{"brightness", "x"}, {"contrast", 9}}, "[json.exception.type_error.302] type must be number, but is string"},
        {{{"gamma", 0.1}, {"exposure", -8}, {"hue", -180}, {"gain", 4}, {"unknown", "ignored"}}, "(ok)"},
        {{{"lut", lut}, {"lutStrength", 0}}, "(ok)"},
    };
    // EXPECT rather than ASSERT, so one wrong message does not hide the rest; the dumped JSON
    // tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(grade_error(c.grade), c.message) << c.grade.dump();
}

TEST(ColorGrade, StoredValuesAndIdentity) {
    EXPECT_TRUE(ColorGrade().is_identity());
    EXPECT_TRUE(ColorGrade(kEmpty).is_identity());
    // The derived values are compared exactly: 1 / 0.1 is 10.0 in double arithmetic, and two stops
    // down is 2^-2 = 0.25.
    const ColorGrade g(json{{"gamma", 0.1}, {"exposure", -2}});
    EXPECT_EQ(g.inverse_gamma(), 10.0);
    EXPECT_EQ(g.exposure_gain(), 0.25);
    EXPECT_FALSE(g.is_identity());

    // A LUT at strength 0 is loaded and validated but the grade stays identity: a table that maps
    // everything to one colour would otherwise show.
    const ColorGrade off(json{{"lut", constant_lut()}, {"lutStrength", 0}});
    // The table is present although it has no effect, which shows that strength 0 does not skip
    // loading. ASSERT stops the test if it is absent.
    ASSERT_TRUE(off.lut());
    EXPECT_TRUE(off.is_identity());
    EXPECT_EQ(off.apply({0.9, 0.1, 0.5}), (Rgb{0.9, 0.1, 0.5}));

    // Copies share the table.
    const ColorGrade on(json{{"lut", constant_lut()}});
    const ColorGrade copy = on;
    // Comparing the raw pointers shows one table behind both grades, where equal contents alone
    // would also allow a second copy.
    EXPECT_EQ(copy.lut().get(), on.lut().get());
    EXPECT_FALSE(on.is_identity());
}

TEST(ColorGrade, SingleControls) {
    struct Case {
        json grade;
        Rgb in;
        Rgb out;
    };
    // Rows can be checked by hand. Contrast 2 pivots on 0.5: 0.75 is 0.25 above it, doubled to
    // 0.5, giving 1.0. Hue 90 turns the blue at 240 degrees to 330, halfway from magenta to red,
    // so blue ends at 0.2 + 0.6 * 0.5 = 0.5. Gamma 2 raises to 1/2, so 0.25 becomes 0.5. Results
    // are floored at 0 but not capped at 1: gain 2 takes 0.75 to 1.5.
    const std::vector<Case> cases = {
        {{{"brightness", 0.25}}, {0.5, 0.5, 0.5}, {0.75, 0.75, 0.75}},
        {{{"brightness", -1}}, {0.5, 0.2, 0.9}, {0, 0, 0}},
        {{{"contrast", 2}}, {0.75, 0.5, 0.25}, {1.0, 0.5, 0.0}},
        {{{"saturation", 0}}, {1, 0, 0}, {0.2126, 0.2126, 0.2126}},
        {{{"exposure", 1}}, {0.25, 0.125, 0}, {0.5, 0.25, 0}},
        {{{"temperature", 1}}, {0.5, 0.5, 0.5}, {0.62, 0.5, 0.38}},
        {{{"tint", 1}}, {0.5, 0.5, 0.5}, {0.56, 0.38, 0.56}},
        // Temperature pushes blue below 0; the tone step floors it again.
        {{{"temperature", 1}}, {0, 0, 0}, {0.12, 0, 0}},
        {{{"hue", 180}}, {1, 0, 0}, {0, 1, 1}},
        {{{"hue", 120}}, {1, 0, 0}, {0, 1, 0}},
        {{{"hue", -120}}, {1, 0, 0}, {0, 0, 1}},
        {{{"hue", 60}}, {1, 0, 0}, {1, 1, 0}},
        {{{"hue", 90}}, {0.2, 0.2, 0.8}, {0.8, 0.2, 0.5}},
        {{{"hue", 77}}, {0.4, 0.4, 0.4}, {0.4, 0.4, 0.4}},
        {{{"highlights", 1}}, {1, 1, 1}, {1.35, 1.35, 1.35}},
        {{{"shadows", 1}}, {0, 0, 0}, {0.35, 0.35, 0.35}},
        {{{"shadows", -1}, {"highlights", 1}}, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}},
        {{{"lift", 1}}, {0.5, 0.5, 0.5}, {0.65, 0.65, 0.65}},
        {{{"gamma", 2}}, {0.25, 1, 0}, {0.5, 1, 0}},
        {{{"gain", 2}}, {0.25, 0.75, 0}, {0.5, 1.5, 0}},
    };
    for (const Case& c : cases) {
        const Rgb out = ColorGrade(c.grade).apply(c.in);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.out[k], 1e-12) << c.grade.dump() << " channel " << k;
    }
}

// With no control at its neutral value, the result depends on the order of the steps as well as on
// each formula, which the single-control rows cannot show.
TEST(ColorGrade, AllTwelveControlsMatchReferenceValues) {
    // Expected values from an independent implementation of the same formulas.
    const ColorGrade g(json{{"brightness", 0.05}, {"contrast", 1.1}, {"saturation", 1.3}, {"temperature", 0.2},
                            {"tint", -0.1}, {"hue", 35}, {"exposure", 0.25}, {"highlights", -0.3},
                            {"shadows", 0.25}, {"lift", -0.1}, {"gamma", 1.4}, {"gain", 0.8}});
    // The tolerance of 1e-14 leaves room only for rounding in the last digits, so a change of
    // formula or of step order needs new reference values. The exact 0.0 in the first row is a
    // blue that ended on the floor.
    const std::vector<std::pair<Rgb, Rgb>> cases = {
        {{0.8, 0.3, 0.1}, {0.8589560879504847, 0.7832361987356995, 0.0}},
        {{0.2, 0.5, 0.9}, {0.3838021715917186, 0.24922881229225513, 0.9848434505367811}},
        {{0.5, 0.5, 0.5}, {0.5545427384258902, 0.5690236537762288, 0.5372312438492645}},
        {{0.0, 0.0, 0.0}, {0.11574987715938566, 0.14186101672320525, 0.08137691814388572}},
        {{1.0, 1.0, 1.0}, {0.902646181158484, 0.9145934461533965, 0.8884445788390208}},
    };
    for (const auto& [in, expected] : cases) {
        const Rgb out = g.apply(in);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], expected[k], 1e-14);
    }
}

TEST(ColorGrade, LutMixesAtStrengthFromTheUnclampedBase) {
    // Constant table (0.2, 0.4, 0.6): brightness 1 lifts white to a base of 2; the LUT is sampled
    // with the clamped base but mixed with the unclamped one.
    const ColorGrade g(json{{"lut", constant_lut()}, {"lutStrength", 0.5}, {"brightness", 1}});
    const Rgb out = g.apply({1, 1, 1});
    EXPECT_DOUBLE_EQ(out[0], 2.0 + (double(0.2f) - 2.0) * 0.5);  // table values are 32-bit floats
    EXPECT_DOUBLE_EQ(out[1], 2.0 + (double(0.4f) - 2.0) * 0.5);
    EXPECT_DOUBLE_EQ(out[2], 2.0 + (double(0.6f) - 2.0) * 0.5);
    // Without "lutStrength" the table applies in full, so the input colour drops out and the
    // stored floats come back exactly.
    const Rgb lut_only = ColorGrade(json{{"lut", constant_lut()}}).apply({0.9, 0.0, 0.3});
    EXPECT_EQ(lut_only, (Rgb{0.2f, 0.4f, 0.6f}));
}

// The hue code uses its own remainders for 6 and 2, and they must agree with std::fmod bit for
// bit, including the sign of zero.
TEST(ColorGrade, HueRemaindersEqualFmod) {
    std::vector<double> xs;
    // Adding 0.001 repeatedly gathers rounding error, so this sweep cannot be relied on to land on
    // whole numbers; the next loop adds those.
    for (double x = -20.0; x <= 20.0; x += 0.001) xs.push_back(x);
    // Remainders jump at multiples of 2 and 6, so each whole number is tested together with its
    // closest doubles: the number and three above it here, four below it in the second inner loop.
    for (int k = -13; k <= 13; ++k) {
        double v = k;
        for (int i = 0; i < 4; ++i) {
            xs.push_back(v);
            v = std::nextafter(v, 100.0);
        }
        v = k;
        // Steps before storing, so the whole number itself is not added twice.
        for (int i = 0; i < 4; ++i) xs.push_back(v = std::nextafter(v, -100.0));
    }
    // The loop above yields only +0.0 for k = 0, so negative zero needs its own entry.
    xs.push_back(-0.0);
    for (double x : xs) {
        const double a = detail::fmod6(x);
        const double b = detail::fmod2(x);
        // std::fmod keeps the sign of x, so -6 gives -0.0. That equals 0.0 under ==, hence the
        // separate look at the sign bit.
        ASSERT_EQ(std::signbit(a), std::signbit(std::fmod(x, 6.0))) << x;
        ASSERT_EQ(a, std::fmod(x, 6.0)) << x;
        ASSERT_EQ(std::signbit(b), std::signbit(std::fmod(x, 2.0))) << x;
        ASSERT_EQ(b, std::fmod(x, 2.0)) << x;
    }
}

TEST(ColorLook, ValidationMessagesInOrder) {
    const json full = full_filter_color();
    json no_id = filter_of(full, 0.5);
    no_id.erase("id");
    json long_name = filter_of(full, 0.5);
    long_name["name"] = std::string(321, 'n');
    json no_strength = filter_of(full, 0.5);
    no_strength.erase("strength");
    json incomplete = full;
    incomplete.erase("gain");
    // Two faults in one filter: an absent control and an empty id. The expected message shows that
    // completeness is checked before the id.
    json incomplete_bad_id = filter_of(incomplete, 0.5);
    incomplete_bad_id["id"] = "";
    struct Case {
        json color;
        json filter;
        bool bypass;
        std::string message;
    };
    // The order pinned here is: the grade, the type of the filter, the type of its colour, the
    // ranges of its controls, completeness, id and name, then strength. A filter lacking a control
    // reports that even with strength 7. A name of 320 characters passes and 321 fails. Bypass
    // turns the look off but does not excuse bad values, so a strength of -0.5 is still refused.
    const std::vector<Case> cases = {
        {{{"brightness", 3}}, json::array(), false, "invalid color brightness"},
        {{{"brightness", 3}}, kEmpty, true, "invalid color brightness"},  // bypass still validates
        {kEmpty, json::array(), false, "invalid visual filter"},
        {kEmpty, nullptr, true, "invalid visual filter"},
        {kEmpty, {{"id", "f"}}, false, "invalid filter color"},
        {kEmpty, {{"color", "warm"}, {"id", "f"}}, false, "invalid filter color"},
        {kEmpty, filter_of({{"brightness", 5}}, 0.5), false, "invalid color brightness"},
        {kEmpty, filter_of(incomplete_bad_id["color"], 7), false, "incomplete filter color"},
        {kEmpty, incomplete_bad_id, false, "incomplete filter color"},
        {kEmpty, no_id, false, "invalid visual filter name"},
        {kEmpty, long_name, false, "invalid visual filter name"},
        {kEmpty, [&] { json f = filter_of(full, 0.5); f["id"] = 5; return f; }(), false, "invalid visual filter name"},
        {kEmpty, no_strength, false, "[json.exception.out_of_range.403] key 'strength' not found"},
        {kEmpty, [&] { json f = filter_of(full, 0.5); f["strength"] = "1"; return f; }(), false,
         "[json.exception.type_error.302] type must be number, but is string"},
        {kEmpty, filter_of(full, 1.5), false, "invalid visual filter strength"},
        {kEmpty, filter_of(full, -0.5), true, "invalid visual filter strength"},
        {kEmpty, [&] { json f = filter_of(full, 1); f["name"] = std::string(320, 'n'); f["id"] = std::string(100, 'i');
                       return f; }(),
         false, "(ok)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(look_error(c.color, c.filter, c.bypass), c.message) << c.color.dump() << " " << c.filter.dump();
    }
}

TEST(ColorLook, IdentityFlags) {
    const json warm = {{"temperature", 0.4}};
    const json filter = filter_of(full_filter_color({{"saturation", 2}}), 0.7);
    EXPECT_TRUE(ColorLook().is_identity());
    EXPECT_TRUE(ColorLook(kEmpty, kEmpty, false).is_identity());
    // The same grade and filter are each visible on their own in the next two checks, so it is the
    // bypass flag that makes this look an identity.
    EXPECT_TRUE(ColorLook(warm, filter, true).is_identity());
    EXPECT_FALSE(ColorLook(warm, kEmpty, false).is_identity());
    EXPECT_FALSE(ColorLook(kEmpty, filter, false).is_identity());
    // A filter drops out in two ways: strong settings at strength 0, or neutral settings at
    // strength 1.
    EXPECT_TRUE(ColorLook(kEmpty, filter_of(full_filter_color({{"saturation", 2}}), 0), false).is_identity());
    EXPECT_TRUE(ColorLook(kEmpty, filter_of(full_filter_color(), 1), false).is_identity());
    EXPECT_TRUE(ColorLook(json{{"lut", constant_lut()}, {"lutStrength", 0}}, kEmpty, false).is_identity());
}

TEST(ColorLook, FilterMixesOverTheGrade) {
    // Grade brightness 0.1, then a filter with gain 2 at strength 0.5: c1 = 0.6, c2 = 1.2.
    const ColorLook look(json{{"brightness", 0.1}}, filter_of(full_filter_color({{"gain", 2}}), 0.5), false);
    // The filter works on the grade's output: 0.6 + (1.2 - 0.6) * 0.5 = 0.9. Had it started from
    // the ungraded 0.5, its own colour would be 1.0 and the mix 0.8.
    const Rgb out = look.apply({0.5, 0.5, 0.5});
    for (double v : out) EXPECT_NEAR(v, 0.9, 1e-12);
    // Strength 0: the filter is validated but never applied.
    const ColorLook skipped(json{{"brightness", 0.1}}, filter_of(full_filter_color({{"gain", 2}}), 0), false);
    // Exact equality, so not even a rounding difference from a mix at strength 0 is allowed.
    EXPECT_EQ(skipped.apply({0.5, 0.5, 0.5}), ColorGrade(json{{"brightness", 0.1}}).apply({0.5, 0.5, 0.5}));
}

TEST(GradeImage, IdentityLooksLeavePixelsBitIdentical) {
    const Image original = random_image(64, 100, 7);
    // One look is empty, the other has strong settings but is bypassed. The whole buffer is
    // compared, so alpha is covered as well.
    for (const ColorLook& look : {ColorLook(), ColorLook(json{{"hue", 90}, {"lut", warm_lut()}},
                                                         filter_of(full_filter_color({{"gain", 3}}), 1), true)}) {
        Image image = original;
        grade_image(image, look);
        EXPECT_EQ(image.pixels, original.pixels);
    }
}

TEST(GradeImage, EveryPixelEqualsTheLookRoundedHalfAwayFromZero) {
    // 200 rows run on several threads; the LUT-only look takes the precomputed-cell path. All
    // must equal the per-pixel look, and alpha must stay untouched.
    const json twelve = {{"brightness", 0.05}, {"contrast", 1.1}, {"saturation", 1.3}, {"temperature", 0.2},
                         {"tint", -0.1},      {"hue", 35},      {"exposure", 0.25},  {"highlights", -0.3},
                         {"shadows", 0.25},   {"lift", -0.1},   {"gamma", 1.4},      {"gain", 0.8}};
    json twelve_with_lut = twelve;
    twelve_with_lut["lut"] = warm_lut();
    twelve_with_lut["lutStrength"] = 0.6;
    // The looks cover controls alone, a LUT alone, a LUT with a filter on top, and the full set of
    // both. The second must stay free of other settings, or it no longer takes the path for
    // LUT-only looks.
    const std::vector<ColorLook> looks = {
        ColorLook(twelve, kEmpty, false),
        ColorLook(json{{"lut", warm_lut()}}, kEmpty, false),
        ColorLook(json{{"lut", warm_lut()}, {"lutStrength", 0.35}}, filter_of(full_filter_color({{"hue", -50}}), 0.8),
                  false),
        ColorLook(twelve_with_lut, filter_of(full_filter_color({{"contrast", 1.5}, {"lift", 0.2}}), 0.5), false),
    };
    const Image original = random_image(64, 200, 11);
    // Runs 0 to 3 use the wide kernels and runs 4 to 7 repeat the same four looks with the
    // portable ones, so both have to give the same bytes.
    for (std::size_t run = 0; run < 2 * looks.size(); ++run) {
        const std::size_t i = run % looks.size();
        // Second round: the portable kernels that processors without AVX2 run.
        detail::set_wide_kernels(run < looks.size());
        Image image = original;
        grade_image(image, looks[i]);
        // Restored before the checks, because a failing ASSERT leaves the test at once and the
        // switch would otherwise stay off for the tests that follow.
        detail::set_wide_kernels(true);
        for (std::size_t p = 0; p < original.pixels.size(); p += 4) {
            const std::uint8_t* in = &original.pixels[p];
            // The expected value is worked out one pixel at a time from the untouched original, so
            // it does not depend on how the picture is split among threads.
            const Rgb out = looks[i].apply({in[0] / 255.0, in[1] / 255.0, in[2] / 255.0});
            const std::uint8_t* got = &image.pixels[p];
            ASSERT_EQ(got[0], reference_byte(out[0])) << "look " << i << " pixel " << p / 4;
            ASSERT_EQ(got[1], reference_byte(out[1])) << "look " << i << " pixel " << p / 4;
            ASSERT_EQ(got[2], reference_byte(out[2])) << "look " << i << " pixel " << p / 4;
            ASSERT_EQ(got[3], in[3]);
        }
    }
}

TEST(GradeImage, HalvesRoundAwayFromZero) {
    // Gain 0.5 on white gives exactly 0.5, i.e. 127.5, written as 128.
    Image image(1, 1);
    // The buffer of a 1 x 1 picture holds exactly these four bytes. Truncating would give 127 for
    // red and green; black stays 0 and alpha stays 9.
    image.pixels = {255, 255, 0, 9};
    grade_image(image, ColorLook(json{{"gain", 0.5}}, kEmpty, false));
    EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{128, 128, 0, 9}));
}

// For a scaled value of 100.6 lut3d stores 100 and we store 101; for 100.3 both store 100.
TEST(GradeImage, LutLookMatchesFfmpegLut3d) {
    // lut3d truncates its float result to 8 bits; we round the double one, so ours is the same
    // byte or one above.
    const Image original = random_image(96, 120, 3);
    Image ours = original;
    grade_image(ours, ColorLook(json{{"lut", warm_lut()}}, kEmpty, false));
    Image theirs = original;
    // The graph is built for one fixed size, so it takes the dimensions of the picture it will
    // filter. The 2 is the number of slice threads.
    test::Lut3dFilter(warm_lut(), original.width, original.height, 2).run(theirs);
    for (std::size_t i = 0; i < ours.pixels.size(); ++i) {
        const int diff = int(ours.pixels[i]) - int(theirs.pixels[i]);
        ASSERT_TRUE(diff == 0 || diff == 1) << "byte " << i << ": " << int(ours.pixels[i]) << " vs "
                                            << int(theirs.pixels[i]);
    }
}

TEST(ApplyColorDraft, MergesInKeyOrderThenValidates) {
    json look = {{"color", {{"brightness", 0.1}}}, {"filter", kEmpty}, {"bypass", false}};
    // The draft lists filterStrength first, but the JSON library keeps object keys sorted, so
    // colorContrast is merged before the filter strength fails. A failed call therefore leaves the
    // look partly changed, and a caller that needs the old one must keep a copy.
    EXPECT_EQ(error_of([&] { apply_color_draft(look, {{"filterStrength", 0.5}, {"colorContrast", 2}}); }),
              "filter strength draft has no filter");
    EXPECT_EQ(look["color"], (json{{"brightness", 0.1}, {"contrast", 2}}));  // merged before the failure

    // Null, an empty array and an empty object each count as no filter here, as does a look
    // without the key, which is tried after the loop.
    for (const json& empty_filter : {json(nullptr), json::array(), json::object()}) {
        json l = {{"filter", empty_filter}};
        EXPECT_EQ(error_of([&] { apply_color_draft(l, {{"filterStrength", 0.5}}); }),
                  "filter strength draft has no filter");
    }
    json missing_filter = kEmpty;
    EXPECT_EQ(error_of([&] { apply_color_draft(missing_filter, {{"filterStrength", 0.5}}); }),
              "filter strength draft has no filter");

    json fresh = kEmpty;
    // A draft key is "color" followed by the control's name; the bare word names no control and is
    // refused.
    EXPECT_EQ(error_of([&] { apply_color_draft(fresh, {{"color", 1}}); }), "invalid color draft");
    fresh = kEmpty;
    // The prefix is dropped and the next letter lowered, so colorHue becomes hue. Keys for other
    // things, such as opacity, are ignored, and no filter or bypass entry is added to the look.
    apply_color_draft(fresh, {{"colorBrightness", 0.2}, {"colorHue", -30}, {"opacity", 0.5}});
    EXPECT_EQ(fresh, (json{{"color", {{"brightness", 0.2}, {"hue", -30}}}}));

    // Values are checked by the final build.
    json l2 = kEmpty;
    EXPECT_EQ(error_of([&] { apply_color_draft(l2, {{"colorLutStrength", 0.5}}); }), "LUT strength without a LUT");
    json l3 = kEmpty;
    EXPECT_EQ(error_of([&] { apply_color_draft(l3, {{"colorGamma", 0.01}}); }), "invalid color gamma");

    json with_filter = {{"color", kEmpty}, {"filter", filter_of(full_filter_color({{"gain", 2}}), 0.2)}, {"bypass", true}};
    // The LUT and its strength arrive in the same draft, which passes because validation waits
    // until both are merged. Bypass is on, yet the edits are still stored.
    apply_color_draft(with_filter, {{"filterStrength", 0.9}, {"colorLutStrength", 0.3}, {"colorLut", warm_lut()}});
    EXPECT_EQ(with_filter["filter"]["strength"], 0.9);
    EXPECT_EQ(with_filter["color"], (json{{"lut", warm_lut()}, {"lutStrength", 0.3}}));
    // The strength is refused although the look is bypassed, in line with the constructor's rule.
    EXPECT_EQ(error_of([&] { apply_color_draft(with_filter, {{"filterStrength", 2}}); }),
              "invalid visual filter strength");

    // A null draft only validates the look.
    json invalid = {{"color", {{"contrast", 9}}}};
    EXPECT_EQ(error_of([&] { apply_color_draft(invalid, nullptr); }), "invalid color contrast");
    // The flag has to be a real JSON boolean; the number 1 is not converted.
    json bad_bypass = {{"bypass", 1}};
    EXPECT_EQ(error_of([&] { apply_color_draft(bad_bypass, nullptr); }),
              "[json.exception.type_error.302] type must be boolean, but is number");
}

}  // namespace
}  // namespace vantrel
