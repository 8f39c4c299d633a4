#include "text/color_string.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

struct ColorCase {
    std::string text;
    float multiplier;
    Rgba expected;
};

TEST(ColorString, ParsesNamesHexAndFunctionalForms) {
    const ColorCase cases[] = {
        {"#FFF", 1, {1, 1, 1, 1}},
        {"White", 1, {1, 1, 1, 1}},
        {"GREEN", 1, {0, 128 / 255.0f, 0, 1}},
        {"transparent", 1, {0, 0, 0, 0}},
        {"#ff000080", 1, {1, 0, 0, 128 / 255.0f}},
        {"#f008", 1, {1, 0, 0, 136 / 255.0f}},
        {"#0a0B0c", 1, {10 / 255.0f, 11 / 255.0f, 12 / 255.0f, 1}},
        {"#00000080", 0.5f, {0, 0, 0, 0.5f * 128 / 255.0f}},
        {"#336699", 0.25f, {0.2f, 0.4f, 0.6f, 0.25f}},
        {"rgba(255, 0, 0, 0.5)", 1, {1, 0, 0, 0.5f}},
        {"rgb(300,0,0)", 1, {1, 0, 0, 1}},
        {"rgba(0,0,0,2)", 1, {0, 0, 0, 1}},
        {"RGB( 51 ,\t102,153 )", 0.5f, {0.2f, 0.4f, 0.6f, 0.5f}},
        {"rgb(0,0,0,0.25)", 1, {0, 0, 0, 0.25f}},   // rgb with four numbers
        {"rgba(255,255,255)", 1, {1, 1, 1, 1}},      // rgba with three
        {"rgb(1.5.2,0,0)", 1, {1.5f / 255.0f, 0, 0, 1}},  // the longest leading number
        {"rgb(.5,0,0)", 1, {0.5f / 255.0f, 0, 0, 1}},
        // Numbers beyond the range of floats clamp like any other: huge is 1, tiny is 0.
        {"rgb(" + std::string(400, '9') + ",0,0)", 1, {1, 0, 0, 1}},
        {"rgb(1" + std::string(39, '0') + ",0,0)", 1, {1, 0, 0, 1}},
        {"rgba(0,0,255,0." + std::string(400, '0') + "1)", 1, {0, 0, 1, 0}},
        // Very long strings are matched without running out of stack.
        {"rgb(" + std::string(1000000, ' ') + "255,0,0)", 1, {1, 0, 0, 1}},
        {"rgb(0," + std::string(1000000, '0') + "1,0" + std::string(1000000, '\t') + ")", 1, {0, 1 / 255.0f, 0, 1}},
    };
    for (const ColorCase& c : cases) {
        SCOPED_TRACE(c.text);
        const Rgba got = parse_color(c.text, c.multiplier);
        EXPECT_FLOAT_EQ(got.r, c.expected.r);
        EXPECT_FLOAT_EQ(got.g, c.expected.g);
        EXPECT_FLOAT_EQ(got.b, c.expected.b);
        EXPECT_FLOAT_EQ(got.a, c.expected.a);
    }
    // Numbers are read as floats: this one lies just above the midpoint of 1 and the next
    // float, and its nearest double is the midpoint itself (which would round down to 1).
    EXPECT_EQ(parse_color("rgb(1.000000059604644776257986737988403547205962240695953369140625,0,0)").r,
              (1.0f + 0x1p-23f) / 255.0f);
}

TEST(ColorString, RejectsEverythingElseWithTheStringAsGiven) {
    const std::string bad[] = {"#12345", "#ggg", "hsl(0,0%,0%)", " #fff", "", "#", "#fff ", "rgb(1,2)",
                               " rgb(1,2,3)", "rgb(1,2,3) ", "rgb(-1,0,0)", "rgb(.,0,0)", "rgb(..,0,0)",
                               "#1234567", "Purple", "rgb(1,2,3,4,5)", "rgb(1,2,3", "rgb(1,,2,3)", "rgb1,2,3)",
                               "rgb(1 2,3,4)", "rgbb(1,2,3)", "rgb(1,2,3)\n", "rgb(" + std::string(1000000, ' ')};
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        try {
            parse_color(text, 1);
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& e) {
            EXPECT_EQ(std::string(e.what()), "Native text color is not supported: " + text);
        }
    }
}

}  // namespace
}  // namespace vantrel
