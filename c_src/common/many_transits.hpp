// Many transit light curves in one call: each row a model (its orbit, occulter and law) at its
// times, computed on one thread as a one-thread transit call computes it, the rows shared over
// the work pool. A row's numbers therefore never depend on the thread count, on which thread
// took it or on its neighbours.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "fast_curve.hpp"
#include "kepler_orbit.hpp"
#include "work_pool.hpp"

namespace ld {

// One row: its elements (angles in radians), occulter and law, checked by the caller.
struct transit_row {
    orbit o;
    double rprs, c1, c2;
};

// The sub-exposures' offsets exp_time·((j + ½)/k − ½); one offset 0 without smearing.
inline std::vector<double> exposure_offsets(double exp_time, int supersample) {
    const int k = exp_time > 0.0 && supersample > 1 ? supersample : 1;
    std::vector<double> offset(k, 0.0);
    for (int j = 0; j < k && k > 1; ++j) offset[j] = exp_time * ((j + 0.5) / k - 0.5);
    return offset;
}

// What a thread keeps between the rows it computes: room for a chunk's sub-exposures.
struct row_scratch {
    std::vector<double> times, near, sub;
    std::vector<int> where;
};

// Sub-exposures a row handles at a time, as the one-call transit does.
constexpr int row_chunk = 512;

// The fluxes f[begin … end) of one row at times t[begin … end), on this thread, by a curve
// whose interpolant (if it has one) is built: a chunk at a time, the separations of the
// sub-exposures where the body may touch the star (elsewhere the flux is exactly 1), their
// fluxes and each exposure's mean. stop() is polled between chunks; false if it returned true.
template <class Curve, class Stop>
bool row_range(const sky_orbit& sky, const Curve& curve, const double* t, double* f,
               std::int64_t begin, std::int64_t end, const std::vector<double>& offset,
               row_scratch& room, Stop&& stop) {
    const int k = static_cast<int>(offset.size());
    const int size = std::max(row_chunk, k);
    if (room.near.size() < static_cast<std::size_t>(size)) {
        room.near.resize(size);
        room.where.resize(size);
    }
    if (k > 1 && room.times.size() < static_cast<std::size_t>(size)) {
        room.times.resize(size);
        room.sub.resize(size);
    }
    const std::int64_t per_chunk = std::max(1, row_chunk / k);
    for (std::int64_t first = begin; first < end; first += per_chunk) {
        const std::int64_t last = std::min(end, first + per_chunk);
        const int count = static_cast<int>(last - first) * k;
        const double* when = t + first;
        if (k > 1) {
            for (std::int64_t i = first; i < last; ++i)
                for (int j = 0; j < k; ++j) room.times[(i - first) * k + j] = t[i] + offset[j];
            when = room.times.data();
        }
        double* near = room.near.data();
        const int touching = sky.touching(when, count, near, room.where.data());
        if (k == 1 && touching == count) {  // every time, in order: straight into f
            curve.evaluate(near, f + first, count);
        } else {
            curve.evaluate(near, near, touching);
            double* flux_of = k == 1 ? f + first : room.sub.data();
            std::fill(flux_of, flux_of + count, 1.0);
            for (int j = 0; j < touching; ++j) flux_of[room.where[j]] = near[j];
            if (k > 1) {
                for (std::int64_t i = first; i < last; ++i) {
                    const double* s = flux_of + (i - first) * k;
                    double total = 0.0;
                    for (int j = 0; j < k; ++j) total += s[j];
                    f[i] = total / k;
                }
            }
        }
        if (last < end && stop()) return false;
    }
    return true;
}

// The whole row f[0 … n) on this thread: the interpolant first where the call's number of
// sub-exposures asks for it (`interpolate`), then row_range.
template <class Curve, class Stop>
bool row_fluxes(const sky_orbit& sky, Curve& curve, bool interpolate, const double* t, double* f,
                std::int64_t n, const std::vector<double>& offset, row_scratch& room,
                Stop&& stop) {
    if (interpolate && !curve.build_interpolant(1, 0, [](std::int64_t) {}, stop)) return false;
    return row_range(sky, curve, t, f, 0, n, offset, room, stop);
}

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

}  // namespace ld
