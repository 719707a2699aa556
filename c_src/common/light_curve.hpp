// Light-curve integrator, written once for any brightness profile. For each separation d it
// sums, over concentric rings of the stellar disk between the smallest and largest radius the
// occulter reaches, the ring's area under the occulter times the brightness at the ring's
// middle radius, and returns 1 − that covered flux.
//
// The profile is a type bound at build time: Profile::intensity(x, intensity_args) returns the
// normalised brightness at radius x (0 ≤ x ≤ 1) and must be pure and thread-safe.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "circle_overlap.hpp"
#include "constants.hpp"
#include "fork_guard.hpp"
#include "platform.hpp"
#if !defined(_OPENMP)
#include "work_pool.hpp"
#endif

namespace ld {

// The bands, the ring-width factor and the thread count bounded by constants.hpp: min_band,
// fac_min, max_threads.

struct band {
    double x_in;   // innermost radius the occulter covers
    double x_out;  // outermost radius the occulter covers
};

inline band covered_band(double d, double rprs) noexcept {
    const double inner = d - rprs;
    const double outer = d + rprs;
    return {inner > 0.0 ? inner : 0.0, outer < 1.0 ? outer : 1.0};  // NaN gives 0 and 1
}

// The occulter misses the disk, or the band is too thin to integrate: the flux is exactly 1.
inline bool band_is_empty(band b) noexcept { return b.x_in >= 1.0 || b.x_out - b.x_in < min_band; }

inline bool fac_is_usable(double fac) noexcept { return fac >= fac_min; }  // false for NaN

// Covered flux of one point: the sum over rings of (area under the occulter) × (brightness at
// the ring's middle). Ring boundaries run x_in, x_in + fac·acos(x_in), ... up to x_out; the last
// ring is cut at x_out. Requires a non-empty band and a usable fac.
template <class Profile>
double covered_flux(const circle_overlap& overlap, band b, double fac,
                    const double* intensity_args) noexcept {
    double delta = 0.0;
    double x = b.x_in;
    double dx = fac * std::acos(x);
    x = x + dx;
    double A_i = 0.0;
    while (x < b.x_out) {
        // The next width depends only on the boundary just reached and is the loop's serial
        // chain: issued first, its acos overlaps the rest of the ring. The order of independent
        // calls changes no result.
        const double next_dx = fac * std::acos(x);
        const double Int = Profile::intensity(x - dx / 2, intensity_args);
        const double A_f = overlap.at(x);
        delta = delta + (A_f - A_i) * Int;
        dx = next_dx;
        x = x + dx;
        A_i = A_f;
    }
    dx = (b.x_out - x) + dx;  // the last ring, from the last boundary to x_out
    const double A_f = overlap.at(b.x_out);
    const double Int = Profile::intensity(b.x_out - dx / 2, intensity_args);
    return delta + (A_f - A_i) * Int;
}

// Relative flux at separation d: exactly 1 where the band is empty, NaN where it would need
// integrating with an unusable fac.
template <class Profile>
double relative_flux(double d, double rprs, double fac, const double* intensity_args) noexcept {
    const band b = covered_band(d, rprs);
    if (band_is_empty(b)) return 1.0;
    if (!fac_is_usable(fac)) return std::numeric_limits<double>::quiet_NaN();
    return 1.0 - covered_flux<Profile>(circle_overlap(d, rprs), b, fac, intensity_args);
}

// Points begin … end−1. d[i] is read before f[i] is written, so f may alias d.
template <class Profile>
void integrate_range(double* f, const double* d, int begin, int end, double rprs, double fac,
                     const double* intensity_args) noexcept {
    for (int i = begin; i < end; ++i) f[i] = relative_flux<Profile>(d[i], rprs, fac, intensity_args);
}

// The share of thread t among T under static scheduling: the first N mod T threads take
// N / T + 1 consecutive points, the others N / T.
struct index_range {
    int begin;
    int end;
};

inline index_range static_share(int N, int T, int t) noexcept {
    if (N <= 0) return {0, 0};
    const int q = N / T;
    const int r = N % T;
    const int begin = t < r ? t * (q + 1) : t * q + r;
    return {begin, begin + (t < r ? q + 1 : q)};
}

// An order of n points, by their costs, that gives each of `threads` threads' static shares
// nearly the same total cost: order[0 … n) such that running the points order[0], order[1], …
// shares the cost evenly. The points are dealt heaviest first (ties in their order, a NaN cost
// last), one a thread a round, in alternating direction; the last, partial round goes to the
// threads the static split gives one point more.
inline void balanced_order(const double* cost, std::int64_t n, int threads, std::int64_t* order) {
    if (n <= 0) return;
    const std::int64_t T =
        std::max<std::int64_t>(1, std::min<std::int64_t>({threads, max_threads, n}));
    std::vector<std::int64_t> heaviest_first(n);
    for (std::int64_t i = 0; i < n; ++i) heaviest_first[i] = i;
    std::stable_sort(heaviest_first.begin(), heaviest_first.end(),
                     [cost](std::int64_t i, std::int64_t j) {
                         if (std::isnan(cost[i])) return false;
                         return std::isnan(cost[j]) || cost[i] > cost[j];
                     });
    const std::int64_t q = n / T, r = n % T;
    for (std::int64_t rank = 0; rank < n; ++rank) {
        const std::int64_t round = rank / T, seat = rank % T;
        const std::int64_t thread = round == q ? seat : round % 2 == 0 ? seat : T - 1 - seat;
        const std::int64_t start = thread < r ? thread * (q + 1) : thread * q + r;
        order[start + round] = heaviest_first[rank];
    }
}

// The whole light curve: sets the thread count (which stays in force for the calling thread),
// then shares the points out over a team by static scheduling. Without OpenMP there is no
// setting to make: the same shares of nthreads threads run over the work pool, the caller
// taking part (a call while another has the pool's workers runs on its own thread).
template <class Profile>
void integrate_light_curve(double* f_array, const double* d_array, int N, double rprs, double fac,
                           int nthreads, const double* intensity_args) noexcept {
    platform::set_thread_setting(nthreads > max_threads ? max_threads : nthreads);
    if (N <= 0) return;
    if (!fork_guard::teams_allowed()) {
        integrate_range<Profile>(f_array, d_array, 0, N, rprs, fac, intensity_args);
        return;
    }
#if defined(_OPENMP)
#pragma omp parallel
    {
        const int T = omp_get_num_threads();
        const int t = omp_get_thread_num();
        const index_range share = static_share(N, T, t);
        integrate_range<Profile>(f_array, d_array, share.begin, share.end, rprs, fac,
                                 intensity_args);
    }
#else
    const int T = nthreads < 1 ? 1 : (nthreads < max_threads ? nthreads : max_threads);
    const int shares = T < N ? T : N;
    try {
        work_pool::instance().run(
            shares, shares,
            [&](std::int64_t t) {
                const index_range share = static_share(N, shares, static_cast<int>(t));
                integrate_range<Profile>(f_array, d_array, share.begin, share.end, rprs, fac,
                                         intensity_args);
            },
            [] { return false; });
    } catch (...) {
        // Only setting the call up can throw (no memory for it), before any point is
        // computed, so none has been written over its separation yet.
        integrate_range<Profile>(f_array, d_array, 0, N, rprs, fac, intensity_args);
    }
#endif
}

}  // namespace ld
