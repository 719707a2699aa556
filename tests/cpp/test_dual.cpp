// Dual numbers: each operation's value the double computation's to the bit, its derivatives
// the exact ones and those of Richardson-extrapolated central differences.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "check.hpp"
#include "dual.hpp"

namespace {

using D = ld::dual<2>;  // seeded on x (0) and y (1)

// An evaluation point; operations() seeds x in derivative slot 0 and y in slot 1.
struct point {
    double x, y;
};

// One row of the table: the same expression for doubles and for dual numbers, its derivatives in
// closed form, and the points to try. Rows are brace-initialised by position, so the member order
// must match the rows in cases(), where BOTH fills f and f_dual together.
struct case_ {
    const char* name;
    std::function<double(double, double)> f;
    std::function<D(D, D)> f_dual;
    // May be empty, as in the composite row: operations() then relies on the differences alone.
    std::function<void(double, double, double&, double&)> exact;  // ∂f/∂x, ∂f/∂y
    std::vector<point> at;
    bool differences = true;  // false where a branch cut lies within a step
};

// One generic expression instantiated for doubles and for dual numbers.
#define BOTH(expression)                                                       \
    [](double x, double y) {                                                   \
        using std::atan2; using std::cos; using std::exp; using std::log;      \
        using std::log1p; using std::sin; using std::sqrt;                     \
        (void)x; (void)y;                                                      \
        return expression;                                                     \
    },                                                                         \
    [](D x, D y) {                                                             \
        (void)x; (void)y;                                                      \
        return D(expression);                                                  \
    }

// f'(x) by central differences with steps h and h/2, extrapolated: error O(h⁴) + rounding.
double richardson(const std::function<double(double)>& f, double x) {
    // The step follows the size of x, with a floor so that it does not vanish near 0: x = 12.5
    // gives h = 0.0125, while x = 1e-9 gives 1e-5.
    const double h = 1e-3 * std::fmax(0.01, std::fabs(x));
    const auto central = [&](double s) { return (f(x + s) - f(x - s)) / (2.0 * s); };
    // A central difference with step s errs by a multiple of s² plus higher orders, and this
    // weighting cancels the s² term. For x³ at 1, central(s) is 3 + s², so (4(3 + h²/4) − (3 +
    // h²))/3 = 3.
    return (4.0 * central(0.5 * h) - central(h)) / 3.0;
}

// Both signs, but neither coordinate is 0, as the rows dividing by x or y need.
const std::vector<point> general = {{0.3, 0.8}, {1.7, -1.1}, {-2.2, 0.45}, {12.5, 3.0}};
// For sqrt and log: x stays above 0 even after the difference step, which at x = 0.02 is only
// 2e-5.
const std::vector<point> positive = {{0.3, 0.8}, {1.7, 1.1}, {0.02, 2.5}, {12.5, 3.0}};

// BOTH expands to two lambdas separated by a comma, so it fills two members of a row. log1p has
// its own points because general contains x = −2.2, below its limit of −1.
std::vector<case_> cases() {
    return {
        {"x + y", BOTH(x + y), [](double, double, double& gx, double& gy) { gx = 1; gy = 1; }, general},
        {"x - y", BOTH(x - y), [](double, double, double& gx, double& gy) { gx = 1; gy = -1; }, general},
        {"x * y", BOTH(x * y), [](double x, double y, double& gx, double& gy) { gx = y; gy = x; }, general},
        {"x / y", BOTH(x / y),
         [](double x, double y, double& gx, double& gy) { gx = 1 / y; gy = -x / (y * y); }, general},
        {"-x", BOTH(-x), [](double, double, double& gx, double& gy) { gx = -1; gy = 0; }, general},
        {"x + 2.5", BOTH(x + 2.5), [](double, double, double& gx, double& gy) { gx = 1; gy = 0; }, general},
        {"2.5 + y", BOTH(2.5 + y), [](double, double, double& gx, double& gy) { gx = 0; gy = 1; }, general},
        {"x - 2.5", BOTH(x - 2.5), [](double, double, double& gx, double& gy) { gx = 1; gy = 0; }, general},
        {"2.5 - y", BOTH(2.5 - y), [](double, double, double& gx, double& gy) { gx = 0; gy = -1; }, general},
        {"x * 2.5", BOTH(x * 2.5), [](double, double, double& gx, double& gy) { gx = 2.5; gy = 0; }, general},
        {"2.5 * y", BOTH(2.5 * y), [](double, double, double& gx, double& gy) { gx = 0; gy = 2.5; }, general},
        {"x / 2.5", BOTH(x / 2.5), [](double, double, double& gx, double& gy) { gx = 1 / 2.5; gy = 0; }, general},
        {"2.5 / y", BOTH(2.5 / y),
         [](double, double y, double& gx, double& gy) { gx = 0; gy = -2.5 / (y * y); }, general},
        {"sqrt(x)", BOTH(sqrt(x)),
         [](double x, double, double& gx, double& gy) { gx = 0.5 / std::sqrt(x); gy = 0; }, positive},
        {"sin(x)", BOTH(sin(x)),
         [](double x, double, double& gx, double& gy) { gx = std::cos(x); gy = 0; }, general},
        {"cos(y)", BOTH(cos(y)),
         [](double, double y, double& gx, double& gy) { gx = 0; gy = -std::sin(y); }, general},
        {"log(x)", BOTH(log(x)),
         [](double x, double, double& gx, double& gy) { gx = 1 / x; gy = 0; }, positive},
        {"log1p(x)", BOTH(log1p(x)),
         [](double x, double, double& gx, double& gy) { gx = 1 / (1 + x); gy = 0; },
         {{0.3, 0.8}, {-0.5, 1.0}, {1e-9, 0.0}, {12.5, 3.0}}},
        {"exp(y)", BOTH(exp(y)),
         [](double, double y, double& gx, double& gy) { gx = 0; gy = std::exp(y); }, general},
        // Every quadrant, and on the negative x axis (the branch cut: no differences across it).
        {"atan2(y, x)", BOTH(atan2(y, x)),
         [](double x, double y, double& gx, double& gy) {
             // At (1, 2), x² + y² = 5, so the derivatives are −0.4 and 0.2.
             gx = -y / (x * x + y * y);
             gy = x / (x * x + y * y);
         },
         {{1.0, 2.0}, {-1.0, 2.0}, {-1.0, -2.0}, {1.0, -2.0}, {3.0, 1e-3}}},
        {"atan2(y, x) on the cut", BOTH(atan2(y, x)),
         [](double x, double y, double& gx, double& gy) {
             // At (−1.5, 0) the x derivative is zero and the y derivative is −1.5/2.25 = −2/3. A
             // difference in y would straddle the jump from −π to π, hence the false that ends
             // this row.
             gx = -y / (x * x + y * y);
             gy = x / (x * x + y * y);
         },
         {{-1.5, 0.0}}, false},
        // Expressions as the kernel writes them.
        {"composite", BOTH(sqrt(x * x + y * y) * log1p(x * y) / exp(-0.5 * y) +
                           atan2(sin(x), 2.0 + cos(y)) - 3.0 / (1.0 + x * x)),
         nullptr, {{0.3, 0.8}, {1.7, 1.1}, {0.9, -0.4}}},
    };
}

// Runs every row at each of its points. A failure is recorded with the row's name and point and
// the loop goes on, so one run reports all of them.
void operations() {
    for (const case_& c : cases()) {
        for (const point p : c.at) {
            const D r = c.f_dual(D::variable(p.x, 0), D::variable(p.y, 1));
            const std::string where = std::string(c.name) + ld_test::format(" at (%g, %g)", p.x, p.y);
            // Equality with no tolerance, since the dual's value must follow the same arithmetic
            // as the double's. Written as a negated ==, it also fails on NaN, but it does not tell
            // 0 from −0.
            if (!(r.v == c.f(p.x, p.y)))
                ld_test::fail(__FILE__, __LINE__, where + ": value not the double's");
            if (c.exact) {
                double gx, gy;
                c.exact(p.x, p.y, gx, gy);
                // The tolerance is purely relative, a few units of rounding. Where the exact
                // derivative is 0, as for y in "x + 2.5", it shrinks to 0 and the dual's must be
                // exactly 0.
                if (!(std::fabs(r.g[0] - gx) <= 1e-15 * std::fabs(gx) &&
                      std::fabs(r.g[1] - gy) <= 1e-15 * std::fabs(gy)))
                    ld_test::fail(__FILE__, __LINE__,
                                  where + ld_test::format(": derivatives %.17g, %.17g", r.g[0], r.g[1]));
            }
            if (c.differences) {
                // Each difference moves one coordinate and holds the other, and uses only the
                // double version, so it shares no derivative code with the dual numbers.
                const double dx = richardson([&](double x) { return c.f(x, p.y); }, p.x);
                const double dy = richardson([&](double y) { return c.f(p.x, y); }, p.y);
                // Rounding in a difference grows with the size of f, so the tolerance does too,
                // but never drops below 1e-9: exp(3) ≈ 20.1 allows about 2e-8.
                const double scale = std::fmax(1.0, std::fabs(c.f(p.x, p.y)));
                if (!(std::fabs(r.g[0] - dx) <= 1e-9 * scale && std::fabs(r.g[1] - dy) <= 1e-9 * scale))
                    ld_test::fail(__FILE__, __LINE__,
                                  where + ld_test::format(": %.17g, %.17g against differences %.3g",
                                                          r.g[0], r.g[1], std::fmax(std::fabs(r.g[0] - dx), std::fabs(r.g[1] - dy))));
            }
        }
    }
}

// Where the derivative does not exist it is taken as 0, never NaN: sqrt at 0 (a separation
// of 0), atan2 at the origin.
void conventions_at_singular_points() {
    const D zero = D::variable(0.0, 0);
    // The plain chain rule would multiply 0.5/sqrt(0), infinite, by the seeds 1 and 0, giving
    // infinity in slot 0 and NaN in slot 1. Comparing both slots with 0 catches either.
    const D s = sqrt(zero);
    CHECK(s.v == 0.0 && s.g[0] == 0.0 && s.g[1] == 0.0);
    // Here the usual formula divides by x² + y² = 0, so both slots would be 0/0.
    const D a = atan2(D::variable(0.0, 1), zero);
    CHECK(a.v == 0.0 && a.g[0] == 0.0 && a.g[1] == 0.0);
    // A constant carries no derivatives, through any operation.
    const D c = sin(D(0.7)) * exp(D(1.2)) / D(3.0);
    CHECK(c.g[0] == 0.0 && c.g[1] == 0.0);
}

}  // namespace

int main() {
    operations();
    conventions_at_singular_points();
    return ld_test::finish("dual numbers");
}
