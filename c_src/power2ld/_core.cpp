// power2ld._core: the compiled path of the power2ld API. Parses, converts, allocates, runs a
// model of c_src/common/model with the interpreter lock released, returns. Validation, shapes
// and friendly errors are the Python layer's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_20_API_VERSION
#define NPY_TARGET_VERSION NPY_1_20_API_VERSION
#include <numpy/arrayobject.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

#include "../common/constants.hpp"
#include "../common/kepler_orbit.hpp"
#include "../common/light_curve.hpp"
#include "../common/many_transits.hpp"
#include "../common/model/channel_model.hpp"
#include "../common/model/integrated_rows.hpp"
#include "../common/model/light_curve_model.hpp"
#include "../common/model/planet_light.hpp"
#include "../common/model/system_exposure_integral.hpp"
#include "../common/model/transit_model.hpp"
#include "../common/platform.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(20);

// Runs with the interpreter lock released; polls for signals from the calling thread at most
// every poll_interval. interrupted() is true, with the signal's exception set, if one arrived.
class unlocked {
public:
    unlocked() : state_(PyEval_SaveThread()), last_(clock_type::now()) {}
    ~unlocked() { relock(); }
    unlocked(const unlocked&) = delete;
    unlocked& operator=(const unlocked&) = delete;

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

// Every entry point's computation: compute(stop) with the lock released, stop() polling for
// signals. True if it finished; false with an exception set otherwise: the signal's,
// MemoryError for std::bad_alloc, ValueError for std::invalid_argument, RuntimeError for any
// other std::exception (with its message).
template <class Compute>
bool guarded(Compute&& compute) {
    PyObject* type = nullptr;
    std::string message;
    bool complete = false;
    {
        unlocked lock;
        try {
            complete = compute([&] { return lock.interrupted(); });
        } catch (const std::bad_alloc&) {
            type = PyExc_MemoryError;
        } catch (const std::invalid_argument& error) {
            type = PyExc_ValueError;
            try { message = error.what(); } catch (...) {}
        } catch (const std::exception& error) {
            type = PyExc_RuntimeError;
            try { message = error.what(); } catch (...) {}
        }
    }
    if (type == PyExc_MemoryError) {
        PyErr_NoMemory();
    } else if (type != nullptr) {
        PyErr_SetString(type, message.c_str());
    }
    return complete && type == nullptr;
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
    PyArrayObject* array() const noexcept { return reinterpret_cast<PyArrayObject*>(object_); }
    double* data() const noexcept { return static_cast<double*>(PyArray_DATA(array())); }
    npy_intp length() const noexcept { return PyArray_DIM(array(), 0); }
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    PyObject* object_;
};

// `object` as an aligned, contiguous, native float64 vector (itself when it already is one);
// null with an exception set otherwise.
PyObject* vector_from(PyObject* object, const char* name) {
    PyObject* array = PyArray_FROMANY(object, NPY_DOUBLE, 1, 1, NPY_ARRAY_IN_ARRAY);
    if (array == nullptr && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be a one-dimensional float64 array", name);
    }
    return array;
}

PyObject* new_vector(npy_intp n) { return PyArray_SimpleNew(1, &n, NPY_DOUBLE); }

PyObject* new_matrix(npy_intp rows, npy_intp n) {
    npy_intp dims[2] = {rows, n};
    return PyArray_SimpleNew(2, dims, NPY_DOUBLE);
}

// The arguments by `format`, by position or by the keywords `names`; a call without keywords
// takes the quicker positional parser.
template <class... Out>
bool parse(PyObject* args, PyObject* keywords, const char* format, char** names, Out... out) {
    if (keywords == nullptr) return PyArg_ParseTuple(args, format, out...) != 0;
    return PyArg_ParseTupleAndKeywords(args, keywords, format, names, out...) != 0;
}

// Keyword lists for PyArg_ParseTupleAndKeywords, from the names of constants.hpp.
char* key(const char* name) { return const_cast<char*>(name); }

const char* const* const P = ld::transit_parameter_names;  // t0 per rprs a inc c1 c2 ecc w
const char* const* const O = ld::orbit_element_names;      // t0 per a inc ecc w

char* light_curve_keywords[] = {
    key("d"), key("rprs"), key(ld::law_coefficient_names[0]), key(ld::law_coefficient_names[1]),
    key("max_err"), key("nthreads"), key("method"), nullptr};
char* transit_keywords[] = {
    key("t"), key(P[0]), key(P[1]), key(P[2]), key(P[3]), key(P[4]), key(P[5]), key(P[6]),
    key(P[7]), key(P[8]), key("exp_time"), key("supersample"), key("max_err"), key("nthreads"),
    key("method"), key("transit_times"), nullptr};
const char* const* const L = ld::planet_light_parameter_names;  // fp ... rstar
char* system_keywords[] = {
    key("t"), key(P[0]), key(P[1]), key(P[2]), key(P[3]), key(P[4]), key(P[5]), key(P[6]),
    key(P[7]), key(P[8]), key("exp_time"), key("supersample"), key("max_err"), key("nthreads"),
    key("method"), key(L[0]), key(L[1]), key(L[2]), key(L[3]), key(L[4]), key(L[5]),
    key("phase"), nullptr};
char* transits_keywords[] = {
    key("elements"), key("t"), key("offsets"), key("exp_time"), key("supersample"),
    key("max_err"), key("nthreads"), key("method"), nullptr};
char* channels_keywords[] = {
    key("t"), key(O[0]), key(O[1]), key(O[2]), key(O[3]), key(O[4]), key(O[5]), key("rprs"),
    key(ld::law_coefficient_names[0]), key(ld::law_coefficient_names[1]), key("exp_time"),
    key("supersample"), key("max_err"), key("nthreads"), key("method"), key("transit_times"),
    nullptr};
char* system_channels_keywords[] = {
    key("t"), key(O[0]), key(O[1]), key(O[2]), key(O[3]), key(O[4]), key(O[5]), key("rprs"),
    key(ld::law_coefficient_names[0]), key(ld::law_coefficient_names[1]), key(L[0]),
    key("exp_time"), key("supersample"), key("max_err"), key("nthreads"), key("method"),
    key(L[1]), key(L[2]), key(L[3]), key(L[4]), key("phase"), nullptr};
char* separation_keywords[] = {
    key("t"), key(O[0]), key(O[1]), key(O[2]), key(O[3]), key(O[4]), key(O[5]), nullptr};
char* transit_epochs_keywords[] = {key("t"), key("transit_times"), nullptr};
char* balanced_order_keywords[] = {key("cost"), key("nthreads"), nullptr};
char* interpolant_keywords[] = {
    key("rprs"), key(ld::law_coefficient_names[0]), key(ld::law_coefficient_names[1]),
    key("max_err"), key("partials"), nullptr};

// light_curve(d, rprs, c1, c2, max_err, nthreads, method) -> flux;
// light_curve_grad(...) -> (flux, partials (4, N)).
template <bool Partials>
PyObject* light_curve(PyObject*, PyObject* args, PyObject* keywords) {
    PyObject* d_object;
    double rprs, c1, c2, max_err;
    int nthreads, how;
    if (!parse(args, keywords, "Oddddii", light_curve_keywords, &d_object,
                                     &rprs, &c1, &c2, &max_err, &nthreads, &how))
        return nullptr;
    const owned d_array(vector_from(d_object, "d"));
    if (!d_array) return nullptr;
    const npy_intp n = d_array.length();
    owned flux(new_vector(n));
    owned partials(flux && Partials ? new_matrix(4, n) : nullptr);
    if (!flux || (Partials && !partials)) return nullptr;
    const double* d = d_array.data();
    using model = ld::light_curve_model<Partials>;
    double* rows[model::outputs];
    rows[0] = flux.data();
    for (int c = 1; c < model::outputs; ++c) rows[c] = partials.data() + (c - 1) * n;
    if (!guarded([&](const auto& stop) {
            return model(rprs, c1, c2, max_err, how).evaluate(d, rows, n, nthreads, stop);
        }))
        return nullptr;
    if (!Partials) return flux.release();
    return Py_BuildValue("NN", flux.release(), partials.release());
}

// transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, supersample, max_err, nthreads,
// method) -> flux, angles in radians, checked by the caller; transit_grad(...) -> (flux,
// partials (9, N) by the rows of TRANSIT_PARTIALS).
template <bool Partials>
PyObject* transit(PyObject*, PyObject* args, PyObject* keywords) {
    PyObject* t_object;
    ld::transit_parameters p;
    double exp_time, max_err;
    int supersample, nthreads, how;
    PyObject* times_object = Py_None;
    if (!parse(args, keywords, "Oddddddddddidii|O", transit_keywords,
                                     &t_object, &p.o.t0, &p.o.per, &p.rprs, &p.o.a, &p.o.inc,
                                     &p.c1, &p.c2, &p.o.ecc, &p.o.w, &exp_time, &supersample,
                                     &max_err, &nthreads, &how, &times_object))
        return nullptr;
    const owned times_array(times_object == Py_None ? nullptr
                                                    : vector_from(times_object, "transit_times"));
    if (times_object != Py_None && !times_array) return nullptr;
    const owned t_array(vector_from(t_object, "t"));
    if (!t_array) return nullptr;
    const npy_intp n = t_array.length();
    owned flux(new_vector(n));
    owned partials(flux && Partials ? new_matrix(ld::transit_partial_rows, n) : nullptr);
    if (!flux || (Partials && !partials)) return nullptr;
    const double* t = t_array.data();
    double* f = flux.data();
    if (times_array) {  // per-epoch transit times
        if (times_array.length() < 1) {
            PyErr_SetString(PyExc_ValueError, "transit_times must hold at least one time");
            return nullptr;
        }
        if (!guarded([&](const auto& stop) {
                const ld::transit_times epochs(times_array.data(), times_array.length());
                return ld::transit_fluxes_at_epochs(p, &epochs, exp_time, supersample, max_err,
                                                    how, t, f,
                                                    Partials ? partials.data() : nullptr, n,
                                                    nthreads, stop);
            }))
            return nullptr;
        if (!Partials) return flux.release();
        return Py_BuildValue("NN", flux.release(), partials.release());
    }
    if (!guarded([&](const auto& stop) {
            if constexpr (Partials)
                return ld::transit_fluxes_with_partials(p, exp_time, supersample, max_err, how, t,
                                                        f, partials.data(), n, nthreads, stop);
            else
                return ld::transit_fluxes(p, exp_time, supersample, max_err, how, t, f, n,
                                          nthreads, stop);
        }))
        return nullptr;
    if (!Partials) return flux.release();
    return Py_BuildValue("NN", flux.release(), partials.release());
}

// transit_grad_in_unit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, supersample,
// max_err, nthreads, method, angle_unit) -> rows (1 + 9, N): the flux, then transit_grad's
// partials, those by inc and w per angle_unit (the radian in the caller's unit); one
// allocation, its rows the caller's views.
PyObject* transit_grad_in_unit(PyObject*, PyObject* args) {
    PyObject* t_object;
    ld::transit_parameters p;
    double exp_time, max_err, angle_unit;
    int supersample, nthreads, how;
    if (!PyArg_ParseTuple(args, "Oddddddddddidiid", &t_object, &p.o.t0, &p.o.per, &p.rprs,
                          &p.o.a, &p.o.inc, &p.c1, &p.c2, &p.o.ecc, &p.o.w, &exp_time,
                          &supersample, &max_err, &nthreads, &how, &angle_unit))
        return nullptr;
    const owned t_array(vector_from(t_object, "t"));
    if (!t_array) return nullptr;
    const npy_intp n = t_array.length();
    owned rows(new_matrix(1 + ld::transit_partial_rows, n));
    if (!rows) return nullptr;
    const double* t = t_array.data();
    double* f = rows.data();
    if (!guarded([&](const auto& stop) {
            return ld::transit_fluxes_with_partials_in_unit(p, exp_time, supersample, max_err,
                                                            how, t, f, f + n, n, nthreads,
                                                            angle_unit, stop);
        }))
        return nullptr;
    return rows.release();
}

// transit_epochs(t, transit_times) -> epoch (int64 vector): the epoch of each time, as
// transit(..., transit_times=...) assigns it.
PyObject* transit_epochs(PyObject*, PyObject* args, PyObject* keywords) {
    PyObject *t_object, *times_object;
    if (!parse(args, keywords, "OO", transit_epochs_keywords, &t_object, &times_object))
        return nullptr;
    const owned t_array(vector_from(t_object, "t"));
    const owned times_array(t_array ? vector_from(times_object, "transit_times") : nullptr);
    if (!times_array) return nullptr;
    if (times_array.length() < 1) {
        PyErr_SetString(PyExc_ValueError, "transit_times must hold at least one time");
        return nullptr;
    }
    npy_intp n = t_array.length();
    owned epoch(PyArray_SimpleNew(1, &n, NPY_INT64));
    if (!epoch) return nullptr;
    if (!guarded([&](const auto&) {
            const ld::transit_times epochs(times_array.data(), times_array.length());
            epochs.epochs_of(t_array.data(), n,
                             static_cast<std::int64_t*>(PyArray_DATA(epoch.array())));
            return true;
        }))
        return nullptr;
    return epoch.release();
}

// system(t, ... as transit, fp, fp_night, hotspot_offset, a_ellip, a_beam, rstar, phase) ->
// flux: a transit with the planet's light and the light-travel time (planet_light.hpp), angles
// in radians, phase the number of PHASE_FUNCTIONS; system_grad(...) -> (flux, partials (15, N)
// by the rows of SYSTEM_PARTIALS).
template <bool Partials>
PyObject* system(PyObject*, PyObject* args, PyObject* keywords) {
    PyObject* t_object;
    ld::transit_parameters p;
    ld::planet_light_parameters q;
    double exp_time, max_err;
    int supersample, nthreads, how;
    if (!parse(args, keywords, "Oddddddddddidiiddddddi", system_keywords, &t_object, &p.o.t0,
               &p.o.per, &p.rprs, &p.o.a, &p.o.inc, &p.c1, &p.c2, &p.o.ecc, &p.o.w, &exp_time,
               &supersample, &max_err, &nthreads, &how, &q.fp, &q.fp_night, &q.hotspot_offset,
               &q.a_ellip, &q.a_beam, &q.rstar, &q.phase))
        return nullptr;
    const owned t_array(vector_from(t_object, "t"));
    if (!t_array) return nullptr;
    const npy_intp n = t_array.length();
    owned flux(new_vector(n));
    owned partials(flux && Partials ? new_matrix(ld::system_partial_rows, n) : nullptr);
    if (!flux || (Partials && !partials)) return nullptr;
    const double* t = t_array.data();
    double* f = flux.data();
    if (!guarded([&](const auto& stop) {
            if (ld::integrates_exposure(exp_time, supersample))
                return ld::integrated_system_exposures(p, q, exp_time, max_err, how, t, f,
                                                       Partials ? partials.data() : nullptr, n,
                                                       nthreads, stop);
            return ld::system_fluxes(p, q, exp_time, supersample, max_err, how, t, f,
                                     Partials ? partials.data() : nullptr, n, nthreads, stop);
        }))
        return nullptr;
    if (!Partials) return flux.release();
    return Py_BuildValue("NN", flux.release(), partials.release());
}

// transits(elements, t, offsets, exp_time, supersample, max_err, nthreads, method) -> flux:
// many transits, each row as transit(t of the row, *elements[:, row], ..., nthreads=1)
// computes it, the rows shared over the threads. elements (9, rows) in the order of
// TRANSIT_PARAMETERS, angles in radians, checked by the caller. offsets None: every row at the
// times t, flux of shape (rows, len(t)); else an int64 vector of rows + 1 ascending from 0 to
// len(t): row i at t[offsets[i] : offsets[i + 1]], flux a vector like t.
PyObject* transits(PyObject*, PyObject* args, PyObject* keywords) {
    PyObject *elements_object, *t_object, *offsets_object;
    double exp_time, max_err;
    int supersample, nthreads, how;
    if (!parse(args, keywords, "OOOdidii", transits_keywords,
                                     &elements_object, &t_object, &offsets_object, &exp_time,
                                     &supersample, &max_err, &nthreads, &how))
        return nullptr;
    const owned elements(PyArray_FROMANY(elements_object, NPY_DOUBLE, 2, 2, NPY_ARRAY_IN_ARRAY));
    if (!elements) return nullptr;
    if (PyArray_DIM(elements.array(), 0) != npy_intp{std::size(ld::transit_parameter_names)}) {
        PyErr_SetString(PyExc_ValueError, "elements must have shape (9, rows)");
        return nullptr;
    }
    const owned t_array(vector_from(t_object, "t"));
    if (!t_array) return nullptr;
    ld::transit_table table{elements.data(), PyArray_DIM(elements.array(), 1), t_array.data(),
                            t_array.length(), nullptr};
    const bool shared = offsets_object == Py_None;
    const owned offsets(
        shared ? nullptr : PyArray_FROMANY(offsets_object, NPY_INT64, 1, 1, NPY_ARRAY_IN_ARRAY));
    if (!shared) {
        if (!offsets) return nullptr;
        const std::int64_t* o = static_cast<const std::int64_t*>(PyArray_DATA(offsets.array()));
        const npy_intp rows = table.rows;
        bool ordered = offsets.length() == rows + 1 && o[0] == 0 && o[rows] == table.n;
        for (npy_intp i = 0; ordered && i < rows; ++i) ordered = o[i] <= o[i + 1];
        if (!ordered) {
            PyErr_SetString(PyExc_ValueError,
                            "offsets must ascend from 0 to len(t), one more than the rows");
            return nullptr;
        }
        table.offsets = o;
    }
    owned flux(shared ? new_matrix(table.rows, table.n) : new_vector(table.n));
    if (!flux) return nullptr;
    double* f = flux.data();
    if (!guarded([&](const auto& stop) {
            if (ld::integrates_exposure(exp_time, supersample))
                return ld::integrated_rows(table, exp_time, max_err, how, f, nthreads, stop);
            return ld::many_transits(table, exp_time, supersample, max_err, how, f, nthreads, stop);
        }))
        return nullptr;
    return flux.release();
}

// The times and the channels' vectors of a channels' call as float64 vectors, rprs, c1 and c2
// of one length; false (an exception set) where they are not.
struct channel_vectors {
    owned t, rprs, c1, c2;

    channel_vectors(PyObject* t_object, PyObject* rprs_object, PyObject* c1_object,
                    PyObject* c2_object)
        : t(vector_from(t_object, "t")),
          rprs(t ? vector_from(rprs_object, "rprs") : nullptr),
          c1(rprs ? vector_from(c1_object, ld::law_coefficient_names[0]) : nullptr),
          c2(c1 ? vector_from(c2_object, ld::law_coefficient_names[1]) : nullptr) {}

    bool ok() const {
        if (!c2) return false;
        if (c1.length() != rprs.length() || c2.length() != rprs.length()) {
            PyErr_SetString(PyExc_ValueError, "rprs, c1 and c2 must have the same length");
            return false;
        }
        return true;
    }

    ld::channel_table table() const { return {rprs.data(), c1.data(), c2.data(), rprs.length()}; }
};

// transit_channels(t, t0, per, a, inc, ecc, w, rprs, c1, c2, exp_time, supersample, max_err,
// nthreads, method, transit_times=None) -> flux (channels, N): one orbit (per-epoch transit
// times if given), angles in radians, and a channel for each entry of the equally long
// vectors rprs, c1, c2, checked by the caller; row ch is
// transit of that channel alone. transit_channels_grad(...) -> (flux, partials
// (9, channels, N) by the rows of TRANSIT_PARTIALS).
template <bool Partials>
PyObject* transit_channels(PyObject*, PyObject* args, PyObject* keywords) {
    PyObject *t_object, *rprs_object, *c1_object, *c2_object;
    ld::orbit o;
    double exp_time, max_err;
    int supersample, nthreads, how;
    PyObject* times_object = Py_None;
    if (!parse(args, keywords, "OddddddOOOdidii|O", channels_keywords, &t_object, &o.t0, &o.per,
               &o.a, &o.inc, &o.ecc, &o.w, &rprs_object, &c1_object, &c2_object, &exp_time,
               &supersample, &max_err, &nthreads, &how, &times_object))
        return nullptr;
    const owned times_array(times_object == Py_None ? nullptr
                                                    : vector_from(times_object, "transit_times"));
    if (times_object != Py_None && !times_array) return nullptr;
    if (times_array && times_array.length() < 1) {
        PyErr_SetString(PyExc_ValueError, "transit_times must hold at least one time");
        return nullptr;
    }
    const channel_vectors vectors(t_object, rprs_object, c1_object, c2_object);
    if (!vectors.ok()) return nullptr;
    const npy_intp channels = vectors.rprs.length(), n = vectors.t.length();
    owned flux(new_matrix(channels, n));
    npy_intp dims[3] = {ld::transit_partial_rows, channels, n};
    owned partials(flux && Partials ? PyArray_SimpleNew(3, dims, NPY_DOUBLE) : nullptr);
    if (!flux || (Partials && !partials)) return nullptr;
    const ld::channel_table table = vectors.table();
    const double* t = vectors.t.data();
    double* f = flux.data();
    double* p = Partials ? partials.data() : nullptr;
    if (!guarded([&](const auto& stop) {
            if (!times_array)
                return ld::channel_fluxes<Partials>(o, table, nullptr, exp_time, supersample,
                                                    max_err, how, t, f, p, n, nthreads, stop);
            const ld::transit_times epochs(times_array.data(), times_array.length());
            return ld::channel_fluxes<Partials>(o, table, &epochs, exp_time, supersample,
                                                max_err, how, t, f, p, n, nthreads, stop);
        }))
        return nullptr;
    if (!Partials) return flux.release();
    return Py_BuildValue("NN", flux.release(), partials.release());
}

// system_channels(t, t0, per, a, inc, ecc, w, rprs, c1, c2, fp, exp_time, supersample, max_err,
// nthreads, method, fp_night, hotspot_offset, a_ellip, a_beam, phase) -> flux (channels, N): a
// channel for each entry of the equally long vectors rprs, c1, c2 and fp (each channel's
// eclipse depth), the rest of the planet's light shared (no light-travel time), on one orbit,
// angles in radians, checked by the caller; row ch is system of that channel alone.
PyObject* system_channels(PyObject*, PyObject* args, PyObject* keywords) {
    PyObject *t_object, *rprs_object, *c1_object, *c2_object, *fp_object;
    ld::orbit o;
    ld::planet_light_parameters q{};
    double exp_time, max_err;
    int supersample, nthreads, how;
    if (!parse(args, keywords, "OddddddOOOOdidiiddddi", system_channels_keywords, &t_object,
               &o.t0, &o.per, &o.a, &o.inc, &o.ecc, &o.w, &rprs_object, &c1_object, &c2_object,
               &fp_object, &exp_time, &supersample, &max_err, &nthreads, &how, &q.fp_night,
               &q.hotspot_offset, &q.a_ellip, &q.a_beam, &q.phase))
        return nullptr;
    const channel_vectors vectors(t_object, rprs_object, c1_object, c2_object);
    if (!vectors.ok()) return nullptr;
    const owned fp(vector_from(fp_object, L[0]));
    if (!fp) return nullptr;
    const npy_intp channels = vectors.rprs.length(), n = vectors.t.length();
    if (fp.length() != channels) {
        PyErr_SetString(PyExc_ValueError, "fp must have the length of rprs, c1 and c2");
        return nullptr;
    }
    owned flux(new_matrix(channels, n));
    if (!flux) return nullptr;
    const ld::channel_table table = vectors.table();
    const double* t = vectors.t.data();
    double* f = flux.data();
    if (!guarded([&](const auto& stop) {
            return ld::lit_channel_fluxes(o, table, q, fp.data(), exp_time, supersample,
                                          max_err, how, t, f, n, nthreads, stop);
        }))
        return nullptr;
    return flux.release();
}

// separation(t, t0, per, a, inc, ecc, w) -> (d, z): the orbit alone, angles in radians.
PyObject* separation(PyObject*, PyObject* args, PyObject* keywords) {
    PyObject* t_object;
    ld::orbit o;
    if (!parse(args, keywords, "Odddddd", separation_keywords, &t_object,
                                     &o.t0, &o.per, &o.a, &o.inc, &o.ecc, &o.w))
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
    if (!guarded([&](const auto& stop) {
            const ld::sky_orbit sky(o);
            return ld::run_blocks(
                n, 16384, 1,
                [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t i = begin; i < end; ++i) {
                        const ld::sky_point p = sky.at(t[i]);
                        d[i] = p.d;
                        z[i] = p.z;
                    }
                },
                stop);
        }))
        return nullptr;
    return Py_BuildValue("NN", d_vector.release(), z_vector.release());
}

// interpolant(rprs, c1, c2, max_err, partials=False) -> (panels, kernel calls) of the
// interpolant a large call would build (of the flux and its partials with partials true);
// (0, 0) if it could not meet its targets and the kernel would serve every point.
template <bool Partials>
bool interpolant_size(double rprs, double c1, double c2, double max_err, std::size_t& panels,
                      std::size_t& calls) {
    ld::curve_type<Partials> curve = ld::make_curve<Partials>(rprs, c1, c2, max_err);
    curve.build_interpolant();
    if (curve.interpolated()) {
        panels = curve.panels().panels();
        calls = curve.panels().kernel_calls();
    }
    return true;
}

PyObject* interpolant(PyObject*, PyObject* args, PyObject* keywords) {
    double rprs, c1, c2, max_err;
    int partials = 0;
    if (!parse(args, keywords, "dddd|p", interpolant_keywords, &rprs, &c1,
                                     &c2, &max_err, &partials))
        return nullptr;
    std::size_t panels = 0, calls = 0;
    if (!guarded([&](const auto&) {
            return partials ? interpolant_size<true>(rprs, c1, c2, max_err, panels, calls)
                            : interpolant_size<false>(rprs, c1, c2, max_err, panels, calls);
        }))
        return nullptr;
    return Py_BuildValue("nn", static_cast<Py_ssize_t>(panels), static_cast<Py_ssize_t>(calls));
}

// balanced_order(cost, nthreads) -> order (int64): the ring engine's points in an order that
// gives its static shares on nthreads threads nearly the same cost.
PyObject* balanced_order(PyObject*, PyObject* args, PyObject* keywords) {
    PyObject* cost_object;
    int nthreads;
    if (!parse(args, keywords, "Oi", balanced_order_keywords, &cost_object, &nthreads))
        return nullptr;
    const owned cost(vector_from(cost_object, "cost"));
    if (!cost) return nullptr;
    const npy_intp n = cost.length();
    owned order(PyArray_SimpleNew(1, const_cast<npy_intp*>(&n), NPY_INT64));
    if (!order) return nullptr;
    const double* c = cost.data();
    std::int64_t* o = static_cast<std::int64_t*>(PyArray_DATA(order.array()));
    if (!guarded([&](const auto&) {
            ld::balanced_order(c, n, nthreads, o);
            return true;
        }))
        return nullptr;
    return order.release();
}

PyObject* allowed(PyObject*, PyObject*) { return PyLong_FromLong(ld::allowed_threads()); }
PyObject* usable(PyObject*, PyObject*) { return PyLong_FromLong(ld::usable_cpus()); }
PyObject* max_threads(PyObject*, PyObject*) { return PyLong_FromLong(ld::platform::thread_setting()); }

PyObject* set_max_threads(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n >= 1 && n <= ld::thread_setting_largest)
        ld::platform::set_thread_setting(static_cast<int>(n));
    Py_RETURN_NONE;
}

PyObject* teams_allowed(PyObject*, PyObject*) { return PyBool_FromLong(ld::fork_guard::teams_allowed()); }

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}
constexpr int keyword_call = METH_VARARGS | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"light_curve", with_keywords<light_curve<false>>(), keyword_call,
     "light_curve(d, rprs, c1, c2, max_err, nthreads, method) -> flux (float64 vector)"},
    {"transit", with_keywords<transit<false>>(), keyword_call,
     "transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, supersample, max_err, "
     "nthreads, method, transit_times=None) -> flux (float64 vector); angles in radians"},
    {"transits", with_keywords<transits>(), keyword_call,
     "transits(elements (9, rows), t, offsets, exp_time, supersample, max_err, nthreads, "
     "method) -> flux: each row as transit on one thread; offsets None: (rows, len(t))"},
    {"light_curve_grad", with_keywords<light_curve<true>>(), keyword_call,
     "light_curve_grad(d, rprs, c1, c2, max_err, nthreads, method) -> (flux, partials (4, N): "
     "d, rprs, c1, c2)"},
    {"transit_grad", with_keywords<transit<true>>(), keyword_call,
     "transit_grad(t, ... as transit) -> (flux, partials (9, N): t0, per, rprs, a, inc, ecc, w, "
     "c1, c2; angles per radian)"},
    {"transit_grad_in_unit", transit_grad_in_unit, METH_VARARGS,
     "transit_grad_in_unit(t, ... as transit without transit_times, angle_unit) -> rows "
     "(10, N): the flux, then the partials by TRANSIT_PARTIALS, by inc and w per angle_unit"},
    {"transit_channels", with_keywords<transit_channels<false>>(), keyword_call,
     "transit_channels(t, t0, per, a, inc, ecc, w, rprs, c1, c2, exp_time, supersample, "
     "max_err, nthreads, method, transit_times=None) -> flux (channels, N): one orbit, a "
     "channel for each entry of the vectors rprs, c1, c2; angles in radians"},
    {"transit_channels_grad", with_keywords<transit_channels<true>>(), keyword_call,
     "transit_channels_grad(... as transit_channels) -> (flux, partials (9, channels, N) by "
     "the rows of TRANSIT_PARTIALS; angles per radian)"},
    {"transit_epochs", with_keywords<transit_epochs>(), keyword_call,
     "transit_epochs(t, transit_times) -> epoch (int64 vector): the epoch of each time "
     "with per-epoch transit times"},
    {"system", with_keywords<system<false>>(), keyword_call,
     "system(t, ... as transit, fp, fp_night, hotspot_offset, a_ellip, a_beam, rstar, phase) "
     "-> flux: a transit with the planet's light and the light-travel time"},
    {"system_grad", with_keywords<system<true>>(), keyword_call,
     "system_grad(t, ... as system) -> (flux, partials (15, N) by SYSTEM_PARTIALS)"},
    {"system_channels", with_keywords<system_channels>(), keyword_call,
     "system_channels(t, t0, per, a, inc, ecc, w, rprs, c1, c2, fp, exp_time, supersample, "
     "max_err, nthreads, method, fp_night, hotspot_offset, a_ellip, a_beam, phase) -> flux "
     "(channels, N): channels with the planet's light, fp a channel's value, on one orbit; "
     "angles in radians"},
    {"separation", with_keywords<separation>(), keyword_call,
     "separation(t, t0, per, a, inc, ecc, w) -> (d, z), float64 vectors; angles in radians"},
    {"interpolant", with_keywords<interpolant>(), keyword_call,
     "interpolant(rprs, c1, c2, max_err, partials=False) -> (panels, kernel calls); (0, 0) "
     "where the kernel would serve every point"},
    {"balanced_order", with_keywords<balanced_order>(), keyword_call,
     "balanced_order(cost, nthreads) -> order (int64 vector): the ring engine's points in an "
     "order whose static shares on nthreads threads have nearly the same total cost"},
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

// A tuple of the names, a new reference (null with an exception set).
template <std::size_t N>
PyObject* names(const char* const (&list)[N]) {
    PyObject* tuple = PyTuple_New(N);
    if (tuple == nullptr) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* name = PyUnicode_FromString(list[i]);
        if (name == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, i, name);  // steals the reference
    }
    return tuple;
}

// Adds `value` (a new reference, or null with an exception set) to the module as `name`,
// taking the reference either way; false on failure.
bool add(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

bool add_constants(PyObject* module) {
    return add(module, "AUTOMATIC", PyLong_FromLong(ld::automatic)) &&
           add(module, "KERNEL", PyLong_FromLong(ld::kernel_only)) &&
           add(module, "INTERPOLANT", PyLong_FromLong(ld::interpolant_only)) &&
           add(module, "FAC_MIN", PyFloat_FromDouble(ld::fac_min)) &&
           add(module, "BAND", PyFloat_FromDouble(ld::min_band)) &&
           add(module, "LIMB_CLAMP", PyFloat_FromDouble(ld::limb_clamp)) &&
           add(module, "KEPLER_TOL", PyFloat_FromDouble(ld::kepler_tol)) &&
           add(module, "MAX_ERR_SMALLEST", PyFloat_FromDouble(ld::max_err_smallest)) &&
           add(module, "MAX_THREADS", PyLong_FromLong(ld::max_threads)) &&
           add(module, "KEPLER_ITERATIONS", PyLong_FromLong(ld::kepler_iterations)) &&
           add(module, "SUPERSAMPLE_LARGEST", PyLong_FromLong(ld::supersample_largest)) &&
           add(module, "INTEGRATED_EXPOSURE", PyLong_FromLong(ld::integrated_exposure)) &&
           add(module, "GRAVITATIONAL_CONSTANT", PyFloat_FromDouble(ld::gravitational_constant)) &&
           add(module, "SECONDS_PER_DAY", PyFloat_FromDouble(ld::seconds_per_day)) &&
           add(module, "LAW_COEFFICIENTS", names(ld::law_coefficient_names)) &&
           add(module, "LIGHT_CURVE_PARTIALS", names(ld::light_curve_partial_names)) &&
           add(module, "ORBIT_ELEMENTS", names(ld::orbit_element_names)) &&
           add(module, "TRANSIT_PARAMETERS", names(ld::transit_parameter_names)) &&
           add(module, "TRANSIT_PARTIALS", names(ld::transit_partial_names)) &&
           add(module, "PLANET_LIGHT_PARAMETERS", names(ld::planet_light_parameter_names)) &&
           add(module, "PHASE_FUNCTIONS", names(ld::phase_function_names)) &&
           add(module, "LIGHT_TRAVEL_TOL", PyFloat_FromDouble(ld::light_travel_tol)) &&
           add(module, "SOLAR_RADIUS_KM", PyFloat_FromDouble(ld::solar_radius_km)) &&
           add(module, "SPEED_OF_LIGHT_KM_S", PyFloat_FromDouble(ld::speed_of_light_km_s)) &&
           // How the module was built: with OpenMP (the ring engine's teams, the runtime's
           // setting).
           add(module, "openmp", PyBool_FromLong(ld::platform::openmp));
}

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    if (import_numpy() < 0 || !add_constants(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
