// elementary.hpp's log, log of 1 − s and 1 − e^x against long double over the ranges the
// kernel uses (subnormals, s and v next to 0, x next to 0 and below the clamp), in ulps; the
// quarter-turn sine and cosine; and the batched paths (vectorised loops) against one-by-one
// calls, to the bit.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "check.hpp"
#include "dual.hpp"
#include "elementary.hpp"
#include "laws/power2.hpp"
#include "sin_cos.hpp"

namespace {

namespace el = ld::elementary;

// |got − want| in ulps of want (as a double).
double ulps(double got, long double want) {
    const double w = static_cast<double>(want);
    if (w == 0.0) return got == 0.0 ? 0.0 : HUGE_VAL;
    const double ulp = std::nextafter(std::fabs(w), HUGE_VAL) - std::fabs(w);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - want) / ulp);
}

#define CHECK_ULPS(got, want, most)                                                         \
    do {                                                                                    \
        const double check_u_ = ulps((got), (want));                                        \
        if (!(check_u_ <= (most)))                                                          \
            ::ld_test::fail(__FILE__, __LINE__,                                             \
                            ::ld_test::format("%s: %.3g ulps (at most %g)", #got, check_u_, \
                                              static_cast<double>(most)));                 \
    } while (0)

std::mt19937_64 rng(21);
double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

// x = (1 + u)·2^−e over every binade of (0, 2], subnormals included.
double any_positive() { return std::ldexp(1.0 + uniform(), -static_cast<int>(uniform() * 1075)); }

void logs() {
    for (int i = 0; i < 200000; ++i) {
        const double x = any_positive();
        if (x == 0.0) continue;
        CHECK_ULPS(el::log(x), std::log(static_cast<long double>(x)), 3);
    }
    // next to 1 (where the result is small) and at the ends of the reduction's range
    for (int e = 1; e <= 60; ++e)
        for (double x : {1.0 + std::ldexp(1.0, -e), 1.0 - std::ldexp(1.0, -e)})
            CHECK_ULPS(el::log(x), std::log(static_cast<long double>(x)), 3);
    for (double x : {std::sqrt(2.0), std::sqrt(0.5), 0x1p-1022, 0x1p-1074, 0x1.fffffffffffffp-1023,
                     0.5, 2.0, 1e300})
        CHECK_ULPS(el::log(x), std::log(static_cast<long double>(x)), 3);
    CHECK(el::log(1.0) == 0.0);
    CHECK(el::log(0.0) == -HUGE_VAL);
}

// log(1 − s) from s below 1/2 (s down to far below an ulp of 1), from v above.
void logs_of_complements() {
    for (int i = 0; i < 200000; ++i) {
        const double s = 0.5 * std::ldexp(uniform(), -static_cast<int>(uniform() * 1000));
        if (!(s < 0.5)) continue;
        CHECK_ULPS(el::log_complement(s, 1.0 - s), std::log1p(-static_cast<long double>(s)), 3);
    }
    for (int i = 0; i < 200000; ++i) {  // v = 1 − s ≤ 1/2, given exactly, down to subnormals
        const double v = 0.5 * std::ldexp(1.0 + uniform(), -1 - static_cast<int>(uniform() * 1074));
        if (v == 0.0) continue;
        CHECK_ULPS(el::log_complement(1.0 - v, v), std::log(static_cast<long double>(v)), 3);
    }
    for (double s : {0.0, 1e-300, 0x1p-60, 0x1p-53, 0x1p-52, 0.25, 0.5 - 0x1p-54})
        CHECK_ULPS(el::log_complement(s, 1.0 - s), std::log1p(-static_cast<long double>(s)), 3);
}

void one_minus_exps() {
    for (int i = 0; i < 200000; ++i) {
        const double x = -80.0 * std::ldexp(uniform(), -static_cast<int>(uniform() * 1000));
        CHECK_ULPS(el::one_minus_exp(x), -std::expm1(static_cast<long double>(x)), 3);
    }
    // the reduction's switches between k and k − 1, and the clamp
    for (int k = 0; k <= 90; ++k) {
        const double x = -(k + 0.5) * 0.6931471805599453;
        for (double y : {std::nextafter(x, -HUGE_VAL), x, std::nextafter(x, 0.0)})
            CHECK_ULPS(el::one_minus_exp(y), -std::expm1(static_cast<long double>(y)), 3);
    }
    for (double x : {-1e-300, -0x1p-1074, -0x1p-60, -0x1p-27, -60.0, -61.0, -1e6})
        CHECK_ULPS(el::one_minus_exp(x), -std::expm1(static_cast<long double>(x)), 3);
    CHECK(el::one_minus_exp(0.0) == 0.0);
    CHECK(el::one_minus_exp(-HUGE_VAL) == 1.0);
}

void quarter_turns() {
    for (int i = 0; i <= 4000; ++i) {
        const double x = 1.5707963267948966 * i / 4000;
        double s, c;
        ld::sin_cos_quarter_turn(x, s, c);
        // absolute error against the true sine and cosine of x (x itself is exact)
        CHECK_NEAR(s, static_cast<double>(std::sin(static_cast<long double>(x))), 2.5e-16);
        CHECK_NEAR(c, static_cast<double>(std::cos(static_cast<long double>(x))), 2.5e-16);
        // a dual number's value gets the same bits, and its slopes are cos and −sin
        const ld::dual<1> xd = ld::dual<1>::variable(x, 0);
        ld::dual<1> sd, cd;
        ld::sin_cos_quarter_turn(xd, sd, cd);
        CHECK_SAME_BITS(sd.v, s);
        CHECK_SAME_BITS(cd.v, c);
        CHECK_NEAR(sd.g[0], c, 4e-15);
        CHECK_NEAR(cd.g[0], -s, 4e-15);
    }
}

// One at a time, out of line: never part of a vectorised loop.
[[gnu::noinline]] double H_alone(const power2::law<double>& law, double s, double v) {
    return law.H(s, v);
}

// H_many (vectorised, in passes) gives H's bits one by one, at any count and offset; and P
// against a long double transcription of (1 − v^β)/s next to the centre and the limb.
void batched_law() {
    for (double c2 : {-1.9, -0.8, 0.6, 3.0, 100.0}) {
        const power2::law<double> law(0.7, c2);
        std::vector<double> s, v;
        for (int i = 0; i < 203; ++i) {
            const double t = uniform();
            const double small = std::ldexp(uniform(), -static_cast<int>(uniform() * 200));
            const double si = i % 3 == 0 ? small : (i % 3 == 1 ? 1.0 - small : t);
            s.push_back(i == 7 ? 0.0 : si);
            v.push_back(i % 3 == 1 ? small : 1.0 - s.back());
        }
        std::vector<double> out(s.size());
        for (std::size_t first : {std::size_t(0), std::size_t(1), std::size_t(5)}) {
            law.H_many(s.data() + first, v.data() + first, out.data(), s.size() - first);
            for (std::size_t i = first; i < s.size(); ++i)
                CHECK_SAME_BITS(out[i - first], H_alone(law, s[i], v[i]));
        }
        law.H_many(s.data(), v.data(), out.data(), s.size());
        const long double beta = (c2 + 2.0L) / 2.0L;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == 0.0) {
                CHECK_SAME_BITS(out[i], law.half_uniform + law.k * law.beta);
                continue;
            }
            const long double log_v = s[i] < 0.5 ? std::log1p(-static_cast<long double>(s[i]))
                                                 : std::log(static_cast<long double>(v[i]));
            const long double P = -std::expm1(beta * log_v) / s[i];
            const double got = (out[i] - law.half_uniform) / law.k;
            CHECK_NEAR(got, static_cast<double>(P), 1e-14 * static_cast<double>(P));
        }
    }
}

}  // namespace

int main() {
    logs();
    logs_of_complements();
    one_minus_exps();
    quarter_turns();
    batched_law();
    return ld_test::finish("test_elementary");
}
