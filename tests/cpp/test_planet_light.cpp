// The planet's light: the closed-form partials of its terms and of the light-travel delay
// against the dual-number path they must equal, on circular and eccentric orbits, for both
// phase functions, in and out of the planet's eclipse (with a delay the dual numbers take
// three fixed-point steps, which leave some (k·dZ/dt)³ ~ 1e-10 of its partials).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "check.hpp"
#include "model/planet_light.hpp"
#include "turns.hpp"

namespace {

using ld::pi;

double radians(double degrees) { return degrees * (pi / 180.0); }

struct worst {
    double value = 0.0, partial = 0.0;
};

// A circular orbit's terms from its loops over points (circular_terms), at one point among
// others in the block.
ld::system_model::terms_and_lag rows_at(const ld::system_model& model, double delay,
                                        double emitted) {
    constexpr int block = ld::system_model::grad_block;
    double when[block], delays[block];
    for (int j = 0; j < block; ++j) {
        when[j] = emitted + 0.37 * (j - 5);  // elsewhere on the orbit
        delays[j] = delay;
    }
    when[5] = emitted;
    static ld::system_model::term_rows rows;
    model.circular_terms(model.light_numbers_of(), when, model.delayed() ? delays : nullptr, 17,
                         rows);
    ld::system_model::terms_and_lag x;
    x.l.star = rows.star[5];
    x.l.planet = rows.planet[5];
    x.lag = delay;
    for (int e = 0; e < ld::system_model::seeds; ++e) {
        x.l.star.g[e] = rows.star_by[e][5];
        x.l.planet.g[e] = rows.planet_by[e][5];
        x.lag.g[e] = rows.lag_by[e][5];
    }
    return x;
}

// |closed − dual| over the times, the partials relative to the largest of each row's
// magnitudes (less 1e-18: a partial that cancels to 0, as the star's by a on a circular
// orbit, is rounding of nothing).
worst compare(const ld::system_model& model, const std::vector<double>& times, bool by_rows) {
    constexpr int seeds = ld::system_model::seeds;
    std::vector<double> scale(2 * (seeds + 1), 1e-300);
    std::vector<ld::system_model::terms_and_lag> closed, dual;
    for (const double t : times) {
        const double delay = model.delay_at(t), emitted = t - delay;
        closed.push_back(by_rows ? rows_at(model, delay, emitted)
                                 : model.closed_form_terms(delay, emitted));
        dual.push_back(model.dual_terms(t, delay, emitted));
        for (int e = 0; e < seeds; ++e) {
            const auto& x = dual.back();
            scale[e] = std::max(scale[e], std::fabs(x.l.star.g[e]));
            scale[seeds + e] = std::max(scale[seeds + e], std::fabs(x.l.planet.g[e]));
            scale[2 * seeds + 1] = std::max(scale[2 * seeds + 1], std::fabs(x.lag.g[e]));
        }
    }
    worst w;
    for (std::size_t j = 0; j < times.size(); ++j) {
        const auto &a = closed[j], &b = dual[j];
        w.value = std::max({w.value, std::fabs(a.l.star.v - b.l.star.v),
                            std::fabs(a.l.planet.v - b.l.planet.v), std::fabs(a.lag.v - b.lag.v)});
        for (int e = 0; e < seeds; ++e) {
            const auto off = [](double x, double y, double size) {
                return std::max(0.0, std::fabs(x - y) - 1e-18) / size;
            };
            w.partial = std::max({w.partial, off(a.l.star.g[e], b.l.star.g[e], scale[e]),
                                  off(a.l.planet.g[e], b.l.planet.g[e], scale[seeds + e]),
                                  off(a.lag.g[e], b.lag.g[e], scale[2 * seeds + 1])});
        }
    }
    return w;
}

void closed_forms_equal_the_dual_numbers() {
    struct orbit_case {
        double ecc, w_deg, inc_deg, rprs;
    };
    const orbit_case orbits[] = {{0.0, 90.0, 87.0, 0.1}, {0.0, 40.0, 90.0, 0.3},
                                 {0.1, 70.0, 86.0, 0.12}, {0.35, 250.0, 89.0, 0.2}};
    for (const orbit_case& o : orbits) {
        for (const int phase : {0, 1}) {
            for (const double rstar : {0.0, 1.4}) {
                const ld::transit_parameters p{
                    {0.1, 3.0, 7.0, radians(o.inc_deg), o.ecc, radians(o.w_deg)}, o.rprs, 0.7,
                    0.6};
                const ld::planet_light_parameters q{
                    8e-4, phase == 1 ? 1e-4 : 0.0, phase == 1 ? radians(12.0) : 0.0, 3e-5, 1e-5,
                    rstar, phase};
                const ld::system_model model(p, q, 0.0, 1, 1e-6, 0);
                std::vector<double> times;
                for (int i = 0; i < 600; ++i) times.push_back(-0.4 + 3.8 * i / 599.0);
                // the eclipse's contacts and bottom, finely
                for (int i = 0; i < 400; ++i) times.push_back(1.2 + 0.8 * i / 399.0);
                for (const bool by_rows : {false, true}) {
                    if (by_rows && o.ecc != 0.0) continue;
                    const worst w = compare(model, times, by_rows);
                    if (!(w.value <= 1e-14 && w.partial <= 1e-9))
                        ld_test::fail(__FILE__, __LINE__,
                                      ld_test::format("ecc %g phase %d rstar %g rows %d: values "
                                                      "%.3g, partials %.3g",
                                                      o.ecc, phase, rstar, by_rows, w.value,
                                                      w.partial));
                }
            }
        }
    }
}

// The sine and cosine of a phase in turns against long double, reduced there the same exact
// way (the quarter turns by swaps and signs, which cost a long double's 2π nothing): a few ulps,
// at the quarters and eighths (±tiny), near 0 and ±½, and at random phases over several turns.
void turns_are_within_a_few_ulps() {
    const long double two_pi = 6.283185307179586476925286766559005768L;
    std::vector<double> xs = {0.0, -0.0, 1e-300, -1e-17, 0.5, -0.5, 2.5, -3.75, 1e6 + 0.125};
    for (int k = -8; k <= 8; ++k)
        for (const double d : {0.0, 1e-15, -1e-15, 1e-9, -3e-5})
            xs.push_back(k / 8.0 + d);
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(-4.0, 4.0);
    for (int i = 0; i < 200000; ++i) xs.push_back(uniform(random));
    double worst = 0.0;
    for (const double x : xs) {
        double s, c;
        ld::sin_cos_of_turns(x, s, c);
        const long double f = x - std::nearbyint(static_cast<long double>(x));
        const long double quarter = std::nearbyint(4.0L * f), r = f - quarter / 4.0L;
        const long double s0 = std::sin(two_pi * r), c0 = std::cos(two_pi * r);
        const int q = ((static_cast<int>(quarter) % 4) + 4) % 4;
        const long double want_s = q == 0 ? s0 : q == 1 ? c0 : q == 2 ? -s0 : -c0;
        const long double want_c = q == 0 ? c0 : q == 1 ? -s0 : q == 2 ? -c0 : s0;
        const auto ulps = [](double got, long double want) {
            const double size = std::max(std::fabs(static_cast<double>(want)), 1e-300);
            return static_cast<double>(std::fabs(got - want) /
                                       (std::nextafter(size, 2.0) - size));
        };
        worst = std::max({worst, ulps(s, want_s), ulps(c, want_c)});
    }
    if (!(worst <= 2.5))
        ld_test::fail(__FILE__, __LINE__, ld_test::format("turns: %.3g ulps", worst));
}

}  // namespace

int main() {
    turns_are_within_a_few_ulps();
    closed_forms_equal_the_dual_numbers();
    return ld_test::finish("test_planet_light");
}
