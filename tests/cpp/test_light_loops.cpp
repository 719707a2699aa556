// The system model's loops over many times (in vectors, in the copy the CPU picks, and in the
// baseline copy alone in the _baseline build) give each time the bits it gets alone, on any
// thread count and in any order; on an eccentric orbit, one solve of Kepler's equation a time
// gives the transit model's flux and the planet's terms of light_at at the same position; the
// Lambert sphere's value in those loops follows its formula.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "model/planet_light.hpp"

namespace {

using ld::pi;

double radians(double degrees) { return degrees * (pi / 180.0); }

const auto never = [] { return false; };

std::vector<double> fluxes(const ld::transit_parameters& p, const ld::planet_light_parameters& q,
                           const std::vector<double>& t, int nthreads) {
    std::vector<double> f(t.size());
    CHECK(ld::system_fluxes(p, q, 0.0, 1, 1e-6, ld::kernel_only, t.data(), f.data(), nullptr,
                            static_cast<std::int64_t>(t.size()), nthreads, never));
    return f;
}

// Whole orbits at random, the transit's and the eclipse's contacts and middles, and times
// whose phase has no meaning.
std::vector<double> times_of(const ld::transit_parameters& p) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> uniform(-1.3 * p.o.per, 2.7 * p.o.per);
    std::vector<double> t;
    for (int i = 0; i < 3000; ++i) t.push_back(uniform(random));
    for (const double centre : {0.0, 0.5 * p.o.per, 3.0 * p.o.per})
        for (int i = -300; i <= 300; ++i) t.push_back(centre + i * (0.2 * p.o.per / 600.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double odd : {nan, 1e300, -1e300, 4e15 * p.o.per, 1e12 * p.o.per})
        t.push_back(odd);
    std::shuffle(t.begin(), t.end(), random);
    return t;
}

struct light_case {
    double fp, fp_night, offset_deg, a_ellip, a_beam, rstar;
    int phase;
};

const light_case lights[] = {
    {1e-3, 1e-4, 10.0, 2e-5, 3e-6, 0.0, ld::cosine_phase},
    {2e-3, 0.0, 0.0, 1e-5, 0.0, 0.0, ld::lambert_phase},
    {0.0, 0.0, 0.0, 0.0, 3e-6, 0.0, ld::cosine_phase},  // the star's modulation alone
    {1e-3, 2e-4, -25.0, 2e-5, 1e-6, 1.2, ld::cosine_phase},  // the delay's emitted times
};

ld::planet_light_parameters light_of(const light_case& c) {
    return {c.fp, c.fp_night, radians(c.offset_deg), c.a_ellip, c.a_beam, c.rstar, c.phase};
}

// A hot Jupiter, a grazing orbit, and a close one whose body may touch the star beyond ±π/4
// and be eclipsed anywhere behind it.
const ld::transit_parameters circular_orbits[] = {
    {{0.3, 3.0, 8.0, radians(87.0), 0.0, 0.0}, 0.1, 0.7, 0.6},
    {{0.0, 1.7, 5.0, radians(78.9), 0.0, radians(40.0)}, 0.15, 0.4, 1.2},
    {{-0.2, 0.9, 1.6, radians(60.0), 0.0, 0.0}, 0.4, 0.7, 0.6},
};

void circular_loops_give_each_time_its_own_bits() {
    for (const ld::transit_parameters& p : circular_orbits) {
        const std::vector<double> t = times_of(p);
        for (const light_case& c : lights) {
            const ld::planet_light_parameters q = light_of(c);
            const std::vector<double> all = fluxes(p, q, t, 1);
            for (std::size_t i = 0; i < t.size(); ++i) {
                const std::vector<double> one = fluxes(p, q, {t[i]}, 1);
                CHECK_SAME_BITS(all[i], one[0]);
            }
            // in reverse, on several threads
            const std::vector<double> back(t.rbegin(), t.rend());
            const std::vector<double> threaded = fluxes(p, q, back, 5);
            for (std::size_t i = 0; i < t.size(); ++i)
                CHECK_SAME_BITS(threaded[t.size() - 1 - i], all[i]);
            // the light is there: out of transit and eclipse the flux is not 1
            int lit = 0;
            for (const double f : all) lit += std::isfinite(f) && f != 1.0;
            CHECK(lit > static_cast<int>(t.size()) / 2);
        }
    }
}

void eccentric_light_shares_the_transit_models_position() {
    for (const double e : {0.1, 0.5}) {
        const ld::transit_parameters p{{0.1, 4.0, 9.0, radians(88.0), e, radians(70.0)},
                                       0.12, 0.6, 0.8};
        const ld::sky_orbit sky(p.o);
        const std::vector<double> t = times_of(p);
        for (const light_case& c : lights) {
            if (c.rstar > 0.0) continue;  // emitted times: the same solve, another time
            const ld::planet_light_parameters q = light_of(c);
            const std::vector<double> all = fluxes(p, q, t, 3);
            std::vector<double> transit(t.size());
            CHECK(ld::transit_fluxes(p, 0.0, 1, 1e-6, ld::kernel_only, t.data(), transit.data(),
                                     static_cast<std::int64_t>(t.size()), 1, never));
            const ld::light_numbers<double> numbers = ld::planet_numbers<double>(p, q);
            int eclipsed = 0, in_transit = 0;
            for (std::size_t i = 0; i < t.size(); ++i) {
                const ld::space_point<double> at = ld::position_of(sky, t[i]);
                const ld::light_terms<double> l = ld::light_at<double>(sky, numbers, q.phase, at);
                CHECK_SAME_BITS(all[i], transit[i] * l.star + l.planet);
                in_transit += transit[i] < 1.0;
                eclipsed += l.planet != 0.0 && at.Z < 0.0 &&
                            std::hypot(at.X, at.Y) < 1.0 + p.rprs;
            }
            CHECK(in_transit > 100);
            if (c.fp > 0.0) CHECK(eclipsed > 10);
        }
    }
}

// The Lambert sphere's branch-free value against its formula in long double, over cos α in
// [−1, 1] (both sides of the arc sine's split at ½ included): within a few ulps of 1, the
// phase function's scale (near α = π the formula itself cancels to nothing).
void lambert_value_follows_its_formula() {
    const long double pi_l = 3.141592653589793238462643383279502884L;
    std::vector<double> cs = {-1.0, -0.5, -0x1.0000000000001p-1, 0.0, 0.5, 0x1.fffffffffffffp-2,
                              1.0};
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int i = 0; i < 100000; ++i) cs.push_back(uniform(random));
    double worst = 0.0;
    for (const double c : cs) {
        const long double cl = c, alpha = std::acos(cl);
        const long double want = (std::sqrt((1.0L - cl) * (1.0L + cl)) + (pi_l - alpha) * cl) / pi_l;
        worst = std::max(worst, static_cast<double>(std::fabs(ld::lambert_value(c) - want)));
    }
    if (!(worst <= 4e-16))
        ld_test::fail(__FILE__, __LINE__, ld_test::format("Lambert: off by %.3g", worst));
}

}  // namespace

int main() {
    lambert_value_follows_its_formula();
    circular_loops_give_each_time_its_own_bits();
    eccentric_light_shares_the_transit_models_position();
    return ld_test::finish("test_light_loops");
}
