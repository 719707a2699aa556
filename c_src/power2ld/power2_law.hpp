// The power-2 law, I(μ) = 1 − c1·(1 − μ^c2) with μ = sqrt(1 − ρ²), in the form the line-integral
// kernel uses: G(ρ) = ∫₀^ρ I(ρ')ρ' dρ' = (1 − c1)·ρ²/2 + c1·(1 − μ^(c2+2))/(c2 + 2).
#pragma once

#include <cmath>

#include "../common/dual.hpp"

namespace power2 {

// 1 − e^x for x ≤ 0, to a few ulps, given u = e^x. Away from 0 the plain difference has no
// cancellation; near 0 Kahan's form (e^x − 1)·x / log(e^x) cancels the rounding of e^x, and
// costs an exp and a log, a fraction of the maths library's expm1 here.
inline double one_minus_exp_given(double x, double u) {
    if (x < -0.5) return 1.0 - u;
    if (u == 1.0) return -x;
    return (1.0 - u) * (x / std::log(u));
}

inline double one_minus_exp(double x) { return one_minus_exp_given(x, std::exp(x)); }

// With derivatives: the same value, and the slope −e^x from the same exp.
template <int N>
ld::dual<N> one_minus_exp(const ld::dual<N>& x) {
    const double u = std::exp(x.v);
    return ld::chain(x, one_minus_exp_given(x.v, u), -u);
}

template <class T>
struct law {
    T half_uniform;  // (1 − c1)/2
    T k;             // c1/(c2 + 2); 0 for a uniform disk with c2 <= −2
    T beta;          // (c2 + 2)/2, the power of 1 − ρ² in G

    law(const T& c1, const T& c2)
        : half_uniform((1.0 - c1) * 0.5),
          k(c1 == 0.0 && !(c2 > -2.0) ? T(0.0) : c1 / (c2 + 2.0)),
          beta((c2 + 2.0) * 0.5) {}

    // G(1): the whole disk's flux over 2π.
    T G1() const { return half_uniform + k; }

    // G(ρ)/ρ² at ρ² = s, with v = 1 − s: the power is formed as 1 − exp(β·log v) with log v
    // taken from whichever of s and v is small, so it keeps its relative accuracy at the centre
    // (s → 0) and at the limb (v → 0).
    T H(const T& s, const T& v) const {
        using std::log;
        using std::log1p;
        if (!(beta > 0.0)) return half_uniform;  // only a uniform disk gets here
        if (!(s > 0.0)) return half_uniform + k * beta;  // the limit at the centre
        const T log_v = s < 0.5 ? log1p(-s) : log(v);
        return half_uniform + k * (one_minus_exp(beta * log_v) / s);
    }
};

}  // namespace power2
