// The CPython module _power2_ld: parse the arguments, bring the separations to a contiguous
// float64 vector, allocate the result, run the integrator, return the result.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_20_API_VERSION
#define NPY_TARGET_VERSION NPY_1_20_API_VERSION
#include <numpy/arrayobject.h>

#include <climits>
#include <cmath>

#include "../common/light_curve.hpp"
#include "calc_limb_darkening.h"
#include "power2_profile.hpp"

namespace {

// Separations as a new reference to an aligned, contiguous, native float64 vector: `ds` itself
// when it already is one, else a converted copy. Null with an exception set for anything that
// is not one-dimensional or does not convert to float64 safely.
PyArrayObject* separations_from(PyObject* ds) {
    PyArrayObject* given =
        reinterpret_cast<PyArrayObject*>(PyArray_FromAny(ds, nullptr, 0, 0, 0, nullptr));
    if (given == nullptr) return nullptr;
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);
    if (float64 == nullptr) {
        Py_DECREF(given);
        return nullptr;
    }
    if (!PyArray_CanCastTypeTo(PyArray_DESCR(given), float64, NPY_SAFE_CASTING)) {
        PyErr_Format(PyExc_TypeError,
                     "ds must hold real numbers that convert safely to float64, got dtype %S",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(given)));
        Py_DECREF(float64);
        Py_DECREF(given);
        return nullptr;
    }
    if (PyArray_NDIM(given) != 1) {
        PyErr_Format(PyExc_ValueError, "ds must be one-dimensional, got %d dimensions",
                     PyArray_NDIM(given));
        Py_DECREF(float64);
        Py_DECREF(given);
        return nullptr;
    }
    // Steals the reference to float64; returns `given` itself (a new reference) if no copy is needed.
    PyObject* vector = PyArray_FromArray(given, float64, NPY_ARRAY_IN_ARRAY);
    Py_DECREF(given);
    return reinterpret_cast<PyArrayObject*>(vector);
}

static_assert(ld::fac_min == 0x1p-28, "the message below states the bound");

bool check_fac(double fac) {
    if (std::isfinite(fac) && ld::fac_is_usable(fac)) return true;
    PyObject* value = PyFloat_FromDouble(fac);
    if (value == nullptr) return false;
    PyErr_Format(PyExc_ValueError,
                 "fac must be finite and at least 2**-28 = 3.725290298461914e-09 (with smaller "
                 "ring widths the rings stop advancing next to the limb), got %R",
                 value);
    Py_DECREF(value);
    return false;
}

}  // namespace

extern "C" {

static const char _power2_ld_doc[] =
    "This extension module returns a limb darkened light curve for a power2 stellar intensity "
    "profile.";

static PyObject* _power2_ld(PyObject* /*self*/, PyObject* args) {
    PyObject* ds;
    double rprs, c1, c2, fac;
    int nthreads;
    if (!PyArg_ParseTuple(args, "Oddddi", &ds, &rprs, &c1, &c2, &fac, &nthreads)) return nullptr;
    if (!check_fac(fac)) return nullptr;

    PyArrayObject* separations = separations_from(ds);
    if (separations == nullptr) return nullptr;
    npy_intp dims[1] = {PyArray_DIM(separations, 0)};
    PyObject* flux = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (flux == nullptr) {
        Py_DECREF(separations);
        return nullptr;
    }
    double* f_array = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(flux)));
    const double* d_array = static_cast<const double*>(PyArray_DATA(separations));

    const double intensity_args[3] = {c1, c2, power2::norm(c1, c2)};
    calc_limb_darkening_pieces(f_array, d_array, dims[0], INT_MAX, rprs, fac, nthreads,
                               intensity_args);
    Py_DECREF(separations);
    return PyArray_Return(reinterpret_cast<PyArrayObject*>(flux));
}

static PyMethodDef _power2_ld_methods[] = {
    {"_power2_ld", _power2_ld, METH_VARARGS, _power2_ld_doc},
    {nullptr, nullptr, 0, nullptr},
};

static struct PyModuleDef _power2_ld_module = {
    PyModuleDef_HEAD_INIT, "_power2_ld", _power2_ld_doc, -1, _power2_ld_methods,
    nullptr,               nullptr,      nullptr,        nullptr,
};

// NumPy's own import step; on failure it prints the cause and sets ImportError.
static int import_numpy() {
    import_array1(-1);
    return 0;
}

PyMODINIT_FUNC PyInit__power2_ld(void) {
    PyObject* module = PyModule_Create(&_power2_ld_module);
    if (module == nullptr) return nullptr;
    if (import_numpy() < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
}
