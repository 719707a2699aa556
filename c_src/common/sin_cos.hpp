// sin x and cos x together, for a scalar type T (double, or a dual number carrying
// derivatives): within |x| ≤ π/4 by their series, a few multiplies where the maths library's
// range reduction costs far more. A dual number's value gets the same operations as a double.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "circle_overlap.hpp"  // pi
#include "dual.hpp"            // value_of
#include "elementary.hpp"      // sign_mask, blend

namespace ld {

// Within |x| ≤ π/4 (every in-transit angle of all but the closest orbits, and the short arcs
// of the line-integral kernel): the Taylor series to x¹⁵ and x¹⁶, truncated below 5e-17
// relative. Always inlined, as the kernel's calls with a dual number would not be.
template <class T>
[[gnu::always_inline]] inline void sin_cos_series(const T& x, T& s, T& c) {
    const T z = x * x;
    // 1/n! for the odd and even n.
    constexpr double s3 = -1.0 / 6.0, s5 = 1.0 / 120.0, s7 = -1.0 / 5040.0,
                     s9 = 1.0 / 362880.0, s11 = -1.0 / 39916800.0, s13 = 1.0 / 6227020800.0,
                     s15 = -1.0 / 1307674368000.0;
    constexpr double c2 = -0.5, c4 = 1.0 / 24.0, c6 = -1.0 / 720.0, c8 = 1.0 / 40320.0,
                     c10 = -1.0 / 3628800.0, c12 = 1.0 / 479001600.0, c14 = -1.0 / 87178291200.0,
                     c16 = 1.0 / 20922789888000.0;
    const T sp = ((((((s15 * z + s13) * z + s11) * z + s9) * z + s7) * z + s5) * z + s3) * z;
    s = x + x * sp;
    const T cp =
        (((((((c16 * z + c14) * z + c12) * z + c10) * z + c8) * z + c6) * z + c4) * z + c2) * z;
    c = 1.0 + cp;
}

// 0 ≤ x ≤ π/2 (the half-angles on the line-integral kernel's arc): the series at x within π/4,
// else at π/2 − x with sine and cosine swapped, chosen by selects so that a loop of doubles over
// the nodes vectorises. π/2 − x is formed from π/2 in two parts (the first difference is exact).
template <class T>
[[gnu::always_inline]] inline void sin_cos_quarter_turn(const T& x, T& s, T& c) {
    constexpr double half_pi_hi = 1.5707963267948966, half_pi_lo = 0x1.1a62633145c07p-54;
    if constexpr (std::is_same_v<T, double>) {
        const std::uint64_t reflect = elementary::sign_mask(0.25 * pi - x);  // x > π/4
        const double y = elementary::blend(reflect, (half_pi_hi - x) + half_pi_lo, x);
        double sy, cy;
        sin_cos_series(y, sy, cy);
        s = elementary::blend(reflect, cy, sy);
        c = elementary::blend(reflect, sy, cy);
    } else {  // the same values
        const bool reflect = value_of(x) > 0.25 * pi;
        const T y = reflect ? (half_pi_hi - x) + half_pi_lo : x;
        T sy, cy;
        sin_cos_series(y, sy, cy);
        s = reflect ? cy : sy;
        c = reflect ? sy : cy;
    }
}

// Any x: the series within ±π/4, elsewhere the maths library.
template <class T>
inline void sin_cos(const T& x, T& s, T& c) {
    using std::cos;
    using std::sin;
    if (std::fabs(value_of(x)) <= 0.25 * pi) {
        sin_cos_series(x, s, c);
    } else {
        s = sin(x);
        c = cos(x);
    }
}

}  // namespace ld
