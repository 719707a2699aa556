"""How an exposure is averaged: sampled at k instants, or its mean integrated to max_err."""

import numpy as np

from . import _checks, _core

# The supersample value that integrates each exposure's mean.
INTEGRATE = "integrate"


def supersample(value):
    """The checked value: an integer from 1 to SUPERSAMPLE_LARGEST, or "integrate"."""
    if isinstance(value, str):
        if value == INTEGRATE:
            return value
        raise _checks.ArgumentError(f"supersample must be an integer from 1 to "
                                    f"{_checks.SUPERSAMPLE_LARGEST} or {INTEGRATE!r}, got "
                                    f"{value!r}", "supersample")
    return _checks.supersample(value)


def engine_value(checked):
    """The checked value as the compiled path takes it."""
    return _core.INTEGRATED_EXPOSURE if checked == INTEGRATE else checked


def by_epoch_across_boundaries(t, result, times, exp_time, again):
    """(flux, partials) of integrated exposures with per-epoch transit times, as
    _epochs.by_transit_time lays them out (an exposure's partial by the transit time of the
    epoch of its middle), with the exposures that reach into another epoch where the body
    moves the flux set right: such an exposure's mean is the length-weighted sum of the means
    of its stretches in each epoch, each computed again by again(middles, length) -> (flux,
    partials) of an exposure of that length within one epoch. The flux stays as computed."""
    flux, partials = result
    if times.size < 2 or not exp_time > 0.0:
        return result
    rows = partials["transit_times"]
    by = rows.reshape(times.size, -1)
    middle = np.ravel(np.asarray(t, dtype=np.float64))
    bounds = 0.5 * (times[1:] + times[:-1])  # as the compiled model assigns epochs
    lo, hi = middle - 0.5 * exp_time, middle + 0.5 * exp_time
    first = np.searchsorted(bounds, lo, side="right")
    last = np.searchsorted(bounds, hi, side="right")
    # an exposure whose partials are all zero touches the star in no epoch
    for i in np.flatnonzero((first != last) & by.any(axis=0)):
        total = np.zeros(times.size)
        for k in range(first[i], last[i] + 1):
            u = lo[i] if k == 0 else max(lo[i], bounds[k - 1])
            v = hi[i] if k == bounds.size else min(hi[i], bounds[k])
            if not v > u:
                continue
            _, stretch = again(np.array([0.5 * (u + v)]), v - u)
            total += (v - u) / exp_time * stretch["transit_times"][:, 0]
        by[:, i] = total
    partials["transit_times"] = by.reshape(rows.shape)
    return flux, partials
