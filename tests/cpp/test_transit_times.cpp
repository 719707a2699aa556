// Per-epoch transit times: a time's epoch is the one upper_bound finds among the boundaries
// half-way between transit times, whatever epoch is tried first; the runs of one epoch cover
// the times in order, each time once, in order or not, NaN times included.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "model/transit_times.hpp"

int main() {
    const std::vector<double> T = {0.0, 3.01, 5.98, 9.0, 12.002};
    const ld::transit_times epochs(T.data(), static_cast<std::int64_t>(T.size()));
    std::vector<double> upper;
    for (std::size_t k = 0; k + 1 < T.size(); ++k) upper.push_back(0.5 * (T[k] + T[k + 1]));

    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> over(-5.0, 17.0);
    std::vector<double> t;
    for (int i = 0; i < 3000; ++i) t.push_back(over(random));
    for (double b : upper) {
        t.push_back(b);
        t.push_back(std::nextafter(b, -HUGE_VAL));
    }
    t.push_back(-HUGE_VAL);
    t.push_back(HUGE_VAL);
    for (double x : t) {
        const std::int64_t want = std::upper_bound(upper.begin(), upper.end(), x) - upper.begin();
        for (std::int64_t hint = 0; hint < epochs.epochs(); ++hint)
            CHECK(epochs.epoch_of(x, hint) == want);
    }
    CHECK(epochs.epoch_of(NAN, 2) == epochs.epochs() - 1);

    // runs: sorted pieces (mostly one run), shuffled ones (many), one with a NaN
    std::vector<double> sorted_t = t;
    std::sort(sorted_t.begin(), sorted_t.end());
    std::vector<double> with_nan(t.begin(), t.begin() + 40);
    with_nan[17] = NAN;
    for (const std::vector<double>* series : {&sorted_t, &t, &with_nan}) {
        const std::vector<double>& s = *series;
        for (std::size_t first = 0; first < s.size(); first += 512) {
            const int n = static_cast<int>(std::min<std::size_t>(512, s.size() - first));
            int next = 0;
            epochs.runs(s.data() + first, n, [&](std::int64_t k, int begin, int end) {
                CHECK(begin == next && end > begin);
                for (int i = begin; i < end; ++i) CHECK(epochs.epoch_of(s[first + i], 0) == k);
                next = end;
            });
            CHECK(next == n);
        }
    }

    // total_of_runs: the runs' results one after another, as runs gives them, whether the
    // whole piece is tried as one run first or (the results overwriting the times) not; a
    // piece that crosses a boundary, in order or not, and one with a NaN
    std::vector<double> crossing(300);
    for (int i = 0; i < 300; ++i) crossing[i] = upper[1] - 0.5 + i * (1.0 / 300);
    std::vector<double> shuffled_crossing = crossing;
    std::shuffle(shuffled_crossing.begin(), shuffled_crossing.end(), random);
    for (const std::vector<double>* series : {&sorted_t, &t, &with_nan, &crossing,
                                              &shuffled_crossing}) {
        const std::vector<double>& s = *series;
        const int n = static_cast<int>(std::min<std::size_t>(512, s.size()));
        // each run writes its times' epochs and places (one in three: a run's results may be
        // fewer than its times)
        std::vector<std::int64_t> want_epoch, want_place;
        for (int i = 0; i < n; ++i) {
            if (i % 3 != 0) continue;
            want_epoch.push_back(epochs.epoch_of(s[i], 0));
            want_place.push_back(i);
        }
        for (const bool overwrites : {false, true}) {
            std::vector<std::int64_t> epoch(n, -1), place(n, -1);
            const int total = epochs.total_of_runs(
                s.data(), n, overwrites ? s.data() : nullptr,
                [&](std::int64_t k, int begin, int end, int before) {
                    int found = 0;
                    for (int i = begin; i < end; ++i) {
                        if (i % 3 != 0) continue;
                        epoch[before + found] = k;
                        place[before + found++] = i;
                    }
                    return found;
                });
            CHECK(total == static_cast<int>(want_epoch.size()));
            for (int j = 0; j < total; ++j) {
                CHECK(epoch[j] == want_epoch[j]);
                CHECK(place[j] == want_place[j]);
            }
        }
    }
    return ld_test::finish("test_transit_times");
}
