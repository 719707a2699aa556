// The eccentric orbit's screen against a brute-force scan of the orbit: every phase it clears
// has the body beyond the disk or behind the star (by the depth asked), and its window is the
// arc of the bound it is derived from, mapped to phases, no wider than its margins.
#include <algorithm>
#include <cmath>
#include <random>

#include "check.hpp"
#include "kepler_orbit.hpp"

namespace {

using ld::pi;

struct scan_result {
    long cleared = 0, wrong = 0;
};

// The times t0 + p·per for the phases p of a grid over the orbit and of fine grids about the
// window's ends: where the screen clears one, the position must be clear.
scan_result scan(const ld::sky_orbit& sky, const ld::phase_screen& screen, double reach,
                 double depth) {
    scan_result r;
    const auto check = [&](double p) {
        const double t = sky.o.t0 + p * sky.o.per;
        if (!screen.clear_at(ld::mod_one((t - sky.t0) * sky.per_inverse))) return;
        ++r.cleared;
        const ld::sky_point q = sky.at(t);
        if (!(q.d > reach || q.z < -depth || (depth == 0.0 && q.z <= 0.0))) ++r.wrong;
    };
    constexpr int grid = 50000;
    for (int i = 0; i < grid; ++i) check((i + 0.5) / grid);
    for (const double end : {screen.after, screen.before})
        for (int j = -2000; j <= 2000; ++j) check(end + j * 1e-9);
    return r;
}

constexpr int arc_steps = 100000;

// The phases from mid-transit of the arc |cos(w + f)| ≤ c about w + f = π/2, by scanning the
// true anomaly: its first and last phase, ahead of (≥ 0) and behind (≤ 0) mid-transit.
void arc_by_scan(const ld::orbit& o, double c, double& back, double& ahead) {
    const double M0 = ld::transit_mean_anomaly(o.ecc, o.w);
    back = 0.0;
    ahead = 0.0;
    for (int i = 0; i <= arc_steps; ++i) {
        const double theta = pi * i / arc_steps;  // w + f on the near side
        if (!(std::fabs(std::cos(theta)) <= c)) continue;
        const double f = theta - o.w;
        const double E = 2.0 * std::atan2(std::sqrt(1.0 - o.ecc) * std::sin(0.5 * f),
                                          std::sqrt(1.0 + o.ecc) * std::cos(0.5 * f));
        double x = std::remainder(E - o.ecc * std::sin(E) - M0, 2.0 * pi) / (2.0 * pi);
        back = std::min(back, x);
        ahead = std::max(ahead, x);
    }
}

void random_orbits_are_clear_where_screened() {
    std::mt19937_64 random(21);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int on = 0;
    for (int k = 0; k < 40; ++k) {
        const double ecc = 0.01 + 0.89 * unit(random);
        const double w = -2.0 * pi + 6.0 * pi * unit(random);
        const double reach = 1.0 + 0.3 * unit(random);
        const double a = reach / (1.0 - ecc) * (1.01 + 6.0 * unit(random));
        // from edge-on to a few degrees off, some edge-on exactly
        const double inc = k % 7 == 0 ? 0.5 * pi : 0.5 * pi - 0.15 * unit(random);
        const ld::orbit o{10.0 * unit(random) - 5.0, 0.5 + 20.0 * unit(random), a, inc, ecc, w};
        ld::sky_orbit sky(o);
        sky.clear_of(reach);
        const ld::phase_screen& screen = sky.eccentric_clear;
        if (!screen.on()) continue;
        ++on;
        const scan_result r = scan(sky, screen, reach, 0.0);
        CHECK(r.wrong == 0);
        CHECK(r.cleared > 0);
        // the window is the bound's arc, not narrower, and wider by no more than a step of
        // the scan (in turns, at the fastest dM/df) and its margins
        const double c = reach / (a * (1.0 - ecc));
        double back, ahead;
        arc_by_scan(o, c, back, ahead);
        const double step = 0.5 / arc_steps * std::pow(1.0 + ecc, 1.5) / std::sqrt(1.0 - ecc);
        CHECK(screen.after >= ahead && screen.after < ahead + step + 1e-7);
        CHECK(1.0 - screen.before >= -back && 1.0 - screen.before < -back + step + 1e-7);
        // behind the star by a depth: the delay's screen
        const double depth = 0.05 * a * unit(random);
        const ld::phase_screen deep = ld::eccentric_screen(o, sky.sin_inc, reach + depth, depth);
        if (deep.on()) CHECK(scan(sky, deep, reach + depth, depth).wrong == 0);
    }
    CHECK(on > 25);
}

// Where the bound cannot clear half the orbit, or nothing is behind the star: no screen.
void no_screen_where_it_cannot_serve() {
    const auto screen = [](double a, double inc, double ecc, double reach) {
        ld::sky_orbit sky(ld::orbit{0.0, 3.0, a, inc, ecc, 1.0});
        sky.clear_of(reach);
        return sky.eccentric_clear;
    };
    CHECK(screen(8.0, 1.5, 0.3, 1.1).on());
    CHECK(!screen(8.0, 1.5, 0.0, 1.1).on());        // circular: clear_from serves
    CHECK(!screen(1.5, 1.5, 0.3, 1.1).on());        // reach ≥ a(1 − e)
    CHECK(!screen(8.0, 0.0, 0.3, 1.1).on());        // inc 0
    CHECK(!screen(8.0, 1.5, 0.3, NAN).on());
    CHECK(!screen(NAN, 1.5, 0.3, 1.1).on());
    const ld::phase_screen none;
    CHECK(!none.on() && !none.clear_at(0.5));
    CHECK(!screen(8.0, 1.5, 0.3, 1.1).clear_at(NAN));  // a NaN time is kept
}

}  // namespace

int main() {
    random_orbits_are_clear_where_screened();
    no_screen_where_it_cannot_serve();
    return ld_test::finish("test_eccentric_screen");
}
