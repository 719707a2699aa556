// A Keplerian orbit seen from the observer: the body's projected separation from the star's
// centre and its line-of-sight coordinate at a time, for a scalar type T.
//
// With f the true anomaly and r = a(1 − e²)/(1 + e cos f): X = −r cos(w + f),
// Y = −r sin(w + f) cos(inc), Z = r sin(w + f) sin(inc) (Z > 0: in front of the star);
// mid-transit is where f = π/2 − w.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "circle_overlap.hpp"  // pi
#include "constants.hpp"       // kepler_tol, kepler_iterations
#include "dual.hpp"            // value_of
#include "sin_cos.hpp"
#include "vector_clones.hpp"

namespace ld {

// E with E − e sin E = M for M in [−π, π]: Newton's method from the top of the bracket
// [|M|, min(|M| + e, π)], on which E − e sin E − |M| is convex, so the iterates descend
// monotonically; a step that leaves the bracket is replaced by bisection.
// With sin_E and cos_E given, sin E and cos E of the E returned too: the last step's, where that
// step left E as it was.
template <class T, class U>
T eccentric_anomaly(const T& M, const U& e_, T* sin_E = nullptr, T* cos_E = nullptr) {
    using std::cos;
    using std::fabs;
    using std::sin;
    const double e = value_of(e_);
    if (e == 0.0 && std::is_same_v<T, double>) {  // a dual still needs dE/de = sin M
        if (sin_E != nullptr) {
            *sin_E = sin(M);
            *cos_E = cos(M);
        }
        return M;
    }
    const bool negative = M < 0.0;
    const T m = negative ? T(-M) : M;
    double lo = value_of(m), hi = std::min(value_of(m) + e, pi);
    double E = hi;
    for (int iteration = 0; iteration < kepler_iterations; ++iteration) {
        const double g = E - e * std::sin(E) - value_of(m);
        if (g < 0.0) lo = E;
        if (g > 0.0) hi = E;
        const double newton = E - g / (1.0 - e * std::cos(E));
        const double next = newton >= lo && newton <= hi ? newton : 0.5 * (lo + hi);
        const double change = std::fabs(next - E);
        E = next;
        if (!(change > 0.1 * kepler_tol)) break;
    }
    // One Newton step in T carries the derivatives (exact at the root: the implicit function
    // theorem's dE = (dM + sin E de)/(1 − e cos E)).
    const T last = T(E);
    const T sin_last = sin(last), cos_last = cos(last);
    const T Et = last - (last - e_ * sin_last - m) / (1.0 - e_ * cos_last);
    if (sin_E != nullptr) {
        bool same = false;
        if constexpr (std::is_same_v<T, double>) same = Et == last;
        *sin_E = same ? sin_last : T(sin(Et));
        *cos_E = same ? cos_last : T(cos(Et));
        if (negative) *sin_E = -*sin_E;  // sin(−E) = −sin E to the bit
    }
    return negative ? T(-Et) : Et;
}

struct orbit {
    double t0, per, a, inc, ecc, w;  // days, days, stellar radii, radians, -, radians
};

// An angle in (−2π, 2π] brought into [−π, π] by one turn (within [−π, π] it is kept as it is).
template <class T>
T within_half_turn(const T& x) {
    if (x < -pi) return x + 2.0 * pi;
    if (x > pi) return x - 2.0 * pi;
    return x;
}

// Mean anomaly at mid-transit, in [−π, π]. The half-angle formula gives E0 in (−2π, 2π]: where
// cos(f0/2) < 0 (w in (270°, 360°) and its turns) it lies beyond ±π and is brought back.
template <class T>
T transit_mean_anomaly(const T& ecc, const T& w) {
    using std::atan2;
    using std::cos;
    using std::sin;
    using std::sqrt;
    const T f0 = 0.5 * pi - w;
    const T E0 = 2.0 * atan2(sqrt(1.0 - ecc) * sin(0.5 * f0), sqrt(1.0 + ecc) * cos(0.5 * f0));
    return within_half_turn(E0 - ecc * sin(E0));
}

// From 2⁵¹ turns on, doubles are spaced by half a turn or more: a phase has no meaning left
// (a time in the wrong unit, or infinite), and the orbit's position is NaN, as for a NaN time.
constexpr double phase_limit = 0x1p51;

// x mod 1, in [0, 1); NaN for NaN and for |x| ≥ phase_limit.
inline double mod_one(double x) noexcept {
    if (!(std::fabs(x) < phase_limit)) return std::numeric_limits<double>::quiet_NaN();
    double r = x - static_cast<double>(static_cast<long long>(x));  // truncation: one instruction
    if (r < 0.0) r += 1.0;
    return r >= 1.0 ? 0.0 : r;
}

// x minus its nearest integer, in [−½, ½], exactly: adding and removing 1.5·2⁵² rounds x to
// an integer in the current (nearest) rounding mode, for |x| < 2⁵¹; NaN beyond, as mod_one.
// (sky_orbit::pass_over_times has it in vectors.)
inline double wrapped_phase(double x) noexcept {
    constexpr double shift = 0x1.8p52;
    const double r = x - ((x + shift) - shift);
    return !(std::fabs(x) >= phase_limit) ? r : std::numeric_limits<double>::quiet_NaN();
}

// The phases (t − t0)/per mod 1 (from mid-transit, as kepler_separation computes them) at which
// a body on an eccentric orbit is surely clear of a disk about the star or behind it: those
// strictly between `after` and `before`. None by default.
struct phase_screen {
    double after = 1.0, before = 1.0;

    bool on() const noexcept { return after < before; }
    bool clear_at(double phase) const noexcept { return phase > after && phase < before; }
};

// The screen of the eccentric orbit o (sin_inc the sine of its inclination) for a disk of
// radius `reach`: outside it the body's projected separation exceeds reach, or its line-of-sight
// coordinate lies below −depth. On the sky d ≥ r·|cos(w + f)| and r ≥ a(1 − e), so the body is
// clear where |cos(w + f)| > c = reach/(a(1 − e)) (with a margin in d); the rest is within
// asin c of w + f = π/2, the transit's side, or of 3π/2, where Z ≤ −a(1 − e)·√(1 − c²)·sin(inc).
// The first arc's ends are mapped to mean anomalies exactly and widened by margins far above
// the rounding of the phase, of Kepler's equation and of the position; no screen where the arc
// would hold half the orbit, or nothing is surely behind (inc 0).
inline phase_screen eccentric_screen(const orbit& o, double sin_inc, double reach,
                                     double depth = 0.0) {
    phase_screen s;
    const double e = o.ecc, a = o.a, w = o.w;
    if (!(e > 0.0 && e < 1.0 && sin_inc > 0.0 && a > 0.0 && a < HUGE_VAL && reach >= 0.0 &&
          depth >= 0.0 && std::fabs(w) < 1e6))
        return s;
    const double closest = a * (1.0 - e);
    const double c = (reach * (1.0 + 1e-9) + 1e-9 * a) / closest;
    if (!(c < 1.0)) return s;
    const double behind = closest * std::sqrt((1.0 - c) * (1.0 + c)) * sin_inc;
    if (!(behind > depth * (1.0 + 1e-9) + 1e-9 * a)) return s;
    // w's own rounding (that of π/2 − w and of w + f) scales with |w|
    const double slack = 1e-12 * (1.0 + std::fabs(w));
    const double arc = std::asin(c) * (1.0 + 1e-9) + slack;
    if (!(arc < 0.5 * pi)) return s;
    const auto mean_anomaly = [e](double f) {
        const double E = 2.0 * std::atan2(std::sqrt(1.0 - e) * std::sin(0.5 * f),
                                          std::sqrt(1.0 + e) * std::cos(0.5 * f));
        return E - e * std::sin(E);
    };
    // a difference of mean anomalies in turns, in [0, 1]
    const auto turns = [](double x) {
        x = std::fmod(x, 2.0 * pi);
        if (x < 0.0) x += 2.0 * pi;
        return x / (2.0 * pi);
    };
    const double M0 = transit_mean_anomaly(e, w), f0 = 0.5 * pi - w;
    const double ahead = turns(mean_anomaly(f0 + arc) - M0) * (1.0 + 1e-9) + slack;
    const double back = turns(M0 - mean_anomaly(f0 - arc)) * (1.0 + 1e-9) + slack;
    if (!(ahead + back < 0.5)) return s;
    s.after = ahead;
    s.before = 1.0 - back;
    return s;
}

struct sky_point {
    double d;  // projected separation
    double z;  // line-of-sight coordinate, > 0 in front of the star
};

// What every time of an orbit shares, for a scalar type T: double, or a dual number seeded on
// the elements, which then carries the partials of every position by them.
template <class T>
struct orbit_geometry {
    T t0, a, ecc, w;
    T M0;                // mean anomaly at mid-transit, in [−π, π]
    T per_inverse;       // 1 / period
    T cos_inc, sin_inc;  // of the inclination
    T rise, fall;        // sqrt(1 + e), sqrt(1 − e)
    T sin_w, cos_w;      // of the argument of periastron
    T root;              // sqrt(1 − e²), as (1 − e)(1 + e) (exact 1 − e for e ≥ ½)

    orbit_geometry(const T& t0_, const T& per, const T& a_, const T& inc, const T& ecc_,
                   const T& w_)
        : t0(t0_), a(a_), ecc(ecc_), w(w_), M0(transit_mean_anomaly(ecc_, w_)),
          per_inverse(1.0 / per), cos_inc(cos_of(inc)), sin_inc(sin_of(inc)),
          rise(sqrt_of(1.0 + ecc_)), fall(sqrt_of(1.0 - ecc_)), sin_w(sin_of(w_)),
          cos_w(cos_of(w_)), root(sqrt_of((1.0 - ecc_) * (1.0 + ecc_))) {}

private:
    static T cos_of(const T& x) { using std::cos; return cos(x); }
    static T sin_of(const T& x) { using std::sin; return sin(x); }
    static T sqrt_of(const T& x) { using std::sqrt; return sqrt(x); }
};

// The orbit's phase (t − t0)/per at x, in [0, 1): for doubles mod_one(x); for a dual the whole
// turns taken off its value carry no slope.
inline double phase_of(double x) noexcept { return mod_one(x); }
template <class T>
T phase_of(const T& x) {
    return x - (value_of(x) - mod_one(value_of(x)));
}

// sin E and cos E of the eccentric anomaly at the orbit's phase x = (t − t0)/per (any number
// of turns): the mean anomaly lies in [M0, M0 + 2π) and one turn brings it to [−π, π).
template <class T>
void kepler_sin_cos(const orbit_geometry<T>& g, const T& x, T& sin_E, T& cos_E) {
    T M = g.M0 + 2.0 * pi * phase_of(x);
    if (M >= pi) M = M - 2.0 * pi;
    eccentric_anomaly(M, g.ecc, &sin_E, &cos_E);
}

// r·cos(w + f) and r·sin(w + f): the body in its orbit's plane, measured from the ascending
// node.
template <class T>
struct plane_point {
    T across, along;
};

// The body in its orbit's plane from sin E and cos E alone: r·cos f = a(cos E − e) and
// r·sin f = a·√(1 − e²)·sin E, turned by w. No angle (no atan2, no sine or cosine of w + f)
// and no division, and accurate to rounding in units of a for every e < 1 and every E (near
// periastron on the most eccentric orbits too, where 1 − e·cos E would cancel).
template <class T>
plane_point<T> plane_point_from(const orbit_geometry<T>& g, const T& sin_E, const T& cos_E) {
    const T x = g.a * (cos_E - g.ecc), y = (g.a * g.root) * sin_E;
    return {x * g.cos_w - y * g.sin_w, x * g.sin_w + y * g.cos_w};
}

// r/a = 1 − e·cos E, as (1 − e) + e·(1 − cos E) with 1 − cos E = sin²E/(1 + cos E) where
// cos E > 0: without the cancellation of 1 − e·cos E near periastron as e nears 1.
template <class T>
T radius_over_a(const T& e, const T& sin_E, const T& cos_E) {
    const T versine = value_of(cos_E) > 0.0 ? T(sin_E * sin_E / (1.0 + cos_E)) : T(1.0 - cos_E);
    return (1.0 - e) + e * versine;
}

// The projected separation of a point of the orbit's plane: |(X, Y)| with X = −across and
// Y = −along·cos(inc), squared unnegated (the same numbers), so that a NaN keeps the sign it
// came with whatever a compiler makes of the negations.
template <class T>
T sky_distance(const plane_point<T>& p, const T& cos_inc) {
    using std::sqrt;
    const T Y = p.along * cos_inc;
    return sqrt(p.across * p.across + Y * Y);  // |X|, |Y| <= a(1 + e): no overflow
}

// The sky position at time t on the orbit g, solving Kepler's equation (for every
// eccentricity: sky_orbit has the circular orbit's shortcut): the projected separation, and
// the line-of-sight coordinate's value in z. The one rendering of the orbit's formulas, for
// doubles and for dual numbers.
//
// Every eccentric route takes the position from kepler_sin_cos and plane_point_from (the flux,
// the partials, the planet's light, the light-travel time), so that they agree to the bit.
template <class T>
T kepler_separation(const orbit_geometry<T>& g, double t, double& z) {
    T sin_E, cos_E;
    kepler_sin_cos(g, (t - g.t0) * g.per_inverse, sin_E, cos_E);
    const plane_point<T> p = plane_point_from(g, sin_E, cos_E);
    z = value_of(p.along * g.sin_inc);
    return sky_distance(p, g.cos_inc);
}

// A lambda's call inlined where it is used (in each copy of LD_VECTOR_CLONES, whose
// instruction set it then takes).
#if defined(__GNUC__) || defined(__clang__)
#define LD_INLINE_LAMBDA __attribute__((always_inline))
#else
#define LD_INLINE_LAMBDA
#endif

// The orbit with what every time shares computed once, and the circular orbit's shortcuts: its
// angle from mid-transit, the closed-form partials, and loops over many times in vectors.
struct sky_orbit : orbit_geometry<double> {
    orbit o;
    double clear_from = pi;   // see surely_clear
    phase_screen eccentric_clear;  // on an eccentric orbit, see clear_of

    explicit sky_orbit(const orbit& o_)
        : orbit_geometry<double>(o_.t0, o_.per, o_.a, o_.inc, o_.ecc, o_.w), o(o_) {}

    // The orbital angle from mid-transit at time t on a circular orbit, in [−π, π]: the phase
    // is reduced before it is scaled, so long time spans keep their precision.
    double angle_from_transit(double t) const noexcept {
        return 2.0 * pi * wrapped_phase((t - o.t0) * per_inverse);
    }

    // Whether, on a circular orbit, the body at orbital angle φ from mid-transit is surely
    // clear of a disk of radius `reach` about the star's centre or behind the star: there
    // d ≥ a·|sin φ| and Z = a·cos φ·sin(inc). The bound `clear_from` (set by clear_of) carries
    // a margin far above the rounding of φ.
    bool surely_clear_at(double phi) const noexcept { return std::fabs(phi) > clear_from; }

    void clear_of(double reach) {
        clear_from = pi;  // never
        if (o.ecc == 0.0 && sin_inc > 0.0 && reach < o.a)
            clear_from = std::asin(reach / o.a) * (1.0 + 1e-9) + 1e-12;
        eccentric_clear = eccentric_screen(o, sin_inc, reach);
    }

    // Whether, on an eccentric orbit, the body at time t is surely clear of the disk of clear_of
    // or behind the star: by its phase alone, the one kepler_separation computes.
    bool surely_clear_at_time(double t) const noexcept {
        return eccentric_clear.clear_at(mod_one((t - t0) * per_inverse));
    }

    // The angle from mid-transit in radians beyond which this orbit clears every time: for the
    // epochs' screen (π: none).
    double cleared_beyond() const noexcept {
        if (o.ecc == 0.0) return clear_from;
        if (!eccentric_clear.on()) return pi;
        return 2.0 * pi * std::max(eccentric_clear.after, 1.0 - eccentric_clear.before);
    }

    // A circular orbit at angle φ from mid-transit: X = a·sin φ, Y = −a·cos φ·cos(inc),
    // Z = a·cos φ·sin(inc).
    sky_point circular_at(double phi) const noexcept {
        double s, c;
        sin_cos(phi, s, c);
        return circular_from(s, c);
    }

    // A circular orbit at time t, angle φ from mid-transit: the separation, and its partials
    // g[0 … 5] by t0, per, a, inc, ecc, w (angles in radians), the derivatives at e = 0 of
    // the eccentric orbit's formulas: to first order in e the mean anomaly at mid-transit moves
    // by −2e·cos w, the true anomaly by 2e·sin M, the radius by −a·e·cos M (M = π/2 − w + φ),
    // and w, fixed by mid-transit at t0, drops out. At d = 0 the partials are taken as 0.
    sky_point circular_with_partials(double t, double phi, double* g) const noexcept {
        double s, c;
        sin_cos(phi, s, c);
        return circular_partials_from(t, s, c, g);
    }

    // The same from the sine and cosine of φ.
    sky_point circular_partials_from(double t, double s, double c, double* g) const noexcept {
        const sky_point p = circular_from(s, c);
        circular_partials(t, s, c, p.d, inverse_of(p.d), g);
        return p;
    }

    // 1/d, and 0 at d = 0.
    static double inverse_of(double d) noexcept { return d > 0.0 ? 1.0 / d : 0.0; }

    // The partials g[0], g[step], … g[5·step] from the sine and cosine of φ, the separation d
    // and inverse_of(d).
    void circular_partials(double t, double s, double c, double d, double inverse_d, double* g,
                           std::ptrdiff_t step = 1) const noexcept {
        const double a = o.a;
        const double by_angle = (a * a) * (s * c) * (sin_inc * sin_inc) * inverse_d;
        const double by_radius = d / a;
        const double sin_M = c * cos_w + s * sin_w;  // sin(π/2 − w + φ)
        const double cos_M = sin_w * c - cos_w * s;  // cos(π/2 − w + φ)
        g[0] = by_angle * (-2.0 * pi * per_inverse);
        g[step] = by_angle * (-2.0 * pi * ((t - o.t0) * per_inverse) * per_inverse);
        g[2 * step] = by_radius;
        g[3 * step] = -(a * a) * (c * c) * (cos_inc * sin_inc) * inverse_d;
        g[4 * step] = by_radius * (-a * cos_M) + by_angle * (2.0 * (sin_M - cos_w));
        g[5 * step] = 0.0;
    }

    // In front of the star, or a NaN time's point (kept, so that its flux is NaN).
    static bool in_front(const sky_point& p) noexcept { return !(p.z <= 0.0); }

    // As touching(), on a circular orbit, with the separations' partials g[6j … 6j + 5].
    int touching_with_partials(const double* t, int n, double* d, double* g, int* index) const {
        const sky_orbit self = *this;  // in locals, which the writes to d cannot alias
        return self.touching_with_partials_here(t, n, d, g, 6, 1, index);
    }

    // The same with the partials in rows: by element e of point j at g[e·stride + j], where a
    // caller multiplies them by the flux's partial a row at a time.
    int touching_with_partials_rows(const double* t, int n, double* d, double* g,
                                    std::ptrdiff_t stride, int* index) const {
        const sky_orbit self = *this;
        return self.touching_with_partials_here(t, n, d, g, 1, stride, index);
    }

    // Of n times, those where the body is in front of the star and not surely clear of the
    // disk of radius `reach` (set by clear_of): their separations d[j] and places index[j],
    // j < the count returned; NaN times among them. d may be t (it is written no faster than
    // t is read). Elsewhere the flux of any occulter within reach is exactly 1.
    int touching(const double* t, int n, double* d, int* index) const {
        const sky_orbit self = *this;  // in locals, so that the loops below vectorise
        return self.touching_here(t, n, d, index);
    }

    // On a circular orbit, of n times those whose angle from mid-transit is not surely clear
    // (NaN times among them): their angles phi[j] and places index[j], j < the count returned,
    // with no position computed; phi may be t. With clear_from ≤ π/4 they are the places
    // touching() keeps.
    int not_surely_clear_places(const double* t, int n, double* phi, int* index) const {
        const sky_orbit self = *this;
        return self.not_surely_clear_places_here(t, n, phi, index);
    }

    // As touching() on a circular orbit with clear_from ≤ π/4 (every angle not surely clear
    // within ±π/4, in front): the separations d[j] as touching() computes them, and the sine
    // and cosine of each one's angle in s[j], c[j], for partials_times.
    int touching_keeping_sines(const double* t, int n, double* d, double* s, double* c,
                               int* index) const {
        const sky_orbit self = *this;
        return self.touching_keeping_sines_here(t, n, d, s, c, index);
    }

    // On a circular orbit, of m points at times t[j] with the sines, cosines and separations
    // that touching_keeping_sines gave: the separations' partials by t0, per, a, inc, ecc, w,
    // each times scale[j], into rows[e][j] (as circular_partials computes them, then the
    // product, so that the bits are those of the rows of touching_with_partials_rows times
    // scale).
    void partials_times(const double* t, const double* s, const double* c, const double* d,
                        const double* scale, int m, double* const (&rows)[6]) const {
        const sky_orbit self = *this;
        self.partials_times_here(t, s, c, d, scale, m, rows);
    }

    sky_point circular_from(double s, double c) const noexcept {
        return {separation_from(o.a, cos_inc, s, c), (o.a * c) * sin_inc};
    }

    // The circular orbit's separation from the sine and cosine of φ, a and cos(inc).
    static double separation_from(double a, double cos_i, double s, double c) noexcept {
        const double X = a * s;
        const double Y = -(a * c) * cos_i;
        return std::sqrt(X * X + Y * Y);
    }

    sky_point at(double t) const {
        if (o.ecc == 0.0) return circular_at(angle_from_transit(t));
        sky_point p;
        p.d = kepler_separation<double>(*this, t, p.z);
        return p;
    }

private:
    typedef f64x4 quad;
    typedef i64x4 quad_mask;

    // The one pass over the times of the circular orbit's loops: of t[0 … n), those whose angle
    // from mid-transit (angle_from_transit, NaN kept) is not surely clear, their angles moved to
    // phi's front and their places to index's; how many. The times go by pieces; after each,
    // kept(first, m) gets the piece's new angles phi[first … first + m), while they are in
    // cache, and returns how many of them it keeps (moved to the front of that range: so
    // phi[first …] and index[first …] go on from there). phi may be t: it is written no faster
    // than t is read.
    //
    // A block of sixteen times as four vectors, lane by lane angle_from_transit's operations,
    // then the test, whose lanes are reduced once a block: a block all kept is stored as it
    // is, one all clear skipped, and only a mixed one (at a transit's edges, or a NaN time
    // among clear ones) is split lane by lane. The plain loop would stay scalar: the compiler
    // keeps wrapped_phase's comparison, which may raise an IEEE exception, out of a vector
    // select.
    template <class Kept>
    [[gnu::always_inline]] int pass_over_times(const double* t, int n, double* phi, int* index,
                                               Kept&& kept) const {
        constexpr int quads = 4, block = 4 * quads;
        constexpr int piece = 256;  // a multiple of the block
        const double t0 = o.t0, scale = per_inverse, shift = 0x1.8p52, big = phase_limit,
                     turn = 2.0 * pi, above = clear_from, below = -clear_from;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        int count = 0;
        for (int i = 0; i < n;) {
            const int end = i + std::min(n - i, piece), first = count;
            for (; i + block <= end; i += block) {
                quad angle[quads];
                quad_mask clear[quads];
                for (int q = 0; q < quads; ++q) {
                    quad x;
                    std::memcpy(&x, t + i + 4 * q, sizeof x);
                    x = (x - t0) * scale;
                    const quad r = x - ((x + shift) - shift);
                    const quad meaningless = {nan, nan, nan, nan};
                    angle[q] = turn * LD_SELECT((x >= big) | (x <= -big), meaningless, r);
                    clear[q] = (angle[q] > above) | (angle[q] < below);  // surely_clear_at
                }
                quad_mask some = clear[0], every = clear[0];  // lane by lane, over the quads
                for (int q = 1; q < quads; ++q) {
                    some |= clear[q];
                    every &= clear[q];
                }
                if ((some[0] | some[1] | some[2] | some[3]) == 0) {
                    std::memcpy(phi + count, angle, sizeof angle);
                    for (int k = 0; k < block; ++k) index[count + k] = i + k;
                    count += block;
                } else if ((every[0] & every[1] & every[2] & every[3]) == 0) {
                    // stored at every lane, counted where kept: no branch a lane
                    for (int k = 0; k < block; ++k) {
                        phi[count] = angle[k / 4][k % 4];
                        index[count] = i + k;
                        count += clear[k / 4][k % 4] == 0;
                    }
                }
            }
            for (; i < end; ++i) {  // the last times, fewer than a block
                const double angle = turn * wrapped_phase((t[i] - t0) * scale);
                if (std::fabs(angle) > above) continue;
                phi[count] = angle;
                index[count++] = i;
            }
            if (count > first) count = first + kept(first, count - first);
        }
        return count;
    }

    // inverse_of(d[j]) into v[j] for j < n, four at a time in vectors (the select of the
    // plain loop would keep it scalar, as in pass_over_times).
    [[gnu::always_inline]] static void inverses_of(const double* d, int n, double* v) noexcept {
        int j = 0;
        for (; j + 4 <= n; j += 4) {
            quad x;
            std::memcpy(&x, d + j, sizeof x);
            const quad zero = {0.0, 0.0, 0.0, 0.0};
            const quad inverse = LD_SELECT(x > 0.0, 1.0 / x, zero);  // 1/0 computed, not kept
            std::memcpy(v + j, &inverse, sizeof inverse);
        }
        for (; j < n; ++j) v[j] = inverse_of(d[j]);
    }

    // The separations of the angles phi[j], j < m, in place (phi within ±π/4, where the series
    // alone serves), and with s and c their sines and cosines in s[j], c[j]: a loop that
    // vectorises, the square roots side by side, its constants in locals, which the writes
    // cannot alias.
    template <bool sines = true>
    [[gnu::always_inline]] void separations_by_series(double* phi, int m, double* s = nullptr,
                                                      double* c = nullptr) const noexcept {
        const double a = o.a, cos_i = cos_inc;
        for (int j = 0; j < m; ++j) {
            double sj, cj;
            sin_cos_series(phi[j], sj, cj);
            if constexpr (sines) {
                s[j] = sj;
                c[j] = cj;
            }
            phi[j] = separation_from(a, cos_i, sj, cj);
        }
    }

    // Point j's partial by element e at g[j·point_step + e·element_step].
    LD_VECTOR_CLONES
    int touching_with_partials_here(const double* t, int n, double* d, double* g,
                                    std::ptrdiff_t point_step, std::ptrdiff_t element_step,
                                    int* index) const {
        if (clear_from <= 0.25 * pi) {  // within ±π/4 and in front: no branches
            // By pieces: the sines, cosines and separations in a loop that vectorises, then
            // the partials, into rows of locals that no write can alias (a loop that vectorises
            // too), then to their places.
            return pass_over_times(t, n, d, index, [&](int from, int kept) LD_INLINE_LAMBDA {
                constexpr int piece = 64;
                double sv[piece], cv[piece], iv[piece], tv[piece], gv[6 * piece];
                for (int first = from; first < from + kept; first += piece) {
                    const int m = std::min(piece, from + kept - first);
                    double* const dv = d + first;
                    separations_by_series(dv, m, sv, cv);
                    inverses_of(dv, m, iv);
                    for (int j = 0; j < m; ++j) tv[j] = t[index[first + j]];
                    for (int j = 0; j < m; ++j)
                        circular_partials(tv[j], sv[j], cv[j], dv[j], iv[j], gv + j, piece);
                    for (int e = 0; e < 6; ++e) {
                        double* const to = g + point_step * first + element_step * e;
                        if (point_step == 1)
                            std::memcpy(to, gv + e * piece, m * sizeof(double));
                        else
                            for (int j = 0; j < m; ++j) to[point_step * j] = gv[e * piece + j];
                    }
                }
                return kept;
            });
        }
        return pass_over_times(t, n, d, index, [&](int from, int kept) LD_INLINE_LAMBDA {
            int front = from;
            for (int j = from; j < from + kept; ++j) {
                const double phi = d[j];
                double s, c;
                sin_cos(phi, s, c);
                const sky_point p = circular_from(s, c);
                circular_partials(t[index[j]], s, c, p.d, inverse_of(p.d),
                                  g + point_step * front, element_step);
                if (!in_front(p)) continue;
                d[front] = p.d;
                index[front++] = index[j];
            }
            return front - from;
        });
    }

    LD_VECTOR_CLONES
    int not_surely_clear_places_here(const double* t, int n, double* phi, int* index) const {
        return pass_over_times(t, n, phi, index,
                               [](int, int kept) LD_INLINE_LAMBDA { return kept; });
    }

    LD_VECTOR_CLONES
    int touching_keeping_sines_here(const double* t, int n, double* d, double* s, double* c,
                                    int* index) const {
        return pass_over_times(t, n, d, index, [&](int from, int kept) LD_INLINE_LAMBDA {
            separations_by_series(d + from, kept, s + from, c + from);
            return kept;
        });
    }

    LD_VECTOR_CLONES
    void partials_times_here(const double* t, const double* s, const double* c, const double* d,
                             const double* scale, int m, double* const (&rows)[6]) const {
        constexpr int piece = 64;
        double iv[piece], gv[6 * piece];
        for (int first = 0; first < m; first += piece) {
            const int size = std::min(piece, m - first);
            inverses_of(d + first, size, iv);
            for (int j = 0; j < size; ++j)
                circular_partials(t[first + j], s[first + j], c[first + j], d[first + j], iv[j],
                                  gv + j, piece);
            // 0.0 + x: a zero partial is +0, as in a sum
            for (int e = 0; e < 6; ++e) {
                double* const to = rows[e] + first;
                const double* const g = gv + e * piece;
                for (int j = 0; j < size; ++j) to[j] = 0.0 + scale[first + j] * g[j];
            }
        }
    }

    LD_VECTOR_CLONES
    int touching_here(const double* t, int n, double* d, int* index) const {
        if (o.ecc == 0.0) {
            if (clear_from <= 0.25 * pi) {
                // Every angle not surely clear is within ±π/4, where the body is in front
                // (sin(inc) > 0 here): their separations by the series alone, a loop without
                // branches.
                return pass_over_times(t, n, d, index, [&](int from, int kept) LD_INLINE_LAMBDA {
                    separations_by_series<false>(d + from, kept);
                    return kept;
                });
            }
            return pass_over_times(t, n, d, index, [&](int from, int kept) LD_INLINE_LAMBDA {
                int front = from;
                for (int j = from; j < from + kept; ++j) {
                    const sky_point p = circular_at(d[j]);
                    if (!in_front(p)) continue;
                    d[front] = p.d;
                    index[front++] = index[j];
                }
                return front - from;
            });
        }
        int count = 0;
        for (int i = 0; i < n; ++i) {
            if (surely_clear_at_time(t[i])) continue;
            const sky_point p = at(t[i]);
            if (in_front(p)) {
                d[count] = p.d;
                index[count++] = i;
            }
        }
        return count;
    }
};

// The separation's partials on an eccentric orbit in closed form, from Kepler's equation solved
// in doubles: dE = (dM + sin E·de)/(1 − e·cos E) by implicit differentiation, then the chain
// rule through the radius, the true anomaly and the sky position. The one number every time
// shares that takes more than that, the mean anomaly at mid-transit, has its partials by e and
// w from its template in dual numbers, once an orbit.
struct kepler_partials {
    double M0_by_ecc = 0.0, M0_by_w = 0.0;
    double root = 1.0;  // sqrt(1 − e²)

    explicit kepler_partials(const orbit& o)
        : root(std::sqrt((1.0 - o.ecc) * (1.0 + o.ecc))) {
        using number = dual<2>;
        const number M0 =
            transit_mean_anomaly(number::variable(o.ecc, 0), number::variable(o.w, 1));
        M0_by_ecc = M0.g[0];
        M0_by_w = M0.g[1];
    }

    // The sky position at time t on the orbit of `sky` (its values as kepler_separation in
    // doubles computes them), and the separation's partials g[0], g[step], … g[5·step] by t0,
    // per, a, inc, ecc, w (angles in radians); at d = 0 they are taken as 0.
    sky_point at(const orbit_geometry<double>& sky, double t, double* g,
                 std::ptrdiff_t step) const noexcept {
        const double x = (t - sky.t0) * sky.per_inverse;
        const double e = sky.ecc, a = sky.a;
        double sin_E, cos_E;
        kepler_sin_cos(sky, x, sin_E, cos_E);
        const plane_point<double> in_plane = plane_point_from(sky, sin_E, cos_E);
        const double q = radius_over_a(e, sin_E, cos_E);  // r / a
        const double r = a * q;
        sky_point p;
        p.z = in_plane.along * sky.sin_inc;
        p.d = sky_distance(in_plane, sky.cos_inc);
        // d·dd = (d²/r)·dr − r²·sin·cos(angle)·sin²(inc)·d(angle) − r²·sin²(angle)·sin·cos(inc)·d(inc)
        const double inverse_d = p.d > 0.0 ? 1.0 / p.d : 0.0;
        const double by_radius = p.d / r;
        const double by_angle = (in_plane.along * in_plane.across) *
                                (sky.sin_inc * sky.sin_inc) * inverse_d;
        const double by_inc =
            (in_plane.along * in_plane.along) * (sky.sin_inc * sky.cos_inc) * inverse_d;
        const double inverse_q = 1.0 / q;
        const double angle_by_E = root * inverse_q;  // df/dE at fixed e
        const double radius_by_E = a * e * sin_E;
        // by a change of M alone (t0, per, and through M0 ecc and w)
        const auto through_M = [&](double dM) {
            const double dE = dM * inverse_q;
            return by_radius * (radius_by_E * dE) - by_angle * (angle_by_E * dE);
        };
        g[0] = through_M(-2.0 * pi * sky.per_inverse);
        g[step] = through_M(-2.0 * pi * x * sky.per_inverse);
        g[2 * step] = by_radius * q;
        g[3 * step] = -by_inc;
        // ecc: in M0, in Kepler's equation (dE = sin E·de/q), in r (−a·cos E) and in the
        // true anomaly at fixed E (df = sin E/(q·sqrt(1 − e²))·de)
        const double dE = (M0_by_ecc + sin_E) * inverse_q;
        g[4 * step] = by_radius * (radius_by_E * dE - a * cos_E) -
                      by_angle * (angle_by_E * dE + sin_E * inverse_q / root);
        g[5 * step] = through_M(M0_by_w) - by_angle;
        return p;
    }
};

// The separation at time t as a function of the elements (t0, per, a, inc, ecc, w), for a
// scalar type T that carries their derivatives (a dual number seeded on them), and the
// line-of-sight coordinate's value. A caller with many times makes the orbit_geometry once.
template <class T>
T separation_of(double t, const T& t0, const T& per, const T& a, const T& inc, const T& ecc,
                const T& w, double& z) {
    return kepler_separation(orbit_geometry<T>(t0, per, a, inc, ecc, w), t, z);
}

}  // namespace ld
