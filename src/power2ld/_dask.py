"""Dask: lazy light curves block by block, and many models at once over a cluster.

Nothing here imports Dask unless it is handed a Dask array or a client (the optional extra
``power2ld[dask]``), so NumPy users never pay for it.
"""

from __future__ import annotations

import math
import sys
import warnings
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from . import _channels, _checks, _core, _orbit, _parameters, _threads

REQUIRED = _parameters.REQUIRED
OPTIONAL = _parameters.OPTIONAL
# A batch of rows sent to a worker holds at most this many point evaluations (some tens of ms
# of work) and at least a tenth of it, so that a task's scheduling (about a millisecond) costs
# little against it; within those bounds there are TASKS_PER_THREAD batches for every worker
# thread, so that all of them are busy and a slow one is caught up by the others.
BATCH_POINTS = 2_000_000
TASKS_PER_THREAD = 3
EMBED_BYTES = 4 << 20  # shared times up to this size go inside every task


def is_dask_array(values) -> bool:
    """Whether `values` is a Dask array, without importing Dask."""
    if type(values) is np.ndarray:
        return False
    return type(values).__module__.split(".")[0] == "dask" and hasattr(values, "map_blocks")


def _in_worker() -> bool:
    """Whether this code runs as a task of a dask.distributed worker."""
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return False
    try:
        distributed.get_worker()
    except ValueError:
        return False
    return True


def task_threads(nthreads):
    """Threads for one task: inside a worker the worker's task threads are the parallelism, so
    a task computes on one thread unless told otherwise; elsewhere as `nthreads` says."""
    if nthreads is None and _in_worker():
        return 1
    return nthreads


def lazy(function, values, **kwargs):
    """function(block, **kwargs) over each block of a Dask array: a Dask array of the same
    chunks, float64, computed block by block where the blocks are."""
    return values.map_blocks(_block, function, kwargs, dtype=np.float64,
                             meta=np.empty((0,) * values.ndim, dtype=np.float64))


def _block(block, function, kwargs):
    kwargs = dict(kwargs, nthreads=task_threads(kwargs.get("nthreads")))
    return np.asarray(function(block, **kwargs), dtype=np.float64)


# --- many models ---------------------------------------------------------------------------

COLUMNS = _parameters.TRANSIT_PARAMETERS  # the order of the compiled path's element rows
# Other names the optional columns go by (ω as omega is the most common), in the same units.
ALIASES = _parameters.ALIASES
# The planet's light and the light-travel time: read by power2ld.transits (_dask_light), which
# computes those rows with transit.
LIGHT_COLUMNS = tuple(_core.PLANET_LIGHT_PARAMETERS) + ("phase_function",)
# Per-epoch transit times, an array a row: read by _dask_light too.
EPOCH_COLUMNS = ("transit_times",)


def _table(params):
    """The column names of params and a function giving a column by name."""
    if isinstance(params, np.ndarray) and params.dtype.names:
        return list(params.dtype.names), params.__getitem__
    if hasattr(params, "columns") and hasattr(params, "to_numpy"):  # a DataFrame
        def get(name):
            series = params[name]
            if getattr(series.dtype, "kind", "O") in "iuf":  # nullable ones: NA becomes NaN
                return series.to_numpy(dtype=np.float64, na_value=np.nan)
            return series.to_numpy()
        return [str(name) for name in params.columns], get
    if hasattr(params, "keys"):
        return list(params.keys()), params.__getitem__
    raise TypeError("params must be a mapping of arrays, a structured array or a DataFrame "
                    f"with columns {', '.join(REQUIRED)} (and optionally ecc, w)")


def _column(label, values):
    """One column as a float64 vector: bools refused (as transit refuses them), masked entries
    refused by row, quantities read as plain numbers."""
    if type(values) is np.ndarray and values.dtype == _checks.FLOAT64 and values.ndim == 1:
        return values  # the usual case
    if isinstance(values, np.ma.MaskedArray):
        masked = np.flatnonzero(np.ma.getmaskarray(values))
        if masked.size:
            raise _checks.ArgumentError(f"params column {label}, row {masked[0]}: masked (give "
                                        f"every row a value)", "params")
        values = np.ma.getdata(values)
    if hasattr(values, "unit") and hasattr(values, "to_value"):
        values = _checks._plain(f"params column {label}", values)
    array = np.asarray(values)
    # a list mixing bools and numbers converts to numbers, an object array keeps them
    scan = array.ravel() if array.dtype.kind == "O" else (
        values if isinstance(values, (list, tuple)) else ())
    if array.dtype.kind == "b" or any(isinstance(v, (bool, np.bool_)) for v in scan):
        raise TypeError(f"params column {label} must hold real numbers, got booleans")
    if not np.can_cast(array.dtype, np.float64):
        raise TypeError(f"params column {label} must hold real numbers that convert safely to "
                        f"float64, got dtype {array.dtype}")
    return np.atleast_1d(array.astype(np.float64, copy=False))


def _columns(params, warn=True):
    """params as a dict of float64 vectors by the names of COLUMNS (the optional ones filled
    in), the number of rows, and the user's name of each column. Columns it does not read are
    named in a warning, and a required one missing in the error."""
    names, get = _table(params)
    source = {name: name for name in COLUMNS}
    for alias, name in ALIASES.items():
        if alias in names:
            if name in names:
                raise _checks.ArgumentError(f"params has both {name} and {alias}, another name "
                                            f"for it: give one", "params")
            source[name] = alias
    unused = [name for name in names if name not in source.values()
              and name not in LIGHT_COLUMNS and name not in EPOCH_COLUMNS]
    missing = [name for name in REQUIRED if name not in names]
    if missing:
        extra = f"; columns not used: {', '.join(map(str, unused))}" if unused else ""
        raise _checks.ArgumentError(f"params lacks the column(s) {', '.join(missing)}{extra}",
                                    "params")
    if unused and warn:
        warnings.warn(f"params column(s) {', '.join(map(str, unused))} not used: transits reads "
                      f"{', '.join(REQUIRED)} and optionally ecc (or e), w (or omega), "
                      f"{', '.join(LIGHT_COLUMNS + EPOCH_COLUMNS)}",
                      UserWarning, stacklevel=4)  # the caller of power2ld.transits
    columns = {name: _column(name, get(name)) for name in REQUIRED}
    rows = columns["t0"].size
    for name, default in OPTIONAL.items():
        columns[name] = (_column(source[name], get(source[name])) if source[name] in names
                         else np.full(rows, default))
    for name, column in columns.items():
        if column.ndim != 1 or column.size != rows:
            raise _checks.ArgumentError(f"params column {source[name]} must be one value a row "
                                        f"({rows} rows), got shape {column.shape}", "params")
    return columns, rows, source


# Bounds, inclusive, within which a row plainly passes transit's checks (the open bounds moved
# in by one ulp): finite everything, per > 0, rprs >= 0, a > 1, 0 <= inc <= 180, c2 > -2,
# 0 <= ecc < 1. The law's total brightness is checked beside them.
_BIG = np.finfo(np.float64).max
_FEW_ROWS = 8
_BOUNDS = {"per": (np.nextafter(0.0, 1.0), _BIG), "rprs": (0.0, _BIG),
           "a": (np.nextafter(1.0, 2.0), _BIG), "inc": (0.0, 180.0),
           "c2": (np.nextafter(-2.0, 0.0), _BIG), "ecc": (0.0, np.nextafter(1.0, 0.0))}
_LOW, _HIGH = (np.array([_BOUNDS.get(name, (-_BIG, _BIG))[side] for name in COLUMNS])[:, None]
               for side in (0, 1))
_C1, _C2 = COLUMNS.index("c1"), COLUMNS.index("c2")
_IN_DEGREES = [COLUMNS.index(name) for name in _parameters.IN_DEGREES]


def _elements(columns, rows, source):
    """The compiled path's element table (9, rows), angles in radians, every row checked as
    transit checks its arguments. The rows that plainly pass are found at once; any other row
    goes through transit's own checks, whose error then names the column and the row."""
    if rows <= _FEW_ROWS:  # transit's own checks cost less than the table's here
        return np.array([_checked_row(columns, i, source) for i in range(rows)],
                        dtype=np.float64).reshape(rows, len(COLUMNS)).T.copy()
    elements = np.empty((len(COLUMNS), rows))
    for j, name in enumerate(COLUMNS):
        elements[j] = columns[name]
    c1, c2 = elements[_C1], elements[_C2]
    with np.errstate(all="ignore"):
        total = ((0.5 - c1 * 0.5) + c1 / (c2 + 2.0)) * 6.283185307179586
        plain = ((elements >= _LOW) & (elements <= _HIGH)).all(axis=0)
        plain &= (total > 0.0) & (total <= _BIG)
    for j in _IN_DEGREES:
        elements[j] *= _parameters.DEGREE
    for i in np.flatnonzero(~plain):
        elements[:, i] = _checked_row(columns, int(i), source)
    return elements


def _checked_row(columns, i, source):
    """Row i through transit's checks: its elements in the order of COLUMNS, or the error
    naming the column(s) and the row."""
    value = {name: float(columns[name][i]) for name in COLUMNS}
    try:
        orbit = _orbit.orbit_elements(*(value[n] for n in _parameters.ORBIT_ELEMENTS))
        law = _checks.law(*(value[n] for n in _parameters.LAW))
    except ValueError as error:
        message = str(error)
        names = getattr(error, "arguments", ())
        if len(names) == 1 and message.startswith(f"{names[0]} must"):
            raise _checks.ArgumentError(f"params column {source[names[0]]}, row {i}: "
                                        f"{message[len(names[0]) + 1:]}", "params") from None
        named = [source[n] for n in names if n in source]
        where = f"column(s) {', '.join(named)}, row {i}" if named else f"row {i}"
        raise _checks.ArgumentError(f"params {where}: {message}", "params") from None
    value.update(zip(_parameters.ORBIT_ELEMENTS, orbit))  # angles now in radians
    value.update(zip(_parameters.LAW, law))
    return tuple(value[n] for n in COLUMNS)


def _batch(elements, t, offsets, options):
    """A worker's batch: every row of `elements` against t (or, with offsets, its own times)."""
    threads = _threads.resolve(task_threads(options["nthreads"]))
    orbit = _channels.one_orbit(elements) if offsets is None else None
    if orbit is not None:  # the batch's rows on one orbit: a channel a row
        return _channels.rows_on_one_orbit(orbit, elements, t, options["exp_time"],
                                           options["supersample"], options["max_err"], threads)
    return _core.transits(np.ascontiguousarray(elements), t, offsets, options["exp_time"],
                          options["supersample"], options["max_err"], threads, _core.AUTOMATIC)


def _client(client):
    if client is False:
        return None
    if client is not None:
        return client
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        return distributed.default_client()
    except ValueError:
        return None


def transits(params: Any, t: npt.ArrayLike, *, exp_time: float = 0.0,
             supersample: int | Literal["integrate"] = 1, max_err: float = 1e-6,
             nthreads: int | None = None, client: Any = None) -> npt.NDArray[np.float64]:
    """Many transit light curves at once: one row of `params` a model.

    Parameters
    ----------
    params : mapping of arrays, structured array or pandas.DataFrame
        One row a model, with columns t0, per, rprs, a, inc, c1, c2 and optionally ecc (or
        e) and w (or omega), in the units of :func:`transit`; optionally also fp,
        phase_function, fp_night, hotspot_offset, a_ellip, a_beam and rstar, the planet's
        light and the light-travel time as :func:`transit`'s keywords (rstar NaN: that row
        without the light-travel time); optionally transit_times, each row's observed
        mid-transit times as :func:`transit` takes them (an array in each cell of an object
        column, or a 2-D column of one row of times a model; None, or all NaN: that row
        without them). Other columns are not read (a warning names them).
    t : array_like of float, shape (n,) or (rows, n)
        Times (days), shared by every row, or one row of times a model. A masked array gives
        a masked result with its mask; masked times are neither checked nor computed.
    exp_time, supersample, max_err
        As in :func:`transit`, for every row.
    nthreads : int, optional
        Threads to share the rows over, as in :func:`transit`; each row is computed on one.
    client : dask.distributed.Client or False, optional
        Fan the rows out over this cluster's workers, in batches of rows sized so that a
        task holds about two million point evaluations. By default the current default
        client if there is one; otherwise (or with ``client=False``) the rows run over this
        machine's threads.

    Returns
    -------
    numpy.ndarray, shape (rows, n)
        Relative flux; row i is ``transit(t, *row i)``, bit for bit, wherever it is computed
        (a masked array for a masked `t`). Rows that all share one orbit at shared times (on
        a cluster: a batch's rows) are computed as the channels of one :func:`transit` call,
        the orbit once. Rows with the planet's light, the light-travel time or transit
        times are each computed by :func:`transit` with its keywords (on a cluster, as its
        tasks), and so is every row with ``supersample="integrate"``.

    Raises
    ------
    ValueError
        For a row :func:`transit` would refuse (the error names the column and the row), a
        missing column, columns of different lengths, a bad `t` shape, or both a column and
        its other name (ecc and e, w and omega).
    TypeError
        For columns that do not hold real numbers (bools included).

    Examples
    --------
    >>> import numpy as np
    >>> from power2ld import transits
    >>> params = dict(t0=[0.0, 0.01], per=[3.0, 3.0], rprs=[0.1, 0.12], a=[8.0, 8.0],
    ...               inc=[87.0, 88.0], c1=[0.7, 0.7], c2=[0.6, 0.6])
    >>> transits(params, np.linspace(-0.1, 0.1, 5)).shape
    (2, 5)
    """
    columns, rows, source = _columns(params)
    options = dict(exp_time=_checks.exp_time(exp_time),
                   supersample=_checks.supersample(supersample),
                   max_err=_checks.tolerance(max_err), nthreads=nthreads)
    threads = _threads.resolve(nthreads)
    _checks.warn_if_coarse("t", t)
    masked = isinstance(t, np.ma.MaskedArray)
    if masked:
        mask = np.ma.getmaskarray(t)
        t = _checks.real_array("t", np.ma.getdata(t))
    else:
        t = _checks.times(t)
    if t.ndim not in (1, 2) or (t.ndim == 2 and t.shape[0] != rows):
        raise _checks.ArgumentError(f"t must have shape (n,) or ({rows}, n), got {t.shape}", "t")
    elements = _elements(columns, rows, source)
    client = _client(client)
    if masked:
        kept = ~mask
        times = np.ascontiguousarray(t[kept])
    else:
        times = np.ascontiguousarray(t).ravel()
    offsets = None
    if t.ndim == 2:  # each row its own times, one after another in `times`
        counts = kept.sum(axis=1) if masked else np.full(rows, t.shape[1])
        offsets = np.zeros(rows + 1, dtype=np.int64)
        np.cumsum(counts, out=offsets[1:])
    orbit = _channels.one_orbit(elements) if client is None and offsets is None else None
    if orbit is not None:  # every row on one orbit: computed once, a channel a row
        flux = _channels.rows_on_one_orbit(orbit, elements, times, options["exp_time"],
                                           options["supersample"], options["max_err"], threads)
    elif client is None:
        flux = _core.transits(elements, times, offsets, options["exp_time"],
                              options["supersample"], options["max_err"], threads,
                              _core.AUTOMATIC)
    else:
        flux = _distributed(client, elements, rows, times, offsets, options)
    if not masked:
        return flux.reshape(rows, t.shape[-1])
    out = np.full((rows, t.shape[-1]), np.nan)
    if t.ndim == 1:
        out[:, kept] = flux
    else:
        out[kept] = flux
    return np.ma.MaskedArray(out, mask=np.broadcast_to(mask, out.shape).copy())


def _distributed(client, elements, rows, times, offsets, options):
    """The rows in batches over the cluster: (rows, len(times)) for shared times, else the
    flat fluxes of every row's own times."""
    if rows == 0:
        return np.empty((0, times.size)) if offsets is None else np.empty(0)
    points = times.size if offsets is None else times.size / rows
    per_row = max(1, math.ceil(points * max(1, options["supersample"])))
    threads = max(1, sum(client.nthreads().values()))
    spread = math.ceil(rows / (TASKS_PER_THREAD * threads))
    smallest = math.ceil(0.1 * BATCH_POINTS / per_row)
    batch = max(1, min(rows, math.ceil(BATCH_POINTS / per_row), max(spread, smallest)))
    edges = list(range(0, rows, batch)) + [rows]
    # Shared times travel inside each task while they are small, so that every task can be run
    # again on any worker (a worker lost mid-computation costs only its tasks); larger ones are
    # sent once to every worker, under a key of their own (a later call's must not share it).
    shared = None
    if offsets is None:
        shared = (times if times.nbytes <= EMBED_BYTES
                  else client.scatter(times, broadcast=True, hash=False))
    futures = []
    for first, last in zip(edges[:-1], edges[1:]):
        part = elements[:, first:last]
        if shared is not None:
            futures.append(client.submit(_batch, part, shared, None, options, pure=False))
        else:
            begin, end = offsets[first], offsets[last]
            futures.append(client.submit(_batch, part, times[begin:end],
                                         offsets[first:last + 1] - begin, options, pure=False))
    return np.concatenate(client.gather(futures), axis=0)
