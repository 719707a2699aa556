// Rows of a transit table with every exposure integrated to max_err: each row as transit_fluxes
// computes it for that row alone, its exposures split at its own contacts (which its radius
// moves, so rows and channels share nothing but the times). A row's numbers do not depend on
// the threads, so the rows keep the single call's bits however they are shared out.
#pragma once

#include <cstdint>

#include "../many_transits.hpp"
#include "transit_model.hpp"

namespace ld {

// Every row's fluxes into f (laid out as many_transits lays them), on up to nthreads threads
// (≤ 0: what the process is allowed): with rows enough for every thread, a row to a thread;
// else one row after another, each on every thread. poll() is asked on the calling thread
// alone; false if it returned true.
template <class Poll>
bool integrated_rows(const transit_table& table, double exp_time, double max_err, int how,
                     double* f, int nthreads, Poll&& poll) {
    const std::int64_t rows = table.rows;
    double points = 0.0;
    for (std::int64_t i = 0; i < rows; ++i) points += static_cast<double>(table.times_of(i));
    // a rough cost: an integrated exposure takes the kernel at several nodes
    const int threads = threads_for(points * grad_point_calls, nthreads);
    if (rows < 2 * std::int64_t{threads}) {
        for (std::int64_t i = 0; i < rows; ++i)
            if (!transit_fluxes(table.row(i), exp_time, integrated_exposure, max_err, how,
                                table.times_at(i), table.flux_at(f, i), table.times_of(i),
                                nthreads, poll))
                return false;
        return true;
    }
    return run_rows(
        rows, 1, threads,
        [&](std::int64_t i, row_scratch&, const auto& stop) {
            return transit_fluxes(table.row(i), exp_time, integrated_exposure, max_err, how,
                                  table.times_at(i), table.flux_at(f, i), table.times_of(i), 1,
                                  stop);
        },
        poll);
}

}  // namespace ld
