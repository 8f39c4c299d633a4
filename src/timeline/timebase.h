#pragma once

#include "core/sample_clock.h"

#include <cstdint>

namespace vantrel {

// The document's frame rate num / den. Timeline positions are integer frames; sound
// positions are integer samples on the 48000 Hz clock, derived from frames by one rule.
class Timebase {
public:
    constexpr Timebase() noexcept = default;
    constexpr Timebase(std::int32_t num, std::int32_t den) noexcept : num(num), den(den) {}

    // frame * den / num in double precision.
    constexpr double seconds(std::int64_t frame) const noexcept {
        return static_cast<double>(frame) * static_cast<double>(den) / static_cast<double>(num);
    }

    // First sample of the frame: frame * den * 48000 / num rounded to nearest, halves up.
    // Throws "timeline frame exceeds the sample clock range" for a negative frame or one
    // beyond the largest frame whose sample number fits in 64 bits.
    std::int64_t sample_boundary(std::int64_t frame) const;

    // The largest frame that sample_boundary accepts.
    std::int64_t max_frame() const noexcept;

    std::int32_t num = 30;
    std::int32_t den = 1;
};

}  // namespace vantrel
