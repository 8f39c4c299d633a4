#include "render/mask_raster.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

// Coverage of a one-mask stack on a w x h source at local time t.
double cover(const json& mask, double sx, double sy, int w = 1920, int h = 1080, double t = 0) {
    return MaskStack(json::array({mask}), w, h, t).coverage(sx, sy);
}

// Source position of the pixel centre at fractions (fx, fy) of a w x h source.
double at_x(double fx, int w = 1920) { return fx * w - 0.5; }
double at_y(double fy, int h = 1080) { return fy * h - 0.5; }

TEST(MaskRaster, DefaultRectangleCoversEverythingAndInvertedHidesEverything) {
    const json plain = {{"id", "a"}, {"shape", "rectangle"}};
    const json inverted = {{"id", "a"}, {"shape", "rectangle"}, {"inverted", true}};
    // Corners of the picture, including the outermost source positions the compositor asks for.
    for (double sx : {-0.5, 0.0, 959.5, 1919.0, 1919.5}) {
        for (double sy : {-0.5, 0.0, 539.5, 1079.0, 1079.5}) {
            EXPECT_EQ(cover(plain, sx, sy), 1.0) << sx << "," << sy;
            EXPECT_EQ(cover(inverted, sx, sy), 0.0) << sx << "," << sy;
        }
    }
    // An unknown shape name is a rectangle.
    EXPECT_EQ(cover(json{{"id", "a"}, {"shape", "blob"}, {"width", 0.5}}, 100, 540), 0.0);
    EXPECT_EQ(cover(json{{"id", "a"}, {"shape", "blob"}, {"width", 0.5}}, 960, 540), 1.0);
}

TEST(MaskRaster, HalfSizeRectangleCoversTheCentreAndFeatherRampsOverATenthOfTheHeight) {
    const json hard = {{"id", "a"}, {"shape", "rectangle"}, {"width", 0.5}, {"height", 0.5}};
    // The central 960 x 540 pixels: columns 480..1439, rows 270..809.
    EXPECT_EQ(cover(hard, 480, 270), 1.0);
    EXPECT_EQ(cover(hard, 1439, 809), 1.0);
    EXPECT_EQ(cover(hard, 479, 540), 0.0);
    EXPECT_EQ(cover(hard, 1440, 540), 0.0);
    EXPECT_EQ(cover(hard, 960, 269), 0.0);
    EXPECT_EQ(cover(hard, 960, 810), 0.0);

    json soft = hard;
    soft["feather"] = 0.1;  // 108 source pixels, centred on the edge at x = 480
    const double y = 539.5;
    EXPECT_NEAR(cover(soft, 480 - 54 - 0.5, y), 0.0, 1e-9);  // 54 pixels outside
    EXPECT_NEAR(cover(soft, 480 - 27 - 0.5, y), 0.25, 1e-9);
    EXPECT_NEAR(cover(soft, 480 - 0.5, y), 0.5, 1e-9);       // on the edge
    EXPECT_NEAR(cover(soft, 480 + 27 - 0.5, y), 0.75, 1e-9);
    EXPECT_NEAR(cover(soft, 480 + 54 - 0.5, y), 1.0, 1e-9);  // 54 pixels inside
    EXPECT_EQ(cover(soft, 300, y), 0.0);
    EXPECT_EQ(cover(soft, 960, y), 1.0);
    // Vertically the same 108-pixel ramp around y = 270.
    EXPECT_NEAR(cover(soft, 960, 270 - 0.5), 0.5, 1e-9);
    EXPECT_NEAR(cover(soft, 960, 270 - 54 - 0.5), 0.0, 1e-9);
}

TEST(MaskRaster, EllipseOfNineSixteenthsWidthIsACircleOfTheSourceHeight) {
    const json circle = {{"id", "c"}, {"shape", "ellipse"}, {"width", 0.5625}, {"height", 1}};
    const double cx = 959.5, cy = 539.5;  // source positions of the centre
    for (int deg = 0; deg < 360; deg += 15) {
        const double a = deg * std::numbers::pi / 180;
        EXPECT_EQ(cover(circle, cx + 535 * std::cos(a), cy + 535 * std::sin(a)), 1.0) << deg;
        EXPECT_EQ(cover(circle, cx + 545 * std::cos(a), cy + 545 * std::sin(a)), 0.0) << deg;
    }
    // With a feather the coverage on the circle's rim is 0.5 in every direction.
    json soft = circle;
    soft["feather"] = 0.2;
    for (int deg = 0; deg < 360; deg += 45) {
        const double a = deg * std::numbers::pi / 180;
        EXPECT_NEAR(cover(soft, cx + 540 * std::cos(a), cy + 540 * std::sin(a)), 0.5, 1e-9) << deg;
    }
}

TEST(MaskRaster, FullRoundingGivesACircleOnASquareAndAStadiumOtherwise) {
    // Square source 400 x 400, square mask 0.5 x 0.5: radius 0.25, a circle of 100 px radius.
    const json round = {{"id", "r"}, {"shape", "rectangle"}, {"width", 0.5}, {"height", 0.5}, {"rounded", 1},
                        {"feather", 0.05}};
    const json ellipse = {{"id", "e"}, {"shape", "ellipse"}, {"width", 0.5}, {"height", 0.5}, {"feather", 0.05}};
    const MaskStack round_stack(json::array({round}), 400, 400, 0);
    const MaskStack ellipse_stack(json::array({ellipse}), 400, 400, 0);
    for (int y = 0; y < 400; y += 3) {
        for (int x = 0; x < 400; x += 3) {
            EXPECT_NEAR(round_stack.coverage(x, y), ellipse_stack.coverage(x, y), 1e-9) << x << "," << y;
        }
    }
    // Wide mask 0.5 x 0.25 on the square source: a stadium with end caps of radius 50 px.
    const json stadium = {{"id", "s"}, {"shape", "rectangle"}, {"width", 0.5}, {"height", 0.25}, {"rounded", 1}};
    EXPECT_EQ(cover(stadium, 199.5, 199.5 - 49, 400, 400), 1.0);   // straight side
    EXPECT_EQ(cover(stadium, 199.5 - 99, 199.5 - 49, 400, 400), 0.0);  // corner is cut off
    EXPECT_EQ(cover(stadium, 199.5 - 99, 199.5, 400, 400), 1.0);    // tip of the cap
    const double d = 49 / std::sqrt(2.0);                          // inside the left cap
    EXPECT_EQ(cover(stadium, 199.5 - 50 - d, 199.5 - d, 400, 400), 1.0);
}

TEST(MaskRaster, RadialIgnoresFeather) {
    const json radial = {{"id", "g"}, {"shape", "radial"}, {"width", 0.5}, {"height", 0.5}};
    json feathered = radial;
    feathered["feather"] = 0.5;
    // Source 400 x 400: the ellipse edge is 100 px from the centre (199.5, 199.5).
    for (const json& m : {radial, feathered}) {
        EXPECT_DOUBLE_EQ(cover(m, 199.5, 199.5, 400, 400), 1.0);
        EXPECT_NEAR(cover(m, 199.5 + 50, 199.5, 400, 400), 0.5, 1e-12);
        EXPECT_NEAR(cover(m, 199.5, 199.5 - 50, 400, 400), 0.5, 1e-12);
        EXPECT_EQ(cover(m, 199.5 + 100, 199.5, 400, 400), 0.0);
        EXPECT_EQ(cover(m, 10, 10, 400, 400), 0.0);
    }
}

TEST(MaskRaster, LinearKeepsTheSideAboveTheLine) {
    const json upper = {{"id", "l"}, {"shape", "linear"}};
    EXPECT_EQ(cover(upper, 960, 100), 1.0);
    EXPECT_EQ(cover(upper, 960, 1000), 0.0);
    const json right = {{"id", "l"}, {"shape", "linear"}, {"rotation", 90}};
    EXPECT_EQ(cover(right, 1500, 540), 1.0);
    EXPECT_EQ(cover(right, 400, 540), 0.0);
    json soft = right;
    soft["feather"] = 0.5;  // 540 px wide ramp
    EXPECT_NEAR(cover(soft, 959.5, 300), 0.5, 1e-9);
    EXPECT_NEAR(cover(soft, 959.5 + 135, 300), 0.75, 1e-9);
}

TEST(MaskRaster, PolygonUsesEvenOddAndTheSignedDistance) {
    // A pentagram over the whole 400 x 400 source: even-odd leaves its centre outside.
    json star = {{"id", "p"}, {"shape", "polygon"}, {"points", json::array()}};
    for (int i = 0; i < 5; ++i) {
        const double a = -std::numbers::pi / 2 + i * 4 * std::numbers::pi / 5;
        star["points"].push_back({{"x", 0.5 + 0.5 * std::cos(a)}, {"y", 0.5 + 0.5 * std::sin(a)}});
    }
    EXPECT_EQ(cover(star, 199.5, 199.5, 400, 400), 0.0);  // the pentagon in the middle
    EXPECT_EQ(cover(star, 199.5, 30, 400, 400), 1.0);     // the top tip
    EXPECT_EQ(cover(star, 20, 20, 400, 400), 0.0);

    // A unit-box square polygon equals a plain rectangle, feathered or not, rotated or not.
    const json square_points = json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 0}}, {{"x", 1}, {"y", 1}},
                                            {{"x", 0}, {"y", 1}}});
    for (double feather : {0.0, 0.08}) {
        for (double rotation : {0.0, 30.0}) {
            const json poly = {{"id", "p"},           {"shape", "polygon"},   {"points", square_points},
                               {"width", 0.4},        {"height", 0.3},        {"x", 0.45},
                               {"feather", feather},  {"rotation", rotation}};
            json rect = poly;
            rect["shape"] = "rectangle";
            const MaskStack poly_stack(json::array({poly}), 320, 180, 0);
            const MaskStack rect_stack(json::array({rect}), 320, 180, 0);
            for (int y = 0; y < 180; y += 2) {
                for (int x = 0; x < 320; x += 2) {
                    EXPECT_NEAR(poly_stack.coverage(x, y), rect_stack.coverage(x, y), 1e-9)
                        << feather << " " << rotation << " " << x << "," << y;
                }
            }
        }
    }
    // No points: outside everywhere.
    const json empty = {{"id", "p"}, {"shape", "polygon"}, {"points", json::array()}, {"feather", 0.3}};
    EXPECT_EQ(cover(empty, 160, 90, 320, 180), 0.0);
    json inverted = empty;
    inverted["inverted"] = true;
    EXPECT_EQ(cover(inverted, 160, 90, 320, 180), 1.0);
}

TEST(MaskRaster, StackMultipliesItsMasksInOrder) {
    // A full-frame rectangle minus an inverted circle: the first shape minus the second.
    const json stack = json::array({{{"id", "a"}, {"shape", "rectangle"}, {"width", 0.8}, {"height", 0.8}},
                                    {{"id", "b"}, {"shape", "ellipse"}, {"width", 0.2}, {"height", 0.2},
                                     {"inverted", true}}});
    const MaskStack masks(stack, 400, 400, 0);
    EXPECT_EQ(masks.shapes().size(), 2u);
    EXPECT_EQ(masks.coverage(199.5, 199.5), 0.0);  // inside the cut-out circle
    EXPECT_EQ(masks.coverage(60, 60), 1.0);        // inside the rectangle, away from the circle
    EXPECT_EQ(masks.coverage(10, 10), 0.0);        // outside the rectangle

    // Partial coverages multiply into the alpha in array order.
    const json soft = json::array({{{"id", "a"}, {"shape", "linear"}, {"feather", 1}},
                                   {{"id", "b"}, {"shape", "linear"}, {"rotation", 90}, {"feather", 1}}});
    const MaskStack ramps(soft, 100, 100, 0);
    const double c1 = mask_coverage(ramps.shapes()[0], 30, 70, 100, 100);
    const double c2 = mask_coverage(ramps.shapes()[1], 30, 70, 100, 100);
    EXPECT_GT(c1, 0.0);
    EXPECT_LT(c1, 1.0);
    EXPECT_GT(c2, 0.0);
    EXPECT_LT(c2, 1.0);
    EXPECT_EQ(ramps.apply(0.7, 30, 70), 0.7 * c1 * c2);

    // Anything but an array is an empty stack.
    EXPECT_TRUE(MaskStack(json(), 10, 10, 0).empty());
    EXPECT_TRUE(MaskStack(json::object(), 10, 10, 0).empty());
    EXPECT_EQ(MaskStack(json(), 10, 10, 0).apply(0.25, 3, 3), 0.25);
}

TEST(MaskRaster, KeyframedCentreMovesWithTime) {
    const json mask = {{"id", "k"},
                       {"shape", "rectangle"},
                       {"width", 0.2},
                       {"height", 0.2},
                       {"x", 0.9},  // the static value is replaced by the keyframes
                       {"keyframes", {{"x", json::array({{{"frame", 0}, {"value", 0.2}}, {{"frame", 30}, {"value", 0.8}}})}}}};
    const double aspect = 1920.0 / 1080.0;
    EXPECT_DOUBLE_EQ(prepare_mask(mask, aspect, 15).cx, aspect * 0.5);
    EXPECT_DOUBLE_EQ(prepare_mask(mask, aspect, 0).cx, aspect * 0.2);
    EXPECT_DOUBLE_EQ(prepare_mask(mask, aspect, 40).cx, aspect * 0.8);
    EXPECT_EQ(cover(mask, at_x(0.5), at_y(0.5), 1920, 1080, 15), 1.0);
    EXPECT_EQ(cover(mask, at_x(0.2), at_y(0.5), 1920, 1080, 15), 0.0);
    EXPECT_EQ(cover(mask, at_x(0.2), at_y(0.5), 1920, 1080, 0), 1.0);
    // Other members follow the same rule; a property without keyframes keeps its value.
    const json grows = {{"id", "k"},
                        {"width", 0.5},
                        {"keyframes", {{"feather", json::array({{{"frame", 10}, {"value", 0}}, {{"frame", 20}, {"value", 0.4}, {"easing", "easeIn"}}})}}}};
    const MaskShape at15 = prepare_mask(grows, 2.0, 15);
    EXPECT_DOUBLE_EQ(at15.feather, 1.0 * 0.4 * 0.25);  // min(A, 1) x feather(15)
    EXPECT_DOUBLE_EQ(at15.half_width, 2.0 * 0.5 * 0.5);
}

TEST(MaskRaster, MalformedMembersRaiseTheLibraryErrors) {
    const auto message = [](const json& mask) {
        try {
            MaskStack(json::array({mask}), 100, 100, 0);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message({{"id", "p"}, {"shape", "polygon"}}), "[json.exception.out_of_range.403] key 'points' not found");
    EXPECT_EQ(message({{"id", "p"}, {"shape", "polygon"}, {"points", json::array({{{"x", 0.5}}})}}),
              "[json.exception.out_of_range.403] key 'y' not found");
    EXPECT_EQ(message({{"id", "p"}, {"feather", "soft"}}), "[json.exception.type_error.302] type must be number, but is string");
    EXPECT_EQ(message({{"id", "p"}, {"inverted", nullptr}}), "[json.exception.type_error.302] type must be boolean, but is null");
}

// The prepared stack skips polygon edges that cannot matter; its coverage must equal the
// plain per-shape computation bit for bit everywhere, including near edges and vertices.
TEST(MaskRaster, PreparedPolygonsMatchThePlainComputationExactly) {
    std::vector<json> polygons;
    json star = json::array();
    for (int i = 0; i < 32; ++i) {
        const double a = i * 2 * std::numbers::pi / 32;
        const double r = (i % 2 == 0) ? 0.5 : 0.2 + 0.01 * (i % 5);
        star.push_back({{"x", 0.5 + r * std::cos(a)}, {"y", 0.5 + r * std::sin(a)}});
    }
    const json bowtie = json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}, {{"x", 1}, {"y", 0}}, {{"x", 0}, {"y", 1}}});
    const json degenerate = json::array({{{"x", 0.2}, {"y", 0.2}}, {{"x", 0.2}, {"y", 0.2}}, {{"x", 0.9}, {"y", 0.2}},
                                         {{"x", 0.9}, {"y", 0.2}}, {{"x", 0.5}, {"y", 0.9}}});
    for (const json& points : {star, bowtie, degenerate}) {
        for (double feather : {0.0, 0.02, 0.3}) {
            for (double rotation : {0.0, 17.0}) {
                for (bool inverted : {false, true}) {
                    polygons.push_back({{"id", "p"},          {"shape", "polygon"},   {"points", points},
                                        {"width", 0.7},       {"height", 0.9},        {"x", 0.48},
                                        {"y", 0.52},          {"feather", feather},   {"rotation", rotation},
                                        {"inverted", inverted}});
                }
            }
        }
    }
    // Random polygons, many self-intersecting, at random rotations and feathers.
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / 16777216.0;
    };
    for (int n = 0; n < 12; ++n) {
        json points = json::array();
        const int count = 3 + static_cast<int>(next() * 61);
        for (int i = 0; i < count; ++i) points.push_back({{"x", next()}, {"y", next()}});
        polygons.push_back({{"id", "p"},
                            {"shape", "polygon"},
                            {"points", points},
                            {"width", 0.2 + next()},
                            {"height", 0.2 + next()},
                            {"x", 0.3 + 0.4 * next()},
                            {"y", 0.3 + 0.4 * next()},
                            {"feather", n % 3 == 0 ? 0.0 : 0.2 * next()},
                            {"rotation", 360 * next()},
                            {"inverted", n % 2 == 1}});
    }
    const int w = 160, h = 90;
    for (const json& mask : polygons) {
        const MaskStack stack(json::array({mask}), w, h, 0);
        const MaskShape& shape = stack.shapes()[0];
        int partial = 0;
        for (double sy = -0.5; sy <= h - 0.5; sy += 0.875) {
            for (double sx = -0.5; sx <= w - 0.5; sx += 0.625) {
                const double want = mask_coverage(shape, sx, sy, w, h);
                const double got = stack.coverage(sx, sy);
                ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << mask.dump() << " at " << sx << "," << sy;
                partial += want > 0 && want < 1;
            }
        }
        if (mask["feather"].get<double>() > 0) {
            EXPECT_GT(partial, 0) << mask.dump();
        }
    }
    // Positions that are not finite, and sources without pixels (whose positions are NaN),
    // give the plain computation's result too (hidden, or shown when inverted) and never
    // look up a grid cell from a NaN index.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        int w, h;
        double sx, sy;
    } odd[] = {{160, 90, inf, inf}, {160, 90, -inf, inf}, {160, 90, nan, 3}, {160, 90, 3, nan},
               {0, 0, 1, 1},        {0, 90, 1, 1},        {160, 0, 1, 1}};
    for (std::size_t k = 0; k < 4; ++k) {
        for (const auto& c : odd) {
            const MaskStack stack(json::array({polygons[k]}), c.w, c.h, 0);
            const double want = mask_coverage(stack.shapes()[0], c.sx, c.sy, c.w, c.h);
            const double got = stack.coverage(c.sx, c.sy);
            EXPECT_EQ(got, want) << polygons[k].dump() << " " << c.w << "x" << c.h << " at " << c.sx << "," << c.sy;
            EXPECT_EQ(got, polygons[k]["inverted"].get<bool>() ? 1.0 : 0.0);
        }
    }
    // Points so far out that the polygon's extent overflows to infinity.
    const json far = {{"id", "p"},
                      {"shape", "polygon"},
                      {"points", json::array({{{"x", -1e308}, {"y", 0}}, {{"x", 1e308}, {"y", 0.2}}, {{"x", 0.5}, {"y", 1}}})}};
    const MaskStack far_stack(json::array({far}), 16, 9, 0);
    for (double sy = -0.5; sy <= 8.5; sy += 1.5) {
        for (double sx = -0.5; sx <= 15.5; sx += 1.5) {
            const double want = mask_coverage(far_stack.shapes()[0], sx, sy, 16, 9);
            const double got = far_stack.coverage(sx, sy);
            EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << sx << "," << sy;
        }
    }
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The prepared stack decides positions far inside or outside a shape without the full
// computation; every coverage must still equal the plain computation bit for bit, most of
// all right at the edges, at both ends of the feather ramp and at the rounded corners.
TEST(MaskRaster, PreparedShapesMatchThePlainComputationExactly) {
    std::uint32_t state = 777;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / 16777216.0;
    };
    const char* kinds[] = {"rectangle", "ellipse", "linear", "radial", "polygon"};
    struct Size {
        int w, h;
    } sizes[] = {{160, 90}, {90, 160}, {64, 64}, {1920, 1080}, {7, 3}};
    int checked = 0, ones = 0, zeros = 0, partial = 0;
    for (int n = 0; n < 150; ++n) {
        const std::string kind = kinds[n % 5];
        const Size size = sizes[(n / 5) % 5];
        json mask = {{"id", "m"},
                     {"shape", kind},
                     {"x", 0.2 + 0.6 * next()},
                     {"y", 0.2 + 0.6 * next()},
                     {"width", n % 7 == 0 ? 1.0 : 0.05 + next()},
                     {"height", n % 11 == 0 ? 1.0 : 0.05 + next()},
                     {"rotation", n % 4 == 0 ? 0.0 : 720 * next() - 360},
                     {"feather", n % 3 == 0 ? 0.0 : (n % 3 == 1 ? 0.3 * next() : 0.002 * next())},
                     {"inverted", n % 2 == 1}};
        if (kind == "rectangle" && n % 4 != 1) mask["rounded"] = n % 8 == 0 ? 1.0 : next();
        if (kind == "polygon") {
            json points = json::array();
            const int count = 3 + static_cast<int>(next() * 20);
            for (int i = 0; i < count; ++i) points.push_back({{"x", next()}, {"y", next()}});
            mask["points"] = points;
        }
        const int w = size.w, h = size.h;
        const MaskStack stack(json::array({mask}), w, h, 0);
        const MaskShape& s = stack.shapes()[0];
        const auto check = [&](double sx, double sy) {
            const double want = mask_coverage(s, sx, sy, w, h);
            const double got = stack.coverage(sx, sy);
            ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0)
                << mask.dump() << " on " << w << "x" << h << " at " << sx << "," << sy << ": " << got << " != " << want;
            ++checked;
            ones += want == 1.0;
            zeros += want == 0.0;
            partial += want > 0 && want < 1;
        };
        // Source position of a point (ru, rv) of the mask frame.
        const auto source_of = [&](double ru, double rv, double& sx, double& sy) {
            const double u = ru * s.cos - rv * s.sin;
            const double v = ru * s.sin + rv * s.cos;
            sx = (u + s.cx) * h - 0.5;
            sy = (v + s.cy) * h - 0.5;
        };
        // Points on and around the lines that matter, with their neighbours a few units in
        // the last place away and a little farther.
        const auto around = [&](double ru, double rv) {
            double sx, sy;
            source_of(ru, rv, sx, sy);
            for (const double dx : {-1e-9, -1e-12, 0.0, 1e-12, 1e-9}) {
                for (const double dy : {-1e-12, 0.0, 1e-12}) check(sx + dx, sy + dy);
            }
            double ax = sx, ay = sy, bx = sx, by = sy;
            for (int k = 0; k < 4; ++k) {
                ax = std::nextafter(ax, -1e300);
                ay = std::nextafter(ay, -1e300);
                bx = std::nextafter(bx, 1e300);
                by = std::nextafter(by, 1e300);
                check(ax, sy);
                check(bx, sy);
                check(sx, ay);
                check(sx, by);
            }
        };
        const double f = s.feather;
        const double hw = s.half_width, hh = s.half_height;
        for (const double offset : {0.0, 0.5 * f, -0.5 * f, 1e-12, -1e-12}) {
            for (int k = 0; k < 24; ++k) {
                const double a = k * 2 * std::numbers::pi / 24 + 0.01;
                // Box sides and corners (rounded or not), the ellipse's rim, the line.
                around(hw + offset, (2 * next() - 1) * hh);
                around(-hw - offset, (2 * next() - 1) * hh);
                around((2 * next() - 1) * hw, hh + offset);
                around((2 * next() - 1) * hw, -hh - offset);
                around((hw - s.radius + (s.radius + offset) * std::cos(a)), hh - s.radius + (s.radius + offset) * std::sin(a));
                const double mn = std::min(hw, hh);
                around(hw * (1 + offset / mn) * std::cos(a), hh * (1 + offset / mn) * std::sin(a));
                around((2 * next() - 1) * 2, -offset);
            }
        }
        // Polygon edges, points and the ends of their ramps.
        for (std::size_t i = 0; i < s.points.size(); ++i) {
            const auto& p0 = s.points[i];
            const auto& p1 = s.points[(i + 1) % s.points.size()];
            const double ex = p1.first - p0.first, ey = p1.second - p0.second;
            const double len = std::hypot(ex, ey);
            if (len == 0) continue;
            for (const double offset : {0.0, 0.5 * f, -0.5 * f}) {
                for (const double along : {0.0, 0.3, 0.5, 1.0}) {
                    around(p0.first + along * ex - offset * ey / len, p0.second + along * ey + offset * ex / len);
                }
            }
        }
        // A grid over the whole source and beyond it.
        for (double sy = -0.5 - h * 0.25; sy <= h * 1.25; sy += h / 23.0) {
            for (double sx = -0.5 - w * 0.25; sx <= w * 1.25; sx += w / 29.0) check(sx, sy);
        }
    }
    EXPECT_GT(ones, checked / 20);
    EXPECT_GT(zeros, checked / 20);
    EXPECT_GT(partial, checked / 20);
}

// A stack of several masks multiplies the same coverages as the plain computation, in order.
TEST(MaskRaster, PreparedStackAppliesThePlainCoveragesInOrder) {
    const json masks = json::array({{{"id", "a"}, {"shape", "rectangle"}, {"width", 0.8}, {"height", 0.7},
                                     {"rounded", 0.4}, {"feather", 0.05}, {"rotation", 5}},
                                    {{"id", "b"}, {"shape", "ellipse"}, {"width", 0.3}, {"feather", 0.1}, {"inverted", true}},
                                    {{"id", "c"}, {"shape", "linear"}, {"rotation", 30}, {"y", 0.7}, {"feather", 0.2}}});
    const int w = 192, h = 108;
    const MaskStack stack(masks, w, h, 0);
    for (double sy = -0.5; sy <= h - 0.5; sy += 0.75) {
        for (double sx = -0.5; sx <= w - 0.5; sx += 0.75) {
            double want = 0.6;
            for (const MaskShape& s : stack.shapes()) {
                if (want == 0.0) break;
                want *= mask_coverage(s, sx, sy, w, h);
            }
            const double got = stack.apply(0.6, sx, sy);
            ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << sx << "," << sy;
        }
    }
}

}  // namespace
}  // namespace vantrel
