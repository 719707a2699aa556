// Per-epoch transit times: a time's epoch is the one upper_bound finds among the boundaries
// half-way between transit times, whatever epoch is tried first; the runs of one epoch cover
// the times in order, each time once, in order or not, NaN times included. The screen of times
// clear on every epoch's orbit leaves each epoch's orbit the same results, bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "kepler_orbit.hpp"
#include "model/transit_times.hpp"

namespace {

// The separations and places of the times that each epoch's orbit keeps, run by run, through
// the screen or (screen off) not; where `in_place`, written over a copy of the times.
struct found {
    std::vector<double> d;
    std::vector<int> index;
};

found kept_by_epochs(const ld::transit_times& epochs, const std::vector<ld::sky_orbit>& sky,
                     const ld::epoch_screen& screen, const std::vector<double>& t, bool in_place) {
    const int n = static_cast<int>(t.size());
    std::vector<double> d = t, times = t;
    std::vector<int> index(n, -1);
    const double* from = in_place ? d.data() : times.data();
    const int total = epochs.screened_runs(
        screen, from, n, d.data(), index.data(),
        [&](std::int64_t k, const double* u, int m, int before) {
            return sky[k].touching(u, m, d.data() + before, index.data() + before);
        });
    d.resize(total);
    index.resize(total);
    return {d, index};
}

void check_screen(const std::vector<double>& T, const std::vector<double>& t, bool want_on) {
    const ld::transit_times epochs(T.data(), static_cast<std::int64_t>(T.size()));
    const ld::orbit o = {0.0, 3.0, 8.0, 87.0 * ld::pi / 180.0, 0.0, 0.5 * ld::pi};
    ld::sky_orbit linear(o);
    linear.clear_of(1.1);
    std::vector<ld::sky_orbit> sky(T.size(), linear);
    for (std::size_t k = 0; k < T.size(); ++k) sky[k].t0 = sky[k].o.t0 = T[k];
    const ld::epoch_screen screen = epochs.screen(linear.per_inverse, linear.clear_from);
    CHECK(screen.on() == want_on);
    const found want = kept_by_epochs(epochs, sky, ld::epoch_screen(), t, false);
    CHECK(!want.d.empty());
    for (const bool in_place : {false, true}) {
        const found got = kept_by_epochs(epochs, sky, screen, t, in_place);
        CHECK(got.index == want.index);
        CHECK(got.d.size() == want.d.size());
        for (std::size_t j = 0; j < got.d.size() && j < want.d.size(); ++j)
            CHECK(std::memcmp(&got.d[j], &want.d[j], sizeof(double)) == 0);  // NaN too
    }
}

}  // namespace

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

    // The screen: whole orbits, in order and shuffled; times just either side of each epoch's
    // own bound, far epochs and NaN or infinite times; offsets of minutes, of a fifth of an
    // orbit with the period off by a part in 10^4 (on), and of half an orbit (off).
    {
        const double per = 3.0;
        std::vector<double> minutes, drifting, half;
        std::normal_distribution<double> late(0.0, 0.004);
        for (int k = 0; k < 12; ++k) {
            minutes.push_back(per * k + late(random));
            drifting.push_back((per * 1.0001) * k + 0.05 * std::sin(k));
            half.push_back(per * k + (k % 2 ? 0.7 : -0.7));
        }
        for (const std::vector<double>* T : {&minutes, &drifting, &half}) {
            std::vector<double> t;
            for (int i = 0; i < 6000; ++i) t.push_back(-2.0 + i * (40.0 / 6000));
            // either side of where epoch k's orbit stops keeping times
            const double edge = std::asin(1.1 / 8.0) * (1.0 + 1e-9) + 1e-12;
            for (std::size_t k = 0; k < T->size(); ++k)
                for (const double side : {-1.0, 1.0}) {
                    const double at = (*T)[k] + side * edge / (2.0 * ld::pi) * per;
                    double x = at;
                    for (int step = 0; step < 4; ++step) x = std::nextafter(x, -HUGE_VAL);
                    for (int step = 0; step < 8; ++step) t.push_back(x = std::nextafter(x, HUGE_VAL));
                }
            for (const double far : {1e4, -1e5, 0x1p50, 0x1p52, 1e300})
                for (int i = 0; i < 9; ++i) t.push_back(far * per + (i - 4) * 0.01);
            t.insert(t.end(), {NAN, HUGE_VAL, -HUGE_VAL});
            check_screen(*T, t, T != &half);
            std::vector<double> shuffled = t;
            std::shuffle(shuffled.begin(), shuffled.end(), random);
            check_screen(*T, shuffled, T != &half);
        }
    }
    return ld_test::finish("test_transit_times");
}
