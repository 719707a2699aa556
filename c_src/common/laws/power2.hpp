// The power-2 law, I(μ) = 1 − c1·(1 − μ^c2) with μ = sqrt(1 − ρ²): everything the engine knows
// of a law, in one place. A law states
//   - its coefficients: `coefficients`, their `names` in the order of the partials;
//   - G1(), G(1) with G(ρ) = ∫₀^ρ I(ρ')ρ' dρ' (the whole disk emits 2π·G1);
//   - H(s, v) = G(ρ)/ρ² at ρ² = s, v = 1 − s, for the kernel of doubles (covered_fraction),
//     and H_many, the same at many nodes with the same bits, in loops that vectorise;
//   - for the kernel with partials (covered_pieces_of), H as a + Σ_j k_j·P_j(s, v; β_j) in
//     `terms` shaped terms: split() gives each P_j and ∂P_j/∂β_j, combine() gives H from them,
//     and covered() and covered_by() put the line integral's pieces together into the covered
//     flux and its partial by each coefficient;
//   - limb_exponent(), the power of 1 − ρ² in G at the limb, which calibrates the kernel's rule;
//   - refusal(), why a coefficient set is refused (empty when it is accepted).
// Here G(ρ) = (1 − c1)·ρ²/2 + c1·(1 − μ^(c2+2))/(c2 + 2): a = (1 − c1)/2, k = c1/(c2 + 2),
// β = (c2 + 2)/2 and P = (1 − v^β)/s.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "../dual.hpp"
#include "../elementary.hpp"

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

// A double as Python's repr() writes it (the shortest digits that read back to it; positional
// from 1e-4 to below 1e16, else with an exponent of at least two digits), so that a message
// formed here reads as the Python layer's.
inline std::string python_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0.0 ? "inf" : "-inf";
    char text[40];
    for (int precision = 0; precision <= 16; ++precision) {
        std::snprintf(text, sizeof text, "%.*e", precision, x);
        if (std::strtod(text, nullptr) == x) break;
    }
    // text: [-]d[.ddd]e±xx
    std::string s(text), digits;
    const std::size_t e = s.find('e');
    const bool negative = s[0] == '-';
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
        if (s[i] != '.') digits += s[i];
    const int exponent = std::atoi(s.c_str() + e + 1);
    const int n = static_cast<int>(digits.size());
    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        const int point = exponent + 1;  // digits before the decimal point
        if (point <= 0)
            out += "0." + std::string(-point, '0') + digits;
        else if (point >= n)
            out += digits + std::string(point - n, '0') + ".0";
        else
            out += digits.substr(0, point) + "." + digits.substr(point);
        return out;
    }
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + tail;
}

template <class T>
struct law {
    static constexpr int coefficients = 2;
    static constexpr std::array<const char*, coefficients> names = {"c1", "c2"};

    T half_uniform;  // (1 − c1)/2
    T k;             // c1/(c2 + 2); 0 for a uniform disk with c2 <= −2
    T beta;          // (c2 + 2)/2, the power of 1 − ρ² in G

    law(const T& c1, const T& c2)
        : half_uniform((1.0 - c1) * 0.5),
          k(c1 == 0.0 && !(c2 > -2.0) ? T(0.0) : c1 / (c2 + 2.0)),
          beta((c2 + 2.0) * 0.5) {}

    explicit law(const std::array<T, coefficients>& c) : law(c[0], c[1]) {}

    // G(1): the whole disk's flux over 2π.
    T G1() const { return half_uniform + k; }

    // The power of 1 − ρ² in G at the limb.
    T limb_exponent() const { return beta; }

    // G(ρ)/ρ² at ρ² = s, with v = 1 − s: the power is formed as 1 − exp(β·log v) with log v
    // taken from whichever of s and v is small, so it keeps its relative accuracy at the centre
    // (s → 0) and at the limb (v → 0). For doubles by elementary.hpp's functions, the same bits
    // as H_many.
    T H(const T& s, const T& v) const {
        using std::log;
        using std::log1p;
        if (!(beta > 0.0)) return half_uniform;  // only a uniform disk gets here
        if constexpr (std::is_same_v<T, double>) {
            return half_uniform + k * shaped_at(s, v, beta);
        } else {
            if (!(s > 0.0)) return half_uniform + k * beta;  // the limit at the centre
            const T log_v = s < 0.5 ? log1p(-s) : log(v);
            return half_uniform + k * (one_minus_exp(beta * log_v) / s);
        }
    }

    // H at count nodes: out[i] = H(s[i], v[i]), the same bits. In passes over up to `pass`
    // nodes, each a loop with no branches and no calls, which vectorises, and short enough that
    // the CPU overlaps many iterations of it (one loop for all would be bound by the latency of
    // a node's long chain of operations). Always inlined: into the kernel's AVX2 copy too.
    [[gnu::always_inline]] void H_many(const double* s, const double* v, double* out,
                                       std::size_t count) const {
        if (!(beta > 0.0)) {
            for (std::size_t i = 0; i < count; ++i) out[i] = half_uniform;
            return;
        }
        constexpr std::size_t pass = 64;
        const double a = half_uniform, kk = k, b = beta;
        double t[pass], e[pass], c[pass], x[pass];
        for (std::size_t first = 0; first < count; first += pass) {
            const std::size_t n = count - first < pass ? count - first : pass;
            const double* sp = s + first;
            const double* vp = v + first;
            double* op = out + first;
            for (std::size_t i = 0; i < n; ++i)
                ld::elementary::log_complement_reduce(sp[i], vp[i], t[i], e[i], c[i]);
            for (std::size_t i = 0; i < n; ++i)
                x[i] = b * (ld::elementary::log_of_reduced(t[i], e[i]) + c[i]);
            for (std::size_t i = 0; i < n; ++i) op[i] = a + kk * shaped_from(sp[i], x[i], b);
        }
    }

    // P = (1 − v^β)/s for β > 0 (β at s = 0, its limit), for doubles, branch-free; from
    // x = β·log v in shaped_from.
    [[gnu::always_inline]] static double shaped_at(double s, double v, double beta) {
        return shaped_from(s, beta * ld::elementary::log_complement(s, v), beta);
    }

    [[gnu::always_inline]] static double shaped_from(double s, double x, double beta) {
        const std::uint64_t off_centre = ld::elementary::sign_mask(0.0 - s);  // s > 0
        const double power = ld::elementary::one_minus_exp(x);
        return ld::elementary::blend(off_centre, power / ld::elementary::blend(off_centre, s, 1.0),
                                     beta);
    }

    // H = a + k·P(s, v; β) with a = (1 − c1)/2 and P = (1 − v^β)/s, one shaped term: P with
    // the derivatives U carries, ∂P/∂β in by_beta, by the same operations as H.
    static constexpr int terms = 1;

    template <class U>
    void split(const U& s, const U& v, U (&P)[terms], double (&by_beta)[terms]) const {
        using std::log;
        using std::log1p;
        if (!(beta > 0.0)) {
            by_beta[0] = 0.0;
            P[0] = U(0.0);
            return;
        }
        if (!(s > 0.0)) {  // the limits at the centre
            by_beta[0] = 1.0;
            P[0] = U(beta);
            return;
        }
        const U log_v = s < 0.5 ? log1p(-s) : log(v);
        double u;
        P[0] = one_minus_exp(beta * log_v, u) / s;
        by_beta[0] = -u * ld::value_of(log_v) / ld::value_of(s);
    }

    T combine(const T (&P)[terms]) const { return half_uniform + k * P[0]; }  // H from P

    // The covered flux 2ψ·G(1) + a·area + k·shaped from the line integral's pieces (the limb
    // arc's half-angle ψ, the area under the occulter's edge and its P-weighted twin; see
    // covered_pieces_of), or one partial of it by d or rprs from the pieces' partials.
    T covered(const T& psi, const T& area, const T (&shaped)[terms]) const {
        return (2.0 * psi) * G1() + half_uniform * area + k * shaped[0];
    }

    // The covered flux's partial by coefficient q (in the order of `names`) from the pieces'
    // values and shaped's partial by β; G1's partial by it in dG1.
    T covered_by(int q, const T& psi, const T& area, const T (&shaped)[terms],
                 const T (&shaped_by_beta)[terms], T& dG1) const {
        T da, dk, dbeta;
        slopes(q, da, dk, dbeta);
        dG1 = da + dk;
        return (2.0 * psi) * dG1 + da * area + dk * shaped[0] + (k * shaped_by_beta[0]) * dbeta;
    }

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

    // Why the coefficients are refused, in the words of the Python layer's checks; empty if
    // they are accepted: both finite, and the disk's total brightness 2π·G1 finite and
    // positive (a uniform disk, c1 = 0, whatever c2; else c2 > −2).
    static std::string refusal(const std::array<double, coefficients>& c) {
        for (int q = 0; q < coefficients; ++q)
            if (!std::isfinite(c[q]))
                return std::string(names[q]) + " must be finite, got " + python_repr(c[q]);
        const double c1 = c[0], c2 = c[1];
        constexpr double two_pi = 6.283185307179586;
        const double total = two_pi * law<double>(c1, c2).G1();
        if (!(total > 0.0 && total < HUGE_VAL) || (c1 != 0.0 && c2 <= -2.0))
            return "c1 = " + python_repr(c1) + " and c2 = " + python_repr(c2) +
                   " give the stellar disk no finite, positive total brightness";
        return std::string();
    }
};

// refusal() for the coefficients c1, c2.
inline std::string refusal(double c1, double c2) { return law<double>::refusal({c1, c2}); }

}  // namespace power2
