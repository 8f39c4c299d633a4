#pragma once

// Internal: floating-point remainders of the hue rotation without library calls where the
// result is provably the same. fmod returns the exact remainder; subtracting 6 (or 2, 4) from a
// value within a factor of two of it is exact (Sterbenz), so both forms give identical doubles.

#include <cmath>

namespace vantrel::detail {

// std::fmod(x, 6.0).
inline double fmod6(double x) {
    if (x > -6.0 && x < 6.0) return x;
    if (x >= 6.0 && x < 12.0) return x - 6.0;
    return std::fmod(x, 6.0);
}

// std::fmod(e, 2.0).
inline double fmod2(double e) {
    if (e > -2.0 && e < 2.0) return e;
    if (e >= 2.0 && e < 4.0) return e - 2.0;
    if (e >= 4.0 && e < 6.0) return e - 4.0;
    return std::fmod(e, 2.0);
}

}  // namespace vantrel::detail
