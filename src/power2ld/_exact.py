"""exact_flux: the accurate reference, as one-dimensional integrals over radius.

The flux the occulter covers is the integral over radius x of the brightness times the length
of the circle of radius x that lies under the occulter, 2·x·phi(x). Inside |d - rprs| (when the
occulter covers the centre) phi is pi and the integral has a closed form; between the kinks
|d - rprs| and d + rprs the integrand is smooth, with square-root behaviour at those ends and
(1 - x**2)**(c2/2) behaviour at x = 1. Double-exponential (tanh-sinh) quadrature on each smooth
piece converges exponentially despite such end-point singularities; the step is halved until
two successive estimates agree. For limb-bright laws (c2 < 0) the brightness is singular at the
limb, too strongly for any truncated rule as c2 approaches -2, so its part is integrated in
w = mu**(c2 + 2), where mu**c2·2x·dx = -2·dw/(c2 + 2) and the integrand is phi alone.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from . import _checks, _core

LIMB_CLAMP = _core.LIMB_CLAMP  # the engine holds the brightness constant beyond this radius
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


def _brightness(x, one_minus_x, c1, c2):
    """Unnormalised power-2 brightness, with mu taken from 1 - x, which stays exact at the limb."""
    mu = np.sqrt(one_minus_x * (1.0 + x))
    return 1.0 - c1 * (1.0 - mu**c2)


def _integrate(a, b, integrand):
    """Integral of integrand(x, 1 - x) over each interval [a[i], b[i]] (1 - x formed from
    1 - b, exactly at the limb)."""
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


def _covered(d, rprs, brightness, start=0.0, lens_only=False):
    """For a 1-D array d: the integral over radii start <= x <= 1 of brightness(x, 1 - x) times
    the length of the circle of radius x under the occulter (with lens_only, only over the
    radii between the kinks, where the circle is partly under it)."""
    out = np.zeros_like(d)
    batch = max(1, _BATCH_VALUES // (2 * _NODES[-1][1].size))
    for first in range(0, d.size, batch):
        dd = d[first:first + batch]
        column = dd[:, None]

        def integrand(x, one_minus_x):
            return (brightness(x, one_minus_x) * 2.0 * x
                    * _arc_half_angle_near_limb(x, one_minus_x, column, rprs))

        inner = np.minimum(np.abs(dd - rprs), 1.0)  # inside this the arc is all or nothing
        outer = np.minimum(dd + rprs, 1.0)  # beyond this no arc is covered
        lo = np.maximum(start, np.where((rprs > dd) & (not lens_only), 0.0, inner))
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
    on each piece between the kinks at ``|d - rprs|`` and ``d + rprs`` (for limb-bright laws
    the limb's singular part in the variable ``mu**(c2 + 2)``), refined until two successive
    steps agree to 1e-14. Good to 1e-12 for every accepted law; exactly 0 where the star is
    covered and 1 where the occulter misses it. Unlike the engine it uses the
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
    flux = 1.0 - _covered_by_parts(flat, rprs, c1, c2) / _checks.total_brightness(c1, c2)
    flux[flat >= 1.0 + rprs] = 1.0  # clear of the disk, or no occulter
    if rprs == 0.0:
        flux[:] = 1.0
    flux[rprs >= 1.0 + flat] = 0.0  # the whole disk covered
    flux[np.isnan(flat)] = math.nan
    if separations.ndim == 0:
        return float(flux[0])
    return flux.reshape(separations.shape)


def _mu_power(x, one_minus_x, p):
    """(1 - x**2)**p, with 1 - x given."""
    return (one_minus_x * (1.0 + x)) ** p


def _covered_by_parts(d, rprs, c1, c2):
    """For a 1-D array d: the covered flux, (1 - c1) times the covered area plus c1 times the
    integral of mu**c2 over the covered region, each as pi·x**2 (or its closed-form power
    integral) inside |d - rprs| plus an integral over the lens between the kinks."""
    with np.errstate(invalid="ignore"):
        full = np.clip(rprs - d, 0.0, 1.0)  # the occulter covers every radius below this
    full = np.where(np.isnan(d), 0.0, full)
    covered = np.zeros_like(d)

    def uniform(x, one_minus_x):
        return np.ones_like(x)

    covered += (1.0 - c1) * (np.pi * full * full + _covered(d, rprs, uniform, lens_only=True))
    if c1 == 0.0:
        return covered
    beta = c2 + 2.0  # > 0 wherever c1 != 0
    # mu**c2·2x integrates to (1 - mu**(c2 + 2))/(c2 + 2) from the centre
    power_full = 2.0 * np.pi * (1.0 - _mu_power(full, 1.0 - full, 0.5 * beta)) / beta
    if c2 >= 0.0:
        def limb(x, one_minus_x):
            return _mu_power(x, one_minus_x, 0.5 * c2)

        lens = _covered(d, rprs, limb, lens_only=True)
    else:
        lens = _lens_in_w(d, rprs, beta)
    return covered + c1 * (power_full + lens)


def _lens_in_w(d, rprs, beta):
    """For a 1-D array d: the integral of mu**c2 over the lens between the kinks, as
    (2/beta)·∫phi(x(w))·dw over w = mu**beta, beta = c2 + 2, with x = sqrt(1 - w**(2/beta))
    and 1 - x formed without cancellation."""
    out = np.zeros_like(d)
    exponent = 2.0 / beta
    batch = max(1, _BATCH_VALUES // (2 * _NODES[-1][1].size))
    for first in range(0, d.size, batch):
        dd = d[first:first + batch]
        column = dd[:, None]
        with np.errstate(invalid="ignore"):
            inner = np.minimum(np.abs(dd - rprs), 1.0)
            outer = np.minimum(dd + rprs, 1.0)
        inner = np.where(np.isnan(inner), 1.0, inner)
        outer = np.maximum(inner, np.where(np.isnan(outer), 1.0, outer))
        # w falls as x grows: w(outer) <= w(inner)
        w_lo = _mu_power(outer, 1.0 - outer, 0.5 * beta)
        w_hi = _mu_power(inner, 1.0 - inner, 0.5 * beta)

        def integrand(w, one_minus_w):
            log_w = np.log1p(-one_minus_w)
            q = np.exp(exponent * log_w)  # 1 - x**2
            x = np.sqrt(-np.expm1(exponent * log_w))
            return _arc_half_angle_near_limb(x, q / (1.0 + x), column, rprs)

        out[first:first + batch] = (2.0 / beta) * _integrate(w_lo, w_hi, integrand)
    return out


def _sum3(a, b, c):
    """a + b + c with a + b formed exactly (two-sum): one rounding after a final cancellation
    against c."""
    s = a + b
    b_part = s - a
    e = (a - (s - b_part)) + (b - b_part)
    return (s + c) + e


def _arc_half_angle_near_limb(x, one_minus_x, d, r):
    """Half the angle of the circle of radius x (about the star's centre) under the occulter:
    pi inside it, 0 outside, the lens angle in between. r + d - x and x + d - r are formed from
    1 - x and the exact r + d - 1 and d - r + 1, so that they keep their accuracy at the limb,
    where a limb-bright law makes the flux sensitive to them."""
    inner = (_sum3(r, d, -1.0) + one_minus_x) * (r + x - d)
    outer = (_sum3(d, -r, 1.0) - one_minus_x) * (x + d + r)
    return 2.0 * np.arctan2(np.sqrt(np.maximum(inner, 0.0)), np.sqrt(np.maximum(outer, 0.0)))


def clamp_shift(d, rprs, c1, c2):
    """For a 1-D array d: the engine's limit as fac -> 0 minus the exact flux. The engine gives
    every radius beyond LIMB_CLAMP the brightness at LIMB_CLAMP; no fac removes this."""
    edge = float(_brightness(LIMB_CLAMP, 1.0 - LIMB_CLAMP, c1, c2))

    def excess(x, one_minus_x):
        return edge - _brightness(x, one_minus_x, c1, c2)

    return -_covered(d, rprs, excess, start=LIMB_CLAMP) / _checks.total_brightness(c1, c2)
