"""Thread counts: what `nthreads` means, and keeping the OpenMP setting as the caller had it.

A build without OpenMP (`OPENMP` false) has no runtime setting: what the process is allowed is
then OMP_NUM_THREADS as the process started with it, else every usable CPU, and threadpoolctl
has nothing to limit."""

from __future__ import annotations

import contextlib
import operator

from . import _checks, _core

OPENMP = bool(_core.openmp)  # whether the compiled modules were built with OpenMP

OVERSUBSCRIPTION = 4  # an explicit count is capped at this many threads per usable CPU
MAX_THREADS = _core.MAX_THREADS  # and at this, the engine's own ceiling


def usable_cpus() -> int:
    """CPUs this process may run on (its affinity mask)."""
    return _core.usable_cpus()


ALLOWED = 0  # for the compiled path: what the process is allowed, asked when it matters


def resolve(nthreads) -> int:
    """The thread count for `nthreads` as the compiled path takes it: None, ALLOWED (what the
    process is allowed: the OpenMP setting, which OMP_NUM_THREADS and threadpoolctl set, or
    without OpenMP OMP_NUM_THREADS alone, within the usable CPUs); -1, every usable CPU; a
    positive integer as given, capped at OVERSUBSCRIPTION x the usable CPUs (and
    MAX_THREADS)."""
    if nthreads is None:
        return ALLOWED
    if type(nthreads) is int and 1 <= nthreads <= OVERSUBSCRIPTION:  # within every cap
        return nthreads
    if type(nthreads) is int and 1 <= nthreads <= MAX_THREADS:  # a plain count: one cap left
        cap = OVERSUBSCRIPTION * _core.usable_cpus()
        return nthreads if nthreads <= cap else cap
    if isinstance(nthreads, bool):
        raise TypeError(f"nthreads must be an integer, None or -1, got {nthreads!r}")
    try:
        count = operator.index(nthreads)
    except TypeError:
        raise TypeError(f"nthreads must be an integer, None or -1, got {nthreads!r}") from None
    if count == -1:
        return usable_cpus()
    if count < 1:
        raise _checks.ArgumentError(f"nthreads must be >= 1, None or -1, got {count}", "nthreads")
    return min(count, OVERSUBSCRIPTION * usable_cpus(), MAX_THREADS)


def count(nthreads) -> int:
    """The thread count for `nthreads` as a number."""
    threads = resolve(nthreads)
    return _core.allowed_threads() if threads == ALLOWED else threads


@contextlib.contextmanager
def runtime_setting_kept():
    """Restores the OpenMP thread-count setting, which the ring engine sets, on leaving."""
    if not OPENMP:  # no setting to keep
        yield
        return
    before = _core.max_threads()
    try:
        yield
    finally:
        _core.set_max_threads(before)
