#include "render/mask_raster.h"

#include "timeline/clip_params.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace vantrel {
namespace {

constexpr double kOutsideEverywhere = -1.3407807929942596e154;
constexpr double kEdgeTolerance = 0.000000000001;

inline double ramp(double sd, double feather) {
    if (feather > 0) return std::clamp(sd / feather + 0.5, 0.0, 1.0);
    return sd < -kEdgeTolerance ? 0.0 : 1.0;
}

inline double rectangle_distance(const MaskShape& s, double ru, double rv) {
    const double qx = std::abs(ru) - s.half_width + s.radius;
    const double qy = std::abs(rv) - s.half_height + s.radius;
    const double ox = std::max(qx, 0.0);
    const double oy = std::max(qy, 0.0);
    // hypot(a, 0) is exactly |a|: the full hypot is needed only beyond a corner.
    const double corner = ox == 0.0 ? oy : (oy == 0.0 ? ox : std::hypot(ox, oy));
    return s.radius - corner - std::min(std::max(qx, qy), 0.0);
}

inline double ellipse_term(const MaskShape& s, double ru, double rv) {
    return std::sqrt(ru * ru / (s.half_width * s.half_width) + rv * rv / (s.half_height * s.half_height));
}

}  // namespace

MaskShape prepare_mask(const MaskSpec& mask, double aspect, double t) {
    MaskShape shape;
    shape.kind = mask.kind.get();
    const auto sample = [&](int k) { return mask.geometry[k].get().sample(t, kMaskGeometry[k].fallback); };
    const double x = sample(kMaskX);
    const double y = sample(kMaskY);
    const double width = sample(kMaskWidth);
    const double height = sample(kMaskHeight);
    const double rotation = sample(kMaskRotation);
    const double feather = sample(kMaskFeather);

    shape.cx = aspect * x;
    shape.cy = y;
    shape.half_width = aspect * width * 0.5;
    shape.half_height = height * 0.5;
    const double angle = rotation * std::numbers::pi / 180;
    shape.cos = std::cos(angle);
    shape.sin = std::sin(angle);
    shape.feather = std::min(aspect, 1.0) * feather;
    shape.radius = mask.rounded.get() * std::min(shape.half_width, shape.half_height);
    shape.inverted = mask.inverted.get();
    if (shape.kind == MaskKind::polygon) {
        for (const auto& [px, py] : mask.points.get()) {
            shape.points.emplace_back((2 * px - 1) * shape.half_width, (2 * py - 1) * shape.half_height);
        }
    }
    return shape;
}

MaskShape prepare_mask(const nlohmann::json& mask, double aspect, double t) {
    return prepare_mask(MaskSpec::from_json(mask), aspect, t);
}

double mask_coverage(const MaskShape& s, double sx, double sy, double width, double height) {
    const double aspect = width / height;
    const double u = (sx + 0.5) / width * aspect - s.cx;
    const double v = (sy + 0.5) / height - s.cy;
    const double ru = u * s.cos + v * s.sin;
    const double rv = v * s.cos - u * s.sin;

    double coverage = 0;
    switch (s.kind) {
    case MaskKind::ellipse:
        coverage = ramp(std::min(s.half_width, s.half_height) * (1 - ellipse_term(s, ru, rv)), s.feather);
        break;
    case MaskKind::linear:
        coverage = ramp(-rv, s.feather);
        break;
    case MaskKind::radial:
        coverage = std::clamp(1 - ellipse_term(s, ru, rv), 0.0, 1.0);
        break;
    case MaskKind::polygon: {
        double sd = kOutsideEverywhere;
        const std::size_t n = s.points.size();
        if (n > 0) {
            double best = std::numeric_limits<double>::infinity();
            bool inside = false;
            for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
                const double x0 = s.points[j].first;
                const double y0 = s.points[j].second;
                const double x1 = s.points[i].first;
                const double y1 = s.points[i].second;
                const double ex = x1 - x0;
                const double ey = y1 - y0;
                const double length = ex * ex + ey * ey;
                const double q = length == 0 ? 0.0 : std::clamp(((ru - x0) * ex + (rv - y0) * ey) / length, 0.0, 1.0);
                const double dx = ru - (x0 + q * ex);
                const double dy = rv - (y0 + q * ey);
                best = std::min(best, dx * dx + dy * dy);
                if ((rv < y0) != (rv < y1) && ru < x0 + (rv - y0) * ex / ey) inside = !inside;
            }
            sd = inside ? std::sqrt(best) : -std::sqrt(best);
        }
        coverage = ramp(sd, s.feather);
        break;
    }
    case MaskKind::rectangle:
        coverage = ramp(rectangle_distance(s, ru, rv), s.feather);
        break;
    }
    return s.inverted ? 1 - coverage : coverage;
}

// ---------------------------------------------------------------------------------------
// Prepared stack. Polygons carry extra per-layer data so that a pixel visits only the
// edges that can change its result. A grid over the polygon's box, in the mask frame,
// marks the cells whose every point lies farther than the ramp's reach from every edge:
// such a point is wholly inside or outside, which the cell records. For the other cells
// the grid keeps the edges near the cell (the only ones that can give the smallest
// distance while it is within the reach) and, per grid row, the edges that can cross
// the row (the only ones that can toggle the even-odd state). The results are those of
// mask_coverage bit for bit: an edge is only left out where it provably cannot change
// the parity, the smallest distance, or a coverage that the ramp clamps to 0 or 1.

struct MaskStack::PolygonIndex {
    struct Edge {
        double x0, y0, x1, y1, ex, ey, length;
        double min_y, max_y;
    };
    enum : std::uint8_t { far_outside = 0, far_inside = 1, near_edge = 2 };

    std::vector<Edge> edges;  // in the order mask_coverage walks them
    double reach = 0;         // distance beyond which the ramp clamps, with a margin
    double reach_squared = 0;
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    double grid_x0 = 0, grid_y0 = 0;
    double columns_per_unit = 0, rows_per_unit = 0;
    std::vector<std::uint8_t> cells;           // kGridSide x kGridSide states
    std::vector<std::uint32_t> row_start;      // kGridSide + 1 offsets into row_edges
    std::vector<std::uint32_t> row_edges;      // edges that can cross each grid row
    std::vector<std::uint32_t> cell_start;     // kGridSide^2 + 1 offsets into cell_edges
    std::vector<std::uint32_t> cell_edges;     // edges near each near cell
    // The same states on a grid kFineSplit times finer in each direction: a near cell's
    // parts that lie farther than the ramp's reach from its near edges are far too.
    std::vector<std::uint8_t> fine_cells;      // (kGridSide * kFineSplit)^2 states
};

namespace {

constexpr double kSlack = 1e-9;
constexpr int kGridSide = 64;
constexpr int kFineSplit = 4;
constexpr int kFineSide = kGridSide * kFineSplit;

// Squared distance from (px, py) to the segment (x0, y0) - (x1, y1).
double segment_distance_squared(double px, double py, double x0, double y0, double x1, double y1) {
    const double ex = x1 - x0;
    const double ey = y1 - y0;
    const double length = ex * ex + ey * ey;
    const double q = length == 0 ? 0.0 : std::clamp(((px - x0) * ex + (py - y0) * ey) / length, 0.0, 1.0);
    const double dx = px - (x0 + q * ex);
    const double dy = py - (y0 + q * ey);
    return dx * dx + dy * dy;
}

}  // namespace

namespace {

std::vector<MaskSpec> mask_list(const nlohmann::json& masks) {
    std::vector<MaskSpec> list;
    if (!masks.is_array()) return list;
    for (const nlohmann::json& mask : masks) list.push_back(MaskSpec::from_json(mask));
    return list;
}

}  // namespace

MaskStack::MaskStack(const nlohmann::json& masks, int source_width, int source_height, double t)
    : MaskStack(mask_list(masks), source_width, source_height, t) {}

MaskStack::MaskStack(const std::vector<MaskSpec>& masks, int source_width, int source_height, double t)
    : width_(source_width), height_(source_height) {
    if (masks.empty()) return;
    const double aspect = width_ / height_;
    for (const MaskSpec& mask : masks) {
        shapes_.push_back(prepare_mask(mask, aspect, t));
    }
    polygons_.resize(shapes_.size());
    for (std::size_t k = 0; k < shapes_.size(); ++k) {
        const MaskShape& s = shapes_[k];
        if (s.kind != MaskKind::polygon || s.points.empty()) continue;
        auto index = std::make_shared<PolygonIndex>();
        const std::size_t n = s.points.size();
        index->min_x = index->min_y = std::numeric_limits<double>::infinity();
        index->max_x = index->max_y = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
            PolygonIndex::Edge e;
            e.x0 = s.points[j].first;
            e.y0 = s.points[j].second;
            e.x1 = s.points[i].first;
            e.y1 = s.points[i].second;
            e.ex = e.x1 - e.x0;
            e.ey = e.y1 - e.y0;
            e.length = e.ex * e.ex + e.ey * e.ey;
            e.min_y = std::min(e.y0, e.y1);
            e.max_y = std::max(e.y0, e.y1);
            index->edges.push_back(e);
            index->min_x = std::min({index->min_x, e.x0, e.x1});
            index->max_x = std::max({index->max_x, e.x0, e.x1});
            index->min_y = std::min(index->min_y, e.min_y);
            index->max_y = std::max(index->max_y, e.max_y);
        }
        // Half the feather (the ramp is 0 or 1 beyond it), with a margin for rounding.
        index->reach = (s.feather > 0 ? s.feather * 0.5 * (1 + kSlack) : 0.0) + kSlack;
        index->reach_squared = index->reach * index->reach;

        const double r = index->reach + kSlack;
        index->grid_x0 = index->min_x - r;
        index->grid_y0 = index->min_y - r;
        const double grid_width = index->max_x + r - index->grid_x0;
        const double grid_height = index->max_y + r - index->grid_y0;
        const double cell_width = grid_width / kGridSide;
        const double cell_height = grid_height / kGridSide;
        index->columns_per_unit = kGridSide / grid_width;
        index->rows_per_unit = kGridSide / grid_height;
        // Points so far out that the grid's size overflows (or is not a number) get no grid:
        // such a polygon takes the plain per-edge computation.
        if (!(std::isfinite(index->grid_x0) && std::isfinite(index->grid_y0) && std::isfinite(grid_width) &&
              std::isfinite(grid_height) && index->columns_per_unit > 0 && index->rows_per_unit > 0)) {
            continue;
        }
        // A point may be looked up one cell off at a border through rounding: each cell
        // is treated as grown by a margin, which covers the neighbours' border points.
        const double half_diagonal = 0.5 * std::hypot(cell_width, cell_height) + kSlack * (1 + grid_width + grid_height);
        const double limit = index->reach + half_diagonal + kSlack;
        const double limit_squared = limit * limit * (1 + kSlack);

        // Edges that can cross each grid row, or pass within the limit of its cells.
        index->row_start.assign(kGridSide + 1, 0);
        for (int row = 0; row < kGridSide; ++row) {
            index->row_start[static_cast<std::size_t>(row)] = static_cast<std::uint32_t>(index->row_edges.size());
            const double y0 = index->grid_y0 + row * cell_height - limit;
            const double y1 = index->grid_y0 + (row + 1) * cell_height + limit;
            for (std::size_t e = 0; e < index->edges.size(); ++e) {
                if (index->edges[e].max_y >= y0 && index->edges[e].min_y <= y1) {
                    index->row_edges.push_back(static_cast<std::uint32_t>(e));
                }
            }
        }
        index->row_start[kGridSide] = static_cast<std::uint32_t>(index->row_edges.size());

        // Classify the cells from their centres: far when every edge is farther than the
        // limit, with the even-odd state of the centre; otherwise near, with its near edges.
        index->cells.assign(static_cast<std::size_t>(kGridSide) * kGridSide, PolygonIndex::near_edge);
        index->cell_start.assign(static_cast<std::size_t>(kGridSide) * kGridSide + 1, 0);
        for (int row = 0; row < kGridSide; ++row) {
            const std::uint32_t* first = index->row_edges.data() + index->row_start[static_cast<std::size_t>(row)];
            const std::uint32_t* last = index->row_edges.data() + index->row_start[static_cast<std::size_t>(row) + 1];
            const double py = index->grid_y0 + (row + 0.5) * cell_height;
            for (int column = 0; column < kGridSide; ++column) {
                const std::size_t cell = static_cast<std::size_t>(row) * kGridSide + column;
                index->cell_start[cell] = static_cast<std::uint32_t>(index->cell_edges.size());
                const double px = index->grid_x0 + (column + 0.5) * cell_width;
                bool inside = false;
                for (const std::uint32_t* it = first; it != last; ++it) {
                    const PolygonIndex::Edge& e = index->edges[*it];
                    if (segment_distance_squared(px, py, e.x0, e.y0, e.x1, e.y1) <= limit_squared) {
                        index->cell_edges.push_back(*it);
                    }
                    if ((py < e.y0) != (py < e.y1) && px < e.x0 + (py - e.y0) * e.ex / e.ey) inside = !inside;
                }
                if (index->cell_edges.size() == index->cell_start[cell]) {
                    index->cells[cell] = inside ? PolygonIndex::far_inside : PolygonIndex::far_outside;
                }
            }
        }
        index->cell_start[static_cast<std::size_t>(kGridSide) * kGridSide] =
            static_cast<std::uint32_t>(index->cell_edges.size());

        // Fine states. A part's centre lies within 3/4 of the cell's half diagonal of the
        // cell's centre, so every edge missing from the cell's list is farther from the part
        // than the part's own limit (the ramp's reach plus the part's half diagonal, with
        // the same margins): only the listed edges can make a part near.
        const double fine_width = cell_width / kFineSplit;
        const double fine_height = cell_height / kFineSplit;
        const double fine_half_diagonal =
            0.5 * std::hypot(fine_width, fine_height) + kSlack * (1 + grid_width + grid_height);
        const double fine_limit = index->reach + fine_half_diagonal + kSlack;
        const double fine_limit_squared = fine_limit * fine_limit * (1 + kSlack);
        index->fine_cells.assign(static_cast<std::size_t>(kFineSide) * kFineSide, PolygonIndex::near_edge);
        for (int row = 0; row < kGridSide; ++row) {
            const std::uint32_t* row_first = index->row_edges.data() + index->row_start[static_cast<std::size_t>(row)];
            const std::uint32_t* row_last = index->row_edges.data() + index->row_start[static_cast<std::size_t>(row) + 1];
            for (int column = 0; column < kGridSide; ++column) {
                const std::size_t cell = static_cast<std::size_t>(row) * kGridSide + column;
                for (int fr = 0; fr < kFineSplit; ++fr) {
                    const int fine_row = row * kFineSplit + fr;
                    const double py = index->grid_y0 + (fine_row + 0.5) * fine_height;
                    for (int fc = 0; fc < kFineSplit; ++fc) {
                        const int fine_column = column * kFineSplit + fc;
                        std::uint8_t& fine = index->fine_cells[static_cast<std::size_t>(fine_row) * kFineSide + fine_column];
                        if (index->cells[cell] != PolygonIndex::near_edge) {
                            fine = index->cells[cell];
                            continue;
                        }
                        const double px = index->grid_x0 + (fine_column + 0.5) * fine_width;
                        bool near = false;
                        for (std::uint32_t k = index->cell_start[cell]; k < index->cell_start[cell + 1] && !near; ++k) {
                            const PolygonIndex::Edge& e = index->edges[index->cell_edges[k]];
                            near = segment_distance_squared(px, py, e.x0, e.y0, e.x1, e.y1) <= fine_limit_squared;
                        }
                        if (near) continue;
                        bool inside = false;
                        for (const std::uint32_t* it = row_first; it != row_last; ++it) {
                            const PolygonIndex::Edge& e = index->edges[*it];
                            if ((py < e.y0) != (py < e.y1) && px < e.x0 + (py - e.y0) * e.ex / e.ey) inside = !inside;
                        }
                        fine = inside ? PolygonIndex::far_inside : PolygonIndex::far_outside;
                    }
                }
            }
        }
        polygons_[k] = std::move(index);
    }
    quick_.resize(shapes_.size());
    for (std::size_t k = 0; k < shapes_.size(); ++k) prepare_quick(k);
}

// Thresholds of the sure regions of shape k (see Quick). The estimate of (ru, rv) differs
// from the exact computation's by a few units in the last place of the terms it adds up
// (positions up to `limit`, the centre, 0.5 / h); `margin` is a thousand times that, and
// also covers the exact computation's own rounding of the signed distance (of the order of
// the half sizes, the radius and the feather). Shapes whose numbers are not all finite, or
// would need a margin that is not small, get no sure regions.
void MaskStack::prepare_quick(std::size_t k) {
    const MaskShape& s = shapes_[k];
    Quick q;
    if (!(width_ > 0 && height_ > 0)) return;
    q.limit = 4 * (width_ + height_) + 16;
    q.k = 1 / height_;
    q.ox = 0.5 * q.k - s.cx;
    q.oy = 0.5 * q.k - s.cy;
    q.cos = s.cos;
    q.sin = s.sin;
    q.inside = s.inverted ? 0.0 : 1.0;
    q.outside = s.inverted ? 1.0 : 0.0;
    const double f = s.feather;
    const bool soft = f > 0;
    // The ramp is exactly 1 from sd >= f / 2 (or sd >= 0 without feather) and exactly 0
    // up to sd <= -f / 2 (or below -1e-12 without feather).
    const double reach_in = soft ? 0.5 * f : 0.0;
    const double reach_out = soft ? 0.5 * f : kEdgeTolerance;
    const double margin = 1e-12 * (1 + std::abs(s.cx) + std::abs(s.cy) + 2 * (q.limit + 1) * q.k + std::abs(s.half_width) +
                                   std::abs(s.half_height) + std::abs(s.radius) + (soft ? f : 0.0));
    const double m = 2 * margin;
    const bool finite = std::isfinite(q.k) && std::isfinite(q.ox) && std::isfinite(q.oy) && std::isfinite(q.cos) &&
                        std::isfinite(q.sin) && std::isfinite(margin) && margin < 1e-6 && std::isfinite(reach_in) &&
                        std::isfinite(reach_out);
    if (!finite) return;
    const double hw = s.half_width;
    const double hh = s.half_height;
    const double mn = std::min(hw, hh);
    switch (s.kind) {
    case MaskKind::rectangle:
        if (!(hw > 0 && hh > 0 && s.radius >= 0)) return;
        q.in_x = hw - reach_in - m;
        q.in_y = hh - reach_in - m;
        q.in_cx = hw - s.radius - m;
        q.in_cy = hh - s.radius - m;
        q.out_x = hw + reach_out + m;
        q.out_y = hh + reach_out + m;
        q.kind = Quick::box;
        break;
    case MaskKind::ellipse:
    case MaskKind::radial: {
        if (!(mn > 0)) return;
        q.ex = 1 / (hw * hw);
        q.ey = 1 / (hh * hh);
        // Normalised radius n = sqrt(ru^2 / hw^2 + rv^2 / hh^2): the estimate's error in it is
        // below 2 m / mn, the exact computation's rounding of n and of sd / mn below 1e-12.
        const double slack = 2 * m / mn + 1e-12;
        if (s.kind == MaskKind::ellipse) {
            const double n_in = 1 - reach_in / mn - slack;
            q.in_x = n_in > 0 ? n_in * n_in * (1 - 1e-12) : -1.0;
            const double n_out = 1 + reach_out / mn + slack;
            q.out_x = n_out * n_out * (1 + 1e-12);
        } else {
            // Radial: exactly 1 only at the centre (never taken here), 0 from n >= 1.
            q.in_x = -1.0;
            const double n_out = 1 + slack;
            q.out_x = n_out * n_out * (1 + 1e-12);
        }
        if (!(std::isfinite(q.ex) && std::isfinite(q.ey) && std::isfinite(q.in_x) && std::isfinite(q.out_x))) return;
        q.kind = s.kind == MaskKind::ellipse ? Quick::ellipse : Quick::radial;
        break;
    }
    case MaskKind::linear:
        // sd = -rv.
        q.in_x = -reach_in - m;
        q.out_x = reach_out + m;
        q.kind = Quick::line;
        break;
    case MaskKind::polygon: {
        const PolygonIndex* index = polygons_[k].get();
        // The far cells hold a margin of at least 1e-9 around their borders.
        if (index == nullptr || margin > 1e-10) return;
        const double r = index->reach + kSlack + m;
        q.in_x = index->min_x - r;
        q.out_x = index->max_x + r;
        q.in_y = index->min_y - r;
        q.out_y = index->max_y + r;
        q.cells = index->fine_cells.data();
        q.side = kFineSide;
        q.grid_x0 = index->grid_x0;
        q.grid_y0 = index->grid_y0;
        q.columns_per_unit = index->columns_per_unit * kFineSplit;
        q.rows_per_unit = index->rows_per_unit * kFineSplit;
        if (!(std::isfinite(q.in_x) && std::isfinite(q.out_x) && std::isfinite(q.in_y) && std::isfinite(q.out_y))) return;
        q.kind = Quick::polygon;
        break;
    }
    }
    if (!(std::isfinite(q.in_x) && std::isfinite(q.in_y) && std::isfinite(q.in_cx) && std::isfinite(q.in_cy) &&
          std::isfinite(q.out_x) && std::isfinite(q.out_y))) {
        return;
    }
    quick_[k] = q;
}

double MaskStack::polygon_coverage(const MaskShape& s, const PolygonIndex& index, double sx, double sy) const {
    const double aspect = width_ / height_;
    const double u = (sx + 0.5) / width_ * aspect - s.cx;
    const double v = (sy + 0.5) / height_ - s.cy;
    const double ru = u * s.cos + v * s.sin;
    const double rv = v * s.cos - u * s.sin;

    double coverage = 0;
    const double r = index.reach + kSlack;
    if (!(ru >= index.min_x - r && ru <= index.max_x + r && rv >= index.min_y - r && rv <= index.max_y + r)) {
        // Outside the polygon and farther from it than the ramp reaches, or no position at
        // all (NaN from a source without pixels or an infinite position): never a grid cell.
        coverage = 0;
    } else {
        const int column = std::clamp(static_cast<int>((ru - index.grid_x0) * index.columns_per_unit), 0, kGridSide - 1);
        const int row = std::clamp(static_cast<int>((rv - index.grid_y0) * index.rows_per_unit), 0, kGridSide - 1);
        const std::size_t cell = static_cast<std::size_t>(row) * kGridSide + column;
        const std::uint8_t state = index.cells[cell];
        if (state != PolygonIndex::near_edge) {
            coverage = state == PolygonIndex::far_inside ? 1.0 : 0.0;
        } else {
            bool inside = false;
            const std::uint32_t* it = index.row_edges.data() + index.row_start[static_cast<std::size_t>(row)];
            const std::uint32_t* end = index.row_edges.data() + index.row_start[static_cast<std::size_t>(row) + 1];
            for (; it != end; ++it) {
                const PolygonIndex::Edge& e = index.edges[*it];
                if ((rv < e.y0) != (rv < e.y1) && ru < e.x0 + (rv - e.y0) * e.ex / e.ey) inside = !inside;
            }
            double best = std::numeric_limits<double>::infinity();
            it = index.cell_edges.data() + index.cell_start[cell];
            end = index.cell_edges.data() + index.cell_start[cell + 1];
            for (; it != end; ++it) {
                const PolygonIndex::Edge& e = index.edges[*it];
                const double q = e.length == 0
                                     ? 0.0
                                     : std::clamp(((ru - e.x0) * e.ex + (rv - e.y0) * e.ey) / e.length, 0.0, 1.0);
                const double dx = ru - (e.x0 + q * e.ex);
                const double dy = rv - (e.y0 + q * e.ey);
                best = std::min(best, dx * dx + dy * dy);
            }
            if (best > index.reach_squared) {
                coverage = inside ? 1.0 : 0.0;
            } else {
                coverage = ramp(inside ? std::sqrt(best) : -std::sqrt(best), s.feather);
            }
        }
    }
    return s.inverted ? 1 - coverage : coverage;
}

}  // namespace vantrel
