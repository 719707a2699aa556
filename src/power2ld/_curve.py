"""light_curve: the engine behind a NumPy-friendly call."""

from __future__ import annotations

import operator

import numpy as np
import numpy.typing as npt

import _power2_ld

from . import _balance, _checks
from ._accuracy import choose_fac


def light_curve(
    d: npt.ArrayLike,
    rprs: float,
    c1: float,
    c2: float,
    *,
    max_err: float = 1e-6,
    fac: float | None = None,
    nthreads: int | None = None,
) -> float | npt.NDArray[np.float64]:
    """Relative flux of a power-2 limb-darkened star behind an opaque disk.

    The star's surface brightness at radius ``x`` is ``1 - c1 * (1 - mu**c2)`` with
    ``mu = sqrt(1 - x**2)``, normalised so that the whole disk emits 1.

    Parameters
    ----------
    d : float or array_like of float, any shape
        Separations between the centres of the star and the occulter, in stellar radii
        (>= 0; NaN gives NaN).
    rprs : float
        Radius of the occulter, in stellar radii (>= 0).
    c1, c2 : float
        Coefficient and exponent of the power-2 law.
    max_err : float, optional
        Largest error in relative flux to allow, when `fac` is not given: the ring width is
        then chosen by :func:`choose_fac`.
    fac : float, optional
        Ring-width factor (rings of width ``fac * acos(x)``), used as given; at least
        ``2**-28``. The result is then bit-identical to ``_power2_ld._power2_ld`` with it.
    nthreads : int, optional
        Threads to compute with; by default the CPUs this process may run on.

    Returns
    -------
    float or numpy.ndarray
        Relative flux (1.0 is the unocculted star), of the shape of `d`: a float for a
        scalar `d`. Exactly 1.0 where the occulter misses the disk.

    Raises
    ------
    ValueError
        For negative separations, a negative or non-finite `rprs`, non-finite `c1` or `c2`,
        coefficients that give the disk no positive total brightness, ``max_err <= 0``, or a
        `fac` outside its bounds.
    TypeError
        For separations that are not real numbers.

    Notes
    -----
    Only the points that can touch the disk are passed to the engine, ordered so that every
    thread gets an equal share of the rings; the numbers do not depend on that order.

    Examples
    --------
    >>> from power2ld import light_curve
    >>> flux = light_curve([0.0, 0.5, 1.05, 2.0], 0.1, 0.7, 0.6, fac=0.01)
    >>> [round(float(f), 6) for f in flux]
    [0.988086, 0.988783, 0.998759, 1.0]
    >>> light_curve(2.0, 0.1, 0.7, 0.6)
    1.0
    """
    rprs, c1, c2 = _checks.law(rprs, c1, c2)
    if fac is None:
        fac = choose_fac(rprs, c1, c2, max_err)
    else:
        fac = _checks.fac(fac)
        _checks.max_err(max_err)
    nthreads = _balance.usable_cores() if nthreads is None else operator.index(nthreads)

    separations = _checks.separations(d)
    flat = separations.ravel()
    flux = np.ones(flat.shape)
    touching = _balance.integrated_points(flat, rprs)
    if touching.size:
        cost = _balance.ring_counts(flat[touching], rprs, fac)
        chosen = touching[_balance.balanced_order(cost, nthreads)]
        flux[chosen] = _power2_ld._power2_ld(flat[chosen], rprs, c1, c2, fac, nthreads)
    if separations.ndim == 0:
        return float(flux[0])
    return flux.reshape(separations.shape)
