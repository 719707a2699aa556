// Area common to two disks: one of radius x centred on the star, and the occulter, of radius R,
// whose centre lies at distance d from the star's centre.
#pragma once

#include <cmath>

namespace ld {

constexpr double pi = 3.141592653589793;

// From this occulter radius on the lens area is formed from the two circular segments: in the
// plain form R²·acos(arg2) and the square-root term cancel, losing about eps·R³/x, which
// for R of a few thousand leaves fluxes far outside [0, 1]. Below it the plain form (whose
// bits the ring engine keeps) is accurate to far better than its rings.
// From segment_form_to on (R² near overflow) the plain form is kept.
constexpr double segment_form_from = 8.0, segment_form_to = 1e100;

// u − sin u, accurate also for small u (by its series below 0.5).
inline double u_minus_sin_u(double u) noexcept {
    if (u >= 0.5) return u - std::sin(u);
    const double u2 = u * u;
    const double series =
        1.0 / 6 - u2 * (1.0 / 120 - u2 * (1.0 / 5040 - u2 * (1.0 / 362880 -
                  u2 * (1.0 / 39916800 - u2 * (1.0 / 6227020800.0)))));
    return u2 * u * series;
}

// The overlap with one occulter position (d, R) as a function of x. The terms that depend only
// on d and R are computed once; every expression keeps the operands and the order of the
// plain formula, so at(x) is bit-identical to evaluating everything afresh.
struct circle_overlap {
    double d;
    double R;
    double d2;          // d·d
    double R2;          // R·R
    double two_d;       // 2·d
    double d2_plus_R2;  // d·d + R·R
    double two_d_R;     // (2·d)·R
    double inside;      // R − d: up to here the disk of radius x lies inside the occulter
    double contains;    // R + d: from here the disk of radius x contains the occulter
    double full;        // π·R·R

    circle_overlap(double d_, double R_) noexcept
        : d(d_),
          R(R_),
          d2(d_ * d_),
          R2(R_ * R_),
          two_d(2.0 * d_),
          d2_plus_R2(d_ * d_ + R_ * R_),
          two_d_R((2.0 * d_) * R_),
          inside(R_ - d_),
          contains(R_ + d_),
          full(pi * R_ * R_) {}

    // Defined for x ≥ d − R. The containment cases come first, so the lens terms (whose
    // divisions by 2·d are meaningless at d = 0) are computed only when they are used.
    double at(double x) const noexcept {
        if (x <= inside) return pi * x * x;
        if (x >= contains) return full;
        if (R > segment_form_from && R < segment_form_to) return lens_by_segments(x);
        const double arg1 = ((d2 + x * x) - R2) / (two_d * x);
        const double arg2 = (d2_plus_R2 - x * x) / two_d_R;
        double arg3 = (-d + x + R) * (d + x - R) * (d - x + R) * (d + x + R);
        if (!(arg3 > 0.0)) arg3 = 0.0;  // rounding below zero, or NaN
        return x * x * std::acos(arg1) + R2 * std::acos(arg2) - 0.5 * std::sqrt(arg3);
    }

    // The lens as the circle x's segment plus the occulter's, r²·(u − sin u)/2 each, with u
    // twice the half-angle at that circle's centre, from the sines of the quarter angles in
    // factored form (R − d is exact where it matters, R and d being close).
    double lens_by_segments(double x) const noexcept {
        const double q_star = ((inside + x) * (contains - x)) / ((4.0 * d) * x);
        const double q_occulter = ((x + inside) * (x - inside)) / ((4.0 * d) * R);
        const double u_star = 4.0 * std::asin(std::sqrt(q_star > 1.0 ? 1.0 : q_star));  // NaN stays
        const double u_occulter = 4.0 * std::asin(std::sqrt(q_occulter > 1.0 ? 1.0 : q_occulter));
        return 0.5 * (x * x * u_minus_sin_u(u_star) + R2 * u_minus_sin_u(u_occulter));
    }
};

inline double area(double d, double x, double R) noexcept { return circle_overlap(d, R).at(x); }

}  // namespace ld
