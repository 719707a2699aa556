// How in_gathered_chunks shares a call's points among the routes: every point served once,
// those known without the interpolant (NaN, off the disk, covered, any point for r = 0) by
// exact alone, the others by whole (in runs of gather_run or more, or a whole chunk) or
// gathered with their own separations, over chunks of every arrangement and length.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "fast_curve.hpp"

namespace {

bool needs_interpolant(double d, double r) { return r != 0.0 && d < 1.0 + r && r < 1.0 + d; }

void bits_match_the_scalar_test() {
    std::mt19937_64 random(5);
    for (const double r : {0.0, 0.1, 1.3}) {
        std::vector<double> d(ld::gather_chunk);
        const double pool[] = {0.0, 0.05, 0.3, 0.5, 1.0, 1.1, 1.1 + 1e-16, 2.0, NAN, INFINITY};
        for (double& x : d) x = pool[random() % 10];
        for (int count = 0; count <= ld::gather_chunk; ++count) {
            std::uint64_t on[ld::gather_words];
            ld::on_the_disk_bits(d.data(), count, r, on);
            for (int j = 0; j < ld::gather_chunk; ++j) {
                const bool bit = (on[j >> 6] >> (j & 63)) & 1;
                CHECK(bit == (j < count && needs_interpolant(d[j], r)));
            }
        }
    }
}

void every_point_served_once_by_its_route() {
    std::mt19937_64 random(7);
    for (const double r : {0.0, 0.1, 1.3}) {
        const double on_disk[] = {std::fabs(1.0 - r) + 1e-3, 0.5 * (2.0 + r), 1.0 + r - 1e-9};
        const double known[] = {NAN, 1.0 + r, 3.0, r > 1.0 ? r - 1.0 : 5.0, r > 1.0 ? 0.0 : 4.0};
        for (const int count : {0, 1, 63, 64, 65, 255, 256, 257, 700}) {
            for (const int style : {0, 1, 2, 3}) {  // all on; runs; alternating; at random
                std::vector<double> d(count);
                for (int i = 0; i < count;) {
                    const int length = style == 0 ? count
                                       : style == 2 ? 1
                                                    : 1 + static_cast<int>(random() % 120);
                    const bool on = style == 0 || (style == 2 ? i % 2 == 0 : random() % 2 == 0);
                    for (int j = 0; j < length && i < count; ++j, ++i)
                        d[i] = on ? on_disk[random() % 3] : known[random() % 5];
                }
                std::vector<int> served(count, 0), route(count, -1);
                ld::in_gathered_chunks(
                    d.data(), count, r,
                    [&](std::int64_t i, double di) {
                        CHECK(di == d[i] || (std::isnan(di) && std::isnan(d[i])));
                        ++served[i];
                        route[i] = 0;
                    },
                    [&](const double* x, const std::int64_t* where, int gathered) {
                        for (int j = 0; j < gathered; ++j) {
                            CHECK(x[j] == d[where[j]]);
                            CHECK(j == 0 || where[j] > where[j - 1]);
                            ++served[where[j]];
                            route[where[j]] = 1;
                        }
                    },
                    [&](std::int64_t first, std::int64_t n) {
                        CHECK(n >= ld::gather_run || n == std::min<std::int64_t>(
                                                             ld::gather_chunk, count - first));
                        for (std::int64_t i = first; i < first + n; ++i) {
                            ++served[i];
                            route[i] = 2;
                        }
                    });
                for (int i = 0; i < count; ++i) {
                    CHECK(served[i] == 1);
                    CHECK((route[i] == 0) == !needs_interpolant(d[i], r));
                }
            }
        }
    }
}

}  // namespace

int main() {
    bits_match_the_scalar_test();
    every_point_served_once_by_its_route();
    return ld_test::finish("gathered chunks");
}
