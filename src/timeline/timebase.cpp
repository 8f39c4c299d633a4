#include "timeline/timebase.h"

#include "core/errors.h"

#include <limits>

namespace vantrel {

std::int64_t Timebase::max_frame() const noexcept {
    return std::numeric_limits<std::int64_t>::max() / (static_cast<std::int64_t>(den) * kSampleRate);
}

std::int64_t Timebase::sample_boundary(std::int64_t frame) const {
    if (frame < 0 || frame > max_frame()) {
        throw EngineError(phrase::kSampleClockRange);
    }
    // The product fits in 64 bits by the limit above; the rounding term may not.
    const __int128 product = static_cast<__int128>(frame) * den * kSampleRate;
    return static_cast<std::int64_t>((product + num / 2) / num);
}

}  // namespace vantrel
