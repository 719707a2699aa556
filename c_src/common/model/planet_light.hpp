// The planet's own light and the star's modulation by it: the planet's disk hidden by the star
// (the exact area two circles share), its phase functions, the star's ellipsoidal variation
// and Doppler beaming; and the model of a system's flux built from them and the transit model.
//
// The flux, relative to the star alone out of transit:
//     F = F_transit · (1 + E + B) + P(α) · v
// F_transit the transit model's flux (the star occulted by the planet), E and B the
// ellipsoidal and beaming terms, P the planet-to-star flux at phase angle α, v the fraction of
// the planet's disk the star leaves visible (1 in front of it).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <type_traits>
#include <vector>

#include "../circle_overlap.hpp"  // u_minus_sin_u, pi
#include "../constants.hpp"
#include "../dual.hpp"
#include "../fast_curve.hpp"  // run_blocks, threads_for
#include "../kepler_orbit.hpp"
#include "../vector_clones.hpp"
#include "delayed_transit.hpp"
#include "light_travel.hpp"
#include "transit_model.hpp"

namespace ld {

enum phase_function : int { lambert_phase = 0, cosine_phase = 1 };

// fp, fp_night and the amplitudes are fluxes relative to the star; the offset in radians
// (> 0: the peak before the eclipse); rstar in solar radii, 0 for no light-travel time.
struct planet_light_parameters {
    double fp, fp_night, hotspot_offset, a_ellip, a_beam, rstar;
    int phase;
};

// The rows of a system's partials: transit_partial_names, then planet_light_parameter_names.
constexpr int system_partial_rows =
    transit_partial_rows + static_cast<int>(std::size(planet_light_parameter_names));

// The area of the planet's disk (radius r, centre at distance d) that the star (radius 1)
// covers, and its partials by d and r.
struct covered_area {
    double area, by_d, by_r;
};

// Exact to rounding for any r, grazing included: the lens as the two circular segments,
// ρ²·(u − sin u)/2 each, u the full angle the chord subtends at that circle's centre, from
// the sines of the quarter angles in factored form (no difference of nearly equal areas).
// The partials: moving the planet out loses the chord (∂A/∂d = −2h, h the half-chord);
// growing it gains its arc inside the star (∂A/∂r = r·u_planet).
inline covered_area planet_covered(double d, double r) noexcept {
    // 1 + r − d, d − (1 − r) and d + (1 − r) with the rounding errors of 1 + r and 1 − r
    // carried (Knuth's two-sum), so that each is exact to rounding where it is small: at the
    // contacts, and for d near 0 with r near 1.
    const double sum = 1.0 + r, sum_low = (1.0 - (sum - (sum - 1.0))) + (r - (sum - 1.0));
    const double diff = 1.0 - r, diff_low = (1.0 - (diff - (diff - 1.0))) + (-r - (diff - 1.0));
    const double apart = (sum - d) + sum_low;     // 1 + r − d: ≤ 0 where the disks are apart
    const double in_star = (d - diff) - diff_low;  // d − (1 − r): ≤ 0 with the planet inside
    const double in_planet = (d + diff) + diff_low;  // d − (r − 1): ≤ 0 with the star inside
    if (!(apart > 0.0)) return {d == d ? 0.0 : d, 0.0, 0.0};  // NaN stays
    if (!(in_star > 0.0)) return {pi * r * r, 0.0, 2.0 * pi * r};
    if (!(in_planet > 0.0)) return {pi, 0.0, 0.0};
    // d > |1 − r| > 0 here, and the three factors are > 0.
    const double q_star = (apart * in_star) / (4.0 * d);
    const double q_planet = (apart * in_planet) / ((4.0 * d) * r);
    const double qs = std::min(q_star, 1.0), qp = std::min(q_planet, 1.0);
    const double u_star = 4.0 * std::asin(std::sqrt(qs));
    const double u_planet = 4.0 * std::asin(std::sqrt(qp));
    const double area = 0.5 * (u_minus_sin_u(u_star) + r * r * u_minus_sin_u(u_planet));
    const double half_chord = 2.0 * std::sqrt(qs * (1.0 - qs));  // sin(u_star / 2)
    return {area, -2.0 * half_chord, r * u_planet};
}

// The parameters in T: doubles, or dual numbers seeded on them.
template <class T>
struct light_numbers {
    T rprs, fp, fp_night, cos_offset, sin_offset, a_ellip, a_beam;
    T beam_shift;  // ecc·cos w
};

// What the planet adds to the star's light at a position: the star's factor 1 + E + B and the
// planet's visible flux P·v.
template <class T>
struct light_terms {
    T star, planet;
};

// Lambert sphere: P = fp·(sin α + (π − α)·cos α)/π; as a function of cos α its slope is
// (π − α)/π, finite at α = 0 and π where α's own is not.
template <class T>
T lambert_of_cos(const T& cos_alpha) {
    const double c = std::clamp(value_of(cos_alpha), -1.0, 1.0);
    const double alpha = std::acos(c);
    const double value = (std::sqrt((1.0 - c) * (1.0 + c)) + (pi - alpha) * c) / pi;
    if constexpr (std::is_same_v<T, double>) {
        return value;
    } else {
        return chain(cos_alpha, value, (pi - alpha) / pi);
    }
}

// asin x = x + x·z·(Σ a_{2k+1}·wᵏ + z·Σ a_{2k+2}·wᵏ), z = x², w = z², a_n = (2n)!/(4ⁿ·(n!)²·(2n + 1)):
// to rounding for |x| ≤ ½; two Horner sums of half the length side by side, so that the
// loops that call it vectorise and their chains of dependent steps stay short.
[[gnu::always_inline]] inline double asin_series(double x) noexcept {
    const double z = x * x, w = z * z;
    double first = 0.0024894486782468836, second = 0.002338091892111975;
    first = first * w + 0.002846178401108942;
    second = second * w + 0.00265787063820729;
    first = first * w + 0.003297059503473485;
    second = second * w + 0.0030578216492580306;
    first = first * w + 0.003880964558837669;
    second = second * w + 0.0035692053938259347;
    first = first * w + 0.004660143486915096;
    second = second * w + 0.004240907093679363;
    first = first * w + 0.005740037670841924;
    second = second * w + 0.005153309682319905;
    first = first * w + 0.0073125258735988454;
    second = second * w + 0.006447210311889649;
    first = first * w + 0.009761609529194078;
    second = second * w + 0.008390335809616815;
    first = first * w + 0.01396484375;
    second = second * w + 0.011551800896139705;
    first = first * w + 0.022372159090909092;
    second = second * w + 0.017352764423076924;
    first = first * w + 0.044642857142857144;
    second = second * w + 0.030381944444444444;
    first = first * w + 0.16666666666666666;
    second = second * w + 0.075;
    return x + x * (z * (first + z * second));
}

// lambert_of_cos's value in operations without branches or calls, which vectorise: π − acos c
// = π/2 + asin c, asin by its series within |x| ≤ ½ and by asin x = π/2 − 2·asin √((1 − x)/2)
// beyond (blends by exact weights 0 and 1). For |cos α| ≤ 1, as a product of a sine and
// sin(inc) is (a clamp would keep the loop scalar); NaN stays.
inline double lambert_value(double cos_alpha) noexcept {
    const double c = cos_alpha, x = std::fabs(c);
    // x rounded to the nearest integer: 1 beyond ½, else 0 (a compare's select would let
    // the compiler guard the square root by a branch, which keeps the loop scalar)
    constexpr double shift = 0x1.8p52;
    const double far = (x + shift) - shift;
    const double y = far * std::sqrt(0.5 * (1.0 - x)) + (1.0 - far) * x;
    const double near_asin = asin_series(y);
    const double asin_x = far * (0.5 * pi - 2.0 * near_asin) + (1.0 - far) * near_asin;
    const double from_pi = 0.5 * pi + std::copysign(asin_x, c);  // π − acos c
    return (std::sqrt((1.0 - c) * (1.0 + c)) + from_pi * c) / pi;
}

// The visible fraction of the planet's disk at separation d (a T), behind the star when
// behind is true.
template <class T>
T visible_fraction(const T& d, const T& rprs, bool behind) {
    const double r = value_of(rprs);
    if (!behind || !(value_of(d) < 1.0 + r)) return T(1.0);
    if (r == 0.0) return T(0.0);  // a point, hidden
    const covered_area c = planet_covered(value_of(d), r);
    const double disk = pi * r * r;
    const double value = 1.0 - c.area / disk;
    if constexpr (std::is_same_v<T, double>) {
        return value;
    } else {
        T v(value);
        const double by_d = -c.by_d / disk, by_r = -c.by_r / disk + 2.0 * c.area / (disk * r);
        for (int i = 0; i < static_cast<int>(std::size(v.g)); ++i)
            v.g[i] = by_d * d.g[i] + by_r * rprs.g[i];
        return v;
    }
}

// The terms at position p on the orbit g.
//   Phase angle α (star–planet–observer): cos α = −Z/r = −sin(w + f)·sin(inc); α = 0 at full
//   phase (superior conjunction, the eclipse of an edge-on orbit).
//   Lambert sphere: P = fp·Φ(α) as in lambert_of_cos.
//   Cosine: P = fp_night + (fp − fp_night)·(1 + cos α')/2, cos α' = −sin(w + f + δ)·sin(inc):
//   fp at the peak, which the hot-spot offset δ moves to δ before superior conjunction.
//   Ellipsoidal: E = −a_ellip·(a/r)³·cos 2θ, θ = w + f − π/2 the angle from mid-transit
//   (minima at the conjunctions, maxima at quadrature; on a circular orbit −a_ellip·cos 4πφ
//   at phase φ from mid-transit).
//   Beaming: B = −a_beam·(cos(w + f) + e·cos w), the star's radial velocity over its
//   semi-amplitude, toward the observer positive (a_beam·sin 2πφ on a circular orbit).
template <class T>
light_terms<T> light_at(const orbit_geometry<T>& g, const light_numbers<T>& q, int phase,
                        const space_point<T>& p) {
    using std::sqrt;
    T planet;
    if (phase == lambert_phase) {
        planet = q.fp * lambert_of_cos(-p.sin_angle * g.sin_inc);
    } else {
        const T sin_shifted = p.sin_angle * q.cos_offset + p.cos_angle * q.sin_offset;
        const T cos_alpha = -sin_shifted * g.sin_inc;
        planet = q.fp_night + (q.fp - q.fp_night) * (0.5 * (1.0 + cos_alpha));
    }
    const T d = sqrt(p.X * p.X + p.Y * p.Y);
    planet = planet * visible_fraction(d, q.rprs, p.Z < 0.0);
    const T cos_two_theta = (p.sin_angle - p.cos_angle) * (p.sin_angle + p.cos_angle);
    T ellipsoidal = -q.a_ellip * cos_two_theta;
    if (value_of(g.ecc) != 0.0 || !std::is_same_v<T, double>) {
        const T ratio = g.a / p.r;
        ellipsoidal = ellipsoidal * (ratio * ratio * ratio);
    }
    const T beaming = -q.a_beam * (p.cos_angle + q.beam_shift);
    return {1.0 + ellipsoidal + beaming, planet};
}

// The system model: the times of observation's sub-exposures; with a light-travel time, the
// times the light left the planet; the transit model's fluxes there (its partials too with
// Partials); the planet's terms at each; each exposure's mean.
class system_model {
public:
    // The partials' dual numbers: t0, per, a, inc, ecc, w, rprs, fp, fp_night, hotspot_offset,
    // a_ellip, a_beam, rstar.
    static constexpr int seeds = 13;
    using number = dual<seeds>;

    system_model(const transit_parameters& p, const planet_light_parameters& q, double exp_time,
                 int supersample, double max_err, int how)
        : p_(p), q_(q), offset_(exposure_offsets(exp_time, supersample)), max_err_(max_err),
          how_(how), sky_(p.o), travel_(q.rstar > 0.0 ? light_travel(sky_, q.rstar)
                                                        : light_travel()) {}

    // f[0 … n) at the exposures of times t; with partials, p[c·n + i] by the rows of
    // system_partial_names (angles per radian) too. false: stopped.
    template <class Stop>
    bool fluxes(const double* t, double* f, double* partials, std::int64_t n, int nthreads,
                Stop&& stop) {
        if (partials == nullptr) return plain_fluxes(t, f, n, nthreads, stop);
        const int k = static_cast<int>(offset_.size());
        const std::int64_t m = n * k;
        // The emitted times of the sub-exposures, where they are not the times t themselves.
        const bool own_times = k > 1 || travel_.on();
        std::vector<double> emitted(own_times ? m : 0);
        std::vector<double> delay(travel_.on() ? m : 0);
        const int threads = threads_for(static_cast<double>(m) * orbit_point_calls, nthreads);
        const std::int64_t block = 4096;
        if (own_times &&
            !run_blocks(
                m, block, threads,
                [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t j = begin; j < end; ++j)
                        emitted[j] = k == 1 ? t[j] : t[j / k] + offset_[j % k];
                    if (!travel_.on()) return;
                    travel_.delays(sky_, emitted.data() + begin, end - begin,
                                   delay.data() + begin);
                    for (std::int64_t j = begin; j < end; ++j) emitted[j] -= delay[j];
                },
                stop))
            return false;
        const double* when = own_times ? emitted.data() : t;
        const std::vector<double> instant(1, 0.0);
        std::vector<double> transit(m);
        std::vector<double> by(static_cast<std::size_t>(transit_partial_rows) * m);
        transit_model<true> model(p_, instant, max_err_, how_);
        if (!model.fluxes_with_partials(when, transit.data(), by.data(), m, nthreads, stop))
            return false;
        return run_blocks(
            n, std::max<std::int64_t>(1, block / (8 * k)), threads,
            [&](std::int64_t begin, std::int64_t end) {
                const dual_orbit g(p_.o);
                const light_numbers<number> q = numbers_of<number>();
                const number k_light =
                    number::variable(q_.rstar, 12) * light_crossing_days(1.0);
                for (std::int64_t i = begin; i < end; ++i) {
                    double total = 0.0, sums[system_partial_rows] = {};
                    for (int j = 0; j < k; ++j) {
                        const std::int64_t s = i * k + j;
                        number emitted_at(when[s]);
                        number lag;  // the delay's partials, for the transit's
                        if (travel_.on()) {
                            const double observed = t[i] + offset_[j];
                            lag = delay_with_partials<number>(g, k_light, observed, delay[s]);
                            emitted_at = observed - lag;
                            emitted_at.v = when[s];
                        }
                        const light_terms<number> l =
                            light_at<number>(g, q, q_.phase, position_at(g, emitted_at));
                        const double ft = transit[s];
                        total += ft * l.star.v + l.planet.v;
                        // d/dθ of F_transit·star + planet: the transit's partials at the
                        // emitted time, and through that time (the flux depends on it as on
                        // −t0) by what moves the delay.
                        const double by_t0 = by[s];
                        for (int c = 0; c < transit_partial_rows; ++c)
                            sums[c] += by[c * m + s] * l.star.v;
                        for (int e = 0; e < seeds; ++e)
                            sums[system_row[e]] += by_t0 * lag.g[e] * l.star.v +
                                                   ft * l.star.g[e] + l.planet.g[e];
                    }
                    f[i] = k == 1 ? total : total / k;
                    for (int c = 0; c < system_partial_rows; ++c)
                        partials[c * n + i] = 0.0 + (k == 1 ? sums[c] : sums[c] / k);
                }
            },
            stop);
    }

private:
    // The fluxes alone, chunk by chunk on each thread in scratch of its own: the sub-exposures'
    // emitted times, the transit model's fluxes there (its interpolant built once for the
    // call), the planet's terms in place, each exposure's mean. No array of the call's size.
    template <class Stop>
    bool plain_fluxes(const double* t, double* f, std::int64_t n, int nthreads, Stop&& stop) {
        const int k = static_cast<int>(offset_.size());
        const std::int64_t m = n * k;
        const std::vector<double> instant(1, 0.0);
        transit_model<false> model(p_, instant, max_err_, how_);
        if (!model.build_for_call(m, nthreads, stop)) return false;
        const bool own_times = k > 1 || travel_.on();
        // A dark planet on a circular orbit needs its delays only near the transit: its flux
        // is exactly 1 where it is clear of the star, delayed or not.
        const bool delays_near_transit = dark() && p_.o.ecc == 0.0;
        constexpr int chunk = 512;
        const std::int64_t per_chunk = std::max(1, chunk / k);
        const std::int64_t block = per_chunk * std::max<std::int64_t>(1, 4096 / (per_chunk * k));
        const double cost = (model.light_curve().interpolated() ? interpolated_point_calls : 1.0) +
                            (dark() ? 1.0 : 2.0) * orbit_point_calls;
        const int threads = threads_for(static_cast<double>(m) * cost, nthreads);
        return run_blocks(
            n, block, threads,
            [&](std::int64_t begin, std::int64_t end) {
                const int size = std::max(chunk, k);
                std::vector<double> times(own_times ? size : 0), flux(k > 1 ? size : 0),
                    lag(travel_.on() ? size : 0), near(delays_near_transit ? size : 0);
                std::vector<int> at(delays_near_transit ? size : 0);
                row_scratch room;
                for (std::int64_t first = begin; first < end; first += per_chunk) {
                    const std::int64_t last = std::min(end, first + per_chunk);
                    const int count = static_cast<int>(last - first) * k;
                    const double* when = t + first;
                    if (own_times) {
                        double* const e = times.data();
                        const double* const offset = offset_.data();
                        if (k == 1) {
                            std::copy(t + first, t + last, e);
                        } else {
                            for (std::int64_t i = first; i < last; ++i)
                                for (int j = 0; j < k; ++j)
                                    e[(i - first) * k + j] = t[i] + offset[j];
                        }
                        if (delays_near_transit) {
                            // the times near the transit gathered, their delays together (a
                            // phase beyond meaning gives NaN either way, from the transit
                            // model)
                            int found = 0;
                            constexpr double shift = 0x1.8p52;
                            // in locals, which the writes through e cannot alias
                            const double t0 = sky_.o.t0, per_inverse = sky_.per_inverse,
                                         limit = near_transit_;
                            // first counted, in a loop that vectorises: most chunks have
                            // none near the transit
                            int near_count = 0;
                            for (int j = 0; j < count; ++j) {
                                const double x = (e[j] - t0) * per_inverse;
                                near_count +=
                                    std::fabs(2.0 * pi * (x - ((x + shift) - shift))) <= limit;
                            }
                            for (int j = 0; j < count && near_count > 0; ++j) {
                                const double x = (e[j] - t0) * per_inverse;
                                if (std::fabs(2.0 * pi * (x - ((x + shift) - shift))) > limit)
                                    continue;  // NaN is kept: its delay is NaN
                                near[found] = e[j];
                                at[found++] = j;
                            }
                            travel_.delays(sky_, near.data(), found, lag.data());
                            for (int i = 0; i < found; ++i) e[at[i]] -= lag[i];
                        } else if (travel_.on()) {
                            travel_.delays(sky_, e, count, lag.data());
                            for (int j = 0; j < count; ++j) e[j] -= lag[j];
                        }
                        when = e;
                    }
                    double* const out = k > 1 ? flux.data() : f + first;
                    model.fluxes_in(when, out, 0, count, room, [] { return false; });
                    if (!dark()) lit(when, out, count);
                    for (std::int64_t i = first; i < last && k > 1; ++i) {
                        double total = 0.0;
                        for (int j = 0; j < k; ++j) total += out[(i - first) * k + j];
                        f[i] = total / k;
                    }
                }
            },
            stop);
    }

    // flux[j] ← flux[j]·(1 + E + B) + P·v at the emitted times when[j], j < m: light_at's
    // operations, on a circular orbit in blocks whose sines and cosines, star's factors and
    // cosine phase function are loops that vectorise, the planet's eclipse and the Lambert
    // sphere's arc cosine point by point.
    LD_VECTOR_CLONES
    void lit(const double* when, double* flux, std::int64_t m) const {
        const light_numbers<double> q = numbers_of<double>();
        if (sky_.o.ecc != 0.0) {
            for (std::int64_t j = 0; j < m; ++j) {
                const light_terms<double> l =
                    light_at<double>(sky_, q, q_.phase, position_of(sky_, when[j]));
                flux[j] = flux[j] * l.star + l.planet;
            }
            return;
        }
        constexpr int block = 128;
        double sin_angle[block], cos_angle[block], planet[block];
        const bool lit_planet = q_.fp != 0.0 || q_.fp_night != 0.0;
        const double a = sky_.o.a, sin_inc = sky_.sin_inc, cos_inc = sky_.cos_inc,
                     t0 = sky_.o.t0, per_inverse = sky_.per_inverse;
        for (std::int64_t first = 0; first < m; first += block) {
            const int count = static_cast<int>(std::min<std::int64_t>(block, m - first));
            double* const out = flux + first;
            // sky_orbit::angle_from_transit's φ (w + f = π/2 + φ), the check of its phase's
            // meaning in a loop of its own, which keeps the first free of branches
            for (int j = 0; j < count; ++j) {
                constexpr double shift = 0x1.8p52;
                const double x = (when[first + j] - t0) * per_inverse;
                double s, c;
                sin_cos_turn(2.0 * pi * (x - ((x + shift) - shift)), s, c);
                sin_angle[j] = c;
                cos_angle[j] = -s;
            }
            for (int j = 0; j < count; ++j) {
                if (std::fabs((when[first + j] - t0) * per_inverse) < phase_limit) continue;
                sin_angle[j] = cos_angle[j] = std::numeric_limits<double>::quiet_NaN();
            }
            if (!lit_planet) {  // P = 0: no phase function and no eclipse to compute
                std::fill(planet, planet + count, 0.0);
            } else if (q_.phase == lambert_phase) {
                for (int j = 0; j < count; ++j)
                    planet[j] = q.fp * lambert_value(-sin_angle[j] * sin_inc);
            } else {
                for (int j = 0; j < count; ++j) {
                    const double sin_shifted =
                        sin_angle[j] * q.cos_offset + cos_angle[j] * q.sin_offset;
                    const double cos_alpha = -sin_shifted * sin_inc;
                    planet[j] = q.fp_night + (q.fp - q.fp_night) * (0.5 * (1.0 + cos_alpha));
                }
            }
            for (int j = 0; j < count && lit_planet; ++j) {  // behind the star: its eclipse
                if (!((a * sin_angle[j]) * sin_inc < 0.0)) continue;
                const double X = -a * cos_angle[j], Y = -a * sin_angle[j] * cos_inc;
                planet[j] = planet[j] * visible_fraction(std::sqrt(X * X + Y * Y), q.rprs, true);
            }
            for (int j = 0; j < count; ++j) {
                const double sa = sin_angle[j], ca = cos_angle[j];
                const double cos_two_theta = (sa - ca) * (sa + ca);
                const double ellipsoidal = -q.a_ellip * cos_two_theta;
                const double beaming = -q.a_beam * (ca + q.beam_shift);
                out[j] = out[j] * (1.0 + ellipsoidal + beaming) + planet[j];
            }
        }
    }

    // No light of the planet's and no modulation of the star's.
    bool dark() const noexcept {
        return q_.fp == 0.0 && q_.fp_night == 0.0 && q_.a_ellip == 0.0 && q_.a_beam == 0.0;
    }

    // On a circular orbit, the angle from mid-transit beyond which the planet, delayed or
    // not, is clear of the star (π: nowhere): its reach's angle, a margin for rounding, and
    // the largest delay's angle twice over.
    double near_transit() const noexcept {
        const double reach = 1.0 + p_.rprs;
        if (!(p_.o.ecc == 0.0 && sky_.sin_inc > 0.0 && reach < p_.o.a)) return pi;
        const double lag = 2.0 * pi * sky_.per_inverse * travel_.k * 2.0 * p_.o.a;
        return std::asin(reach / p_.o.a) * (1.0 + 1e-9) + 1e-12 + 2.0 * lag;
    }

    // The row of system_partial_names of each dual seed.
    static constexpr int system_row[seeds] = {0, 1, 3, 4, 5, 6, 2, 9, 10, 11, 12, 13, 14};

    struct dual_orbit : orbit_geometry<number> {
        explicit dual_orbit(const orbit& o)
            : orbit_geometry<number>(number::variable(o.t0, 0), number::variable(o.per, 1),
                                     number::variable(o.a, 2), number::variable(o.inc, 3),
                                     number::variable(o.ecc, 4), number::variable(o.w, 5)) {}
    };

    template <class T>
    light_numbers<T> numbers_of() const {
        using std::cos;
        using std::sin;
        if constexpr (std::is_same_v<T, double>) {
            return {p_.rprs,    q_.fp,     q_.fp_night, std::cos(q_.hotspot_offset),
                    std::sin(q_.hotspot_offset), q_.a_ellip, q_.a_beam,
                    p_.o.ecc * std::cos(p_.o.w)};
        } else {
            const T offset = T::variable(q_.hotspot_offset, 9);
            return {T::variable(p_.rprs, 6), T::variable(q_.fp, 7), T::variable(q_.fp_night, 8),
                    cos(offset), sin(offset), T::variable(q_.a_ellip, 10),
                    T::variable(q_.a_beam, 11),
                    T::variable(p_.o.ecc, 4) * cos(T::variable(p_.o.w, 5))};
        }
    }

    transit_parameters p_;
    planet_light_parameters q_;
    std::vector<double> offset_;
    double max_err_;
    int how_;
    sky_orbit sky_;
    light_travel travel_;
    double near_transit_ = near_transit();
};

// The fluxes, or fluxes and partials (partials non-null), of a system at n times.
template <class Stop>
bool system_fluxes(const transit_parameters& p, const planet_light_parameters& q,
                   double exp_time, int supersample, double max_err, int how, const double* t,
                   double* f, double* partials, std::int64_t n, int nthreads, Stop&& stop) {
    const bool dark = q.fp == 0.0 && q.fp_night == 0.0 && q.a_ellip == 0.0 && q.a_beam == 0.0;
    if (partials == nullptr && dark && q.rstar > 0.0)  // the delay alone: the transit model's
        return delayed_transit_fluxes(p, q.rstar, exp_time, supersample, max_err, how, t, f, n,
                                      nthreads, stop);
    system_model model(p, q, exp_time, supersample, max_err, how);
    return model.fluxes(t, f, partials, n, nthreads, stop);
}

}  // namespace ld
