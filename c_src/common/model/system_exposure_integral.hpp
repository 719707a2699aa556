// An exposure's mean of a system's flux (the planet's light, the star's modulation, the
// light-travel time: planet_light.hpp's model) integrated to a tolerance. The flux is smooth in
// time except where the planet's disk touches the star's edge, in front (the transit) or behind
// (the eclipse: the visible fraction's kinks at the same two separations); each exposure is
// split at those crossings, found in the time the light left the planet and carried to the
// times of observation by the delay's explicit form, and its pieces integrated by
// exposure_integral.hpp's quadrature. Every exposure is integrated (the phase curve and the
// star's modulation vary everywhere) but a dark planet's flux where it is surely clear of the
// star.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "../dual.hpp"
#include "../kepler_orbit.hpp"
#include "exposure_integral.hpp"
#include "light_travel.hpp"
#include "planet_light.hpp"
#include "transit_model.hpp"

namespace ld {

template <bool Partials>
class system_exposure_integral {
public:
    // the mean flux, then its partials by the rows of system_partial_names
    static constexpr int rows = Partials ? 1 + system_partial_rows : 1;
    // Three points on a piece off the star's disk: there the flux is a slow phase curve,
    // whose midpoint estimate already meets the tolerance at the cadences in use.
    using quadrature = exposure_quadrature<rows, kronrod_3>;
    using scratch = typename quadrature::scratch;
    // The dual seeds: t0, per, a, inc, ecc, w, rprs, fp, fp_night, hotspot_offset, a_ellip,
    // a_beam, rstar, as system_model seeds them.
    static constexpr int seeds = 13;
    using number = dual<seeds>;

    system_exposure_integral(const transit_parameters& p, const planet_light_parameters& q,
                             double exp_time, double max_err, int how)
        : p_(p), q_(q), model_(p, instant_, curve_error(max_err), how), exp_time_(exp_time),
          tolerance_(std::max(max_err - curve_error(max_err), 0.5 * max_err)),
          window_(monotone_window(p.o)),
          travel_(q.rstar > 0.0 ? light_travel(model_.sky(), q.rstar) : light_travel()),
          plain_(numbers_of<double>()) {
        levels_[0] = 1.0 + p.rprs;
        levels_[1] = std::fabs(1.0 - p.rprs);
        level_count_ = p.rprs != 1.0 ? 2 : 1;
        // A circular orbit's contacts in closed form, as exposure_integral's: sin²φ =
        // (c²/a² − cos²inc)/sin²inc, where each level is reached before quadrature (so that
        // the planet is clear of the star where it turns behind it).
        const sky_orbit& sky = model_.sky();
        if (p.o.ecc == 0.0 && sky.sin_inc > 0.0) {
            circular_ = true;
            for (int l = 0; l < level_count_; ++l) {
                const double c = levels_[l] / p.o.a;
                const double s2 = (c * c - sky.cos_inc * sky.cos_inc) / (sky.sin_inc * sky.sin_inc);
                contact_angle_[l] = s2 > 0.0 && s2 < 1.0 ? std::asin(std::sqrt(s2)) : -1.0;
                if (!(s2 < 1.0)) circular_ = false;
            }
        }
    }

    // f[0 … n) (and with Partials, partials[c·n + i] by the rows of system_partial_names,
    // angles per radian), on up to nthreads threads; false if stop() returned true.
    template <class Stop>
    bool means(const double* t, double* f, double* partials, std::int64_t n, int nthreads,
               Stop&& stop) {
        const std::int64_t nominal = n * kronrod_3::points;
        if (!model_.build_for_call(nominal, nthreads, stop)) return false;
        using cost = point_costs<Partials>;
        const bool interpolated = model_.light_curve().interpolated();
        // the planet's terms cost about another orbit a node
        const double point_cost =
            (interpolated ? cost::interpolated : cost::kernel) + 2.0 * cost::orbit;
        const int threads = threads_for(static_cast<double>(nominal) * point_cost, nthreads);
        const std::int64_t block = std::max<std::int64_t>(
            1, block_size(nominal, threads, interpolated) / kronrod_3::points);
        return means_in_blocks<rows, scratch>(
            t, f, partials, n, block, threads,
            [this](const double* times, int count, scratch& room) { prepare(times, count, room); },
            [this](int j, double* mean, scratch& room) { finish(j, mean, room); }, stop);
    }

private:
    enum : char { integrated, no_position, clear_exposure };

    // No light of the planet's and no modulation of the star's: the flux is exactly 1 where
    // the planet is clear of the star.
    bool dark() const noexcept {
        return q_.fp == 0.0 && q_.fp_night == 0.0 && q_.a_ellip == 0.0 && q_.a_beam == 0.0;
    }

    static double curve_error(double max_err) {
        return std::max(exposure_curve_share * max_err, max_err_smallest);
    }

    // The observed time of light that left the planet at time te.
    double observed_of(double te) const {
        return te + travel_.k * (travel_.z0 - position_of(model_.sky(), te).Z);
    }

    // The exposures centred on t[0 … count): each split at its crossings, and every piece's
    // first estimate in one batch of nodes.
    void prepare(const double* t, int count, scratch& room) const {
        const sky_orbit& sky = model_.sky();
        room.pieces.clear();
        room.intervals.clear();
        room.state.assign(count, integrated);
        room.first_piece.assign(count + 1, 0);
        for (int i = 0; i < count; ++i) {
            room.first_piece[i] = static_cast<int>(room.pieces.size());
            const double lo = t[i] - 0.5 * exp_time_, hi = t[i] + 0.5 * exp_time_;
            // a dark planet clear of the star over the exposure widened by the largest delay
            // either way: every emitted time clear, the flux exactly 1 (not its partials: those
            // by fp, a_ellip and a_beam are the phase curve's shapes, 0 only where it is)
            if (!Partials && dark_ && screened_ && std::isfinite(lo) && std::isfinite(hi) &&
                clear_when_emitted(lo, hi)) {
                room.state[i] = clear_exposure;
                continue;
            }
            // the ends in the time the light left the planet (the delay is monotone: the
            // planet is far slower than light)
            double from = lo, to = hi;
            if (travel_.on()) {
                from = lo - travel_.delay(sky, lo);
                to = hi - travel_.delay(sky, hi);
            }
            if (!(std::isfinite(from) && std::isfinite(to) && from < to) ||
                !(circular_ ? circular_cuts(from, to, room)
                            : cuts_by_roots(sky, from, to, window_, levels_, level_count_,
                                            room.cut, room.contact))) {
                room.state[i] = no_position;
                continue;
            }
            const std::size_t cuts = room.cut.size();
            room.cut[0] = lo;
            room.cut[cuts - 1] = hi;
            for (std::size_t j = 1; j + 1 < cuts && travel_.on(); ++j)
                room.cut[j] = std::min(hi, std::max(lo, observed_of(room.cut[j])));
            const double reach = levels_[0] * levels_[0];
            for (std::size_t j = 0; j + 1 < cuts; ++j) {
                const double a = room.cut[j], b = room.cut[j + 1];
                if (!(b > a)) continue;
                const bool left = room.contact[j] != 0, right = room.contact[j + 1] != 0;
                // on the star's disk, in front or behind, the flux curves as the transit's
                // does: seven points
                bool curved = false;
                if (!left && !right) {
                    double middle = 0.5 * (a + b);
                    if (travel_.on()) middle -= travel_.delay(sky, middle);
                    curved = on_disk(middle, reach);
                }
                room.pieces.push_back({a, b - a, left, right, curved});
            }
        }
        room.first_piece[count] = static_cast<int>(room.pieces.size());
        quadrature_.first_estimates(room, excess());
    }

    // Whether the planet is surely clear of the star (or behind it) at every time the light
    // of [lo, hi] left it: over the exposure widened by the largest delay either way, on an
    // eccentric orbit by a few roundings of the times more (the nodes' and their emitted
    // times').
    bool clear_when_emitted(double lo, double hi) const {
        const sky_orbit& sky = model_.sky();
        if (sky.o.ecc == 0.0) return surely_clear_over(sky, lo - widest_delay_, hi + widest_delay_);
        const double rounding =
            16.0 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(lo), std::fabs(hi));
        return eccentric_clear_over(sky, lo - widest_delay_ - rounding,
                                    hi + widest_delay_ + rounding);
    }

    // Whether the planet at time te may be on the star's disk (in front or behind): on a
    // circular orbit from its angle alone.
    bool on_disk(double te, double reach) const {
        const sky_orbit& sky = model_.sky();
        if (!circular_) return motion_at(sky, te).q < reach;
        const double phi = std::fabs(sky.angle_from_transit(te));
        return contact_angle_[0] > 0.0 && (phi < contact_angle_[0] || pi - phi < contact_angle_[0]);
    }

    // On a circular orbit: the cuts of [from, to] at the contacts' angles, ±θ about
    // mid-transit and about mid-eclipse (the squared separation is even about both), θ of
    // each level from contact_angle_; as cuts_by_roots leaves them.
    bool circular_cuts(double from, double to, scratch& room) const {
        const sky_orbit& s = model_.sky();
        room.cut.clear();
        room.contact.clear();
        room.cut.push_back(from);
        room.contact.push_back(false);
        const double start = s.angle_from_transit(from);
        const double rate = 2.0 * pi * s.per_inverse;
        const double end = start + (to - from) * rate;
        if (!(std::isfinite(start) && std::isfinite(end))) return false;
        const double turns = std::floor((end + pi) / (2.0 * pi));
        for (double k = -1.0; k <= turns + 1.0; k += 1.0) {
            for (int l = 0; l < 2; ++l) {
                const double theta = contact_angle_[l];
                if (!(theta > 0.0)) continue;
                const double base[4] = {-pi + theta, -theta, theta, pi - theta};
                for (const double b : base) {
                    const double angle = b + 2.0 * pi * k;
                    if (!(angle > start && angle < end)) continue;
                    const double t = from + (angle - start) / rate;
                    if (t > from && t < to) {
                        room.cut.push_back(t);
                        room.contact.push_back(true);
                    }
                }
            }
        }
        room.cut.push_back(to);
        room.contact.push_back(false);
        for (std::size_t j = 1; j < room.cut.size(); ++j) {
            for (std::size_t k = j; k > 0 && room.cut[k] < room.cut[k - 1]; --k) {
                std::swap(room.cut[k], room.cut[k - 1]);
                std::swap(room.contact[k], room.contact[k - 1]);
            }
        }
        return true;
    }

    // The mean over exposure i of those prepared into mean[0 … rows).
    void finish(int i, double* mean, scratch& room) const {
        if (room.state[i] == no_position) {
            for (int c = 0; c < rows; ++c) mean[c] = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        if (room.state[i] == clear_exposure) {
            for (int c = 0; c < rows; ++c) mean[c] = c == 0 ? 1.0 : 0.0;
            return;
        }
        quadrature_.integrate(i, mean, tolerance_ * exp_time_, room, excess());
        // the integral of flux − 1, then the mean flux; partials as integrated
        mean[0] = 1.0 + mean[0] / exp_time_;
        for (int c = 1; c < rows; ++c) mean[c] = 0.0 + mean[c] / exp_time_;
    }

    auto excess() const {
        return [this](const double* times, int count, scratch& room) {
            integrand(times, count, room);
        };
    }

    template <class T>
    light_numbers<T> numbers_of() const {
        return planet_numbers<T>(p_, q_);
    }

    // room.value[rows·j + c] at the observed times[0 … count): the system's flux less 1, then
    // its partials (those of F_transit·(1 + E + B) + P·v, as system_model takes them).
    void integrand(const double* times, int count, scratch& room) const {
        const sky_orbit& sky = model_.sky();
        room.value.assign(static_cast<std::size_t>(rows) * count, 0.0);
        room.emitted.assign(times, times + count);
        room.lag.assign(travel_.on() ? count : 0, 0.0);
        if (travel_.on()) {
            travel_.delays(sky, times, count, room.lag.data());
            for (int j = 0; j < count; ++j) room.emitted[j] -= room.lag[j];
        }
        const double* const emitted = room.emitted.data();
        room.d.resize(count);
        room.where.resize(count);
        const auto& curve = model_.light_curve();
        if constexpr (!Partials) {
            // the transit's flux at each node (1 off the disk), then the planet's terms
            room.transit.assign(count, 1.0);
            double* const transit = room.transit.data();
            const int touching = model_.touching(emitted, count, room.d.data(), room.where.data());
            curve.evaluate(room.d.data(), room.d.data(), touching);
            for (int j = 0; j < touching; ++j) transit[room.where[j]] = room.d[j];
            if (sky.o.ecc != 0.0) {
                for (int j = 0; j < count; ++j) {
                    const light_terms<double> l =
                        light_at<double>(sky, plain_, q_.phase, position_of(sky, emitted[j]));
                    room.value[j] = (transit[j] * l.star + l.planet) - 1.0;
                }
                return;
            }
            // circular_position's sines and cosines first, in a loop of their own
            room.g.resize(2 * static_cast<std::size_t>(count));
            double* const sn = room.g.data();
            double* const cs = sn + count;
            for (int j = 0; j < count; ++j)
                sin_cos_turn(sky.angle_from_transit(emitted[j]), sn[j], cs[j]);
            const double a = sky.o.a;
            for (int j = 0; j < count; ++j) {
                const space_point<double> at{a * sn[j], -(a * cs[j]) * sky.cos_inc,
                                             (a * cs[j]) * sky.sin_inc, a, -sn[j], cs[j]};
                const light_terms<double> l = light_at<double>(sky, plain_, q_.phase, at);
                room.value[j] = (transit[j] * l.star + l.planet) - 1.0;
            }
        } else {
            // the transit's flux and its rows at each node: 1 and 0 off the disk
            room.transit.assign(static_cast<std::size_t>(1 + transit_partial_rows) * count, 0.0);
            for (int j = 0; j < count; ++j) room.transit[(1 + transit_partial_rows) * j] = 1.0;
            room.g.resize(6 * static_cast<std::size_t>(count));
            const int touching = model_.touching_with_partials(emitted, count, room.d.data(),
                                                               room.g.data(), room.where.data());
            constexpr int outputs = std::decay_t<decltype(curve)>::outputs;
            std::vector<double>& o_rows = room.out;
            o_rows.resize(static_cast<std::size_t>(outputs) * touching);
            curve.evaluate(room.d.data(), o_rows.data(), touching);
            for (int j = 0; j < touching; ++j) {
                const double* o = &o_rows[static_cast<std::size_t>(outputs) * j];
                const double* g = &room.g[6 * static_cast<std::size_t>(j)];
                double* v = &room.transit[static_cast<std::size_t>(1 + transit_partial_rows) * room.where[j]];
                v[0] = o[0];
                for (int e = 0; e < 6; ++e) v[1 + orbit_partial_slot[e]] = o[1] * g[e];
                v[1 + rprs_partial_slot] = o[2];
                v[1 + c1_partial_slot] = o[3];
                v[1 + c2_partial_slot] = o[4];
            }
            const orbit_geometry<number> g(number::variable(p_.o.t0, 0),
                                           number::variable(p_.o.per, 1),
                                           number::variable(p_.o.a, 2),
                                           number::variable(p_.o.inc, 3),
                                           number::variable(p_.o.ecc, 4),
                                           number::variable(p_.o.w, 5));
            const light_numbers<number> q = numbers_of<number>();
            const number k_light = number::variable(q_.rstar, 12) * light_crossing_days(1.0);
            for (int j = 0; j < count; ++j) {
                const double* tr = &room.transit[static_cast<std::size_t>(1 + transit_partial_rows) * j];
                double* v = &room.value[static_cast<std::size_t>(rows) * j];
                number emitted_at(emitted[j]);
                number lag;  // the delay's partials, for the transit's
                if (travel_.on()) {
                    lag = delay_with_partials<number>(g, k_light, times[j], room.lag[j]);
                    emitted_at = times[j] - lag;
                    emitted_at.v = emitted[j];
                }
                const light_terms<number> l =
                    light_at<number>(g, q, q_.phase, position_at(g, emitted_at));
                const double ft = tr[0];
                v[0] = (ft * l.star.v + l.planet.v) - 1.0;
                // the transit's partials at the emitted time, and through that time (the flux
                // depends on it as on −t0) by what moves the delay
                const double by_t0 = tr[1];
                for (int c = 0; c < transit_partial_rows; ++c) v[1 + c] = tr[1 + c] * l.star.v;
                for (int e = 0; e < seeds; ++e)
                    v[1 + system_row[e]] +=
                        by_t0 * lag.g[e] * l.star.v + ft * l.star.g[e] + l.planet.g[e];
            }
        }
    }

    // The row of system_partial_names of each dual seed.
    static constexpr int system_row[seeds] = {0, 1, 3, 4, 5, 6, 2, 9, 10, 11, 12, 13, 14};

    const std::vector<double> instant_{0.0};
    transit_parameters p_;
    planet_light_parameters q_;
    transit_model<Partials> model_;
    double exp_time_, tolerance_, window_;
    light_travel travel_;
    light_numbers<double> plain_;
    double levels_[2] = {};
    int level_count_ = 2;
    bool dark_ = dark();
    bool screened_ = exposures_screened();
    // |δ| = k·|Z0 − Z| ≤ k·(|Z0| + a(1 + e)), with a margin for rounding
    double widest_delay_ =
        travel_.k * (std::fabs(travel_.z0) + p_.o.a * (1.0 + p_.o.ecc)) * (1.0 + 1e-6) + 1e-12;
    bool circular_ = false;
    double contact_angle_[2] = {-1.0, -1.0};  // of 1 + rprs and |1 − rprs|; −1: none
    quadrature quadrature_;
};

// A system's exposures integrated (exp_time > 0): fluxes, and partials where partials is not
// null; false: stopped.
template <class Stop>
bool integrated_system_exposures(const transit_parameters& p, const planet_light_parameters& q,
                                 double exp_time, double max_err, int how, const double* t,
                                 double* f, double* partials, std::int64_t n, int nthreads,
                                 Stop&& stop) {
    if (partials == nullptr) {
        system_exposure_integral<false> integral(p, q, exp_time, max_err, how);
        return integral.means(t, f, nullptr, n, nthreads, stop);
    }
    system_exposure_integral<true> integral(p, q, exp_time, max_err, how);
    return integral.means(t, f, partials, n, nthreads, stop);
}

}  // namespace ld
