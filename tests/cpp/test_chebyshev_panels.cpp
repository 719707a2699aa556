// The piecewise Chebyshev interpolant: exact to rounding on polynomials of degree below its
// points a panel (in x, and in u = sqrt(distance) on the panels next to a singular point),
// its error within target on a function with a (x − s)^(3/2) contact, and its batch
// evaluations the same numbers as its point-by-point ones.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "check.hpp"
#include "chebyshev_panels.hpp"

namespace {

using ld::panel_segment;

// Σ c_k x^k and Σ |c_k x^k| (the scale of its rounding).
struct polynomial {
    std::vector<double> c;
    double operator()(double x) const {
        double p = 0.0;
        for (std::size_t k = c.size(); k-- > 0;) p = p * x + c[k];
        return p;
    }
    double scale(double x) const {
        double s = 0.0, power = 1.0;
        for (double ck : c) {
            s += std::fabs(ck) * power;
            power *= std::fabs(x);
        }
        return s;
    }
};

// Coefficients of a fixed pseudo-random sequence in [−1, 1].
polynomial of_degree(int degree, unsigned seed) {
    polynomial p;
    unsigned state = seed;
    for (int k = 0; k <= degree; ++k) {
        state = state * 1664525u + 1013904223u;
        p.c.push_back(static_cast<double>(state >> 8) / 8388608.0 - 1.0);
    }
    return p;
}

std::vector<double> grid(double a, double b, int count) {
    std::vector<double> x(count);
    for (int i = 0; i < count; ++i) x[i] = a + (b - a) * i / (count - 1);
    return x;
}

// A polynomial of degree below m is its own interpolant at m points, on every panel, whatever
// the grading: exact to rounding. Of degree m − 3 its last two coefficients vanish and every
// panel meets a tight target unsplit; of degree m − 1 the wide panels may miss it (no splits
// allowed: the interpolant is kept as fitted, and the target is tight enough that no term is
// dropped).
void exact_on_polynomials_in_x() {
    const std::vector<panel_segment> segments = {
        {-1.0, -0.2, false, true}, {-0.2, 0.4, true, true}, {0.4, 1.0, true, false}};
    for (const int m : {1, 2, 3, 5, 9, 16, 24}) {
        for (const int degree : {m - 3, m - 1}) {
            if (degree < 0) continue;
            const polynomial p = of_degree(degree, 17u + m + degree);
            ld::chebyshev_panels panels;
            const bool met = panels.build(segments, m, 3, 0.3, {1e-12}, 0,
                                          [&](const double* x, double* y, int count) {
                                              for (int i = 0; i < count; ++i) y[i] = p(x[i]);
                                          });
            if (degree <= m - 3) CHECK(met);
            for (const double x : grid(-1.0, 1.0, 2001))
                CHECK_NEAR(panels(x), p(x), 64 * 0x1p-52 * p.scale(x) * m);
        }
    }
}

// Near a singular point the panel is fitted in u = sqrt((x − s)/w): a polynomial in x of
// degree ≤ (m − 1)/2 is one in u of degree ≤ m − 1, so still exact; and (x − s)^(3/2) is u³.
void exact_on_polynomials_in_the_square_root() {
    const double s = 0.6;  // the singular point
    const std::vector<panel_segment> segments = {{0.0, s, false, true}, {s, 1.4, true, false}};
    for (const int m : {7, 12, 20}) {
        const polynomial p = of_degree((m - 1) / 2, 5u + m);
        const auto f = [&](double x) {
            const double r = std::fabs(x - s);
            return p(x) + 0.5 * r * std::sqrt(r);
        };
        ld::chebyshev_panels panels;
        panels.map_singular_panels(true);
        // Elsewhere r^(3/2) is no polynomial in x: those panels miss the (tight) target and are
        // not split.
        panels.build(segments, m, 2, 0.25, {1e-14}, 0, [&](const double* x, double* y, int count) {
            for (int i = 0; i < count; ++i) y[i] = f(x[i]);
        });
        // The panels next to s: the last grading level on either side.
        const double width = 0.6 * 0.25 * 0.25;  // of the panel next to s on the left
        for (const double x : grid(s - width * (1.0 - 1e-9), s + 0.8 * 0.0625 * (1.0 - 1e-9), 2001)) {
            const double scale = p.scale(x) + 1.0;
            CHECK_NEAR(panels(x), f(x), 256 * 0x1p-52 * scale * m);
        }
    }
}

// A contact like the flux's: refined until each panel's estimate is within target; the error
// against the function on a dense grid stays within it.
void within_target_at_a_contact() {
    const double s = 0.9;
    const auto f = [&](double x) {
        const double r = std::fabs(x - s);
        return std::cos(3.0 * x) + (x > s ? 2.0 : -1.0) * r * std::sqrt(r);
    };
    const std::vector<panel_segment> segments = {{0.0, s, false, true}, {s, 2.0, true, false}};
    for (const double target : {1e-6, 1e-9, 1e-12}) {
        ld::chebyshev_panels panels;
        panels.map_singular_panels(true);
        const int m = static_cast<int>(std::ceil(-std::log10(target))) + 1;
        const bool met = panels.build(segments, m, 2, 0.25, {target}, 200,
                                      [&](const double* x, double* y, int count) {
                                          for (int i = 0; i < count; ++i) y[i] = f(x[i]);
                                      });
        CHECK(met);
        double worst = 0.0;
        for (const double x : grid(0.0, 2.0, 40001)) worst = std::fmax(worst, std::fabs(panels(x) - f(x)));
        CHECK(worst <= target);
    }
}

// Several components on shared panels, and the batch evaluations: the same bits as at() and
// operator() point by point, in every grouping of points (one panel, several, NaN among them).
void batches_match_points() {
    constexpr int K = 3;
    const std::vector<panel_segment> segments = {{0.0, 0.5, false, true}, {0.5, 1.5, true, true}};
    const auto f = [](double x, double* y) {
        const double r = std::fabs(x - 0.5) * std::fabs(1.5 - x);
        y[0] = std::exp(-x) + r * std::sqrt(r);
        y[1] = std::sin(2.0 * x);
        y[2] = 1.0 / (1.0 + x * x);
    };
    ld::chebyshev_panels_of<K> panels;
    panels.map_singular_panels(true);
    const bool met = panels.build(segments, 12, 2, 0.25, {1e-10, 1e-9, 1e-8}, 400,
                                  [&](const double* x, double* y, int count) {
                                      for (int i = 0; i < count; ++i) f(x[i], y + K * i);
                                  });
    CHECK(met);
    std::vector<double> x = grid(-0.1, 1.6, 997);  // beyond both ends too
    for (std::size_t i = 0; i < x.size(); i += 7) std::swap(x[i], x[x.size() - 1 - i]);
    x[40] = std::nan("");
    std::vector<double> all(x.size() * K), rows_data(x.size() * K);
    panels.evaluate_all(x.data(), all.data(), x.size());
    double* const rows[K] = {&rows_data[0], &rows_data[x.size()], &rows_data[2 * x.size()]};
    panels.evaluate_rows(x.data(), rows, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        double one[K], exact[K];
        panels.at(x[i], one);
        for (int c = 0; c < K; ++c) {
            CHECK_SAME_BITS(all[i * K + c], one[c]);
            CHECK_SAME_BITS(rows[c][i], one[c]);
        }
        if (x[i] >= 0.0 && x[i] <= 1.5) {
            f(x[i], exact);
            CHECK_NEAR(one[0], exact[0], 1e-10);
            CHECK_NEAR(one[1], exact[1], 1e-9);
            CHECK_NEAR(one[2], exact[2], 1e-8);
        }
    }
    CHECK(std::isnan(all[40 * K]));

    // One component: evaluate(), in place as well.
    ld::chebyshev_panels single;
    single.build(segments, 10, 2, 0.25, {1e-9}, 400, [&](const double* xs, double* y, int count) {
        for (int i = 0; i < count; ++i) {
            double v[K];
            f(xs[i], v);
            y[i] = v[0];
        }
    });
    std::vector<double> y(x.size()), in_place = x;
    single.evaluate(x.data(), y.data(), x.size());
    single.evaluate(in_place.data(), in_place.data(), in_place.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        CHECK_SAME_BITS(y[i], single(x[i]));
        CHECK_SAME_BITS(in_place[i], y[i]);
    }
}

// The batch evaluations (four points to a vector where the CPU has AVX2, blocks of one panel
// and blocks across panels) against operator() and at() point by point, bit for bit: points on
// and a few doubles either side of every edge, runs of every length up to a few blocks from
// every start (so each point falls in blocks of every grouping), in order, reversed and
// shuffled, with a NaN and points beyond both ends.
template <int K>
void vector_evaluation_matches_points(bool mapped) {
    const std::vector<panel_segment> segments = {
        {0.0, 0.5, false, true}, {0.5, 1.2, true, true}, {1.2, 1.5, true, false}};
    const auto f = [](double x, double* y) {
        const double r = std::fabs(x - 0.5) * std::fabs(1.2 - x);
        for (int c = 0; c < K; ++c) y[c] = std::cos((c + 1) * x) + (c + 1) * r * std::sqrt(r);
    };
    std::array<double, K> target;
    target.fill(1e-9);
    ld::chebyshev_panels_of<K> panels;
    panels.map_singular_panels(mapped);
    panels.build(segments, 14, 3, 0.3, target, 300, [&](const double* x, double* y, int count) {
        for (int i = 0; i < count; ++i) f(x[i], y + K * i);
    });
    CHECK(panels.panels() > 8);
    std::vector<double> points;
    for (const double e : panels.edges()) {
        double below = e, above = e;
        points.push_back(e);
        for (int step = 0; step < 3; ++step) {
            points.push_back(below = std::nextafter(below, -1.0));
            points.push_back(above = std::nextafter(above, 2.0));
        }
    }
    for (const double x : grid(-0.05, 1.55, 301)) points.push_back(x);
    const std::size_t sorted_until = points.size();
    std::sort(points.begin(), points.end());
    std::vector<double> reversed(points.rbegin(), points.rend());
    points.insert(points.end(), reversed.begin(), reversed.end());
    unsigned state = 7u;
    std::vector<double> shuffled(points.begin(), points.begin() + sorted_until);
    for (std::size_t i = shuffled.size(); i > 1; --i) {
        state = state * 1664525u + 1013904223u;
        std::swap(shuffled[i - 1], shuffled[state % i]);
    }
    points.insert(points.end(), shuffled.begin(), shuffled.end());
    points[points.size() / 3] = std::nan("");

    std::vector<double> expected(points.size() * K);
    for (std::size_t i = 0; i < points.size(); ++i) panels.at(points[i], &expected[i * K]);
    for (std::size_t i = 0; i < points.size(); ++i)
        if (!std::isnan(points[i])) CHECK_SAME_BITS(expected[i * K], panels(points[i]));
    // Whole arrays, and every run of up to 70 points from starts spread over the array.
    std::vector<std::pair<std::size_t, std::size_t>> runs = {{0, points.size()}};
    for (std::size_t start = 0; start + 70 < points.size(); start += 37)
        for (std::size_t length = 1; length <= 70; length += start % 2 == 0 ? 1 : 5)
            runs.push_back({start, length});
    std::vector<double> all(points.size() * K), rows_data(points.size() * K);
    for (const auto& [start, length] : runs) {
        const double* x = &points[start];
        panels.evaluate_all(x, all.data(), length);
        double* rows[K];
        for (int c = 0; c < K; ++c) rows[c] = &rows_data[c * length];
        panels.evaluate_rows(x, rows, length);
        bool same = true;
        for (std::size_t i = 0; i < length; ++i)
            for (int c = 0; c < K; ++c) {
                const double want = expected[(start + i) * K + c];
                same &= std::memcmp(&all[i * K + c], &want, sizeof want) == 0;
                same &= std::memcmp(&rows[c][i], &want, sizeof want) == 0;
            }
        CHECK(same);
        if constexpr (K == 1) {
            std::vector<double> y(length), in_place(x, x + length);
            panels.evaluate(x, y.data(), length);
            panels.evaluate(in_place.data(), in_place.data(), length);
            CHECK(std::memcmp(y.data(), &expected[start], length * sizeof(double)) == 0);
            CHECK(std::memcmp(in_place.data(), &expected[start], length * sizeof(double)) == 0);
        }
    }
}

}  // namespace

int main() {
    exact_on_polynomials_in_x();
    exact_on_polynomials_in_the_square_root();
    within_target_at_a_contact();
    batches_match_points();
    for (const bool mapped : {true, false}) {
        vector_evaluation_matches_points<1>(mapped);
        vector_evaluation_matches_points<5>(mapped);
    }
    return ld_test::finish("chebyshev panels");
}
