"""power2ld.transits: the many-model path of _dask, then the rows with the planet's light, the
light-travel time or per-epoch transit times computed by transit itself, so that each is
transit's result bit for bit (on a cluster, as its tasks). It sits above _curve and _dask,
which know nothing of it.

Transit times are a column of the table, an array a row, rather than a keyword mapping rows to
arrays: a DataFrame's rows keep their cells through sorting, filtering and concatenation,
while a separate mapping by row number falls out of step with them."""

from __future__ import annotations

import functools
import math
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from . import _checks, _core, _curve, _dask, _exposure, _parameters, _threads

COLUMNS = _dask.LIGHT_COLUMNS
FLOATS = tuple(name for name in COLUMNS if name != "phase_function")
EPOCHS = _dask.EPOCH_COLUMNS[0]
# Rows computed by transit that one cluster task holds (each row a call of its own).
ROWS_PER_TASK = 8


@functools.wraps(_dask.transits)
def transits(params: Any, t: npt.ArrayLike, *, exp_time: float = 0.0,
             supersample: int | Literal["integrate"] = 1, max_err: float = 1e-6,
             nthreads: int | None = None, client: Any = None) -> npt.NDArray[np.float64]:
    if isinstance(supersample, str):  # integrated exposures: every row by transit
        return _integrated(params, t, exp_time, supersample, max_err, nthreads, client)
    names, get = _dask._table(params)
    if not any(name in names for name in COLUMNS + (EPOCHS,)):
        return _dask.transits(params, t, exp_time=exp_time, supersample=supersample,
                              max_err=max_err, nthreads=nthreads, client=client)
    columns, rows, _ = _dask._columns(params, warn=False)
    light = read(names, get, rows, _dask._column)
    epochs = transit_times(get(EPOCHS), rows) if EPOCHS in names else None
    flux = _dask.transits(params, t, exp_time=exp_time, supersample=supersample,
                          max_err=max_err, nthreads=nthreads, client=client)
    masked = isinstance(t, np.ma.MaskedArray)
    mask = np.ma.getmaskarray(t) if masked else None
    times = _checks.real_array("t", np.ma.getdata(t)) if masked else _checks.times(t)
    options = dict(exp_time=exp_time, supersample=supersample, max_err=max_err,
                   nthreads=nthreads)
    overwrite(np.ma.getdata(flux), times, mask, columns, light, options, epochs,
              _dask._client(client))
    return flux


def _integrated(params, t, exp_time, supersample, max_err, nthreads, client):
    """transits with supersample="integrate": the table and t checked as for any transits
    call, then every row computed by transit with its keywords (an exposure's splits at the
    contacts are the row's own), on a cluster as its tasks."""
    _exposure.supersample(supersample)
    columns, rows, source = _dask._columns(params)
    names, get = _dask._table(params)
    checked = _checks.exp_time(exp_time), _checks.tolerance(max_err)
    _checks.warn_if_coarse("t", t)
    masked = isinstance(t, np.ma.MaskedArray)
    mask = np.ma.getmaskarray(t) if masked else None
    times = _checks.real_array("t", np.ma.getdata(t)) if masked else _checks.times(t)
    if times.ndim not in (1, 2) or (times.ndim == 2 and times.shape[0] != rows):
        raise _checks.ArgumentError(f"t must have shape (n,) or ({rows}, n), got "
                                    f"{times.shape}", "t")
    elements = _dask._elements(columns, rows, source)  # a refused row named by its column
    light = read(names, get, rows, _dask._column)
    epochs = transit_times(get(EPOCHS), rows) if EPOCHS in names else None
    out = np.full((rows, times.shape[-1]), np.nan)
    options = dict(exp_time=exp_time, supersample=supersample, max_err=max_err,
                   nthreads=nthreads)
    client = _dask._client(client)
    if client is None:  # the dark rows in one call of the rows' model, then the others
        kept = slice(None) if mask is None else ~mask
        flat = np.ascontiguousarray(times[kept]).ravel()
        offsets = None
        if times.ndim == 2:
            counts = np.full(rows, times.shape[1]) if mask is None else kept.sum(axis=1)
            offsets = np.zeros(rows + 1, dtype=np.int64)
            np.cumsum(counts, out=offsets[1:])
        flux = _core.transits(elements, flat, offsets, checked[0], _core.INTEGRATED_EXPOSURE,
                              checked[1], _threads.resolve(nthreads), _core.AUTOMATIC)
        if times.ndim == 1:
            out[:, kept] = flux
        elif mask is None:
            out[:] = flux.reshape(out.shape)
        else:
            out[kept] = flux
    overwrite(out, times, mask, columns, light, options, epochs, client, every=client is not None)
    if not masked:
        return out
    return np.ma.MaskedArray(out, mask=np.broadcast_to(mask, out.shape).copy())


def transit_times(values, rows):
    """The transit_times column as one entry a row: None (no transit times: None, an empty
    cell or all NaN) or the row's times as a float64 vector, checked by transit later."""
    if hasattr(values, "unit") and hasattr(values, "to_value"):
        values = _checks._plain(f"params column {EPOCHS}", values)
    if isinstance(values, np.ndarray) and values.dtype.kind in "iuf" and values.ndim == 2:
        cells = list(values)  # a 2-D column: a row of times a model
    elif isinstance(values, (list, tuple)) or (isinstance(values, np.ndarray)
                                               and values.ndim == 1):
        cells = list(values)
    else:
        raise _checks.ArgumentError(f"params column {EPOCHS} must hold one array of times a "
                                    f"row ({rows} rows), got {type(values).__name__}"
                                    f"{getattr(values, 'shape', '')}", "params")
    if len(cells) != rows:
        raise _checks.ArgumentError(f"params column {EPOCHS} must hold one array of times a "
                                    f"row ({rows} rows), got {len(cells)}", "params")
    found = []
    for i, cell in enumerate(cells):
        if cell is None:
            found.append(None)
            continue
        try:
            times = np.atleast_1d(_checks.real_array(EPOCHS, cell)).astype(np.float64)
        except TypeError as error:
            raise TypeError(f"params column {EPOCHS}, row {i}: {error}") from None
        found.append(None if times.size == 0 or np.isnan(times).all() else times)
    return found


def read(names, get, rows, column):
    """The light columns params has, as {name: vector} (rstar NaN where a row has none), or
    {} when it has none."""
    found = {}
    for name in FLOATS:
        if name in names:
            found[name] = column(name, get(name))
    if "phase_function" in names:
        found["phase_function"] = np.asarray(get("phase_function"), dtype=object)
    for name, values in found.items():
        if values.ndim != 1 or values.size != rows:
            raise _checks.ArgumentError(f"params column {name} must be one value a row "
                                        f"({rows} rows), got shape {values.shape}", "params")
    return found


def _row(light, i):
    kw = {name: float(values[i]) for name, values in light.items() if name in FLOATS}
    if "rstar" in kw and math.isnan(kw["rstar"]):
        del kw["rstar"]  # this row without the light-travel time
    if "phase_function" in light:
        kw["phase_function"] = light["phase_function"][i]
    return kw


def _plain(kw):
    return ("rstar" not in kw and EPOCHS not in kw
            and kw.get("phase_function", "lambert") == "lambert"
            and all(kw.get(name, 0.0) == 0.0 for name in FLOATS if name != "rstar"))


def overwrite(out, t, mask, columns, light, options, epochs=None, client=None, every=False):
    """Rows of out (rows, n) that have the planet's light, the light-travel time or transit
    times (with every, all rows), replaced by transit of that row (its kept times only, with
    a mask); on a cluster as its tasks."""
    jobs = []
    for i in range(out.shape[0]):
        kw = _row(light, i)
        if epochs is not None and epochs[i] is not None:
            kw["transit_times"] = epochs[i]
        if not every and _plain(kw):
            continue  # the dark transit, already there bit for bit
        times = t if t.ndim == 1 else t[i]
        keep = slice(None)
        if mask is not None:
            keep = ~(mask if mask.ndim == 1 else mask[i])
        named = {name: float(columns[name][i]) for name in _parameters.TRANSIT_PARAMETERS}
        jobs.append((i, keep, np.ascontiguousarray(times[keep]), named, kw))
    if client is None:
        shared = t.ndim == 1 and (mask is None or mask.ndim == 1)
        for group in _on_one_orbit(jobs) if shared else [[job] for job in jobs]:
            if len(group) > 1:
                try:  # as channels of one call: the orbit and the light's terms once
                    flux = _channels_of(group, options)
                except ValueError:
                    pass  # each row alone, to say which row is refused
                else:
                    for (i, keep, *_), row in zip(group, flux):
                        out[i, keep] = row
                    continue
            for i, keep, times, named, kw in group:
                out[i, keep] = _one_row(i, times, named, kw, options)
        return out
    futures = [client.submit(_rows_task, [(i, times, named, kw) for i, _, times, named, kw in
                                          jobs[first:first + ROWS_PER_TASK]], options,
                             pure=False)
               for first in range(0, len(jobs), ROWS_PER_TASK)]
    done = [flux for part in client.gather(futures) for flux in part]
    for (i, keep, *_), flux in zip(jobs, done):
        out[i, keep] = flux
    return out


def _on_one_orbit(jobs):
    """overwrite's jobs (at shared times) in groups: the rows of one orbit, bit for bit, whose
    keywords differ in fp alone, without transit times or the light-travel time, together;
    every other row alone."""
    groups = {}
    for job in jobs:
        _, _, _, named, kw = job
        key = id(job)  # a group of its own
        if EPOCHS not in kw and "rstar" not in kw:
            key = (tuple(float(named[name]).hex() for name in _parameters.ORBIT_ELEMENTS),
                   tuple(sorted((name, value if type(value) is str else float(value).hex())
                                for name, value in kw.items() if name != "fp")))
        groups.setdefault(key, []).append(job)
    return list(groups.values())


def _channels_of(group, options):
    """The rows of one _on_one_orbit group as channels of one transit call, each row that
    row's own call bit for bit."""
    _, _, times, named, kw = group[0]
    vectors = {name: np.array([job[3][name] for job in group]) for name in ("rprs", "c1", "c2")}
    fp = np.array([job[4].get("fp", 0.0) for job in group])
    others = {name: value for name, value in kw.items() if name != "fp"}
    return _curve.transit(times, named["t0"], named["per"], vectors["rprs"], named["a"],
                          named["inc"], vectors["c1"], vectors["c2"], named["ecc"], named["w"],
                          fp=fp, **options, **others)


def _rows_task(rows, options):
    """A cluster task: rows computed by transit, each on one thread (the worker's threads are
    the parallelism)."""
    options = dict(options, nthreads=_dask.task_threads(options["nthreads"]))
    return [_one_row(i, times, named, kw, options) for i, times, named, kw in rows]


def _one_row(i, times, named, kw, options):
    try:
        return _curve.transit(times, named["t0"], named["per"], named["rprs"], named["a"],
                              named["inc"], named["c1"], named["c2"], named["ecc"], named["w"],
                              **options, **kw)
    except ValueError as error:
        names = [n for n in getattr(error, "arguments", ()) if n in COLUMNS or n == EPOCHS]
        where = f"column(s) {', '.join(names)}, row {i}" if names else f"row {i}"
        raise _checks.ArgumentError(f"params {where}: {error}", "params") from None
