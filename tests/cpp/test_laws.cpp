// The power-2 law's header: its G against brute-force integrals of the brightness, the pieces'
// partials by β and by each coefficient against differences, the refusals in the Python
// layer's words; and the curve built from it: the count of its partials, and a build that is
// told to stop, with and without partials.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.hpp"
#include "fast_curve.hpp"
#include "laws/power2.hpp"

namespace {

using law = power2::law<double>;

// ∫_a^b f by the double-exponential (tanh-sinh) rule, which takes the integrable endpoint
// singularities of μ^c2 in its stride; f is given x and its distances to both ends, formed
// without cancellation.
template <class F>
double tanh_sinh(double a, double b, F&& f) {
    constexpr double pi = 3.141592653589793;
    const double half = 0.5 * (b - a);
    const double h = 1.0 / 64.0;
    double total = 0.0;
    for (int j = -6 * 64; j <= 6 * 64; ++j) {
        const double t = j * h;
        const double u = 0.5 * pi * std::sinh(t);
        const double w = 0.5 * pi * std::cosh(t) / (std::cosh(u) * std::cosh(u));
        // 1 + tanh(u) and 1 − tanh(u) without cancellation
        const double e = std::exp(-2.0 * std::fabs(u));
        const double small = 2.0 * e / (1.0 + e), large = 2.0 / (1.0 + e);
        const double from_a = half * (u < 0.0 ? small : large);
        const double to_b = half * (u < 0.0 ? large : small);
        if (!(from_a > 0.0) || !(to_b > 0.0) || w == 0.0) continue;
        total += w * f(a + from_a, from_a, to_b);
    }
    return total * half * h;
}

// G(ρ) = ∫₀^ρ I ρ' dρ' by quadrature: in ρ' away from the limb, else in μ, as
// ∫_μ(ρ)^1 (1 − c1 + c1·μ^c2) μ dμ (whose interval is too short to place near the centre).
double G_by_quadrature(double c1, double c2, double rho) {
    const auto I = [&](double mu) { return 1.0 - c1 + (c1 == 0.0 ? 0.0 : c1 * std::pow(mu, c2)); };
    if (rho <= 0.9)
        return tanh_sinh(0.0, rho, [&](double x, double, double) {
            return I(std::sqrt((1.0 - x) * (1.0 + x))) * x;
        });
    const double mu_rho = std::sqrt((1.0 - rho) * (1.0 + rho));
    return tanh_sinh(mu_rho, 1.0, [&](double mu, double from_a, double) {
        const double m = mu_rho == 0.0 ? from_a : mu;  // μ itself near the limb
        return I(m) * m;
    });
}

const std::array<std::array<double, 2>, 8> laws = {{{0.7, 0.6},
                                                    {0.3, 2.5},
                                                    {0.5, -0.8},
                                                    {0.9, -1.9},
                                                    {1.0, 15.0},
                                                    {-0.5, 1.0},
                                                    {2.0, -1.0},
                                                    {0.0, -3.0}}};

// G1 (the whole disk's 2π·G1) and H(s, v)·s = G(ρ) against the integrals, at the centre, in
// between and next to the limb; H's limit at the centre is I(0)/2 = 1/2.
void total_brightness_and_G() {
    for (const auto& c : laws) {
        const law p(c[0], c[1]);
        const double G1 = G_by_quadrature(c[0], c[1], 1.0);
        CHECK_NEAR(p.G1(), G1, 1e-13 * std::fabs(G1) + 1e-15);
        CHECK_NEAR(p.H(0.0, 1.0), 0.5, 1e-15);
        for (double rho : {1e-3, 0.3, 0.9, 0.999999}) {
            const double s = rho * rho, v = (1.0 - rho) * (1.0 + rho);
            const double G = G_by_quadrature(c[0], c[1], rho);
            CHECK_NEAR(p.H(s, v) * s, G, 1e-13 * std::fabs(G) + 1e-18);
        }
        CHECK_SAME_BITS(p.limb_exponent(), (c[1] + 2.0) * 0.5);
    }
}

// split() and combine() give H (split by the maths library, H by elementary.hpp: to a few
// ulps), H_many gives H's bits, and split's ∂P/∂β matches a central difference of P over β.
void split_and_its_beta_partial() {
    for (const auto& c : laws) {
        if (c[0] == 0.0 || !(c[1] > -2.0)) continue;
        const law p(c[0], c[1]);
        for (double s : {0.0, 1e-6, 0.2, 0.7, 1.0 - 1e-9}) {
            const double v = 1.0 - s;
            const auto P_of = [&](double c2, double* by_beta = nullptr) {
                double P[law::terms], P_beta[law::terms];
                law(c[0], c2).split(s, v, P, P_beta);
                if (by_beta) *by_beta = P_beta[0];
                return P[0];
            };
            double P[law::terms], by_beta[law::terms];
            p.split(s, v, P, by_beta);
            CHECK_NEAR(p.combine(P), p.H(s, v), 1e-15 * std::fabs(p.H(s, v)));
            double many;
            p.H_many(&s, &v, &many, 1);
            CHECK_SAME_BITS(many, p.H(s, v));
            const double h = 1e-4;  // in c2; β moves by h/2
            const double wide = (P_of(c[1] + h) - P_of(c[1] - h)) / h;
            const double narrow = (P_of(c[1] + 0.5 * h) - P_of(c[1] - 0.5 * h)) / (0.5 * h);
            CHECK_NEAR(by_beta[0], (4.0 * narrow - wide) / 3.0,
                       1e-8 * (1.0 + std::fabs(by_beta[0])));
        }
    }
}

// The covered flux from the kernel's pieces: its partial by each coefficient (the law's
// slopes, and the shaped piece's partial by β) and G1's, against Richardson-extrapolated
// central differences of the pieces recomputed with the coefficient moved; and the covered
// fraction the pieces give is the one their sum gives.
void coefficient_partials() {
    const ld::graded_rule& rule = ld::kernel_rule(1e-12, 1.3);
    const std::array<std::array<double, 2>, 4> geometries = {
        {{0.0, 0.3}, {0.5, 0.1}, {0.95, 0.1}, {1.2, 0.5}}};  // d, r
    for (const auto& c : laws) {
        if (c[0] == 0.0 || !(c[1] > -1.5)) continue;  // coefficients moved both ways stay valid
        for (const auto& g : geometries) {
            const double d = g[0], r = g[1];
            const auto covered = [&](double c1, double c2) {
                const law p(c1, c2);
                const auto x = ld::covered_pieces_of(d, r, p, rule);
                return p.covered(x.psi, x.area, x.shaped);
            };
            const law p(c[0], c[1]);
            const auto x = ld::covered_pieces_of(d, r, p, rule);
            const double C = p.covered(x.psi, x.area, x.shaped);
            CHECK_NEAR(C / (2.0 * ld::pi * p.G1()), x.fraction, 1e-14);
            for (int q = 0; q < law::coefficients; ++q) {
                double dG1;
                const double dC = p.covered_by(q, x.psi, x.area, x.shaped, x.shaped_by_beta, dG1);
                const auto moved = [&](double step, bool of_G1) {
                    std::array<double, 2> up = c, down = c;
                    up[q] += step;
                    down[q] -= step;
                    if (of_G1) return (law(up).G1() - law(down).G1()) / (2.0 * step);
                    return (covered(up[0], up[1]) - covered(down[0], down[1])) / (2.0 * step);
                };
                const double h = 1e-3;
                const double by_difference = (4.0 * moved(0.5 * h, false) - moved(h, false)) / 3.0;
                const double G1_by_difference = (4.0 * moved(0.5 * h, true) - moved(h, true)) / 3.0;
                CHECK_NEAR(dC, by_difference, 1e-8 * (1.0 + std::fabs(dC)));
                CHECK_NEAR(dG1, G1_by_difference, 1e-10 * (1.0 + std::fabs(dG1)));
            }
        }
    }
}

// The refusals, word for word as the Python layer's checks give them (power2ld._checks.law).
void refusals() {
    const std::string no_light = " give the stellar disk no finite, positive total brightness";
    const struct {
        double c1, c2;
        std::string reason;
    } cases[] = {
        {0.7, 0.6, ""},
        {1.5, -2.0 + 1e-9, ""},
        {-1e-5, 0.6, ""},
        {2.0, -1.0, ""},
        {3.0, 0.0, ""},
        {-3.0, 0.6, ""},
        {0.0, -2.0, ""},  // a uniform disk, whatever c2
        {0.0, -5.0, ""},
        {-0.0, -7.0, ""},
        {1.0, -2.0, "c1 = 1.0 and c2 = -2.0" + no_light},
        {0.5, -3.0, "c1 = 0.5 and c2 = -3.0" + no_light},
        {5.0, 2.0, "c1 = 5.0 and c2 = 2.0" + no_light},  // G1 < 0
        {1e308, -1.99999, "c1 = 1e+308 and c2 = -1.99999" + no_light},  // G1 overflows
        {1e16, 2.0, "c1 = 1e+16 and c2 = 2.0" + no_light},
        {123456.789, -2.5, "c1 = 123456.789 and c2 = -2.5" + no_light},
        {0.0001, -2.0, "c1 = 0.0001 and c2 = -2.0" + no_light},
        {NAN, 0.6, "c1 must be finite, got nan"},
        {0.7, HUGE_VAL, "c2 must be finite, got inf"},
        {0.7, -HUGE_VAL, "c2 must be finite, got -inf"},
    };
    for (const auto& x : cases) {
        const std::string reason = power2::refusal(x.c1, x.c2);
        if (reason != x.reason)
            ld_test::fail(__FILE__, __LINE__,
                          "refusal(" + power2::python_repr(x.c1) + ", " +
                              power2::python_repr(x.c2) + "): \"" + reason + "\"");
    }
}

// python_repr against Python's repr of the same doubles; and every repr reads back.
void python_reprs() {
    const struct {
        double x;
        const char* repr;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.3333333333333333, "0.3333333333333333"},
        {100.0, "100.0"},
        {-1.5, "-1.5"},
        {1000000000000000.0, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e+16, "1e+16"},
        {1.2345678901234568e+17, "1.2345678901234568e+17"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {2.5e-05, "2.5e-05"},
        {5e-324, "5e-324"},
        {1.7976931348623157e+308, "1.7976931348623157e+308"},
        {1.5e-323, "1.5e-323"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e+22, "1e+22"},
        {1e-07, "1e-07"},
        {1.23456e-08, "1.23456e-08"},
    };
    for (const auto& x : cases)
        if (power2::python_repr(x.x) != x.repr)
            ld_test::fail(__FILE__, __LINE__,
                          std::string(x.repr) + " written " + power2::python_repr(x.x));
    unsigned long long state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        double x;
        const unsigned long long bits = state & 0x7fefffffffffffffull;  // finite
        static_assert(sizeof x == sizeof bits, "");
        std::memcpy(&x, &bits, sizeof x);
        CHECK_SAME_BITS(std::strtod(power2::python_repr(x).c_str(), nullptr), x);
    }
}

// The curve's outputs follow from the law: the flux, d, rprs, then the coefficients.
static_assert(ld::fast_curve_grad<law>::outputs == 3 + law::coefficients, "");
static_assert(ld::fast_curve<law>::outputs == 1, "");
static_assert(law::coefficients == 2 && law::names.size() == 2, "");

// A build told to stop at once is abandoned, with partials as without: the kernel then serves
// every point, and a build let run serves them from the interpolant within max_err.
template <bool partials>
void stopped_build() {
    using curve = ld::tolerance_curve<law, partials>;
    constexpr int K = curve::outputs;
    curve stopped(0.1, law(0.7, 0.6), 1e-6), built(0.1, law(0.7, 0.6), 1e-6);
    int polls = 0;
    CHECK(!stopped.build_interpolant(1, 0, [](std::int64_t) {}, [&] { return ++polls > 0; }));
    CHECK(!stopped.interpolated());
    CHECK(polls == 1);
    CHECK(built.build_interpolant(1, 0, [](std::int64_t) {}, [] { return false; }));
    CHECK(built.interpolated());
    double d[64], from_kernel[64 * K], from_interpolant[64 * K], by_kernel[K];
    for (int i = 0; i < 64; ++i) d[i] = 0.02 * i;
    stopped.evaluate(d, from_kernel, 64);
    built.evaluate(d, from_interpolant, 64);
    for (int i = 0; i < 64; ++i) {
        stopped.kernel(d[i], by_kernel);
        for (int c = 0; c < K; ++c) CHECK_SAME_BITS(from_kernel[K * i + c], by_kernel[c]);
        CHECK_NEAR(from_interpolant[K * i], from_kernel[K * i], 1e-6);
    }
}

}  // namespace

int main() {
    total_brightness_and_G();
    split_and_its_beta_partial();
    coefficient_partials();
    refusals();
    python_reprs();
    stopped_build<false>();
    stopped_build<true>();
    return ld_test::finish("test_laws");
}
