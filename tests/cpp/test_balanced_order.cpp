// The ring engine's balanced order: a permutation whose static shares (static_share) have
// totals within one point's cost of each other, the heaviest points first in each share, ties
// and NaN costs included.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "light_curve.hpp"

namespace {

void shares_are_even() {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> uniform(0.0, 100.0);
    for (const int n : {0, 1, 2, 7, 100, 1001, 5000}) {
        for (const int threads : {1, 2, 3, 8, 15, 64, 5000}) {
            for (const bool ties : {false, true}) {
                std::vector<double> cost(n);
                for (double& c : cost)
                    c = ties ? std::round(uniform(random) / 25.0) : uniform(random);
                std::vector<std::int64_t> order(n, -1);
                ld::balanced_order(cost.data(), n, threads, order.data());
                std::vector<int> seen(n, 0);
                for (const std::int64_t i : order) CHECK(i >= 0 && i < n && ++seen[i] == 1);
                if (n == 0) continue;
                const int T = std::min(threads, n);
                double least = HUGE_VAL, most = 0.0;
                for (int t = 0; t < T; ++t) {
                    const ld::index_range share = ld::static_share(n, T, t);
                    double total = 0.0;
                    for (int j = share.begin; j < share.end; ++j) {
                        total += cost[order[j]];
                        if (j > share.begin) CHECK(cost[order[j]] <= cost[order[j - 1]]);
                    }
                    least = std::min(least, total);
                    most = std::max(most, total);
                }
                const double heaviest = *std::max_element(cost.begin(), cost.end());
                if (!(most - least <= heaviest))
                    ld_test::fail(__FILE__, __LINE__,
                                  ld_test::format("%d points, %d threads: shares %g to %g", n,
                                                  threads, least, most));
            }
        }
    }
}

// Equal costs keep their order within a round; a NaN cost goes last.
void ties_and_nan() {
    const double cost[5] = {1.0, NAN, 3.0, 1.0, 3.0};
    std::int64_t order[5];
    ld::balanced_order(cost, 5, 1, order);
    const std::int64_t expected[5] = {2, 4, 0, 3, 1};
    for (int j = 0; j < 5; ++j) CHECK(order[j] == expected[j]);
}

}  // namespace

int main() {
    shares_are_even();
    ties_and_nan();
    return ld_test::finish("balanced order");
}
