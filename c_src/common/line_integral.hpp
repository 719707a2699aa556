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

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "circle_overlap.hpp"  // pi
#include "dual.hpp"            // value_of
#include "gauss_legendre.hpp"
#include "sin_cos.hpp"
#include "vector_clones.hpp"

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

// The occulter's edge inside the star, for d > 0: its half-angle γe, the limb arc's half-angle
// ψ, and at each node of the rule (u = γe − γ, from sin and cos of u/2) the integrand's s, v
// and radial factor.
template <class T>
struct edge_geometry {
    T gamma_e, A, psi, sg, cg;  // sg, cg: sine and cosine of γe/2
    T sG, cG, d_minus_r, radial, dr, dr4;
    bool inside;  // the occulter lies inside the disk: γe = π

    // root_n, if given, stands for sqrt(d + r − 1) with derivatives of its own (the edge then
    // crosses the limb, or touches it from inside where it is 0): see covered_pieces_of.
    edge_geometry(const T& d, const T& r, const T* root_n = nullptr) {
        using std::atan2;
        using std::sqrt;
        const T m = sum3(T(1.0), r, -d);  // 1 + r − d
        const T p = sum3(T(1.0), d, -r);  // 1 + d − r
        const T n = sum3(d, r, T(-1.0));  // d + r − 1
        const T sum = (d + r) + 1.0;
        dr = d * r;
        dr4 = 4.0 * dr;
        inside = root_n == nullptr && !(n > 0.0);
        if (inside) {
            gamma_e = T(pi);
            A = -n * sum;  // 1 − (d + r)², the limb's distance from the edge in s
            psi = T(0.0);
            sg = T(1.0);
            cg = T(0.0);
        } else {
            const T a = sqrt(m * p);
            const T b = root_n ? *root_n * sqrt(sum) : sqrt(n * sum);
            gamma_e = 2.0 * atan2(a, b);
            A = T(0.0);
            const T h = 2.0 * sqrt(dr);
            sg = a / h;
            cg = b / h;
            psi = 2.0 * atan2(root_n ? *root_n * sqrt(m) : sqrt(n * m), sqrt(p * sum));
        }
        sG = 2.0 * sg * cg;         // sin γe
        cG = (cg - sg) * (cg + sg);  // cos γe
        d_minus_r = d - r;
        radial = r * d_minus_r;  // r(r − d) with its sign flipped
    }

    // At the node with sin and cos of u/2: s = ρ², v = 1 − s (formed without cancellation)
    // and the radial factor R that multiplies H(s). Always inlined: with a dual number the
    // compiler would call it, a tenth of the kernel's time.
    [[gnu::always_inline]] void at(const T& su, const T& cu, T& s, T& v, T& R) const {
        const T sh = sg * cu - cg * su;  // sin(γ/2)
        const T sh2 = sh * sh;
        s = d_minus_r * d_minus_r + dr4 * sh2;
        v = A + dr4 * su * (sG * cu - cG * su);
        R = 2.0 * dr * sh2 - radial;
    }

    // visit(j, s, v, R) at every node of the rule.
    template <class Visit>
    void each_node(const graded_rule& rule, Visit&& visit) const {
        T s, v, R;
        for (std::size_t j = 0; j < rule.size(); ++j) {
            if (inside) {  // γe = π: the angles are the rule's own
                at(T(rule.sin_half_pi[j]), T(rule.cos_half_pi[j]), s, v, R);
            } else {
                const T half_u = (0.5 * rule.node[j]) * gamma_e;
                T su, cu;
                sin_cos_quarter_turn(half_u, su, cu);
                at(su, cu, s, v, R);
            }
            visit(j, s, v, R);
        }
    }

    // For doubles, s, v and R at the nodes first … first + count of the rule into arrays, by
    // the same operations as each_node, in loops that vectorise (always inlined, into the
    // kernel's AVX2 copy too).
    [[gnu::always_inline]] void nodes(const graded_rule& rule, std::size_t first,
                                      std::size_t count, double* s, double* v, double* R) const {
        static_assert(std::is_same_v<T, double>, "the batched nodes are for doubles");
        const edge_geometry<double> edge = *this;  // locals: the stores below alias none of it
        if (inside) {
            const double* sin_half = rule.sin_half_pi.data() + first;
            const double* cos_half = rule.cos_half_pi.data() + first;
            for (std::size_t j = 0; j < count; ++j)
                edge.at(sin_half[j], cos_half[j], s[j], v[j], R[j]);
        } else {
            const double* node = rule.node.data() + first;
            const double angle = gamma_e;
            for (std::size_t j = 0; j < count; ++j) {
                const double half_u = (0.5 * node[j]) * angle;
                double su, cu;
                sin_cos_quarter_turn(half_u, su, cu);
                edge.at(su, cu, s[j], v[j], R[j]);
            }
        }
    }
};

// Nodes are taken in batches of this many for the law's vectorised H (stack arrays).
constexpr std::size_t node_batch = 64;

// The law's contract (laws/power2.hpp states it in full): G1() = G(1), the whole disk's flux
// over 2π; H(s, v) = G(ρ)/ρ² at ρ² = s, given both s and v = 1 − s accurately (the law
// chooses which to use), and H_many(s, v, out, count), the same at count nodes with the same
// bits. The nodes go in batches: their geometry into arrays, then the law's H over the batch,
// then the sum in the rule's order.
// Compiled for AVX2 beside the baseline (vector_clones.hpp): the same bits either way.
template <class Law>
LD_VECTOR_CLONES double covered_fraction(double d, double r, const Law& law,
                                         const graded_rule& rule) {
    const double G1 = law.G1();
    if (d == 0.0) return r * r * law.H(r * r, (1.0 - r) * (1.0 + r)) / G1;  // concentric
    const edge_geometry<double> edge(d, r);
    double s[node_batch], v[node_batch], R[node_batch], H[node_batch];
    double total = 0.0;
    static_assert(node_batch % graded_rule_padding == 0, "batches of whole vectors");
    for (std::size_t first = 0; first < rule.size(); first += node_batch) {
        const std::size_t count = std::min(node_batch, rule.size() - first);
        // the padding's nodes too (not summed): whole vectors
        const std::size_t whole = std::min(node_batch, rule.padded_size() - first);
        edge.nodes(rule, first, whole, s, v, R);
        law.H_many(s, v, H, whole);
        const double* weight = rule.weight.data() + first;
        for (std::size_t j = 0; j < count; ++j) total = total + weight[j] * (H[j] * R[j]);
    }
    const double arc = 2.0 * edge.gamma_e * total;
    return (2.0 * edge.psi * G1 + arc) / (2.0 * pi * G1);
}

// For a law whose H is a + Σ_j k_j·P_j(s, v; β_j), with coefficients a, k_j and exponents β_j
// (the law's split(s, v, P, P_β) gives each P_j with the derivatives T carries, and ∂P_j/∂β_j;
// power-2 has one term): the pieces of the covered flux 2ψ·G(1) + a·area + Σ_j k_j·shaped_j,
// where area and shaped_j are 2γe Σ w·R and 2γe Σ w·P_j·R (2πr² and 2πr²·P_j at d = 0), with
// shaped_j's derivative by β_j; and the covered fraction itself, from the same operations as
// covered_fraction for doubles. The law puts the pieces together (its covered and covered_by).
template <class T, int J>
struct covered_pieces {
    T psi, area, shaped[J];
    double shaped_by_beta[J];
    double fraction;
};

template <class Law, class T>
covered_pieces<T, Law::terms> covered_pieces_of(const T& d, const T& r, const Law& law,
                                                const graded_rule& rule,
                                                const T* root_n = nullptr) {
    constexpr int J = Law::terms;
    covered_pieces<T, J> out;
    const double G1 = law.G1();
    if (d == 0.0) {  // concentric
        const T s = r * r;
        T P[J];
        double by_beta[J];
        law.split(s, (1.0 - r) * (1.0 + r), P, by_beta);
        out.psi = T(0.0);
        out.area = (2.0 * pi) * s;
        for (int t = 0; t < J; ++t) {
            out.shaped[t] = out.area * P[t];
            out.shaped_by_beta[t] = value_of(out.area) * by_beta[t];
        }
        out.fraction = value_of(s) * law.H(value_of(s), value_of((1.0 - r) * (1.0 + r))) / G1;
        return out;
    }
    const edge_geometry<T> edge(d, r, root_n);
    T area = T(0.0), shaped[J];
    double by_beta[J], total = 0.0;
    for (int t = 0; t < J; ++t) {
        shaped[t] = T(0.0);
        by_beta[t] = 0.0;
    }
    // The fraction as covered_fraction forms it (the same bits): the nodes' values in batches.
    double s_values[node_batch], v_values[node_batch], R_values[node_batch], H[node_batch];
    std::size_t held = 0, first = 0;
    const auto add_batch = [&] {
        if (held == 0) return;
        law.H_many(s_values, v_values, H, held);
        for (std::size_t i = 0; i < held; ++i)
            total = total + rule.weight[first + i] * (H[i] * R_values[i]);
        first += held;
        held = 0;
    };
    edge.each_node(rule, [&](std::size_t j, const T& s, const T& v, const T& R) {
        T P[J];
        double P_beta[J];
        law.split(s, v, P, P_beta);
        const double w = rule.weight[j];
        area = area + w * R;
        for (int t = 0; t < J; ++t) {
            shaped[t] = shaped[t] + w * (P[t] * R);
            by_beta[t] += w * (P_beta[t] * value_of(R));
        }
        s_values[held] = value_of(s);
        v_values[held] = value_of(v);
        R_values[held] = value_of(R);
        if (++held == node_batch) add_batch();
    });
    add_batch();
    const T scale = 2.0 * edge.gamma_e;
    out.psi = edge.psi;
    out.area = scale * area;
    for (int t = 0; t < J; ++t) {
        out.shaped[t] = scale * shaped[t];
        out.shaped_by_beta[t] = value_of(scale) * by_beta[t];
    }
    const double arc = 2.0 * value_of(edge.gamma_e) * total;
    out.fraction = (2.0 * value_of(edge.psi) * G1 + arc) / (2.0 * pi * G1);
    return out;
}

// covered_pieces_of with derivatives by d and r, just past the contact where an occulter
// smaller than the star starts to cross its limb (n = d + r − 1 > 0 small). There the limb
// arc's and the edge's partials grow as 1/sqrt(n) and cancel, and the rule's small error in
// the edge's pieces, moving with the crossing point, is multiplied by as much. The pieces are
// taken as functions of t = sqrt(n) (seeded on its own) besides d and r: the flux's partial
// by t vanishes at the contact (the flux is C¹ there), so the rule's value of it at the
// contact itself (contact_t_partials: same r, t = 0, its error alone) is subtracted, times
// `weight` (1 next to the contact, falling to 0 where the error no longer matters), before
// the t-channel is multiplied by dt/dd = dt/dr = 1/(2t). What remains is the rule's error in
// a regular quantity.
template <int J>
struct t_partials {
    double psi, area, shaped[J];
};

template <class Law>
t_partials<Law::terms> contact_t_partials(double r, const Law& law, const graded_rule& rule) {
    using three = dual<3>;  // d, r, t
    const three zero = three::variable(0.0, 2);
    const covered_pieces<three, Law::terms> contact = covered_pieces_of(
        three::variable(1.0 - r, 0), three::variable(r, 1), law, rule, &zero);
    t_partials<Law::terms> out;
    out.psi = contact.psi.g[2];
    out.area = contact.area.g[2];
    for (int t = 0; t < Law::terms; ++t) out.shaped[t] = contact.shaped[t].g[2];
    return out;
}

template <class Law>
covered_pieces<dual<2>, Law::terms> covered_pieces_past_contact(
    double d, double r, double n, double weight, const t_partials<Law::terms>& contact,
    const Law& law, const graded_rule& rule) {
    using three = dual<3>;
    const three root = three::variable(std::sqrt(n), 2);
    const covered_pieces<three, Law::terms> at = covered_pieces_of(
        three::variable(d, 0), three::variable(r, 1), law, rule, &root);
    const double by_t = 0.5 / root.v;
    const auto fold = [&](const three& x, double at_contact) {
        dual<2> y(x.v);
        for (int i = 0; i < 2; ++i) y.g[i] = x.g[i] + (x.g[2] - weight * at_contact) * by_t;
        return y;
    };
    covered_pieces<dual<2>, Law::terms> out;
    out.psi = fold(at.psi, contact.psi);
    out.area = fold(at.area, contact.area);
    for (int t = 0; t < Law::terms; ++t) {
        out.shaped[t] = fold(at.shaped[t], contact.shaped[t]);
        out.shaped_by_beta[t] = at.shaped_by_beta[t];
    }
    out.fraction = at.fraction;
    return out;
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
