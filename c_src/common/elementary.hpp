// log x and 1 − e^x for doubles, written to be inlined into loops: no branches (selects by
// masks, below), no tables and no calls; the range reductions work on the double's bits with
// 64-bit integer adds, logical shifts and masks, which SSE2 has, so that GCC and clang
// vectorise a loop over them at the baseline. A lane computes exactly what the scalar code
// does, so the results do not depend on whether, or how widely, a loop was vectorised.
//
// The polynomials are truncated Taylor series (exact rational coefficients), evaluated by
// Estrin's scheme, long enough that the truncation is below a tenth of an ulp; each function is
// within a few ulps (tests/cpp/test_elementary.cpp: at most 3 against long double).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace ld {
namespace elementary {

inline std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double double_of(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Selects without branches. GCC does not vectorise a loop whose ternaries have arithmetic on
// a side (it moves a side's arithmetic under a branch, and would then have to speculate it), nor
// one that widens a comparison's result to a 64-bit mask at the SSE2 baseline; these masks come
// from a difference's sign bit instead, and the select is one of bits.
//
// All ones where x's sign bit is set (x < 0, or −0), else none.
[[gnu::always_inline]] inline std::uint64_t sign_mask(double x) {
    return std::uint64_t(0) - (bits_of(x) >> 63);
}

// a where mask is all ones, b where it is none.
[[gnu::always_inline]] inline double blend(std::uint64_t mask, double a, double b) {
    return double_of((bits_of(a) & mask) | (bits_of(b) & ~mask));
}

// ln 2 as hi + lo, hi with 42 significant bits so that k·hi is exact for |k| < 2^11.
constexpr double ln2_hi = 0x1.62e42fefa38p-1;
constexpr double ln2_lo = 0x1.ef35793c7673p-45;
constexpr double inv_ln2 = 0x1.71547652b82fep+0;
// Adding it rounds a double of magnitude below 2^51 to an integer, which then sits in the low
// bits of the sum.
constexpr double round_shift = 0x1.8p52;

// log x for finite x > 0 (subnormals included), −inf at 0 (x not below 0, not NaN), in two
// steps that a loop over many x may take in two passes (each pass's body short enough that the
// CPU overlaps many of its iterations): log_reduce gives x = 2^k·m with m in [√½, √2) as k and
// t = (m − 1)/(m + 1), |t| ≤ 0.1716, and log_of_reduced gives k·ln 2 + 2·atanh(t).
[[gnu::always_inline]] inline void log_reduce(double x, double& t, double& k) {
    // subnormal (or 0): scaled into the normal range first
    const std::uint64_t tiny = sign_mask(x - 0x1p-1022);
    const double y = blend(tiny, x * 0x1p54, x);
    // Adding √2's mantissa complement carries into the exponent exactly when m ≥ √2.
    const std::uint64_t shifted = bits_of(y) + 0x00095f619980c433ULL;
    const std::uint64_t biased_k = shifted >> 52;  // k + 1023
    const double m = double_of((shifted & 0x000fffffffffffffULL) + 0x3fe6a09e667f3bcdULL);
    const double exponent = (double_of(biased_k | 0x4330000000000000ULL) - (0x1p52 + 1023.0)) -
                            blend(tiny, 54.0, 0.0);
    // k = −inf at x = 0 makes the log −inf (0 − x, not −x, whose sign bit is set at x = 0)
    k = blend(sign_mask(0.0 - x), exponent, -std::numeric_limits<double>::infinity());
    const double f = m - 1.0;  // exact
    t = f / (2.0 + f);
}

[[gnu::always_inline]] inline double log_of_reduced(double t, double k) {
    const double z = t * t;
    // 2·atanh(t) = 2t·(1 + z/3 + z²/5 + …), to z¹⁰/21 (the next term is below 1e-18 of it);
    // by Estrin's scheme, whose chain of dependent operations is a third of Horner's
    const double z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
    const double p01 = (1.0 / 3 + 1.0 / 5 * z) + (1.0 / 7 + 1.0 / 9 * z) * z2;
    const double p23 = (1.0 / 11 + 1.0 / 13 * z) + (1.0 / 15 + 1.0 / 17 * z) * z2;
    const double p4 = 1.0 / 19 + 1.0 / 21 * z;
    const double q = ((p01 + p23 * z4) + p4 * z8) * z;
    const double two_t = t + t;
    const double log_m = two_t + two_t * q;
    return k * ln2_hi + (k * ln2_lo + log_m);
}

[[gnu::always_inline]] inline double log(double x) {
    double t, k;
    log_reduce(x, t, k);
    return log_of_reduced(t, k);
}

// log v for v = 1 − s, given both s ≥ 0 and v ≥ 0 accurately: from s where s < 1/2, to a
// few ulps of the result also where s is far below an ulp of 1, else from v. From s, w = 1 − s
// rounded and the rounding's share c = ((1 − w) − s)/w added back (1 − w is exact; c is far
// below an ulp of log w, so 2 − w, good to (1 − w)², serves for 1/w). In two steps as log:
// log_complement_reduce, then log_of_reduced(t, k) + c.
[[gnu::always_inline]] inline void log_complement_reduce(double s, double v, double& t, double& k,
                                                         double& c) {
    const std::uint64_t from_s = sign_mask(s - 0.5);
    const double w = blend(from_s, 1.0 - s, v);
    c = blend(from_s, ((1.0 - w) - s) * (2.0 - w), 0.0);
    log_reduce(w, t, k);
}

[[gnu::always_inline]] inline double log_complement(double s, double v) {
    double t, k, c;
    log_complement_reduce(s, v, t, k, c);
    return log_of_reduced(t, k) + c;
}

// 1 − e^x for x ≤ 0 (and small x > 0) to a few ulps of the result, also near x = 0 where it is
// close to −x: x = k·ln 2 + r with |r| ≤ ln 2/2, and 1 − 2^k·(1 + expm1 r) formed as
// (1 − 2^k) − 2^k·expm1 r (both exact for k ≤ 0 but the last subtraction). Below −60 the result
// is 1 (e^x is below 1e-26); x not NaN.
[[gnu::always_inline]] inline double one_minus_exp(double x) {
    const double xc = blend(sign_mask(x + 60.0), -60.0, x);
    const double shifted = xc * inv_ln2 + round_shift;
    const double k = shifted - round_shift;
    const double r = (xc - k * ln2_hi) - k * ln2_lo;
    // 2^k from k's bits in the sum's low word
    const double scale = double_of((bits_of(shifted) - bits_of(round_shift) + 1023) << 52);
    // expm1 r = r + r²·(1/2! + r/3! + … + r¹¹/13!): the next term is below 2e-17 of it; by
    // Estrin's scheme, as in log_of_reduced
    constexpr double c2 = 1.0 / 2, c3 = 1.0 / 6, c4 = 1.0 / 24, c5 = 1.0 / 120, c6 = 1.0 / 720,
                     c7 = 1.0 / 5040, c8 = 1.0 / 40320, c9 = 1.0 / 362880,
                     c10 = 1.0 / 3628800, c11 = 1.0 / 39916800, c12 = 1.0 / 479001600,
                     c13 = 1.0 / 6227020800;
    const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const double b0 = (c2 + c3 * r) + (c4 + c5 * r) * r2;
    const double b1 = (c6 + c7 * r) + (c8 + c9 * r) * r2;
    const double b2 = (c10 + c11 * r) + (c12 + c13 * r) * r2;
    const double p = (b0 + b1 * r4) + b2 * r8;
    const double em1 = r + r2 * p;
    return (1.0 - scale) - scale * em1;
}

}  // namespace elementary
}  // namespace ld
