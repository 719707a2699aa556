// The power-2 law, I(μ) = 1 − c1·(1 − μ^c2) with μ = sqrt(1 − ρ²), in the form the line-integral
// kernel uses: G(ρ) = ∫₀^ρ I(ρ')ρ' dρ' = (1 − c1)·ρ²/2 + c1·(1 − μ^(c2+2))/(c2 + 2).
#pragma once

#include <cmath>

namespace power2 {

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

    // G(ρ)/ρ² at ρ² = s, with v = 1 − s: the power is formed as −expm1(β·log v) with log v taken
    // from whichever of s and v is small, so it keeps its relative accuracy at the centre
    // (s → 0) and at the limb (v → 0).
    T H(const T& s, const T& v) const {
        using std::expm1;
        using std::log;
        using std::log1p;
        if (!(beta > 0.0)) return half_uniform;  // only a uniform disk gets here
        if (!(s > 0.0)) return half_uniform + k * beta;  // the limit at the centre
        const T log_v = s < 0.5 ? log1p(-s) : log(v);
        return half_uniform + k * (-expm1(beta * log_v) / s);
    }
};

}  // namespace power2
