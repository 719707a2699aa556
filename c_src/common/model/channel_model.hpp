// Many channels on one orbit: each channel its own occulter radius and law (a spectroscopic
// light curve's wavelengths), every one at the same times. The orbit is computed once, where
// the body of any channel may touch the star (within 1 + the largest radius), with its
// partials when asked; each channel's curve is built and evaluated at those shared
// separations. A channel's row has the bits of transit_model for that channel alone: the
// separations and their partials do not depend on the reach they were found with, and where a
// channel's body misses the star its curve gives exactly 1 with partials +0 (as the times
// outside its own reach get).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../work_pool.hpp"
#include "channel_light.hpp"
#include "channel_timeline.hpp"
#include "transit_model.hpp"

namespace ld {

// The channels' radii and law coefficients, each a vector of `count`, checked by the caller.
struct channel_table {
    const double* rprs;
    const double* c1;
    const double* c2;
    std::int64_t count;
};

// The fluxes f[ch·n + i] of every channel ch at the exposures of times t[0 … n); with Partials
// also their partials p[(c·channels + ch)·n + i] by the parameters in the order of
// transit_partial_names (angles per radian). On up to nthreads threads (≤ 0: what the process
// is allowed); stop() polled on the calling thread alone, false if it returned true.
template <bool Partials>
class channel_model {
public:
    using curve = curve_type<Partials>;

    channel_model(const channel_table& channels, const std::vector<double>& offset,
                  double max_err, int how)
        : channels_(channels), offset_(&offset), max_err_(max_err), how_(how),
          k_(static_cast<int>(offset.size())) {}

    // Per-epoch transit times from now on (`times` must outlive the model), as
    // transit_model::use_transit_times.
    void use_transit_times(const transit_times& times) noexcept { epochs_ = &times; }

    // The planet's light of every channel from now on (`light` must outlive the model): the
    // fluxes alone, without per-epoch times.
    void use_light(channel_light& light) noexcept { light_ = &light; }

    template <class Stop>
    bool run(const orbit& o, const double* t, double* f, double* p, std::int64_t n,
             int nthreads, Stop&& stop) {
        const std::int64_t channels = channels_.count;
        if (channels == 0 || n == 0) return true;
        std::int64_t widest = 0;
        for (std::int64_t ch = 1; ch < channels; ++ch)
            if (channels_.rprs[ch] > channels_.rprs[widest]) widest = ch;
        // The orbit's pieces of a transit model whose reach is the widest channel's.
        transit_model<Partials> reach(
            {o, channels_.rprs[widest], channels_.c1[widest], channels_.c2[widest]}, *offset_,
            max_err_, how_);
        if (epochs_ != nullptr) reach.use_transit_times(*epochs_);
        const std::int64_t points = n * k_;
        exposures_ = std::max<std::int64_t>(1, chunk / k_);
        blocks_ = (n + exposures_ - 1) / exposures_;
        const std::int64_t room = exposures_ * k_;
        using cost = point_costs<Partials>;

        // Each channel's curve, with an interpolant where the call's size asks for one (the
        // decision of a transit call of these times). The first made here for the estimate of
        // the work, the others where they are built.
        std::vector<std::unique_ptr<curve>> curves(channels);
        const auto curve_of = [&](std::int64_t ch) {
            return std::make_unique<curve>(channels_.rprs[ch],
                                           model_law(channels_.c1[ch], channels_.c2[ch]),
                                           max_err_);
        };
        curves[0] = curve_of(0);
        const bool interpolated = wants_interpolant(*curves[0], how_, points);
        const double build_calls =
            interpolated ? static_cast<double>(curves[0]->build_cost()) : 0.0;
        const double point_calls = interpolated ? cost::interpolated : cost::kernel;
        const int threads = threads_for(
            (build_calls + static_cast<double>(points) * point_calls) * channels +
                static_cast<double>(points) * cost::orbit * (light_ != nullptr ? 2.0 : 1.0),
            nthreads);

        const std::int64_t segment = std::max<std::int64_t>(1, segment_points / room);
        const std::int64_t segments = (blocks_ + segment - 1) / segment;
        allocate(std::min(segment, blocks_), room);
        base_ = 0;
        // The separations of the first segment alongside the builds, when there is one
        // segment only (later segments' need the rows of the earlier ones evaluated first).
        const std::int64_t alongside = segments == 1 ? blocks_ : 0;
        if (segments == 1 && channels >= 2 * std::int64_t{threads} &&
            points <= one_task_points) {
            // Many channels of modest rows: one round, a channel a task, its curve made, built
            // and evaluated on one thread (in its memory and its cache); each block's
            // separations computed by the first task to need them, so that the orbit is
            // computed once, on the threads whose builds end first.
            ready_.reset(new std::atomic<int>[blocks_]);
            for (std::int64_t b = 0; b < blocks_; ++b) ready_[b].store(0, std::memory_order_relaxed);
            const auto never = [] { return false; };
            LD_TIMELINE_MARK(phase, 0);
            return work_pool::instance().run(
                channels, threads,
                [&](std::int64_t ch) {
                    LD_TIMELINE_MARK(task_start, ch);
                    if (!curves[ch]) curves[ch] = curve_of(ch);
                    LD_TIMELINE_MARK(curve_made, ch);
                    if (wants_interpolant(*curves[ch], how_, points))
                        curves[ch]->build_interpolant(1, 0, [](std::int64_t) {}, never);
                    LD_TIMELINE_MARK(built, ch);
                    // with the planet's light (whose shared terms take longer than the
                    // separations alone) each channel from a block of its own, so that the
                    // threads whose builds end together compute different blocks' terms
                    const std::int64_t start = light_ != nullptr ? ch : 0;
                    for (std::int64_t i = 0; i < blocks_; ++i) {
                        const std::int64_t b = (start + i) % blocks_;
                        separations_of(reach, t, n, b);
                        channel_block(*curves[ch], ch, b, n, f, p);
                    }
                    curves[ch].reset();  // freed here, not one after another by the caller
                    LD_TIMELINE_MARK(task_end, ch);
                },
                stop);
        }
        if (channels >= threads) {
            // Enough channels for every thread: a channel's build a task, on one thread, the
            // separations' blocks spread among them.
            const std::int64_t total = channels + alongside;
            const auto never = [] { return false; };
            if (!work_pool::instance().run(
                    total, threads,
                    [&](std::int64_t b) {
                        const std::int64_t before = (b * alongside + total - 1) / total;
                        if (((b + 1) * alongside + total - 1) / total > before) {
                            orbit_block(reach, t, n, before);
                            return;
                        }
                        const std::int64_t ch = b - before;
                        if (!curves[ch]) curves[ch] = curve_of(ch);
                        if (wants_interpolant(*curves[ch], how_, points))
                            curves[ch]->build_interpolant(1, 0, [](std::int64_t) {}, never);
                    },
                    stop))
                return false;
        } else {
            // Few channels: each build on the call's threads (its bits do not depend on them),
            // the separations in the round of the first build's first kernel calls.
            std::int64_t extra = alongside;
            for (std::int64_t ch = 0; ch < channels; ++ch) {
                if (!curves[ch]) curves[ch] = curve_of(ch);
                const bool built =
                    wants_interpolant(*curves[ch], how_, points)
                        ? curves[ch]->build_interpolant(
                              threads, extra,
                              [&](std::int64_t b) { orbit_block(reach, t, n, b); }, stop)
                        : extra == 0 || separations(reach, t, n, extra, nthreads, stop);
                if (!built) return false;
                extra = 0;
            }
        }
        // The evaluation: tasks of a channel's run of blocks, a channel's blocks together (its
        // curve in the cache), as many tasks as keep every thread busy to the end, each well
        // within the interrupt latency.
        const std::int64_t wanted_tasks = 8 * std::int64_t{threads};
        const std::int64_t most_blocks = std::max<std::int64_t>(1, one_task_points / room);
        for (base_ = 0; base_ < blocks_; base_ += segment) {
            const std::int64_t count = std::min(segment, blocks_ - base_);
            if (segments > 1 && !separations(reach, t, n, count, nthreads, stop)) return false;
            const std::int64_t pieces = std::min(
                count, std::max((wanted_tasks + channels - 1) / channels,
                                (count + most_blocks - 1) / most_blocks));
            const bool last = base_ + count == blocks_;
            // In the last segment, a channel's curve is freed by the task that ends it.
            const std::unique_ptr<std::atomic<std::int64_t>[]> left(
                new std::atomic<std::int64_t>[last ? channels : 0]);
            for (std::int64_t ch = 0; ch < channels && last; ++ch)
                left[ch].store(pieces, std::memory_order_relaxed);
            if (!work_pool::instance().run(
                    channels * pieces, threads,
                    [&](std::int64_t task) {
                        const std::int64_t ch = task / pieces, piece = task % pieces;
                        const std::int64_t from = piece * count / pieces,
                                           to = (piece + 1) * count / pieces;
                        for (std::int64_t b = from; b < to; ++b)
                            channel_block(*curves[ch], ch, base_ + b, n, f, p);
                        if (last && left[ch].fetch_sub(1, std::memory_order_acq_rel) == 1)
                            curves[ch].reset();
                    },
                    stop))
                return false;
        }
        return true;
    }

private:
    // Sub-exposures a block holds (at least one exposure's), as a transit model's chunk.
    static constexpr int chunk = Partials ? 256 : 512;
    // Sub-exposures of a channel that one task computes at most, well within the interrupt
    // latency.
    static constexpr std::int64_t one_task_points = Partials ? 16384 : 65536;
    // Sub-exposures whose shared separations (and partials) are held at a time.
    static constexpr std::int64_t segment_points = Partials ? 1 << 18 : 1 << 20;

    // Room for the separations of `blocks` blocks, not zeroed: each block's part is first
    // written by the thread that computes it.
    void allocate(std::int64_t blocks, std::int64_t room) {
        near_.reset(new double[blocks * room]);
        where_.reset(new int[blocks * room]);
        count_.assign(blocks, 0);
        if constexpr (Partials) by_.reset(new double[6 * blocks * room]);
        if (light_ != nullptr) light_->allocate(blocks, room);
    }

    // The separations of the segment's `count` blocks on the work pool.
    template <class Stop>
    bool separations(const transit_model<Partials>& reach, const double* t, std::int64_t n,
                     std::int64_t count, int nthreads, Stop&& stop) {
        using cost = point_costs<Partials>;
        const double calls =
            static_cast<double>(count * exposures_ * k_) * cost::orbit;
        return work_pool::instance().run(
            count, threads_for(calls, nthreads),
            [&](std::int64_t b) { orbit_block(reach, t, n, base_ + b); }, stop);
    }

    // Block b's separations, once computed: by this thread if no other has started them,
    // else when the thread computing them has finished (which waits for nothing).
    void separations_of(const transit_model<Partials>& reach, const double* t, std::int64_t n,
                        std::int64_t b) {
        std::atomic<int>& state = ready_[b];  // 0 not started, 1 under way, 2 done
        if (state.load(std::memory_order_acquire) == 2) return;
        int expected = 0;
        if (state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            LD_TIMELINE_MARK(orbit_start, b);
            try {
                orbit_block(reach, t, n, b);
            } catch (...) {
                state.store(3, std::memory_order_release);  // the waiters must not wait on
                throw;
            }
            state.store(2, std::memory_order_release);
            LD_TIMELINE_MARK(orbit_end, b);
            return;
        }
        LD_TIMELINE_MARK(wait_start, b);
        for (int now; (now = state.load(std::memory_order_acquire)) != 2;) {
            if (now == 3) throw std::runtime_error("the shared separations failed");
            spin_pause();
        }
        LD_TIMELINE_MARK(wait_end, b);
    }

    // Block b's sub-exposures: those that may touch the star, their separations (and
    // partials) and places within the block.
    void orbit_block(const transit_model<Partials>& reach, const double* t, std::int64_t n,
                     std::int64_t b) {
        const std::int64_t first = b * exposures_, last = std::min(n, first + exposures_);
        const int count = static_cast<int>(last - first) * k_;
        const std::size_t at = static_cast<std::size_t>((b - base_) * exposures_ * k_);
        const double* when = t + first;
        std::vector<double> times;
        if (k_ > 1) {  // one exposure's sub-exposures after another
            times.resize(count);
            const double* offset = offset_->data();
            for (std::int64_t i = first; i < last; ++i)
                for (int j = 0; j < k_; ++j) times[(i - first) * k_ + j] = t[i] + offset[j];
            when = times.data();
        }
        if constexpr (Partials)
            count_[b - base_] = reach.touching_with_partials(when, count, &near_[at],
                                                             &by_[6 * at], &where_[at]);
        else
            count_[b - base_] = reach.touching(when, count, &near_[at], &where_[at]);
        if (light_ != nullptr) light_->terms_of(when, count, b - base_, at);
    }

    // Channel ch's fluxes (and partials) of block b's exposures, as transit_model's
    // fluxes_in and partials_in form them.
    void channel_block(const curve& shape, std::int64_t ch, std::int64_t b, std::int64_t n,
                       double* f_all, [[maybe_unused]] double* p_all) const {
        const std::int64_t first = b * exposures_, last = std::min(n, first + exposures_);
        const int k = k_;
        const std::size_t at = static_cast<std::size_t>((b - base_) * exposures_ * k);
        const int touching_count = count_[b - base_];
        const double* const near = &near_[at];
        const int* const where = &where_[at];
        double* const f = f_all + ch * n;
        constexpr int outputs = curve::outputs;
        // On the stack, unless one exposure has more sub-exposures than a chunk.
        const int room = static_cast<int>(exposures_) * k;
        double out_here[outputs * chunk];
        std::vector<double> out_heap(room > chunk ? outputs * static_cast<std::size_t>(room) : 0);
        double* const out = room > chunk ? out_heap.data() : out_here;
        if constexpr (!Partials) {
            if (light_ != nullptr) {
                lit_block(shape, ch, b, n, f_all);
                return;
            }
            if (k == 1 && touching_count == last - first) {  // every time, in order
                shape.evaluate(near, f + first, touching_count);
                return;
            }
            if (touching_count == 0) {  // clear of the star throughout (a mean of 1s is 1)
                std::fill(f + first, f + last, 1.0);
                return;
            }
        }
        shape.evaluate(near, out, touching_count);
        if constexpr (!Partials) {
            if (k == 1) {
                std::fill(f + first, f + last, 1.0);
                for (int j = 0; j < touching_count; ++j) f[first + where[j]] = out[j];
                return;
            }
            double sub_here[chunk];
            std::vector<double> sub_heap(room > chunk ? room : 0);
            double* const sub = room > chunk ? sub_heap.data() : sub_here;
            const int count = static_cast<int>(last - first) * k;
            std::fill(sub, sub + count, 1.0);
            for (int j = 0; j < touching_count; ++j) sub[where[j]] = out[j];
            for (std::int64_t i = first; i < last; ++i) {
                const double* s = sub + (i - first) * k;
                double total = 0.0;
                for (int j = 0; j < k; ++j) total += s[j];
                f[i] = total / k;
            }
        } else {
            const std::int64_t channels = channels_.count;
            const auto row = [&](int c) { return p_all + (c * channels + ch) * n; };
            double* rows[transit_partial_rows];
            for (int c = 0; c < transit_partial_rows; ++c) rows[c] = row(c);
            const double* const by = &by_[6 * at];
            int next = 0;  // where[] ascends
            if (k == 1) {
                for (std::int64_t i = first; i < last; ++i) {
                    if (!(next < touching_count && where[next] == i - first)) {
                        f[i] = 1.0;
                        for (int c = 0; c < transit_partial_rows; ++c) rows[c][i] = 0.0;
                        continue;
                    }
                    const double* o5 = &out[outputs * static_cast<std::size_t>(next)];
                    const double* g = &by[6 * static_cast<std::size_t>(next)];
                    ++next;
                    f[i] = o5[0];
                    for (int e = 0; e < 6; ++e) rows[orbit_partial_slot[e]][i] = 0.0 + o5[1] * g[e];
                    rows[rprs_partial_slot][i] = 0.0 + o5[2];
                    rows[c1_partial_slot][i] = 0.0 + o5[3];
                    rows[c2_partial_slot][i] = 0.0 + o5[4];
                }
                return;
            }
            for (std::int64_t i = first; i < last; ++i) {
                double total = 0.0, sums[transit_partial_rows] = {};
                for (int j = 0; j < k; ++j) {
                    if (!(next < touching_count &&
                          where[next] == static_cast<int>(i - first) * k + j)) {
                        total += 1.0;
                        continue;
                    }
                    const double* o5 = &out[outputs * static_cast<std::size_t>(next)];
                    const double* g = &by[6 * static_cast<std::size_t>(next)];
                    ++next;
                    total += o5[0];
                    const double by_d = o5[1];
                    for (int e = 0; e < 6; ++e) sums[orbit_partial_slot[e]] += by_d * g[e];
                    sums[rprs_partial_slot] += o5[2];
                    sums[c1_partial_slot] += o5[3];
                    sums[c2_partial_slot] += o5[4];
                }
                f[i] = total / k;
                for (int c = 0; c < transit_partial_rows; ++c) rows[c][i] = sums[c] / k;
            }
        }
    }

    // channel_block with the planet's light: every sub-exposure's flux from the shared terms,
    // then each exposure's mean.
    void lit_block(const curve& shape, std::int64_t ch, std::int64_t b, std::int64_t n,
                   double* f_all) const {
        const std::int64_t first = b * exposures_, last = std::min(n, first + exposures_);
        const int k = k_, count = static_cast<int>(last - first) * k;
        const std::size_t at = static_cast<std::size_t>((b - base_) * exposures_ * k);
        const int touching = count_[b - base_];
        const int room = static_cast<int>(exposures_) * k;
        double out_here[chunk], sub_here[chunk], planet_here[chunk];
        std::vector<double> heap(room > chunk ? 3 * static_cast<std::size_t>(room) : 0);
        double* const out = room > chunk ? heap.data() : out_here;
        double* const sub = room > chunk ? heap.data() + room : sub_here;
        double* const planet = room > chunk ? heap.data() + 2 * room : planet_here;
        shape.evaluate(&near_[at], out, touching);
        double* const f = f_all + ch * n;
        if (k == 1) {
            light_->fluxes(ch, channels_.rprs[ch], b - base_, at, count, out, &where_[at],
                           touching, planet, f + first);
            return;
        }
        light_->fluxes(ch, channels_.rprs[ch], b - base_, at, count, out, &where_[at], touching,
                       planet, sub);
        for (std::int64_t i = first; i < last; ++i) {
            const double* s = sub + (i - first) * k;
            double total = 0.0;
            for (int j = 0; j < k; ++j) total += s[j];
            f[i] = total / k;
        }
    }

    channel_table channels_;
    const std::vector<double>* offset_;
    double max_err_;
    int how_, k_;
    std::int64_t exposures_ = 1, blocks_ = 0, base_ = 0;  // base_: the segment's first block
    std::unique_ptr<double[]> near_, by_;
    std::unique_ptr<int[]> where_;
    std::unique_ptr<std::atomic<int>[]> ready_;  // separations_of's states
    std::vector<int> count_;
    const transit_times* epochs_ = nullptr;
    channel_light* light_ = nullptr;
};

// The fluxes (p null) or the fluxes and partials of every channel at n times (the
// transit_channels and transit_channels_grad of a front end). false: stopped.
// With per-epoch transit times when `epochs` is not null.
template <bool Partials, class Stop>
bool channel_fluxes(const orbit& o, const channel_table& channels, const transit_times* epochs,
                    double exp_time, int supersample, double max_err, int how, const double* t,
                    double* f, double* p, std::int64_t n, int nthreads, Stop&& stop) {
    const std::vector<double> offset = exposure_offsets(exp_time, supersample);
    LD_TIMELINE_MARK(call_start, channels.count);
    channel_model<Partials> model(channels, offset, max_err, how);
    if (epochs != nullptr) model.use_transit_times(*epochs);
    const bool done = model.run(o, t, f, p, n, nthreads, stop);
    LD_TIMELINE_MARK(call_end, nthreads);
    return done;
}

// The fluxes of every channel with the planet's light (fp[ch] channel ch's eclipse depth, the
// rest of q shared; q.rstar 0) on the orbit o, at n times (the system_channels of a
// front end). false: stopped.
template <class Stop>
bool lit_channel_fluxes(const orbit& o, const channel_table& channels,
                        const planet_light_parameters& q, const double* fp, double exp_time,
                        int supersample, double max_err, int how, const double* t, double* f,
                        std::int64_t n, int nthreads, Stop&& stop) {
    if (channels.count == 0) return true;
    const std::vector<double> offset = exposure_offsets(exp_time, supersample);
    double widest = channels.rprs[0];
    for (std::int64_t ch = 1; ch < channels.count; ++ch)
        widest = std::max(widest, channels.rprs[ch]);
    channel_light light(o, q, fp, widest);
    channel_model<false> model(channels, offset, max_err, how);
    model.use_light(light);
    return model.run(o, t, f, nullptr, n, nthreads, stop);
}

}  // namespace ld
