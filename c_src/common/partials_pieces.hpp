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
#include <cstdint>

#include "laws/power2.hpp"
#include "line_integral.hpp"

namespace ld {

// Whether the edge form serves a law (at a node it needs the shaped term P, its partial by β
// and the brightness I: edge_batch_at below). Only the power-2 law has it; other laws take the
// dual-number kernel.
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

// At nodes [first, first + count) of `rule` (count a whole number of vectors, within its
// padding): s, v and R as the kernel forms them, cos γ, the law's P = (1 − v^β)/s (the bits
// H_many's P has, so that a + k·P is its H), ∂P/∂β = −v^β·log v/s and the brightness
// I = G'(ρ)/ρ (β, 1 and 2a + 2kβ at the centre), by elementary.hpp's functions in loops that
// vectorise. I = 2a + 2kβ·v^(β − 1), the power
// formed on its own (from u/v it would lose its accuracy where v is small).
struct edge_batch {
    double s[node_batch], v[node_batch], R[node_batch], cos_g[node_batch];
    double P[node_batch], P_beta[node_batch], I[node_batch];
};

// Pieces false: cos γ and I alone (the edge form's own nodes).
template <bool Pieces = true>
[[gnu::always_inline]] inline void edge_batch_at(const edge_geometry<double>& geometry,
                                                 const power2::law<double>& law,
                                                 const graded_rule& rule, std::size_t first,
                                                 std::size_t count, edge_batch& b) {
    const edge_geometry<double> edge = geometry;  // locals: the stores below alias none of it
    if (edge.inside) {
        const double* sin_half = rule.sin_half_pi.data() + first;
        const double* cos_half = rule.cos_half_pi.data() + first;
        for (std::size_t j = 0; j < count; ++j) {
            const double su = sin_half[j], cu = cos_half[j];
            edge.at(su, cu, b.s[j], b.v[j], b.R[j]);
            const double sh = edge.sg * cu - edge.cg * su;  // sin(γ/2) as edge.at forms it
            b.cos_g[j] = 1.0 - 2.0 * (sh * sh);
        }
    } else {
        const double* node = rule.node.data() + first;
        const double angle = edge.gamma_e;
        for (std::size_t j = 0; j < count; ++j) {
            double su, cu;
            sin_cos_quarter_turn((0.5 * node[j]) * angle, su, cu);
            edge.at(su, cu, b.s[j], b.v[j], b.R[j]);
            const double sh = edge.sg * cu - edge.cg * su;
            b.cos_g[j] = 1.0 - 2.0 * (sh * sh);
        }
    }
    const double beta = law.beta, beta_less_1 = law.beta - 1.0;
    const double two_a = 2.0 * law.half_uniform, two_k_beta = 2.0 * law.k * law.beta;
    for (std::size_t j = 0; j < count; ++j) {
        const double s = b.s[j], v = b.v[j];
        const double log_v = elementary::log_complement(s, v);
        // v^(β − 1) (1 at the centre; at v = 0 its limit 0 for β > 1, 1 for β = 1)
        const double held = log_v < -745.0 ? -745.0 : log_v;
        const double w = 1.0 - elementary::one_minus_exp(beta_less_1 * held);
        b.I[j] = two_a + two_k_beta * w;
        if constexpr (Pieces) {
            b.P[j] = power2::law<double>::shaped_from(s, beta * log_v, beta);
            const double u = v * w;  // v^β
            const std::uint64_t off_centre = elementary::sign_mask(0.0 - s);  // s > 0
            b.P_beta[j] = elementary::blend(
                off_centre, -u * log_v / elementary::blend(off_centre, s, 1.0), 1.0);
        }
    }
}

template <class Law>
LD_VECTOR_CLONES edge_pieces<Law::terms> edge_pieces_of(double d, double r, const Law& law,
                                                        const edge_rules& rules) {
    static_assert(Law::terms == 1, "the edge form is written for one shaped term");
    static_assert(node_batch % graded_rule_padding == 0, "batches of whole vectors");
    const double G1 = law.G1();
    const edge_geometry<double> edge(d, r);
    const graded_rule& rule = *rules.rule;
    const std::size_t shared = edge.inside ? rule.size() : rules.shared;
    double area = 0.0, shaped = 0.0, by_beta = 0.0, total = 0.0, along = 0.0, along_cos = 0.0;
    const double a = law.half_uniform, k = law.k;
    edge_batch b;
    // the kernel's nodes: the pieces (the fraction by H_many's H, summed as the flux kernel
    // sums it: the same bits), and the edge form's sums on the shared ones
    for (std::size_t first = 0; first < rule.size(); first += node_batch) {
        const std::size_t count = std::min(node_batch, rule.size() - first);
        edge_batch_at(edge, law, rule, first, std::min(node_batch, rule.padded_size() - first), b);
        const double* weight = rule.weight.data() + first;
        for (std::size_t j = 0; j < count; ++j) {
            const double w = weight[j], R = b.R[j];
            area = area + w * R;
            shaped = shaped + w * (b.P[j] * R);
            by_beta += w * (b.P_beta[j] * R);
            total = total + w * ((a + k * b.P[j]) * R);
        }
        const std::size_t edge_count = shared > first ? std::min(count, shared - first) : 0;
        for (std::size_t j = 0; j < edge_count; ++j) {
            along += weight[j] * b.I[j];
            along_cos += weight[j] * (b.I[j] * b.cos_g[j]);
        }
    }
    // the edge form's own nodes of the innermost panel, graded further
    if (!edge.inside) {
        const graded_rule& fine = *rules.fine;
        for (std::size_t first = shared; first < fine.size(); first += node_batch) {
            const std::size_t count = std::min(node_batch, fine.size() - first);
            edge_batch_at<false>(edge, law, fine, first,
                                 std::min(node_batch, fine.padded_size() - first), b);
            const double* weight = fine.weight.data() + first;
            for (std::size_t j = 0; j < count; ++j) {
                along += weight[j] * b.I[j];
                along_cos += weight[j] * (b.I[j] * b.cos_g[j]);
            }
        }
    }
    const double scale = 2.0 * edge.gamma_e;
    edge_pieces<Law::terms> out;
    out.psi = edge.psi;
    out.area = scale * area;
    out.shaped[0] = scale * shaped;
    out.shaped_by_beta[0] = scale * by_beta;
    const double arc = 2.0 * edge.gamma_e * total;
    out.fraction = (2.0 * edge.psi * G1 + arc) / (2.0 * pi * G1);
    const double edge_scale = 2.0 * r * edge.gamma_e;
    out.covered_by_r = edge_scale * along;
    out.covered_by_d = -edge_scale * along_cos;
    return out;
}

}  // namespace ld
