"""choose_fac: the largest ring-width factor that keeps the engine within a requested error."""

from __future__ import annotations

import functools
import math

import numpy as np

import _power2_ld

from . import _checks, _exact, _threads

FAC_LARGEST = 1.0  # beyond this most bands are a single ring and nothing changes
_FAC_SMALLEST = 1e-5  # below this a dense grid already costs seconds
_WITHIN = 1.02  # the answer is within this factor of the largest fac that passes
# The grid is met with this share of max_err, so that what lies between its points (a few per
# cent more, measured at random separations) stays within max_err.
_MARGIN = 0.8


def _grid(rprs):
    """Separations across the full transit, and densely across ingress and egress."""
    transit = np.linspace(max(0.0, rprs - 1.0), 1.0 + rprs, 101)
    contact = np.linspace(abs(1.0 - rprs), 1.0 + rprs, 201)
    return np.unique(np.concatenate([transit, contact]))


def choose_fac(rprs: float, c1: float, c2: float, max_err: float = 1e-6, *,
               nthreads: int | None = None) -> float:
    """Largest ring-width factor for which the engine stays within `max_err` of the exact flux.

    The engine's light curve is compared with :func:`exact_flux` at every separation of a
    dense grid across ingress, the full transit and egress; the answer is within 2 % of the
    largest fac that passes. Results are cached: the same arguments cost nothing the second
    time.

    Parameters
    ----------
    rprs : float
        Radius of the occulter, in stellar radii (>= 0).
    c1, c2 : float
        Coefficient and exponent of the power-2 law.
    max_err : float, optional
        Largest absolute error in relative flux to allow (> 0).
    nthreads : int, optional
        Threads for the engine runs of the search, as in :func:`light_curve`.

    Returns
    -------
    float
        The ring-width factor, at most 1.0 (a single ring for nearly every band).

    Raises
    ------
    ValueError
        If `max_err` is below what the engine can reach for these parameters: the engine
        holds the brightness constant beyond radius 0.99995, which sets an error floor that no
        fac removes (about 0.04 ppm at rprs 0.1 for c1 0.7, c2 0.6). The message gives the
        floor. Also for arguments :func:`light_curve` refuses.

    Examples
    --------
    >>> from power2ld import choose_fac
    >>> fac = choose_fac(0.1, 0.7, 0.6, max_err=1e-6)
    >>> 0.01 < fac < 0.03
    True
    >>> choose_fac(0.1, 0.0, 1.0)  # a uniform disk: every fac is exact
    1.0
    """
    rprs, c1, c2 = _checks.law(rprs, c1, c2)
    return _choose(rprs, c1, c2, _checks.max_err(max_err), _threads.count(nthreads))


@functools.lru_cache(maxsize=1024)
def _choose(rprs: float, c1: float, c2: float, max_err: float, nthreads: int) -> float:
    if rprs == 0.0:
        return FAC_LARGEST  # nothing is ever covered
    grid = _grid(rprs)
    exact = _exact.exact_flux(grid, rprs, c1, c2)
    floor = float(np.max(np.abs(_exact.clamp_shift(grid, rprs, c1, c2))))
    unreachable = (f"max_err = {max_err!r} is below what the engine can reach for "
                   f"rprs = {rprs!r}, c1 = {c1!r}, c2 = {c2!r}: it holds the brightness "
                   f"constant beyond radius {_exact.LIMB_CLAMP}, which leaves an error of "
                   f"{floor:.3g} that no fac removes")
    if max_err <= floor:
        raise _checks.ArgumentError(unreachable, "max_err")
    target = _MARGIN * max_err

    def error(fac):
        with _threads.runtime_setting_kept():
            got = _power2_ld._power2_ld(grid, rprs, c1, c2, fac, nthreads)
        return float(np.max(np.abs(got - exact)))

    # Step down from the largest fac, guided by the error falling as fac**2 above the floor,
    # until one passes; then narrow the bracket between passing and failing.
    fail, err = FAC_LARGEST, error(FAC_LARGEST)
    if err <= target:
        return FAC_LARGEST
    while True:
        step = math.sqrt(max(target - floor, 1e-300) / max(err - floor, 1e-300))
        trial = fail * min(max(0.95 * step, 1.0 / 16.0), 0.7)
        if trial < _FAC_SMALLEST:
            raise _checks.ArgumentError(f"{unreachable}; so close to that floor it would need a "
                                        f"fac below {_FAC_SMALLEST}", "max_err")
        err = error(trial)
        if err <= target:
            passing = trial
            break
        fail = trial
    while fail / passing > _WITHIN:
        middle = math.sqrt(passing * fail)
        if error(middle) <= target:
            passing = middle
        else:
            fail = middle
    return passing
