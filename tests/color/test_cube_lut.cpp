/*
 * Tests loading .cube files and sampling the tables they hold. Most tests build file text, write
 * it with write_temp_file, load it with load_cube, then check the stored fields or what sample()
 * returns. Interpolation is judged against two outside answers: FFmpeg's lut3d filter to within
 * one 8-bit step, and the Reference interpolator below to 1e-9. Failures are compared as message
 * text through load_error. Loaded tables are cached by path and shared by the whole process, so
 * tests use separate file names unless they are checking the cache itself.
 */
#include "color/cube_lut.h"

#include "color_test_util.h"
#include "core/errors.h"
#include "core/image.h"
#include "lut3d_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {
namespace {

using test::cube_text;
using test::write_temp_file;

// Turns the outcome of a load into text, so a table of cases can hold failures and successes in
// one column. Only EngineError is caught; another exception type escapes and fails the test. A
// path that loads here can stay cached for later calls.
std::string load_error(const std::string& path) {
    try {
        load_cube(path);
    } catch (const EngineError& e) {
        return e.what();
    }
    return "(loaded)";
}

// Every colour of a grid with step 15 per channel (18^3 pixels), alpha 255.
Image colour_grid() {
    std::vector<int> levels;
    // 255 / 15 is 17, so the loop gives 18 levels and ends exactly on 255; both ends of the range
    // are tested.
    for (int v = 0; v <= 255; v += 15) levels.push_back(v);
    const int n = static_cast<int>(levels.size());
    Image image(n * n, n);
    for (int b = 0; b < n; ++b) {
        for (int g = 0; g < n; ++g) {
            for (int r = 0; r < n; ++r) {
                // Blue picks the row, green a block of n columns and red the column inside it: r =
                // 1, g = 2, b = 3 lands at x = 2 * 18 + 1 = 37, y = 3.
                std::uint8_t* p = image.at(g * n + r, b);
                p[0] = static_cast<std::uint8_t>(levels[r]);
                p[1] = static_cast<std::uint8_t>(levels[g]);
                p[2] = static_cast<std::uint8_t>(levels[b]);
                p[3] = 255;
            }
        }
    }
    return image;
}

// One input to the FFmpeg comparison. The name becomes part of both the file name and the test
// name, so it must be unique and hold only characters GoogleTest accepts in a test name.
struct OracleCase {
    const char* name;
    int size;
    const char* eol;
    std::array<double, 3> domain_max;
    bool out_of_range_values;
};

class CubeSampleOracle : public ::testing::TestWithParam<OracleCase> {};

// FFmpeg's lut3d filter reads the same file and interpolates trilinearly in float, truncating
// to 8 bits; our double result scaled to 0-255 must lie in [its byte, its byte + 1).
TEST_P(CubeSampleOracle, MatchesFfmpegLut3d) {
    const OracleCase& c = GetParam();
    test::CubeFunction f = test::warm_curve;
    if (c.out_of_range_values) {
        // Red runs from -0.15 to 1.15 and green from 1.0 down to -0.2, so the table must keep
        // values outside 0 to 1 until after interpolation. Clamping the table entries first would
        // change results in cells that cross the limit.
        f = [](double r, double g, double b) -> std::array<double, 3> {
            return {1.3 * r - 0.15, 1.0 - g * g * 1.2, 0.4 + 0.8 * (b - 0.5) + 0.2 * r};
        };
    }
    test::CubeTextOptions options;
    options.eol = c.eol;
    options.domain_max = c.domain_max;
    const std::string path = write_temp_file(std::string("oracle-") + c.name + ".cube", cube_text(c.size, f, options));
    const std::shared_ptr<const CubeLut> lut = load_cube(path);
    ASSERT_EQ(lut->size, c.size);
    EXPECT_EQ(lut->domain_max, c.domain_max);

    const Image input = colour_grid();
    // The filter overwrites its image, so it gets a copy and the input stays available for
    // sample().
    Image filtered = input;
    test::Lut3dFilter(path, input.width, input.height, 1).run(filtered);

    int checked = 0;
    for (int y = 0; y < input.height; ++y) {
        for (int x = 0; x < input.width; ++x) {
            const std::uint8_t* in = input.at(x, y);
            const std::uint8_t* ref = filtered.at(x, y);
            const std::array<double, 3> ours = lut->sample({in[0] / 255.0, in[1] / 255.0, in[2] / 255.0});
            for (int k = 0; k < 3; ++k) {
                // sample() can return values outside 0 to 1, but a byte cannot, so the result is
                // limited to the byte range before the comparison.
                const double scaled = std::clamp(ours[k] * 255.0, 0.0, 255.0);
                // The 0.01 margin allows for FFmpeg's float arithmetic near a whole number. A
                // result of 127.6 accepts byte 127, since 127.61 >= 127 and 127.59 < 128, and
                // rejects 128, since 127.61 < 128.
                ASSERT_GE(scaled + 0.01, ref[k]) << "pixel " << x << "," << y << " channel " << k;
                ASSERT_LT(scaled - 0.01, ref[k] + 1.0) << "pixel " << x << "," << y << " channel " << k;
                ++checked;
            }
            ASSERT_EQ(ref[3], 255);
        }
    }
    // Guards against passing because little or nothing was compared: 5832 pixels with three
    // channels give 17496 checks.
    EXPECT_EQ(checked, 18 * 18 * 18 * 3);
}

// The domain case has a different maximum per channel, so mixed-up channels show. With 9 points,
// an input of 1.0 reaches index 8 on red, 4 on green (1/2 of the domain) and 2 on blue (1/4).
INSTANTIATE_TEST_SUITE_P(Tables, CubeSampleOracle,
                         ::testing::Values(OracleCase{"size2", 2, "\n", {1, 1, 1}, false},
                                           OracleCase{"size17crlf", 17, "\r\n", {1, 1, 1}, false},
                                           OracleCase{"size33", 33, "\n", {1, 1, 1}, true},
                                           OracleCase{"size65", 65, "\n", {1, 1, 1}, false},
                                           OracleCase{"domain", 9, "\r\n", {1, 2, 4}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CubeLut, ReadsToolStyleFilesWithAnyCaseAndLineEnding) {
    // The eight data lines fill a grid of size 2 although the first stands before any size line
    // and the size is given twice; the later size replaces the 9. Number forms vary on purpose:
    // ".5e1" must read as 5 and "-1.5e-1" as -0.15.
    const std::string body =
        "# Created by a grading tool\n"
        "TITLE \"Kodak 2383 \"\n"
        "\n"
        "   \t\n"
        "0 0 0\n"  // data may come before the size
        "lut_3d_size 9\n"
        "Lut_3D_Size\t2 trailing words are ignored\n"
        "domain_min -0.5 0 0 extra\n"
        "DOMAIN_MAX 2 1 1\n"
        "LUT_IN_VIDEO_RANGE\n"
        "# comment\n"
        "1 0 0\n"
        "\t0 1 0\n"
        "1 1 0  \n"
        "0 0 1\n"
        "+1. 0 1\n"
        "0 .5e1 1E0\n"
        "1 1 -1.5e-1\n";
    std::string crlf;
    // Puts a carriage return before each newline, so both files hold the same lines and must load
    // to equal tables.
    for (char ch : body) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    const auto lf = load_cube(write_temp_file("tool-lf.cube", body));
    const auto cr = load_cube(write_temp_file("tool-crlf.cube", crlf));
    EXPECT_EQ(lf->size, 2);
    EXPECT_EQ(lf->domain_min, (std::array<double, 3>{-0.5, 0, 0}));
    EXPECT_EQ(lf->domain_max, (std::array<double, 3>{2, 1, 1}));
    const std::vector<float> expected{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 5, 1, 1, 1, -0.15f};
    EXPECT_EQ(lf->values, expected);
    EXPECT_EQ(cr->values, lf->values);
    EXPECT_EQ(cr->domain_min, lf->domain_min);
    EXPECT_EQ(cr->domain_max, lf->domain_max);
}

// Pins the exact message for each kind of bad file, along with near misses that must load. Some
// entries hold two faults, which fixes the order of the checks: a missing size or a wrong entry
// count is reported before an empty domain.
TEST(CubeLut, ReaderFailures) {
    // The eight rows of an identity table of size 2, red changing fastest. Cases append it when
    // the rows themselves are not at fault.
    const std::string grid2 = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    struct Case {
        const char* name;
        std::string text;
        // The whole expected message, or "(loaded)" where load_error must report success.
        const char* message;
    };
    // Limits worth noting: 1e39 is finite as a double but too large for a float, so it is refused
    // like 1e400. A comment after three numbers is allowed, so "data-comment" fails on its count
    // of 1 instead of 8. A byte-order mark is accepted at the start of the file but not on a later
    // line. An empty domain is harmless if a later line replaces it, since the final values are
    // what count.
    const std::vector<Case> cases = {
        {"size1", "LUT_3D_SIZE 1\n" + grid2, "LUT_3D_SIZE must be 2 to 256"},
        {"size257", "LUT_3D_SIZE 257\n", "LUT_3D_SIZE must be 2 to 256"},
        {"size-none", "LUT_3D_SIZE\n" + grid2, "LUT_3D_SIZE must be 2 to 256"},
        {"size-float", "LUT_3D_SIZE 2.0\n" + grid2, "LUT_3D_SIZE must be 2 to 256"},
        {"size-word", "LUT_3D_SIZE two\n", "LUT_3D_SIZE must be 2 to 256"},
        {"size-huge", "LUT_3D_SIZE 99999999999999999999\n", "LUT_3D_SIZE must be 2 to 256"},
        {"one-d-size1", "LUT_1D_SIZE 1\n0 0 0\n", "LUT_1D_SIZE must be 2 to 65536"},
        {"one-d-size-big", "LUT_1D_SIZE 65537\n", "LUT_1D_SIZE must be 2 to 65536"},
        {"one-d-count", "LUT_1D_SIZE 1024\n", "LUT entry count does not match LUT_1D_SIZE"},
        {"shaper-count", "LUT_3D_SIZE 2\nlut_1d_size 4\n" + grid2,
         "LUT entry count does not match LUT_1D_SIZE and LUT_3D_SIZE"},
        {"range-one", "LUT_3D_INPUT_RANGE 0\n", "LUT_3D_INPUT_RANGE needs two numbers"},
        {"range-word", "LUT_1D_INPUT_RANGE 0 one\n", "LUT_1D_INPUT_RANGE needs two numbers"},
        {"range-inverted", "LUT_3D_INPUT_RANGE 1 0\n", "LUT_3D_INPUT_RANGE maximum must be above its minimum"},
        {"one-d-domain", "LUT_1D_SIZE 2\nDOMAIN_MIN 0 1 0\n0 0 0\n1 1 1\n", "DOMAIN_MAX must be above DOMAIN_MIN"},
        {"other-digit-keyword", "LUT_2D_SIZE 4\n", "each LUT line needs three numbers"},
        {"domain-two", "DOMAIN_MIN 0 0\n", "DOMAIN_MIN needs three numbers"},
        {"domain-word", "domain_max 1 1 one\n", "DOMAIN_MAX needs three numbers"},
        {"domain-inf", "DOMAIN_MAX 1 1 1e400\n", "DOMAIN_MAX needs three numbers"},
        {"domain-nan", "DOMAIN_MIN nan 0 0\n", "DOMAIN_MIN needs three numbers"},
        {"data-comment", "LUT_3D_SIZE 2\n0 0 0 # black\n", "LUT entry count does not match LUT_3D_SIZE"},
        {"data-comment-four", "LUT_3D_SIZE 2\n0 0 0 0 # black\n", "each LUT line needs three numbers"},
        {"data-two", "LUT_3D_SIZE 2\n0 0\n", "each LUT line needs three numbers"},
        {"data-four", "LUT_3D_SIZE 2\n0 0 0 0\n", "each LUT line needs three numbers"},
        {"data-inf", "LUT_3D_SIZE 2\n1e400 0 0\n", "each LUT line needs three numbers"},
        {"data-nan", "LUT_3D_SIZE 2\n0 nan 0\n", "each LUT line needs three numbers"},
        {"letters-only-line-skipped", "LUT_3D_SIZE 2\ninf 0 0\n" + grid2, "(loaded)"},
        {"data-hex", "LUT_3D_SIZE 2\n0x1p0 0 0\n", "each LUT line needs three numbers"},
        {"data-comma", "LUT_3D_SIZE 2\n0,5 0 0\n", "each LUT line needs three numbers"},
        {"data-float-overflow", "LUT_3D_SIZE 2\n1e39 0 0\n", "each LUT line needs three numbers"},
        {"input-range", "LUT_3D_INPUT_RANGE 0 1\nLUT_3D_SIZE 2\n" + grid2, "(loaded)"},
        {"bom-keyword", "\xEF\xBB\xBFLUT_3D_SIZE 2\n" + grid2, "(loaded)"},
        {"bom-later-line", "LUT_3D_SIZE 2\n\xEF\xBB\xBF" + grid2, "each LUT line needs three numbers"},
        {"missing-size", grid2, "missing LUT_3D_SIZE"},
        {"missing-size-first", "DOMAIN_MAX 0 0 0\n0 0 0\n", "missing LUT_3D_SIZE"},
        {"count", "LUT_3D_SIZE 3\n" + grid2, "LUT entry count does not match LUT_3D_SIZE"},
        {"count-first", "LUT_3D_SIZE 2\nDOMAIN_MAX 0 0 0\n0 0 0\n", "LUT entry count does not match LUT_3D_SIZE"},
        {"domain-empty", "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0.5 0\nDOMAIN_MAX 1 0.5 1\n" + grid2,
         "DOMAIN_MAX must be above DOMAIN_MIN"},
        {"domain-inverted", "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 1\nDOMAIN_MAX 1 1 0\n" + grid2,
         "DOMAIN_MAX must be above DOMAIN_MIN"},
        {"domain-later-line", "LUT_3D_SIZE 2\nDOMAIN_MAX 0 0 0\nDOMAIN_MAX 1 1 1\n" + grid2, "(loaded)"},
        {"size-later-line", "LUT_3D_SIZE 3\nLUT_3D_SIZE 2\n" + grid2, "(loaded)"},
    };
    for (const Case& c : cases) {
        // Each case gets its own file name. With a shared name, a case that loads would leave its
        // table cached and hide the result of the next one.
        EXPECT_EQ(load_error(write_temp_file(std::string("bad-") + c.name + ".cube", c.text)), c.message) << c.name;
    }
    const std::string missing = test::color_temp_dir() + "/no such.cube";
    EXPECT_EQ(load_error(missing), "LUT file could not be opened: " + missing);
    // A directory exists and can be opened on POSIX systems, yet it must give the same message as
    // a missing file.
    EXPECT_EQ(load_error(test::color_temp_dir()), "LUT file could not be opened: " + test::color_temp_dir());
}

// The reader stops at the first bad line: it never needs the rest of the file (a large file
// that is not a .cube, or a stream that does not end).
// Pipes and devices are refused without being read: a LUT path of "/dev/stdin" would take the
// engine's own requests, "/dev/zero" would never end.
TEST(CubeLut, RefusesPipesAndDevicesWithoutReadingThem) {
    const std::string path = test::color_temp_dir() + "/endless.cube";
    // mkfifo fails if the name already exists, so nothing may be at this path when the test
    // starts.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::mutex mutex;
    std::condition_variable loaded;
    // Both flags are written under the mutex. The main thread reads writer_timed_out after the
    // join, when the writer can no longer change it.
    bool done = false;
    bool writer_timed_out = false;
    // Opened for reading and writing, so neither side waits for the other to open.
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The second line is not a valid LUT line, so a reader that did consume the pipe would report
    // that line. The expected "could not be opened" message therefore shows the refusal came
    // before parsing.
    const std::string head = "LUT_3D_SIZE 2\n\x89PNG binary\n";
    // These few bytes fit in the pipe's buffer, so the write returns although nobody is reading
    // yet.
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::thread writer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // Keeps the pipe open until the load returns, or for 10 seconds at most. If the reader
        // does block waiting for the end of the stream, the close below releases it and the test
        // fails instead of hanging. The predicate also covers a load that finishes before this
        // wait begins.
        writer_timed_out = !loaded.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
        lock.unlock();
        close(fd);  // end of the stream only now
    });
    const std::string message = load_error(path);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the lock so the writer cannot miss the change between testing the predicate
        // and going to sleep.
        done = true;
    }
    loaded.notify_all();
    writer.join();
    EXPECT_EQ(message, "LUT file could not be opened: " + path);
    EXPECT_FALSE(writer_timed_out) << "the reader waited for the end of the file";
    for (const std::string device : {"/dev/zero", "/dev/null", "/dev/stdin"}) {
        EXPECT_EQ(load_error(device), "LUT file could not be opened: " + device);
    }
    // A regular file whose first line never ends fails as a bad line.
    EXPECT_EQ(load_error(write_temp_file("one-long-line.cube", std::string(3 << 20, '7'))),
              "each LUT line needs three numbers");
}

TEST(CubeLut, FailedLoadIsNotCached) {
    // A valid size with no rows fails on the count. The second write reuses the name and so the
    // path; had the failure been remembered, the repaired file would still be refused.
    const std::string path = write_temp_file("fixed-later.cube", "LUT_3D_SIZE 2\n");
    EXPECT_EQ(load_error(path), "LUT entry count does not match LUT_3D_SIZE");
    write_temp_file("fixed-later.cube", cube_text(2, test::identity_curve));
    EXPECT_EQ(load_cube(path)->size, 2);
}

TEST(CubeLut, SampleEdgesAndDomain) {
    const auto identity = load_cube(write_temp_file("identity2.cube", cube_text(2, test::identity_curve)));
    // Steps of 0.125 and 0.25 are exact in binary, so both loops reach 1.0 exactly. A step such as
    // 0.1 would build up rounding error and could miss the upper edge.
    for (double r = 0; r <= 1.0; r += 0.125) {
        for (double g = 0; g <= 1.0; g += 0.25) {
            const std::array<double, 3> out = identity->sample({r, g, 1.0 - r});
            EXPECT_NEAR(out[0], r, 1e-15);
            EXPECT_NEAR(out[1], g, 1e-15);
            EXPECT_NEAR(out[2], 1.0 - r, 1e-15);
        }
    }

    // A table whose every grid point is distinct; domain -0.5 to 2 on red, 0 to 1 elsewhere.
    test::CubeTextOptions options;
    options.domain_min = {-0.5, 0, 0};
    options.domain_max = {2, 1, 1};
    // The function receives grid positions from 0 to 1, not domain values: red index 2 of 0..4
    // arrives as 0.5 although it stands for 0.75 in the domain. The results are multiples of 1/16,
    // which a float holds exactly, so the checks below can be strict.
    auto ramp = [](double r, double g, double b) -> std::array<double, 3> { return {r, g + 0.25 * r, b - 0.5}; };
    const auto lut = load_cube(write_temp_file("ramp5.cube", cube_text(5, ramp, options)));
    // Index of the red value of the last grid point: 3 * 124 = 372, with green and blue following
    // at 373 and 374.
    const std::size_t last = 3 * (5 * 5 * 5 - 1);
    // The domain maximum samples the last grid point exactly (i = N - 2, f = 1); inputs beyond
    // the domain clamp to its edges.
    const std::array<double, 3> top = lut->sample({2.0, 1.0, 1.0});
    EXPECT_EQ(top, (std::array<double, 3>{lut->values[last], lut->values[last + 1], lut->values[last + 2]}));
    // Each channel is clamped to its own limits: red 7.0 to 2, green 3.0 and blue 1.5 to 1.
    EXPECT_EQ(lut->sample({7.0, 3.0, 1.5}), top);
    const std::array<double, 3> bottom = lut->sample({-0.5, 0.0, 0.0});
    EXPECT_EQ(bottom, (std::array<double, 3>{lut->values[0], lut->values[1], lut->values[2]}));
    EXPECT_EQ(lut->sample({-3.0, -1.0, -0.1}), bottom);
    // Red 0.75 sits at t = 0.5 of the domain: grid index 2 of 0..4 exactly.
    const std::array<double, 3> mid = lut->sample({0.75, 0.0, 0.0});
    // (0.75 + 0.5) / 2.5 is 0.5, times 4 is index 2, so no blending takes place. The ramp there
    // gives red 0.5, green 0 + 0.25 * 0.5 = 0.125 and blue -0.5.
    EXPECT_DOUBLE_EQ(mid[0], 0.5);
    EXPECT_DOUBLE_EQ(mid[1], 0.125);
    EXPECT_DOUBLE_EQ(mid[2], -0.5);
}

TEST(CubeLut, CacheSharesTablesUntilEvicted) {
    const std::string first = write_temp_file("cache-first.cube", cube_text(2, test::identity_curve));
    const auto a = load_cube(first);
    // Equal addresses show that the second call returned the cached table; equal values would also
    // fit a second parse.
    EXPECT_EQ(load_cube(first).get(), a.get());

    // Editing the file has no effect while the path is cached.
    write_temp_file("cache-first.cube", cube_text(3, test::identity_curve));
    EXPECT_EQ(load_cube(first)->size, 2);

    const std::string other = cube_text(2, test::warm_curve);
    // Loads 65 other paths to push the first one out. This count must stay above what the cache
    // can hold, or the reload below would still return the old table.
    for (int i = 0; i < 65; ++i) load_cube(write_temp_file("cache-" + std::to_string(i) + ".cube", other));
    const auto reread = load_cube(first);
    // The pointer a still owns the old table, so its memory cannot be reused and a different
    // address proves a new load.
    EXPECT_NE(reread.get(), a.get());
    EXPECT_EQ(reread->size, 3);
    EXPECT_EQ(a->size, 2);  // holders keep their table after eviction
}

TEST(CubeLut, ConcurrentLoadsOfOnePathAllSucceed) {
    const std::string path = write_temp_file("concurrent.cube", cube_text(33, test::warm_curve));
    // Sized before the threads start: each thread writes its own element through a reference,
    // which needs no lock but would dangle if the vector grew.
    std::vector<std::shared_ptr<const CubeLut>> results(6);
    std::vector<std::thread> threads;
    for (auto& slot : results) threads.emplace_back([&slot, &path] { slot = load_cube(path); });
    for (auto& t : threads) t.join();
    for (const auto& lut : results) {
        ASSERT_TRUE(lut);
        // Compares contents, not addresses, since threads that start together may each parse the
        // file. Once they are done, the last check requires repeated loads to share one table.
        EXPECT_EQ(lut->values, results[0]->values);
    }
    EXPECT_EQ(load_cube(path).get(), load_cube(path).get());
}

// ---- Files as grading tools write them ------------------------------------------------

// An interpolator written independently of the reader: 1D tables linearly, 3D tables as the
// weighted sum of the eight corners of the cell.
struct Reference {
    int size_1d = 0;
    // Each row holds the curve value of all three channels at one position; the channels share the
    // input range below.
    std::vector<std::array<double, 3>> curve;
    double curve_low = 0, curve_high = 1;
    int size_3d = 0;
    std::vector<std::array<double, 3>> grid;  // red fastest
    std::array<double, 3> low{0, 0, 0}, high{1, 1, 1};

    // Maps x to a fractional grid index, clamped at both ends: 0.75 in -0.5 to 2 with 5 points
    // gives 2.0. hi must be above lo, or the division fails to give a usable position.
    static double position(double x, double lo, double hi, int n) {
        return std::clamp((x - lo) / (hi - lo), 0.0, 1.0) * (n - 1);
    }
    std::array<double, 3> operator()(std::array<double, 3> in) const {
        if (size_1d > 0) {
            for (int c = 0; c < 3; ++c) {
                const double t = position(in[c], curve_low, curve_high, size_1d);
                // Capped at size - 2 so that i + 1 stays inside the table. At the upper edge t is
                // size - 1, which leaves a fraction of 1 and selects the last row exactly.
                const int i = std::min(static_cast<int>(t), size_1d - 2);
                // Overwrites the input, so the grid stage below receives the curve's output and
                // applies its own range to it.
                in[c] = curve[i][c] + (curve[i + 1][c] - curve[i][c]) * (t - i);
            }
        }
        if (size_3d == 0) return in;
        int i[3];
        double f[3];
        for (int c = 0; c < 3; ++c) {
            const double t = position(in[c], low[c], high[c], size_3d);
            i[c] = std::min(static_cast<int>(t), size_3d - 2);
            f[c] = t - i[c];
        }
        std::array<double, 3> out{0, 0, 0};
        for (int corner = 0; corner < 8; ++corner) {
            // The three bits of corner choose the low or high side per axis: corner 5 (binary 101)
            // is high red, low green, high blue. The eight weights add up to 1.
            const int dr = corner & 1, dg = (corner >> 1) & 1, db = corner >> 2;
            const double w = (dr ? f[0] : 1 - f[0]) * (dg ? f[1] : 1 - f[1]) * (db ? f[2] : 1 - f[2]);
            // Red varies fastest, then green, then blue. For size 33 and point (1, 2, 3) the index
            // is (3 * 33 + 2) * 33 + 1 = 3334.
            const auto& v = grid[(static_cast<std::size_t>(i[2] + db) * size_3d + (i[1] + dg)) * size_3d + (i[0] + dr)];
            for (int c = 0; c < 3; ++c) out[c] += w * v[c];
        }
        return out;
    }
};

// The format must consume doubles, three at most. With a single "%.6f" the extra arguments are
// ignored, which lets data_lines format one value. snprintf cuts off a line too long for the
// buffer.
std::string number_line(const std::array<double, 3>& v, const char* format) {
    char line[160];
    std::snprintf(line, sizeof line, format, v[0], v[1], v[2]);
    return line;
}

// Fills the reference's tables from functions and writes the data lines, in file order.
std::string data_lines(Reference& ref, const char* format, const char* eol,
                       const std::function<std::array<double, 3>(double)>& curve, const test::CubeFunction& cube) {
    // Curve rows come before grid rows, as the reader expects when a file has both. The sizes in
    // ref must already be set, and its tables must be empty because rows are appended.
    std::string text;
    for (int i = 0; i < ref.size_1d; ++i) {
        std::array<double, 3> v = curve(static_cast<double>(i) / (ref.size_1d - 1));
        text += number_line(v, format) + eol;
        // Repeats the loss the value suffers on its way through the file: 1/3 becomes "0.333333"
        // and then the nearest float. The row format must also print six decimals, or the
        // reference would differ from the loaded table by more than the test allows.
        for (double& x : v) x = static_cast<float>(std::strtod(number_line({x, 0, 0}, "%.6f").c_str(), nullptr));
        ref.curve.push_back(v);
    }
    // Without a grid this is -1, but the loops then run zero times and it is never used as a
    // divisor.
    const double d = ref.size_3d - 1;
    for (int b = 0; b < ref.size_3d; ++b) {
        for (int g = 0; g < ref.size_3d; ++g) {
            for (int r = 0; r < ref.size_3d; ++r) {
                const std::array<double, 3> v = cube(r / d, g / d, b / d);
                text += number_line(v, format) + eol;
                std::array<double, 3> stored;
                for (int c = 0; c < 3; ++c) {
                    stored[c] = static_cast<float>(std::strtod(number_line({v[c], 0, 0}, "%.6f").c_str(), nullptr));
                }
                ref.grid.push_back(stored);
            }
        }
    }
    return text;
}

// Maps 0 to 1 onto itself with a different shape per channel, so a swapped channel shows up in the
// results.
std::array<double, 3> shaper_curve(double x) { return {std::sqrt(x), 0.9 * x * x + 0.1 * x, x * (2 - x)}; }

TEST(CubeLut, FilesAsGradingToolsWriteThemSampleLikeAnIndependentInterpolator) {
    struct ToolFile {
        const char* name;
        std::string text;
        Reference ref;
    };
    std::vector<ToolFile> files;
    {
        // A Resolve 65-point 3D export: input range line, six decimals.
        ToolFile f{"resolve-3d-65", "", {}};
        f.ref.size_3d = 65;
        f.text = "# DaVinci Resolve cube\nTITLE \"Film look\"\nLUT_3D_SIZE 65\nLUT_3D_INPUT_RANGE 0.0000000000 1.0000000000\n\n" +
                 data_lines(f.ref, "%.6f %.6f %.6f", "\n", shaper_curve, test::warm_curve);
        files.push_back(std::move(f));
    }
    {
        // A Resolve 1D export with a wider input range.
        ToolFile f{"resolve-1d", "", {}};
        f.ref.size_1d = 1024;
        // Only the middle of the curve is reached by the test inputs; an input of 0.5 sits at (0.5
        // + 0.25) / 1.5 = 0.5 of it.
        f.ref.curve_low = -0.25, f.ref.curve_high = 1.25;
        f.text = "TITLE \"Log to video\"\nLUT_1D_SIZE 1024\nLUT_1D_INPUT_RANGE -0.2500000000 1.2500000000\n\n" +
                 data_lines(f.ref, "%.6f %.6f %.6f", "\n", shaper_curve, test::warm_curve);
        files.push_back(std::move(f));
    }
    {
        // 1D shaper then 3D in one file (Resolve and OpenColorIO's baker write this).
        ToolFile f{"shaper-3d", "", {}};
        f.ref.size_1d = 4096;
        // The two ranges differ, so using one for both stages would fail. Input 1 lies at 1/4 of
        // the curve, where red is about 1.5 * sqrt(0.25) = 0.75; that is half of the grid's range,
        // index 16 of 0..32.
        f.ref.curve_low = 0, f.ref.curve_high = 4;
        f.ref.size_3d = 33;
        f.ref.low = {0, 0, 0}, f.ref.high = {1.5, 1.5, 1.5};
        f.text = "# Generated by a colour pipeline baker\nLUT_1D_SIZE 4096\nLUT_1D_INPUT_RANGE 0.000000 4.000000\n"
                 "LUT_3D_SIZE 33\nLUT_3D_INPUT_RANGE 0.000000 1.500000\n" +
                 data_lines(
                     f.ref, "%.6f %.6f %.6f", "\n", [](double x) { return std::array<double, 3>{1.5 * std::sqrt(x), x, 1.5 * x * x}; },
                     test::warm_curve);
        files.push_back(std::move(f));
    }
    {
        // Photoshop's Export Color Lookup: comment lines between sections, DOMAIN lines.
        ToolFile f{"adobe-3d", "", {}};
        f.ref.size_3d = 32;
        f.text = "#Created by: Adobe Photoshop Export Color Lookup Plugin\nTITLE \"Teal\"\n\n#LUT size\nLUT_3D_SIZE 32\n\n"
                 "#data domain\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n\n#LUT data points\n" +
                 data_lines(f.ref, "%.6f %.6f %.6f", "\n", shaper_curve, test::warm_curve);
        files.push_back(std::move(f));
    }
    {
        // A 1D table with DOMAIN lines (the Adobe form of a 1D cube).
        ToolFile f{"adobe-1d", "", {}};
        f.ref.size_1d = 256;
        // Must match the DOMAIN lines in the text: without a 3D table they set the curve's input
        // range.
        f.ref.curve_low = 0, f.ref.curve_high = 2;
        f.text = "TITLE \"Curve\"\nLUT_1D_SIZE 256\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\n" +
                 data_lines(f.ref, "%.6f %.6f %.6f", "\n", shaper_curve, test::warm_curve);
        files.push_back(std::move(f));
    }
    {
        // A Windows tool: byte-order mark, CRLF, lower-case keywords, tabs, blank lines and
        // comments among and after the data lines.
        ToolFile f{"bom-crlf-comments", "", {}};
        f.ref.size_3d = 9;
        std::string data = data_lines(f.ref, "%.6f\t%.6f  %.6f # point", "\r\n", shaper_curve, test::warm_curve);
        // Adding 2 steps past the line ending, so the extra lines go between two rows and do not
        // split one.
        const std::size_t middle = data.find("\r\n", data.size() / 2) + 2;
        data.insert(middle, "\r\n# half way\r\n   \r\n");
        f.text = "\xEF\xBB\xBFtitle \"Windows\"\r\nlut_3d_size 9 # grid\r\nlut_3d_input_range 0 1\r\n" + data;
        files.push_back(std::move(f));
    }

    // A fixed seed repeats the same inputs on every run, so a failure can be reproduced.
    std::mt19937 rng(65);
    // Reaches slightly past 0 and 1 so that clamping is also compared for files with that range.
    std::uniform_real_distribution<double> unit(-0.05, 1.05);
    for (const ToolFile& f : files) {
        SCOPED_TRACE(f.name);
        const auto lut = load_cube(write_temp_file(std::string("tool-") + f.name + ".cube", f.text));
        EXPECT_EQ(lut->size, f.ref.size_3d);
        EXPECT_EQ(lut->size_1d, f.ref.size_1d);
        std::vector<std::array<double, 3>> inputs = {{0, 0, 0}, {1, 1, 1}, {0.5, 0.25, 1}, {1, 0, 0.999}};
        for (int i = 0; i < 3000; ++i) inputs.push_back({unit(rng), unit(rng), unit(rng)});
        for (const auto& in : inputs) {
            const auto got = lut->sample(in);
            const auto want = f.ref(in);
            // Both sides start from the same floats and work in double, which leaves only rounding
            // differences far below 1e-9.
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(got[c], want[c], 1e-9) << in[0] << " " << in[1] << " " << in[2];
        }
    }
}

// A file that grades today keeps its exact table: the same bytes with extra tool lines around
// them load to the same floats and domain.
TEST(CubeLut, PlainTablesLoadAsBefore) {
    const std::string plain = cube_text(17, test::warm_curve);
    const auto a = load_cube(write_temp_file("plain17.cube", plain));
    // The added line states the range 0 to 1, so it must change neither the values nor the domain.
    const auto b = load_cube(write_temp_file("plain17-range.cube", "LUT_3D_INPUT_RANGE 0 1\n" + plain));
    EXPECT_EQ(a->values, b->values);
    EXPECT_EQ(a->domain_min, b->domain_min);
    EXPECT_EQ(a->domain_max, b->domain_max);
    // A file without a 1D size must leave the curve stage empty.
    EXPECT_EQ(a->size_1d, 0);
    EXPECT_TRUE(a->values_1d.empty());
}

}  // namespace
}  // namespace vantrel
