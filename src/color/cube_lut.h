#pragma once

// 3D lookup tables read from .cube text files, shared through a process-wide cache.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

// A loaded 3D LUT. Immutable once returned by load_cube and safe to sample from any thread.
struct CubeLut {
    std::int32_t size = 0;  // grid points per axis, N (2 to 64 once loaded)
    // 3 * N^3 floats; red index fastest, then green, then blue. The triple of grid point
    // (ir, ig, ib) starts at float 3 * ((ib * N + ig) * N + ir).
    std::vector<float> values;
    std::array<double, 3> domain_min{0.0, 0.0, 0.0};  // input mapped to the first grid point
    std::array<double, 3> domain_max{1.0, 1.0, 1.0};  // input mapped to the last grid point

    // Trilinear interpolation of (r, g, b); inputs outside the domain clamp to its edges.
    // The result is not clamped. No allocation.
    std::array<double, 3> sample(const std::array<double, 3>& rgb) const;
};

// Returns the table for `path` (exact bytes, no normalisation), reading and caching it when it is
// not cached yet. The cache mutex is held only for lookup and store, never while reading; the cache
// is emptied when a store finds more than 64 entries. Throws EngineError with the reader's message
// ("LUT file could not be opened: <path>", "LUT_3D_SIZE must be 2 to 64", ...); a failed load
// caches nothing.
std::shared_ptr<const CubeLut> load_cube(const std::string& path);

}  // namespace vantrel
