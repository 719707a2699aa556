// The transit model below Python: its flux is the light-curve model's at the orbit's
// separations, a smeared flux the mean of its sub-exposures', the partials those of the flux
// by the elements; a stop ends a call on the calling thread's word, a block that throws is
// rethrown and the pool computes the same numbers after; a table of rows is its rows.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "check.hpp"
#include "many_transits.hpp"
#include "model/light_curve_model.hpp"
#include "model/transit_model.hpp"

// ThreadSanitizer's runtime keeps operator new for itself: there the failing block is left to
// the pool's own test.
#if defined(__SANITIZE_THREAD__)
#define LD_FAILING_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LD_FAILING_ALLOCATIONS 0
#endif
#endif
#ifndef LD_FAILING_ALLOCATIONS
#define LD_FAILING_ALLOCATIONS 1
#endif

#if LD_FAILING_ALLOCATIONS
// GCC sees the replaced operator new as malloc's and its matching delete as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Every allocation fails while this is set: a block's first allocation throws std::bad_alloc.
static std::atomic<bool> allocations_fail{false};

void* operator new(std::size_t size) {
    if (allocations_fail.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using ld::pi;
const auto never = [] { return false; };

double radians(double degrees) { return degrees * (pi / 180.0); }

struct system_case {
    const char* name;
    ld::transit_parameters p;
};

const system_case systems[] = {
    {"circular", {{0.0, 3.0, 8.0, radians(87.9), 0.0, radians(90.0)}, 0.1, 0.7, 0.6}},
    {"grazing", {{0.1, 2.0, 6.0, radians(80.2), 0.0, radians(40.0)}, 0.12, 0.4, 1.3}},
    {"eccentric", {{0.0, 3.0, 8.0, radians(88.0), 0.3, radians(250.0)}, 0.1, 0.7, 0.6}},
    {"large occulter", {{0.0, 5.0, 10.0, radians(89.0), 0.1, radians(10.0)}, 1.5, 0.3, 2.5}},
};

// Times across the transit and beyond, behind the star too, with a NaN.
std::vector<double> times(std::int64_t n, double span) {
    std::vector<double> t(n);
    for (std::int64_t i = 0; i < n; ++i) t[i] = -span + 2.0 * span * i / (n - 1);
    t[n / 3] = std::numeric_limits<double>::quiet_NaN();
    return t;
}

// The light-curve model's fluxes at the separations the orbit gives (+∞ behind the star,
// where the flux is 1), with a call of the same size.
std::vector<double> fluxes_of_separations(const ld::transit_parameters& p,
                                          const std::vector<double>& t, int how, int threads) {
    const ld::sky_orbit sky(p.o);
    std::vector<double> d(t.size()), f(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const ld::sky_point s = sky.at(t[i]);
        d[i] = ld::sky_orbit::in_front(s) ? s.d : HUGE_VAL;
    }
    double* const rows[1] = {f.data()};
    ld::light_curve_model<false> model(p.rprs, p.c1, p.c2, 1e-6, how);
    CHECK(model.evaluate(d.data(), rows, static_cast<std::int64_t>(d.size()), threads, never));
    return f;
}

std::vector<double> transit_fluxes(const ld::transit_parameters& p, const std::vector<double>& t,
                                   double exp_time, int k, int how, int threads) {
    std::vector<double> f(t.size());
    CHECK(ld::transit_fluxes(p, exp_time, k, 1e-6, how, t.data(), f.data(),
                             static_cast<std::int64_t>(t.size()), threads, never));
    return f;
}

// For every method and thread count, and both of a call's rounds (a call the interpolant
// serves without smearing computes the separations in the build's round).
void flux_is_the_light_curve_of_the_separations() {
    for (const system_case& s : systems) {
        for (const std::int64_t n : {std::int64_t{40}, std::int64_t{20000}}) {
            const std::vector<double> t = times(n, 0.4);
            for (const int how : {ld::automatic, ld::kernel_only, ld::interpolant_only}) {
                const std::vector<double> expected = fluxes_of_separations(s.p, t, how, 1);
                for (const int threads : {1, 4}) {
                    const std::vector<double> f = transit_fluxes(s.p, t, 0.0, 1, how, threads);
                    int differ = 0;
                    for (std::int64_t i = 0; i < n; ++i) {
                        const bool same = (std::isnan(f[i]) && std::isnan(expected[i])) ||
                                          f[i] == expected[i];
                        differ += !same;
                    }
                    if (differ != 0)
                        ld_test::fail(__FILE__, __LINE__,
                                      ld_test::format("%s, %lld times, method %d, %d threads: %d "
                                                      "fluxes differ", s.name,
                                                      static_cast<long long>(n), how, threads,
                                                      differ));
                    CHECK(std::isnan(f[n / 3]));
                }
            }
        }
    }
}

// A smeared exposure's flux is the mean of its sub-exposures' fluxes, taken in order.
void smeared_flux_is_the_mean_of_its_sub_exposures() {
    const double exp_time = 0.03;
    for (const system_case& s : systems) {
        for (const int k : {3, 16}) {
            const std::vector<double> t = times(500, 0.2);
            const std::vector<double> offset = ld::exposure_offsets(exp_time, k);
            CHECK(static_cast<int>(offset.size()) == k);
            CHECK_NEAR(offset[0], -exp_time * (0.5 - 0.5 / k), 1e-17);
            CHECK_NEAR(offset[k - 1] + offset[0], 0.0, 1e-17);
            std::vector<double> sub;
            for (const double ti : t)
                for (const double o : offset) sub.push_back(ti + o);
            // The interpolant alone: its panels depend on the parameters, not on the call.
            const int only = ld::interpolant_only;
            const std::vector<double> f_sub = transit_fluxes(s.p, sub, 0.0, 1, only, 1);
            const std::vector<double> f = transit_fluxes(s.p, t, exp_time, k, only, 3);
            for (std::size_t i = 0; i < t.size(); ++i) {
                double total = 0.0;
                for (int j = 0; j < k; ++j) total += f_sub[i * k + j];
                const double mean = total / k;
                if (!((std::isnan(mean) && std::isnan(f[i])) || mean == f[i]))
                    ld_test::fail(__FILE__, __LINE__,
                                  ld_test::format("%s, k %d, t %.17g: %.17g, mean %.17g", s.name,
                                                  k, t[i], f[i], mean));
            }
        }
    }
    CHECK(ld::exposure_offsets(0.0, 7).size() == 1);  // no exposure time: instantaneous
    CHECK(ld::exposure_offsets(0.02, 1).size() == 1);
}

// The flux with partials: the flux's bits by the kernel, and the partials against central
// differences of the flux model in each parameter (the orbit's chained through d).
void partials_are_the_flux_derivatives() {
    for (const system_case& s : systems) {
        const std::vector<double> t = times(301, 0.12);
        const std::int64_t n = static_cast<std::int64_t>(t.size());
        for (const double exp_time : {0.0, 0.01}) {
            const int k = exp_time > 0.0 ? 5 : 1;
            std::vector<double> f(n), p(ld::transit_partial_rows * n);
            CHECK(ld::transit_fluxes_with_partials(s.p, exp_time, k, 1e-9, ld::kernel_only,
                                                   t.data(), f.data(), p.data(), n, 2, never));
            std::vector<double> plain(n);
            CHECK(ld::transit_fluxes(s.p, exp_time, k, 1e-9, ld::kernel_only, t.data(),
                                     plain.data(), n, 1, never));
            for (std::int64_t i = 0; i < n; ++i)
                CHECK((std::isnan(f[i]) && std::isnan(plain[i])) || f[i] == plain[i]);
            // The parameters in the order of the partials' rows.
            for (int row = 0; row < ld::transit_partial_rows; ++row) {
                const auto shifted = [&](double h) {
                    ld::transit_parameters q = s.p;
                    double* const slot[9] = {&q.o.t0, &q.o.per, &q.rprs, &q.o.a, &q.o.inc,
                                             &q.o.ecc, &q.o.w, &q.c1, &q.c2};
                    *slot[row] += h;
                    std::vector<double> g(n);
                    CHECK(ld::transit_fluxes(q, exp_time, k, 1e-12, ld::kernel_only, t.data(),
                                             g.data(), n, 1, never));
                    return g;
                };
                if (row == 5 && s.p.o.ecc == 0.0) continue;  // ecc = 0 is the domain's edge
                const double h = 1e-6;
                const std::vector<double> up = shifted(h), down = shifted(-h);
                double worst = 0.0;
                for (std::int64_t i = 0; i < n; ++i) {
                    if (std::isnan(f[i])) continue;
                    const double difference = (up[i] - down[i]) / (2.0 * h);
                    worst = std::max(worst, std::fabs(difference - p[row * n + i]));
                }
                if (!(worst <= 2e-4))
                    ld_test::fail(__FILE__, __LINE__,
                                  ld_test::format("%s, exp_time %g: partial by %s off by %.3g",
                                                  s.name, exp_time,
                                                  ld::transit_partial_names[row], worst));
            }
        }
    }
}

// A stop asked on the calling thread alone ends the call (false) at the poll that says so; the
// caller polls between the blocks it runs, so on one thread at each of them (on several, the
// workers may take every block while the caller is kept off its CPU: then it never polls).
void stop_ends_a_call() {
    const std::vector<double> t = times(400000, 0.3);
    const std::int64_t n = static_cast<std::int64_t>(t.size());
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<double> f(n), p(ld::transit_partial_rows * n);
    for (const system_case& s : systems) {
        for (const int how : {ld::automatic, ld::kernel_only}) {
            for (const double exp_time : {0.0, 0.02}) {
                for (const int threads : {1, 4}) {
                    const int stop_at = threads == 1 ? 3 : 1;
                    std::atomic<int> polls{0}, elsewhere{0};
                    const auto stop = [&] {
                        if (std::this_thread::get_id() != caller) ++elsewhere;
                        return ++polls >= stop_at;
                    };
                    for (const bool partials : {false, true}) {
                        polls = 0;
                        const bool done =
                            partials
                                ? ld::transit_fluxes_with_partials(s.p, exp_time, 3, 1e-6, how,
                                                                   t.data(), f.data(), p.data(), n,
                                                                   threads, stop)
                                : ld::transit_fluxes(s.p, exp_time, 3, 1e-6, how, t.data(),
                                                     f.data(), n, threads, stop);
                        const bool right = threads == 1 ? !done && polls == stop_at
                                                        : (!done && polls == stop_at) ||
                                                              (done && polls == 0);
                        if (!right)
                            ld_test::fail(__FILE__, __LINE__,
                                          ld_test::format("%s, method %d, exp_time %g, %d "
                                                          "threads, partials %d: done %d after "
                                                          "%d polls", s.name, how, exp_time,
                                                          threads, partials, done, polls.load()));
                    }
                    CHECK(elsewhere.load() == 0);
                }
            }
        }
    }
    CHECK(ld::transit_fluxes(systems[0].p, 0.0, 1, 1e-6, ld::automatic, t.data(), f.data(), n, 4,
                             never));
}

// A block whose allocation fails: std::bad_alloc out of the call, and the pool's next calls
// give the numbers they gave before.
void a_failing_block_propagates() {
#if LD_FAILING_ALLOCATIONS
    const std::vector<double> t = times(100000, 0.3);
    const std::int64_t n = static_cast<std::int64_t>(t.size());
    for (const system_case& s : systems) {
        for (const double exp_time : {0.0, 0.02}) {
            const std::vector<double> offset = ld::exposure_offsets(exp_time, 4);
            std::vector<double> before(n), after(n), f(n);
            ld::transit_model<false> model(s.p, offset, 1e-6, ld::kernel_only);
            CHECK(model.fluxes(t.data(), before.data(), n, 4, never));  // the pool warmed
            bool thrown = false;
            allocations_fail = true;
            try {
                model.fluxes(t.data(), f.data(), n, 4, never);
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
            allocations_fail = false;
            CHECK(thrown);
            CHECK(model.fluxes(t.data(), after.data(), n, 4, never));
            for (std::int64_t i = 0; i < n; ++i)
                CHECK((std::isnan(before[i]) && std::isnan(after[i])) || before[i] == after[i]);
        }
    }
#endif
}

// A refused light curve: a negative separation, before any work.
void negative_separation_is_refused() {
    const double d[3] = {0.1, -1e-300, 0.5};
    double f[3] = {7.0, 7.0, 7.0};
    double* const rows[1] = {f};
    ld::light_curve_model<false> model(0.1, 0.7, 0.6, 1e-6, ld::automatic);
    bool refused = false;
    try {
        model.evaluate(d, rows, 3, 1, never);
    } catch (const std::invalid_argument& error) {
        refused = std::string(error.what()) == ld::negative_separation_message;
    }
    CHECK(refused);
    CHECK(f[0] == 7.0);
}

// Each row of a table as its own one-thread transit, whatever the threads (and a long row
// shared over them).
void table_rows_are_transits() {
    const std::int64_t rows = 4;
    std::vector<double> elements(9 * rows);
    for (std::int64_t i = 0; i < rows; ++i) {
        const ld::transit_parameters& p = systems[i].p;
        const double values[9] = {p.o.t0, p.o.per, p.rprs, p.o.a, p.o.inc,
                                  p.c1,   p.c2,    p.o.ecc, p.o.w};
        for (int c = 0; c < 9; ++c) elements[c * rows + i] = values[c];
    }
    const std::vector<std::int64_t> lengths = {30, 200000, 5, 3000};
    std::vector<std::int64_t> offsets = {0};
    std::vector<double> t;
    for (const std::int64_t m : lengths) {
        const std::vector<double> part = times(m, 0.3);
        t.insert(t.end(), part.begin(), part.end());
        offsets.push_back(static_cast<std::int64_t>(t.size()));
    }
    for (const double exp_time : {0.0, 0.02}) {
        for (const int threads : {1, 6}) {
            const ld::transit_table table{elements.data(), rows, t.data(),
                                          static_cast<std::int64_t>(t.size()), offsets.data()};
            std::vector<double> f(t.size());
            CHECK(ld::many_transits(table, exp_time, 3, 1e-6, ld::automatic, f.data(), threads,
                                    never));
            for (std::int64_t i = 0; i < rows; ++i) {
                const std::vector<double> ti(t.begin() + offsets[i], t.begin() + offsets[i + 1]);
                const std::vector<double> alone =
                    transit_fluxes(systems[i].p, ti, exp_time, 3, ld::automatic, 1);
                int differ = 0;
                for (std::size_t j = 0; j < ti.size(); ++j) {
                    const double x = f[offsets[i] + j];
                    differ += !((std::isnan(x) && std::isnan(alone[j])) || x == alone[j]);
                }
                if (differ != 0)
                    ld_test::fail(__FILE__, __LINE__,
                                  ld_test::format("row %lld, %d threads: %d fluxes differ",
                                                  static_cast<long long>(i), threads, differ));
            }
        }
    }
}

}  // namespace

int main() {
    flux_is_the_light_curve_of_the_separations();
    smeared_flux_is_the_mean_of_its_sub_exposures();
    partials_are_the_flux_derivatives();
    stop_ends_a_call();
    a_failing_block_propagates();
    negative_separation_is_refused();
    table_rows_are_transits();
    return ld_test::finish("transit model");
}
