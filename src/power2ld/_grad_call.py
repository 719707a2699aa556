"""The calls a gradient-based sampler makes every step: `transit(..., grad=True)` and
`light_curve(..., grad=True)` with plain numbers and a float64 vector. The full path's checks,
parametrisations and reshaping cost a good part of a call of some thousand points; here the
same conditions are tested in one expression, the compiled model writes the flux and its
partials into one allocation (those by the angles already per degree) and the dict holds views
of its rows. Anything else, or any value a check would refuse, goes the full way, which raises
what it raises: the numbers and the errors are the full path's."""

import math

import numpy as np

from . import _checks, _core, _parameters, _sampler_call, _threads

_FLOAT64 = _checks.FLOAT64
_NUMPY_FLOAT = np.float64
_INF = math.inf
_TWO_PI = 6.283185307179586  # as _checks.total_brightness has it
_SMALLEST = _core.MAX_ERR_SMALLEST
_AUTOMATIC = _core.AUTOMATIC
_DEGREE = _parameters.DEGREE
_TRANSIT_PARTIALS = _parameters.TRANSIT_PARTIALS
_LIGHT_CURVE_PARTIALS = _parameters.LIGHT_CURVE_PARTIALS
_transit_grad = _core.transit_grad_in_unit
_light_curve_grad = _core.light_curve_grad

# The compiled call scales the partials by inc and w, the full path those PARTIAL_SCALE names.
if set(_parameters.PARTIAL_SCALE) != {"inc", "w"} or set(
        _parameters.PARTIAL_SCALE.values()) != {_DEGREE}:
    raise ImportError("the fast path's angle rows no longer match PARTIAL_SCALE")

# Every argument of `transit` this path looks at: the caller's condition on the others (their
# defaults, grad=True) and this function's on these. A test checks that no argument of
# `transit` is missing from either.
ARGUMENTS = ("t", "t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w", "exp_time",
             "supersample", "max_err", "nthreads")
DEFAULTS_REQUIRED = ("grad", "h1", "h2", "q1", "q2", "density", "b", "secosw", "sesinw", "fp",
                     "phase_function", "fp_night", "hotspot_offset", "a_ellip", "a_beam",
                     "rstar", "transit_times")
# The same for `light_curve`.
LIGHT_CURVE_ARGUMENTS = ("d", "rprs", "c1", "c2", "max_err", "nthreads")
LIGHT_CURVE_DEFAULTS_REQUIRED = ("grad", "fac")


def transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, supersample, max_err,
            nthreads):
    """transit's (flux, partials) at the 1-D float64 times t for parameters every check of
    the full path accepts as they are (floats, or NumPy's float64 scalars), else None."""
    call = _sampler_call.accepted(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time,
                                  supersample, max_err, nthreads)
    if call is None:
        return None
    rows = _transit_grad(*call, _AUTOMATIC, _DEGREE)
    return rows[0], dict(zip(_TRANSIT_PARTIALS, rows[1:]))


def light_curve(d, rprs, c1, c2, max_err, nthreads):
    """light_curve's (flux, partials) at the 1-D float64 separations d (none negative) for
    parameters every check of the full path accepts as they are, else None."""
    if not (type(d) is np.ndarray and d.ndim == 1 and d.dtype is _FLOAT64):
        return None
    if not (type(rprs) is type(c1) is type(c2) is type(max_err) is float):
        for x in (rprs, c1, c2, max_err):  # a sampler's parameters out of a NumPy vector
            if type(x) is not float and type(x) is not _NUMPY_FLOAT:
                return None
        rprs, c1, c2, max_err = float(rprs), float(c1), float(c2), float(max_err)
    if not (0.0 <= rprs < _INF and c1 - c1 == 0.0 and -2.0 < c2 < _INF
            and _SMALLEST <= max_err < _INF
            and 0.0 < ((0.5 - c1 * 0.5) + c1 / (c2 + 2.0)) * _TWO_PI < _INF):
        return None
    threads = _threads.resolve(nthreads)
    try:
        flux, partials = _light_curve_grad(d, rprs, c1, c2, max_err, threads, _AUTOMATIC)
    except ValueError:  # negative separations: the full path names d
        return None
    return flux, dict(zip(_LIGHT_CURVE_PARTIALS, partials))
