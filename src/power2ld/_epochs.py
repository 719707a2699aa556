"""Per-epoch transit times: their checks, and their partials laid out by epoch.

The compiled model assigns each time of observation to an epoch (boundaries half-way between
consecutive transit times) and evaluates it on the orbit whose t0 is that epoch's transit time;
this module checks the times and turns the partial by t0 it returns into one partial per
transit time.
"""

from __future__ import annotations

import math

import numpy as np

from . import _checks, _core

_FEW = 64  # transit times checked in Python floats rather than by NumPy


def checked(transit_times, per):
    """transit_times as a contiguous float64 vector of consecutive transits: finite, at least
    one, each between half a period and one and a half periods after the one before."""
    times = np.ascontiguousarray(_checks.real_array("transit_times", transit_times),
                                 dtype=np.float64)
    if times.ndim != 1 or times.size < 1:
        raise _checks.ArgumentError(f"transit_times must be a one-dimensional array of at least "
                                    f"one time (days), got shape {times.shape}", "transit_times")
    low, high = 0.5 * per, 1.5 * per
    if times.size <= _FEW:  # in floats: quicker than NumPy's reductions for a few transits
        values = times.tolist()
        # a gap is NaN or infinite where a time is not finite, and fails its test
        ok = math.isfinite(values[0]) and all(
            low < later - earlier < high for earlier, later in zip(values, values[1:]))
    else:
        gaps = times[1:] - times[:-1]
        ok = math.isfinite(times[0]) and gaps.min() > low and gaps.max() < high
    if not ok:
        gaps = times[1:] - times[:-1]
        if not np.isfinite(times).all():
            raise _checks.ArgumentError("transit_times must be finite", "transit_times")
        k = int(np.argmin((gaps > 0.5 * per) & (gaps < 1.5 * per)))
        raise _checks.ArgumentError(
            f"transit_times must be the mid-transit times of consecutive transits, in order "
            f"(each 0.5 to 1.5 periods after the one before; fill an unobserved transit with "
            f"its predicted time): transit_times[{k + 1}] - transit_times[{k}] = "
            f"{float(gaps[k])!r} days with per = {per!r}", "transit_times")
    return times


def epochs(t, times):
    """The epoch (an index into `times`) of each time of observation, of the shape of t."""
    array = _checks.real_array("t", t)
    flat = np.ascontiguousarray(array.ravel(), dtype=np.float64)
    return _core.transit_epochs(flat, times).reshape(array.shape)


def by_transit_time(t, result, times):
    """(flux, partials) of a transit with per-epoch times: the partial by t0 (zero: the flux no
    longer depends on it) becomes partials["transit_times"], of shape (len(times),) + t's
    shape, row k the partial by transit_times[k]."""
    flux, partials = result
    by_t0 = np.asarray(partials["t0"], dtype=np.float64)
    flat = by_t0.ravel()
    moved = np.flatnonzero(flat)  # mostly the times in transit
    epoch = epochs(np.ravel(_checks.real_array("t", t))[moved], times)
    dense = np.zeros((times.size, flat.size))
    dense.ravel()[epoch * flat.size + moved] = flat[moved]
    # np.zeros, not zeros_like: its pages are the system's zeros, not written here
    partials["t0"] = 0.0 if by_t0.ndim == 0 else np.zeros(by_t0.shape)
    partials["transit_times"] = dense.reshape((times.size,) + by_t0.shape)
    return flux, partials


def on_linear_orbit(t, times, t0):
    """The times t moved onto the orbit of the linear ephemeris (mid-transit t0): each by its
    epoch's offset, so that a transit at its observed time lands where the orbit has it."""
    t = np.asarray(t, dtype=np.float64)
    return t - (times[epochs(t, times)] - t0)
