// The light curve of one parameter set at many separations: the curve to tolerance, the choice
// between the kernel and the interpolant by the call's size, and the call's blocks over the
// work pool. No Python here: a front end hands arrays in and gets true (done) or false (stopped)
// back; a refusal is an std::invalid_argument, a lack of memory std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "../constants.hpp"
#include "../fast_curve.hpp"
#include "../vector_clones.hpp"
#include "../laws/power2.hpp"

namespace ld {

// The law and the curves the models compute with: the one place that names them.
using model_law = power2::law<double>;
using flux_curve = fast_curve<model_law>;
using grad_curve = fast_curve_grad<model_law>;

// The flux alone, or the flux and its partials.
template <bool Partials>
using curve_type = std::conditional_t<Partials, grad_curve, flux_curve>;

template <bool Partials>
curve_type<Partials> make_curve(double rprs, double c1, double c2, double max_err) {
    return curve_type<Partials>(rprs, model_law(c1, c2), max_err);
}

// A curve's kernel calls a point costs: by the kernel, by the interpolant, and the orbit's
// share of a transit's point.
template <bool Partials>
struct point_costs;
template <>
struct point_costs<false> {
    static constexpr double kernel = 1.0, interpolated = interpolated_point_calls,
                            orbit = orbit_point_calls;
};
template <>
struct point_costs<true> {
    static constexpr double kernel = grad_point_calls,
                            interpolated = grad_interpolated_point_calls,
                            orbit = grad_orbit_point_calls;
};

// Blocks of points handed to a thread at a time: large enough that taking one costs nothing,
// small enough that a block takes well under the interrupt latency.
constexpr std::int64_t kernel_block = 512;
constexpr std::int64_t interpolant_block = 16384;

// The interpolant serves calls of at least `interpolant_from` times as many points as it
// takes kernel calls to build: for the flux from where the two cost about the same (the
// build, its panels' fit included, costs some 1.6 kernel calls' worth a kernel call it makes,
// the batched kernel being cheap beside the fit), so that a call costs no more than one with
// more points; with partials at twice. The choice rests on the call's
// number of points alone (not on which of them touch the disk), so that a transit and the
// light curve of its separations agree to the bit.
template <bool Partials>
constexpr double interpolant_from = Partials ? 2.0 : 1.6;

template <class Curve>
bool wants_interpolant(const Curve& curve, int how, std::int64_t points) {
    return how == interpolant_only ||
           (how == automatic &&
            static_cast<double>(points) >=
                interpolant_from<Curve::partials> * static_cast<double>(curve.build_cost()));
}

// Builds the interpolant where the call wants it, on as many threads as its evaluation will
// take, at `point_calls` a point; whether the curve is interpolated. stop() is polled on the
// calling thread (false: stopped).
template <class Curve, class Stop>
bool build_for(Curve& curve, int how, std::int64_t points, int threads, double point_calls,
               Stop&& stop) {
    if (!wants_interpolant(curve, how, points)) return true;
    const int build_threads = threads_for(points * point_calls, threads);
    return curve.build_interpolant(build_threads, 0, [](std::int64_t) {}, stop);
}

// Blocks small enough that every thread gets several, within the bounds above.
inline std::int64_t block_size(std::int64_t n, int threads, bool interpolated) {
    const std::int64_t most = interpolated ? interpolant_block : kernel_block;
    const std::int64_t even = n / (8 * static_cast<std::int64_t>(threads > 0 ? threads : 1)) + 1;
    return std::max<std::int64_t>(64, std::min(most, even));
}

// Whether some d[i] < 0 (NaN is not), before any work starts: counted by chunks, a loop
// without an exit inside, which vectorises (a loop that stops at the first one does not).
LD_VECTOR_CLONES inline bool any_negative(const double* d, std::int64_t n) {
    constexpr std::int64_t chunk = 1024;
    for (std::int64_t first = 0; first < n; first += chunk) {
        const std::int64_t last = std::min(n, first + chunk);
        std::int64_t negative = 0;
        for (std::int64_t i = first; i < last; ++i) negative += d[i] < 0.0;
        if (negative > 0) return true;
    }
    return false;
}

// The light curve at d[0 … n) into f (Partials false) or into rows[0 … 4] (the flux, then its
// partials by d, rprs, c1, c2), on up to nthreads threads (≤ 0: what the process is allowed).
// stop() is polled on the calling thread; false if it returned true. Throws
// std::invalid_argument for a negative separation, before any work.
template <bool Partials>
class light_curve_model {
public:
    static constexpr int outputs = Partials ? grad_curve::outputs : 1;

    light_curve_model(double rprs, double c1, double c2, double max_err, int how)
        : curve_(make_curve<Partials>(rprs, c1, c2, max_err)), how_(how) {}

    template <class Stop>
    bool evaluate(const double* d, double* const (&rows)[outputs], std::int64_t n, int nthreads,
                  Stop&& stop) {
        if (any_negative(d, n)) throw std::invalid_argument(negative_separation_message);
        using cost = point_costs<Partials>;
        if (!build_for(curve_, how_, n, nthreads, cost::interpolated, stop)) return false;
        const bool interpolated = curve_.interpolated();
        const int threads =
            threads_for(n * (interpolated ? cost::interpolated : cost::kernel), nthreads);
        return run_blocks(
            n, block_size(n, threads, interpolated), threads,
            [&](std::int64_t begin, std::int64_t end) {
                if constexpr (Partials) {
                    double* const at[outputs] = {rows[0] + begin, rows[1] + begin,
                                                 rows[2] + begin, rows[3] + begin,
                                                 rows[4] + begin};
                    curve_.evaluate_rows(d + begin, at, end - begin);
                } else {
                    curve_.evaluate(d + begin, rows[0] + begin, end - begin);
                }
            },
            stop);
    }

    const curve_type<Partials>& curve() const noexcept { return curve_; }

private:
    curve_type<Partials> curve_;
    int how_;
};

}  // namespace ld
