// Gauss–Legendre rules, and the composite rule graded towards one end of an interval that the
// line-integral kernel uses.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <cmath>
#include <mutex>
#include <tuple>
#include <vector>

#include "circle_overlap.hpp"  // pi

namespace ld {

// Nodes (ascending, in (−1, 1)) and weights of the n-point Gauss–Legendre rule, by Newton's
// method on the Legendre polynomial P_n from the usual cosine estimates of its roots.
inline void gauss_legendre(int n, double* x, double* w) {
    for (int i = 0; i < n; ++i) {
        double z = std::cos(pi * (i + 0.75) / (n + 0.5));
        double dp = 1.0;
        for (int iteration = 0; iteration < 100; ++iteration) {
            double p0 = 1.0, p1 = z;  // P_{k−1}(z), P_k(z)
            for (int k = 2; k <= n; ++k) {
                const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            dp = n > 1 ? n * (z * p1 - p0) / (z * z - 1.0) : 1.0;
            const double step = p1 / dp;
            z -= step;
            if (std::fabs(step) <= 1e-15) break;  // Newton's next step would be below 1e-30
        }
        x[n - 1 - i] = z;
        w[n - 1 - i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
}

// A rule on [0, 1] made of `levels` + 1 panels graded geometrically towards 0 by the ratio
// `ratio` (panel k spans ratio^(k+1) … ratio^k, the last one 0 … ratio^levels), each with an
// n-point Gauss–Legendre rule: exact for polynomials on each panel, and converging
// geometrically in the number of levels for an integrand with an algebraic singularity at 0.
// With `top_levels` > 0 the first panel, ratio … 1, is itself graded towards 1 in that many
// levels by `top_ratio` (for an integrand with a narrow peak at 1).
// The nodes' arrays hold a multiple of graded_rule_padding entries: past size(), copies of
// the last node with weight 0, so that a vectorised loop over a rule may run whole vectors
// (its remainder, lane by lane, would cost about as much as the vectors).
constexpr std::size_t graded_rule_padding = 4;

struct graded_rule {
    std::vector<double> node;    // in (0, 1)
    std::vector<double> weight;  // sums to 1
    // sin and cos of node·π/2: the line-integral kernel's angles when its arc is a half circle
    std::vector<double> sin_half_pi, cos_half_pi;

    graded_rule(int n, int levels, double ratio, int top_levels = 0, double top_ratio = 0.0) {
        std::vector<double> x(n), w(n);
        gauss_legendre(n, x.data(), w.data());
        node.reserve(static_cast<std::size_t>(n) * (levels + 1 + top_levels));
        weight.reserve(node.capacity());
        const auto panel = [&](double lo, double hi) {
            const double half = 0.5 * (hi - lo);
            for (int j = 0; j < n; ++j) {
                node.push_back(lo + half * (x[j] + 1.0));
                weight.push_back(half * w[j]);
            }
        };
        double hi = 1.0;
        if (top_levels > 0) {  // ratio … 1 in steps 1 − (1 − ratio)·top_ratio^k, narrowing to 1
            const double width = 1.0 - ratio;
            double gap = width * std::pow(top_ratio, top_levels);
            panel(1.0 - gap, 1.0);
            for (int k = top_levels - 1; k >= 0; --k) {
                const double next = width * std::pow(top_ratio, k);
                panel(1.0 - next, 1.0 - gap);
                gap = next;
            }
            hi = ratio;
        }
        for (int k = top_levels > 0 ? 1 : 0; k <= levels; ++k) {
            const double lo = k < levels ? hi * ratio : 0.0;
            panel(lo, hi);
            hi = lo;
        }
        count_ = node.size();
        while (node.size() % graded_rule_padding != 0) {
            node.push_back(node.back());
            weight.push_back(0.0);
        }
        for (double t : node) {
            sin_half_pi.push_back(std::sin(0.5 * t * pi));
            cos_half_pi.push_back(std::cos(0.5 * t * pi));
        }
    }
    std::size_t size() const noexcept { return count_; }
    // size() rounded up to the padding: the entries a vectorised loop may read
    std::size_t padded_size() const noexcept { return node.size(); }

  private:
    std::size_t count_;
};

// The graded rule for (n, levels) at the ratio below, built once per process and shared by
// every thread (a call's set-up then costs nothing).
constexpr int graded_rule_max_n = 16, graded_rule_max_levels = 60;

inline const graded_rule& cached_graded_rule(int n, int levels, double ratio) {
    struct slot {
        std::once_flag built;
        std::unique_ptr<graded_rule> rule;
    };
    static std::array<slot, graded_rule_max_n * (graded_rule_max_levels + 1)> slots;
    slot& s = slots[(n - 1) * (graded_rule_max_levels + 1) + levels];
    std::call_once(s.built, [&] { s.rule = std::make_unique<graded_rule>(n, levels, ratio); });
    return *s.rule;
}

// The same for rules with a graded top panel, which only laws beyond the usual range take
// (always with the same ratio and top_ratio): built once per process under a lock.
inline const graded_rule& cached_graded_rule(int n, int levels, double ratio, int top_levels,
                                             double top_ratio) {
    if (top_levels == 0) return cached_graded_rule(n, levels, ratio);
    static std::mutex lock;
    static std::map<std::tuple<int, int, int>, std::unique_ptr<graded_rule>> rules;
    const std::lock_guard<std::mutex> hold(lock);
    std::unique_ptr<graded_rule>& rule = rules[{n, levels, top_levels}];
    if (!rule) rule = std::make_unique<graded_rule>(n, levels, ratio, top_levels, top_ratio);
    return *rule;
}

}  // namespace ld
