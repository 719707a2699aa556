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

// 1 − e^x as above, and e^x in u; with derivatives, the slope −e^x from the same exp.
inline double one_minus_exp(double x, double& u) {
    u = std::exp(x);
    return one_minus_exp_given(x, u);
}

template <int N>
ld::dual<N> one_minus_exp(const ld::dual<N>& x, double& u) {
    u = std::exp(x.v);
    return ld::chain(x, one_minus_exp_given(x.v, u), -u);
}

template <class T>
T one_minus_exp(const T& x) {
    double u;
    return one_minus_exp(x, u);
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

    // H = a + k·P(s, v; β) with a = (1 − c1)/2 and P = (1 − v^β)/s: P with the derivatives U
    // carries, ∂P/∂β in by_beta, by the same operations as H.
    template <class U>
    U split(const U& s, const U& v, double& by_beta) const {
        using std::log;
        using std::log1p;
        if (!(beta > 0.0)) {
            by_beta = 0.0;
            return U(0.0);
        }
        if (!(s > 0.0)) {  // the limits at the centre
            by_beta = 1.0;
            return U(beta);
        }
        const U log_v = s < 0.5 ? log1p(-s) : log(v);
        double u;
        const U P = one_minus_exp(beta * log_v, u) / s;
        by_beta = -u * ld::value_of(log_v) / ld::value_of(s);
        return P;
    }

    T a() const { return half_uniform; }
    T combine(const T& P) const { return half_uniform + k * P; }  // H from P

    // How a, k and β move with c1 (q = 0) and c2 (q = 1): k = c1/(2β), β = (c2 + 2)/2.
    void slopes(int q, T& da, T& dk, T& dbeta) const {
        if (q == 0) {
            da = T(-0.5);
            dk = beta > 0.0 ? 1.0 / (2.0 * beta) : T(0.0);
            dbeta = T(0.0);
        } else {
            da = T(0.0);
            dk = beta > 0.0 ? -k / (2.0 * beta) : T(0.0);
            dbeta = T(0.5);
        }
    }
};

}  // namespace power2
