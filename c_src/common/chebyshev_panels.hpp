// A piecewise Chebyshev interpolant of a function of one variable with algebraic singularities
// at known points: panels graded geometrically towards each singular point, each panel an
// interpolant at its m Chebyshev points, refined where its error estimate exceeds the target.
// The function may have K components (a value and its partial derivatives, say), interpolated
// on the same panels, each held to a target of its own.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "circle_overlap.hpp"  // pi
#include "vector_clones.hpp"

namespace ld {

// A segment [a, b] to cover; a singular end attracts graded panels.
struct panel_segment {
    double a, b;
    bool singular_a, singular_b;
};

// The cosines an m-point Chebyshev fit needs: the nodes cos(π(j + ½)/m) and the transform's
// cos(π i (j + ½)/m), computed once per process for each m and shared by every thread.
struct chebyshev_basis {
    std::vector<double> node;       // m
    std::vector<double> transform;  // m × m, row i
    std::vector<double> power;      // m × m, row j: T_j's coefficients of t^0 … t^(m−1)

    explicit chebyshev_basis(int m)
        : node(m), transform(static_cast<std::size_t>(m) * m),
          power(static_cast<std::size_t>(m) * m, 0.0) {
        for (int j = 0; j < m; ++j) node[j] = std::cos(pi * (j + 0.5) / m);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) transform[i * m + j] = std::cos(pi * i * (j + 0.5) / m);
        // T_0 = 1, T_1 = t, T_{j+1} = 2t·T_j − T_{j−1} (exact: integers)
        power[0] = 1.0;
        if (m > 1) power[m + 1] = 1.0;
        for (int j = 2; j < m; ++j)
            for (int i = 0; i < m; ++i)
                power[j * m + i] =
                    (i > 0 ? 2.0 * power[(j - 1) * m + i - 1] : 0.0) - power[(j - 2) * m + i];
    }
};

constexpr int chebyshev_max_m = 32;

inline const chebyshev_basis& cached_chebyshev_basis(int m) {
    struct slot {
        std::once_flag built;
        std::unique_ptr<chebyshev_basis> basis;
    };
    static std::array<slot, chebyshev_max_m + 1> slots;
    slot& s = slots[m];
    std::call_once(s.built, [&] { s.basis = std::make_unique<chebyshev_basis>(m); });
    return *s.basis;
}

// Two doubles in one vector register (SSE2, the baseline): the same IEEE operations lane by
// lane as on doubles, so the same numbers.
typedef f64x2 pair;

#if LD_AVX2_PATHS
// The series b (K components of m coefficients, `length` kept) by Horner's rule at the G
// points t (in pairs), four points to an AVX2 vector: lane by lane the same operations as in
// pairs (no fused multiply-add), so the same numbers.
template <int K, std::size_t G>
LD_TARGET_AVX2 void horner_in_quads(const double* b, int m, int length, const pair (&t)[G / 2],
                                    double (&p)[K][G]) noexcept {
    typedef double quad __attribute__((vector_size(32)));
    quad tq[G / 4], pq[K][G / 4];
    for (std::size_t h = 0; h < G / 4; ++h)
        tq[h] = quad{t[2 * h][0], t[2 * h][1], t[2 * h + 1][0], t[2 * h + 1][1]};
    for (int c = 0; c < K; ++c) {
        const double top = b[c * m + length - 1];
        for (std::size_t h = 0; h < G / 4; ++h) pq[c][h] = quad{top, top, top, top};
    }
    for (int j = length - 2; j >= 0; --j)
        for (int c = 0; c < K; ++c) {
            const double bj = b[c * m + j];
            const quad bb = {bj, bj, bj, bj};
            for (std::size_t h = 0; h < G / 4; ++h) pq[c][h] = pq[c][h] * tq[h] + bb;
        }
    for (int c = 0; c < K; ++c)
        for (std::size_t h = 0; h < G / 4; ++h)
            for (int q = 0; q < 4; ++q) p[c][4 * h + q] = pq[c][h][q];
}
#endif

template <int K>
class chebyshev_panels_of {
public:
    using segment = panel_segment;

    // Interpolates f on the segments (ascending and adjacent) with m points a panel and `levels`
    // graded panels towards each singular end. f(x, y, count) evaluates the function at count
    // points at once. A panel's error is estimated from its last two coefficients and checked
    // against f at its ends; panels above `target` are split, at most `max_splits` times in all,
    // every such panel of a round at once (one call of f a round: the new panels' points and
    // the new edges). Returns whether every panel met the target.
    template <class Fn>
    bool build(const std::vector<segment>& segments, int m, int levels, double ratio,
               const std::array<double, K>& target, int max_splits, Fn&& f) {
        m_ = std::clamp(m, 1, chebyshev_max_m);
        basis_ = &cached_chebyshev_basis(m_);
        target_ = target;
        edges_.clear();
        singular_.clear();
        singular_points_.clear();
        const std::size_t first_edges =
            segments.size() * (2 * static_cast<std::size_t>(levels) + 2) + 1;
        edges_.reserve(first_edges);
        singular_.reserve(first_edges);
        singular_points_.reserve(2 * segments.size());
        calls_ = 0;
        for (const segment& s : segments) {
            add_graded(s, levels, ratio);
            if (s.singular_a) singular_points_.push_back(s.a);
            if (s.singular_b) singular_points_.push_back(s.b);
        }
        edges_.push_back(segments.back().b);
        coef_.assign(panels() * K * m_, 0.0);
        refinement state{std::vector<char>(panels(), 0), std::vector<char>(panels(), 1),
                         std::vector<char>(edges_.size(), 0),
                         std::vector<double>(edges_.size() * K)};
        bool met = true;
        for (int splits = 0;;) {
            fit_and_check(f, state);
            const int failing = static_cast<int>(
                std::count(state.good.begin(), state.good.end(), char{0}));
            if (failing == 0) break;
            if (failing > max_splits - splits || !split_failing(state, ratio)) {
                met = false;
                break;
            }
            splits += failing;
        }
        finish();
        return met;
    }

    // Fits the panels next to a singular point in u = sqrt(distance to it / width) rather than
    // in x: a term (x − s)^α becomes u^(2α), whose series converges twice as fast, and a
    // square root (a derivative at a contact, say) becomes polynomial. Set before build().
    void map_singular_panels(bool on) { map_singular_ = on; }

    // Components after the first (derivatives, singular at the singular points) are held to
    // their targets only on panels not lying within `radius` of a singular point.
    void exempt_derivatives_near_singular_points(double radius) { derivative_exempt_ = radius; }

    std::size_t panels() const noexcept { return edges_.size() - 1; }
    // The panels' edges, ascending: panels() + 1 of them.
    const std::vector<double>& edges() const noexcept { return edges_; }
    std::size_t kernel_calls() const noexcept { return calls_; }

    // The interpolant at x in [lo, hi] (outside, the nearest panel's polynomial).
    double operator()(double x) const noexcept {
        const std::size_t k = panel_of(x);
        return horner(&power_[k * K * m_], local(k, x), length_[k]);
    }

    // Every component at x: out[c] for c < K.
    void at(double x, double* out) const noexcept {
        const std::size_t k = panel_of(x);
        const double t = local(k, x);
        for (int c = 0; c < K; ++c) out[c] = horner(&power_[(k * K + c) * m_], t, length_[k]);
    }

    // The interpolant at `count` points at once, the same numbers as operator() point by
    // point: the points are taken in groups whose recurrences run side by side (y may be x:
    // a group's points are read before its values are written).
    void evaluate(const double* x, double* y, std::size_t count) const noexcept {
        std::size_t i = 0;
#if LD_AVX2_PATHS
        if constexpr (K == 1) {
            if (cpu_has_avx2()) {
                double* const out[K] = {y};
                i = blocks_in_quads(x, out, 1, count);
            }
        }
#endif
        for (; i + group <= count; i += group) {
            double p[1][group];
            group_at(x + i, p);
            for (std::size_t l = 0; l < group; ++l) y[i + l] = p[0][l];
        }
        for (; i < count; ++i) y[i] = (*this)(x[i]);
    }

    // Every component at `count` points at once: out[i·K + c], the same numbers as at().
    void evaluate_all(const double* x, double* out, std::size_t count) const noexcept {
        std::size_t i = 0;
#if LD_AVX2_PATHS
        if (cpu_has_avx2()) {
            double* columns[K];
            for (int c = 0; c < K; ++c) columns[c] = out + c;
            i = blocks_in_quads(x, columns, K, count);
        }
#endif
        for (; i + group <= count; i += group) {
            double p[K][group];
            group_at(x + i, p);
            for (std::size_t l = 0; l < group; ++l)
                for (int c = 0; c < K; ++c) out[(i + l) * K + c] = p[c][l];
        }
        for (; i < count; ++i) at(x[i], out + i * K);
    }

    // The same into K rows: rows[c][i] (one output array a component, written in runs).
    void evaluate_rows(const double* x, double* const (&rows)[K], std::size_t count) const noexcept {
        std::size_t i = 0;
#if LD_AVX2_PATHS
        if (cpu_has_avx2()) i = blocks_in_quads(x, rows, 1, count);
#endif
        for (; i + group <= count; i += group) {
            double p[K][group];
            group_at(x + i, p);
            for (int c = 0; c < K; ++c)
                for (std::size_t l = 0; l < group; ++l) rows[c][i + l] = p[c][l];
        }
        for (; i < count; ++i) {
            double out[K];
            at(x[i], out);
            for (int c = 0; c < K; ++c) rows[c][i] = out[c];
        }
    }

private:
    // Points evaluated side by side: Horner's rule is a chain of dependent multiplies and adds,
    // so it runs at the speed of their latency unless enough chains run at once; one series
    // takes 16 points (8 pairs), five take 8 (20 pairs already fill the registers).
    static constexpr std::size_t group = K == 1 ? 16 : 8;

    // Every component at the group's points x[0 … group): the components' recurrences and the
    // points' run side by side, K × group independent chains, from the longest series kept
    // among the points' panels.
    void group_at(const double* x, double (&p)[K][group]) const noexcept {
        pair tv[group / 2];
        std::size_t k;
        if (one_panel(x, k)) {  // the usual case: neighbouring points in one panel
            locals_in(k, x, tv);
            shared_horner(&power_[k * K * m_], length_[k], tv, p);
            return;
        }
        const double* a[group];
        double t[group];
        int length = 1;
        for (std::size_t l = 0; l < group; ++l) {
            const std::size_t kl = panel_of(x[l]);
            a[l] = &power_[kl * K * m_];
            t[l] = local(kl, x[l]);
            length = std::max(length, length_[kl]);
        }
        for (int c = 0; c < K; ++c)
            for (std::size_t l = 0; l < group; ++l) p[c][l] = a[l][c * m_ + length - 1];
        for (int j = length - 2; j >= 0; --j)
            for (int c = 0; c < K; ++c)
                for (std::size_t l = 0; l < group; ++l) p[c][l] = p[c][l] * t[l] + a[l][c * m_ + j];
    }

#if LD_AVX2_PATHS
    // Four doubles to an AVX2 vector (only in functions compiled for AVX2).
    typedef double quad __attribute__((vector_size(32)));
    typedef long long quad_mask __attribute__((vector_size(32)));

    // Points a block of the AVX2 evaluation: enough vectors that the chains of dependent
    // multiplies and adds fill the pipelines (one series: 8 vectors; five: 2 vectors a
    // component, 10 chains, the registers full).
    static constexpr std::size_t block = K == 1 ? 32 : 8;

    // The points x[0 … count) in blocks of `block`, out[c][i·stride] the component c at x[i],
    // four points to a vector, lane by lane the operations of operator() and at() (no fused
    // multiply-add): the same numbers. A block on one panel (the usual case) is evaluated from
    // it, the next block's local variables (square roots, for the most part, which occupy a
    // unit of their own) formed before this block's multiplies and adds, which run meanwhile;
    // a block across panels, or with a NaN, by across_panels; the last few points as a block
    // (one point alone would wait on every multiply and add of its series). Returns count.
    // Every point of a block and of the next is read before the block's values are written
    // (out may be x).
    LD_TARGET_AVX2 std::size_t blocks_in_quads(const double* x, double* const (&out)[K],
                                               std::size_t stride,
                                               std::size_t count) const noexcept {
        constexpr std::size_t Q = block / 4;
        std::size_t i = 0;
        quad v[Q], t[Q];
        std::size_t k = 0;
        bool ready = false;  // t holds block i's local variables, in panel k
        for (; i + block <= count; i += block) {
            if (!ready) {
                load(x + i, v);
                std::size_t k_most = 0;
                if (!block_panel(v, k, k_most)) {
                    across_panels(x + i, v, k, k_most, out, stride, i);
                    continue;
                }
                locals_in_quads(k, v, t);
            }
            quad t_next[Q];
            std::size_t k_next = 0, k_most = 0;
            ready = i + 2 * block <= count;
            if (ready) {
                quad next[Q];
                load(x + i + block, next);
                // most often in this block's panel: two comparisons a point tell
                k_next = k;
                ready = in_panel(k, next) || block_panel(next, k_next, k_most);
                if (ready) locals_in_quads(k_next, next, t_next);
            }
            const double* a = &power_[k * K * m_];
            const int length = length_[k];
            quad p[K][Q];
            for (int c = 0; c < K; ++c) {
                const double top = a[c * m_ + length - 1];
                for (std::size_t h = 0; h < Q; ++h) p[c][h] = quad{top, top, top, top};
            }
            for (int j = length - 2; j >= 0; --j)
                for (int c = 0; c < K; ++c) {
                    const double aj = a[c * m_ + j];
                    for (std::size_t h = 0; h < Q; ++h) p[c][h] = p[c][h] * t[h] + aj;
                }
            for (int c = 0; c < K; ++c) {
                if (stride == 1) {
                    for (std::size_t h = 0; h < Q; ++h) _mm256_storeu_pd(out[c] + i + 4 * h, p[c][h]);
                } else {
                    for (std::size_t h = 0; h < Q; ++h)
                        for (int q = 0; q < 4; ++q) out[c][(i + 4 * h + q) * stride] = p[c][h][q];
                }
            }
            if (ready) {
                k = k_next;
                for (std::size_t h = 0; h < Q; ++h) t[h] = t_next[h];
            }
        }
        if (i < count) {  // the last points, a block filled up with copies of the last
            double xb[block], yb[K][block];
            const std::size_t left = count - i;
            std::copy(x + i, x + count, xb);
            std::fill(xb + left, xb + block, x[count - 1]);
            double* ob[K];
            for (int c = 0; c < K; ++c) ob[c] = yb[c];
            blocks_in_quads(xb, ob, 1, block);
            for (int c = 0; c < K; ++c)
                for (std::size_t l = 0; l < left; ++l) out[c][(i + l) * stride] = yb[c][l];
        }
        return count;
    }

    // The block's points into vectors, each by one load of four (a copy through memory in
    // narrower pieces would stall the loads of the vectors that follow).
    LD_TARGET_AVX2 static void load(const double* x, quad (&v)[block / 4]) noexcept {
        for (std::size_t h = 0; h < block / 4; ++h) v[h] = _mm256_loadu_pd(x + 4 * h);
    }

    // local(k, x) at the block's points, none NaN, by the same operations in a form common
    // to both ends: from the left end u = (x − a)·w and t = 2·√u − 1, from the right end
    // u = (x − b)·(−w) = (b − x)·w and t = −2·√u + 1 = 1 − 2·√u, each exactly (negation is
    // exact, and u's sign of zero is lost to the max with 0).
    LD_TARGET_AVX2 void locals_in_quads(std::size_t k, const quad (&x)[block / 4],
                                        quad (&t)[block / 4]) const noexcept {
        if (mode_[k] == 0) {
            const double centre = centre_[k], scale = inv_half_[k];
            for (std::size_t h = 0; h < block / 4; ++h) t[h] = (x[h] - centre) * scale;
            return;
        }
        const bool left = mode_[k] == 1;
        const double end = left ? edges_[k] : edges_[k + 1];
        const double w = left ? inv_width_[k] : -inv_width_[k];
        const double twice = left ? 2.0 : -2.0, shift = left ? -1.0 : 1.0;
        const quad zero = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t h = 0; h < block / 4; ++h) {
            const quad u = (x[h] - end) * w;
            t[h] = twice * quad(_mm256_sqrt_pd(u > zero ? u : zero)) + shift;  // std::max(0.0, u)
        }
    }

    // A block whose points lie in panels k … k_most (k_most > k; or k_most 0 if a point is
    // NaN): each point from its own panel. Where a few panels share the block, the block from
    // each, each point's values kept from its own (the points of panel k are those at or
    // above its threshold); else point by point as group_at.
    LD_TARGET_AVX2 void across_panels(const double* x, const quad (&v)[block / 4], std::size_t k,
                                      std::size_t k_most, double* const (&out)[K],
                                      std::size_t stride, std::size_t at) const noexcept {
        constexpr std::size_t Q = block / 4;
        if (k_most == 0 || k_most - k > 3 || threshold_.empty()) {
            for (std::size_t g = 0; g < block; g += group) {
                double p[K][group];
                group_at(x + g, p);
                for (int c = 0; c < K; ++c)
                    for (std::size_t l = 0; l < group; ++l) out[c][(at + g + l) * stride] = p[c][l];
            }
            return;
        }
        quad value[K][Q] = {};
        for (std::size_t panel = k; panel <= k_most; ++panel) {
            quad t[Q], p[K][Q];
            locals_in_quads(panel, v, t);
            const double* a = &power_[panel * K * m_];
            const int length = length_[panel];
            for (int c = 0; c < K; ++c) {
                const double top = a[c * m_ + length - 1];
                for (std::size_t h = 0; h < Q; ++h) p[c][h] = quad{top, top, top, top};
            }
            for (int j = length - 2; j >= 0; --j)
                for (int c = 0; c < K; ++c) {
                    const double aj = a[c * m_ + j];
                    for (std::size_t h = 0; h < Q; ++h) p[c][h] = p[c][h] * t[h] + aj;
                }
            const double from = threshold_[panel];
            for (std::size_t h = 0; h < Q; ++h) {
                const quad_mask mine = v[h] >= from;  // the lowest panel's every point too
                for (int c = 0; c < K; ++c)
                    value[c][h] = panel == k ? p[c][h] : mine ? p[c][h] : value[c][h];
            }
        }
        for (int c = 0; c < K; ++c) {
            if (stride == 1) {
                for (std::size_t h = 0; h < Q; ++h) _mm256_storeu_pd(out[c] + at + 4 * h, value[c][h]);
            } else {
                for (std::size_t h = 0; h < Q; ++h)
                    for (int q = 0; q < 4; ++q) out[c][(at + 4 * h + q) * stride] = value[c][h][q];
            }
        }
    }

    // Whether the block's points lie in panel k by panel_of (none NaN): within its thresholds.
    LD_TARGET_AVX2 bool in_panel(std::size_t k, const quad (&v)[block / 4]) const noexcept {
        if (threshold_.empty()) return false;
        const double from = threshold_[k], to = threshold_[k + 1];
        quad_mask inside = (v[0] >= from) & (v[0] < to);
        for (std::size_t h = 1; h < block / 4; ++h) inside &= (v[h] >= from) & (v[h] < to);
        return _mm256_movemask_pd(__m256d(inside)) == 15;
    }

    // Whether the block's points lie in one panel, k, the panel panel_of gives each (none
    // NaN): as one_panel, from the least and the greatest, whose panels are k and k_most (0
    // where a point is NaN).
    LD_TARGET_AVX2 bool block_panel(const quad (&v)[block / 4], std::size_t& k,
                                    std::size_t& k_most) const noexcept {
        quad lo = v[0], hi = v[0];
        quad_mask nan = v[0] != v[0];
        for (std::size_t h = 1; h < block / 4; ++h) {
            lo = v[h] < lo ? v[h] : lo;
            hi = v[h] > hi ? v[h] : hi;
            nan |= v[h] != v[h];
        }
        k_most = 0;
        if ((nan[0] | nan[1] | nan[2] | nan[3]) != 0) return false;
        const double least = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
        const double most = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
        k = panel_of(least);
        k_most = panel_of(most);
        return k_most == k;
    }

#endif

    // Whether every point of the group lies in one panel, k, the panel panel_of gives each:
    // panel_of is monotone in x, so the panels of the least and the greatest point decide.
    // False if a point is NaN.
    bool one_panel(const double* x, std::size_t& k) const noexcept {
        typedef i64x2 pair_mask;
        pair lo = {x[0], x[1]}, hi = lo;
        pair_mask nan = lo != lo;
        for (std::size_t h = 1; h < group / 2; ++h) {
            const pair v = {x[2 * h], x[2 * h + 1]};
            lo = LD_SELECT(v < lo, v, lo);
            hi = LD_SELECT(v > hi, v, hi);
            nan |= v != v;
        }
        if (nan[0] != 0 || nan[1] != 0) return false;
        k = panel_of(lo[0] < lo[1] ? lo[0] : lo[1]);
        return panel_of(hi[0] > hi[1] ? hi[0] : hi[1]) == k;
    }

    // local(k, x[l]) for the group's points, in pairs: the same operations.
    void locals_in(std::size_t k, const double* x, pair (&tv)[group / 2]) const noexcept {
        const pair zero = {0.0, 0.0}, one = {1.0, 1.0}, two = {2.0, 2.0};
        switch (mode_[k]) {
            case 1: {
                const pair a = {edges_[k], edges_[k]}, w = {inv_width_[k], inv_width_[k]};
                for (std::size_t h = 0; h < group / 2; ++h) {
                    const pair v = (pair{x[2 * h], x[2 * h + 1]} - a) * w;
                    tv[h] = two * root(LD_SELECT(v > zero, v, zero)) - one;  // std::max(0.0, v)
                }
                return;
            }
            case 2: {
                const pair b = {edges_[k + 1], edges_[k + 1]}, w = {inv_width_[k], inv_width_[k]};
                for (std::size_t h = 0; h < group / 2; ++h) {
                    const pair v = (b - pair{x[2 * h], x[2 * h + 1]}) * w;
                    tv[h] = one - two * root(LD_SELECT(v > zero, v, zero));
                }
                return;
            }
            default: {
                const pair c = {centre_[k], centre_[k]}, s = {inv_half_[k], inv_half_[k]};
                for (std::size_t h = 0; h < group / 2; ++h)
                    tv[h] = (pair{x[2 * h], x[2 * h + 1]} - c) * s;
            }
        }
    }

    static pair root(pair v) noexcept {
#if defined(__SSE2__) && LD_NATIVE_VECTORS
        return _mm_sqrt_pd(v);
#else
        return pair{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
    }

    // The series b (K components, `length` terms kept) at the points t, pairs of them in
    // vector registers.
    void shared_horner(const double* b, int length, const pair (&tv)[group / 2],
                       double (&p)[K][group]) const noexcept {
#if LD_AVX2_PATHS
        // Several series make many chains, and the evaluation is bound by the operations
        // issued rather than by their latency: four points to a vector halve them.
        if constexpr (K > 1) {
            if (cpu_has_avx2()) return horner_in_quads<K, group>(b, m_, length, tv, p);
        }
#endif
        pair pv[K][group / 2];
        for (int c = 0; c < K; ++c) {
            const double top = b[c * m_ + length - 1];
            for (std::size_t h = 0; h < group / 2; ++h) pv[c][h] = pair{top, top};
        }
        for (int j = length - 2; j >= 0; --j)
            for (int c = 0; c < K; ++c) {
                const double bj = b[c * m_ + j];
                const pair bb = {bj, bj};
                for (std::size_t h = 0; h < group / 2; ++h) pv[c][h] = pv[c][h] * tv[h] + bb;
            }
        for (int c = 0; c < K; ++c)
            for (std::size_t h = 0; h < group / 2; ++h) {
                p[c][2 * h] = pv[c][h][0];
                p[c][2 * h + 1] = pv[c][h][1];
            }
    }

    int m_ = 0;
    const chebyshev_basis* basis_ = nullptr;
    std::vector<double> edges_;
    std::vector<char> singular_;  // per panel: 1 its left end is singular, 2 its right, 0 neither
    std::vector<double> singular_points_;
    double derivative_exempt_ = 0.0;
    std::vector<double> coef_;    // m_ a component, K components a panel
    // The same polynomials in the power basis of the panel's t ∈ [−1, 1], for evaluation by
    // Horner's rule: one multiply and one add a term, against the Chebyshev recurrence's three.
    // For the degrees used (≤ 23) and coefficients decaying as they do, its rounding stays near
    // that of the first coefficient.
    std::vector<double> power_;
    std::vector<int> length_;  // per panel: the terms kept (the power coefficients beyond are 0)
    std::vector<double> centre_, inv_half_;
    bool map_singular_ = false;
    std::vector<char> mode_;  // per panel: 0 in x; 1, 2 in u from its left, right end
    std::vector<double> inv_width_;
    // Panel lookup: bucket b of a uniform grid over [lo, hi] holds the panel at its start.
    std::vector<unsigned> bucket_;
    double lo_ = 0.0, bucket_scale_ = 0.0;
    // Per panel k > 0: the least x whose panel_of is k or above (panel_of is monotone: the
    // points at or above it); −∞ and +∞ at 0 and after the last panel; empty where one was
    // not found near the panel's edge.
    std::vector<double> threshold_;
    std::array<double, K> target_{};
    std::size_t calls_ = 0;

    void add_graded(const segment& s, int levels, double ratio) {
        const bool both = s.singular_a && s.singular_b;
        const double mid = both ? 0.5 * (s.a + s.b) : (s.singular_a ? s.b : s.a);
        if (s.singular_a) {  // edges a, a + (mid − a)·ratio^k for k = levels … 1
            edges_.push_back(s.a);
            singular_.push_back(1);
            for (int k = levels; k >= 1; --k) {
                edges_.push_back(s.a + (mid - s.a) * std::pow(ratio, k));
                singular_.push_back(0);
            }
        }
        if (s.singular_b) {  // edges mid, b − (b − mid)·ratio^k for k = 1 … levels
            for (int k = 0; k <= levels; ++k) {
                edges_.push_back(k == 0 ? mid : s.b - (s.b - mid) * std::pow(ratio, k));
                singular_.push_back(k == levels ? 2 : 0);
            }
        }
        if (!s.singular_a && !s.singular_b) {
            edges_.push_back(s.a);
            singular_.push_back(0);
        }
    }

    // What a build carries from one round to the next: per panel, whether it meets its
    // targets and whether it is new (to be fitted); per edge, f there once known.
    struct refinement {
        std::vector<char> good, fresh, known;
        std::vector<double> at_edge;  // K an edge
    };

    // Splits every panel that missed its targets, towards its singular end if it has one;
    // false if one is too narrow to split.
    bool split_failing(refinement& state, double ratio) {
        const std::size_t P = panels();
        std::vector<double> edges;
        std::vector<char> singular, good, fresh, known;
        std::vector<double> coef, at_edge;
        for (std::size_t k = 0; k <= P; ++k) {
            edges.push_back(edges_[k]);
            known.push_back(state.known[k]);
            at_edge.insert(at_edge.end(), &state.at_edge[k * K], &state.at_edge[k * K] + K);
            if (k == P) break;
            const double* c = &coef_[k * K * m_];
            if (state.good[k]) {
                singular.push_back(singular_[k]);
                good.push_back(1);
                fresh.push_back(0);
                coef.insert(coef.end(), c, c + K * m_);
                continue;
            }
            const double a = edges_[k], b = edges_[k + 1];
            const char side = singular_[k];
            const double at = side == 1 ? a + ratio * (b - a)
                              : side == 2 ? b - ratio * (b - a)
                                          : 0.5 * (a + b);
            if (!(at > a && at < b)) return false;
            singular.push_back(side == 2 ? 0 : side);
            singular.push_back(side == 2 ? 2 : 0);
            good.insert(good.end(), 2, 0);
            fresh.insert(fresh.end(), 2, 1);
            coef.insert(coef.end(), 2 * K * m_, 0.0);
            edges.push_back(at);
            known.push_back(0);
            at_edge.insert(at_edge.end(), K, 0.0);
        }
        edges_.swap(edges);
        singular_.swap(singular);
        coef_.swap(coef);
        state.good.swap(good);
        state.fresh.swap(fresh);
        state.known.swap(known);
        state.at_edge.swap(at_edge);
        return true;
    }

    // The panel's variable t ∈ [−1, 1] at x, ascending with x.
    double local(std::size_t k, double x) const noexcept {
        switch (mode_[k]) {
            case 1: {
                const double u = std::sqrt(std::max(0.0, (x - edges_[k]) * inv_width_[k]));
                return 2.0 * u - 1.0;
            }
            case 2: {
                const double u = std::sqrt(std::max(0.0, (edges_[k + 1] - x) * inv_width_[k]));
                return 1.0 - 2.0 * u;
            }
            default:
                return (x - centre_[k]) * inv_half_[k];
        }
    }

    char mode_of(std::size_t k) const { return map_singular_ ? singular_[k] : 0; }

    double node(std::size_t k, int j) const {
        const double a = edges_[k], b = edges_[k + 1];
        const double t = basis_->node[j];
        if (mode_of(k) == 1) return a + (b - a) * (0.25 * (1.0 + t) * (1.0 + t));
        if (mode_of(k) == 2) return b - (b - a) * (0.25 * (1.0 - t) * (1.0 - t));
        return 0.5 * (a + b) + 0.5 * (b - a) * basis_->node[j];
    }

    // Panel k's coefficients from the values y[j·K + c] at its nodes. Each sum runs in the
    // order of j; four of them side by side, since one alone waits on its adds.
    void coefficients(std::size_t k, const double* y) {
        const double* transform = basis_->transform.data();
        const std::size_t m = static_cast<std::size_t>(m_);
        for (int component = 0; component < K; ++component) {
            double* c = &coef_[(k * K + component) * m_];
            std::size_t i = 0;
            for (; i + 4 <= m; i += 4) {
                const double* r0 = transform + i * m;
                double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
                for (std::size_t j = 0; j < m; ++j) {
                    const double v = y[j * K + component];
                    t0 += v * r0[j];
                    t1 += v * r0[m + j];
                    t2 += v * r0[2 * m + j];
                    t3 += v * r0[3 * m + j];
                }
                c[i] = (i == 0 ? 1.0 : 2.0) * t0 / m_;
                c[i + 1] = 2.0 * t1 / m_;
                c[i + 2] = 2.0 * t2 / m_;
                c[i + 3] = 2.0 * t3 / m_;
            }
            for (; i < m; ++i) {
                const double* row = transform + i * m;
                double total = 0.0;
                for (std::size_t j = 0; j < m; ++j) total += y[j * K + component] * row[j];
                c[i] = (i == 0 ? 1.0 : 2.0) * total / m_;
            }
        }
    }

    // The new panels fitted at their nodes and checked against f at their edges, f evaluated
    // at those nodes and the edges not yet known in one call.
    template <class Fn>
    void fit_and_check(Fn& f, refinement& state) {
        std::vector<double> x;
        x.reserve(panels() * m_ + edges_.size());
        for (std::size_t k = 0; k < panels(); ++k)
            if (state.fresh[k])
                for (int j = 0; j < m_; ++j) x.push_back(node(k, j));
        const std::size_t nodes = x.size();
        for (std::size_t e = 0; e < edges_.size(); ++e)
            if (!state.known[e]) x.push_back(edges_[e]);
        std::vector<double> y(x.size() * K);
        f(x.data(), y.data(), static_cast<int>(x.size()));
        calls_ += x.size();
        const double* at_new_edge = &y[nodes * K];
        for (std::size_t e = 0; e < edges_.size(); ++e)
            if (!state.known[e]) {
                std::copy(at_new_edge, at_new_edge + K, &state.at_edge[e * K]);
                at_new_edge += K;
                state.known[e] = 1;
            }
        const double* at_node = y.data();
        for (std::size_t k = 0; k < panels(); ++k) {
            if (!state.fresh[k]) continue;
            coefficients(k, at_node);
            at_node += m_ * K;
            state.good[k] = within(k, &state.at_edge[k * K], &state.at_edge[(k + 1) * K]);
            state.fresh[k] = 0;
        }
    }

    // Whether panel k meets every component's target, given f at its ends (y_a, y_b: K each).
    // At a singular end only the first component (the function itself) is compared: there
    // the others (its derivatives) may be singular, and f's value of them meaningless.
    bool within(std::size_t k, const double* y_a, const double* y_b) const {
        const bool exempt = derivative_exempt_ > 0.0 && near_singular_point(k);
        for (int component = 0; component < (exempt ? 1 : K); ++component) {
            const double* c = &coef_[(k * K + component) * m_];
            const double tail = std::fabs(c[m_ - 1]) + (m_ > 1 ? std::fabs(c[m_ - 2]) : 0.0);
            const bool derivative = component > 0;
            const double at_a = derivative && singular_[k] == 1
                                    ? 0.0 : std::fabs(clenshaw(c, -1.0) - y_a[component]);
            const double at_b = derivative && singular_[k] == 2
                                    ? 0.0 : std::fabs(clenshaw(c, 1.0) - y_b[component]);
            if (!(std::max({tail, at_a, at_b}) <= target_[component])) return false;
        }
        return true;
    }

    bool near_singular_point(std::size_t k) const {
        for (double s : singular_points_)
            if (edges_[k] >= s - derivative_exempt_ && edges_[k + 1] <= s + derivative_exempt_)
                return true;
        return false;
    }

    // power_ from coef_: Σ c_j T_j(t) with T_j's power-basis coefficients.
    // Each panel keeps the terms its components need: those beyond are dropped where together
    // they are below a tenth of every component's target (a smooth panel's series ends well
    // before m terms), and the evaluation starts from the last one kept.
    void to_power_basis() {
        power_.assign(coef_.size(), 0.0);
        length_.assign(panels(), 1);
        for (std::size_t k = 0; k < panels(); ++k) {
            for (int component = 0; component < K; ++component) {
                const double* c = &coef_[(k * K + component) * m_];
                double dropped = 0.0;
                int keep = m_;
                while (keep > 1 && dropped + std::fabs(c[keep - 1]) <= 0.1 * target_[component])
                    dropped += std::fabs(c[--keep]);
                length_[k] = std::max(length_[k], keep);
            }
        }
        for (std::size_t series = 0; series * m_ < coef_.size(); ++series) {
            const double* c = &coef_[series * m_];
            double* a = &power_[series * m_];
            const int length = length_[series / K];
            for (int j = 0; j < length; ++j) {
                const double* T = &basis_->power[static_cast<std::size_t>(j) * m_];
                for (int i = 0; i <= j; ++i) a[i] += c[j] * T[i];
            }
        }
    }

    void finish() {
        to_power_basis();
        const std::size_t P = panels();
        centre_.resize(P);
        inv_half_.resize(P);
        mode_.resize(P);
        inv_width_.resize(P);
        for (std::size_t k = 0; k < P; ++k) {
            centre_[k] = 0.5 * (edges_[k] + edges_[k + 1]);
            inv_half_[k] = 2.0 / (edges_[k + 1] - edges_[k]);
            mode_[k] = mode_of(k);
            inv_width_[k] = 1.0 / (edges_[k + 1] - edges_[k]);
        }
        const std::size_t buckets = 64 * P;
        lo_ = edges_.front();
        bucket_scale_ = buckets / (edges_.back() - lo_);
        bucket_.resize(buckets + 1);
        // Bucket b holds the number of inner edges at or below its start lo + b / scale: each
        // edge's first bucket found from an estimate and put right on the starts themselves
        // (a division a bucket would cost more than the rest of the build after the fit).
        const auto start = [&](std::size_t b) { return lo_ + b / bucket_scale_; };
        std::size_t from = 0;
        for (std::size_t k = 1; k <= P; ++k) {
            std::size_t to = buckets + 1;  // the first bucket of panel k (none for k = P)
            if (k < P) {
                const double e = edges_[k];
                const double guess = std::ceil((e - lo_) * bucket_scale_);
                to = guess > 0.0 ? std::min(buckets + 1, static_cast<std::size_t>(guess)) : 0;
                to = std::max(to, from);
                while (to > from && start(to - 1) >= e) --to;
                while (to <= buckets && start(to) < e) ++to;
            }
            std::fill(bucket_.begin() + static_cast<std::ptrdiff_t>(from),
                      bucket_.begin() + static_cast<std::ptrdiff_t>(to), static_cast<unsigned>(k - 1));
            from = to;
        }
        find_thresholds();
    }

    // threshold_ from panel_of: at the edge, or (where the buckets' rounding puts a point just
    // below an edge in the panel above) a few doubles below it.
    void find_thresholds() {
        const std::size_t P = panels();
        threshold_.assign(P + 1, -HUGE_VAL);
        threshold_[P] = HUGE_VAL;
        for (std::size_t k = 1; k < P; ++k) {
            double x = edges_[k];
            int steps = 0;
            for (; steps < 64; ++steps) {
                const double below = std::nextafter(x, -HUGE_VAL);
                if (panel_of(below) < k) break;
                x = below;
            }
            if (steps == 64 || panel_of(x) < k) {
                threshold_.clear();
                return;
            }
            threshold_[k] = x;
        }
    }

    // Σ a_j t^j over the first `length` terms (those beyond are 0: starting from them would
    // give the same number, as 0·t + a is a).
    static double horner(const double* a, double t, int length) noexcept {
        double p = a[length - 1];
        for (int j = length - 2; j >= 0; --j) p = p * t + a[j];
        return p;
    }

    double clenshaw(const double* c, double t) const noexcept {
        double b1 = 0.0, b2 = 0.0;
        for (int j = m_ - 1; j >= 1; --j) {
            const double b0 = ((2.0 * t) * b1 - b2) + c[j];
            b2 = b1;
            b1 = b0;
        }
        return (t * b1 - b2) + c[0];
    }

    std::size_t panel_of(double x) const noexcept {
        double position = (x - lo_) * bucket_scale_;
        if (!(position > 0.0)) position = 0.0;  // and NaN
        const double last = static_cast<double>(bucket_.size() - 1);
        if (position > last) position = last;
        std::size_t k = bucket_[static_cast<std::size_t>(position)];
        const std::size_t P = panels();
        while (k + 1 < P && x >= edges_[k + 1]) ++k;
        return k;
    }
};

using chebyshev_panels = chebyshev_panels_of<1>;

}  // namespace ld
