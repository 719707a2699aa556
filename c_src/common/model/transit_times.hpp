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

#include "../circle_overlap.hpp"  // pi
#include "../vector_clones.hpp"

namespace ld {

// Times surely clear of the star on every epoch's orbit, told from one orbit of the linear
// ephemeris (made by transit_times::screen): at a time t in epoch k the epoch's orbit is at the
// phase of the reference plus (t_ref − T[k])/per, so a phase from the reference's mid-transit
// beyond `wide` turns (every epoch's own bound, the epochs' largest offset from the reference
// and the phases' rounding) is beyond the bound on the orbit of its own epoch too. Only within
// `window` turns of the reference, where that rounding is bounded; off (wide < 0) where the
// orbit has no such bound or the offsets leave little of the orbit to clear.
struct epoch_screen {
    double t_ref = 0.0, per_inverse = 0.0, wide = -1.0;
    static constexpr double window = 0x1p24;

    bool on() const noexcept { return wide >= 0.0; }

    // Whether t is surely clear: the same operations as the vector loop of transit_times.
    bool clear(double t) const noexcept {
        const double x = (t - t_ref) * per_inverse;
        const double r = x - ((x + 0x1.8p52) - 0x1.8p52);
        return (r > wide || r < -wide) && x < window && x > -window;
    }
};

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

    // The screen for the epochs' orbits of 1/period per_inverse, each of which clears a time
    // whose angle from its own mid-transit, as it computes it, is beyond clear_from radians.
    epoch_screen screen(double per_inverse, double clear_from) const {
        epoch_screen s;
        if (!(clear_from < pi && per_inverse > 0.0 && std::isfinite(per_inverse))) return s;
        // Each epoch's offset from a reference in turns, modulo whole orbits, and its rounding:
        // the difference and the product, each within 2^-53 of its magnitude.
        const auto offsets = [&](double ref, double& low, double& high, double& rounding) {
            low = HUGE_VAL, high = -HUGE_VAL, rounding = 0.0;
            for (double T : time_) {
                const double x = (T - ref) * per_inverse;
                const double r = x - std::round(x);  // exact
                low = std::min(low, r);
                high = std::max(high, r);
                rounding = std::max(rounding, 0x1p-50 * (std::fabs(x) + 1.0));
            }
        };
        double low, high, rounding;
        offsets(time_[0], low, high, rounding);
        s.t_ref = time_[0] + 0.5 * (low + high) / per_inverse;  // the offsets' middle
        offsets(s.t_ref, low, high, rounding);
        const double spread = std::max(-low, high) + rounding;
        // the epoch's bound in turns, its own rounding, and the two phases' rounding within
        // the window (each within 2^-52 of 2^24 turns and the offset)
        const double wide =
            clear_from / (2.0 * pi) * (1.0 + 0x1p-40) + 0x1p-40 + spread + 0x1p-24;
        if (!(wide < 0.25)) return s;  // it would clear less than half of the orbit
        s.per_inverse = per_inverse;
        s.wide = wide;
        return s;
    }

    // The total of run(k, times, count, before) over the runs of one epoch k among the times
    // of t[0 … n) that the screen does not clear, in order: each run (times[0 … count) of
    // epoch k) writes its results after the `before` of the runs before it, the places of its
    // results in index[before …] counted from `times`, which this turns into places in t.
    // Where the results overwrite the times (`written` is t), they are written no faster than
    // the times are read. A run may also hold times the screen clears (its orbit clears them
    // too). Piece by piece: one whose ends are not cleared (mostly within a transit) as
    // without the screen; else one pass tells whether it is wholly cleared (mostly, far from
    // a transit), or in one epoch (run as it is); the others have their kept times gathered
    // and split into runs.
    template <class Run>
    int screened_runs(const epoch_screen& s, const double* t, int n, const double* written,
                      int* index, Run&& run) const {
        constexpr int piece = 512;
        double kept[piece];
        int place[piece];
        int total = 0;
        for (int first = 0; first < n; first += s.on() ? piece : n) {
            const int m = s.on() ? std::min(piece, n - first) : n;
            const double* u = t + first;
            const int before = total;
            if (!s.on() || (!s.clear(u[0]) && !s.clear(u[m - 1]))) {
                total += total_of_runs(u, m, written == t ? u : nullptr,
                                       [&](std::int64_t e, int begin, int end, int count) {
                    const int at = before + count;
                    const int found = run(e, u + begin, end - begin, at);
                    for (int j = 0; j < found && first + begin > 0; ++j)
                        index[at + j] += first + begin;
                    return found;
                });
                continue;
            }
            const std::int64_t k = epoch_of(u[0], 0);
            const int seen = screen_pass(s, k, u, m);
            if (seen == none_kept) continue;
            if (seen == in_one) {
                const int found = run(k, u, m, before);
                for (int j = 0; j < found && first > 0; ++j) index[before + j] += first;
                total += found;
                continue;
            }
            int count = 0;
            for (int i = 0; i < m; ++i) {
                if (s.clear(u[i])) continue;
                kept[count] = u[i];
                place[count++] = i;
            }
            total += total_of_runs(kept, count, nullptr,
                                   [&](std::int64_t e, int begin, int end, int runs_before) {
                const int at = before + runs_before;
                const int found = run(e, kept + begin, end - begin, at);
                for (int j = 0; j < found; ++j) index[at + j] = first + place[begin + index[at + j]];
                return found;
            });
        }
        return total;
    }

    // epoch[i], the epoch of t[i], i < n.
    void epochs_of(const double* t, std::int64_t n, std::int64_t* epoch) const noexcept {
        std::int64_t k = 0;
        for (std::int64_t i = 0; i < n; ++i) epoch[i] = k = epoch_of(t[i], k);
    }

private:
    static constexpr int none_kept = 0, in_one = 1, scattered = 2;

    // Of t[0 … n): none kept by the screen; all in epoch k; or else. Four at a
    // time in vectors, lane by lane the operations of epoch_screen::clear.
    LD_VECTOR_CLONES
    int screen_pass(const epoch_screen& s, std::int64_t k, const double* t, int n) const noexcept {
        const double lo = k == 0 ? -HUGE_VAL : upper_[k - 1];
        const double hi = k == epochs() - 1 ? HUGE_VAL : upper_[k];
        const double t_ref = s.t_ref, scale = s.per_inverse, wide = s.wide, shift = 0x1.8p52,
                     window = epoch_screen::window;
        i64x4 all = {-1, -1, -1, -1}, inside = {-1, -1, -1, -1};
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            f64x4 u;
            std::memcpy(&u, t + i, sizeof u);
            const f64x4 x = (u - t_ref) * scale;
            const f64x4 r = x - ((x + shift) - shift);
            const i64x4 clear = ((r > wide) | (r < -wide)) & (x < window) & (x > -window);
            all &= clear;
            inside &= (u >= lo) & (u < hi);
        }
        bool all_clear = (all[0] & all[1] & all[2] & all[3]) != 0;
        bool all_inside = (inside[0] & inside[1] & inside[2] & inside[3]) != 0;
        for (; i < n; ++i) {
            all_clear = all_clear && s.clear(t[i]);
            all_inside = all_inside && t[i] >= lo && t[i] < hi;
        }
        if (all_clear) return none_kept;
        return all_inside ? in_one : scattered;
    }

    // Whether t lies in epoch k: upper_[k − 1] ≤ t < upper_[k], as upper_bound finds it.
    bool holds(std::int64_t k, double t) const noexcept {
        return (k == 0 || upper_[k - 1] <= t) && (k == epochs() - 1 || t < upper_[k]);
    }

    std::vector<double> time_;   // T[k]
    std::vector<double> upper_;  // the boundary after epoch k
};

}  // namespace ld
