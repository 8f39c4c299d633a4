#include "timeline/clip_index.h"

#include <algorithm>

namespace vantrel {

FrameIndex::FrameIndex(std::vector<Range> ranges) {
    std::erase_if(ranges, [](const Range& r) { return r.begin >= r.end; });
    root_ = build(ranges);
}

// The centre is the median begin; ranges that hold it stay at the node, the others go to
// the side they lie on, so each side holds at most half of the ranges.
std::int32_t FrameIndex::build(std::vector<Range>& ranges) {
    if (ranges.empty()) return -1;
    std::vector<std::int64_t> begins(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) begins[i] = ranges[i].begin;
    std::nth_element(begins.begin(), begins.begin() + static_cast<std::ptrdiff_t>(begins.size() / 2), begins.end());
    const std::int64_t centre = begins[begins.size() / 2];

    std::vector<Range> left, right, here;
    for (const Range& r : ranges) {
        if (r.end <= centre) {
            left.push_back(r);
        } else if (r.begin > centre) {
            right.push_back(r);
        } else {
            here.push_back(r);
        }
    }
    ranges.clear();
    ranges.shrink_to_fit();

    const std::int32_t id = static_cast<std::int32_t>(nodes_.size());
    nodes_.emplace_back();
    nodes_[static_cast<std::size_t>(id)].centre = centre;
    std::vector<Range> by_end = here;
    std::sort(here.begin(), here.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::sort(by_end.begin(), by_end.end(), [](const Range& a, const Range& b) { return a.end > b.end; });
    nodes_[static_cast<std::size_t>(id)].by_begin = std::move(here);
    nodes_[static_cast<std::size_t>(id)].by_end = std::move(by_end);
    const std::int32_t l = build(left);
    const std::int32_t r = build(right);
    nodes_[static_cast<std::size_t>(id)].left = l;
    nodes_[static_cast<std::size_t>(id)].right = r;
    return id;
}

void FrameIndex::at(std::int64_t f, std::vector<std::int32_t>& out) const {
    out.clear();
    for (std::int32_t n = root_; n >= 0;) {
        const Node& node = nodes_[static_cast<std::size_t>(n)];
        if (f < node.centre) {
            // Every range here ends after the centre: it holds f when it begins at or before f.
            for (const Range& r : node.by_begin) {
                if (r.begin > f) break;
                out.push_back(r.item);
            }
            n = node.left;
        } else {
            // Every range here begins at or before the centre: it holds f when it ends after f.
            for (const Range& r : node.by_end) {
                if (r.end <= f) break;
                out.push_back(r.item);
            }
            n = node.right;
        }
    }
    std::sort(out.begin(), out.end());
}

}  // namespace vantrel
