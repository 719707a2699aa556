// Covered share of the star's flux by a line integral round the edge of the covered region.
//
// For a radial brightness I(ρ) let G(ρ) = ∫₀^ρ I(ρ')ρ' dρ'. By Green's theorem the flux from
// any region of the disk is ∮ G(ρ) dθ round its edge (θ the polar angle about the star's
// centre). The region under an occulter of radius r at distance d is bounded by an arc of the
// occulter's edge (inside the star) and, when the occulter crosses the limb, an arc of the limb
// of half-angle ψ (inside the occulter), where G(1) is a constant:
//
//   covered flux = 2ψ·G(1) + 2 ∫₀^γe H(s(γ))·(r(r − d) + 2dr·sin²(γ/2)) dγ,
//
// with γ the angle on the occulter's edge measured from the point nearest the star's centre,
// s = ρ² = (d − r)² + 4dr·sin²(γ/2), H(s) = G(ρ)/ρ² (smooth at ρ = 0, where the radial
// factor's pole cancels) and γe the half-angle of the occulter's edge inside the star (π when
// the occulter lies wholly inside). The integrand is smooth except where the edge meets the
// limb (γ = γe), where the law's (1 − s)^β behaviour makes an algebraic singularity; the
// Gauss–Legendre panels are graded geometrically towards that end, which also resolves the
// near-singular cases next to the contacts.
//
// Everything is written for a scalar type T (double, or a dual number carrying derivatives):
// the nodes move with d and r, so the derivative of the quadrature is the quadrature of the
// derivative. Quantities that cancel near the contacts (1 + r − d, 1 + d − r, d + r − 1) are
// formed with an exact two-term sum, and the angles by atan2 of square roots of products,
// so the result keeps its absolute accuracy at every geometry.
#pragma once

#include <cmath>

#include "circle_overlap.hpp"  // pi
#include "gauss_legendre.hpp"

namespace ld {

// a + b + c with a + b formed exactly (two-sum), so that a final cancellation against c
// leaves only one rounding.
template <class T>
inline T sum3(const T& a, const T& b, const T& c) {
    const T s = a + b;
    const T b_part = s - a;
    const T e = (a - (s - b_part)) + (b - b_part);
    return (s + c) + e;
}

// The law's contract: G1() = G(1), the whole disk's flux over 2π; H(s, v) = G(ρ)/ρ² at
// ρ² = s, given both s and v = 1 − s accurately (the law chooses which to use).
template <class Law, class T>
T covered_fraction(const T& d, const T& r, const Law& law, const graded_rule& rule) {
    using std::atan2;
    using std::cos;
    using std::sin;
    using std::sqrt;
    const T G1 = law.G1();
    if (d == 0.0) return r * r * law.H(r * r, (1.0 - r) * (1.0 + r)) / G1;  // concentric
    const T m = sum3(T(1.0), r, -d);  // 1 + r − d
    const T p = sum3(T(1.0), d, -r);  // 1 + d − r
    const T n = sum3(d, r, T(-1.0));  // d + r − 1
    const T sum = (d + r) + 1.0;
    const T dr = d * r;
    const T dr4 = 4.0 * dr;
    T gamma_e, A, psi, sg, cg;  // sg, cg: sine and cosine of γe/2
    const bool inside = !(n > 0.0);  // the occulter lies inside the disk
    if (inside) {
        gamma_e = T(pi);
        A = -n * sum;  // 1 − (d + r)², the limb's distance from the edge in s
        psi = T(0.0);
        sg = T(1.0);
        cg = T(0.0);
    } else {
        const T a = sqrt(m * p);
        const T b = sqrt(n * sum);
        gamma_e = 2.0 * atan2(a, b);
        A = T(0.0);
        const T h = 2.0 * sqrt(dr);
        sg = a / h;
        cg = b / h;
        psi = 2.0 * atan2(sqrt(n * m), sqrt(p * sum));
    }
    const T sG = 2.0 * sg * cg;         // sin γe
    const T cG = (cg - sg) * (cg + sg);  // cos γe
    const T d_minus_r = d - r;
    const T radial = r * d_minus_r;  // r(r − d) with its sign flipped
    // The integrand at u = γe − γ (the nodes are graded towards u = 0), from sin and cos of u/2.
    auto term = [&](const T& su, const T& cu) {
        const T sh = sg * cu - cg * su;  // sin(γ/2)
        const T sh2 = sh * sh;
        const T s = d_minus_r * d_minus_r + dr4 * sh2;
        const T v = A + dr4 * su * (sG * cu - cG * su);  // 1 − s, formed without cancellation
        return law.H(s, v) * (2.0 * dr * sh2 - radial);
    };
    T total = T(0.0);
    if (inside) {  // γe = π: the angles are the rule's own
        for (std::size_t j = 0; j < rule.size(); ++j)
            total = total + rule.weight[j] * term(T(rule.sin_half_pi[j]), T(rule.cos_half_pi[j]));
    } else {
        for (std::size_t j = 0; j < rule.size(); ++j) {
            const T half_u = (0.5 * rule.node[j]) * gamma_e;
            total = total + rule.weight[j] * term(sin(half_u), cos(half_u));
        }
    }
    const T arc = 2.0 * gamma_e * total;
    return (2.0 * psi * G1 + arc) / (2.0 * pi * G1);
}

// Relative flux at separation d ≥ 0 (NaN gives NaN): exactly 1 where the occulter misses the
// disk and exactly 0 where it covers all of it.
template <class Law>
double relative_flux(double d, double r, const Law& law, const graded_rule& rule) {
    if (std::isnan(d)) return d;
    if (!(d < 1.0 + r) || r == 0.0) return 1.0;
    if (r >= 1.0 + d) return 0.0;
    return 1.0 - covered_fraction(d, r, law, rule);
}

}  // namespace ld
