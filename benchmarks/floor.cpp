// The floor of the ring loop: only the maths-library calls that one ring makes (three acos,
// two sqrt, one pow), on the arguments the workload's rings really produce. Also counts the
// workload's rings exactly, by walking the same ring boundaries as the engine.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

struct ring_args {
    double x;      // boundary whose acos gives the next width
    double arg1;   // the two acos arguments of the overlap at that boundary
    double arg2;
    double arg3;   // the overlap's square-root argument
    double one_minus_x2;  // the profile's square-root argument, at the ring's middle
};

// Calls fn(x, dx) for each full ring boundary x (with the ring's width dx), then once for the
// last ring at x_out; returns the number of rings.
template <class Fn>
std::int64_t walk_rings(double d, double rprs, double fac, Fn&& fn) {
    const double x_in = d - rprs > 0.0 ? d - rprs : 0.0;
    const double x_out = d + rprs < 1.0 ? d + rprs : 1.0;
    if (x_in >= 1.0 || x_out - x_in < 1e-7) return 0;
    double x = x_in;
    double dx = fac * std::acos(x);
    x = x + dx;
    std::int64_t rings = 1;
    while (x < x_out) {
        fn(x, dx);
        dx = fac * std::acos(x);
        x = x + dx;
        ++rings;
    }
    fn(x_out, (x_out - x) + dx);
    return rings;
}

std::vector<ring_args> workload_args(const double* d, int n, double rprs, double fac) {
    std::vector<ring_args> out;
    for (int i = 0; i < n; ++i) {
        const double di = d[i];
        walk_rings(di, rprs, fac, [&](double x, double dx) {
            const double R = rprs;
            double mid = x - dx / 2;
            if (mid > 0.99995) mid = 0.99995;
            out.push_back({x, ((di * di + x * x) - R * R) / ((2 * di) * x),
                           ((di * di + R * R) - x * x) / ((2 * di) * R),
                           (-di + x + R) * (di + x - R) * (di - x + R) * (di + x + R),
                           1 - mid * mid});
        });
    }
    return out;
}

}  // namespace

extern "C" {

std::int64_t count_rings(const double* d, int n, double rprs, double fac) {
    std::int64_t rings = 0;
    for (int i = 0; i < n; ++i) rings += walk_rings(d[i], rprs, fac, [](double, double) {});
    return rings;
}

// Best time per ring, in nanoseconds, of `repeats` passes of the six calls over every ring.
double floor_ns_per_ring(const double* d, int n, double rprs, double c2, double fac, int repeats,
                         double* checksum) {
    const std::vector<ring_args> rings = workload_args(d, n, rprs, fac);
    double best = INFINITY;
    double total = 0.0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (const ring_args& a : rings) {
            s0 += std::acos(a.x);
            s1 += std::acos(a.arg1) + std::acos(a.arg2);
            s2 += std::sqrt(a.arg3 > 0.0 ? a.arg3 : 0.0);
            s3 += std::pow(std::sqrt(a.one_minus_x2), c2);
        }
        const auto stop = std::chrono::steady_clock::now();
        total += s0 + s1 + s2 + s3;
        const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
        if (ns < best) best = ns;
    }
    *checksum = total;
    return rings.empty() ? 0.0 : best / static_cast<double>(rings.size());
}
}
