"""Dask: lazy light curves block by block, and many models at once over a cluster.

Nothing here imports Dask unless it is handed a Dask array or a client (the optional extra
``power2ld[dask]``), so NumPy users never pay for it.
"""

from __future__ import annotations

import math
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _checks, _threads

REQUIRED = ("t0", "per", "rprs", "a", "inc", "c1", "c2")
OPTIONAL = {"ecc": 0.0, "w": 90.0}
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

def _columns(params):
    """params (a mapping of equal-length arrays, a structured array or a DataFrame) as a dict
    of float64 vectors, one entry a row, with the optional columns filled in."""
    if isinstance(params, np.ndarray) and params.dtype.names:
        names = params.dtype.names
        get = params.__getitem__
    elif hasattr(params, "columns") and hasattr(params, "to_numpy"):  # a DataFrame
        names = list(params.columns)
        get = lambda name: params[name].to_numpy()  # noqa: E731
    elif hasattr(params, "keys"):
        names = list(params.keys())
        get = params.__getitem__
    else:
        raise TypeError("params must be a mapping of arrays, a structured array or a DataFrame "
                        f"with columns {', '.join(REQUIRED)} (and optionally ecc, w)")
    missing = [name for name in REQUIRED if name not in names]
    if missing:
        raise ValueError(f"params lacks the column(s) {', '.join(missing)}")
    columns = {name: np.atleast_1d(_checks.real_array(name, get(name))).astype(np.float64)
               for name in REQUIRED}
    rows = columns["t0"].size
    for name, default in OPTIONAL.items():
        columns[name] = (np.atleast_1d(_checks.real_array(name, get(name))).astype(np.float64)
                         if name in names else np.full(rows, default))
    for name, column in columns.items():
        if column.ndim != 1 or column.size != rows:
            raise ValueError(f"params column {name} must be one value a row ({rows} rows), "
                             f"got shape {column.shape}")
    return columns, rows


def _rows(columns, first, last, t, options):
    """The light curves of rows first … last - 1, one thread each row."""
    from ._curve import transit

    out = np.empty((last - first, t.shape[-1]))
    for i in range(first, last):
        times = t if t.ndim == 1 else t[i - first]
        out[i - first] = transit(times, *(columns[n][i] for n in REQUIRED[:2]),
                                 columns["rprs"][i], columns["a"][i], columns["inc"][i],
                                 columns["c1"][i], columns["c2"][i], columns["ecc"][i],
                                 columns["w"][i], nthreads=1, **options)
    return out


def _batch(columns, t, options):
    """A worker's batch: every row of `columns` against t (or its own row of t)."""
    rows = columns["t0"].size
    return _rows(columns, 0, rows, t, options)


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


def transits(params, t, *, exp_time=0.0, supersample=1, max_err=1e-6, client=None):
    """Many transit light curves at once: one row of `params` a model.

    Parameters
    ----------
    params : mapping of arrays, structured array or pandas.DataFrame
        One row a model, with columns t0, per, rprs, a, inc, c1, c2 and optionally ecc, w,
        in the units of :func:`transit`.
    t : array_like of float, shape (n,) or (rows, n)
        Times (days), shared by every row, or one row of times a model.
    exp_time, supersample, max_err
        As in :func:`transit`, for every row.
    client : dask.distributed.Client or False, optional
        Fan the rows out over this cluster's workers, in batches of rows sized so that a
        task holds about two million point evaluations. By default the current default
        client if there is one; otherwise (or with ``client=False``) the rows run over this
        machine's usable CPUs.

    Returns
    -------
    numpy.ndarray, shape (rows, n)
        Relative flux; row i is ``transit(t, *row i)``, bit for bit, wherever it is computed.

    Examples
    --------
    >>> import numpy as np
    >>> from power2ld import transits
    >>> params = dict(t0=[0.0, 0.01], per=[3.0, 3.0], rprs=[0.1, 0.12], a=[8.0, 8.0],
    ...               inc=[87.0, 88.0], c1=[0.7, 0.7], c2=[0.6, 0.6])
    >>> transits(params, np.linspace(-0.1, 0.1, 5)).shape
    (2, 5)
    """
    columns, rows = _columns(params)
    t = _checks.times(t)
    if t.ndim not in (1, 2) or (t.ndim == 2 and t.shape[0] != rows):
        raise ValueError(f"t must have shape (n,) or ({rows}, n), got {t.shape}")
    t = np.ascontiguousarray(t)
    options = dict(exp_time=exp_time, supersample=supersample, max_err=max_err)
    client = _client(client)
    if rows == 0:
        return np.empty((0, t.shape[-1]))
    if client is None:
        return _local(columns, rows, t, options)
    return _distributed(client, columns, rows, t, options)


def _local(columns, rows, t, options):
    workers = max(1, min(rows, _threads.count(None)))
    out = np.empty((rows, t.shape[-1]))
    edges = np.linspace(0, rows, min(rows, 4 * workers) + 1).astype(int)

    def run(part):
        first, last = edges[part], edges[part + 1]
        out[first:last] = _rows(columns, first, last, t[first:last] if t.ndim == 2 else t,
                                options)

    with ThreadPoolExecutor(workers) as pool:  # the compiled path releases the lock
        list(pool.map(run, range(edges.size - 1)))
    return out


def _distributed(client, columns, rows, t, options):
    per_row = max(1, t.shape[-1] * max(1, options["supersample"]))
    threads = max(1, sum(client.nthreads().values()))
    spread = math.ceil(rows / (TASKS_PER_THREAD * threads))
    smallest = math.ceil(0.1 * BATCH_POINTS / per_row)
    batch = max(1, min(rows, math.ceil(BATCH_POINTS / per_row), max(spread, smallest)))
    edges = list(range(0, rows, batch)) + [rows]
    # Shared times travel inside each task while they are small, so that every task can be run
    # again on any worker (a worker lost mid-computation costs only its tasks); larger ones are
    # sent once to every worker, under a key of their own (a later call's must not share it).
    shared = None
    if t.ndim == 1:
        shared = t if t.nbytes <= EMBED_BYTES else client.scatter(t, broadcast=True, hash=False)
    futures = []
    for first, last in zip(edges[:-1], edges[1:]):
        part = {name: column[first:last] for name, column in columns.items()}
        times = shared if shared is not None else t[first:last]
        futures.append(client.submit(_batch, part, times, options, pure=False))
    return np.concatenate(client.gather(futures), axis=0)

