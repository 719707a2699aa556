// Many transit light curves in one call: each row a transit model (its orbit, occulter and
// law) at its times, computed on one thread as a one-thread transit call computes it, the rows
// shared over the work pool. A row's numbers therefore never depend on the thread count, on
// which thread took it or on its neighbours.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "model/transit_model.hpp"
#include "work_pool.hpp"

namespace ld {

// Rows [0, rows) in blocks of consecutive rows, shared over up to `threads` threads of the work
// pool; row(i, room, stop) computes row i (false if stopped). poll() is asked only on the
// calling thread (between blocks, and between the chunks of the rows it computes itself);
// once it returns true every thread stops at its next chunk and run_rows returns false.
template <class Row, class Poll>
bool run_rows(std::int64_t rows, std::int64_t rows_per_block, int threads, Row&& row,
              Poll&& poll) {
    std::atomic<bool> stopped{false};
    const std::thread::id caller = std::this_thread::get_id();
    const auto stop = [&] {
        if (stopped.load(std::memory_order_relaxed)) return true;
        if (std::this_thread::get_id() != caller || !poll()) return false;
        stopped.store(true, std::memory_order_relaxed);
        return true;
    };
    const std::int64_t blocks = (rows + rows_per_block - 1) / rows_per_block;
    const bool done = work_pool::instance().run(
        blocks, threads,
        [&](std::int64_t b) {
            row_scratch room;
            const std::int64_t end = std::min(rows, (b + 1) * rows_per_block);
            for (std::int64_t i = b * rows_per_block; i < end; ++i)
                if (!row(i, room, stop)) return;
        },
        stop);
    return done && !stopped.load(std::memory_order_relaxed);
}

// A table of transits: elements[c·rows + i] is parameter c of row i, in the order of
// transit_parameter_names (constants.hpp), angles in radians, checked by the caller. With offsets
// null every row is at the times t[0 … n) and row i's fluxes are f[i·n …]; else row i is at
// t[offsets[i] … offsets[i + 1]) and its fluxes at the same places of f.
struct transit_table {
    const double* elements;
    std::int64_t rows;
    const double* t;
    std::int64_t n;
    const std::int64_t* offsets;

    std::int64_t times_of(std::int64_t i) const {
        return offsets ? offsets[i + 1] - offsets[i] : n;
    }
    const double* times_at(std::int64_t i) const { return offsets ? t + offsets[i] : t; }
    double* flux_at(double* f, std::int64_t i) const {
        return offsets ? f + offsets[i] : f + i * n;
    }
    transit_parameters row(std::int64_t i) const {
        return transit_parameters::of_column(elements, rows, i);
    }
};

// Every row's fluxes into f, as transit_model<false>::row computes them on one thread, on up
// to nthreads threads (≤ 0: what the process is allowed). poll() is asked on the calling
// thread alone; false if it returned true.
template <class Poll>
bool many_transits(const transit_table& table, double exp_time, int supersample, double max_err,
                   int how, double* f, int nthreads, Poll&& poll) {
    using model = transit_model<false>;
    const std::int64_t rows = table.rows;
    const std::vector<double> offset = exposure_offsets(exp_time, supersample);
    const int k = static_cast<int>(offset.size());
    // The threads and blocks from a rough cost of each row in kernel calls: the kernel at
    // every sub-exposure of a short row, the interpolant's build and evaluation on a long one.
    const auto row_cost = [&](std::int64_t points) {
        return points < 110 ? points * (1.0 + orbit_point_calls)
                            : 55.0 + points * (interpolated_point_calls + orbit_point_calls);
    };
    std::vector<double> costs(rows);
    double cost = 0.0;
    for (std::int64_t i = 0; i < rows; ++i) cost += costs[i] = row_cost(table.times_of(i) * k);
    const int threads = threads_for(cost, nthreads);
    // A row with more than half a thread's share of the work, which would leave the others
    // waiting for it at the end, is shared over every thread in pieces, once the rest have
    // been shared out a row to a thread.
    std::vector<std::int64_t> alone, shared_out;
    for (std::int64_t i = 0; i < rows; ++i)
        (threads > 1 && costs[i] * 2 * threads > cost && threads_for(costs[i], nthreads) > 1
             ? alone : shared_out).push_back(i);
    double shared_cost = 0.0;
    for (const std::int64_t i : shared_out) shared_cost += costs[i];
    // Blocks of some 32 kernel calls' work, several a thread.
    const std::int64_t count_shared = static_cast<std::int64_t>(shared_out.size());
    const double per_row = std::max(1.0, count_shared > 0 ? shared_cost / count_shared : 1.0);
    const std::int64_t rows_per_block = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(32.0 / per_row), 1,
        std::max<std::int64_t>(1, count_shared / (8 * std::int64_t{threads})));
    const bool shared_done = run_rows(
        count_shared, rows_per_block, threads_for(shared_cost, nthreads),
        [&](std::int64_t j, row_scratch& room, const auto& stop) {
            const std::int64_t i = shared_out[j];
            model row(table.row(i), offset, max_err, how);
            return row.row(table.times_at(i), table.flux_at(f, i), table.times_of(i), room, stop);
        },
        poll);
    if (!shared_done) return false;
    // Those rows' interpolants, built a row to a thread, then their times in pieces of a few
    // thousand sub-exposures shared over every thread.
    std::vector<std::unique_ptr<model>> models;
    for (const std::int64_t i : alone)
        models.push_back(std::make_unique<model>(table.row(i), offset, max_err, how));
    const auto never = [] { return false; };
    const std::int64_t count_alone = static_cast<std::int64_t>(alone.size());
    if (!work_pool::instance().run(
            count_alone, threads,
            [&](std::int64_t j) {
                if (models[j]->wants_interpolant(table.times_of(alone[j])))
                    models[j]->build_here(never);
            },
            poll))
        return false;
    const std::int64_t piece = std::max(1, 4096 / k);
    std::vector<std::int64_t> pieces(count_alone + 1, 0);  // each row's first piece
    for (std::int64_t j = 0; j < count_alone; ++j)
        pieces[j + 1] = pieces[j] + (table.times_of(alone[j]) + piece - 1) / piece;
    return work_pool::instance().run(
        pieces[count_alone], threads,
        [&](std::int64_t b) {
            const std::int64_t j =
                std::upper_bound(pieces.begin(), pieces.end(), b) - pieces.begin() - 1;
            const std::int64_t i = alone[j], begin = (b - pieces[j]) * piece;
            row_scratch room;
            models[j]->fluxes_in(table.times_at(i), table.flux_at(f, i), begin,
                                 std::min<std::int64_t>(table.times_of(i), begin + piece), room,
                                 never);
        },
        poll);
}

}  // namespace ld
