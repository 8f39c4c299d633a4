#pragma once

// Mask stacks of visual clips: each mask is prepared once per layer and time into a
// MaskShape, then asked for a coverage factor (0 to 1) at every source position that the
// compositor samples. The factors of a stack multiply into the pixel's alpha.
//
// Mask units: a source position (sx, sy) on a w x h source (pixel centres at whole
// numbers) is at ((sx + 0.5) / w * A, (sy + 0.5) / h) with A = w / h, so one unit is the
// source height in both directions.

#include "timeline/clip_params.h"

#include <nlohmann/json_fwd.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vantrel {

// One mask at one instant, in mask units.
struct MaskShape {
    MaskKind kind = MaskKind::rectangle;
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

// The same from the typed mask; its members' failures are raised in the order above.
MaskShape prepare_mask(const MaskSpec& mask, double aspect, double t);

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

    // The same from the typed masks of the clip's "masks" array (empty for anything else).
    MaskStack(const std::vector<MaskSpec>& masks, int source_width, int source_height, double t);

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

    // Where a shape's coverage is certainly 0 or 1, found from a cheaper estimate of the
    // position in the mask frame (multiplications only, no hypot or square root). The
    // estimate differs from the position the exact computation uses by rounding alone, far
    // less than `margin`; every threshold below is moved inwards by more than that margin
    // plus the rounding of the exact computation, so a position is classified only where
    // the exact computation returns that very value. Everything else (and positions that
    // are not finite or very far out) takes the exact computation.
    struct Quick {
        enum Kind : std::uint8_t { none, box, ellipse, line, radial, polygon };
        Kind kind = none;
        double limit = 0;           // |sx| and |sy| up to which the estimate's bound holds
        double k = 0, ox = 0, oy = 0;  // u ~ sx * k + ox, v ~ sy * k + oy
        double cos = 1, sin = 0;
        double inside = 1, outside = 0;  // coverage (after inversion) in the sure regions
        // box: sure inside when |ru| <= in_x && |rv| <= in_y && (|ru| <= in_cx || |rv| <= in_cy);
        //      sure outside when |ru| >= out_x || |rv| >= out_y.
        // ellipse / radial: e = ru^2 * ex + rv^2 * ey; sure inside when e <= in_x, sure
        //      outside when e >= out_x. line: sure inside when rv <= in_x, outside when rv >= out_x.
        // polygon: sure outside beyond [in_x, out_x] x [in_y, out_y]; else its grid's far cells.
        double in_x = 0, in_y = 0, in_cx = 0, in_cy = 0, out_x = 0, out_y = 0;
        double ex = 0, ey = 0;
        // polygon grid: cell states (0 far outside, 1 far inside, 2 near), side x side cells
        const std::uint8_t* cells = nullptr;
        int side = 0;
        double grid_x0 = 0, grid_y0 = 0, columns_per_unit = 0, rows_per_unit = 0;
    };

    // Coverage of shape k; equal bit for bit to mask_coverage(shapes_[k], ...).
    double shape_coverage(std::size_t k, double sx, double sy) const {
        const Quick& q = quick_[k];
        if (q.kind != Quick::none && std::abs(sx) <= q.limit && std::abs(sy) <= q.limit) {
            const double u = sx * q.k + q.ox;
            const double v = sy * q.k + q.oy;
            const double ru = u * q.cos + v * q.sin;
            const double rv = v * q.cos - u * q.sin;
            switch (q.kind) {
            case Quick::box: {
                const double au = std::abs(ru);
                const double av = std::abs(rv);
                if (au <= q.in_x && av <= q.in_y && (au <= q.in_cx || av <= q.in_cy)) return q.inside;
                if (au >= q.out_x || av >= q.out_y) return q.outside;
                break;
            }
            case Quick::ellipse:
            case Quick::radial: {
                const double e = ru * ru * q.ex + rv * rv * q.ey;
                if (e <= q.in_x) return q.inside;
                if (e >= q.out_x) return q.outside;
                break;
            }
            case Quick::line:
                if (rv <= q.in_x) return q.inside;
                if (rv >= q.out_x) return q.outside;
                break;
            case Quick::polygon: {
                if (!(ru >= q.in_x && ru <= q.out_x && rv >= q.in_y && rv <= q.out_y)) return q.outside;
                // The grid cell as the exact computation looks it up; a far cell's state
                // holds a margin beyond its border, wider than the estimate's error.
                int column = static_cast<int>((ru - q.grid_x0) * q.columns_per_unit);
                int row = static_cast<int>((rv - q.grid_y0) * q.rows_per_unit);
                column = column < 0 ? 0 : (column > q.side - 1 ? q.side - 1 : column);
                row = row < 0 ? 0 : (row > q.side - 1 ? q.side - 1 : row);
                const std::uint8_t state = q.cells[static_cast<std::size_t>(row) * q.side + column];
                if (state == 1) return q.inside;
                if (state == 0) return q.outside;
                break;
            }
            default:
                break;
            }
        }
        const PolygonIndex* index = polygons_[k].get();
        if (index != nullptr) return polygon_coverage(shapes_[k], *index, sx, sy);
        return mask_coverage(shapes_[k], sx, sy, width_, height_);
    }
    double polygon_coverage(const MaskShape& shape, const PolygonIndex& index, double sx, double sy) const;
    void prepare_quick(std::size_t k);

    std::vector<MaskShape> shapes_;
    std::vector<std::shared_ptr<const PolygonIndex>> polygons_;  // one per shape, null if not a polygon
    std::vector<Quick> quick_;                                    // one per shape
    double width_ = 1.0;
    double height_ = 1.0;
};

}  // namespace vantrel
