// The flux's partials by d and rprs in doubles, from the motion of the occulter's edge.
//
// The covered flux is the integral of the brightness I over the region under the occulter.
// Moving the occulter moves only its own edge (the limb arc stays put), so by the transport
// theorem the partials are line integrals of I along that edge, weighted by the edge's normal
// speed: with γ the angle on the edge from the point nearest the star's centre,
//
//   ∂C/∂r = 2r ∫₀^γe I(ρ(γ)) dγ,      ∂C/∂d = −2r ∫₀^γe I(ρ(γ)) cos γ dγ.
//
// These take the kernel's own nodes and the law's power there, which the pieces need anyway:
// one exp and one log a node, where the dual-number kernel carries two derivatives through
// every operation (about twice the cost). Nothing cancels as the edge starts to cross the
// limb, so the form needs no correction next to the inner contact.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "laws/power2.hpp"
#include "line_integral.hpp"

namespace ld {

// What the edge form needs of a law at a node: the shaped term P (as split gives it), its
// partial by β, and the brightness I, from one power of v. Only the power-2 law has it; other
// laws take the dual-number kernel.
template <class Law>
struct edge_brightness {
    static constexpr bool available = false;
};

template <>
struct edge_brightness<power2::law<double>> {
    static constexpr bool available = true;
    using law_type = power2::law<double>;

    // Whether the law's brightness is bounded at the limb and its rule calibrated for it
    // (0 ≤ c2 ≤ 3): I = (1 − c1) + c1·v^(β−1) and its integrand along the edge are then as
    // smooth as the kernel's.
    static bool suits(const law_type& law) {
        return law.beta >= 1.0 && law.beta <= 2.5;
    }

    // P = (1 − v^β)/s, ∂P/∂β and I at s > 0, v = 1 − s > 0, by the operations of split.
    static void at(const law_type& law, double s, double v, double& P, double& P_beta,
                   double& I) {
        if (!(s > 0.0)) {  // the limits at the centre, as split takes them
            P = law.beta;
            P_beta = 1.0;
            I = 2.0 * law.half_uniform + 2.0 * law.k * law.beta;
            return;
        }
        const double log_v = s < 0.5 ? std::log1p(-s) : std::log(v);
        double u;
        P = power2::one_minus_exp(law.beta * log_v, u) / s;
        P_beta = -u * log_v / s;
        // G = a·ρ² + k·(1 − v^β): I = G'(ρ)/ρ = 2a + 2kβ·v^(β − 1)
        I = 2.0 * law.half_uniform + (2.0 * law.k * law.beta) * (u / v);
    }
};

// The pieces covered_pieces_of gives for d > 0 (their values), with the covered flux's
// partials by d and r from the edge form above.
template <int J>
struct edge_pieces {
    double psi, area, shaped[J], shaped_by_beta[J];
    double fraction;
    double covered_by_d, covered_by_r;
};

// Where the edge crosses the limb the integrand of the edge form goes as v^(β − 1) at the
// crossing, one power below the kernel's, so its rule's error there falls more slowly with the
// levels of grading (left to the kernel's rule, the partial by d came out a few max_err off
// past the inner contact, where it had been within a hundredth of it). There the edge form
// takes the kernel's innermost panel graded further (`fine`, which shares the kernel rule's
// other panels: its first `shared` nodes), to levels L' with
// ratio^(L'·β) ≤ 3·ratio^(L·(β + 1)). With the occulter inside the disk v stays away from 0
// but where it grazes the limb, and the kernel's rule serves.
struct edge_rules {
    const graded_rule* rule;  // the kernel's
    const graded_rule* fine;
    std::size_t shared;
};

// rules for the kernel's rule (n points a panel, `levels` levels, no graded top) and a law
// of limb exponent beta.
inline edge_rules edge_rules_for(const graded_rule& rule, int n, int levels, double ratio,
                                 double beta) {
    constexpr double budget = 3.0;
    const double wanted =
        (levels * (beta + 1.0) * std::log(ratio) + std::log(budget)) / (beta * std::log(ratio));
    const int fine_levels = std::min(graded_rule_max_levels,
                                     std::max(levels + 1, static_cast<int>(std::ceil(wanted))));
    return {&rule, &cached_graded_rule(n, fine_levels, ratio),
            static_cast<std::size_t>(n) * levels};
}

// The sums over the nodes edge_pieces_of forms: the pieces' at the kernel's nodes, the edge
// form's at its own.
struct edge_sums {
    double area = 0.0, shaped = 0.0, by_beta = 0.0, total = 0.0, along = 0.0, along_cos = 0.0;
    // The kernel's nodes held for the law's batched H, so that the fraction is the flux
    // kernel's own sum (the same bits): `first` is the rule's index of the first one held.
    double s[node_batch], v[node_batch], R[node_batch];
    std::size_t held = 0, first = 0;
};

// The held nodes' H·R into the fraction's sum, in the rule's order.
template <class Law>
inline void add_held(const Law& law, const graded_rule& rule, edge_sums& sums) {
    if (sums.held == 0) return;
    double H[node_batch];
    law.H_many(sums.s, sums.v, H, sums.held);
    for (std::size_t i = 0; i < sums.held; ++i)
        sums.total = sums.total + rule.weight[sums.first + i] * (H[i] * sums.R[i]);
    sums.first += sums.held;
    sums.held = 0;
}

// Node j of `rule` into the sums: the pieces' (Pieces) and the edge form's (Edge). Always
// inlined, so that each loop below carries only its own work.
template <bool Pieces, bool Edge, class Law>
[[gnu::always_inline]] inline void edge_node(const edge_geometry<double>& edge, const Law& law,
                                             const graded_rule& rule, std::size_t j,
                                             edge_sums& sums) {
    double su, cu;
    if (edge.inside) {
        su = rule.sin_half_pi[j];
        cu = rule.cos_half_pi[j];
    } else {
        sin_cos_quarter_turn((0.5 * rule.node[j]) * edge.gamma_e, su, cu);
    }
    double s, v, R;
    edge.at(su, cu, s, v, R);
    double P, P_beta, I;
    edge_brightness<Law>::at(law, s, v, P, P_beta, I);
    const double w = rule.weight[j];
    if constexpr (Pieces) {
        sums.area = sums.area + w * R;
        sums.shaped = sums.shaped + w * (P * R);
        sums.by_beta += w * (P_beta * R);
        sums.s[sums.held] = s;
        sums.v[sums.held] = v;
        sums.R[sums.held] = R;
        if (++sums.held == node_batch) add_held(law, rule, sums);
    }
    if constexpr (Edge) {
        // sin²(γ/2) as edge.at forms it, for cos γ = 1 − 2 sin²(γ/2)
        const double sh = edge.sg * cu - edge.cg * su;
        sums.along += w * I;
        sums.along_cos += w * (I * (1.0 - 2.0 * (sh * sh)));
    }
}

template <class Law>
edge_pieces<Law::terms> edge_pieces_of(double d, double r, const Law& law,
                                       const edge_rules& rules) {
    static_assert(Law::terms == 1, "the edge form is written for one shaped term");
    const double G1 = law.G1();
    const edge_geometry<double> edge(d, r);
    edge_sums sums;
    const graded_rule& rule = *rules.rule;
    const std::size_t shared = edge.inside ? rule.size() : rules.shared;
    for (std::size_t j = 0; j < shared; ++j) edge_node<true, true>(edge, law, rule, j, sums);
    for (std::size_t j = shared; j < rule.size(); ++j)
        edge_node<true, false>(edge, law, rule, j, sums);
    add_held(law, rule, sums);
    if (!edge.inside)
        for (std::size_t j = shared; j < rules.fine->size(); ++j)
            edge_node<false, true>(edge, law, *rules.fine, j, sums);
    const double scale = 2.0 * edge.gamma_e;
    edge_pieces<Law::terms> out;
    out.psi = edge.psi;
    out.area = scale * sums.area;
    out.shaped[0] = scale * sums.shaped;
    out.shaped_by_beta[0] = scale * sums.by_beta;
    const double arc = 2.0 * edge.gamma_e * sums.total;
    out.fraction = (2.0 * edge.psi * G1 + arc) / (2.0 * pi * G1);
    const double edge_scale = 2.0 * r * edge.gamma_e;
    out.covered_by_r = edge_scale * sums.along;
    out.covered_by_d = -edge_scale * sums.along_cos;
    return out;
}

}  // namespace ld
