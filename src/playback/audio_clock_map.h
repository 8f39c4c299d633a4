#pragma once

#include <cstdint>
#include <deque>

namespace vantrel {

// Which device frames carry which timeline samples: fed with every block handed to the
// output, asked which timeline sample has been heard once the device consumed up to a
// device frame. Not synchronised; one map per output session.
class AudioClockMap {
public:
    explicit AudioClockMap(std::int64_t played = 0) : played_(played) {}

    // Appends a block of device_frames frames whose first timeline_frames frames carry
    // timeline audio from timeline_start; the rest of the block is silence.
    // Throws "invalid device clock span" or "overlapping device clock spans".
    void submitted(std::int64_t device_start, std::int32_t device_frames, std::int64_t timeline_start,
                   std::int32_t timeline_frames);

    // The played timeline position once every device frame before device_position was
    // consumed. Never decreases.
    std::int64_t consumed(std::int64_t device_position);

    std::int64_t played() const { return played_; }
    std::size_t pending_spans() const { return spans_.size(); }

private:
    struct Span {
        std::int64_t device_start;
        std::int64_t device_end;
        std::int64_t timeline_start;
        std::int32_t timeline_frames;
    };
    std::deque<Span> spans_;
    std::int64_t played_;
};

}  // namespace vantrel
