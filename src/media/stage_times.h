#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace vantrel {

// Process-wide counters of where rendering time goes. Counts are plain numbers; times are
// whole microseconds of the monotonic clock. Updated with atomic additions from any thread.
struct StageTimes {
    std::atomic<std::uint64_t> frames{0};        // "frames": frames rendered
    std::atomic<std::uint64_t> hw_frames{0};     // "hwFrames": hardware frames downloaded
    std::atomic<std::uint64_t> decoded{0};       // "decoded": frames received from decoders
    std::atomic<std::uint64_t> decode_us{0};     // "decodeMs"
    std::atomic<std::uint64_t> download_us{0};   // "downloadMs"
    std::atomic<std::uint64_t> convert_us{0};    // "convertMs"
    std::atomic<std::uint64_t> composite_us{0};  // "compositeMs"
    std::atomic<std::uint64_t> audio_us{0};      // "audioMs"
    std::atomic<std::uint64_t> frame_us{0};      // "frameMs"

    // Stores 0 into every counter, one after another.
    void reset();

    // {"audioMs","compositeMs","convertMs","decodeMs","decoded","downloadMs","frameMs","frames","hwFrames"}:
    // counts as unsigned integers, times as milliseconds per rendered frame with two decimals
    // (round(us / max(frames, 1) / 10) / 100, halves away from zero).
    nlohmann::json json() const;
};

// The one process-wide set of counters.
StageTimes& stage_times();

// Whole microseconds elapsed since `start` on the monotonic clock.
inline std::uint64_t elapsed_us(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// Adds the time from its construction to its destruction to one counter, also when the
// timed section ends by an exception.
class StageTimer {
public:
    explicit StageTimer(std::atomic<std::uint64_t>& counter)
        : counter_(counter), start_(std::chrono::steady_clock::now()) {}
    ~StageTimer() { counter_.fetch_add(elapsed_us(start_), std::memory_order_relaxed); }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    std::atomic<std::uint64_t>& counter_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace vantrel
