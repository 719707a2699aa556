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
#include <memory>
#include <type_traits>
#include <vector>

#include "../circle_overlap.hpp"  // u_minus_sin_u, pi
#include "../constants.hpp"
#include "../dual.hpp"
#include "../fast_curve.hpp"  // run_blocks, threads_for
#include "../kepler_orbit.hpp"
#include "../turns.hpp"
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

// A planet's numbers in T: doubles, or a dual number seeded on the orbit's parameters
// (0 … 5), rprs (6) and the light's (7 … 11), in the order of the system's partials.
template <class T>
light_numbers<T> planet_numbers(const transit_parameters& p, const planet_light_parameters& q) {
    using std::cos;
    using std::sin;
    if constexpr (std::is_same_v<T, double>) {
        return {p.rprs,    q.fp,     q.fp_night, std::cos(q.hotspot_offset),
                std::sin(q.hotspot_offset), q.a_ellip, q.a_beam, p.o.ecc * std::cos(p.o.w)};
    } else {
        const T offset = T::variable(q.hotspot_offset, 9);
        return {T::variable(p.rprs, 6), T::variable(q.fp, 7), T::variable(q.fp_night, 8),
                cos(offset), sin(offset), T::variable(q.a_ellip, 10), T::variable(q.a_beam, 11),
                T::variable(p.o.ecc, 4) * cos(T::variable(p.o.w, 5))};
    }
}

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

// asin x = x + x·z·P(z), z = x², for |x| ≤ ½: P the polynomial of degree 13 through
// (asin √z/√z − 1)/z at the Chebyshev nodes of [0, ¼] (near the minimax; about 1 ulp of asin
// in all), summed as P = Σ p_{2k}·wᵏ + z·Σ p_{2k+1}·wᵏ, w = z², two Horner sums side by side, so
// that the loops that call it vectorise and their chains of dependent steps stay short.
[[gnu::always_inline]] inline double asin_series(double x) noexcept {
    const double z = x * x, w = z * z;
    double first = -0.01924167174674304, second = 0.02961201126495512;
    first = first * w + 0.0030448799094556773;
    second = second * w + 0.019554513336123378;
    first = first * w + 0.009621842970100282;
    second = second * w + 0.009319560794767446;
    first = first * w + 0.01396378001220357;
    second = second * w + 0.011566459612121669;
    first = first * w + 0.02237215744350722;
    second = second * w + 0.017352816540325496;
    first = first * w + 0.044642857142551895;
    second = second * w + 0.03038194447553234;
    first = first * w + 0.16666666666666666;
    second = second * w + 0.07500000000000118;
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

// A position on the orbit with the partials of w + f (angle) and of r (radius) by t0, per, a,
// inc, ecc, w (angles in radians) and the time, in that order (neither moves with inc).
struct orbit_slopes {
    space_point<double> p;
    double angle[7], radius[7];
};

// On a circular orbit, from the sine and cosine of w + f = π/2 + φ: the derivatives at e = 0 of
// the eccentric orbit's formulas (as sky_orbit::circular_partials): the angle moves by
// 2e·(sin M − cos w) and the radius by −a·e·cos M, M = (w + f) − w the mean anomaly; w, fixed
// by mid-transit at t0, drops out.
inline orbit_slopes circular_slopes(const sky_orbit& sky, double t) noexcept {
    orbit_slopes o;
    o.p = circular_position(sky, t);
    const double s = o.p.sin_angle, c = o.p.cos_angle;
    const double sin_M = s * sky.cos_w - c * sky.sin_w, cos_M = c * sky.cos_w + s * sky.sin_w;
    const double turn = 2.0 * pi * sky.per_inverse, x = (t - sky.o.t0) * sky.per_inverse;
    const double angle[7] = {-turn, -turn * x, 0.0, 0.0, 2.0 * (sin_M - sky.cos_w), 0.0, turn};
    const double radius[7] = {0.0, 0.0, 1.0, 0.0, -sky.o.a * cos_M, 0.0, 0.0};
    std::copy(angle, angle + 7, o.angle);
    std::copy(radius, radius + 7, o.radius);
    return o;
}

// On an eccentric orbit: position_at's values, and the partials by Kepler's equation
// differentiated implicitly, dE = (dM + sin E·de)/(1 − e·cos E), through r = a·(1 − e·cos E)
// and the true anomaly (df/dE = √(1 − e²)/(1 − e·cos E), at fixed E
// df/de = sin E/((1 − e·cos E)·√(1 − e²))); the mean anomaly at mid-transit's by e and w from
// kepler_partials.
inline orbit_slopes eccentric_slopes(const orbit_geometry<double>& g, const kepler_partials& k,
                                     double t) {
    orbit_slopes o;
    const double x = (t - g.t0) * g.per_inverse;
    const double e = g.ecc, a = g.a;
    double sin_E, cos_E;
    kepler_sin_cos(g, x, sin_E, cos_E);
    const plane_point<double> in_plane = plane_point_from(g, sin_E, cos_E);
    const double q = radius_over_a(e, sin_E, cos_E), r = a * q, inverse_r = 1.0 / r;
    o.p = {-in_plane.across, -in_plane.along * g.cos_inc, in_plane.along * g.sin_inc, r,
           in_plane.across * inverse_r, in_plane.along * inverse_r};  // position_at's
    const double inverse_q = 1.0 / q;
    const double angle_by_E = k.root * inverse_q, radius_by_E = a * e * sin_E;
    const double turn = 2.0 * pi * g.per_inverse;
    // by a change of M alone: t0, per, the time, and through M0 e and w
    const double by_M[7] = {-turn, -turn * x, 0.0, 0.0, k.M0_by_ecc, k.M0_by_w, turn};
    for (int i = 0; i < 7; ++i) {
        const double dE = by_M[i] * inverse_q;
        o.angle[i] = angle_by_E * dE;
        o.radius[i] = radius_by_E * dE;
    }
    o.angle[2] = o.angle[3] = o.radius[3] = 0.0;
    o.radius[2] = q;
    const double dE = sin_E * inverse_q;  // Kepler's equation's own e
    o.angle[4] += angle_by_E * dE + sin_E * inverse_q / k.root;
    o.radius[4] += radius_by_E * dE - a * cos_E;
    o.angle[5] += 1.0;
    return o;
}

// On a circular orbit: φ and the sine and cosine of w + f = π/2 + φ at time t, NaN where the
// phase has no meaning (|x| ≥ phase_limit, or NaN): reduced in turns, where it is exact, not
// in radians from φ; the meaning by a mask, so that a loop over times has no branch.
[[gnu::always_inline]] inline void angle_at(double t, double t0, double per_inverse, double& phi,
                                            double& sin_angle, double& cos_angle) noexcept {
    using elementary::blend;
    const double x = (t - t0) * per_inverse;
    const double f = turn_fraction(x);
    const std::uint64_t meaningful = elementary::sign_mask(std::fabs(x) - phase_limit);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double s, c;
    sin_cos_of_fraction(f, s, c);
    phi = blend(meaningful, 2.0 * pi * f, nan);
    sin_angle = blend(meaningful, c, nan);
    cos_angle = blend(meaningful, -s, nan);
}

// On a circular orbit, the angle from mid-transit beyond which a planet of radius rprs may be
// behind the star and within its reach (−1: anywhere): there d ≥ a·|sin φ| and cos φ < 0, with
// a margin far above the rounding of φ and of the sine.
inline double eclipse_angle(const sky_orbit& sky, double rprs) noexcept {
    const double reach = (1.0 + rprs) * (1.0 + 1e-9) / sky.o.a;
    if (!(sky.sin_inc > 0.0 && reach < 1.0)) return -1.0;
    return pi - std::asin(reach) * (1.0 + 1e-9) - 1e-12;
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
        // Scratch left uninitialised: each entry is written before it is read.
        const std::unique_ptr<double[]> emitted(new double[own_times ? m : 0]);
        const std::unique_ptr<double[]> delay(new double[travel_.on() ? m : 0]);
        const int threads = threads_for(static_cast<double>(m) * orbit_point_calls, nthreads);
        const std::int64_t block = 4096;
        if (own_times &&
            !run_blocks(
                m, block, threads,
                [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t j = begin; j < end; ++j)
                        emitted[j] = k == 1 ? t[j] : t[j / k] + offset_[j % k];
                    if (!travel_.on()) return;
                    travel_.delays(sky_, emitted.get() + begin, end - begin,
                                   delay.get() + begin);
                    for (std::int64_t j = begin; j < end; ++j) emitted[j] -= delay[j];
                },
                stop))
            return false;
        const double* when = own_times ? emitted.get() : t;
        const std::vector<double> instant(1, 0.0);
        const std::unique_ptr<double[]> transit(new double[m]);
        const std::unique_ptr<double[]> by(
            new double[static_cast<std::size_t>(transit_partial_rows) * m]);
        transit_model<true> model(p_, instant, max_err_, how_);
        if (!model.fluxes_with_partials(when, transit.get(), by.get(), m, nthreads, stop))
            return false;
        if (sky_.o.ecc == 0.0 && k <= grad_block)
            return run_blocks(
                n, std::max<std::int64_t>(1, block / (8 * k)), threads,
                [&](std::int64_t begin, std::int64_t end) {
                    circular_partials_in(when, delay.get(), transit.get(), by.get(), m, f,
                                         partials, n, begin, end);
                },
                stop);
        return run_blocks(
            n, std::max<std::int64_t>(1, block / (8 * k)), threads,
            [&](std::int64_t begin, std::int64_t end) {
                const light_numbers<double> q = numbers_of<double>();
                for (std::int64_t i = begin; i < end; ++i) {
                    double total = 0.0, sums[system_partial_rows] = {};
                    for (int j = 0; j < k; ++j) {
                        const std::int64_t s = i * k + j;
                        // the terms, and the delay's partials for the transit's
                        const terms_and_lag both =
                            closed_form_terms(q, travel_.on() ? delay[s] : 0.0, when[s]);
                        const light_terms<number>& l = both.l;
                        const number& lag = both.lag;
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

    // One sub-exposure's terms and its delay, with their partials by the seeds.
    struct terms_and_lag {
        light_terms<number> l;
        number lag;  // 0 without a light-travel time
    };

    // By dual numbers, the reference of closed_form_terms: at the observed time, its delay
    // and the emitted time.
    terms_and_lag dual_terms(double observed, double delay, double emitted) const {
        const dual_orbit g(p_.o);
        const light_numbers<number> q = numbers_of<number>();
        const number k_light = number::variable(q_.rstar, 12) * light_crossing_days(1.0);
        number emitted_at(emitted), lag;
        if (travel_.on()) {
            lag = delay_with_partials<number>(g, k_light, observed, delay);
            emitted_at = observed - lag;
            emitted_at.v = emitted;
        }
        return {light_at<number>(g, q, q_.phase, position_at(g, emitted_at)), lag};
    }

    bool delayed() const noexcept { return travel_.on(); }
    light_numbers<double> light_numbers_of() const { return numbers_of<double>(); }

    // The delay at an observed time (0 without a light-travel time).
    double delay_at(double observed) const {
        return travel_.on() ? travel_.delay(sky_, observed) : 0.0;
    }

    terms_and_lag closed_form_terms(double delay, double emitted) const {
        return closed_form_terms(numbers_of<double>(), delay, emitted);
    }

    // The same in closed form (q: numbers_of<double>()), from the emitted time and its delay:
    // the orbit's slopes there, the delay's by implicit differentiation of
    // δ = k·(Z0 − Z(t − δ)), dδ = ((Z0 − Z)·dk + k·(dZ0 − dZ))/(1 − k·dZ/dt), which moves the
    // emitted time by −dδ; then light_at's terms differentiated through w + f, r and inc.
    terms_and_lag closed_form_terms(const light_numbers<double>& q, double delay,
                                    double emitted) const {
        const orbit_slopes o = sky_.o.ecc == 0.0 ? circular_slopes(sky_, emitted)
                                                 : eccentric_slopes(sky_, kepler_, emitted);
        const space_point<double>& p = o.p;
        const double s = p.sin_angle, c = p.cos_angle, r = p.r;
        const double sin_inc = sky_.sin_inc, cos_inc = sky_.cos_inc;
        // the total derivatives of w + f and r by the seeds (inc's own comes in apart)
        double angle[seeds] = {}, radius[seeds] = {};
        std::copy(o.angle, o.angle + 6, angle);
        std::copy(o.radius, o.radius + 6, radius);
        number lag;
        if (travel_.on()) {
            const double e = sky_.o.ecc, a = sky_.o.a, sin_w = sky_.sin_w, cos_w = sky_.cos_w;
            const double below = 1.0 + e * sin_w, share = (1.0 - e * e) / below;
            double z0_by[seeds] = {};
            z0_by[2] = share * sin_inc;
            z0_by[3] = a * share * cos_inc;
            z0_by[4] = a * sin_inc * (-2.0 * e * below - (1.0 - e * e) * sin_w) / (below * below);
            z0_by[5] = -a * sin_inc * (1.0 - e * e) * e * cos_w / (below * below);
            const double Z_by_t = s * sin_inc * o.radius[6] + r * c * sin_inc * o.angle[6];
            const double scale = 1.0 / (1.0 - travel_.k * Z_by_t);
            lag = number(delay);
            for (int i = 0; i < 6; ++i) {
                const double Z_by = s * sin_inc * o.radius[i] + r * c * sin_inc * o.angle[i] +
                                    (i == 3 ? r * s * cos_inc : 0.0);
                lag.g[i] = travel_.k * (z0_by[i] - Z_by) * scale;
            }
            lag.g[12] = (travel_.z0 - p.Z) * light_crossing_days(1.0) * scale;
            for (int i = 0; i < seeds; ++i) {
                angle[i] -= o.angle[6] * lag.g[i];
                radius[i] -= o.radius[6] * lag.g[i];
            }
        }
        // the phase function: P and its partials by w + f, inc and the seeds it holds
        double P, P_by_angle, P_by_inc, P_by[seeds] = {};
        if (q_.phase == lambert_phase) {
            const double cos_alpha = -s * sin_inc;
            const double shape = lambert_of_cos<double>(cos_alpha);
            const double slope =
                q.fp * (pi - std::acos(std::clamp(cos_alpha, -1.0, 1.0))) / pi;
            P = q.fp * shape;
            P_by_angle = slope * (-c * sin_inc);
            P_by_inc = slope * (-s * cos_inc);
            P_by[7] = shape;
        } else {
            const double sin_shifted = s * q.cos_offset + c * q.sin_offset;
            const double cos_shifted = c * q.cos_offset - s * q.sin_offset;
            const double cos_alpha = -sin_shifted * sin_inc;
            const double lit = 0.5 * (1.0 + cos_alpha), half = 0.5 * (q.fp - q.fp_night);
            P = q.fp_night + (q.fp - q.fp_night) * lit;
            P_by_angle = half * (-cos_shifted * sin_inc);
            P_by_inc = half * (-sin_shifted * cos_inc);
            P_by[7] = lit;
            P_by[8] = 1.0 - lit;
            P_by[9] = P_by_angle;
        }
        // the visible fraction and its partials by d and rprs; d's by w + f, r and inc
        const double d = std::sqrt(p.X * p.X + p.Y * p.Y);
        double v = 1.0, v_by_d = 0.0, v_by_rprs = 0.0;
        if (p.Z < 0.0 && d < 1.0 + q.rprs) {
            if (q.rprs == 0.0) {
                v = 0.0;
            } else {
                const covered_area hidden = planet_covered(d, q.rprs);
                const double disk = pi * q.rprs * q.rprs;
                v = 1.0 - hidden.area / disk;
                v_by_d = -hidden.by_d / disk;
                v_by_rprs = -hidden.by_r / disk + 2.0 * hidden.area / (disk * q.rprs);
            }
        }
        const double inverse_d = sky_orbit::inverse_of(d);
        const double d_by_angle = -(r * r) * (s * c) * (sin_inc * sin_inc) * inverse_d;
        const double d_by_radius = d / r;
        const double d_by_inc = -(r * r) * (s * s) * (sin_inc * cos_inc) * inverse_d;
        // the star's factor: E = −a_ellip·cos 2θ·(a/r)³, B = −a_beam·(cos(w + f) + e·cos w)
        const double cos_two_theta = (s - c) * (s + c);
        double cube = 1.0;
        if (sky_.o.ecc != 0.0) {
            const double ratio = sky_.o.a / r;
            cube = ratio * ratio * ratio;
        }
        const double ellipsoidal = -q.a_ellip * cos_two_theta * cube;
        const double beaming = -q.a_beam * (c + q.beam_shift);
        const double star_by_angle = -q.a_ellip * (4.0 * s * c) * cube + q.a_beam * s;
        const double star_by_radius = 3.0 * q.a_ellip * cos_two_theta * cube / r;
        double star_by[seeds] = {};
        star_by[2] = -3.0 * q.a_ellip * cos_two_theta * cube / sky_.o.a;
        star_by[4] = -q.a_beam * sky_.cos_w;
        star_by[5] = q.a_beam * sky_.o.ecc * sky_.sin_w;
        star_by[10] = -cos_two_theta * cube;
        star_by[11] = -(c + q.beam_shift);
        terms_and_lag out;
        out.lag = lag;
        out.l.star = number(1.0 + ellipsoidal + beaming);
        out.l.planet = number(P * v);
        for (int i = 0; i < seeds; ++i) {
            const double inc = i == 3 ? 1.0 : 0.0;
            out.l.star.g[i] = star_by_angle * angle[i] + star_by_radius * radius[i] + star_by[i];
            const double d_by = d_by_angle * angle[i] + d_by_radius * radius[i] + d_by_inc * inc;
            out.l.planet.g[i] = v * (P_by_angle * angle[i] + P_by_inc * inc + P_by[i]) +
                                P * (v_by_d * d_by + (i == 6 ? v_by_rprs : 0.0));
        }
        return out;
    }

    // Sub-exposures a block of the circular orbit's partials holds.
    static constexpr int grad_block = 64;

    // The terms and the delay's partials by the seeds, in rows: seed e of point j at
    // [e][j].
    struct term_rows {
        double star[grad_block], planet[grad_block];
        double star_by[seeds][grad_block], planet_by[seeds][grad_block], lag_by[seeds][grad_block];
    };

    // closed_form_terms on a circular orbit for the emitted times when[0 … count) (count ≤
    // grad_block) and their delays (null without a light-travel time), in loops over the
    // points that vectorise (the eclipse and the Lambert sphere's arc cosine point by point):
    // its formulas at e = 0, where r = a, the radius moves with a and e alone and w drops out.
    LD_VECTOR_CLONES
    void circular_terms(const light_numbers<double>& q, const double* when,
                        const double* delay, int count, term_rows& out) const {
        double s[grad_block], c[grad_block], phi[grad_block];
        angles_of(when, count, s, c, phi);
        // the total derivatives of w + f and of r by the seeds
        double angle[seeds][grad_block], radius_by_ecc[grad_block];
        const double a = sky_.o.a, turn = 2.0 * pi * sky_.per_inverse, t0 = sky_.o.t0;
        const double sin_w = sky_.sin_w, cos_w = sky_.cos_w, per_inverse = sky_.per_inverse;
        const double sin_inc = sky_.sin_inc, cos_inc = sky_.cos_inc;
        for (int j = 0; j < count; ++j) {
            const double x = (when[j] - t0) * per_inverse;
            const double sin_M = s[j] * cos_w - c[j] * sin_w;
            const double cos_M = c[j] * cos_w + s[j] * sin_w;
            angle[0][j] = -turn;
            angle[1][j] = -turn * x;
            angle[4][j] = 2.0 * (sin_M - cos_w);
            radius_by_ecc[j] = -a * cos_M;
        }
        for (int e : {2, 3, 5, 6, 7, 8, 9, 10, 11, 12})
            std::fill(angle[e], angle[e] + count, 0.0);
        for (int e = 0; e < seeds; ++e) std::fill(out.lag_by[e], out.lag_by[e] + count, 0.0);
        if (delay != nullptr) {
            // δ = k·(Z0 − Z(t − δ)) with Z = a·sin(w + f)·sin(inc), Z0 = a·sin(inc) at e = 0
            const double k = travel_.k, z0 = travel_.z0, crossing = light_crossing_days(1.0);
            for (int j = 0; j < count; ++j) {
                const double Z = a * s[j] * sin_inc, Z_by_angle = a * c[j] * sin_inc;
                const double scale = 1.0 / (1.0 - k * (Z_by_angle * turn));
                const double lag[6] = {
                    k * (-Z_by_angle * angle[0][j]) * scale,
                    k * (-Z_by_angle * angle[1][j]) * scale,
                    k * (sin_inc - s[j] * sin_inc) * scale,
                    k * (a * cos_inc - a * s[j] * cos_inc) * scale,
                    k * (-a * sin_inc * sin_w -
                         (s[j] * sin_inc * radius_by_ecc[j] + Z_by_angle * angle[4][j])) *
                        scale,
                    0.0};
                for (int e = 0; e < 6; ++e) out.lag_by[e][j] = lag[e];
                out.lag_by[12][j] = (z0 - Z) * crossing * scale;
            }
            for (int e : {0, 1, 2, 3, 4, 12})
                for (int j = 0; j < count; ++j) angle[e][j] -= turn * out.lag_by[e][j];
        }
        // the phase function: P, its partials by w + f and inc, and by fp, fp_night, offset
        double P[grad_block], P_by_angle[grad_block], P_by_inc[grad_block];
        double P_by[3][grad_block];
        if (q_.phase == lambert_phase) {
            for (int j = 0; j < count; ++j) {
                const double cos_alpha = -s[j] * sin_inc;
                const double shape = lambert_of_cos<double>(cos_alpha);
                const double slope =
                    q.fp * (pi - std::acos(std::clamp(cos_alpha, -1.0, 1.0))) / pi;
                P[j] = q.fp * shape;
                P_by_angle[j] = slope * (-c[j] * sin_inc);
                P_by_inc[j] = slope * (-s[j] * cos_inc);
                P_by[0][j] = shape;
                P_by[1][j] = P_by[2][j] = 0.0;
            }
        } else {
            const double half = 0.5 * (q.fp - q.fp_night);
            for (int j = 0; j < count; ++j) {
                const double sin_shifted = s[j] * q.cos_offset + c[j] * q.sin_offset;
                const double cos_shifted = c[j] * q.cos_offset - s[j] * q.sin_offset;
                const double lit = 0.5 * (1.0 + -sin_shifted * sin_inc);
                P[j] = q.fp_night + (q.fp - q.fp_night) * lit;
                P_by_angle[j] = half * (-cos_shifted * sin_inc);
                P_by_inc[j] = half * (-sin_shifted * cos_inc);
                P_by[0][j] = lit;
                P_by[1][j] = 1.0 - lit;
                P_by[2][j] = P_by_angle[j];
            }
        }
        // the planet's terms: P·v, its partials' coefficients of w + f, r and inc; behind the
        // star (counted first, with a margin) its eclipse point by point
        double planet_by_angle[grad_block], planet_by_radius[grad_block],
            planet_by_inc[grad_block], v[grad_block], planet_by_rprs[grad_block];
        const double reach = (1.0 + q.rprs) * (1.0 + q.rprs) * (1.0 + 1e-9);
        int behind = 0;
        for (int j = 0; j < count; ++j) {
            v[j] = 1.0;
            planet_by_angle[j] = P_by_angle[j];
            planet_by_radius[j] = planet_by_rprs[j] = 0.0;
            planet_by_inc[j] = P_by_inc[j];
            const double X = -a * c[j], Y = -a * s[j] * cos_inc;
            behind += ((a * s[j]) * sin_inc < 0.0) & (X * X + Y * Y < reach);
        }
        for (int j = 0; j < count && behind > 0; ++j) {
            const double X = -a * c[j], Y = -(a * s[j]) * cos_inc;
            const double d = std::sqrt(X * X + Y * Y);
            if (!((a * s[j]) * sin_inc < 0.0 && d < 1.0 + q.rprs)) continue;
            double v_by_d = 0.0;
            if (q.rprs == 0.0) {
                v[j] = 0.0;
            } else {
                const covered_area hidden = planet_covered(d, q.rprs);
                const double disk = pi * q.rprs * q.rprs;
                v[j] = 1.0 - hidden.area / disk;
                v_by_d = -hidden.by_d / disk;
                planet_by_rprs[j] =
                    P[j] * (-hidden.by_r / disk + 2.0 * hidden.area / (disk * q.rprs));
            }
            const double inverse_d = sky_orbit::inverse_of(d);
            const double by_d = P[j] * v_by_d;
            planet_by_angle[j] = v[j] * P_by_angle[j] +
                                 by_d * (-(a * a) * (s[j] * c[j]) * (sin_inc * sin_inc) * inverse_d);
            planet_by_radius[j] = by_d * (d / a);
            planet_by_inc[j] = v[j] * P_by_inc[j] +
                               by_d * (-(a * a) * (s[j] * s[j]) * (sin_inc * cos_inc) * inverse_d);
        }
        // the star's factor and its partials' coefficients
        double star_by_angle[grad_block], star_by_radius[grad_block];
        for (int j = 0; j < count; ++j) {
            const double cos_two_theta = (s[j] - c[j]) * (s[j] + c[j]);
            out.star[j] = 1.0 + -q.a_ellip * cos_two_theta + -q.a_beam * (c[j] + q.beam_shift);
            out.planet[j] = P[j] * v[j];
            star_by_angle[j] = -q.a_ellip * (4.0 * s[j] * c[j]) + q.a_beam * s[j];
            star_by_radius[j] = 3.0 * q.a_ellip * cos_two_theta / a;
            out.star_by[10][j] = -cos_two_theta;
            out.star_by[11][j] = -(c[j] + q.beam_shift);
        }
        for (int e = 0; e < seeds; ++e) {
            if (e == 10 || e == 11) continue;
            for (int j = 0; j < count; ++j) {
                out.star_by[e][j] = star_by_angle[j] * angle[e][j];
                out.planet_by[e][j] = planet_by_angle[j] * angle[e][j];
            }
        }
        // the radius's partials, and what comes in apart: the star's through a cancels
        // (a/r is 1 for every a), w's are 0 at e = 0
        for (int j = 0; j < count; ++j) {
            out.star_by[4][j] += star_by_radius[j] * radius_by_ecc[j] - q.a_beam * cos_w;
            out.planet_by[2][j] += planet_by_radius[j];
            out.planet_by[3][j] += planet_by_inc[j];
            out.planet_by[4][j] += planet_by_radius[j] * radius_by_ecc[j];
            out.planet_by[6][j] = planet_by_rprs[j];
            out.planet_by[10][j] = out.planet_by[11][j] = 0.0;
        }
        for (int e = 0; e < 3; ++e)
            for (int j = 0; j < count; ++j) out.planet_by[7 + e][j] = v[j] * P_by[e][j];
    }

private:
    // On a circular orbit, the fluxes f[begin … end) and partials (rows of n) from the
    // emitted times, delays (or none), the transit's fluxes and its partials' rows (of m) at
    // the sub-exposures: a block of them at a time by circular_terms, each exposure's mean.
    LD_VECTOR_CLONES
    void circular_partials_in(const double* when, const double* delay, const double* transit,
                              const double* by, std::int64_t m, double* f, double* partials,
                              std::int64_t n, std::int64_t begin, std::int64_t end) const {
        const int k = static_cast<int>(offset_.size());
        const light_numbers<double> q = numbers_of<double>();
        const std::int64_t per_block = grad_block / k;
        term_rows rows;
        double sums[system_partial_rows][grad_block];
        for (std::int64_t first = begin; first < end; first += per_block) {
            const std::int64_t last = std::min(end, first + per_block);
            const int count = static_cast<int>(last - first) * k;
            const std::int64_t s0 = first * k;
            circular_terms(q, when + s0, travel_.on() ? delay + s0 : nullptr, count, rows);
            // each sub-exposure's flux and partials: d/dθ of F_transit·star + planet, the
            // transit's partials at the emitted time and through that time (the flux depends
            // on it as on −t0) by what moves the delay
            double flux[grad_block];
            const double* const ft = transit + s0;
            const double* const by_t0 = by + s0;
            for (int j = 0; j < count; ++j) flux[j] = ft[j] * rows.star[j] + rows.planet[j];
            for (int c = 0; c < transit_partial_rows; ++c) {
                const double* const row = by + c * m + s0;
                for (int j = 0; j < count; ++j) sums[c][j] = row[j] * rows.star[j];
            }
            for (int c = transit_partial_rows; c < system_partial_rows; ++c)
                std::fill(sums[c], sums[c] + count, 0.0);
            for (int e = 0; e < seeds; ++e) {
                double* const sum = sums[system_row[e]];
                const double* const lag = rows.lag_by[e];
                const double* const star = rows.star_by[e];
                const double* const planet = rows.planet_by[e];
                for (int j = 0; j < count; ++j)
                    sum[j] += by_t0[j] * lag[j] * rows.star[j] + ft[j] * star[j] + planet[j];
            }
            const std::int64_t exposures = last - first;
            if (k == 1) {
                std::copy(flux, flux + count, f + first);
                for (int c = 0; c < system_partial_rows; ++c)
                    for (int j = 0; j < count; ++j) partials[c * n + first + j] = 0.0 + sums[c][j];
                continue;
            }
            for (std::int64_t i = 0; i < exposures; ++i) {
                double total = 0.0;
                for (int j = 0; j < k; ++j) total += flux[i * k + j];
                f[first + i] = total / k;
                for (int c = 0; c < system_partial_rows; ++c) {
                    double sum = 0.0;
                    for (int j = 0; j < k; ++j) sum += sums[c][i * k + j];
                    partials[c * n + first + i] = sum / k;
                }
            }
        }
    }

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
                    if (dark())
                        model.fluxes_in(when, out, 0, count, room, [] { return false; });
                    else if (sky_.o.ecc == 0.0)
                        transit_and_light(model, when, out, count);
                    else
                        eccentric_transit_and_light(model, when, out, count);
                    for (std::int64_t i = first; i < last && k > 1; ++i) {
                        double total = 0.0;
                        for (int j = 0; j < k; ++j) total += out[(i - first) * k + j];
                        f[i] = total / k;
                    }
                }
            },
            stop);
    }

    // Points a block of the circular orbit's loops holds.
    static constexpr int light_block = 128;

    // On a circular orbit, of when[0 … count): sky_orbit::angle_from_transit's φ (w + f = π/2
    // + φ) and the sines and cosines of w + f, in a loop without branches.
    LD_VECTOR_CLONES
    void angles_of(const double* when, int count, double* sin_angle, double* cos_angle,
                   double* phi) const {
        const double t0 = sky_.o.t0, per_inverse = sky_.per_inverse;
        for (int j = 0; j < count; ++j)
            angle_at(when[j], t0, per_inverse, phi[j], sin_angle[j], cos_angle[j]);
    }

    // On an eccentric orbit, the transit model's fluxes and the planet's terms from one solve
    // of Kepler's equation a time: out[j] ← F_transit·(1 + E + B) + P·v at when[j], j < m.
    // position_at has kepler_separation's operations, so the separations of the times in front
    // of the star (those sky_orbit::touching takes on an eccentric orbit) are the transit
    // model's bits.
    void eccentric_transit_and_light(const transit_model<false>& model, const double* when,
                                     double* out, std::int64_t m) const {
        const light_numbers<double> q = numbers_of<double>();
        for (std::int64_t first = 0; first < m; first += light_block) {
            const int count = static_cast<int>(std::min<std::int64_t>(light_block, m - first));
            double near[light_block], star[light_block], planet[light_block];
            int where[light_block];
            int touching = 0;
            double* const flux = out + first;
            for (int j = 0; j < count; ++j) {
                const space_point<double> p = position_of(sky_, when[first + j]);
                const light_terms<double> l = light_at<double>(sky_, q, q_.phase, p);
                star[j] = l.star;
                planet[j] = l.planet;
                flux[j] = l.star + l.planet;  // F_transit = 1 behind the star
                if (!(p.Z <= 0.0)) {  // sky_orbit::in_front
                    near[touching] = std::sqrt(p.X * p.X + p.Y * p.Y);
                    where[touching++] = j;
                }
            }
            if (touching == 0) continue;
            model.light_curve().evaluate(near, near, touching);
            for (int j = 0; j < touching; ++j) {
                const int i = where[j];
                flux[i] = near[j] * star[i] + planet[i];
            }
        }
    }

    // On a circular orbit, the transit model's fluxes and the planet's terms from one set of
    // angles: out[j] ← F_transit·(1 + E + B) + P·v at when[j], j < m. The transit's separations
    // are those of sky_orbit::touching, taken where the body may touch the star (elsewhere its
    // flux is exactly 1): the transit model's bits.
    LD_VECTOR_CLONES
    void transit_and_light(const transit_model<false>& model, const double* when, double* out,
                           std::int64_t m) const {
        const light_numbers<double> q = numbers_of<double>();
        const sky_orbit& sky = model.sky();
        const double clear_from = sky.clear_from, t0 = sky_.o.t0, per_inverse = sky_.per_inverse;
        const double a_ellip = q.a_ellip, a_beam = q.a_beam, beam_shift = q.beam_shift;
        for (std::int64_t first = 0; first < m; first += light_block) {
            const int count = static_cast<int>(std::min<std::int64_t>(light_block, m - first));
            double sin_angle[light_block], cos_angle[light_block], phi[light_block];
            double star[light_block], planet[light_block], near[light_block];
            int where[light_block];
            const double* const t = when + first;
            // the angles, whether the body may touch the star (most blocks have none) and the
            // star's factor 1 + E + B, in one loop that vectorises
            int maybe = 0;
            for (int j = 0; j < count; ++j) {
                double sa, ca;
                angle_at(t[j], t0, per_inverse, phi[j], sa, ca);
                sin_angle[j] = sa;
                cos_angle[j] = ca;
                maybe += !(std::fabs(phi[j]) > clear_from);
                const double ellipsoidal = -a_ellip * ((sa - ca) * (sa + ca));
                const double beaming = -a_beam * (ca + beam_shift);
                star[j] = 1.0 + ellipsoidal + beaming;
            }
            planet_on(q, phi, sin_angle, cos_angle, planet, count);
            double* const flux = out + first;
            // the transit's flux is exactly 1 where the body is clear of the star
            for (int j = 0; j < count; ++j) flux[j] = star[j] + planet[j];
            if (maybe == 0) continue;
            // the separations by sky_orbit::touching's loops, which vectorise
            const int touching = sky.touching(t, count, near, where);
            if (touching == 0) continue;
            model.light_curve().evaluate(near, near, touching);
            for (int j = 0; j < touching; ++j) {
                const int i = where[j];
                flux[i] = near[j] * star[i] + planet[i];
            }
        }
    }


    // The planet's flux P·v at the angles of a block, j < count ≤ light_block: the phase
    // function in a loop that vectorises (the Lambert sphere's too), the eclipse point by point
    // in the blocks that reach it.
    LD_VECTOR_CLONES
    void planet_on(const light_numbers<double>& q, const double* phi, const double* sin_angle,
                   const double* cos_angle, double* planet, int count) const {
        const double sin_inc = sky_.sin_inc, cos_inc = sky_.cos_inc, a = sky_.o.a;
        if (q_.fp == 0.0 && q_.fp_night == 0.0) {
            std::fill(planet, planet + count, 0.0);
            return;
        }
        if (q_.phase == lambert_phase) {
            for (int j = 0; j < count; ++j)
                planet[j] = q.fp * lambert_value(-sin_angle[j] * sin_inc);
        } else {
            const double cos_offset = q.cos_offset, sin_offset = q.sin_offset, fp = q.fp,
                         fp_night = q.fp_night;
            for (int j = 0; j < count; ++j) {
                const double sin_shifted = sin_angle[j] * cos_offset + cos_angle[j] * sin_offset;
                const double cos_alpha = -sin_shifted * sin_inc;
                planet[j] = fp_night + (fp - fp_night) * (0.5 * (1.0 + cos_alpha));
            }
        }
        // behind the star and within its reach only beyond eclipse_from_ (from φ alone, a
        // cheaper test than the distance's)
        int behind = 0;
        for (int j = 0; j < count; ++j) behind += std::fabs(phi[j]) > eclipse_from_;
        if (behind == 0) return;
        for (int j = 0; j < count; ++j) {
            if (!((a * sin_angle[j]) * sin_inc < 0.0)) continue;
            const double X = -a * cos_angle[j], Y = -a * sin_angle[j] * cos_inc;
            planet[j] = planet[j] * visible_fraction(std::sqrt(X * X + Y * Y), q.rprs, true);
        }
    }

    // See eclipse_angle.
    double eclipse_from() const noexcept { return eclipse_angle(sky_, p_.rprs); }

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
        return planet_numbers<T>(p_, q_);
    }

    transit_parameters p_;
    planet_light_parameters q_;
    std::vector<double> offset_;
    double max_err_;
    int how_;
    sky_orbit sky_;
    light_travel travel_;
    double near_transit_ = near_transit();
    double eclipse_from_ = eclipse_from();
    kepler_partials kepler_{p_.o};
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
