/*
 * Checks the counters behind stage_times() by setting them directly and reading them back through
 * json(), which turns microsecond totals into milliseconds per rendered frame. The tests share the
 * one object that stage_times() returns, so each resets it before measuring and leaves it at zero
 * for the next.
 */
#include "media/stage_times.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <thread>

namespace vantrel {
namespace {

TEST(StageTimes, ResetGivesZeroEverywhere) {
    StageTimes& t = stage_times();
    t.frames = 5;
    t.decode_us = 777;
    t.hw_frames = 2;
    t.reset();
    const nlohmann::json j = t.json();
    // The dump is compared as text, which also pins the number types: times print as 0.0 and
    // counts as 0. The keys come out sorted because nlohmann::json keeps object keys in order.
    EXPECT_EQ(j.dump(),
              R"({"audioMs":0.0,"compositeMs":0.0,"convertMs":0.0,"decodeMs":0.0,"decoded":0,"downloadMs":0.0,)"
              R"("frameMs":0.0,"frames":0,"hwFrames":0})");
    EXPECT_TRUE(j.at("frames").is_number_unsigned());
    EXPECT_TRUE(j.at("frameMs").is_number_float());
}

TEST(StageTimes, TimesAreMillisecondsPerRenderedFrameWithTwoDecimals) {
    StageTimes& t = stage_times();
    struct Case {
        std::uint64_t frames, frame_us, decoded, decode_us;
        double frame_ms, decode_ms;
    };
    // For the first case, 100000 us over 3 frames is 3333.3 hundredths of a millisecond, rounded
    // to 3333 and shown as 33.33.
    const Case cases[] = {
        {3, 100000, 0, 0, 33.33, 0.0},
        {1, 12345, 0, 0, 12.35, 0.0},       // 1234.5 rounds away from zero
        {5, 0, 10, 50000, 0.0, 10.0},        // per rendered frame, not per decoded frame
        {0, 4999, 0, 5000, 5.0, 5.0},        // no frames: divided by 1 (499.9 and 500 hundredths)
        {2, 1, 0, 9, 0.0, 0.0},              // 0.05 and 0.45 hundredths round down
    };
    for (const Case& c : cases) {
        t.reset();
        t.frames = c.frames;
        t.frame_us = c.frame_us;
        t.decoded = c.decoded;
        t.decode_us = c.decode_us;
        const nlohmann::json j = t.json();
        EXPECT_DOUBLE_EQ(j.at("frameMs").get<double>(), c.frame_ms) << c.frames << " " << c.frame_us;
        EXPECT_DOUBLE_EQ(j.at("decodeMs").get<double>(), c.decode_ms) << c.decode_us;
        EXPECT_EQ(j.at("decoded").get<std::uint64_t>(), c.decoded);
        EXPECT_EQ(j.at("frames").get<std::uint64_t>(), c.frames);
    }
    t.reset();
}

TEST(StageTimes, TimerAddsOnExceptionAndCountersAddAcrossThreads) {
    StageTimes& t = stage_times();
    t.reset();
    try {
        StageTimer timer(t.composite_us);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    // Unwinding destroys the timer before the handler runs, so the sleep is already counted here.
    EXPECT_GE(t.composite_us.load(), 2000u);

    // Both threads add to the same counter; a lost update would leave the sum below 20000.
    std::thread a([&] { for (int i = 0; i < 10000; ++i) t.decoded.fetch_add(1); });
    std::thread b([&] { for (int i = 0; i < 10000; ++i) t.decoded.fetch_add(1); });
    a.join();
    b.join();
    EXPECT_EQ(t.json().at("decoded").get<std::uint64_t>(), 20000u);
    t.reset();
}

}  // namespace
}  // namespace vantrel
