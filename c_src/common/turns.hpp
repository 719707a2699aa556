// sin 2πx and cos 2πx of an angle x given in turns, for loops over many points: no branches,
// tables or calls (selects by masks, as elementary.hpp), so that GCC and clang vectorise a loop
// over them at the SSE2 baseline, and a lane computes what the scalar code does.
//
// In turns the range reduction is exact: x's fraction f = x − round x, its nearest quarter
// q/4 and the rest r = f − q/4 (|r| ≤ 1/8) are all exact in doubles, so no part of 2π has to
// be carried. The polynomials in r are fits near the minimax on |r| ≤ 1/8 (truncation below
// 4e-17 relative, the rounding of the coefficients included), a few ulps in all
// (tests/cpp/test_planet_light.cpp against long double).
#pragma once

#include <cstdint>

#include "elementary.hpp"  // bits_of, double_of, blend

namespace ld {

// The fraction of x in turns, x − round x in [−½, ½], for |x| < 2^51 (beyond it, or NaN, the
// caller's to refuse). The same operations as every other phase of a circular orbit here.
[[gnu::always_inline]] inline double turn_fraction(double x) noexcept {
    constexpr double shift = 0x1.8p52;
    return x - ((x + shift) - shift);
}

// sin 2πf and cos 2πf for a fraction f of a turn in [−½, ½] (turn_fraction's).
[[gnu::always_inline]] inline void sin_cos_of_fraction(double f, double& s, double& c) noexcept {
    using elementary::bits_of;
    using elementary::double_of;
    constexpr double shift = 0x1.8p52;
    // 4f rounded to an integer q in −2 … 2, which sits in the sum's low bits (two's complement)
    const double quarters = 4.0 * f + shift;
    const std::uint64_t k = bits_of(quarters);
    const double q = quarters - shift;
    const double r = f - 0.25 * q;  // exact
    const double z = r * r, z2 = z * z, z4 = z2 * z2;
    // sin 2πr = r·(2π + z·P(z)), cos 2πr = 1 + z·Q(z); by Estrin's scheme
    constexpr double s1 = 0x1.921fb54442d18p+2, s3 = -0x1.4abbce625be41p+5,
                     s5 = 0x1.466bc677587f8p+6, s7 = -0x1.32d2cce2e5b19p+6,
                     s9 = 0x1.50782fda12d96p+5, s11 = -0x1.e30071afc3e59p+3,
                     s13 = 0x1.e3f38399551bfp+1;
    constexpr double c2 = -0x1.3bd3cc9be45dep+4, c4 = 0x1.03c1f081b5aacp+6,
                     c6 = -0x1.55d3c7e3c90f8p+6, c8 = 0x1.e1f5068355e15p+5,
                     c10 = -0x1.a6d1ec7906c20p+4, c12 = 0x1.f9cc41140bb60p+2,
                     c14 = -0x1.b264ba152378ap+0;
    const double p = ((s3 + s5 * z) + (s7 + s9 * z) * z2) + (s11 + s13 * z) * z4;
    const double sr = r * s1 + r * (z * p);
    const double qc = ((c2 + c4 * z) + (c6 + c8 * z) * z2) + ((c10 + c12 * z) + c14 * z2) * z4;
    const double cr = 1.0 + z * qc;
    // the quarter turns put back: q odd swaps the two; sin's sign flips for q ≡ 2, 3 and cos's
    // for q ≡ 1, 2 (mod 4)
    const std::uint64_t swap = std::uint64_t(0) - (k & 1);
    const std::uint64_t sin_sign = (k & 2) << 62, cos_sign = ((k + 1) & 2) << 62;
    s = double_of(bits_of(elementary::blend(swap, cr, sr)) ^ sin_sign);
    c = double_of(bits_of(elementary::blend(swap, sr, cr)) ^ cos_sign);
}

// sin 2πx and cos 2πx for |x| < 2^51.
[[gnu::always_inline]] inline void sin_cos_of_turns(double x, double& s, double& c) noexcept {
    sin_cos_of_fraction(turn_fraction(x), s, c);
}

}  // namespace ld
