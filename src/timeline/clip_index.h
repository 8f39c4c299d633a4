#pragma once

// Clips by time: which clips may draw at a frame, found without visiting the others.

#include <cstdint>
#include <vector>

namespace vantrel {

// A static interval tree over half-open frame ranges [begin, end), each naming an item.
class FrameIndex {
public:
    struct Range {
        std::int64_t begin;
        std::int64_t end;
        std::int32_t item;
    };

    FrameIndex() = default;
    explicit FrameIndex(std::vector<Range> ranges);

    // The items whose range holds frame f, in ascending item order, into `out` (cleared first).
    void at(std::int64_t f, std::vector<std::int32_t>& out) const;

private:
    struct Node {
        std::int64_t centre = 0;
        std::int32_t left = -1, right = -1;
        std::vector<Range> by_begin;  // ranges holding the centre, ascending begin
        std::vector<Range> by_end;    // the same, descending end
    };
    std::int32_t build(std::vector<Range>& ranges);
    std::vector<Node> nodes_;
    std::int32_t root_ = -1;
};

}  // namespace vantrel
