"""The orbit: times of observation to projected separations, by a vectorised Kepler solve.

The body moves on a Keplerian orbit about the star. With f the true anomaly, w the argument of
periastron and r = a (1 - e**2) / (1 + e cos f), the sky-projected offsets are
X = -r cos(w + f), Y = -r sin(w + f) cos(inc), and Z = r sin(w + f) sin(inc) towards the
observer; mid-transit (inferior conjunction) is where f = 90 deg - w.
"""

from __future__ import annotations

import math

import numpy as np

from . import _checks, _core, _shape

KEPLER_TOL = _core.KEPLER_TOL  # largest error of the eccentric anomaly, radians
# Newton steps at most: a safeguarded step at least halves the bracket.
_KEPLER_ITERATIONS = _core.KEPLER_ITERATIONS
PHASE_LIMIT = 2.0**51  # turns from t0 beyond which doubles are half a turn apart or more


def orbit_elements(t0, per, a, inc, ecc, w):
    """Checked orbital elements as floats: (t0, per, a, inc [rad], ecc, w [rad])."""
    t0 = _checks.finite("t0", t0)
    per = _checks.finite("per", per)
    if not per > 0.0:
        raise _checks.ArgumentError(f"per must be > 0 (days), got {per!r}", "per")
    a = _checks.finite("a", a)
    if not a > 1.0:
        raise _checks.ArgumentError(f"a must be > 1 stellar radius (an orbit inside the star is "
                                    f"not an orbit), got {a!r}", "a")
    inc = _checks.finite("inc", inc)
    if not 0.0 <= inc <= 180.0:
        # sin(inc) < 0 would put the transit half a period from t0, which is mid-transit
        raise _checks.ArgumentError(f"inc must be in [0, 180] degrees (t0 is the time of "
                                    f"mid-transit), got {inc!r}", "inc")
    ecc = _checks.finite("ecc", ecc)
    if not 0.0 <= ecc < 1.0:
        raise _checks.ArgumentError(f"ecc must be in [0, 1), got {ecc!r}", "ecc")
    w = _checks.finite("w", w)
    return t0, per, a, math.radians(inc), ecc, math.radians(w)


def eccentric_anomaly(M, ecc):
    """Solution E of Kepler's equation E - ecc sin E = M, for M in [-pi, pi] (any shape).

    Newton's method inside a bracket: E lies between M and M + ecc sign(M), and a Newton step
    that would leave the bracket is replaced by bisection, so it converges for every ecc < 1.
    On [0, pi] the function E - ecc sin E - M is convex, so Newton's method started at the top
    of the bracket descends monotonically onto the root.
    """
    M = np.asarray(M, dtype=np.float64)
    if ecc == 0.0:
        return M.copy()
    sign = np.where(M < 0.0, -1.0, 1.0)
    m = np.abs(M)  # solve on [0, pi]; E(-M) = -E(M)
    lo, hi = m.copy(), np.minimum(m + ecc, math.pi)
    E = hi.copy()
    for _ in range(_KEPLER_ITERATIONS):
        g = E - ecc * np.sin(E) - m
        lo = np.where(g < 0.0, E, lo)
        hi = np.where(g > 0.0, E, hi)
        newton = E - g / (1.0 - ecc * np.cos(E))
        inside = (newton >= lo) & (newton <= hi)
        step = np.where(inside, newton, 0.5 * (lo + hi))
        change = np.abs(step - E)
        E = step
        if not (change > 0.1 * KEPLER_TOL).any():  # Newton's error is far below its last step
            break
    return sign * E


def _true_anomaly(E, ecc):
    return 2.0 * np.arctan2(math.sqrt(1.0 + ecc) * np.sin(0.5 * E),
                            math.sqrt(1.0 - ecc) * np.cos(0.5 * E))


def sky_position(t, t0, per, a, inc, ecc, w):
    """Projected separation and the line-of-sight coordinate Z (> 0: the body is in front), in
    stellar radii, at times t (days), for checked elements (angles in radians)."""
    t = np.asarray(t, dtype=np.float64)
    # Mean anomaly at mid-transit, where the true anomaly is 90 deg - w.
    f0 = 0.5 * math.pi - w
    E0 = 2.0 * math.atan2(math.sqrt(1.0 - ecc) * math.sin(0.5 * f0),
                          math.sqrt(1.0 + ecc) * math.cos(0.5 * f0))
    M0 = E0 - ecc * math.sin(E0)
    # The phase is reduced before it is scaled, so long time spans keep their precision; from
    # PHASE_LIMIT turns on it has no meaning left (a time in the wrong unit, or infinite).
    turns = (t - t0) * (1.0 / per)
    with np.errstate(invalid="ignore"):
        phase = np.where(np.abs(turns) < PHASE_LIMIT, np.remainder(turns, 1.0), np.nan)
    M = np.remainder(M0 + 2.0 * math.pi * phase + math.pi, 2.0 * math.pi) - math.pi
    if ecc == 0.0:
        r = a
        angle = w + M
    else:
        E = eccentric_anomaly(M, ecc)
        r = a * (1.0 - ecc * np.cos(E))
        angle = w + _true_anomaly(E, ecc)
    X = -r * np.cos(angle)
    sin_angle = np.sin(angle)
    Y = -r * sin_angle * math.cos(inc)
    Z = r * sin_angle * math.sin(inc)
    return np.hypot(X, Y), Z


def separation(t, t0, per, a, inc, ecc=0.0, w=90.0):
    """Projected centre-to-centre distance of star and body on a Keplerian orbit.

    Parameters
    ----------
    t : float or array_like of float, any shape
        Times of observation, days.
    t0 : float
        Time of mid-transit (inferior conjunction, true anomaly 90 deg - `w`), days.
    per : float
        Orbital period, days (> 0).
    a : float
        Semi-major axis, stellar radii (> 1).
    inc : float
        Inclination of the orbit, degrees, in [0, 180] (90 is edge-on).
    ecc : float, optional
        Eccentricity, 0 <= ecc < 1.
    w : float, optional
        Argument of periastron of the body's orbit, degrees.

    Returns
    -------
    float or numpy.ndarray
        Separation in stellar radii, of the shape of `t` (a float for a scalar `t`); NaN at a
        NaN or infinite time and wherever ``|t - t0| / per >= 2**51``, where doubles no longer
        resolve the phase. Whether
        the body is in front of the star or behind it is not part of the separation; see
        :func:`transit`.

    Raises
    ------
    ValueError
        For non-finite values, ``per <= 0``, ``a <= 1``, `inc` outside [0, 180] or `ecc`
        outside [0, 1), naming the argument.

    Notes
    -----
    Kepler's equation is solved to 1e-12 in the eccentric anomaly by Newton's method
    safeguarded with bisection (it converges for every ``ecc < 1``), in the compiled path; a
    circular orbit needs no solve. :func:`sky_position` here is the same orbit in NumPy, the
    reference the compiled one is tested against.

    Examples
    --------
    At mid-transit a circular orbit's separation is ``a cos(inc)``:

    >>> import math
    >>> from power2ld import separation
    >>> d = separation(0.0, 0.0, 3.0, 8.0, 87.0)
    >>> math.isclose(d, 8.0 * math.cos(math.radians(87.0)))
    True
    >>> separation([-0.05, 0.0, 0.05], 0.0, 3.0, 8.0, 90.0).round(4)
    array([0.8362, 0.    , 0.8362])
    """
    elements = orbit_elements(t0, per, a, inc, ecc, w)
    _checks.warn_if_coarse("t", t)
    return _shape.per_point(t, "t", lambda flat: _core.separation(flat, *elements)[0])


def exposure_offsets(exp_time, supersample):
    """The k offsets exp_time·((j + 1/2)/k - 1/2), j = 0 … k - 1, of a supersampled exposure."""
    k = supersample
    return exp_time * ((np.arange(k) + 0.5) / k - 0.5)
