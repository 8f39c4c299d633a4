/*
 * Checks that parallel_rows splits a row range into the expected bands, waits for all of them,
 * hands a band's exception to the caller, and copes with concurrent and nested calls. The last
 * test runs the blur and convolution filters at 1, 3 and 8 threads and expects identical values.
 * The thread limit is global state, so the tests set it through a scoped ThreadLimit. Band bodies
 * run on several threads at once, so what they share is atomic or behind a mutex.
 */
#include "core/float_plane.h"
#include "core/parallel_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

// Holds a limit for one scope, also when a failed ASSERT or an exception leaves it early. The
// destructor sets 0 and does not bring back the previous limit, so the end of an inner guard also
// ends the outer one's limit.
struct ThreadLimit {
    explicit ThreadLimit(unsigned n) { set_row_thread_limit(n); }
    ~ThreadLimit() { set_row_thread_limit(0); }
};

// The bands of one call, sorted.
std::vector<std::pair<int, int>> bands(int begin, int end, const RowPolicy& policy = {}) {
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen;
    parallel_rows(begin, end, [&](int a, int b) {
        const std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(a, b);
    }, policy);
    // Bands finish in no fixed order, so they are sorted before comparison.
    std::sort(seen.begin(), seen.end());
    return seen;
}

TEST(ParallelRows, BandsCoverTheRangeOnceWithTheDocumentedSplit) {
    const ThreadLimit limit(8);
    struct Case {
        int begin, end, grain;
        std::vector<std::pair<int, int>> expected;
    };
    // With 1080 rows the grain of 48 would allow 22 bands, but the limit of 8 gives eight of 135.
    // Nine rows at grain 1 round up to 2 rows a band, so five bands use them up and the body isn't
    // called for the rest.
    const Case cases[] = {
        {0, 0, kRowGrain, {}},
        {5, 3, kRowGrain, {}},
        {0, 47, kRowGrain, {{0, 47}}},
        {0, 100, kRowGrain, {{0, 50}, {50, 100}}},          // 100 / 48 = 2 bands
        {10, 1090, kRowGrain, {{10, 145}, {145, 280}, {280, 415}, {415, 550}, {550, 685}, {685, 820}, {820, 955}, {955, 1090}}},
        {0, 9, 1, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 9}}},  // 8 bands of 2: the last ones run empty
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bands(c.begin, c.end, RowPolicy{c.grain}), c.expected) << c.begin << ".." << c.end;
    }
    EXPECT_EQ(row_band_count(1080), 8);
    // A second band needs two full grains: 95 / 48 is 1, so 95 rows stay together.
    EXPECT_EQ(row_band_count(95), 1);
    const ThreadLimit two(2);
    EXPECT_EQ(row_band_count(1080), 2);
    EXPECT_EQ(bands(0, 1080), (std::vector<std::pair<int, int>>{{0, 540}, {540, 1080}}));
}

TEST(ParallelRows, AFailingBandIsRethrownAfterEveryBandFinished) {
    const ThreadLimit limit(8);
    std::atomic<int> rows{0};
    EXPECT_THROW(parallel_rows(0, 480, [&](int a, int b) {
                     // Rows are counted before the throw, so the failing band is part of the 480.
                     // The eight bands hold 60 rows each, and the fifth starts at 240.
                     rows += b - a;
                     if (a == 240) throw std::runtime_error("band failed");
                 }),
                 std::runtime_error);
    EXPECT_EQ(rows.load(), 480);
}

TEST(ParallelRows, ReturnsOnlyOnceEveryBandIsDone) {
    // Bands on the workers that take longer than the caller waits before it sleeps, and bands
    // quick enough to end while it is still watching, in turn.
    const ThreadLimit limit(8);
    for (int call = 0; call < 12; ++call) {
        const auto pause = std::chrono::microseconds(call % 2 == 0 ? 3000 : 20);
        const std::thread::id caller = std::this_thread::get_id();
        // This counter lives in the loop body, so a call that returned early would show a short
        // count and leave a worker writing to a dead variable.
        std::atomic<int> rows{0};
        parallel_rows(0, 480, [&](int a, int b) {
            // Only bands on workers are held up, so the caller runs out of work first and has to
            // wait for them.
            if (std::this_thread::get_id() != caller) std::this_thread::sleep_for(pause);
            rows += b - a;
        });
        EXPECT_EQ(rows.load(), 480) << "call " << call;
    }
}

TEST(ParallelRows, WorkersPersistAcrossCalls) {
    const ThreadLimit limit(8);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    for (int call = 0; call < 200; ++call) {
        parallel_rows(0, 480, [&](int, int) {
            const std::lock_guard<std::mutex> lock(mutex);
            seen.insert(std::this_thread::get_id());
        });
    }
    // The caller and at most seven workers, however many calls ran.
    EXPECT_LE(seen.size(), static_cast<std::size_t>(kMaxRowThreads));
}

TEST(ParallelRows, CallsFromSeveralThreadsAndInsideBandsAllFinish) {
    const ThreadLimit limit(8);
    std::atomic<long> rows{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&rows] {
            for (int call = 0; call < 50; ++call) {
                parallel_rows(0, 480, [&rows](int a, int b) {
                    // A kernel inside a band splits its own rows too.
                    parallel_rows(0, 96, [&rows](int c, int d) { rows += d - c; }, RowPolicy{8});
                    rows += b - a;
                });
            }
        });
    }
    for (std::thread& t : callers) t.join();
    // Each outer call has 8 bands, and each band runs a nested call over 96 rows: 480 + 768 = 1248
    // rows a call, 249600 over 200 calls.
    EXPECT_EQ(rows.load(), 4L * 50 * (480 + 8 * 96));
}

// A plane of varied values.
FloatBuffer plane(int w, int h) {
    FloatBuffer values(static_cast<std::size_t>(w) * h);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Unsigned overflow wraps by definition, so the sequence is the same everywhere. The top
        // 24 bits fit a float exactly, which keeps the values from 0 to just below 1.
        state = state * 1664525u + 1013904223u;
        values[i] = static_cast<float>(state >> 8) / 16777216.0f;
    }
    return values;
}

std::vector<float> contents(const FloatBuffer& b) { return std::vector<float>(b.data(), b.data() + b.size()); }

TEST(FloatPlane, FiltersDoNotDependOnTheRowSplit) {
    const int w = 131;
    // 407 rows don't divide evenly: 3 threads give bands of 136, 136 and 135, and 8 threads give
    // seven of 51 and one of 50, so the seams fall on different rows.
    const int h = 407;
    std::vector<std::vector<float>> blurred, convolved;
    std::vector<std::vector<std::uint8_t>> rgb;
    Image picture(w, h);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<std::uint8_t>(i * 7919 % 251);
    for (unsigned threads : {1u, 3u, 8u}) {
        const ThreadLimit limit(threads);
        FloatBuffer values = plane(w, h);
        FloatBuffer scratch;
        box_blur_pass(values, scratch, w, h, 3, true);
        box_blur_pass(values, scratch, w, h, 3, false);
        blurred.push_back(contents(values));
        values = plane(w, h);
        const std::vector<float> weights{0.1f, 0.2f, 0.4f, 0.2f, 0.1f};
        convolve_pass(values, scratch, w, h, weights, true);
        convolve_pass(values, scratch, w, h, weights, false);
        convolved.push_back(contents(values));
        const auto bytes = box_blur_rgb(picture, 5);
        rgb.emplace_back(bytes.get(), bytes.get() + static_cast<std::size_t>(w) * h * 3);
    }
    for (std::size_t i = 1; i < blurred.size(); ++i) {
        // Exact equality is meant: a row's result may not depend on which band computed it.
        EXPECT_EQ(blurred[i], blurred[0]);
        EXPECT_EQ(convolved[i], convolved[0]);
        EXPECT_EQ(rgb[i], rgb[0]);
    }
    // Filters that did nothing would pass the comparisons above, so the blur must also have
    // changed the plane.
    EXPECT_NE(blurred[0], contents(plane(w, h)));
}

}  // namespace
}  // namespace vantrel
