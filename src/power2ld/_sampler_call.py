"""The call a sampler makes of `transit` every step: plain numbers and a float64 vector of
times, no effects. Its checks in the full path (each a function call or two) cost more than a
small call's compiled work; here the same conditions are tested in one expression and the
compiled model called at once. Anything else, or any value a check would refuse, goes the full
way, which raises what it raises: the numbers and the errors are the full path's."""

import math

import numpy as np

from . import _checks, _core, _epochs, _threads

_FLOAT64 = _checks.FLOAT64
_NUMPY_FLOAT = np.float64
_INF = math.inf
_TWO_PI = 6.283185307179586  # as _checks.total_brightness has it
_SMALLEST = _core.MAX_ERR_SMALLEST
_LARGEST = _core.SUPERSAMPLE_LARGEST
_AUTOMATIC = _core.AUTOMATIC
_transit = _core.transit
_radians = math.radians

# Every argument of `transit` the fast path looks at: the caller's condition on the others
# (their defaults) and this function's on these. A test checks that no argument of `transit`
# is missing from either, so that a new one cannot slip past the fast path unseen.
ARGUMENTS = ("t", "t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w", "exp_time",
             "supersample", "max_err", "nthreads", "transit_times")
DEFAULTS_REQUIRED = ("grad", "h1", "h2", "q1", "q2", "density", "b",
                     "secosw", "sesinw", "fp", "phase_function", "fp_night", "hotspot_offset",
                     "a_ellip", "a_beam", "rstar")


def accepted(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, supersample, max_err,
             nthreads):
    """The compiled transit call's leading arguments (t, the nine parameters with the angles
    in radians, exp_time, supersample, max_err, the threads) if every check of the full path
    accepts these as they are (1-D float64 times; floats, or NumPy's float64 scalars), else
    None."""
    if not (type(t) is np.ndarray and t.ndim == 1 and t.dtype is _FLOAT64):
        return None
    if not (type(t0) is type(per) is type(rprs) is type(a) is type(inc) is type(c1)
            is type(c2) is type(ecc) is type(w) is type(exp_time) is type(max_err) is float):
        numbers = (t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, max_err)
        for x in numbers:  # a sampler's parameters taken out of a NumPy vector
            if type(x) is not float and type(x) is not _NUMPY_FLOAT:
                return None
        t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, max_err = map(float, numbers)
    # The full path's checks (the orbit, the law, the exposure, max_err), each no looser;
    # x - x == 0.0 holds for finite x alone.
    if not (0.0 < per < _INF and 1.0 < a < _INF and 0.0 <= inc <= 180.0 and 0.0 <= ecc < 1.0
            and t0 - t0 == 0.0 and w - w == 0.0 and 0.0 <= rprs < _INF and c1 - c1 == 0.0
            and -2.0 < c2 < _INF and 0.0 <= exp_time < _INF and _SMALLEST <= max_err < _INF
            and 0.0 < ((0.5 - c1 * 0.5) + c1 / (c2 + 2.0)) * _TWO_PI < _INF
            and type(supersample) is int and 1 <= supersample <= _LARGEST):
        return None
    threads = _threads.ALLOWED if nthreads is None else _threads.resolve(nthreads)
    return (t, t0, per, rprs, a, _radians(inc), c1, c2, ecc, _radians(w), exp_time, supersample,
            max_err, threads)


def flux(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, supersample, max_err, nthreads,
         *, transit_times=None):
    """transit's flux at the 1-D float64 times t for parameters every check of the full path
    accepts as they are (floats, or NumPy's float64 scalars), else None; transit_times are
    checked as the full path checks them, after the others."""
    call = accepted(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, supersample, max_err,
                    nthreads)
    if call is None:
        return None
    extra = () if transit_times is None else (_epochs.checked(transit_times, per),)
    return _transit(*call, _AUTOMATIC, *extra)
