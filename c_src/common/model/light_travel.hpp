// The planet's position in space at a time, and the light-travel time: with the star's radius
// given, the times of observation are when the light arrives, and the planet was where it was
// when that light left it.
//
// The observer is at +Z (as in kepler_orbit.hpp). Light from a point at Z arrives Z·R⋆/c
// earlier than from the star's centre; the times are counted so that the observed mid-transit
// is t0: t_observed = t_emitted + k·(Z0 − Z(t_emitted)), k = R⋆/c in days per stellar radius
// and Z0 the line-of-sight coordinate at mid-transit. The star is taken as fixed (its reflex
// motion is the planet's times the mass ratio, far below what a light curve resolves).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../constants.hpp"
#include "../dual.hpp"
#include "../kepler_orbit.hpp"
#include "../sin_cos.hpp"
#include "../vector_clones.hpp"

namespace ld {

// Where the planet is: its sky coordinates, the line-of-sight one (> 0 in front of the
// star), the distance from the star and the sine and cosine of w + f (the angle from the
// ascending node; π/2 at mid-transit).
template <class T>
struct space_point {
    T X, Y, Z, r, cos_angle, sin_angle;
};

// The position on the orbit g at time t (a double, or a T carrying the time's partials): the
// operations of kepler_separation, kept with the line-of-sight coordinate, the distance and
// the angle's sine and cosine (those of the position over the distance).
template <class T, class Time>
space_point<T> position_at(const orbit_geometry<T>& g, const Time& t) {
    T sin_E, cos_E;
    kepler_sin_cos(g, T((T(t) - g.t0) * g.per_inverse), sin_E, cos_E);
    const plane_point<T> p = plane_point_from(g, sin_E, cos_E);
    const T r = g.a * radius_over_a(g.ecc, sin_E, cos_E);
    const T inverse_r = 1.0 / r;
    return {-p.across, -p.along * g.cos_inc, p.along * g.sin_inc, r, p.across * inverse_r,
            p.along * inverse_r};
}

// sin x and cos x for x in [−π, π], in branch-free operations that vectorise: x less its
// nearest multiple q of π/2 (q in −2 … 2; π/2 in two parts, so the remainder is exact to
// rounding), the series there, and the quarter turns put back: sin x = ±cos r for odd q,
// (1 − |q|)·sin r for even q, and the like for cos x (a NaN x gives NaN).
inline void sin_cos_turn(double x, double& s, double& c) noexcept {
    constexpr double shift = 0x1.8p52, two_over_pi = 0.6366197723675814,
                     half_pi_high = 1.5707963267948966, half_pi_low = 6.123233995736766e-17;
    const double q = (x * two_over_pi + shift) - shift;  // nearest integer
    const double rest = (x - q * half_pi_high) - q * half_pi_low;
    double sr, cr;
    sin_cos_series(rest, sr, cr);
    // weights for odd and even q, exactly 0 or 1 (selects, which may not be speculated past
    // an IEEE exception, would keep the loop scalar)
    const double size = std::fabs(q), odd = size * (2.0 - size), even = (1.0 - odd) * (1.0 - size);
    s = odd * (q * cr) + even * sr;
    c = odd * (-q * sr) + even * cr;
}

// A circular orbit's position in doubles, from its angle φ from mid-transit (see
// sky_orbit::circular_at): w + f = π/2 + φ.
inline space_point<double> circular_position(const sky_orbit& sky, double t) {
    double s, c;
    sin_cos_turn(sky.angle_from_transit(t), s, c);
    const double a = sky.o.a;
    return {a * s, -(a * c) * sky.cos_inc, (a * c) * sky.sin_inc, a, -s, c};
}

inline space_point<double> position_of(const sky_orbit& sky, double t) {
    if (sky.o.ecc == 0.0) return circular_position(sky, t);
    return position_at<double>(sky, t);
}

// Days the light takes to cross one stellar radius, for a star of rstar solar radii.
inline double light_crossing_days(double rstar) noexcept {
    return rstar * (solar_radius_km / speed_of_light_km_s) / seconds_per_day;
}

// The line-of-sight coordinate at mid-transit: r = a(1 − e²)/(1 + e sin w) at w + f = π/2.
template <class T>
T transit_line_of_sight(const orbit_geometry<T>& g) {
    using std::sin;
    return g.a * (1.0 - g.ecc * g.ecc) / (1.0 + g.ecc * sin(g.w)) * g.sin_inc;
}

// The delay δ = t_observed − t_emitted of an orbit, for a star of rstar solar radii (0: none).
struct light_travel {
    double k = 0.0;   // days per stellar radius
    double z0 = 0.0;  // line-of-sight coordinate at mid-transit

    light_travel() = default;
    light_travel(const sky_orbit& sky, double rstar)
        : k(light_crossing_days(rstar)), z0(transit_line_of_sight<double>(sky)) {}

    bool on() const noexcept { return k > 0.0; }

    // δ at the observed time t, by fixed-point steps δ ← k·(Z0 − Z(t − δ)) from δ = 0: each
    // step shrinks the error by k·dZ/dt, the planet's speed over c (some 1e-4), so two or three
    // reach light_travel_tol (on a circular orbit, mostly one step and one of Newton's: see
    // delays). NaN for a NaN time.
    double delay(const sky_orbit& sky, double t) const {
        if (sky.o.ecc == 0.0) {
            double delta;
            delays(sky, &t, 1, &delta);
            return delta;
        }
        return delay_from(sky, t, position_of(sky, t).Z);
    }

    // The same on an eccentric orbit from z = Z(t), the first step's position.
    double delay_from(const sky_orbit& sky, double t, double z) const {
        double delta = k * (z0 - z);
        if (!(std::fabs(delta) > light_travel_tol)) return delta;
        for (int step = 1; step < light_travel_iterations; ++step) {
            const double next = k * (z0 - position_of(sky, t - delta).Z);
            const bool done = !(std::fabs(next - delta) > light_travel_tol);
            delta = next;
            if (done) break;
        }
        return delta;
    }

    // delays[j] = delay(sky, t[j]) for j < n. On a circular orbit in blocks whose points
    // step together, each kept once it has converged, in loops that vectorise: the same
    // numbers as one at a time.
    LD_VECTOR_CLONES
    void delays(const sky_orbit& sky, const double* t, std::int64_t n, double* out) const {
        if (sky.o.ecc != 0.0) {
            for (std::int64_t j = 0; j < n; ++j) out[j] = delay(sky, t[j]);
            return;
        }
        constexpr int block = 64;
        double s[block], c[block], delta[block];
        const double reach = sky.o.a * sky.sin_inc, turn = 2.0 * pi * sky.per_inverse;
        // Newton's step from the first where its error is surely far below the tolerance:
        // the first step's error is at most q·δ (q = kR·turn, the steps' contraction; δ ≤ 2kR),
        // Newton's then at most max|g''|/(2·min|g'|)·that² = q·turn/(2(1 − q))·(q·2kR)².
        const double q = k * reach * turn, longest = 2.0 * k * reach;
        const bool newton = q < 1e-3 && q * turn / (2.0 * (1.0 - q)) * (q * longest) *
                                                (q * longest) <
                                            1e-3 * light_travel_tol;
        for (std::int64_t first = 0; first < n; first += block) {
            const int m = static_cast<int>(std::min<std::int64_t>(block, n - first));
            // angle_from_transit's φ without its check of the phase's meaning, which follows
            // in a loop of its own so that this one has no branches
            for (int j = 0; j < m; ++j) {
                constexpr double shift = 0x1.8p52;
                const double x = (t[first + j] - sky.o.t0) * sky.per_inverse;
                sin_cos_turn(2.0 * pi * (x - ((x + shift) - shift)), s[j], c[j]);
                delta[j] = 0.0;
            }
            for (int j = 0; j < m; ++j) {
                if (std::fabs((t[first + j] - sky.o.t0) * sky.per_inverse) < phase_limit) continue;
                s[j] = c[j] = std::numeric_limits<double>::quiet_NaN();
            }
            if (!(k * (z0 + reach) * turn < 1e-2)) {  // a step's ε beyond the series' range
                for (int j = 0; j < m; ++j) out[first + j] = circular_delay(sky, t[first + j]);
                continue;
            }
            if (newton) {
                // δ = kR·(1 − cos(φ − ε)), ε = turn·δ, R = a·sin(inc) = Z0: the first step
                // δ₀ = k·(Z0 − R·cos φ), then Newton's on g(δ) = δ − k·(Z0 − R·cos(φ − ε)),
                // g' = 1 + kR·turn·sin(φ − ε); no test of convergence, so no branches (k and
                // Z0 in locals, which the writes to out cannot alias)
                const double per_radius = k, mid_z = z0;
                for (int j = 0; j < m; ++j) {
                    const double first_step = per_radius * (mid_z - reach * c[j]);
                    double se, ce;
                    small_sin_cos(turn * first_step, se, ce);
                    const double cos_back = c[j] * ce + s[j] * se;  // cos(φ − ε)
                    const double sin_back = s[j] * ce - c[j] * se;  // sin(φ − ε)
                    const double g = first_step - per_radius * (mid_z - reach * cos_back);
                    const double slope = 1.0 + q * sin_back;
                    out[first + j] = first_step - g / slope;
                }
                continue;
            }
            // done[j] is 1 from the step that reached the tolerance on, 0 before; the blends
            // by it are exact (one weight is 0, the other 1)
            double done[block] = {};
            bool busy = true;  // some have not converged
            for (int step = 0; step < light_travel_iterations && busy; ++step) {
                for (int j = 0; j < m; ++j) {
                    const double e = turn * delta[j];
                    double se, ce;
                    small_sin_cos(e, se, ce);
                    const double next = k * (z0 - reach * (c[j] * ce + s[j] * se));
                    // a select of constants, which vectorises (NaN counts as converged)
                    const double converged =
                        std::fabs(next - delta[j]) > light_travel_tol ? 0.0 : 1.0;
                    delta[j] = done[j] * delta[j] + (1.0 - done[j]) * next;
                    done[j] = done[j] + (1.0 - done[j]) * converged;
                }
                busy = false;  // checked apart: a sum in the loop above would keep it scalar
                for (int j = 0; j < m && !busy; ++j) busy = done[j] == 0.0;
            }
            for (int j = 0; j < m; ++j) out[first + j] = delta[j];
        }
    }

    // sin e and cos e for |e| < 1e-2 by their series, to rounding.
    static void small_sin_cos(double e, double& se, double& ce) noexcept {
        const double e2 = e * e;
        se = e - e * e2 * (1.0 / 6 - e2 * (1.0 / 120 - e2 * (1.0 / 5040)));
        ce = 1.0 - e2 * (0.5 - e2 * (1.0 / 24 - e2 * (1.0 / 720 - e2 * (1.0 / 40320))));
    }

    // On a circular orbit: Z(t − δ) = a·sin(inc)·cos(φ − ε), ε = 2πδ/per, from the sine and
    // cosine of φ once and those of the small ε by their series (|ε| < 1e-2 for any orbit
    // whose light crosses it in less than a 600th of its period; beyond, the library's).
    double circular_delay(const sky_orbit& sky, double t) const {
        double s, c;
        sin_cos_turn(sky.angle_from_transit(t), s, c);
        const double reach = sky.o.a * sky.sin_inc, turn = 2.0 * pi * sky.per_inverse;
        double delta = 0.0;
        for (int step = 0; step < light_travel_iterations; ++step) {
            const double e = turn * delta;
            double se, ce;
            if (std::fabs(e) < 1e-2) {
                small_sin_cos(e, se, ce);
            } else {
                se = std::sin(e);
                ce = std::cos(e);
            }
            const double next = k * (z0 - reach * (c * ce + s * se));
            const bool done = !(std::fabs(next - delta) > light_travel_tol);
            delta = next;
            if (done) break;
        }
        return delta;
    }
};

// The light-travel time inside the transit model: of the times of observation, those whose
// light may have left the body where it touches the star, moved to their emitted times. The
// delay is solved only for those: a dark body's flux elsewhere is exactly 1, delayed or not.
class delayed_times {
public:
    delayed_times() = default;

    // For the orbit `sky` (its clear_of(reach) set), a star of rstar solar radii.
    delayed_times(const sky_orbit& sky, double rstar, double reach)
        : travel_(sky, rstar), near_(pi), reach_(reach) {
        // On a circular orbit the body at angle φ from mid-transit is surely clear where
        // |φ| > clear_from; the light left it at φ less at most the largest delay's angle
        // (δ ≤ 2k·a·sin(inc)), taken twice over.
        const double lag = 2.0 * pi * sky.per_inverse * travel_.k * 2.0 * sky.o.a;
        if (sky.clear_from < pi) near_ = std::min(pi, sky.clear_from + 2.0 * lag);
        if (sky.o.ecc == 0.0 && near_ <= 0.25 * pi) {
            // the orbit whose touching keeps exactly the times within near_ (in front there),
            // by its loops in vectors
            wide_.assign(1, sky);
            wide_[0].clear_from = near_;
        }
        // On an eccentric one the body moves during the delay (|δ| ≤ k·(|Z0| + a(1 + e))) by
        // at most its speed at periastron, 2πa/per·√((1 + e)/(1 − e)), times that: twice
        // over, and a margin for rounding.
        const double e = sky.o.ecc, a = sky.o.a;
        const double speed = 2.0 * pi * a * sky.per_inverse * std::sqrt((1.0 + e) / (1.0 - e));
        const double longest = travel_.k * (std::fabs(travel_.z0) + a * (1.0 + e));
        moved_ = 2.0 * speed * longest + 1e-9 * (reach + a);
        // the phases whose body is clear by that much, or behind the star by that much
        far_ = eccentric_screen(sky.o, sky.sin_inc, reach + moved_, moved_);
    }

    bool on() const noexcept { return travel_.on(); }

    // As sky.touching, the times of observation t[0 … n) taken to their emitted times first:
    // the separations d[j] of those that may touch the star and their places index[j], j < the
    // count returned (NaN times among them). d may be t.
    int touching(const sky_orbit& sky, const double* t, int n, double* d, int* index) const {
        if (sky.o.ecc != 0.0) return eccentric_touching(sky, t, n, d, index);
        constexpr int block = 512;
        double emitted[block], lag[block];
        int at[block], where[block];
        const double t0 = sky.o.t0, per_inverse = sky.per_inverse, limit = near_;
        int count = 0;
        for (int first = 0; first < n; first += block) {
            const int m = std::min(block, n - first);
            const double* const when = t + first;
            int found = 0;
            if (!wide_.empty()) {  // the times within near_ (NaN among them: its flux is NaN)
                found = wide_[0].not_surely_clear_places(when, m, emitted, at);
                for (int j = 0; j < found; ++j) emitted[j] = when[at[j]];
            } else {
                for (int j = 0; j < m; ++j) {
                    constexpr double shift = 0x1.8p52;
                    const double x = (when[j] - t0) * per_inverse;
                    if (std::fabs(2.0 * pi * (x - ((x + shift) - shift))) > limit) continue;
                    emitted[found] = when[j];
                    at[found++] = j;
                }
            }
            if (found == 0) continue;
            travel_.delays(sky, emitted, found, lag);
            for (int j = 0; j < found; ++j) emitted[j] -= lag[j];
            // the block is read: d may be t
            const int touching = sky.touching(emitted, found, d + count, where);
            for (int j = 0; j < touching; ++j) index[count + j] = first + at[where[j]];
            count += touching;
        }
        return count;
    }

private:
    // touching on an eccentric orbit: the position at the time of observation, the delay's
    // first step, tells the times whose body is surely clear of the star or behind it when
    // the light left it, further than it moves in the delay; the others are solved on.
    int eccentric_touching(const sky_orbit& sky, const double* t, int n, double* d,
                           int* index) const {
        constexpr int block = 256;
        double emitted[block];
        int at[block], where[block];
        const double clear = reach_ + moved_;
        int count = 0;
        for (int first = 0; first < n; first += block) {
            const int m = std::min(block, n - first);
            int found = 0;
            for (int j = 0; j < m; ++j) {
                const double when = t[first + j];
                if (far_.clear_at(mod_one((when - sky.t0) * sky.per_inverse))) continue;
                const space_point<double> p = position_at<double>(sky, when);
                // NaN is kept: its flux is NaN
                if (std::sqrt(p.X * p.X + p.Y * p.Y) > clear || p.Z < -moved_) continue;
                emitted[found] = when - travel_.delay_from(sky, when, p.Z);
                at[found++] = j;
            }
            const int touching = sky.touching(emitted, found, d + count, where);
            for (int j = 0; j < touching; ++j) index[count + j] = first + at[where[j]];
            count += touching;
        }
        return count;
    }

    light_travel travel_;
    double near_ = pi;     // the angle from mid-transit within which the delay is needed
    double reach_ = 0.0;   // the distance from the star's centre within which it may touch
    double moved_ = 0.0;   // the most the body moves in a delay, with margins
    phase_screen far_;     // on an eccentric orbit, the phases clear of reach_ + moved_
    std::vector<sky_orbit> wide_;  // the orbit clear only beyond near_, if it serves
};

// The delay in T, its value `delta` (from light_travel::delay) and its partials by what g and
// k carry: steps from the converged value move the value by rounding alone, and the partials
// converge as the value did; the value is then kept as given, the one the fluxes used.
template <class T>
T delay_with_partials(const orbit_geometry<T>& g, const T& k, double t, double delta) {
    const T z0 = transit_line_of_sight(g);
    T d(delta);
    for (int step = 0; step < 3; ++step) d = k * (z0 - position_at(g, t - d).Z);
    d.v = delta;
    return d;
}

}  // namespace ld
