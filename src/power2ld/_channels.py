"""Spectroscopic light curves: many channels (wavelengths) on one orbit, each with its own
radius and law, computed in one call whose every row has the bits of transit for that channel.

>>> import numpy as np
>>> from power2ld import transit
>>> flux = transit(np.linspace(-0.1, 0.1, 5), 0.0, 3.0, [0.1, 0.11], 8.0, 87.0, 0.7, 0.6)
>>> flux.shape
(2, 5)
>>> bool((flux[1] <= flux[0]).all())
True
"""

from __future__ import annotations

import numpy as np

from . import _checks, _core, _epochs, _parameters, _threads

LAW = _parameters.LAW  # rprs, c1, c2


def wanted(rprs, c1, c2, fp=0.0) -> bool:
    """Whether any of rprs, c1, c2 (or fp) is an array of one or more dimensions (a call of
    channels)."""
    return any(type(x) is not float and np.ndim(x) >= 1 for x in (rprs, c1, c2, fp))


def _vector(name, value):
    """One of rprs, c1, c2 as a float64 array of at most one dimension; bools refused."""
    if hasattr(value, "unit") and hasattr(value, "to_value"):
        value = _checks._plain(name, value)
    array = np.asarray(value)
    if array.dtype.kind == "b" or (array.dtype.kind == "O" and any(
            isinstance(v, (bool, np.bool_)) for v in array.ravel())):
        raise TypeError(f"{name} must hold real numbers, got booleans")
    array = _checks.real_array(name, array)
    if array.ndim > 1:
        raise _checks.ArgumentError(f"{name} must be a number or a vector of one value a "
                                    f"channel, got shape {array.shape}", name)
    return array


def with_fp(rprs, c1, c2, fp):
    """The channels' vectors and fp as a vector of one value a channel (or of one value for
    all): one channel becomes as many as fp has values."""
    fp = _vector("fp", fp)
    if rprs.size == 1 and fp.size > 1:
        rprs, c1, c2 = (np.repeat(x, fp.size) for x in (rprs, c1, c2))
    if fp.size not in (1, rprs.size):
        raise _checks.ArgumentError(
            f"fp must be a number or a vector of one value a channel, as rprs, c1 and c2 are: "
            f"got fp of shape {fp.shape} for {rprs.size} channels", "fp")
    return rprs, c1, c2, fp


def channels(rprs, c1, c2):
    """rprs, c1, c2 broadcast to three contiguous float64 vectors of one value a channel, each
    channel checked as transit checks its law (an error names the argument and the channel)."""
    arrays = [_vector(name, value) for name, value in zip(LAW, (rprs, c1, c2))]
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays))
    except ValueError:
        shapes = ", ".join(f"{name} {a.shape}" for name, a in zip(LAW, arrays))
        raise _checks.ArgumentError(f"rprs, c1 and c2 must be numbers or vectors of the same "
                                    f"length (one value a channel), got {shapes}",
                                    "rprs", "c1", "c2") from None
    rprs, c1, c2 = (np.ascontiguousarray(np.broadcast_to(a, shape), dtype=np.float64)
                    for a in arrays)
    with np.errstate(all="ignore"):
        total = ((0.5 - c1 * 0.5) + c1 / (c2 + 2.0)) * 6.283185307179586
        plain = ((rprs >= 0.0) & np.isfinite(rprs) & np.isfinite(c1) & (c2 > -2.0)
                 & np.isfinite(c2) & (total > 0.0) & np.isfinite(total))
    for i in np.flatnonzero(~plain):  # transit's own checks, which have the last word
        try:
            _checks.law(float(rprs[i]), float(c1[i]), float(c2[i]))
        except _checks.ArgumentError as error:
            raise _checks.ArgumentError(f"channel {i}: {error}", *error.arguments) from None
    return rprs, c1, c2


def transit(t, elements, rprs, c1, c2, exp_time, supersample, tolerance, threads, grad, lazy,
            transit_times=None):
    """transit for channels: checked orbital elements (angles in radians), the law's
    vectors unchecked, lazy whether t is a Dask array; the flux of shape (channels,) +
    t.shape, with grad the partials too."""
    rprs, c1, c2 = channels(rprs, c1, c2)
    if lazy:
        raise _checks.ArgumentError("channels (rprs, c1 or c2 a vector) need a NumPy array t",
                                    "t")
    times = None if transit_times is None else _epochs.checked(transit_times, elements[1])
    extra = () if times is None else (times,)
    if grad:
        result = _with_partials(t, elements, rprs, c1, c2, exp_time, supersample, tolerance,
                                threads, extra)
        return result if times is None else _by_transit_time(t, result, times)
    count = rprs.size

    def compute(flat):
        return _core.transit_channels(flat, *elements, rprs, c1, c2, exp_time, supersample,
                                      tolerance, threads, _core.AUTOMATIC, *extra)

    return _over_times(t, count, compute)


def _over_times(t, count, compute):
    """compute (flat times -> (count, len)) over t of any shape, masked or not: (count,) +
    t.shape, masked where t is."""
    if isinstance(t, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(t)
        data = _checks.real_array("t", np.ma.getdata(t))
        out = np.full((count,) + data.shape, np.nan)
        out[:, ~mask] = compute(np.ascontiguousarray(data[~mask]))
        return np.ma.MaskedArray(out, mask=np.broadcast_to(mask, out.shape).copy())
    array = _checks.times(t)
    return compute(np.ascontiguousarray(array).ravel()).reshape((count,) + array.shape)


def _with_partials(t, elements, rprs, c1, c2, exp_time, supersample, tolerance, threads,
                   extra=()):
    """(flux, {name: partial}), each of shape (channels,) + t.shape, angles' partials per
    degree."""
    if isinstance(t, np.ma.MaskedArray):
        raise TypeError("t must not be masked with grad=True; pass its unmasked entries")
    array = _checks.times(t)
    flux, partials = _core.transit_channels_grad(
        np.ascontiguousarray(array).ravel(), *elements, rprs, c1, c2, exp_time, supersample,
        tolerance, threads, _core.AUTOMATIC, *extra)
    shape = (rprs.size,) + array.shape
    out = {}
    for i, name in enumerate(_parameters.TRANSIT_PARTIALS):
        row = partials[i]  # a view of the one new array: scaled in place
        if name in _parameters.PARTIAL_SCALE:
            row *= _parameters.PARTIAL_SCALE[name]
        out[name] = row.reshape(shape)
    return flux.reshape(shape), out


def _by_transit_time(t, result, times):
    """(flux, partials) of channels with per-epoch times: the partial by t0 (zero: the flux no
    longer depends on it) becomes partials["transit_times"], of shape (channels,
    len(times)) + t's shape, row [i, k] channel i's partial by transit_times[k], as transit
    of one channel lays it out."""
    flux, partials = result
    by_t0 = partials["t0"]
    count = by_t0.shape[0]
    flat = by_t0.reshape(count, -1)
    epoch = _epochs.epochs(np.ravel(_checks.real_array("t", t)), times)
    dense = np.zeros((count, times.size, flat.shape[1]))
    channel, point = np.nonzero(flat)  # mostly the times in transit
    dense[channel, epoch[point], point] = flat[channel, point]
    partials["t0"] = np.zeros_like(by_t0)
    partials["transit_times"] = dense.reshape((count, times.size) + by_t0.shape[1:])
    return flux, partials


_ORBIT_ROWS = [_parameters.TRANSIT_PARAMETERS.index(name) for name in _parameters.ORBIT_ELEMENTS]
_LAW_ROWS = [_parameters.TRANSIT_PARAMETERS.index(name) for name in LAW]


def one_orbit(elements):
    """The orbit (t0, per, a, inc, ecc, w, angles in radians) that every row of the element
    table (9, rows) has, to the bit; None if the rows differ in it (or there are fewer than
    two)."""
    if elements.shape[1] < 2:
        return None
    bits = elements[_ORBIT_ROWS].view(np.int64)
    if not (bits == bits[:, :1]).all():
        return None
    return tuple(float(x) for x in elements[_ORBIT_ROWS, 0])


def rows_on_one_orbit(orbit, elements, times, exp_time, supersample, tolerance, threads):
    """transits' fluxes (rows, len(times)) for rows that share `orbit`: one channel a row."""
    rprs, c1, c2 = (np.ascontiguousarray(elements[j]) for j in _LAW_ROWS)
    return _core.transit_channels(times, *orbit, rprs, c1, c2, exp_time, supersample,
                                  tolerance, threads, _core.AUTOMATIC)


def each_channel(single, rprs, c1, c2, fp, grad, t, lazy, plain=None):
    """Channels with integrated exposures: row i is single(rprs_i, c1_i, c2_i, fp_i), the
    call transit makes for channel i alone (its exposures split at its own contacts, which
    its radius moves), stacked to (channels,) + t.shape, the partials too with grad. plain,
    when the call has no other effect and no grad: (elements, exp_time, max_err, nthreads)
    unchecked, and the channels are one call of the rows' model, each row that call's bits."""
    rprs, c1, c2 = channels(rprs, c1, c2)
    if lazy:
        raise _checks.ArgumentError("channels (rprs, c1 or c2 a vector) need a NumPy array t",
                                    "t")
    if plain is not None and not grad and (type(fp) is float or np.ndim(fp) == 0):
        elements, exp_time, max_err, nthreads = plain
        return integrated_rows(t, elements, rprs, c1, c2, _checks.exp_time(exp_time),
                               _checks.tolerance(max_err), _threads.resolve(nthreads))
    fps = None
    if type(fp) is not float and np.ndim(fp) >= 1:  # each channel's eclipse depth
        rprs, c1, c2, fps = with_fp(rprs, c1, c2, fp)
        fps = np.broadcast_to(fps, rprs.shape)
    if rprs.size == 0:  # no channels: the shapes an empty call of the channels' model has
        return _empty(t, grad)
    masked = isinstance(t, np.ma.MaskedArray) and not grad
    rows, out = [], None
    for i in range(rprs.size):
        own_fp = fp if fps is None else float(fps[i])
        try:
            row = single(float(rprs[i]), float(c1[i]), float(c2[i]), own_fp)
        except _checks.ArgumentError as error:
            if fps is None or "fp" not in error.arguments:
                raise
            raise _checks.ArgumentError(f"channel {i}: {error}", *error.arguments) from None
        if masked:
            rows.append(row)
            continue
        # copied into the result at once, so that the next channel's call reuses the row's
        # memory rather than touching fresh pages
        arrays = (row[0], *row[1].values()) if grad else (row,)
        if out is None:
            out = [np.empty((rprs.size,) + np.shape(a)) for a in arrays]
            names = list(row[1]) if grad else []
        for whole, a in zip(out, arrays):
            whole[i] = a
        del row, arrays
    if masked:
        return np.ma.stack(rows)
    if not grad:
        return out[0]
    return out[0], dict(zip(names, out[1:]))


def integrated_rows(t, elements, rprs, c1, c2, exp_time, tolerance, threads):
    """Dark channels with integrated exposures on the orbit `elements` (angles in radians):
    every channel a row of the rows' model, shared over the threads."""
    table = np.empty((len(_parameters.TRANSIT_PARAMETERS), rprs.size))
    table[_ORBIT_ROWS] = np.asarray(elements, dtype=np.float64)[:, None]
    table[_LAW_ROWS] = rprs, c1, c2
    _checks.warn_if_coarse("t", t)
    return _over_times(t, rprs.size, lambda flat: _core.transits(
        table, flat, None, exp_time, _core.INTEGRATED_EXPOSURE, tolerance, threads,
        _core.AUTOMATIC))


def _empty(t, grad):
    shape = (0,) + np.shape(np.ma.getdata(t))
    flux = np.empty(shape)
    if not grad:
        return flux
    return flux, {name: np.empty(shape) for name in _parameters.TRANSIT_PARTIALS}
