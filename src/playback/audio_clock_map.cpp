#include "playback/audio_clock_map.h"

#include "core/errors.h"

#include <algorithm>

namespace vantrel {

void AudioClockMap::submitted(std::int64_t device_start, std::int32_t device_frames, std::int64_t timeline_start,
                              std::int32_t timeline_frames) {
    if (device_start < 0 || device_frames < 0 || timeline_start < 0 || timeline_frames < 0 ||
        device_frames < timeline_frames) {
        throw EngineError("invalid device clock span");
    }
    if (!spans_.empty() && device_start < spans_.back().device_end) {
        throw EngineError("overlapping device clock spans");
    }
    spans_.push_back({device_start, device_start + device_frames, timeline_start, timeline_frames});
}

std::int64_t AudioClockMap::consumed(std::int64_t p) {
    while (!spans_.empty()) {
        const Span& span = spans_.front();
        if (p >= span.device_end) {
            played_ = std::max(played_, span.timeline_start + span.timeline_frames);
            spans_.pop_front();
            continue;
        }
        if (p >= span.device_start) {
            played_ = std::max(played_, span.timeline_start + std::min<std::int64_t>(p - span.device_start, span.timeline_frames));
        }
        break;
    }
    return played_;
}

}  // namespace vantrel
