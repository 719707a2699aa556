// An exposure's mean flux integrated to a tolerance. The flux is smooth in time except at the
// contacts, where the separation crosses 1 + rprs or |1 − rprs| and the flux has an algebraic
// kink: each exposure is split there (a circular orbit's contacts in closed form, any other's
// from its squared separation and its rate, by bracketing and safeguarded Newton steps; also
// where an orbit on the disk turns behind the star), each piece is mapped so that its
// nodes crowd quadratically towards a contact at its ends (which makes the kink's s^(3/2)
// smooth), and integrated by adaptive Gauss–Kronrod (7 and 15 points), bisecting the interval of
// largest estimated error until the estimate of the mean's error is within its share of
// max_err. The curve computes the flux at the nodes to the other share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <vector>

#include "../kepler_orbit.hpp"
#include "../sin_cos.hpp"
#include "transit_model.hpp"
#include "transit_times.hpp"

namespace ld {

// Kronrod rules on [−1, 1] and the Gauss rules their odd nodes carry: node[0 … half] in
// descending order down to 0 (the others are their negatives), node[1], node[3], … the Gauss
// rule's.
struct kronrod_7 {
    static constexpr int points = 7, half = 3;
    static constexpr double node[4] = {
        0.960491268708020283423507092629080, 0.774596669241483377035853079956480,
        0.434243749346802558002071502844628, 0.0};
    static constexpr double weight[4] = {
        0.104656226026467265193823857192073, 0.268488089868333440728569280666710,
        0.401397414775962222905051818618432, 0.450916538658474142345110087045571};
    static constexpr double gauss_weight[2] = {0.555555555555555555555555555555556,
                                               0.888888888888888888888888888888889};
};
struct kronrod_15 {
    static constexpr int points = 15, half = 7;
    static constexpr double node[8] = {
        0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
        0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
        0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
        0.207784955007898467600689403773245, 0.0};
    static constexpr double weight[8] = {
        0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
        0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
        0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
        0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
    static constexpr double gauss_weight[4] = {
        0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
        0.381830050505118944950369775488975, 0.417959183673469387755102040816327};
};

// The three-point Gauss rule as the Kronrod extension of the midpoint rule, whose estimate
// of the error is the midpoint's: for integrands smooth across the whole exposure.
struct kronrod_3 {
    static constexpr int points = 3, half = 1;
    static constexpr double node[2] = {0.774596669241483377035853079956480, 0.0};
    static constexpr double weight[2] = {0.555555555555555555555555555555556,
                                         0.888888888888888888888888888888889};
    static constexpr double gauss_weight[1] = {2.0};
};

// A Kronrod rule's nodes on [−1, 1] in ascending order, with the Kronrod weights and the Gauss
// rule's (0 at the nodes the Gauss rule lacks).
struct nodes_and_weights {
    int points = 0;
    double x[15] = {}, kronrod[15] = {}, gauss[15] = {};

    template <class Rule>
    static nodes_and_weights of() {
        nodes_and_weights r;
        r.points = Rule::points;
        for (int j = 0; j < Rule::points; ++j) {
            const int node = j < Rule::half ? j : Rule::points - 1 - j;
            r.x[j] = j < Rule::half ? -Rule::node[node] : Rule::node[node];
            r.kronrod[j] = Rule::weight[node];
            r.gauss[j] = node % 2 == 1 ? Rule::gauss_weight[node / 2] : 0.0;
        }
        return r;
    }
};

// Of an exposure's integral: the curve's share of max_err (the rest is the quadrature's), the
// Kronrod rules an exposure is taken to need when the method is chosen by the call's size, and
// the most intervals an exposure is split into (beyond, the estimate stands as it is).
constexpr double exposure_curve_share = 0.75;
constexpr int exposure_nominal_rules = 1;
constexpr int exposure_intervals_most = 256;
// Exposures whose first estimates are computed in one batch of nodes.
constexpr int exposure_group = 32;

// The whole-exposure skip of exposures surely clear of the star, on unless the environment
// has POWER2LD_UNSCREENED_EXPOSURES (the tests' way to compare with the unscreened route,
// which must give the same bits). Read once a call.
inline bool exposures_screened() {
    return std::getenv("POWER2LD_UNSCREENED_EXPOSURES") == nullptr;
}

// sin E and cos E of the eccentric anomaly at mean anomaly M in [−π, π), e in (0, 1), for the
// integrand's nodes and the contacts' search: the instants' solution (eccentric_anomaly) to
// rounding, not bit for bit, at a fraction of its cost. Newton's method from
// E = |M| + e·sin|M|/(1 − e·cos|M|), which M alone fixes, safeguarded on the bracket
// [|M|, min(|M| + e, π)]; its last step, below 1e-9, carried to sin E and cos E to first
// order (their error and Newton's own far below rounding).
inline void eccentric_sin_cos(double M, double e, double& sin_E, double& cos_E) {
    const bool negative = M < 0.0;
    const double m = negative ? -M : M;
    double lo = m, hi = std::min(m + e, pi);
    double E = m + e * std::sin(m) / (1.0 - e * std::cos(m));
    if (!(E >= lo && E <= hi)) E = hi;
    sin_E = std::sin(E);
    cos_E = std::cos(E);
    for (int iteration = 0; iteration < kepler_iterations; ++iteration) {
        const double g = E - e * sin_E - m;
        if (g < 0.0) lo = E;
        if (g > 0.0) hi = E;
        const double step = g / (1.0 - e * cos_E);
        const double newton = E - step;
        if (std::fabs(step) < 1e-9 && newton >= lo && newton <= hi) {
            const double s0 = sin_E;
            sin_E = sin_E - step * cos_E;
            cos_E = cos_E + step * s0;
            break;
        }
        E = newton >= lo && newton <= hi ? newton : 0.5 * (lo + hi);
        sin_E = std::sin(E);
        cos_E = std::cos(E);
    }
    if (negative) sin_E = -sin_E;
}

// The mean anomaly at time t, in [−π, π), as kepler_separation takes it (NaN where the phase
// has no meaning).
inline double mean_anomaly_at(const sky_orbit& s, double t) {
    double M = s.M0 + 2.0 * pi * phase_of((t - s.t0) * s.per_inverse);
    if (M >= pi) M -= 2.0 * pi;
    return M;
}

// The sky position at time t on an eccentric orbit from sin E and cos E alone, by the
// instants' plane_point_from.
inline sky_point eccentric_node_at(const sky_orbit& s, double t) {
    const double M = mean_anomaly_at(s, t);
    if (std::isnan(M)) return {M, M};
    double sin_E, cos_E;
    eccentric_sin_cos(M, s.o.ecc, sin_E, cos_E);
    const plane_point<double> p = plane_point_from(s, sin_E, cos_E);
    const double X = -p.across, Y = -p.along * s.cos_inc;
    return {std::sqrt(X * X + Y * Y), p.along * s.sin_inc};
}

// Of n times on an eccentric orbit, those in front of the star and not surely clear of it
// (as sky_orbit::touching keeps them, NaN times among them), by eccentric_node_at: their
// separations d[j] and places index[j], j < the count returned.
inline int eccentric_nodes_touching(const sky_orbit& s, const double* t, int n, double* d,
                                    int* index) {
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (s.surely_clear_at_time(t[i])) continue;
        const sky_point p = eccentric_node_at(s, t[i]);
        if (!sky_orbit::in_front(p)) continue;
        d[count] = p.d;
        index[count++] = i;
    }
    return count;
}

// The squared separation q, its rate (per day) and the line-of-sight coordinate at a time: the
// orbit's formulas (on an eccentric orbit eccentric_node_at's) with the time derivative by
// hand. The square, not the
// separation, so that the rate is finite where the separation is 0.
struct sky_motion {
    double q, rate, z;
};

inline sky_motion motion_at(const sky_orbit& s, double t) {
    const orbit& o = s.o;
    const double mean_motion = 2.0 * pi * s.per_inverse;
    if (o.ecc == 0.0) {
        double sn, cs;
        sin_cos(s.angle_from_transit(t), sn, cs);
        const double X = o.a * sn, Y = -(o.a * cs) * s.cos_inc;
        return {X * X + Y * Y, 2.0 * (o.a * o.a) * mean_motion * (sn * cs) * (s.sin_inc * s.sin_inc),
                (o.a * cs) * s.sin_inc};
    }
    // the eccentric orbit by eccentric_node_at's formulas, with their rates
    const double e = o.ecc;
    const double M = mean_anomaly_at(s, t);
    if (std::isnan(M)) return {M, M, M};
    double sin_E, cos_E;
    eccentric_sin_cos(M, e, sin_E, cos_E);
    const double E_rate = mean_motion / (1.0 - e * cos_E);
    const double x_rate = -o.a * sin_E * E_rate, y_rate = (o.a * s.root) * cos_E * E_rate;
    const plane_point<double> p = plane_point_from(s, sin_E, cos_E);
    const double along = p.along;  // r·sin(w + f)
    const double along_rate = x_rate * s.sin_w + y_rate * s.cos_w;
    const double X = -p.across, Y = -along * s.cos_inc;
    const double X_rate = -(x_rate * s.cos_w - y_rate * s.sin_w), Y_rate = -along_rate * s.cos_inc;
    return {X * X + Y * Y, 2.0 * (X * X_rate + Y * Y_rate), along * s.sin_inc};
}

// A root of q(t) − level² in [u, v], where it changes sign: Newton's steps on the bracket,
// bisection where a step leaves it.
inline double contact_in(const sky_orbit& s, double u, double v, double qu, double qv,
                         double level) {
    const double target = level * level;
    const bool rising = qu < target;  // q − target < 0 at u
    double lo = u, hi = v;
    // From the chord's root; Newton's steps converge quadratically, so that stopping once
    // a step is below a billionth of the stretch leaves the root within rounding.
    double t = u + (v - u) * ((target - qu) / (qv - qu));
    if (!(t > u && t < v)) t = 0.5 * (u + v);
    const double resolution = std::max(1e-9 * (v - u), 4.0 * std::numeric_limits<double>::epsilon() *
                              std::max(std::fabs(u), std::fabs(v)));
    for (int iteration = 0; iteration < 100; ++iteration) {
        const sky_motion m = motion_at(s, t);
        const double g = m.q - target;
        if (g == 0.0) return t;
        if ((g < 0.0) == rising) lo = t; else hi = t;
        const double newton = t - g / m.rate;
        const double next = newton > lo && newton < hi ? newton : 0.5 * (lo + hi);
        if (std::fabs(next - t) <= resolution || hi - lo <= resolution) return next;
        t = next;
    }
    return t;
}

// A root of q's rate in [u, v], where it changes sign: regula falsi, Illinois' variant.
inline double stationary_in(const sky_orbit& s, double u, double v, double ru, double rv) {
    // The stationary point only splits the stretches the contacts are bracketed on.
    const double resolution = std::max(1e-9 * (v - u), 4.0 * std::numeric_limits<double>::epsilon() *
                              std::max(std::fabs(u), std::fabs(v)));
    int side = 0;
    double t = 0.5 * (u + v);
    for (int iteration = 0; iteration < 100; ++iteration) {
        double next = (u * rv - v * ru) / (rv - ru);
        if (!(next > u && next < v)) next = 0.5 * (u + v);
        const double moved = std::fabs(next - t);
        t = next;
        const double r = motion_at(s, t).rate;
        if (r == 0.0) return t;
        if ((r < 0.0) == (rv < 0.0)) {
            v = t;
            rv = r;
            if (side == -1) ru *= 0.5;
            side = -1;
        } else {
            u = t;
            ru = r;
            if (side == 1) rv *= 0.5;
            side = 1;
        }
        if (moved <= resolution || v - u <= resolution) break;
    }
    return t;
}

// Where z changes sign in [u, v] (its sign at u that of zu): bisection.
inline double turn_in(const sky_orbit& s, double u, double v, double zu) {
    const bool front = zu > 0.0;
    for (int iteration = 0; iteration < 200 && v - u > 4.0 * std::numeric_limits<double>::epsilon() *
                                                     std::max(std::fabs(u), std::fabs(v));
         ++iteration) {
        const double middle = 0.5 * (u + v);
        if ((motion_at(s, middle).z > 0.0) == front) u = middle; else v = middle;
    }
    return 0.5 * (u + v);
}

// The cuts of [lo, hi] on any orbit: its ends, the places where the squared separation crosses
// a level² (levels[0 … level_count)), bracketed on the stretches where it is monotone (windows
// of at most `window`), and where the orbit turns behind the star or out from behind it, the
// cut ascending with contact[j] whether cut[j] is a crossing; false for a time where the orbit
// has no position (NaN).
inline bool cuts_by_roots(const sky_orbit& s, double lo, double hi, double window,
                          const double* levels, int level_count, std::vector<double>& cut,
                          std::vector<char>& contact) {
    cut.clear();
    contact.clear();
    cut.push_back(lo);
    contact.push_back(false);
    const double span = hi - lo;
    const int windows = static_cast<int>(std::min(4096.0, std::ceil(span / window)));
    sky_motion left = motion_at(s, lo);
    if (std::isnan(left.q)) return false;
    for (int k = 0; k < windows; ++k) {
        const double u = k == 0 ? lo : lo + span * k / windows;
        const double v = k + 1 == windows ? hi : lo + span * (k + 1) / windows;
        const sky_motion right = motion_at(s, v);
        if (std::isnan(right.q)) return false;
        // Up to two monotone stretches: split at the stationary point.
        double ends[3] = {u, v, v};
        sky_motion at[3] = {left, right, right};
        int stretches = 1;
        if ((left.rate < 0.0 && right.rate > 0.0) || (left.rate > 0.0 && right.rate < 0.0)) {
            ends[1] = stationary_in(s, u, v, left.rate, right.rate);
            at[1] = motion_at(s, ends[1]);
            stretches = 2;
        }
        for (int j = 0; j < stretches; ++j) {
            // Each level crossed at most once on a monotone stretch; in time order.
            double found[2];
            int count = 0;
            for (int l = 0; l < level_count; ++l) {
                const double target = levels[l] * levels[l];
                if ((at[j].q < target) != (at[j + 1].q < target))
                    found[count++] =
                        contact_in(s, ends[j], ends[j + 1], at[j].q, at[j + 1].q, levels[l]);
            }
            if (count == 2 && found[1] < found[0]) std::swap(found[0], found[1]);
            for (int c = 0; c < count; ++c) {
                if (!(found[c] > cut.back() && found[c] < hi)) continue;
                cut.push_back(found[c]);
                contact.push_back(true);
            }
        }
        // An orbit that reaches the disk where it turns behind the star (a(1 − e) below
        // 1 + rprs): the flux jumps there, another place to split.
        if ((left.z > 0.0) != (right.z > 0.0)) {
            cut.push_back(turn_in(s, u, v, left.z));
            contact.push_back(false);
        }
        left = right;
    }
    cut.push_back(hi);
    contact.push_back(false);
    // ascending with the flags (an insertion sort: a few places, nearly in order)
    for (std::size_t j = 1; j < cut.size(); ++j) {
        for (std::size_t k = j; k > 0 && cut[k] < cut[k - 1]; --k) {
            std::swap(cut[k], cut[k - 1]);
            std::swap(contact[k], contact[k - 1]);
        }
    }
    return true;
}

// On an eccentric orbit, whether the body stays surely clear of the star's reach (or behind
// it) over [lo, hi]: the phases kepler_separation computes at both ends lie in one turn and
// inside the screen of clear_of. Each rounded step from a time to its phase, (t − t0)·(1/per)
// and the turn taken off, is monotone within a turn, so every time between (every node, every
// piece's middle) has its phase between theirs; the screen keeps clear of the wrap at 0.
inline bool eccentric_clear_over(const sky_orbit& s, double lo, double hi) {
    const phase_screen& screen = s.eccentric_clear;
    if (!screen.on()) return false;
    const double x = (lo - s.t0) * s.per_inverse, y = (hi - s.t0) * s.per_inverse;
    // NaN and times beyond phase_limit fail here
    if (!(std::fabs(x) < phase_limit && std::fabs(y) < phase_limit)) return false;
    if (std::floor(x) != std::floor(y)) return false;  // across a transit, or over a period
    return screen.clear_at(mod_one(x)) && screen.clear_at(mod_one(y));
}

// Whether the body stays surely clear of the star's reach (or behind it) over [lo, hi]: on a
// circular orbit its orbital angle never within ±clear_from of mid-transit; on an eccentric
// one by eccentric_clear_over.
inline bool surely_clear_over(const sky_orbit& s, double lo, double hi) {
    if (s.o.ecc != 0.0) return eccentric_clear_over(s, lo, hi);
    if (!(s.clear_from < pi)) return false;
    const double start = s.angle_from_transit(lo);
    const double span = 2.0 * pi * ((hi - lo) * s.per_inverse);
    if (!(std::isfinite(start) && std::isfinite(span))) return false;
    const double c = s.clear_from;
    return !(start <= c && start + span >= -c) && !(start + span >= 2.0 * pi - c);
}

// Windows of an orbit short enough that the squared separation has at most one stationary
// point in each: a sixteenth of a turn of the true anomaly at its fastest (periastron).
inline double monotone_window(const orbit& o) {
    const double e = o.ecc;
    return o.per / 16.0 * std::pow(1.0 - e * e, 1.5) / ((1.0 + e) * (1.0 + e));
}

// The adaptive quadrature of exposures split into pieces, each integral `Rows` numbers (the
// first the one whose error is estimated), the integrand a callable
// integrand(times, count, room) that writes room.value[Rows·j + c] at times[0 … count).
// The exposures' means f[0 … n) (and partials[c·n + i] by the Rows − 1 partial rows, when
// Rows > 1) in blocks over the pool, a group of exposures at a time in each block's scratch:
// prepare(times, count, room) their pieces, then finish(j, mean, room) the j-th's Rows means.
template <int Rows, class Scratch, class Prepare, class Finish, class Stop>
bool means_in_blocks(const double* t, double* f, double* partials, std::int64_t n,
                     std::int64_t block, int threads, Prepare&& prepare, Finish&& finish,
                     Stop&& stop) {
    return run_blocks(
        n, block, threads,
        [&](std::int64_t begin, std::int64_t end) {
            Scratch room;
            double mean[Rows];
            for (std::int64_t first = begin; first < end; first += exposure_group) {
                const std::int64_t last = std::min(end, first + exposure_group);
                prepare(t + first, static_cast<int>(last - first), room);
                for (std::int64_t i = first; i < last; ++i) {
                    finish(static_cast<int>(i - first), mean, room);
                    f[i] = mean[0];
                    for (int c = 1; c < Rows; ++c) partials[(c - 1) * n + i] = mean[c];
                }
            }
        },
        stop);
}

template <int Rows, class Coarse = kronrod_7>
class exposure_quadrature {
public:
    static constexpr int rows = Rows;

    // A piece [begin, begin + length] of an exposure, mapped from [0, 1] so that the nodes
    // crowd towards the ends that are contacts.
    struct piece {
        double begin, length;
        bool left, right;       // contacts at its ends
        bool curved = false;    // the 7-point rule where Coarse is fewer (see rule_of)

        // t(w) and the length element dt/dw.
        void at(double w, double& t, double& jacobian) const {
            double m = w, dm = 1.0;
            if (left && right) {
                m = w * w * (3.0 - 2.0 * w);
                dm = 6.0 * w * (1.0 - w);
            } else if (left) {
                m = w * w;
                dm = 2.0 * w;
            } else if (right) {
                const double u = 1.0 - w;
                m = 1.0 - u * u;
                dm = 2.0 * u;
            }
            t = begin + length * m;
            jacobian = length * dm;
        }
    };

    // An interval [a, b] of a piece's w, its Kronrod estimates of the integrals and the first
    // integral's estimated error.
    struct interval {
        int piece;
        double a, b;
        double value[rows];
        double error;
    };

    // What a thread keeps between the exposures it computes.
    struct scratch {
        std::vector<double> cut;                   // the exposure's ends and contacts, ascending
        std::vector<char> contact;                 // whether cut[j] is a contact
        std::vector<piece> pieces;                 // the pieces to integrate
        std::vector<interval> intervals;
        std::vector<double> times, scale, d, g, out, value, emitted, lag, transit;
        std::vector<int> where;
        std::vector<interval> work;     // one exposure's intervals as they are refined
        std::vector<std::size_t> which;  // the intervals a batch estimates
        std::vector<char> state;         // of each exposure prepared
        std::vector<int> first_piece;    // where each exposure's pieces start
    };

    // Every piece's first estimate, in one batch of nodes.
    template <class Integrand>
    void first_estimates(scratch& room, Integrand&& integrand) const {
        for (int j = 0; j < static_cast<int>(room.pieces.size()); ++j)
            room.intervals.push_back({j, 0.0, 1.0, {}, 0.0});
        room.which.resize(room.intervals.size());
        for (std::size_t j = 0; j < room.which.size(); ++j) room.which[j] = j;
        estimate(room.intervals, room.which.data(), static_cast<int>(room.which.size()), room,
                 integrand);
    }

    // The integrals over exposure i's pieces into total[0 … rows), refined until the first's
    // estimated error is within `allowed`.
    template <class Integrand>
    void integrate(int i, double* total, double allowed, scratch& room,
                   Integrand&& integrand) const {
        room.work.assign(room.intervals.begin() + room.first_piece[i],
                         room.intervals.begin() + room.first_piece[i + 1]);
        for (int c = 0; c < rows; ++c) total[c] = 0.0;
        std::vector<interval>& list = room.work;
        while (static_cast<int>(list.size()) < exposure_intervals_most) {
            double error = 0.0;
            std::size_t worst = 0;
            for (std::size_t j = 0; j < list.size(); ++j) {
                error += list[j].error;
                if (list[j].error > list[worst].error) worst = j;
            }
            if (!(error > allowed)) break;  // a NaN estimate stops too
            const double middle = 0.5 * (list[worst].a + list[worst].b);
            interval other = list[worst];
            list[worst].b = middle;
            other.a = middle;
            list.push_back(other);
            const std::size_t halves[2] = {worst, list.size() - 1};
            estimate(list, halves, 2, room, integrand);
        }
        // Summed in a fixed order: the intervals by piece and position.
        std::sort(list.begin(), list.end(), [](const interval& x, const interval& y) {
            return x.piece != y.piece ? x.piece < y.piece : x.a < y.a;
        });
        for (const interval& v : list)
            for (int c = 0; c < rows; ++c) total[c] += v.value[c];
    }

private:
    // The Kronrod estimates of the intervals list[which[0 … chosen)], their nodes in one batch:
    // 15 points on a piece with a contact at an end, 7 on a curved one, Coarse's on the
    // others.
    template <class Integrand>
    void estimate(std::vector<interval>& list, const std::size_t* which, int chosen,
                  scratch& room, Integrand&& integrand) const {
        room.times.resize(static_cast<std::size_t>(chosen) * kronrod_15::points);
        room.scale.resize(room.times.size());
        double* const scale = room.scale.data();
        int count = 0;
        for (int v = 0; v < chosen; ++v) {
            const interval& in = list[which[v]];
            const piece& p = room.pieces[in.piece];
            const nodes_and_weights& rule = rule_of(p);
            const double centre = 0.5 * (in.a + in.b), half = 0.5 * (in.b - in.a);
            for (int j = 0; j < rule.points; ++j) {
                double t, jacobian;
                p.at(centre + half * rule.x[j], t, jacobian);
                room.times[count] = t;
                scale[count++] = jacobian * half;
            }
        }
        integrand(room.times.data(), count, room);
        int at = 0;
        for (int v = 0; v < chosen; ++v) {
            interval& in = list[which[v]];
            const nodes_and_weights& rule = rule_of(room.pieces[in.piece]);
            double gauss = 0.0;
            for (int c = 0; c < rows; ++c) in.value[c] = 0.0;
            for (int j = 0; j < rule.points; ++j, ++at) {
                const double* value = &room.value[static_cast<std::size_t>(rows) * at];
                const double w = rule.kronrod[j] * scale[at];
                for (int c = 0; c < rows; ++c) in.value[c] += w * value[c];
                gauss += (rule.gauss[j] * scale[at]) * value[0];
            }
            in.error = std::fabs(in.value[0] - gauss);
        }
    }

    const nodes_and_weights& rule_of(const piece& p) const {
        return p.left || p.right ? fine_ : p.curved ? middle_ : coarse_;
    }

    const nodes_and_weights fine_ = nodes_and_weights::of<kronrod_15>();
    const nodes_and_weights coarse_ = nodes_and_weights::of<Coarse>();
    const nodes_and_weights middle_ = nodes_and_weights::of<kronrod_7>();
};

// The means over exposures of length exp_time centred on times t, of the flux and, with
// Partials, of its partials (the integral of the partials: the exposure's ends do not move with
// the parameters, and the flux is continuous across the contacts it is split at). With
// per-epoch transit times, an exposure is also cut where it crosses from one epoch into the
// next, each stretch split at its own epoch's contacts; the partial by t0 is then that by the
// transit times of the epochs the exposure reaches, summed.
template <bool Partials>
class exposure_integral {
public:
    static constexpr int rows = Partials ? 1 + transit_partial_rows : 1;
    using quadrature = exposure_quadrature<rows>;
    using piece = typename quadrature::piece;
    using scratch = typename quadrature::scratch;

    exposure_integral(const transit_parameters& p, double exp_time, double max_err, int how)
        : model_(p, instant_, curve_error(max_err), how), exp_time_(exp_time),
          tolerance_(std::max(max_err - curve_error(max_err), 0.5 * max_err)),
          out_(1.0 + p.rprs), in_(std::fabs(1.0 - p.rprs)), rprs_(p.rprs),
          window_(monotone_window(p.o)) {
        const double e = p.o.ecc;
        // A circular orbit's contacts in closed form: d² = a²(sin²φ + cos²φ·cos²inc) = c² at
        // sin²φ = (c²/a² − cos²inc)/sin²inc, within the half turn in front where the body
        // reaches c before it turns behind the star.
        const sky_orbit& sky = model_.sky();
        if (e == 0.0 && sky.sin_inc > 0.0) {
            circular_ = true;
            const double levels[2] = {out_, in_};
            for (int l = 0; l < 2; ++l) {
                const double c = levels[l] / p.o.a;
                const double s2 = (c * c - sky.cos_inc * sky.cos_inc) / (sky.sin_inc * sky.sin_inc);
                contact_angle_[l] = s2 > 0.0 && s2 < 1.0 ? std::asin(std::sqrt(s2)) : -1.0;
                if (!(s2 < 1.0)) circular_ = false;
            }
            if (rprs_ == 1.0) contact_angle_[1] = -1.0;
        }
    }

    // Per-epoch transit times from now on (`times` must outlive the integral).
    void use_transit_times(const transit_times& times) {
        model_.use_transit_times(times);
        epochs_ = &times;
        epoch_sky_.assign(times.epochs(), model_.sky());
        for (std::int64_t k = 0; k < times.epochs(); ++k)
            epoch_sky_[k].t0 = epoch_sky_[k].o.t0 = times.time(k);
    }

    // f[0 … n) (and with Partials, partials[c·n + i] by the parameters in the order of
    // transit_partial_names), on up to nthreads threads; false if stop() returned true.
    template <class Stop>
    bool means(const double* t, double* f, double* partials, std::int64_t n, int nthreads,
               Stop&& stop) {
        const std::int64_t nominal = n * exposure_nominal_rules * kronrod_15::points;
        if (!model_.build_for_call(nominal, nthreads, stop)) return false;
        using cost = point_costs<Partials>;
        const bool interpolated = model_.light_curve().interpolated();
        const double point_cost = (interpolated ? cost::interpolated : cost::kernel) + cost::orbit;
        const int threads =
            threads_for(static_cast<double>(nominal) * point_cost, nthreads);
        const std::int64_t block = std::max<std::int64_t>(
            1, block_size(nominal, threads, interpolated) /
                   (exposure_nominal_rules * kronrod_15::points));
        return means_in_blocks<rows, scratch>(
            t, f, partials, n, block, threads,
            [this](const double* times, int count, scratch& room) { prepare(times, count, room); },
            [this](int j, double* mean, scratch& room) { finish(j, mean, room); }, stop);
    }

    // The exposures centred on t[0 … count): their pieces, and every piece's first estimate in
    // one batch of nodes.
    void prepare(const double* t, int count, scratch& room) const {
        room.pieces.clear();
        room.intervals.clear();
        room.state.assign(count, clear_exposure);
        room.first_piece.assign(count + 1, 0);
        // Most groups of a long series lie where the body is surely clear of the star: one test
        // of the span they cover then serves every exposure (each would be integrated to
        // exactly 1 with partials +0, its nodes all clear).
        if (epochs_ == nullptr && rprs_ != 0.0 && group_surely_clear(t, count)) return;
        for (int i = 0; i < count; ++i) {
            room.first_piece[i] = static_cast<int>(room.pieces.size());
            const double lo = t[i] - 0.5 * exp_time_, hi = t[i] + 0.5 * exp_time_;
            if (!(std::isfinite(lo) && std::isfinite(hi))) {
                room.state[i] = no_position;
            } else if (epochs_ != nullptr) {
                room.state[i] = split_by_epochs(lo, hi, room);
                if (room.state[i] == no_position) room.pieces.resize(room.first_piece[i]);
            } else if (rprs_ != 0.0 && !surely_clear(model_.sky(), lo, hi)) {
                room.state[i] = split(model_.sky(), lo, hi, room) ? integrated : no_position;
                if (room.state[i] == no_position) room.pieces.resize(room.first_piece[i]);
            }
        }
        room.first_piece[count] = static_cast<int>(room.pieces.size());
        quadrature_.first_estimates(room, deficit());
    }

    // The mean over exposure i of those prepared into mean[0 … rows).
    void finish(int i, double* mean, scratch& room) const {
        for (int c = 0; c < rows; ++c) mean[c] = c == 0 ? 1.0 : 0.0;
        if (room.state[i] == no_position) {
            for (int c = 0; c < rows; ++c) mean[c] = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        if (room.state[i] == clear_exposure) return;
        quadrature_.integrate(i, mean, tolerance_ * exp_time_, room, deficit());
        // The deficit's integral, then the mean flux; partials as integrated.
        mean[0] = 1.0 - mean[0] / exp_time_;
        for (int c = 1; c < rows; ++c) mean[c] /= exp_time_;
    }

private:
    enum : char { clear_exposure, integrated, no_position };

    static double curve_error(double max_err) {
        return std::max(exposure_curve_share * max_err, max_err_smallest);
    }

    auto deficit() const {
        return [this](const double* times, int count, scratch& room) {
            integrand(times, count, room);
        };
    }

    bool surely_clear(const sky_orbit& s, double lo, double hi) const {
        return screened_ && surely_clear_over(s, lo, hi);
    }

    // Whether the exposures centred on t[0 … count) all have finite times and lie within a
    // span over which the body is surely clear: [min t − exp_time/2, max t + exp_time/2]
    // holds each exposure's own ends (the subtraction and addition round monotonically).
    // In a loop without branches, which vectorises.
    bool group_surely_clear(const double* t, int count) const {
        if (count == 0) return false;
        double lowest = t[0], highest = t[0], finite = 0.0;
        for (int i = 0; i < count; ++i) {
            lowest = std::min(lowest, t[i]);
            highest = std::max(highest, t[i]);
            finite += t[i] - t[i];  // NaN for any time not finite
        }
        if (!(finite == 0.0)) return false;
        const double lo = lowest - 0.5 * exp_time_, hi = highest + 0.5 * exp_time_;
        return std::isfinite(lo) && std::isfinite(hi) && surely_clear(model_.sky(), lo, hi);
    }

    // With per-epoch times: [lo, hi] cut where it crosses into the next epoch (the boundary
    // the model assigns epochs by), each stretch split on its epoch's orbit.
    char split_by_epochs(double lo, double hi, scratch& room) const {
        const std::int64_t last = epochs_->epochs() - 1;
        std::int64_t k = epochs_->epoch_of(lo, 0);
        char state = clear_exposure;
        for (double u = lo; u < hi; ++k) {
            const double boundary =
                k < last ? 0.5 * (epochs_->time(k) + epochs_->time(k + 1)) : HUGE_VAL;
            const double v = std::min(hi, boundary);
            const sky_orbit& sky = epoch_sky_[k];
            if (v > u && rprs_ != 0.0 && !surely_clear(sky, u, v)) {
                if (!split(sky, u, v, room)) return no_position;
                state = integrated;
            }
            if (!(v < hi)) break;
            u = v;
        }
        return state;
    }

    // The contacts within [lo, hi], into room.cut with the ends, and the pieces between them
    // that may touch the star appended to room.pieces; false for a time where the orbit has no
    // position (NaN).
    bool split(const sky_orbit& s, double lo, double hi, scratch& room) const {
        if (!circular_) return split_by_roots(s, lo, hi, room);
        room.cut.clear();
        room.contact.clear();
        room.cut.push_back(lo);
        room.contact.push_back(false);
        return split_circular(s, lo, hi, room);
    }

    // On a circular orbit: the contacts' angles ±contact_angle_ + 2πk within the exposure's.
    bool split_circular(const sky_orbit& s, double lo, double hi, scratch& room) const {
        const double start = s.angle_from_transit(lo);
        const double rate = 2.0 * pi * s.per_inverse;
        const double end = start + (hi - lo) * rate;
        if (!(std::isfinite(start) && std::isfinite(end))) return false;
        const std::size_t first = room.cut.size();
        const double turns = std::floor((end + pi) / (2.0 * pi));
        for (double k = 0.0; k <= turns; k += 1.0) {
            for (int l = 0; l < 2; ++l) {
                if (!(contact_angle_[l] > 0.0)) continue;
                for (const double sign : {-1.0, 1.0}) {
                    const double angle = sign * contact_angle_[l] + 2.0 * pi * k;
                    if (!(angle > start && angle < end)) continue;
                    const double t = lo + (angle - start) / rate;
                    if (t > lo && t < hi) {
                        room.cut.push_back(t);
                        room.contact.push_back(true);
                    }
                }
            }
        }
        std::sort(room.cut.begin() + first, room.cut.end());
        room.cut.push_back(hi);
        room.contact.push_back(false);
        for (std::size_t j = 0; j + 1 < room.cut.size(); ++j) {
            const double a = room.cut[j], b = room.cut[j + 1];
            if (!(std::fabs(s.angle_from_transit(0.5 * (a + b))) < contact_angle_[0])) continue;
            room.pieces.push_back({a, b - a, room.contact[j] != 0, room.contact[j + 1] != 0});
        }
        return true;
    }

    // Any orbit: the contacts as roots, bracketed on the stretches where q is monotone.
    bool split_by_roots(const sky_orbit& s, double lo, double hi, scratch& room) const {
        const double levels[2] = {out_, in_};
        const int level_count = rprs_ != 1.0 ? 2 : 1;
        if (!cuts_by_roots(s, lo, hi, window_, levels, level_count, room.cut, room.contact))
            return false;
        const double reach = out_ * out_;
        for (std::size_t j = 0; j + 1 < room.cut.size(); ++j) {
            const double a = room.cut[j], b = room.cut[j + 1];
            const sky_motion middle = motion_at(s, 0.5 * (a + b));
            if (!(middle.q < reach && middle.z > 0.0)) continue;  // flux exactly 1 throughout
            room.pieces.push_back({a, b - a, room.contact[j] != 0, room.contact[j + 1] != 0});
        }
        return true;
    }

    // eccentric_nodes_touching with transit times: each run of one epoch on its own orbit, so
    // that an epoch's nodes are those of its transit alone, to the bit.
    int eccentric_epoch_nodes(const double* times, int count, double* d, int* where) const {
        int total = 0;
        epochs_->runs(times, count, [&](std::int64_t k, int begin, int end) {
            const int kept = eccentric_nodes_touching(epoch_sky_[k], times + begin, end - begin,
                                                      d + total, where + total);
            for (int j = total; j < total + kept; ++j) where[j] += begin;
            total += kept;
        });
        return total;
    }

    // room.value[rows·j + c] at times[0 … count): the deficit 1 − flux, then the flux's partials.
    void integrand(const double* times, int count, scratch& room) const {
        room.d.resize(count);
        room.where.resize(count);
        room.value.assign(static_cast<std::size_t>(rows) * count, 0.0);
        const auto& curve = model_.light_curve();
        if constexpr (!Partials) {
            // an eccentric orbit's nodes by the cheaper positions (with transit times, each
            // epoch's orbit as the model takes it)
            const int touching =
                !eccentric_ ? model_.touching(times, count, room.d.data(), room.where.data())
                : epochs_ == nullptr
                    ? eccentric_nodes_touching(model_.sky(), times, count, room.d.data(),
                                               room.where.data())
                    : eccentric_epoch_nodes(times, count, room.d.data(), room.where.data());
            curve.evaluate(room.d.data(), room.d.data(), touching);
            for (int j = 0; j < touching; ++j) room.value[room.where[j]] = 1.0 - room.d[j];
        } else {
            room.g.resize(6 * static_cast<std::size_t>(count));
            const int touching = model_.touching_with_partials(times, count, room.d.data(),
                                                               room.g.data(), room.where.data());
            constexpr int outputs = std::decay_t<decltype(curve)>::outputs;
            room.out.resize(static_cast<std::size_t>(outputs) * touching);
            curve.evaluate(room.d.data(), room.out.data(), touching);
            for (int j = 0; j < touching; ++j) {
                const double* o = &room.out[static_cast<std::size_t>(outputs) * j];
                const double* g = &room.g[6 * static_cast<std::size_t>(j)];
                double* v = &room.value[static_cast<std::size_t>(rows) * room.where[j]];
                v[0] = 1.0 - o[0];
                for (int e = 0; e < 6; ++e) v[1 + orbit_partial_slot[e]] = o[1] * g[e];
                v[1 + rprs_partial_slot] = o[2];
                v[1 + c1_partial_slot] = o[3];
                v[1 + c2_partial_slot] = o[4];
            }
        }
    }

    const std::vector<double> instant_{0.0};
    transit_model<Partials> model_;
    double exp_time_, tolerance_, out_, in_, rprs_, window_;
    bool circular_ = false;
    bool eccentric_ = model_.sky().o.ecc != 0.0;
    bool screened_ = exposures_screened();
    quadrature quadrature_;
    double contact_angle_[2] = {-1.0, -1.0};  // of 1 + rprs and |1 − rprs|; −1: none
    const transit_times* epochs_ = nullptr;
    std::vector<sky_orbit> epoch_sky_;  // the orbit of each epoch, its t0 that transit time
};

// The hook transit_model.hpp's transit_fluxes calls: the exposures integrated.
template <bool Partials, class Stop>
bool integrated_exposures(const transit_parameters& p, double exp_time, double max_err, int how,
                          const double* t, double* f, double* partials, std::int64_t n,
                          int nthreads, Stop&& stop) {
    exposure_integral<Partials> integral(p, exp_time, max_err, how);
    return integral.means(t, f, partials, n, nthreads, stop);
}

// The same with per-epoch transit times (epochs not null), fluxes alone when partials is null:
// the hook of transit_fluxes_at_epochs.
template <class Stop>
bool integrated_exposures_at_epochs(const transit_parameters& p, const transit_times& epochs,
                                    double exp_time, double max_err, int how, const double* t,
                                    double* f, double* partials, std::int64_t n, int nthreads,
                                    Stop&& stop) {
    if (partials == nullptr) {
        exposure_integral<false> integral(p, exp_time, max_err, how);
        integral.use_transit_times(epochs);
        return integral.means(t, f, nullptr, n, nthreads, stop);
    }
    exposure_integral<true> integral(p, exp_time, max_err, how);
    integral.use_transit_times(epochs);
    return integral.means(t, f, partials, n, nthreads, stop);
}

}  // namespace ld
