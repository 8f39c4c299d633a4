#pragma once

// Mask stacks of visual clips: each mask is prepared once per layer and time into a
// MaskShape, then asked for a coverage factor (0 to 1) at every source position that the
// compositor samples. The factors of a stack multiply into the pixel's alpha.
//
// Mask units: a source position (sx, sy) on a w x h source (pixel centres at whole
// numbers) is at ((sx + 0.5) / w * A, (sy + 0.5) / h) with A = w / h, so one unit is the
// source height in both directions.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vantrel {

// One mask at one instant, in mask units.
struct MaskShape {
    std::int32_t type = 0;  // 0 rectangle, 1 ellipse, 2 linear, 3 radial, 4 polygon
    double cx = 0.5;
    double cy = 0.5;
    double half_width = 0.5;
    double half_height = 0.5;
    double cos = 1.0;
    double sin = 0.0;
    double feather = 0.0;   // fraction of the source's shorter side, in mask units
    double radius = 0.0;    // corner rounding of rectangles
    bool inverted = false;
    std::vector<std::pair<double, double>> points;  // polygon only, in the rotated mask frame
};

// Builds the shape of one mask object at local time t (frames since the clip's start)
// for a source of aspect w / h. Keyframed "x", "y", "width", "height", "rotation" and
// "feather" are sampled with sample_animatable. Raises the JSON library's errors for a
// member of the wrong type and for a polygon without "points" or a point without "x"/"y".
MaskShape prepare_mask(const nlohmann::json& mask, double aspect, double t);

// Coverage of one shape at source position (sx, sy) on a source of width x height
// pixels: a value in 0 to 1. Allocation-free, read only (safe from several threads).
double mask_coverage(const MaskShape& shape, double sx, double sy, double width, double height);

// The prepared stack of one layer: built once per layer and frame, before any pixel is
// drawn, then shared read-only by the compositor's row threads.
class MaskStack {
public:
    MaskStack() = default;

    // masks: the working clip's "masks" value (pass a null json when the member is
    // absent). Any value other than an array (null, an object) yields an empty stack.
    // source_width / source_height: the size of the source Image being placed (the
    // whole picture, before crop); the aspect is source_width / source_height.
    // t: the layer's local time in frames (the same t composite_layer gets).
    MaskStack(const nlohmann::json& masks, int source_width, int source_height, double t);

    // True when the stack has no masks: coverage is then 1 everywhere.
    bool empty() const { return shapes_.empty(); }

    // The row kernel's coverage step: returns a multiplied by the coverage of every mask,
    // in array order ((a x c1) x c2 ...), at the source position the kernel computed in
    // its source-position step (sx, sy: source pixel coordinates, pixel centres at whole
    // numbers, before the bilinear clamp). Pass a = sampled alpha x opacity. Call it for
    // every pixel that passed the box and crop tests. Allocation-free; stops early once
    // the value is 0 (the pixel is then left unchanged).
    double apply(double a, double sx, double sy) const {
        for (std::size_t k = 0; k < shapes_.size(); ++k) {
            if (a == 0.0) break;
            a *= shape_coverage(k, sx, sy);
        }
        return a;
    }

    // Product of the coverages alone (apply(1, sx, sy)). A result of exactly 0 means every
    // pixel drawn at this source position is left unchanged, so a kernel may test it
    // before sampling to skip hidden pixels, then still use apply() for the alpha.
    double coverage(double sx, double sy) const { return apply(1.0, sx, sy); }

    const std::vector<MaskShape>& shapes() const { return shapes_; }

private:
    struct PolygonIndex;  // edge bands of one polygon, for pixels that can skip far edges

    // Coverage of shape k; equal bit for bit to mask_coverage(shapes_[k], ...).
    double shape_coverage(std::size_t k, double sx, double sy) const {
        const PolygonIndex* index = polygons_[k].get();
        if (index != nullptr) return polygon_coverage(shapes_[k], *index, sx, sy);
        return mask_coverage(shapes_[k], sx, sy, width_, height_);
    }
    double polygon_coverage(const MaskShape& shape, const PolygonIndex& index, double sx, double sy) const;

    std::vector<MaskShape> shapes_;
    std::vector<std::shared_ptr<const PolygonIndex>> polygons_;  // one per shape, null if not a polygon
    double width_ = 1.0;
    double height_ = 1.0;
};

}  // namespace vantrel
