#pragma once

// Lookup tables read from .cube text files (a 3D table, a per-channel 1D table, or a 1D shaper
// followed by a 3D table), shared through a process-wide cache.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

// Largest grids the reader accepts. A 256-point cube holds 3 x 256^3 floats (192 MiB).
inline constexpr std::int32_t kMaxCube3dSize = 256;
inline constexpr std::int32_t kMaxCube1dSize = 65536;

// A loaded LUT. Immutable once returned by load_cube and safe to sample from any thread.
struct CubeLut {
    std::int32_t size = 0;  // 3D grid points per axis, N (2 to 256); 0 when the file has no 3D table
    // 3 * N^3 floats; red index fastest, then green, then blue. The triple of grid point
    // (ir, ig, ib) starts at float 3 * ((ib * N + ig) * N + ir).
    std::vector<float> values;
    std::array<double, 3> domain_min{0.0, 0.0, 0.0};  // input mapped to the first grid point
    std::array<double, 3> domain_max{1.0, 1.0, 1.0};  // input mapped to the last grid point

    // The 1D table, applied to each channel on its own before the 3D table (or alone).
    std::int32_t size_1d = 0;  // entries, M (2 to 65536); 0 when the file has no 1D table
    std::vector<float> values_1d;  // 3 * M floats: entry i holds red, green, blue at 3 * i
    std::array<double, 3> domain_1d_min{0.0, 0.0, 0.0};  // input mapped to the first entry
    std::array<double, 3> domain_1d_max{1.0, 1.0, 1.0};  // input mapped to the last entry

    // The 1D table per channel (linear between entries), then the 3D table trilinearly; inputs
    // outside a table's domain clamp to its edges. The result is not clamped. No allocation.
    std::array<double, 3> sample(const std::array<double, 3>& rgb) const;
};

// Returns the table for `path` (exact bytes, no normalisation), reading and caching it when it is
// not cached yet. The cache mutex is held only for lookup and store, never while reading; the cache
// is emptied when a store finds more than 64 entries, or when the new table would take the tables
// held past 1 GiB. Throws EngineError with the reader's message ("LUT file could not be opened:
// <path>", "LUT_3D_SIZE must be 2 to 256", ...); a failed load caches nothing.
std::shared_ptr<const CubeLut> load_cube(const std::string& path);

}  // namespace vantrel
