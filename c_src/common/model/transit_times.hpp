// Per-epoch transit times: each time of observation takes the epoch it belongs to, and the
// orbit is evaluated as if its mid-transit were that epoch's observed time.
//
// With observed mid-transit times T[0 … K) of consecutive transits, ascending, a time t belongs
// to epoch k when (T[k−1] + T[k])/2 ≤ t < (T[k] + T[k+1])/2 (the first epoch takes every time
// before its upper boundary, the last every time after its lower one). The model then takes
// the orbit with its mid-transit at T[k] in place of t0, so the whole orbit of that epoch moves
// with its transit; the flux depends on t0 no longer, and the partial by that orbit's t0 is the
// partial by T[k].
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../vector_clones.hpp"

namespace ld {

class transit_times {
public:
    transit_times() = default;

    // T[0 … K), K ≥ 1, strictly ascending and finite, checked by the caller.
    explicit transit_times(const double* T, std::int64_t K) : time_(T, T + K), upper_(K - 1) {
        for (std::int64_t k = 0; k + 1 < K; ++k) upper_[k] = 0.5 * (T[k] + T[k + 1]);
    }

    std::int64_t epochs() const noexcept { return static_cast<std::int64_t>(time_.size()); }

    // The epoch of time t; `hint` (any epoch) is tried first and next to it, which a series
    // in order of time almost always hits. The answer does not depend on the hint. A NaN time
    // takes the last epoch.
    std::int64_t epoch_of(double t, std::int64_t hint) const noexcept {
        const std::int64_t last = epochs() - 1;
        if (holds(hint, t)) return hint;
        if (hint < last && holds(hint + 1, t)) return hint + 1;
        return std::upper_bound(upper_.begin(), upper_.end(), t) - upper_.begin();
    }

    // The observed time of mid-transit of epoch k.
    double time(std::int64_t k) const noexcept { return time_[k]; }

    // run(k, begin, end) for each maximal run [begin, end) of t[0 … n) in one epoch k, in
    // order. A series in order of time mostly has a whole piece in one epoch, which one loop
    // without branches confirms.
    template <class Run>
    void runs(const double* t, int n, Run&& run) const {
        if (n <= 0) return;
        std::int64_t k = epoch_of(t[0], 0);
        if (all_in(k, t, n)) {
            run(k, 0, n);
            return;
        }
        int begin = 0;
        for (int i = 1; i < n; ++i) {
            const std::int64_t e = epoch_of(t[i], k);
            if (e == k) continue;
            run(k, begin, i);
            begin = i;
            k = e;
        }
        run(k, begin, n);
    }

    // The total of run(k, begin, end, before) over the runs of runs(t, n, ·), `before` the total
    // of the runs before it: each run writes its results after those. A series in order of time
    // mostly has the whole piece in one epoch: it is computed as one run first and confirmed
    // after, from times then in the cache (one more pass over memory would cost as much as the
    // orbit's loop saves), and computed again run by run where not. Where the results
    // overwrite the times (`written` is t), confirmed first; where the last time is in another
    // epoch than the first (a piece across a boundary, or out of order), not tried.
    template <class Run>
    int total_of_runs(const double* t, int n, const double* written, Run&& run) const {
        if (n <= 0) return 0;
        const std::int64_t k = epoch_of(t[0], 0);
        if (written != t && holds(k, t[n - 1])) {
            const int whole = run(k, 0, n, 0);
            if (all_in(k, t, n)) return whole;
        }
        int total = 0;
        runs(t, n, [&](std::int64_t e, int begin, int end) { total += run(e, begin, end, total); });
        return total;
    }

    // Whether every t[0 … n) lies in epoch k (NaN times do not). Four at a time in vectors:
    // the plain loop's two compares, which may raise an IEEE exception, keep it scalar.
    LD_VECTOR_CLONES
    bool all_in(std::int64_t k, const double* t, int n) const noexcept {
        const double lo = k == 0 ? -HUGE_VAL : upper_[k - 1];
        const double hi = k == epochs() - 1 ? HUGE_VAL : upper_[k];
        i64x4 inside = {-1, -1, -1, -1};
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            f64x4 x;
            std::memcpy(&x, t + i, sizeof x);
            inside &= (x >= lo) & (x < hi);
        }
        bool all = (inside[0] & inside[1] & inside[2] & inside[3]) != 0;
        for (; i < n; ++i) all = all && t[i] >= lo && t[i] < hi;
        return all;
    }

    // epoch[i], the epoch of t[i], i < n.
    void epochs_of(const double* t, std::int64_t n, std::int64_t* epoch) const noexcept {
        std::int64_t k = 0;
        for (std::int64_t i = 0; i < n; ++i) epoch[i] = k = epoch_of(t[i], k);
    }

private:
    // Whether t lies in epoch k: upper_[k − 1] ≤ t < upper_[k], as upper_bound finds it.
    bool holds(std::int64_t k, double t) const noexcept {
        return (k == 0 || upper_[k - 1] <= t) && (k == epochs() - 1 || t < upper_[k]);
    }

    std::vector<double> time_;   // T[k]
    std::vector<double> upper_;  // the boundary after epoch k
};

}  // namespace ld
