/*
 * Turns the process-wide rendering counters into per-frame averages; each counter is read or
 * zeroed on its own, so a report or reset made while threads still add can mix moments.
 */
#include "media/stage_times.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace vantrel {

void StageTimes::reset() {
    frames.store(0);
    hw_frames.store(0);
    decoded.store(0);
    decode_us.store(0);
    download_us.store(0);
    convert_us.store(0);
    composite_us.store(0);
    audio_us.store(0);
    frame_us.store(0);
}

nlohmann::json StageTimes::json() const {
    // Read once, so the reported count and all the averages rest on the same number of frames.
    const std::uint64_t frame_count = frames.load();
    const double n = static_cast<double>(std::max<std::uint64_t>(frame_count, 1));
    auto per_frame_ms = [n](const std::atomic<std::uint64_t>& counter) {
        // For 12345 us over 2 frames: 6172.5, then 617.25, rounded to 617, gives 6.17 ms.
        return std::round(static_cast<double>(counter.load()) / n / 10.0) / 100.0;
    };
    nlohmann::json out = nlohmann::json::object();
    out["frames"] = frame_count;
    out["hwFrames"] = hw_frames.load();
    out["decoded"] = decoded.load();
    out["decodeMs"] = per_frame_ms(decode_us);
    out["downloadMs"] = per_frame_ms(download_us);
    out["convertMs"] = per_frame_ms(convert_us);
    out["compositeMs"] = per_frame_ms(composite_us);
    out["audioMs"] = per_frame_ms(audio_us);
    out["frameMs"] = per_frame_ms(frame_us);
    return out;
}

StageTimes& stage_times() {
    // Constructed once, on the first call, even when several threads arrive together.
    static StageTimes times;
    return times;
}

}  // namespace vantrel
