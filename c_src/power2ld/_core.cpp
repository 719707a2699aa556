// power2ld._core: the compiled path of the power2ld API. Parses, converts, allocates, runs the
// light-curve model with the interpreter lock released, returns. Validation, shapes and
// friendly errors are the Python layer's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_20_API_VERSION
#define NPY_TARGET_VERSION NPY_1_20_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "../common/fast_curve.hpp"
#include "../common/kepler_orbit.hpp"
#include "../common/many_transits.hpp"
#include "../common/platform.hpp"
#include "../common/vector_clones.hpp"
#include "power2_law.hpp"

namespace {

using model = ld::fast_curve<power2::law<double>>;
using clock_type = std::chrono::steady_clock;

enum method { automatic = 0, kernel_only = 1, interpolant_only = 2 };

// Blocks of points handed to a thread at a time: large enough that taking one costs nothing,
// small enough that a block takes well under the interrupt latency.
constexpr std::int64_t kernel_block = 512;
constexpr std::int64_t interpolant_block = 16384;
constexpr auto poll_interval = std::chrono::milliseconds(20);

// Runs with the interpreter lock released; polls for signals from the calling thread at most
// every poll_interval. Returns false with the signal's exception set if one arrived.
class unlocked {
public:
    unlocked() : state_(PyEval_SaveThread()), last_(clock_type::now()) {}
    ~unlocked() { relock(); }

    bool interrupted() {
        if (++polls_ % clock_every != 0) return false;  // the clock costs as much as a short block
        const auto now = clock_type::now();
        if (now - last_ < poll_interval) return false;
        last_ = now;
        PyEval_RestoreThread(state_);
        const bool raised = PyErr_CheckSignals() != 0;
        state_ = PyEval_SaveThread();
        return raised;
    }

    void relock() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
        state_ = nullptr;
    }

private:
    static constexpr unsigned clock_every = 8;
    PyThreadState* state_;
    clock_type::time_point last_;
    unsigned polls_ = 0;
};

// A new reference to `object` as an aligned, contiguous, native float64 vector (itself when it
// already is one); null with an exception set otherwise.
PyArrayObject* vector_from(PyObject* object, const char* name) {
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(PyArray_FROMANY(
        object, NPY_DOUBLE, 1, 1, NPY_ARRAY_IN_ARRAY));
    if (array == nullptr && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be a one-dimensional float64 array", name);
    }
    return array;
}

// A new reference, released when it goes out of scope unless handed on.
class owned {
public:
    explicit owned(PyObject* object) : object_(object) {}
    explicit owned(PyArrayObject* array) : object_(reinterpret_cast<PyObject*>(array)) {}
    ~owned() { Py_XDECREF(object_); }
    owned(const owned&) = delete;
    owned& operator=(const owned&) = delete;

    explicit operator bool() const noexcept { return object_ != nullptr; }
    double* data() const noexcept {
        return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(object_)));
    }
    npy_intp length() const noexcept {
        return PyArray_DIM(reinterpret_cast<PyArrayObject*>(object_), 0);
    }
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    PyObject* object_;
};

PyObject* new_vector(npy_intp n) { return PyArray_SimpleNew(1, &n, NPY_DOUBLE); }

PyObject* new_matrix(npy_intp rows, npy_intp n) {
    npy_intp dims[2] = {rows, n};
    return PyArray_SimpleNew(2, dims, NPY_DOUBLE);
}

// Whether some d[i] < 0 (NaN is not), before any work starts: counted by chunks, a loop
// without an exit inside, which vectorises (a loop that stops at the first one does not, and
// took a sixth of a 10 000-point call on 15 threads).
LD_VECTOR_CLONES bool any_negative(const double* d, npy_intp n) {
    constexpr npy_intp chunk = 1024;
    for (npy_intp first = 0; first < n; first += chunk) {
        const npy_intp last = std::min(n, first + chunk);
        npy_intp negative = 0;
        for (npy_intp i = first; i < last; ++i) negative += d[i] < 0.0;
        if (negative > 0) return true;
    }
    return false;
}

PyObject* negative_separations() {
    PyErr_SetString(PyExc_ValueError,
                    "d must be >= 0: separations are distances between the centres");
    return nullptr;
}

// The interpolant serves calls of at least twice as many points as it takes kernel calls to
// build. The choice rests on the call's number of points alone (not on which of them touch
// the disk), so that a transit and the light curve of its separations agree to the bit. The
// build runs on as many threads as its evaluation will, at `point_calls` a point.
template <class Curve>
bool wants_interpolant(const Curve& curve, int how, std::int64_t points) {
    return how == interpolant_only || (how == automatic && points >= 2 * curve.build_cost());
}

template <class Curve>
bool build(Curve& curve, int how, std::int64_t points, int threads, double point_calls) {
    if (wants_interpolant(curve, how, points))
        curve.build_interpolant(ld::threads_for(points * point_calls, threads));
    return curve.interpolated();
}

// Blocks small enough that every thread gets several, within the bounds above.
std::int64_t block_size(std::int64_t n, int threads, bool interpolated) {
    const std::int64_t most = interpolated ? interpolant_block : kernel_block;
    const std::int64_t even = n / (8 * static_cast<std::int64_t>(threads > 0 ? threads : 1)) + 1;
    return std::max<std::int64_t>(64, std::min(most, even));
}

PyObject* memory_error() {
    PyErr_NoMemory();
    return nullptr;
}

// light_curve(d, rprs, c1, c2, max_err, nthreads, method) -> flux, a new float64 vector.
PyObject* light_curve(PyObject*, PyObject* args) {
    PyObject* d_object;
    double rprs, c1, c2, max_err;
    int nthreads, how;
    if (!PyArg_ParseTuple(args, "Oddddii", &d_object, &rprs, &c1, &c2, &max_err, &nthreads, &how))
        return nullptr;
    const owned d_array(vector_from(d_object, "d"));
    if (!d_array) return nullptr;
    const npy_intp n = d_array.length();
    owned flux(new_vector(n));
    if (!flux) return nullptr;
    const double* d = d_array.data();
    double* f = flux.data();
    bool complete = false, no_memory = false, negative = false;
    {
        unlocked lock;
        try {
            negative = any_negative(d, n);
            if (!negative) {
                model curve(rprs, power2::law<double>(c1, c2), max_err);
                const bool interpolated =
                    build(curve, how, n, nthreads, ld::interpolated_point_calls);
                const int threads = ld::threads_for(
                    n * (interpolated ? ld::interpolated_point_calls : 1.0), nthreads);
                complete = ld::run_blocks(
                    n, block_size(n, threads, interpolated), threads,
                    [&](std::int64_t begin, std::int64_t end) {
                        curve.evaluate(d + begin, f + begin, end - begin);
                    },
                    [&] { return lock.interrupted(); });
            }
        } catch (const std::bad_alloc&) {
            no_memory = true;
        }
    }
    if (negative) return negative_separations();
    if (!complete) return no_memory ? memory_error() : nullptr;
    return flux.release();
}

// The arguments of transit and transit_grad: (t, t0, per, rprs, a, inc, c1, c2, ecc, w,
// exp_time, supersample, max_err, nthreads, method), angles in radians, checked by the caller.
struct transit_arguments {
    PyObject* t_object;
    ld::orbit o;
    double rprs, c1, c2, exp_time, max_err;
    int supersample, nthreads, how;

    bool parse(PyObject* args) {
        if (!PyArg_ParseTuple(args, "Oddddddddddidii", &t_object, &o.t0, &o.per, &rprs, &o.a,
                              &o.inc, &c1, &c2, &o.ecc, &o.w, &exp_time, &supersample, &max_err,
                              &nthreads, &how))
            return false;
        if (supersample < 1) supersample = 1;
        return true;
    }

    // body(first, last, when, count) over the exposures [begin, end) in runs of up to `chunk`
    // sub-exposures (at least one exposure): when[0 … count) their times, one exposure's
    // sub-exposures after another (t's own without smearing).
    template <class Body>
    void in_chunks(const double* t, std::int64_t begin, std::int64_t end,
                   const std::vector<double>& offset, int chunk, Body&& body) const {
        const int k = static_cast<int>(offset.size());
        std::vector<double> times(k > 1 ? std::max(chunk, k) : 0);
        const std::int64_t per_chunk = std::max(1, chunk / k);
        for (std::int64_t first = begin; first < end; first += per_chunk) {
            const std::int64_t last = std::min(end, first + per_chunk);
            const double* when = t + first;
            if (k > 1) {
                for (std::int64_t i = first; i < last; ++i)
                    for (int j = 0; j < k; ++j) times[(i - first) * k + j] = t[i] + offset[j];
                when = times.data();
            }
            body(first, last, when, static_cast<int>(last - first) * k);
        }
    }

    int sub_exposures() const noexcept { return exp_time > 0.0 ? supersample : 1; }

    // The sub-exposures' offsets exp_time·((j + ½)/k − ½); one offset 0 without smearing.
    std::vector<double> offsets() const {
        const int k = sub_exposures();
        std::vector<double> offset(k, 0.0);
        for (int j = 0; j < k && k > 1; ++j) offset[j] = exp_time * ((j + 0.5) / k - 0.5);
        return offset;
    }
};

// The transit's fluxes, up to a few hundred sub-exposures at a time: the separations of those
// where the body may touch the star (elsewhere the flux is exactly 1), their fluxes, then each
// exposure's mean.
bool fluxes_by_chunks(const transit_arguments& call, const ld::sky_orbit& sky, model& curve,
                      const double* t, double* f, npy_intp n, unlocked& lock) {
    const std::vector<double> offset = call.offsets();
    const int k = static_cast<int>(offset.size());
    const bool interpolated =
        build(curve, call.how, static_cast<std::int64_t>(n) * k, call.nthreads,
              ld::interpolated_point_calls + ld::orbit_point_calls);
    const double per_time =
        k * ((interpolated ? ld::interpolated_point_calls : 1.0) + ld::orbit_point_calls);
    const int threads = ld::threads_for(n * per_time, call.nthreads);
    return ld::run_blocks(
        n, block_size(n * k, threads, interpolated) / k + 1, threads,
        [&](std::int64_t begin, std::int64_t end) {
            constexpr int chunk = 512;
            const int size = std::max(chunk, k);
            std::vector<double> near(size), sub(k > 1 ? size : 0);
            std::vector<int> where(size);
            call.in_chunks(t, begin, end, offset, chunk, [&](std::int64_t first,
                                                             std::int64_t last,
                                                             const double* when,
                                                             int count) {
                const int touching = sky.touching(when, count, near.data(), where.data());
                curve.evaluate(near.data(), near.data(), touching);
                double* flux_of = k == 1 ? f + first : sub.data();
                std::fill(flux_of, flux_of + count, 1.0);
                for (int j = 0; j < touching; ++j) flux_of[where[j]] = near[j];
                if (k == 1) return;
                for (std::int64_t i = first; i < last; ++i) {
                    const double* s = flux_of + (i - first) * k;
                    double total = 0.0;
                    for (int j = 0; j < k; ++j) total += s[j];
                    f[i] = total / k;
                }
            });
        },
        [&] { return lock.interrupted(); });
}

// The transit's fluxes without smearing, for a call the interpolant serves: the separations
// first, in the round of the interpolant's first kernel calls, written into f by blocks (1, the
// flux, where the body surely misses the star; in a block where it may touch the star, +∞
// there, whose flux is 1 too), then the fluxes in place in those blocks, on threads that are
// already awake. The same numbers as by chunks.
bool separations_then_fluxes(const ld::sky_orbit& sky, model& curve, const double* t, double* f,
                             npy_intp n, int nthreads, unlocked& lock) {
    // Blocks of one to four pieces of about one kernel call's work, so that the orbit shares
    // the first round with the kernel calls evenly; larger when every thread has many.
    constexpr int piece = 128, largest_block = 4 * piece;
    const int threads = ld::threads_for(
        n * (ld::interpolated_point_calls + ld::orbit_point_calls), nthreads);
    const int orbit_block = piece * static_cast<int>(std::clamp<std::int64_t>(
        n / (8 * piece * static_cast<std::int64_t>(std::max(threads, 1))), 1, largest_block / piece));
    const auto stop = [&] { return lock.interrupted(); };
    const std::int64_t blocks = (n + orbit_block - 1) / orbit_block;
    std::vector<char> touched(blocks);
    const bool built = curve.build_interpolant(
        threads, blocks,
        [&](std::int64_t b) {
            const std::int64_t begin = b * orbit_block;
            const int count = static_cast<int>(std::min<std::int64_t>(n - begin, orbit_block));
            double near[largest_block];
            int where[largest_block];
            const int touching = sky.touching(t + begin, count, near, where);
            if (touching == count) {  // every time of the block, in order
                std::copy(near, near + count, f + begin);
            } else {
                std::fill(f + begin, f + begin + count, touching > 0 ? HUGE_VAL : 1.0);
                for (int j = 0; j < touching; ++j) f[begin + where[j]] = near[j];
            }
            touched[b] = touching > 0;
        },
        stop);
    if (!built) return false;
    // The blocks that touch, by pieces: a few blocks may hold all the work (a transit in a
    // long series), which every thread should share.
    std::vector<std::int64_t> to_do;
    for (std::int64_t b = 0; b < blocks; ++b) {
        if (!touched[b]) continue;
        const std::int64_t end = std::min<std::int64_t>(n, (b + 1) * orbit_block);
        for (std::int64_t begin = b * orbit_block; begin < end; begin += piece) to_do.push_back(begin);
    }
    return ld::work_pool::instance().run(
        static_cast<std::int64_t>(to_do.size()), threads,
        [&](std::int64_t j) {
            const std::int64_t begin = to_do[j];
            curve.evaluate(f + begin, f + begin, std::min<std::int64_t>(n - begin, piece));
        },
        stop);
}

// transit(...as above) -> flux.
PyObject* transit(PyObject*, PyObject* args) {
    transit_arguments call;
    if (!call.parse(args)) return nullptr;
    const ld::orbit& o = call.o;
    const double rprs = call.rprs, c1 = call.c1, c2 = call.c2, max_err = call.max_err;
    const int nthreads = call.nthreads, how = call.how;
    const owned t_array(vector_from(call.t_object, "t"));
    if (!t_array) return nullptr;
    const npy_intp n = t_array.length();
    owned flux(new_vector(n));
    if (!flux) return nullptr;
    const double* t = t_array.data();
    double* f = flux.data();
    bool complete = false, no_memory = false;
    {
        unlocked lock;
        try {
            ld::sky_orbit sky(o);
            sky.clear_of(1.0 + rprs);
            model curve(rprs, power2::law<double>(c1, c2), max_err);
            if (call.sub_exposures() == 1 && wants_interpolant(curve, how, n))
                complete = separations_then_fluxes(sky, curve, t, f, n, nthreads, lock);
            else
                complete = fluxes_by_chunks(call, sky, curve, t, f, n, lock);
        } catch (const std::bad_alloc&) {
            no_memory = true;
        }
    }
    if (!complete) return no_memory ? memory_error() : nullptr;
    return flux.release();
}

// transits(elements, t, offsets, exp_time, supersample, max_err, nthreads, method) -> flux:
// many transits, each row as transit(t of the row, *elements[:, row], ..., nthreads=1)
// computes it, the rows shared over the threads. elements (9, rows): t0, per, rprs, a, inc,
// c1, c2, ecc, w, angles in radians, checked by the caller. offsets None: every row at the
// times t, flux of shape (rows, len(t)); else an int64 vector of rows + 1 ascending from 0 to
// len(t): row i at t[offsets[i] : offsets[i + 1]], flux a vector like t.
PyObject* transits(PyObject*, PyObject* args) {
    PyObject *elements_object, *t_object, *offsets_object;
    double exp_time, max_err;
    int supersample, nthreads, how;
    if (!PyArg_ParseTuple(args, "OOOdidii", &elements_object, &t_object, &offsets_object,
                          &exp_time, &supersample, &max_err, &nthreads, &how))
        return nullptr;
    PyObject* const table =
        PyArray_FROMANY(elements_object, NPY_DOUBLE, 2, 2, NPY_ARRAY_IN_ARRAY);
    const owned table_owned(table);
    if (table == nullptr) return nullptr;
    PyArrayObject* const elements = reinterpret_cast<PyArrayObject*>(table);
    if (PyArray_DIM(elements, 0) != 9) {
        PyErr_SetString(PyExc_ValueError, "elements must have shape (9, rows)");
        return nullptr;
    }
    const npy_intp rows = PyArray_DIM(elements, 1);
    const owned t_array(vector_from(t_object, "t"));
    if (!t_array) return nullptr;
    const npy_intp n = t_array.length();
    const bool shared = offsets_object == Py_None;
    PyObject* const offsets_raw =
        shared ? nullptr : PyArray_FROMANY(offsets_object, NPY_INT64, 1, 1, NPY_ARRAY_IN_ARRAY);
    const owned offsets_owned(offsets_raw);
    const std::int64_t* offsets = nullptr;
    if (!shared) {
        if (offsets_raw == nullptr) return nullptr;
        PyArrayObject* const o = reinterpret_cast<PyArrayObject*>(offsets_raw);
        offsets = static_cast<const std::int64_t*>(PyArray_DATA(o));
        bool ordered = PyArray_DIM(o, 0) == rows + 1 && offsets[0] == 0 && offsets[rows] == n;
        for (npy_intp i = 0; ordered && i < rows; ++i) ordered = offsets[i] <= offsets[i + 1];
        if (!ordered) {
            PyErr_SetString(PyExc_ValueError,
                            "offsets must ascend from 0 to len(t), one more than the rows");
            return nullptr;
        }
    }
    owned flux(shared ? new_matrix(rows, n) : new_vector(n));
    if (!flux) return nullptr;
    const double* e = static_cast<const double*>(PyArray_DATA(elements));
    const double* t = t_array.data();
    double* f = flux.data();
    if (supersample < 1) supersample = 1;
    const auto times_of = [&](npy_intp i) { return shared ? n : offsets[i + 1] - offsets[i]; };
    // The threads and blocks from a rough cost of each row in kernel calls: the kernel at
    // every sub-exposure of a short row, the interpolant's build and evaluation on a long one.
    const auto row_cost = [&](std::int64_t points) {
        return points < 110 ? points * (1.0 + ld::orbit_point_calls)
                            : 55.0 + points * (ld::interpolated_point_calls +
                                               ld::orbit_point_calls);
    };
    bool complete = false, no_memory = false;
    {
        unlocked lock;
        try {
            const std::vector<double> offset = ld::exposure_offsets(exp_time, supersample);
            const int k = static_cast<int>(offset.size());
            std::vector<double> costs(rows);
            double cost = 0.0;
            for (npy_intp i = 0; i < rows; ++i)
                cost += costs[i] = row_cost(times_of(i) * std::int64_t{k});
            const int threads = ld::threads_for(cost, nthreads);
            // A row with more than half a thread's share of the work, which would leave the
            // others waiting for it at the end, is shared over every thread in pieces, once
            // the rest have been shared out a row to a thread.
            std::vector<std::int64_t> alone, shared_out;
            for (npy_intp i = 0; i < rows; ++i)
                (threads > 1 && costs[i] * 2 * threads > cost &&
                         ld::threads_for(costs[i], nthreads) > 1
                     ? alone : shared_out).push_back(i);
            const auto times_at = [&](std::int64_t i) { return shared ? t : t + offsets[i]; };
            const auto flux_at = [&](std::int64_t i) {
                return shared ? f + i * n : f + offsets[i];
            };
            const auto orbit_of = [&](std::int64_t i) {
                return ld::orbit{e[i], e[rows + i], e[3 * rows + i], e[4 * rows + i],
                                 e[7 * rows + i], e[8 * rows + i]};
            };
            double shared_cost = 0.0;
            for (const std::int64_t i : shared_out) shared_cost += costs[i];
            // Blocks of some 32 kernel calls' work, several a thread.
            const std::int64_t count_shared = static_cast<std::int64_t>(shared_out.size());
            const double per_row =
                std::max(1.0, count_shared > 0 ? shared_cost / count_shared : 1.0);
            const std::int64_t rows_per_block = std::clamp<std::int64_t>(
                static_cast<std::int64_t>(32.0 / per_row), 1,
                std::max<std::int64_t>(1, count_shared / (8 * std::int64_t{threads})));
            complete = ld::run_rows(
                count_shared, rows_per_block, ld::threads_for(shared_cost, nthreads),
                [&](std::int64_t j, ld::row_scratch& room, const auto& stop) {
                    const std::int64_t i = shared_out[j];
                    const double rprs = e[2 * rows + i], c1 = e[5 * rows + i],
                                 c2 = e[6 * rows + i];
                    const std::int64_t count = times_of(i);
                    ld::sky_orbit sky(orbit_of(i));
                    sky.clear_of(1.0 + rprs);
                    model curve(rprs, power2::law<double>(c1, c2), max_err);
                    const bool interpolate = wants_interpolant(curve, how, count * k);
                    return ld::row_fluxes(sky, curve, interpolate, times_at(i), flux_at(i),
                                          count, offset, room, stop);
                },
                [&] { return lock.interrupted(); });
            // Those rows' interpolants, built a row to a thread, then their times in pieces
            // of a few thousand sub-exposures shared over every thread.
            std::vector<ld::sky_orbit> skies;
            std::vector<std::unique_ptr<model>> curves;
            for (const std::int64_t i : alone) {
                const double rprs = e[2 * rows + i], c1 = e[5 * rows + i], c2 = e[6 * rows + i];
                skies.emplace_back(orbit_of(i));
                skies.back().clear_of(1.0 + rprs);
                curves.push_back(
                    std::make_unique<model>(rprs, power2::law<double>(c1, c2), max_err));
            }
            const auto never = [] { return false; };
            const auto poll = [&] { return lock.interrupted(); };
            const std::int64_t count_alone = static_cast<std::int64_t>(alone.size());
            complete = complete && ld::work_pool::instance().run(
                count_alone, threads,
                [&](std::int64_t j) {
                    model& curve = *curves[j];
                    if (wants_interpolant(curve, how, times_of(alone[j]) * std::int64_t{k}))
                        curve.build_interpolant(1, 0, [](std::int64_t) {}, never);
                },
                poll);
            const std::int64_t piece = std::max(1, 4096 / k);
            std::vector<std::int64_t> pieces(count_alone + 1, 0);  // each row's first piece
            for (std::int64_t j = 0; j < count_alone; ++j)
                pieces[j + 1] = pieces[j] + (times_of(alone[j]) + piece - 1) / piece;
            complete = complete && ld::work_pool::instance().run(
                pieces[count_alone], threads,
                [&](std::int64_t b) {
                    const std::int64_t j =
                        std::upper_bound(pieces.begin(), pieces.end(), b) - pieces.begin() - 1;
                    const std::int64_t i = alone[j], begin = (b - pieces[j]) * piece;
                    ld::row_scratch room;
                    ld::row_range(skies[j], *curves[j], times_at(i), flux_at(i), begin,
                                  std::min<std::int64_t>(times_of(i), begin + piece), offset,
                                  room, never);
                },
                poll);
        } catch (const std::bad_alloc&) {
            no_memory = true;
        }
    }
    if (!complete) return no_memory ? memory_error() : nullptr;
    return flux.release();
}

using grad_model = ld::fast_curve_grad<power2::law<double>>;

// light_curve_grad(d, rprs, c1, c2, max_err, nthreads, method) -> (flux, partials): partials
// of shape (4, N), by d, rprs, c1, c2.
PyObject* light_curve_grad(PyObject*, PyObject* args) {
    PyObject* d_object;
    double rprs, c1, c2, max_err;
    int nthreads, how;
    if (!PyArg_ParseTuple(args, "Oddddii", &d_object, &rprs, &c1, &c2, &max_err, &nthreads, &how))
        return nullptr;
    const owned d_array(vector_from(d_object, "d"));
    if (!d_array) return nullptr;
    const npy_intp n = d_array.length();
    owned flux(new_vector(n));
    owned partials(flux ? new_matrix(4, n) : nullptr);
    if (!partials) return nullptr;
    const double* d = d_array.data();
    double* f = flux.data();
    double* p = partials.data();
    bool complete = false, no_memory = false, negative = false;
    {
        unlocked lock;
        try {
            negative = any_negative(d, n);
            if (!negative) {  // else reported below, once the lock is held again
                grad_model curve(rprs, power2::law<double>(c1, c2), max_err);
                const bool interpolated =
                    build(curve, how, n, nthreads, ld::grad_interpolated_point_calls);
                const int threads = ld::threads_for(
                    n * (interpolated ? ld::grad_interpolated_point_calls : ld::grad_point_calls),
                    nthreads);
                complete = ld::run_blocks(
                    n, block_size(n, threads, interpolated), threads,
                    [&](std::int64_t begin, std::int64_t end) {
                        double* const rows[grad_model::outputs] = {
                            f + begin, p + begin, p + n + begin, p + 2 * n + begin,
                            p + 3 * n + begin};
                        curve.evaluate_rows(d + begin, rows, end - begin);
                    },
                    [&] { return lock.interrupted(); });
            }
        } catch (const std::bad_alloc&) {
            no_memory = true;
        }
    }
    if (negative) return negative_separations();
    if (!complete) return no_memory ? memory_error() : nullptr;
    return Py_BuildValue("NN", flux.release(), partials.release());
}

// transit_grad(t, ..., as transit) -> (flux, partials): partials of shape (9, N), by t0, per,
// rprs, a, inc, ecc, w, c1, c2 (angles per radian).
PyObject* transit_grad(PyObject*, PyObject* args) {
    transit_arguments call;
    if (!call.parse(args)) return nullptr;
    const ld::orbit& o = call.o;
    const double rprs = call.rprs, c1 = call.c1, c2 = call.c2, max_err = call.max_err;
    const int nthreads = call.nthreads, how = call.how;
    const owned t_array(vector_from(call.t_object, "t"));
    if (!t_array) return nullptr;
    const npy_intp n = t_array.length();
    owned flux(new_vector(n));
    owned partials(flux ? new_matrix(9, n) : nullptr);
    if (!partials) return nullptr;
    const double* t = t_array.data();
    double* f = flux.data();
    double* p = partials.data();
    bool complete = false, no_memory = false;
    {
        unlocked lock;
        try {
            using orbit_number = ld::dual<6>;  // seeds: t0, per, a, inc, ecc, w
            const orbit_number t0 = orbit_number::variable(o.t0, 0);
            const orbit_number per = orbit_number::variable(o.per, 1);
            const orbit_number a = orbit_number::variable(o.a, 2);
            const orbit_number inc = orbit_number::variable(o.inc, 3);
            const orbit_number ecc = orbit_number::variable(o.ecc, 4);
            const orbit_number w = orbit_number::variable(o.w, 5);
            const std::vector<double> offset = call.offsets();
            const int k = static_cast<int>(offset.size());
            ld::sky_orbit sky(o);
            sky.clear_of(1.0 + rprs);
            grad_model curve(rprs, power2::law<double>(c1, c2), max_err);
            const bool interpolated =
                build(curve, how, static_cast<std::int64_t>(n) * k, nthreads,
                      ld::grad_interpolated_point_calls + ld::grad_orbit_point_calls);
            const double per_time =
                k * ((interpolated ? ld::grad_interpolated_point_calls : ld::grad_point_calls) +
                     ld::grad_orbit_point_calls);
            const int threads = ld::threads_for(n * per_time, nthreads);
            complete = ld::run_blocks(
                n, block_size(n * k, threads, interpolated) / k + 1, threads,
                [&](std::int64_t begin, std::int64_t end) {
                    // Up to `chunk` sub-exposures at a time: the separations and their partials
                    // by the elements where the body may touch the star (elsewhere the flux is
                    // exactly 1 and nothing moves it), the flux and its partials there, then
                    // each exposure's means.
                    constexpr int chunk = 256;
                    constexpr int outputs = grad_model::outputs;
                    const int size = std::max(chunk, k);
                    std::vector<double> near(size), by(6 * static_cast<std::size_t>(size));
                    std::vector<double> out(outputs * static_cast<std::size_t>(size));
                    std::vector<int> where(size);
                    call.in_chunks(t, begin, end, offset, chunk, [&](std::int64_t first,
                                                                     std::int64_t last,
                                                                     const double* when,
                                                                     int count) {
                        int touching = 0;
                        if (o.ecc == 0.0) {  // closed form
                            touching = sky.touching_with_partials(when, count, near.data(),
                                                                  by.data(), where.data());
                        } else {
                            for (int c = 0; c < count; ++c) {
                                double z;
                                const orbit_number dual_d =
                                    ld::separation_of(when[c], t0, per, a, inc, ecc, w, z);
                                if (!ld::sky_orbit::in_front({dual_d.v, z})) continue;
                                double* g = &by[6 * static_cast<std::size_t>(touching)];
                                for (int e = 0; e < 6; ++e) g[e] = dual_d.g[e];
                                near[touching] = dual_d.v;
                                where[touching++] = c;
                            }
                        }
                        curve.evaluate(near.data(), out.data(), touching);
                        const int orbit_slot[6] = {0, 1, 3, 4, 5, 6};  // t0 per a inc ecc w
                        int next = 0;  // where[] ascends
                        if (k == 1) {  // each time its own exposure: written as it is found
                            for (std::int64_t i = first; i < last; ++i) {
                                if (!(next < touching && where[next] == i - first)) {
                                    f[i] = 1.0;
                                    for (int c = 0; c < 9; ++c) p[c * n + i] = 0.0;
                                    continue;
                                }
                                const double* o5 = &out[outputs * static_cast<std::size_t>(next)];
                                const double* g = &by[6 * static_cast<std::size_t>(next)];
                                ++next;
                                f[i] = o5[0];
                                // 0.0 + x: a zero partial is +0, as in a sum
                                for (int e = 0; e < 6; ++e) p[orbit_slot[e] * n + i] = 0.0 + o5[1] * g[e];
                                p[2 * n + i] = 0.0 + o5[2];
                                p[7 * n + i] = 0.0 + o5[3];
                                p[8 * n + i] = 0.0 + o5[4];
                            }
                            return;
                        }
                        for (std::int64_t i = first; i < last; ++i) {
                            double total = 0.0, sums[9] = {};
                            for (int j = 0; j < k; ++j) {
                                if (!(next < touching &&
                                      where[next] == static_cast<int>(i - first) * k + j)) {
                                    total += 1.0;
                                    continue;
                                }
                                const double* o5 = &out[outputs * static_cast<std::size_t>(next)];
                                const double* g = &by[6 * static_cast<std::size_t>(next)];
                                ++next;
                                total += o5[0];
                                const double by_d = o5[1];
                                for (int e = 0; e < 6; ++e) sums[orbit_slot[e]] += by_d * g[e];
                                sums[2] += o5[2];
                                sums[7] += o5[3];
                                sums[8] += o5[4];
                            }
                            f[i] = total / k;
                            for (int c = 0; c < 9; ++c) p[c * n + i] = sums[c] / k;
                        }
                    });
                },
                [&] { return lock.interrupted(); });
        } catch (const std::bad_alloc&) {
            no_memory = true;
        }
    }
    if (!complete) return no_memory ? memory_error() : nullptr;
    return Py_BuildValue("NN", flux.release(), partials.release());
}

// separation(t, t0, per, a, inc, ecc, w) -> (d, z): the orbit alone, angles in radians.
PyObject* separation(PyObject*, PyObject* args) {
    PyObject* t_object;
    ld::orbit o;
    if (!PyArg_ParseTuple(args, "Odddddd", &t_object, &o.t0, &o.per, &o.a, &o.inc, &o.ecc, &o.w))
        return nullptr;
    const owned t_array(vector_from(t_object, "t"));
    if (!t_array) return nullptr;
    const npy_intp n = t_array.length();
    owned d_vector(new_vector(n));
    owned z_vector(d_vector ? new_vector(n) : nullptr);
    if (!z_vector) return nullptr;
    const double* t = t_array.data();
    double* d = d_vector.data();
    double* z = z_vector.data();
    bool complete = false, no_memory = false;
    {
        unlocked lock;
        try {
            const ld::sky_orbit sky(o);
            complete = ld::run_blocks(
                n, 16384, 1,
                [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t i = begin; i < end; ++i) {
                        const ld::sky_point p = sky.at(t[i]);
                        d[i] = p.d;
                        z[i] = p.z;
                    }
                },
                [&] { return lock.interrupted(); });
        } catch (const std::bad_alloc&) {
            no_memory = true;
        }
    }
    if (!complete) return no_memory ? memory_error() : nullptr;
    return Py_BuildValue("NN", d_vector.release(), z_vector.release());
}

// interpolant(rprs, c1, c2, max_err, partials=False) -> (panels, kernel calls) of the
// interpolant a large call would build (of the flux and its partials with partials true);
// (0, 0) if it could not meet its targets and the kernel would serve every point.
PyObject* interpolant(PyObject*, PyObject* args) {
    double rprs, c1, c2, max_err;
    int partials = 0;
    if (!PyArg_ParseTuple(args, "dddd|p", &rprs, &c1, &c2, &max_err, &partials)) return nullptr;
    try {
        std::size_t panels = 0, calls = 0;
        if (partials) {
            grad_model curve(rprs, power2::law<double>(c1, c2), max_err);
            curve.build_interpolant();
            if (curve.interpolated()) {
                panels = curve.panels().panels();
                calls = curve.panels().kernel_calls();
            }
        } else {
            model curve(rprs, power2::law<double>(c1, c2), max_err);
            curve.build_interpolant();
            if (curve.interpolated()) {
                panels = curve.panels().panels();
                calls = curve.panels().kernel_calls();
            }
        }
        return Py_BuildValue("nn", static_cast<Py_ssize_t>(panels), static_cast<Py_ssize_t>(calls));
    } catch (const std::bad_alloc&) {
        return memory_error();
    }
}

PyObject* allowed(PyObject*, PyObject*) { return PyLong_FromLong(ld::allowed_threads()); }
PyObject* usable(PyObject*, PyObject*) { return PyLong_FromLong(ld::usable_cpus()); }
PyObject* max_threads(PyObject*, PyObject*) { return PyLong_FromLong(ld::platform::thread_setting()); }

PyObject* set_max_threads(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n >= 1 && n <= 1 << 20) ld::platform::set_thread_setting(static_cast<int>(n));
    Py_RETURN_NONE;
}

PyObject* teams_allowed(PyObject*, PyObject*) { return PyBool_FromLong(ld::fork_guard::teams_allowed()); }

PyMethodDef methods[] = {
    {"light_curve", light_curve, METH_VARARGS,
     "light_curve(d, rprs, c1, c2, max_err, nthreads, method) -> flux (float64 vector)"},
    {"transit", transit, METH_VARARGS,
     "transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, supersample, max_err, "
     "nthreads, method) -> flux (float64 vector); angles in radians"},
    {"transits", transits, METH_VARARGS,
     "transits(elements (9, rows), t, offsets, exp_time, supersample, max_err, nthreads, "
     "method) -> flux: each row as transit on one thread; offsets None: (rows, len(t))"},
    {"light_curve_grad", light_curve_grad, METH_VARARGS,
     "light_curve_grad(d, rprs, c1, c2, max_err, nthreads, method) -> (flux, partials (4, N): "
     "d, rprs, c1, c2)"},
    {"transit_grad", transit_grad, METH_VARARGS,
     "transit_grad(t, ... as transit) -> (flux, partials (9, N): t0, per, rprs, a, inc, ecc, w, "
     "c1, c2; angles per radian)"},
    {"separation", separation, METH_VARARGS,
     "separation(t, t0, per, a, inc, ecc, w) -> (d, z), float64 vectors; angles in radians"},
    {"interpolant", interpolant, METH_VARARGS,
     "interpolant(rprs, c1, c2, max_err, partials=False) -> (panels, kernel calls); (0, 0) "
     "where the kernel would serve every point"},
    {"allowed_threads", allowed, METH_NOARGS,
     "Threads the process is allowed: the OpenMP setting within the usable CPUs."},
    {"usable_cpus", usable, METH_NOARGS, "CPUs this process may run on."},
    {"max_threads", max_threads, METH_NOARGS,
     "The OpenMP runtime's thread-count setting (without OpenMP: OMP_NUM_THREADS at load, else "
     "the usable CPUs)."},
    {"set_max_threads", set_max_threads, METH_O,
     "Sets the OpenMP runtime's thread count (without OpenMP: nothing)."},
    {"teams_allowed", teams_allowed, METH_NOARGS,
     "False in a child forked while other threads ran: it computes on its own thread."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "power2ld._core",
    "The compiled light-curve model of power2ld (line-integral kernel and interpolant).", -1,
    methods, nullptr, nullptr, nullptr, nullptr,
};

int import_numpy() {
    import_array1(-1);
    return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    if (import_numpy() < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    if (PyModule_AddIntConstant(module, "AUTOMATIC", automatic) < 0 ||
        PyModule_AddIntConstant(module, "KERNEL", kernel_only) < 0 ||
        PyModule_AddIntConstant(module, "INTERPOLANT", interpolant_only) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // How the module was built: with OpenMP (the ring engine's teams, the runtime's setting).
    PyObject* openmp = PyBool_FromLong(ld::platform::openmp);
    if (PyModule_AddObject(module, "openmp", openmp) < 0) {
        Py_DECREF(openmp);
        Py_DECREF(module);
        return nullptr;
    }
    // The engine's limits and the names and order of the parameters and partials, which the
    // Python layer reads from here.
    const struct { const char* name; double value; } floats[] = {
        {"FAC_MIN", 0x1p-28}, {"BAND", 1e-7}, {"LIMB_CLAMP", 0.99995},
        {"KEPLER_TOL", ld::kepler_tol}, {"MAX_ERR_SMALLEST", 1e-12}};
    const struct { const char* name; long value; } ints[] = {
        {"MAX_THREADS", ld::work_pool::max_threads}, {"KEPLER_ITERATIONS", 60},
        {"SUPERSAMPLE_LARGEST", 10000}};
    const struct { const char* name; PyObject* value; } names[] = {
        {"LAW_COEFFICIENTS", Py_BuildValue("(ss)", "c1", "c2")},
        {"LIGHT_CURVE_PARTIALS", Py_BuildValue("(ssss)", "d", "rprs", "c1", "c2")},
        {"ORBIT_ELEMENTS", Py_BuildValue("(ssssss)", "t0", "per", "a", "inc", "ecc", "w")},
        {"TRANSIT_PARAMETERS", Py_BuildValue("(sssssssss)", "t0", "per", "rprs", "a", "inc", "c1",
                                             "c2", "ecc", "w")},
        {"TRANSIT_PARTIALS", Py_BuildValue("(sssssssss)", "t0", "per", "rprs", "a", "inc", "ecc",
                                           "w", "c1", "c2")}};
    bool failed = false;
    for (const auto& f : floats) {
        PyObject* value = PyFloat_FromDouble(f.value);
        if (value == nullptr || PyModule_AddObject(module, f.name, value) < 0) {
            Py_XDECREF(value);
            failed = true;
            break;
        }
    }
    for (const auto& i : ints) {
        failed = failed || PyModule_AddIntConstant(module, i.name, i.value) < 0;
    }
    for (const auto& n : names) {
        if (failed || n.value == nullptr || PyModule_AddObject(module, n.name, n.value) < 0) {
            Py_XDECREF(n.value);
            failed = true;
        }
    }
    if (failed) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
