// The transit light curve of one parameter set at times of observation: the orbit, the curve to
// tolerance, the exposures' sub-exposures and the method chosen by the call's size, and the
// call's rounds over the work pool; with Partials, the flux's partials by every parameter too.
//
// Every effect on where the body is at a time goes through sky positions (touching and
// touching_with_partials below); every effect on the flux at a separation through the curve.
// No Python here: false means stopped (the stop predicate returned true), and what is thrown
// is std::bad_alloc or another std::exception.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "../dual.hpp"
#include "../kepler_orbit.hpp"
#include "../work_pool.hpp"
#include "light_curve_model.hpp"
#include "light_travel.hpp"
#include "transit_times.hpp"

namespace ld {

// A transit's parameters: the orbit (angles in radians), the occulter's radius and the law's
// coefficients, checked by the caller.
struct transit_parameters {
    orbit o;
    double rprs, c1, c2;

    // Column i of a table whose row c (stride apart) holds parameter c of every column, in the
    // order of transit_parameter_names.
    static transit_parameters of_column(const double* table, std::int64_t stride,
                                        std::int64_t i) noexcept {
        const double* e = table + i;
        return {{e[0], e[stride], e[3 * stride], e[4 * stride], e[7 * stride], e[8 * stride]},
                e[2 * stride], e[5 * stride], e[6 * stride]};
    }
};

// The sub-exposures' offsets exp_time·((j + ½)/k − ½) from an exposure's middle; one offset 0
// without smearing.
inline std::vector<double> exposure_offsets(double exp_time, int supersample) {
    const int k = exp_time > 0.0 && supersample > 1 ? supersample : 1;
    std::vector<double> offset(k, 0.0);
    for (int j = 0; j < k && k > 1; ++j) offset[j] = exp_time * ((j + 0.5) / k - 0.5);
    return offset;
}

// What a thread keeps between the chunks or rows it computes.
struct row_scratch {
    std::vector<double> times, near, sub;
    std::vector<int> where;
};

// The rows of a transit's partials (see transit_partial_names in constants.hpp), and where the
// separation's partials by the orbit's elements go among them.
constexpr int transit_partial_rows = 9;
constexpr int orbit_partial_slot[6] = {0, 1, 3, 4, 5, 6};  // t0 per a inc ecc w
constexpr int rprs_partial_slot = 2, c1_partial_slot = 7, c2_partial_slot = 8;
constexpr int angle_partial_slots[2] = {orbit_partial_slot[3], orbit_partial_slot[5]};  // inc w

// The model. `offset` (from exposure_offsets) is shared, not copied: it must outlive the
// model (a table of rows shares one).
template <bool Partials>
class transit_model {
public:
    using curve = curve_type<Partials>;

    transit_model(const transit_parameters& p, const std::vector<double>& offset, double max_err,
                  int how)
        : sky_(p.o), kepler_(p.o), curve_(make_curve<Partials>(p.rprs, p.c1, p.c2, max_err)),
          offset_(&offset), how_(how) {
        sky_.clear_of(1.0 + p.rprs);
    }

    // Per-epoch transit times from now on (`times` must outlive the model): the partial by t0
    // is then the partial by the transit time of the time's epoch.
    void use_transit_times(const transit_times& times) {
        epochs_ = &times;
        epoch_sky_.assign(times.epochs(), sky_);
        for (std::int64_t k = 0; k < times.epochs(); ++k)
            epoch_sky_[k].t0 = epoch_sky_[k].o.t0 = times.time(k);
        screen_ = times.screen(sky_.per_inverse, sky_.cleared_beyond());
    }

    // The light-travel time of a star of rstar solar radii from now on (no partials; rprs as
    // given to the model): the times are the light's arrival, the body where the light left it.
    void use_light_travel(double rstar, double rprs) {
        static_assert(!Partials, "the system model computes the delay's partials");
        delayed_ = delayed_times(sky_, rstar, 1.0 + rprs);
    }

    int sub_exposures() const noexcept { return static_cast<int>(offset_->size()); }

    // Whether a call of n times takes the interpolant.
    bool wants_interpolant(std::int64_t n) const {
        return ld::wants_interpolant(curve_, how_, n * sub_exposures());
    }

    // Of n times, those where the body is in front of the star and may touch the disk of the
    // occulter's reach: their separations d[j] and places index[j], j < the count returned
    // (NaN times among them; elsewhere the flux is exactly 1). d may be t.
    int touching(const double* t, int n, double* d, int* index) const {
        if (delayed_.on()) return delayed_.touching(sky_, t, n, d, index);
        if (epochs_ == nullptr) return sky_.touching(t, n, d, index);
        return touching_at_epochs(t, n, d, index);
    }

    // touching() with transit times: each run of one epoch by its own orbit (written no
    // faster than read), where the screen does not clear it. Out of line, so that the linear
    // ephemeris' callers keep their code as it was.
    [[gnu::noinline]] int touching_at_epochs(const double* t, int n, double* d,
                                             int* index) const {
        return epochs_->screened_runs(screen_, t, n, d, index,
                                      [&](std::int64_t k, const double* u, int m, int count) {
            return epoch_sky_[k].touching(u, m, d + count, index + count);
        });
    }

    // The same with the separations' partials by the elements, g[6j … 6j + 5].
    int touching_with_partials(const double* t, int n, double* d, double* g, int* index) const {
        if (epochs_ == nullptr) return eccentric_or_circular(sky_, t, n, d, g, 6, 1, index);
        // each run of one epoch by its own orbit, where the screen does not clear it
        return epochs_->screened_runs(screen_, t, n, d, index,
                                      [&](std::int64_t k, const double* u, int m, int count) {
            return eccentric_or_circular(epoch_sky_[k], u, m, d + count, g + 6 * count, 6, 1,
                                         index + count);
        });
    }

    // The same with the partials in rows: by element e of point j at g[e·stride + j].
    int touching_with_partials_rows(const double* t, int n, double* d, double* g,
                                    std::ptrdiff_t stride, int* index) const {
        if (epochs_ == nullptr)
            return eccentric_or_circular(sky_, t, n, d, g, 1, stride, index);
        // each run of one epoch by its own orbit, where the screen does not clear it
        return epochs_->screened_runs(screen_, t, n, d, index,
                                      [&](std::int64_t k, const double* u, int m, int count) {
            return eccentric_or_circular(epoch_sky_[k], u, m, d + count, g + count, 1, stride,
                                         index + count);
        });
    }

    // f[0 … n), the fluxes at the exposures of times t, on up to nthreads threads (≤ 0: what
    // the process is allowed). stop() is polled on the calling thread alone.
    template <class Stop>
    bool fluxes(const double* t, double* f, std::int64_t n, int nthreads, Stop&& stop) {
        static_assert(!Partials, "fluxes_with_partials computes this model");
        if (sub_exposures() == 1 && wants_interpolant(n))
            return separations_then_fluxes(t, f, n, nthreads, stop);
        if (!build(n, nthreads, stop)) return false;
        const bool interpolated = curve_.interpolated();
        const int threads = threads_for(n * time_cost(interpolated), nthreads);
        return run_blocks(
            n, block_size(n * sub_exposures(), threads, interpolated) / sub_exposures() + 1,
            threads,
            [&](std::int64_t begin, std::int64_t end) {
                row_scratch room;
                fluxes_in(t, f, begin, end, room, [] { return false; });
            },
            stop);
    }

    // The fluxes f[0 … n) and their partials p[c·n + i] by the parameters in the order of
    // transit_partial_names (angles per radian), as fluxes() computes the flux.
    template <class Stop>
    bool fluxes_with_partials(const double* t, double* f, double* p, std::int64_t n, int nthreads,
                              Stop&& stop) {
        static_assert(Partials, "fluxes computes this model");
        if (!build(n, nthreads, stop)) return false;
        const bool interpolated = curve_.interpolated();
        const int threads = threads_for(n * time_cost(interpolated), nthreads);
        return run_blocks(
            n, block_size(n * sub_exposures(), threads, interpolated) / sub_exposures() + 1,
            threads,
            [&](std::int64_t begin, std::int64_t end) {
                if (angle_unit_ == 1.0) {
                    partials_in(t, f, p, n, begin, end);
                    return;
                }
                // a chunk at a time, its partials by the angles scaled while in cache
                const std::int64_t step = std::max(1, chunk / sub_exposures());
                for (std::int64_t first = begin; first < end; first += step) {
                    const std::int64_t last = std::min(end, first + step);
                    partials_in(t, f, p, n, first, last);
                    scale_angle_partials(p, n, first, last, angle_unit_);
                }
            },
            stop);
    }

    // From now on fluxes_with_partials gives the partials by inc and w per `unit` of angle
    // (each per-radian partial times `unit`: the radian in that unit).
    void use_angle_unit(double unit) noexcept { angle_unit_ = unit; }

    // The partials by inc and w of points [begin, end) times `unit`.
    static void scale_angle_partials(double* p, std::int64_t n, std::int64_t begin,
                                     std::int64_t end, double unit) noexcept {
        for (const int slot : angle_partial_slots) {
            double* const row = p + slot * n;
            for (std::int64_t i = begin; i < end; ++i) row[i] = row[i] * unit;
        }
    }

    // A row of many on this thread: the fluxes f[0 … n) at times t, the interpolant first
    // where the row's size asks for it. stop() is polled between chunks.
    template <class Stop>
    bool row(const double* t, double* f, std::int64_t n, row_scratch& room, Stop&& stop) {
        if (wants_interpolant(n) && !build_here(stop)) return false;
        return fluxes_in(t, f, 0, n, room, stop);
    }

    // The interpolant where a call of n times asks for it, built on the call's threads.
    template <class Stop>
    bool build_for_call(std::int64_t n, int nthreads, Stop&& stop) {
        return build(n, nthreads, stop);
    }

    // The interpolant of a row of n times, built on this thread where the row asks for it.
    template <class Stop>
    bool build_here(Stop&& stop) {
        return curve_.build_interpolant(1, 0, [](std::int64_t) {}, stop);
    }

    // The fluxes f[begin … end) of times t[begin … end) on this thread, by the curve as built:
    // a chunk at a time, the sky positions of the sub-exposures, the fluxes of those that may
    // touch the star (elsewhere exactly 1) and each exposure's mean. stop() is polled between
    // chunks; false if it returned true.
    template <class Stop>
    bool fluxes_in(const double* t, double* f, std::int64_t begin, std::int64_t end,
                   row_scratch& room, Stop&& stop) const {
        const int k = sub_exposures();
        const int size = std::max(chunk, k);
        if (room.near.size() < static_cast<std::size_t>(size)) {
            room.near.resize(size);
            room.where.resize(size);
        }
        if (k > 1 && room.times.size() < static_cast<std::size_t>(size)) {
            room.times.resize(size);
            room.sub.resize(size);
        }
        // In locals, which the writes to f cannot alias.
        double* const near = room.near.data();
        int* const where = room.where.data();
        double* const sub = room.sub.data();
        double* const times = room.times.data();
        const double* const offset = offset_->data();
        const std::int64_t per_chunk = std::max(1, chunk / k);
        for (std::int64_t first = begin; first < end; first += per_chunk) {
            const std::int64_t last = std::min(end, first + per_chunk);
            const int count = static_cast<int>(last - first) * k;
            const double* when = t + first;
            if (k > 1) {  // one exposure's sub-exposures after another
                for (std::int64_t i = first; i < last; ++i)
                    for (int j = 0; j < k; ++j) times[(i - first) * k + j] = t[i] + offset[j];
                when = times;
            }
            const int touching_count = touching(when, count, near, where);
            if (k == 1 && touching_count == count) {  // every time, in order: straight into f
                curve_.evaluate(near, f + first, count);
            } else {
                curve_.evaluate(near, near, touching_count);
                double* flux_of = k == 1 ? f + first : sub;
                std::fill(flux_of, flux_of + count, 1.0);
                for (int j = 0; j < touching_count; ++j) flux_of[where[j]] = near[j];
                if (k > 1) {
                    for (std::int64_t i = first; i < last; ++i) {
                        const double* s = flux_of + (i - first) * k;
                        double total = 0.0;
                        for (int j = 0; j < k; ++j) total += s[j];
                        f[i] = total / k;
                    }
                }
            }
            if (last < end && stop()) return false;
        }
        return true;
    }

    const sky_orbit& sky() const noexcept { return sky_; }
    const curve& light_curve() const noexcept { return curve_; }

private:
    // Sub-exposures a chunk holds (at least one exposure's).
    static constexpr int chunk = Partials ? 256 : 512;

    // Kernel calls a time costs, the orbit included.
    double time_cost(bool interpolated) const noexcept {
        using cost = point_costs<Partials>;
        return sub_exposures() * ((interpolated ? cost::interpolated : cost::kernel) + cost::orbit);
    }

    // The interpolant where the call's sub-exposures ask for it; false if stopped.
    template <class Stop>
    bool build(std::int64_t n, int nthreads, Stop&& stop) {
        using cost = point_costs<Partials>;
        return build_for(curve_, how_, n * sub_exposures(), nthreads,
                         cost::interpolated + cost::orbit, stop);
    }

    // The fluxes without smearing, for a call the interpolant serves: the separations first,
    // in the round of the interpolant's first kernel calls, written into f by blocks (1, the
    // flux, where the body surely misses the star; in a block where it may touch the star, +∞
    // there, whose flux is 1 too), then the fluxes in place in those blocks, on threads that
    // are already awake. The same numbers as fluxes_in.
    template <class Stop>
    bool separations_then_fluxes(const double* t, double* f, std::int64_t n, int nthreads,
                                 Stop&& stop) {
        // Blocks of one to four pieces of about one kernel call's work, so that the orbit
        // shares the first round with the kernel calls evenly; larger when every thread has
        // many.
        constexpr int piece = 128, largest_block = 4 * piece;
        const int threads =
            threads_for(n * (interpolated_point_calls + orbit_point_calls), nthreads);
        const int orbit_block = piece * static_cast<int>(std::clamp<std::int64_t>(
            n / (8 * piece * static_cast<std::int64_t>(std::max(threads, 1))), 1,
            largest_block / piece));
        const std::int64_t blocks = (n + orbit_block - 1) / orbit_block;
        std::vector<char> touched(blocks);
        const bool built = curve_.build_interpolant(
            threads, blocks,
            [&](std::int64_t b) {
                const std::int64_t begin = b * orbit_block;
                const int count = static_cast<int>(std::min<std::int64_t>(n - begin, orbit_block));
                double near[largest_block];
                int where[largest_block];
                const int touching_count = touching(t + begin, count, near, where);
                if (touching_count == count) {  // every time of the block, in order
                    std::copy(near, near + count, f + begin);
                } else {
                    std::fill(f + begin, f + begin + count, touching_count > 0 ? HUGE_VAL : 1.0);
                    for (int j = 0; j < touching_count; ++j) f[begin + where[j]] = near[j];
                }
                touched[b] = touching_count > 0;
            },
            stop);
        if (!built) return false;
        // The blocks that touch, by pieces: a few blocks may hold all the work (a transit in a
        // long series), which every thread should share.
        std::vector<std::int64_t> to_do;
        for (std::int64_t b = 0; b < blocks; ++b) {
            if (!touched[b]) continue;
            const std::int64_t end = std::min<std::int64_t>(n, (b + 1) * orbit_block);
            for (std::int64_t begin = b * orbit_block; begin < end; begin += piece)
                to_do.push_back(begin);
        }
        return work_pool::instance().run(
            static_cast<std::int64_t>(to_do.size()), threads,
            [&](std::int64_t j) {
                const std::int64_t begin = to_do[j];
                curve_.evaluate(f + begin, f + begin, std::min<std::int64_t>(n - begin, piece));
            },
            stop);
    }

    // The fluxes and partials of exposures [begin, end) on this thread, up to `chunk`
    // sub-exposures at a time: the separations and their partials by the elements where the
    // body may touch the star (elsewhere the flux is exactly 1 and nothing moves it), the flux
    // and its partials there, then each exposure's means. Rows throughout (a row an element,
    // a row an output), so that the chain rule runs a row at a time.
    void partials_in(const double* t, double* f, double* p, std::int64_t n, std::int64_t begin,
                     std::int64_t end) const {
        constexpr int outputs = curve::outputs;
        const int k = sub_exposures();
        const int size = std::max(chunk, k);
        // a circular orbit whose touching times lie within ±π/4 of mid-transit, unsmeared
        const bool circular = k == 1 && epochs_ == nullptr && sky_.o.ecc == 0.0 &&
                              sky_.clear_from <= 0.25 * pi;
        // One block of scratch, left uninitialised (each entry is written before it is read):
        // the separations, six rows of their partials, the curve's rows, the sub-exposures'
        // times.
        const std::size_t stride = static_cast<std::size_t>(size);
        // On a circular orbit (below) also six rows of the orbit's partials times the flux's
        // partial by d, where the touching times are not one run.
        const std::unique_ptr<double[]> room(
            new double[(1 + 6 + outputs + (k > 1) + 6 * circular) * stride]);
        const std::unique_ptr<int[]> where(new int[stride]);
        double* const near = room.get();
        double* const by = near + stride;
        double* rows[outputs];
        for (int c = 0; c < outputs; ++c) rows[c] = by + (6 + c) * stride;
        double* const times = rows[outputs - 1] + stride;
        const double* const flux = rows[0];
        const double* const by_d = rows[1];
        const double* const of_law[3] = {rows[2], rows[3], rows[4]};  // rprs, c1, c2
        constexpr int law_slot[3] = {rprs_partial_slot, c1_partial_slot, c2_partial_slot};
        const std::vector<double>& offset = *offset_;
        const std::int64_t per_chunk = std::max(1, chunk / k);
        for (std::int64_t first = begin; first < end; first += per_chunk) {
            const std::int64_t last = std::min(end, first + per_chunk);
            const int count = static_cast<int>(last - first) * k;
            const double* when = t + first;
            if (k > 1) {  // one exposure's sub-exposures after another
                for (std::int64_t i = first; i < last; ++i)
                    for (int j = 0; j < k; ++j) times[(i - first) * k + j] = t[i] + offset[j];
                when = times;
            }
            if (circular) {
                double* const products = times;  // unsmeared: no sub-exposures' times
                circular_chunk(when, f, p, n, first, count, near, by, stride, rows, products,
                               where.get());
                continue;
            }
            const int touching_count =
                touching_with_partials_rows(when, count, near, by, size, where.get());
            curve_.evaluate_rows(near, rows, touching_count);
            // 0.0 + x: a zero partial is +0, as in a sum
            if (k == 1 && (touching_count == 0 ||
                           where[touching_count - 1] - where[0] == touching_count - 1)) {
                // one run of times in order, or none: the rest filled at once, the run a row
                // at a time
                const int m = touching_count, lo = m > 0 ? where[0] : count;
                const std::int64_t at = first + lo;
                fill_clear(f, p, n, first, at);
                fill_clear(f, p, n, at + m, last);
                for (int j = 0; j < m; ++j) f[at + j] = flux[j];
                for (int e = 0; e < 6; ++e) {
                    double* const row = p + orbit_partial_slot[e] * n + at;
                    const double* const g = by + e * stride;
                    for (int j = 0; j < m; ++j) row[j] = 0.0 + by_d[j] * g[j];
                }
                for (int q = 0; q < 3; ++q) {
                    double* const row = p + law_slot[q] * n + at;
                    for (int j = 0; j < m; ++j) row[j] = 0.0 + of_law[q][j];
                }
                continue;
            }
            if (k == 1) {  // 1 and zeros, then the times that touch
                std::fill(f + first, f + last, 1.0);
                for (int c = 0; c < transit_partial_rows; ++c)
                    std::fill(p + c * n + first, p + c * n + last, 0.0);
                for (int j = 0; j < touching_count; ++j) {
                    const std::int64_t i = first + where[j];
                    f[i] = flux[j];
                    for (int e = 0; e < 6; ++e)
                        p[orbit_partial_slot[e] * n + i] = 0.0 + by_d[j] * by[e * size + j];
                    for (int q = 0; q < 3; ++q) p[law_slot[q] * n + i] = 0.0 + of_law[q][j];
                }
                continue;
            }
            int next = 0;  // where[] ascends
            for (std::int64_t i = first; i < last; ++i) {
                double total = 0.0, sums[transit_partial_rows] = {};
                for (int j = 0; j < k; ++j) {
                    if (!(next < touching_count &&
                          where[next] == static_cast<int>(i - first) * k + j)) {
                        total += 1.0;
                        continue;
                    }
                    total += flux[next];
                    for (int e = 0; e < 6; ++e)
                        sums[orbit_partial_slot[e]] += by_d[next] * by[e * size + next];
                    for (int q = 0; q < 3; ++q) sums[law_slot[q]] += of_law[q][next];
                    ++next;
                }
                f[i] = total / k;
                for (int c = 0; c < transit_partial_rows; ++c) p[c * n + i] = sums[c] / k;
            }
        }
    }

    // The fluxes and partials of the `count` times t[0 … count) (f[first …], p's rows from
    // first) on a circular orbit (see partials_in), from the sines and cosines of the
    // separations' angles: where the times that touch the star are one run (as a transit is in
    // times that ascend), the points before and after it filled at once (flux 1, partials 0),
    // the run's flux and its partials by the law written into their rows by the curve and the
    // orbit's partials times the flux's partial by d after them, each row written once; else
    // the same into scratch (`scratch`: three rows, `rows` the curve's, `products` six), then
    // to their places. The numbers are those of the general path.
    void circular_chunk(const double* t, double* f, double* p, std::int64_t n,
                        std::int64_t first, int count, double* near, double* scratch,
                        std::size_t stride, double* const (&rows)[curve::outputs],
                        double* products, int* where) const {
        static_assert(curve::outputs == 5, "the flux, then its partials by d, rprs, c1, c2");
        double* const s = scratch;
        double* const c = scratch + stride;
        const int m = sky_.touching_keeping_sines(t, count, near, s, c, where);
        if (m == 0 || where[m - 1] - where[0] == m - 1) {  // one run, or none
            const int lo = m > 0 ? where[0] : count;
            const std::int64_t at = first + lo;
            fill_clear(f, p, n, first, at);
            fill_clear(f, p, n, at + m, first + count);
            if (m == 0) return;
            double* const out[5] = {f + at, rows[1], p + rprs_partial_slot * n + at,
                                    p + c1_partial_slot * n + at, p + c2_partial_slot * n + at};
            curve_.evaluate_rows(near, out, m);
            for (int q = 2; q < 5; ++q) {  // 0.0 + x: a zero partial is +0, as in a sum
                double* const row = out[q];
                for (int j = 0; j < m; ++j) row[j] = 0.0 + row[j];
            }
            double* orbit_rows[6];
            for (int e = 0; e < 6; ++e) orbit_rows[e] = p + orbit_partial_slot[e] * n + at;
            sky_.partials_times(t + lo, s, c, near, rows[1], m, orbit_rows);
            return;
        }
        double* const when = scratch + 2 * stride;
        for (int j = 0; j < m; ++j) when[j] = t[where[j]];
        curve_.evaluate_rows(near, rows, m);
        double* by[6];
        for (int e = 0; e < 6; ++e) by[e] = products + e * stride;
        sky_.partials_times(when, s, c, near, rows[1], m, by);
        fill_clear(f, p, n, first, first + count);
        for (int j = 0; j < m; ++j) {
            const std::int64_t i = first + where[j];
            f[i] = rows[0][j];
            for (int e = 0; e < 6; ++e) p[orbit_partial_slot[e] * n + i] = by[e][j];
            p[rprs_partial_slot * n + i] = 0.0 + rows[2][j];
            p[c1_partial_slot * n + i] = 0.0 + rows[3][j];
            p[c2_partial_slot * n + i] = 0.0 + rows[4][j];
        }
    }

    // Flux 1 and partials 0 at the points [begin, end), a row at a time.
    static void fill_clear(double* f, double* p, std::int64_t n, std::int64_t begin,
                           std::int64_t end) {
        if (begin >= end) return;
        std::fill(f + begin, f + end, 1.0);
        for (int c = 0; c < transit_partial_rows; ++c)
            std::fill(p + c * n + begin, p + c * n + end, 0.0);
    }

    // Of n times on the orbit `sky`, those in front of the star, with their separations and
    // partials (closed forms): point j's by element e at g[j·point_step + e·element_step].
    int eccentric_or_circular(const sky_orbit& sky, const double* t, int n, double* d, double* g,
                              std::ptrdiff_t point_step, std::ptrdiff_t element_step,
                              int* index) const {
        if (sky.o.ecc == 0.0) {
            if (point_step == 6) return sky.touching_with_partials(t, n, d, g, index);
            return sky.touching_with_partials_rows(t, n, d, g, element_step, index);
        }
        int count = 0;
        for (int c = 0; c < n; ++c) {
            if (sky.surely_clear_at_time(t[c])) continue;  // flux 1, partials 0
            const sky_point s = kepler_.at(sky, t[c], g + point_step * count, element_step);
            if (!sky_orbit::in_front(s)) continue;
            d[count] = s.d;
            index[count++] = c;
        }
        return count;
    }

    struct no_kepler_partials {
        explicit no_kepler_partials(const orbit&) noexcept {}
    };

    sky_orbit sky_;
    std::conditional_t<Partials, kepler_partials, no_kepler_partials> kepler_;
    curve curve_;
    const std::vector<double>* offset_;
    int how_;
    const transit_times* epochs_ = nullptr;
    double angle_unit_ = 1.0;  // the angles' partials per this (use_angle_unit)
    std::vector<sky_orbit> epoch_sky_;  // the orbit of each epoch, its t0 that transit time
    epoch_screen screen_;               // the times that no epoch's orbit keeps
    delayed_times delayed_;             // the light-travel time, if on
};

// Exposures integrated to max_err (exposure_integral.hpp), for supersample ==
// integrated_exposure.
template <bool Partials, class Stop>
bool integrated_exposures(const transit_parameters& p, double exp_time, double max_err, int how,
                          const double* t, double* f, double* partials, std::int64_t n,
                          int nthreads, Stop&& stop);

inline bool integrates_exposure(double exp_time, int supersample) noexcept {
    return supersample == integrated_exposure && exp_time > 0.0;
}

// The fluxes, or the fluxes and their partials, of one transit at n times (the transit and
// transit_grad of a front end). false: stopped.
template <class Stop>
bool transit_fluxes(const transit_parameters& p, double exp_time, int supersample,
                    double max_err, int how, const double* t, double* f, std::int64_t n,
                    int nthreads, Stop&& stop) {
    if (integrates_exposure(exp_time, supersample))
        return integrated_exposures<false>(p, exp_time, max_err, how, t, f, nullptr, n, nthreads,
                                           stop);
    const std::vector<double> offset = exposure_offsets(exp_time, supersample);
    transit_model<false> model(p, offset, max_err, how);
    return model.fluxes(t, f, n, nthreads, stop);
}

template <class Stop>
bool transit_fluxes_with_partials(const transit_parameters& p, double exp_time, int supersample,
                                  double max_err, int how, const double* t, double* f,
                                  double* partials, std::int64_t n, int nthreads, Stop&& stop) {
    if (integrates_exposure(exp_time, supersample))
        return integrated_exposures<true>(p, exp_time, max_err, how, t, f, partials, n, nthreads,
                                          stop);
    const std::vector<double> offset = exposure_offsets(exp_time, supersample);
    transit_model<true> model(p, offset, max_err, how);
    return model.fluxes_with_partials(t, f, partials, n, nthreads, stop);
}

// transit_fluxes_with_partials with the partials by inc and w per `angle_unit` (the radian in
// the caller's unit): the same numbers as scaling those rows after, each scaled in its chunk.
template <class Stop>
bool transit_fluxes_with_partials_in_unit(const transit_parameters& p, double exp_time,
                                          int supersample, double max_err, int how,
                                          const double* t, double* f, double* partials,
                                          std::int64_t n, int nthreads, double angle_unit,
                                          Stop&& stop) {
    if (integrates_exposure(exp_time, supersample)) {
        if (!integrated_exposures<true>(p, exp_time, max_err, how, t, f, partials, n, nthreads,
                                        stop))
            return false;
        transit_model<true>::scale_angle_partials(partials, n, 0, n, angle_unit);
        return true;
    }
    const std::vector<double> offset = exposure_offsets(exp_time, supersample);
    transit_model<true> model(p, offset, max_err, how);
    model.use_angle_unit(angle_unit);
    return model.fluxes_with_partials(t, f, partials, n, nthreads, stop);
}

}  // namespace ld

namespace ld {

// transit_fluxes (partials null) or transit_fluxes_with_partials, with per-epoch transit times
// when `epochs` is not null.
template <class Stop>
bool integrated_exposures_at_epochs(const transit_parameters& p, const transit_times& epochs,
                                    double exp_time, double max_err, int how, const double* t,
                                    double* f, double* partials, std::int64_t n, int nthreads,
                                    Stop&& stop);

template <class Stop>
bool transit_fluxes_at_epochs(const transit_parameters& p, const transit_times* epochs,
                              double exp_time, int supersample, double max_err, int how,
                              const double* t, double* f, double* partials, std::int64_t n,
                              int nthreads, Stop&& stop) {
    if (epochs != nullptr && integrates_exposure(exp_time, supersample))
        return integrated_exposures_at_epochs(p, *epochs, exp_time, max_err, how, t, f, partials,
                                              n, nthreads, stop);
    const std::vector<double> offset = exposure_offsets(exp_time, supersample);
    if (partials == nullptr) {
        transit_model<false> model(p, offset, max_err, how);
        if (epochs != nullptr) model.use_transit_times(*epochs);
        return model.fluxes(t, f, n, nthreads, stop);
    }
    transit_model<true> model(p, offset, max_err, how);
    if (epochs != nullptr) model.use_transit_times(*epochs);
    return model.fluxes_with_partials(t, f, partials, n, nthreads, stop);
}

}  // namespace ld
#include "exposure_integral.hpp"  // the definition of integrated_exposures
