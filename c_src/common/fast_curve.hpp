// The light curve of one parameter set to a requested tolerance, with or without its partials:
// the line-integral kernel at each point, or, when a call has many points, an interpolant in d
// built from the kernel. Everything the choice depends on is fixed by the parameters, the
// tolerance and the number of points of the call, never by the threads or a point's place in
// the array.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "chebyshev_panels.hpp"
#include "dual.hpp"
#include "line_integral.hpp"
#include "partials_pieces.hpp"
#include "platform.hpp"
#include "work_pool.hpp"

namespace ld {

// How a tolerance is shared out: the kernel's own error, and the interpolant's (estimated,
// and checked against the kernel at the panels' ends).
constexpr double kernel_share = 0.2;
constexpr double interpolant_share = 0.3;
constexpr double grading_ratio = 0.3;

// The kernel's rule for an absolute tolerance, for a law whose G has the power β of 1 − ρ² at
// the limb. Calibrated against a converged rule over occulters of radius 0.003 … 1000 and
// laws with −1.5 ≤ c2 ≤ 3: with n points a panel the error levels off at about
// 10^−(7.3 + 1.8 (n − 5)) (one point more for c2 > 2), and the innermost panel, of width
// ratio^levels, leaves about 2e-4·ratio^(levels (β + 1)). Beyond c2 = 3 the brightness peaks
// at the centre, within ρ ~ 1/sqrt(β), with a share of the flux there that grows as β: where
// the occulter's edge passes near the centre the integrand peaks at the rule's top end, in a
// width of the edge's angle ~ 1/sqrt(β) or less. There the top panel is graded towards that
// end by halves down to about a fifth of that width and the tolerance is tightened by the
// peak's height (calibrated so for c2 up to 1 000, c1 up to 1: the points a panel as above,
// one more, give about a tenth of the tolerance).
// The worst occulters are of radius 0.3 … 0.7; below 0.5 the error falls about as r^1.25 or
// faster, so for the laws with 0 ≤ c2 ≤ 3 a smaller occulter's rule is chosen for its
// tolerance times 0.5/r: its error stays within the tolerance (below a sixth of it at
// 2e-5 … 2e-11, r 0.0005 … 0.5), with fewer nodes (15 against 20 at rprs 0.1 and max_err
// 1e-6, 12 at 0.01). The limb-bright laws (c2 < 0) keep their rule.
inline const graded_rule& kernel_rule(double tol, double beta, double rprs = 0.5) {
    constexpr double calibrated_beta = 2.5;  // c2 = 3
    constexpr double worst_rprs = 0.5, smallest_calibrated_rprs = 0.003;
    if (rprs < worst_rprs && beta >= 1.0 && beta <= calibrated_beta)
        tol *= worst_rprs / std::max(rprs, smallest_calibrated_rprs);
    constexpr double top_ratio = 0.5;
    int top_levels = 0;
    if (beta > calibrated_beta) {
        tol *= calibrated_beta / beta;
        top_levels = std::clamp(
            static_cast<int>(std::ceil(std::log2(2.8 * std::sqrt(beta)))), 1, graded_rule_max_levels);
    }
    const double digits = -std::log10(tol);
    int n = 5 + static_cast<int>(std::ceil((digits - 7.3) / 1.8));
    if (beta > 2.0 || beta < 1.0) ++n;
    n = std::clamp(n, 3, graded_rule_max_n);
    const double b = beta > 0.0 ? beta : 1.0;
    const int levels = std::clamp(
        static_cast<int>(std::ceil(std::log(tol / 2e-4) / ((b + 1.0) * std::log(grading_ratio)))),
        1, graded_rule_max_levels);
    return cached_graded_rule(n, levels, grading_ratio, top_levels, top_ratio);
}

// The CPUs this process may run on (its affinity mask), asked of the system at most every
// refresh interval: the question costs more than a small light curve (a system call, the
// better part of a microsecond on a virtual machine), the answer rarely changes, and a stale
// one changes only how many threads share a call.
inline int usable_cpus() {
    using clock = std::chrono::steady_clock;
    constexpr clock::duration refresh = std::chrono::milliseconds(50);
    static std::atomic<int> known{0};
    static std::atomic<clock::rep> asked{0};
    const clock::rep now = clock::now().time_since_epoch().count();
    const int count = known.load(std::memory_order_relaxed);
    if (count > 0 && now - asked.load(std::memory_order_relaxed) < refresh.count()) return count;
    const int fresh = platform::cpus_now();
    known.store(fresh, std::memory_order_relaxed);
    asked.store(now, std::memory_order_relaxed);
    return fresh;
}

// What the process is allowed: the OpenMP setting (which OMP_NUM_THREADS and threadpoolctl
// set; without OpenMP, OMP_NUM_THREADS) within the CPUs it may run on.
inline int allowed_threads() {
    const int runtime = platform::thread_setting();
    const int cpus = usable_cpus();
    return runtime < cpus ? runtime : cpus;
}

// Threads worth starting for work of `kernel_calls` (a point by the interpolant costs about a
// sixtieth of one): each gets at least min_calls_per_thread (some 10 µs of work, against the
// microsecond or two a worker takes to join), so that a small call does not wait for workers
// to join. requested ≤ 0 means allowed_threads().
constexpr double min_calls_per_thread = 16.0;
constexpr double interpolated_point_calls = 1.0 / 64.0;
constexpr double orbit_point_calls = 1.0 / 32.0;
// With partials: the dual-number kernel, five series a point, the orbit's partials.
constexpr double grad_point_calls = 2.0;
constexpr double grad_interpolated_point_calls = 5.0 * interpolated_point_calls;
constexpr double grad_orbit_point_calls = 0.2;

inline int threads_for(double kernel_calls, int requested) {
    const double most = kernel_calls / min_calls_per_thread;
    if (!(most >= 2.0)) return 1;
    if (requested <= 0) requested = allowed_threads();
    return most < requested ? static_cast<int>(most) : requested;
}

// The separations over which the flux varies, split at the contacts where it is singular:
// [0, 1 − r] and [1 − r, 1 + r] for r < 1, [r − 1, r + 1] otherwise.
inline std::vector<panel_segment> contact_segments(double r) {
    std::vector<panel_segment> segments;
    const double contact_in = std::fabs(1.0 - r), contact_out = 1.0 + r;
    if (r < 1.0) segments.push_back({0.0, contact_in, false, true});
    segments.push_back({r < 1.0 ? contact_in : r - 1.0, contact_out, true, true});
    return segments;
}

// The interpolant's points a panel and levels of grading for its error target, and what its
// build costs before any refinement. The panels next to a contact are fitted in the square
// root of the distance to it, where the flux's (d − contact)^(3/2) is a polynomial. One panel
// from each contact to the middle of its segment, without grading, and about two points a
// panel for each digit of the target take the fewest kernel calls over occulters of
// 0.01 … 1.5 and laws with −1 ≤ c2 ≤ 3 at max_err 1e-4 … 1e-10 (fewer, wider panels of
// higher degree: a third fewer calls at 1e-6 than graded panels of about one point a digit).
struct interpolant_shape {
    int m, levels;

    explicit interpolant_shape(double target)
        : m(std::clamp(2 * static_cast<int>(std::ceil(-std::log10(target))) - 2, 4, 24)),
          levels(0) {}

    // With partials on the same panels: in the square root of the distance to a contact
    // their square roots there are polynomials too, and a few wide panels of higher degree
    // take the fewest kernel calls (4 more points a panel down to max_err 1e-5, 6 from 1e-6,
    // where fewer panels then need splitting; no grading down to 1e-6 and one level below:
    // for occulters of 0.01 … 0.3 and laws with 0.1 ≤ c2 ≤ 2, 17 % fewer calls at 1e-6
    // than with 4 more everywhere), for a dearer evaluation (at 1e-6 up to 14 terms a series
    // against the flux's 8).
    static interpolant_shape with_partials(double target) {
        interpolant_shape shape(target);
        // from the points a panel of one a digit
        const int m = std::clamp(static_cast<int>(std::ceil(-std::log10(target))) + 1, 4, 24);
        shape.levels = m >= 10 ? 1 : 0;
        shape.m = std::min(m + (m >= 8 ? 8 : 4), 24);
        return shape;
    }

    // Kernel calls to build an interpolant for an occulter of radius r.
    std::int64_t build_cost(double r) const noexcept {
        const int graded_ends = r < 1.0 ? 3 : 2;
        return static_cast<std::int64_t>(graded_ends * (levels + 1)) * (m + 1);
    }
};

// Calls exact(i, d[i]) where the flux is known without the interpolant (NaN, the occulter
// clear of the disk or covering it) and, for the others, whole(first, count) on each run of
// at least gather_run consecutive points that need the interpolant (a whole chunk, the usual
// case inside a transit); the points of shorter runs, and every point of a chunk where the
// kind changes more than gather_changes times, up to gather_chunk at a time, are gathered for
// interpolate(x, where, count) with their separations and places (a short run alone would
// take the cost of a whole block of the interpolant's evaluation).
constexpr int gather_chunk = 256;
constexpr int gather_run = 64;
constexpr int gather_changes = 8;

// Whether every d[i] < 1 + r and r < 1 + d[i] (none NaN): the occulter on the disk, the disk
// not covered. Two at a time in vector registers where there are some: the compiler leaves
// the plain loop scalar on the baseline instruction set, a noticeable part of a point's
// evaluation.
inline bool all_on_the_disk(const double* d, std::int64_t count, double r) noexcept {
    const double rim = 1.0 + r;
    std::int64_t i = 0;
    bool all = true;
#if defined(__SSE2__)
    const __m128d rims = _mm_set1_pd(rim), rs = _mm_set1_pd(r), ones = _mm_set1_pd(1.0);
    __m128d on = _mm_castsi128_pd(_mm_set1_epi64x(-1));
    for (; i + 2 <= count; i += 2) {
        const __m128d x = _mm_loadu_pd(d + i);
        const __m128d within = _mm_cmplt_pd(x, rims);
        const __m128d uncovered = _mm_cmplt_pd(rs, _mm_add_pd(ones, x));
        on = _mm_and_pd(on, _mm_and_pd(within, uncovered));
    }
    all = _mm_movemask_pd(on) == 3;
#endif
    for (; i < count; ++i) all &= (d[i] < rim) & (r < 1.0 + d[i]);
    return all;
}

// The points of a chunk that need the interpolant, as in all_on_the_disk: bit j % 64 of
// on[j / 64] for d[j], j < count ≤ gather_chunk (none for r = 0). Two at a time in vector
// registers where there are some, each word built in a register: a scalar test a point
// costs a good part of the interpolant's evaluation.
constexpr int gather_words = gather_chunk / 64;
inline void on_the_disk_bits(const double* d, int count, double r,
                             std::uint64_t (&on)[gather_words]) noexcept {
    for (std::uint64_t& word : on) word = 0;
    if (r == 0.0) return;
    const double rim = 1.0 + r;
    int i = 0;
#if defined(__SSE2__)
    const __m128d rims = _mm_set1_pd(rim), rs = _mm_set1_pd(r), ones = _mm_set1_pd(1.0);
    for (; i + 64 <= count; i += 64) {  // a word at a time, in a register
        std::uint64_t word = 0;
        for (int k = 0; k < 64; k += 2) {
            const __m128d x = _mm_loadu_pd(d + i + k);
            const __m128d within = _mm_cmplt_pd(x, rims);
            const __m128d uncovered = _mm_cmplt_pd(rs, _mm_add_pd(ones, x));
            word |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_and_pd(within, uncovered)))
                    << k;
        }
        on[i >> 6] = word;
    }
#endif
    for (; i < count; ++i)
        on[i >> 6] |= static_cast<std::uint64_t>((d[i] < rim) & (r < 1.0 + d[i])) << (i & 63);
}

// The lowest set bit's place in a nonzero word.
inline int lowest_bit(std::uint64_t word) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(word);
#else
    int place = 0;
    for (; !(word & 1); word >>= 1) ++place;
    return place;
#endif
}

// The first j in [from, count) whose bit in on is `set`, else count.
inline int next_with(const std::uint64_t (&on)[gather_words], int from, int count,
                     bool set) noexcept {
    while (from < count) {
        const int at = from & ~63;
        const std::uint64_t bits = set ? on[at >> 6] : ~on[at >> 6];
        const std::uint64_t word = bits & (~std::uint64_t{0} << (from & 63));
        if (word != 0) return std::min(count, at + lowest_bit(word));
        from = at + 64;
    }
    return count;
}

template <class Exact, class Interpolate, class Whole>
void in_gathered_chunks(const double* d, std::int64_t count, double r, Exact&& exact,
                        Interpolate&& interpolate, Whole&& whole) {
    double x[gather_chunk];
    std::int64_t where[gather_chunk];
    for (std::int64_t first = 0; first < count; first += gather_chunk) {
        const std::int64_t last = std::min(count, first + gather_chunk);
        if (r != 0.0 && all_on_the_disk(d + first, last - first, r)) {
            whole(first, last - first);
            continue;
        }
        const int n = static_cast<int>(last - first);
        std::uint64_t on[gather_words];
        on_the_disk_bits(d + first, n, r, on);
        // A chunk of a few runs (at a contact, say) goes by runs; one of many, point by point.
        int changes = 0;
        for (int j = next_with(on, 0, n, !(on[0] & 1)); j < n && changes <= gather_changes;
             j = next_with(on, j, n, !((on[j >> 6] >> (j & 63)) & 1)))
            ++changes;
        int gathered = 0;
        if (changes > gather_changes) {
            for (std::int64_t i = first; i < last; ++i) {
                const double di = d[i];
                if (std::isnan(di) || !(di < 1.0 + r) || r == 0.0 || r >= 1.0 + di) {
                    exact(i, di);
                } else {
                    x[gathered] = di;
                    where[gathered++] = i;
                }
            }
        } else {
            for (int j = 0; j < n;) {
                const int end = next_with(on, j, n, false);
                if (end - j >= gather_run) {
                    whole(first + j, end - j);
                } else {
                    for (; j < end; ++j) {
                        x[gathered] = d[first + j];
                        where[gathered++] = first + j;
                    }
                }
                const int next = next_with(on, end, n, true);
                for (j = end; j < next; ++j) exact(first + j, d[first + j]);
            }
        }
        interpolate(x, where, gathered);
    }
}

// The light curve of one parameter set to a requested tolerance, by the kernel at each point or,
// for calls with many points, by an interpolant in d built from it; the flux alone, or with
// `Partials` the flux and its partial derivatives by d, rprs and each of the law's coefficients
// (within 10 × max_err per unit of their parameter): the kernel's pieces (see
// covered_pieces_of) put together by the law, their partials by d and rprs from the edge's
// motion in doubles where the law allows it (partials_pieces.hpp), else in a dual number
// seeded on d and rprs; and for many points an interpolant of all of them on shared panels. Everything law-specific (the
// brightness, its coefficients and how the pieces depend on them, the limb exponent that sets
// the kernel's rule) comes from Law (see laws/power2.hpp).
template <class Law, bool Partials>
class tolerance_curve {
public:
    using number = dual<2>;  // seeds: d, rprs
    static constexpr int terms = Law::terms;  // the law's shaped pieces
    static constexpr bool partials = Partials;
    // The flux; with partials, then its partials by d, rprs and the law's coefficients in
    // the law's order.
    static constexpr int outputs = Partials ? 3 + Law::coefficients : 1;

    tolerance_curve(double rprs, const Law& law, double max_err)
        : r_(rprs), law_(law),
          rule_(kernel_rule(kernel_share * max_err, law.limb_exponent(), rprs)),
          partials_rule_(Partials ? kernel_rule(std::min(kernel_share * max_err,
                                                         partials_tolerance),
                                                law.limb_exponent(), rprs)
                                  : rule_),
          shape_(Partials ? interpolant_shape::with_partials(interpolant_share * max_err)
                          : interpolant_shape(interpolant_share * max_err)),
          contact_fix_(Partials && rprs < 1.0 && law.limb_exponent() >= 1.0),
          edge_form_(Partials && edge_law::available && edge_suits(law)) {
        if (edge_form_) edge_rules_ = edge_rules_of(partials_rule_, law.limb_exponent());
        const double target = interpolant_share * max_err;
        targets_.fill(10 * target);
        targets_[0] = target;
    }

    // Kernel calls an interpolant would take to build, before any refinement.
    std::int64_t build_cost() const noexcept { return shape_.build_cost(r_); }

    // Builds the interpolant (for calls with many points), its kernel calls shared over the
    // call's `threads` threads. If it cannot meet its targets the kernel serves every point.
    void build_interpolant(int threads = 1) {
        build_interpolant(threads, 0, [](std::int64_t) {}, [] { return false; });
    }

    // As above, with alongside(b) for b < extra, work the call has before it can use the
    // interpolant (its points' separations, say), in the round of the first kernel calls:
    // threads that would wait for the slowest kernel call take those blocks meanwhile. The
    // caller's thread polls stop() between its blocks; returns false if it returned true
    // (the build is then abandoned).
    template <class Alongside, class Stop>
    bool build_interpolant(int threads, std::int64_t extra, Alongside&& alongside, Stop&& stop) {
        if (r_ == 0.0) return work_pool::instance().run(extra, threads, alongside, stop);
        const std::vector<panel_segment> segments = contact_segments(r_);
        if constexpr (Partials) panels_.exempt_derivatives_near_singular_points(contact_exemption);
        panels_.map_singular_panels(true);
        std::int64_t pending = extra;
        try {
            interpolated_ = panels_.build(
                segments, shape_.m, shape_.levels, grading_ratio, targets_, max_splits,
                [&](const double* x, double* y, int count) {
                    // The kernel calls spread evenly among the blocks alongside, so that each
                    // thread's share of the blocks holds some of both.
                    const std::int64_t total = count + pending;
                    pending = 0;
                    const bool done = work_pool::instance().run(
                        total, threads,
                        [&](std::int64_t b) {
                            if (total == count) {  // nothing alongside: no divisions a call
                                kernel(x[b], y + outputs * b);
                                return;
                            }
                            const std::int64_t calls_before = (b * count + total - 1) / total;
                            if (((b + 1) * count + total - 1) / total > calls_before)
                                kernel(x[calls_before], y + outputs * calls_before);
                            else
                                alongside(b - calls_before);
                        },
                        stop);
                    if (!done) throw build_stopped{};
                });
        } catch (const build_stopped&) {
            interpolated_ = false;
            return false;
        }
        return true;
    }

    bool interpolated() const noexcept { return interpolated_; }
    const chebyshev_panels_of<outputs>& panels() const noexcept { return panels_; }

    // The flux at d by the kernel.
    double kernel(double d) const { return relative_flux(d, r_, law_, rule_); }

    // out[0 … outputs) at d by the kernel: the flux, then its partials.
    void kernel(double d, double* out) const {
        if constexpr (!Partials) {
            out[0] = kernel(d);
        } else {
            if (std::isnan(d)) {
                for (int c = 0; c < outputs; ++c) out[c] = d;
                return;
            }
            for (int c = 1; c < outputs; ++c) out[c] = 0.0;
            if (!(d < 1.0 + r_) || r_ == 0.0) {
                out[0] = 1.0;
                return;
            }
            if (r_ >= 1.0 + d) {
                out[0] = 0.0;
                return;
            }
            if constexpr (edge_law::available) {
                if (edge_form_ && d > 0.0) {
                    edge_kernel(d, out);
                    return;
                }
            }
            // The partials by a rule of their own where the flux's is coarse; the flux keeps
            // its rule, so that its bits are those without partials.
            // past the inner contact, as the kernel forms it
            const double past = sum3(d, r_, -1.0);
            const bool near_contact = contact_fix_ && past > 0.0 && past < contact_band;
            const covered_pieces<number, terms> pieces =
                near_contact ? covered_pieces_past_contact(d, r_, past, contact_weight(past),
                                                           at_contact(), law_, partials_rule_)
                             : covered_pieces_of(number::variable(d, 0), number::variable(r_, 1),
                                                 law_, partials_rule_);
            out[0] = near_contact || &partials_rule_ != &rule_ ? relative_flux(d, r_, law_, rule_)
                                                               : 1.0 - pieces.fraction;
            // covered flux C (the law's sum of the pieces), F = 1 − C/(2π·G1)
            const double G1 = law_.G1();
            const double whole = 2.0 * pi * G1;
            double shaped[terms];
            for (int x = 0; x < 2; ++x) {  // d, rprs
                for (int t = 0; t < terms; ++t) shaped[t] = pieces.shaped[t].g[x];
                out[1 + x] = -law_.covered(pieces.psi.g[x], pieces.area.g[x], shaped) / whole;
            }
            for (int t = 0; t < terms; ++t) shaped[t] = pieces.shaped[t].v;
            const double C = law_.covered(pieces.psi.v, pieces.area.v, shaped);
            for (int q = 0; q < Law::coefficients; ++q) {
                double dG1;
                const double dC = law_.covered_by(q, pieces.psi.v, pieces.area.v, shaped,
                                                  pieces.shaped_by_beta, dG1);
                out[3 + q] = -(dC * G1 - C * dG1) / (whole * G1);
            }
        }
    }

    // out[i·outputs + c], the flux (and its partials) at d[i] for i < count, by whichever
    // method this curve uses: exactly 1 or 0 (partials 0) where nothing or everything is
    // covered, NaN at NaN, else the kernel or the interpolant, the interpolated points
    // gathered and evaluated in groups (out may be d without partials).
    void evaluate(const double* d, double* out, std::int64_t count) const {
        evaluate_with(
            d, count,
            [out](std::int64_t i, const double* o) {  // out by value: one load fewer a point
                for (int c = 0; c < outputs; ++c) out[outputs * i + c] = o[c];
            },
            [&](std::int64_t first, std::int64_t n) {
                group(d + first, out + outputs * first, static_cast<std::size_t>(n));
            });
    }

    // The same into rows: rows[c][i] (the flux, then its partials). A run of points all clear
    // of the disk (the usual case out of transit) is filled in: 1, and 0 for each partial, as
    // the kernel gives them.
    void evaluate_rows(const double* d, double* const (&rows)[outputs], std::int64_t count) const {
        const double rim = 1.0 + r_;
        for (std::int64_t first = 0; first < count; first += gather_chunk) {
            const std::int64_t n = std::min<std::int64_t>(count - first, gather_chunk);
            std::int64_t clear = 0;  // a loop without an exit, which vectorises
            for (std::int64_t i = 0; i < n; ++i) clear += d[first + i] >= rim;
            if (clear == n) {
                std::fill(rows[0] + first, rows[0] + first + n, 1.0);
                for (int c = 1; c < outputs; ++c)
                    std::fill(rows[c] + first, rows[c] + first + n, 0.0);
                continue;
            }
            double* shifted[outputs];
            for (int c = 0; c < outputs; ++c) shifted[c] = rows[c] + first;
            evaluate_run(d + first, shifted, n);
        }
    }

private:
    // evaluate_rows by the one evaluator.
    void evaluate_run(const double* d, double* const (&rows)[outputs], std::int64_t count) const {
        evaluate_with(
            d, count,
            [rows](std::int64_t i, const double* o) {
                for (int c = 0; c < outputs; ++c) rows[c][i] = o[c];
            },
            [&](std::int64_t first, std::int64_t n) {
                double* at[outputs];
                for (int c = 0; c < outputs; ++c) at[c] = rows[c] + first;
                panels_.evaluate_rows(d + first, at, static_cast<std::size_t>(n));
            });
    }

    // The one evaluator: put(i, o) with o the outputs at d[i], for the points the kernel
    // serves, those known without it and those gathered; whole(first, n) for a chunk of
    // points that all need the interpolant.
    template <class Put, class Whole>
    void evaluate_with(const double* d, std::int64_t count, Put&& put, Whole&& whole) const {
        if (!interpolated_) {
            for (std::int64_t i = 0; i < count; ++i) {
                double o[outputs];
                kernel(d[i], o);
                put(i, o);
            }
            return;
        }
        in_gathered_chunks(
            d, count, r_,
            [&](std::int64_t i, double di) {
                double o[outputs];
                known(di, o);
                put(i, o);
            },
            [&](const double* x, const std::int64_t* where, int gathered) {
                double y[gather_chunk * outputs];
                group(x, y, static_cast<std::size_t>(gathered));
                for (int j = 0; j < gathered; ++j) put(where[j], y + outputs * j);
            },
            whole);
    }

    // The outputs where they are known without the kernel (NaN, the occulter clear of the
    // disk or covering it), as the kernel gives them.
    void known(double d, double (&o)[outputs]) const noexcept {
        o[0] = std::isnan(d) ? d : !(d < 1.0 + r_) || r_ == 0.0 ? 1.0 : 0.0;
        for (int c = 1; c < outputs; ++c) o[c] = std::isnan(d) ? d : 0.0;
    }

    // The interpolant at count points into y[i·outputs + c].
    void group(const double* x, double* y, std::size_t count) const noexcept {
        if constexpr (outputs == 1)
            panels_.evaluate(x, y, count);
        else
            panels_.evaluate_all(x, y, count);
    }

    // kernel(d, out) by the edge form (partials_pieces.hpp): the pieces and the partials by d
    // and rprs in doubles, the flux by the same operations as the kernel's.
    void edge_kernel(double d, double* out) const {
        const edge_pieces<terms> pieces = edge_pieces_of(d, r_, law_, edge_rules_);
        out[0] = &partials_rule_ != &rule_ ? relative_flux(d, r_, law_, rule_)
                                           : 1.0 - pieces.fraction;
        const double G1 = law_.G1();
        const double whole = 2.0 * pi * G1;
        out[1] = -pieces.covered_by_d / whole;
        out[2] = -pieces.covered_by_r / whole;
        const double C = law_.covered(pieces.psi, pieces.area, pieces.shaped);
        for (int q = 0; q < Law::coefficients; ++q) {
            double dG1;
            const double dC = law_.covered_by(q, pieces.psi, pieces.area, pieces.shaped,
                                              pieces.shaped_by_beta, dG1);
            out[3 + q] = -(dC * G1 - C * dG1) / (whole * G1);
        }
    }

    static constexpr int max_splits = Partials ? 600 : 400;
    struct build_stopped {};
    // Past the inner contact by less than this (in d + r − 1) the partials are formed as
    // covered_pieces_past_contact does, with its correction in full below a tenth of it and
    // none at it (smoothly in log(d + r − 1)); beyond, the rule's error is below max_err
    // (a fifth of it at most, measured over occulters of 0.01 … 0.9 and c2 0 … 15).
    static constexpr double contact_band = 1e-3;
    static double contact_weight(double past) {
        const double x = std::log10(past / contact_band) + 1.0;  // 0 at a tenth, 1 at the band
        if (!(x > 0.0)) return 1.0;
        return 1.0 - x * x * (3.0 - 2.0 * x);
    }
    // The rule's partials by sqrt(d + r − 1) at the contact, computed once a curve, when first
    // needed (by whichever thread gets there first).
    const t_partials<terms>& at_contact() const {
        std::call_once(contact_once_, [this] {
            contact_ = contact_t_partials(r_, law_, partials_rule_);
        });
        return contact_;
    }
    // Near the contact where the edge starts to cross the limb a rule's error in the partials
    // grows as 1/sqrt(|d − |1 − r||) (just past it the limb arc's and the edge's partials
    // diverge so and cancel): the rules of max_err > 1e-5, the coarsest, leave them up to
    // 25 × max_err off within 1e-5 of it; from 1e-5 down they stay within 6 ×. (A finer rule
    // near the contact alone would make the partials jump where it starts, which the
    // interpolant cannot follow.)
    static constexpr double partials_tolerance = kernel_share * 1e-5;
    // Within this distance of a contact the partials' own second derivatives are singular, and
    // the kernel's partials lose accuracy (their pieces diverge there and cancel): the partials
    // are held to their targets outside it, the flux everywhere.
    static constexpr double contact_exemption = 1e-6;
    double r_;
    Law law_;
    const graded_rule& rule_;
    const graded_rule& partials_rule_;  // rule_ without partials
    std::array<double, outputs> targets_;
    interpolant_shape shape_;
    chebyshev_panels_of<outputs> panels_;
    bool interpolated_ = false;
    // Whether the partials past the inner contact take covered_pieces_past_contact: for a
    // limb-bright law (β < 1; for the power-2 law c2 < 0) the rule's error is not smooth in
    // sqrt(d + r − 1) there (the flux's derivative goes as (d + r − 1)^(β − 1/2)), and
    // subtracting its value at the contact does not help.
    bool contact_fix_;
    // Whether the kernel's partials come from the edge form (partials_pieces.hpp) rather
    // than the dual numbers: for the laws it suits, at d > 0.
    using edge_law = edge_brightness<Law>;
    static bool edge_suits(const Law& law) {
        if constexpr (edge_law::available) return edge_law::suits(law);
        return false;
    }
    bool edge_form_;
    edge_rules edge_rules_{};
    // The edge form's rules beside the kernel's (its panels' points and levels read off it:
    // no graded top for the laws the form suits).
    static edge_rules edge_rules_of(const graded_rule& rule, double beta) {
        int n = 0;
        while (static_cast<std::size_t>(n) < rule.size() && rule.node[n] >= grading_ratio) ++n;
        const int levels = static_cast<int>(rule.size()) / n - 1;
        return edge_rules_for(rule, n, levels, grading_ratio, beta);
    }
    mutable std::once_flag contact_once_;
    mutable t_partials<terms> contact_{};
};

// The flux alone, and the flux with its partials.
template <class Law>
using fast_curve = tolerance_curve<Law, false>;
template <class Law>
using fast_curve_grad = tolerance_curve<Law, true>;

// Calls body(begin, end) on consecutive blocks of `block` indices covering [0, n), shared out
// dynamically over `threads` threads (the work pool's: a preempted one holds nobody up). The
// calling thread calls stop() between its blocks; once it returns true no further blocks are
// started and run_blocks returns false. threads ≤ 0 means allowed_threads() (asked only when
// there is more than one block).
template <class Body, class Stop>
bool run_blocks(std::int64_t n, std::int64_t block, int threads, Body&& body, Stop&& stop) {
    const std::int64_t blocks = (n + block - 1) / block;
    if (blocks > 1 && threads <= 0) threads = allowed_threads();
    return work_pool::instance().run(
        blocks, threads, [&](std::int64_t b) { body(b * block, std::min(n, (b + 1) * block)); },
        stop);
}

}  // namespace ld
