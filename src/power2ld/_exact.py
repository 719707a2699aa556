"""exact_flux: the accurate reference, as a one-dimensional integral over radius.

The flux the occulter covers is the integral over radius x of the brightness times the length
of the circle of radius x that lies under the occulter, 2·x·phi(x). The integrand is smooth
between the kinks |d - rprs| and d + rprs, with square-root behaviour at those ends and
(1 - x**2)**(c2/2) behaviour at x = 1. Double-exponential (tanh-sinh) quadrature on each smooth
piece converges exponentially despite such end-point singularities; the step is halved until
two successive estimates agree.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from . import _checks

LIMB_CLAMP = 0.99995  # the engine holds the brightness constant beyond this radius
_T_MAX = 5.0  # the nodes reach to within about 1e-100 of an interval's ends
_LEVELS = 8  # steps 1/2, 1/4, ..., 1/256
_TOLERANCE = 1e-14  # successive estimates agreeing this well have converged
_BATCH_VALUES = 1_000_000  # integrand values evaluated at once, to bound memory


def _level_nodes(level):
    """The nodes a level adds: t on a grid of step 2**-(level + 1), only those not already used,
    as fractions of an interval from its start and from its end, with dx/dt per unit width."""
    h = 0.5 ** (level + 1)
    k = np.arange(-int(_T_MAX / h), int(_T_MAX / h) + 1)
    if level:
        k = k[k % 2 == 1]
    s = np.pi * np.sinh(k * h)
    from_start = 1.0 / (1.0 + np.exp(-s))
    from_end = 1.0 / (1.0 + np.exp(s))
    return h, from_start, from_end, from_start * from_end * np.pi * np.cosh(k * h)


_NODES = [_level_nodes(level) for level in range(_LEVELS)]


def _arc_half_angle(x, d, r):
    """Half the angle of the circle of radius x (about the star's centre) under the occulter:
    pi inside it, 0 outside, the lens angle in between."""
    inner = (r - x + d) * (r + x - d)
    outer = (x + d - r) * (x + d + r)
    return 2.0 * np.arctan2(np.sqrt(np.maximum(inner, 0.0)), np.sqrt(np.maximum(outer, 0.0)))


def _brightness(x, one_minus_x, c1, c2):
    """Unnormalised power-2 brightness, with mu taken from 1 - x, which stays exact at the limb."""
    mu = np.sqrt(one_minus_x * (1.0 + x))
    return 1.0 - c1 * (1.0 - mu**c2)


def _integrate(a, b, integrand):
    """Integral of integrand(x, 1 - x) over each interval [a[i], b[i]]."""
    width = b - a
    used = width > 0.0
    total = np.zeros_like(a)
    previous = None
    for h, from_start, from_end, weight in _NODES:
        offset_start = width[:, None] * from_start
        offset_end = width[:, None] * from_end
        x = np.where(from_start < 0.5, a[:, None] + offset_start, b[:, None] - offset_end)
        with np.errstate(all="ignore"):
            values = integrand(x, (1.0 - b)[:, None] + offset_end)
        values = np.where(used[:, None], values, 0.0)
        total = total + (values * weight).sum(axis=1) * width
        estimate = h * total
        if previous is not None and np.all(np.abs(estimate - previous) <= _TOLERANCE):
            break
        previous = estimate
    return estimate


def _covered(d, rprs, brightness, start=0.0):
    """For a 1-D array d: the integral over radii start <= x <= 1 of brightness(x, 1 - x) times
    the length of the circle of radius x under the occulter."""
    out = np.zeros_like(d)
    batch = max(1, _BATCH_VALUES // (2 * _NODES[-1][1].size))
    for first in range(0, d.size, batch):
        dd = d[first:first + batch]
        column = dd[:, None]

        def integrand(x, one_minus_x):
            return brightness(x, one_minus_x) * 2.0 * x * _arc_half_angle(x, column, rprs)

        inner = np.minimum(np.abs(dd - rprs), 1.0)  # inside this the arc is all or nothing
        outer = np.minimum(dd + rprs, 1.0)  # beyond this no arc is covered
        lo = np.maximum(start, np.where(rprs > dd, 0.0, inner))
        middle = np.maximum(lo, inner)
        out[first:first + batch] = (_integrate(lo, middle, integrand)
                                    + _integrate(middle, np.maximum(middle, outer), integrand))
    return out


def exact_flux(
    d: npt.ArrayLike, rprs: float, c1: float, c2: float
) -> float | npt.NDArray[np.float64]:
    """Relative flux by accurate quadrature: the reference that :func:`choose_fac` measures
    the engine against.

    Integrates, over the radius x of the stellar disk, the power-2 brightness times the length
    of the circle of radius x that lies under the occulter, by double-exponential quadrature
    on each piece between the kinks at ``|d - rprs|`` and ``d + rprs``, refined until two
    successive steps agree to 1e-14. Good to better than 1e-10. Unlike the engine it uses the
    brightness law all the way to the limb.

    Parameters
    ----------
    d : float or array_like of float, any shape
        Separations between the centres, in stellar radii (>= 0; NaN gives NaN).
    rprs : float
        Radius of the occulter, in stellar radii (>= 0).
    c1, c2 : float
        Coefficient and exponent of the power-2 law.

    Returns
    -------
    float or numpy.ndarray
        Relative flux, of the shape of `d` (a float for a scalar `d`).

    Raises
    ------
    ValueError, TypeError
        As :func:`light_curve` does for the same arguments.

    Examples
    --------
    A uniform disk (``c1 = 0``) loses the area it has covered, over pi:

    >>> from power2ld import exact_flux
    >>> round(exact_flux(0.0, 0.1, 0.0, 1.0), 12) == round(1 - 0.1**2, 12)
    True
    >>> round(exact_flux(0.3, 0.1, 0.7, 0.6), 8)
    0.98832064
    """
    rprs, c1, c2 = _checks.law(rprs, c1, c2)
    separations = _checks.separations(d)
    flat = separations.ravel()
    covered = _covered(flat, rprs, lambda x, omx: _brightness(x, omx, c1, c2))
    flux = 1.0 - covered / _checks.total_brightness(c1, c2)
    flux[np.isnan(flat)] = math.nan
    if separations.ndim == 0:
        return float(flux[0])
    return flux.reshape(separations.shape)


def clamp_shift(d, rprs, c1, c2):
    """For a 1-D array d: the engine's limit as fac -> 0 minus the exact flux. The engine gives
    every radius beyond LIMB_CLAMP the brightness at LIMB_CLAMP; no fac removes this."""
    edge = float(_brightness(LIMB_CLAMP, 1.0 - LIMB_CLAMP, c1, c2))

    def excess(x, one_minus_x):
        return edge - _brightness(x, one_minus_x, c1, c2)

    return -_covered(d, rprs, excess, start=LIMB_CLAMP) / _checks.total_brightness(c1, c2)
