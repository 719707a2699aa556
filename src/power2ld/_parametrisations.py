"""The parameters samplers use: the law as (h1, h2) or (q1, q2), the orbit by the stellar
density, the impact parameter and (√e cos w, √e sin w), and the transit's durations.

The law. The brightness 1 - c1 (1 - mu**c2) is physically valid (>= 0 on the whole disk,
> 0 inside it, and nowhere brighter towards the limb) exactly when its slope in mu,
c1 c2 mu**(c2 - 1), is nowhere negative and its limb value 1 - c1 is not: 0 <= c1 <= 1 with
c2 >= 0, or a uniform disk (c1 = 0 or c2 = 0, any value of the other). In terms of the
brightness itself, h1 = I(1/2) = 1 - c1 (1 - 2**-c2) and h2 = I(1/2) - I(0) = c1 2**-c2, and
the valid laws fill the triangle 0 <= h2 <= h1 <= 1 (its edge h2 = 0, c2 = infinity, is no
law but at the uniform corner (1, 0)). Inverting: c1 = 1 - h1 + h2, c2 = log2(c1 / h2).

The square. A uniform density on that triangle has the marginal density 2 (1 - h2) in h2,
whose upper tail is (1 - h2)**2, and given h2 the density of h1 is uniform on [h2, 1]. So

    q1 = (1 - h2)**2,  q2 = (h1 - h2) / (1 - h2);   h2 = 1 - sqrt(q1),  h1 = 1 - sqrt(q1) (1 - q2)

maps the unit square one-to-one onto the triangle, with the constant Jacobian 1/2 (the
triangle's area): independent uniform priors on q1 and q2 are the uniform prior on the valid
laws. Directly, c1 = 1 - sqrt(q1) q2 and c2 = log2(c1 / (1 - sqrt(q1))).

The orbit. Kepler's third law for a body of negligible mass, with the stellar density rho
(g cm^-3): (a / R)**3 = G rho P**2 / (3 pi). The impact parameter is the separation at
conjunction, b = a cos(inc) (1 - e**2) / (1 + e sin w). (√e cos w, √e sin w) are uniform on
the unit disk when e and w are (a flat prior in e, in w).

>>> h1, h2 = h1h2_from_c1c2(0.7, 0.6)
>>> [round(v, 12) for v in c1c2_from_h1h2(h1, h2)]
[0.7, 0.6]
"""

from __future__ import annotations

import math

import numpy as np

from . import _checks, _core

__all__ = [
    "h1h2_from_c1c2", "c1c2_from_h1h2", "q1q2_from_h1h2", "h1h2_from_q1q2", "q1q2_from_c1c2",
    "c1c2_from_q1q2", "law_is_physical", "a_from_density", "density_from_a", "inc_from_b",
    "b_from_inc", "ecc_w_from_secosw_sesinw", "secosw_sesinw_from_ecc_w", "t14", "t23",
]

G = _core.GRAVITATIONAL_CONSTANT
DAY = _core.SECONDS_PER_DAY
# a**3 = KEPLER * density * per**2, with density in g cm^-3 (1000 kg m^-3) and per in days
KEPLER = G * 1000.0 * DAY**2 / (3.0 * math.pi)
DENSITY_UNIT = "g / cm3"
LN2 = math.log(2.0)
DEGREE = math.pi / 180.0

# The forms a transit's parameters may be given in: the keywords of each alternative, and the
# native arguments they replace.
FORMS = (
    (("h1", "h2"), ("c1", "c2")),
    (("q1", "q2"), ("c1", "c2")),
    (("density",), ("a",)),
    (("b",), ("inc",)),
    (("secosw", "sesinw"), ("ecc", "w")),
)
KEYWORDS = tuple(k for keys, _ in FORMS for k in keys)


# --- the formulas, for NumPy here and jax.numpy in power2ld.jax ----------------------------

def _h_from_c(c1, c2, xp):
    h2 = c1 * 2.0**-c2
    return 1.0 - c1 + h2, h2


def _c_from_h(h1, h2, xp):
    c1 = 1.0 - h1 + h2
    uniform = (c1 == 0.0) & (h2 == 0.0)  # the uniform disk's one point: c2 is then any
    c2 = xp.log2(xp.where(uniform, 1.0, c1) / xp.where(uniform, 1.0, h2))
    return c1, c2


def _q_from_h(h1, h2, xp):
    top = h2 == 1.0  # the corner (1, 1), the uniform disk: q2 is then any
    q2 = xp.where(top, 1.0, (h1 - h2) / xp.where(top, 0.5, 1.0 - h2))
    return (1.0 - h2) ** 2, q2


def _h_from_q(q1, q2, xp):
    root = xp.sqrt(q1)
    return 1.0 - root * (1.0 - q2), 1.0 - root


def _c_from_q(q1, q2, xp):
    root = xp.sqrt(q1)
    c1 = 1.0 - root * q2
    uniform = (root == 1.0) & (q2 == 1.0)
    c2 = xp.log2(xp.where(uniform, 1.0, c1) / xp.where(uniform, 1.0, 1.0 - root))
    return c1, c2


def _a_from_density(density, per, xp):
    return xp.cbrt(KEPLER * density * per * per)


def _conjunction_distance(a, ecc, w_rad, xp):
    """The star-body distance at conjunction, a (1 - e**2) / (1 + e sin w)."""
    return a * (1.0 - ecc * ecc) / (1.0 + ecc * xp.sin(w_rad))


def _inc_from_b(b, a, ecc, w, xp):
    return xp.degrees(xp.arccos(b / _conjunction_distance(a, ecc, xp.radians(w), xp)))


def _ecc_w_from_sqrt(secosw, sesinw, xp):
    ecc = secosw * secosw + sesinw * sesinw
    circular = ecc == 0.0  # w has no meaning: 90 degrees, the default, with finite slopes
    w = xp.degrees(xp.arctan2(xp.where(circular, 1.0, sesinw), xp.where(circular, 0.0, secosw)))
    return ecc, w


class _Scalar:
    """The formulas' array module for plain floats (transit's parameters): math's functions,
    without NumPy's cost per call on scalars."""

    where = staticmethod(lambda condition, x, y: x if condition else y)
    log2 = staticmethod(math.log2)
    sqrt = staticmethod(math.sqrt)
    cbrt = staticmethod(lambda x: float(np.cbrt(x)))
    sin = staticmethod(math.sin)
    arccos = staticmethod(math.acos)
    arctan2 = staticmethod(math.atan2)
    degrees = staticmethod(math.degrees)
    radians = staticmethod(math.radians)


# --- checks ---------------------------------------------------------------------------------

def _arrays(**named):
    """Each argument as a float64 array, finite."""
    out = []
    for name, value in named.items():
        array = _checks.real_array(name, value)
        if not np.isfinite(array).all():
            raise _checks.ArgumentError(f"{name} must be finite", name)
        out.append(array)
    return out


def _shaped(*arrays):
    """Floats for scalars, arrays otherwise."""
    return tuple(float(x) if np.ndim(x) == 0 else np.asarray(x) for x in arrays)


def _refuse(bad, message, *names):
    if np.any(bad):
        raise _checks.ArgumentError(message, *names)


# --- the law --------------------------------------------------------------------------------

def law_is_physical(c1, c2):
    """Whether the power-2 law gives a physically valid stellar disk.

    Valid: a brightness that is >= 0 everywhere on the disk (> 0 inside it) and nowhere rises
    towards the limb, which is ``0 <= c1 <= 1`` with ``c2 >= 0``, or a uniform disk (``c1 = 0``
    or ``c2 = 0``, any value of the other). In (h1, h2) these laws fill the triangle
    ``0 <= h2 <= h1 <= 1``; in (q1, q2) the unit square.

    Parameters
    ----------
    c1, c2 : float or array_like
        Coefficient and exponent of the law (broadcast together).

    Returns
    -------
    bool or numpy.ndarray of bool
        Of the broadcast shape (a bool for scalars); False for non-finite values.

    Examples
    --------
    >>> from power2ld import law_is_physical
    >>> law_is_physical(0.7, 0.6), law_is_physical(1.2, 0.6), law_is_physical(0.5, -0.8)
    (True, False, False)
    """
    c1 = _checks.real_array("c1", c1)
    c2 = _checks.real_array("c2", c2)
    finite = np.isfinite(c1) & np.isfinite(c2)
    valid = finite & (((c1 >= 0.0) & (c1 <= 1.0) & (c2 >= 0.0)) | (c1 == 0.0) | (c2 == 0.0))
    return bool(valid) if valid.ndim == 0 else valid


def h1h2_from_c1c2(c1, c2):
    """The law as the brightness at mu = 1/2 and its drop to the limb.

    ``h1 = 1 - c1 (1 - 2**-c2)`` and ``h2 = c1 2**-c2``. The pair is far less correlated in
    a fit than (c1, c2), and the physically valid laws are the triangle
    ``0 <= h2 <= h1 <= 1`` (see :func:`law_is_physical`).

    Parameters
    ----------
    c1, c2 : float or array_like
        Coefficient and exponent of the power-2 law (finite; broadcast together).

    Returns
    -------
    h1, h2 : float or numpy.ndarray
        Of the broadcast shape (floats for scalars).

    Raises
    ------
    ValueError
        For non-finite values, naming the argument.

    Examples
    --------
    >>> from power2ld import h1h2_from_c1c2
    >>> [round(h, 4) for h in h1h2_from_c1c2(0.7, 0.6)]
    [0.7618, 0.4618]
    """
    c1, c2 = _arrays(c1=c1, c2=c2)
    return _shaped(*_h_from_c(c1, c2, np))


def c1c2_from_h1h2(h1, h2):
    """The law's coefficients from (h1, h2): ``c1 = 1 - h1 + h2``, ``c2 = log2(c1 / h2)``.

    Parameters
    ----------
    h1, h2 : float or array_like
        Finite, with ``h2 / (1 - h1 + h2) > 0`` (the law then has a finite exponent), or the
        uniform disk ``(1, 0)``, which gives ``(0, 0)``.

    Returns
    -------
    c1, c2 : float or numpy.ndarray
        Of the broadcast shape (floats for scalars).

    Raises
    ------
    ValueError
        For pairs that no (c1, c2) gives, naming h1 and h2.

    Examples
    --------
    >>> from power2ld import c1c2_from_h1h2
    >>> c1c2_from_h1h2(0.75, 0.25)
    (0.5, 1.0)
    """
    h1, h2 = _arrays(h1=h1, h2=h2)
    c1 = 1.0 - h1 + h2
    _refuse(~((h2 / np.where(c1 == 0.0, 1.0, c1) > 0.0) | ((c1 == 0.0) & (h2 == 0.0))),
            "h1 and h2 must give c1 = 1 - h1 + h2 and h2 of the same sign (h2 / c1 = 2**-c2 "
            "> 0), or be the uniform disk (1, 0)", "h1", "h2")
    return _shaped(*_c_from_h(h1, h2, np))


def q1q2_from_h1h2(h1, h2):
    """The unit square's coordinates of a valid law: ``q1 = (1 - h2)**2``,
    ``q2 = (h1 - h2) / (1 - h2)``.

    Uniform priors on q1 and q2 in [0, 1] are the uniform prior on the triangle
    ``0 <= h2 <= h1 <= 1`` of physically valid laws (the map has the constant Jacobian 1/2).

    Parameters
    ----------
    h1, h2 : float or array_like
        In the triangle ``0 <= h2 <= h1 <= 1``; its corner (1, 1), a uniform disk, gives
        ``q2 = 1``.

    Returns
    -------
    q1, q2 : float or numpy.ndarray
        In [0, 1], of the broadcast shape (floats for scalars).

    Raises
    ------
    ValueError
        For a pair outside the triangle, naming h1 and h2.

    Examples
    --------
    >>> from power2ld import q1q2_from_h1h2
    >>> q1q2_from_h1h2(0.75, 0.5)
    (0.25, 0.5)
    """
    h1, h2 = _arrays(h1=h1, h2=h2)
    _refuse(~((h2 >= 0.0) & (h2 <= h1) & (h1 <= 1.0)),
            "h1 and h2 must lie in the triangle 0 <= h2 <= h1 <= 1 of physically valid laws",
            "h1", "h2")
    return _shaped(*_q_from_h(h1, h2, np))


def h1h2_from_q1q2(q1, q2):
    """(h1, h2) from the unit square: ``h1 = 1 - sqrt(q1) (1 - q2)``, ``h2 = 1 - sqrt(q1)``.

    Parameters
    ----------
    q1, q2 : float or array_like
        In [0, 1].

    Returns
    -------
    h1, h2 : float or numpy.ndarray
        In the triangle ``0 <= h2 <= h1 <= 1``, of the broadcast shape.

    Raises
    ------
    ValueError
        For values outside [0, 1], naming the argument.

    Examples
    --------
    >>> from power2ld import h1h2_from_q1q2
    >>> h1h2_from_q1q2(0.25, 0.5)
    (0.75, 0.5)
    """
    q1, q2 = _arrays(q1=q1, q2=q2)
    _refuse(~((q1 >= 0.0) & (q1 <= 1.0)), "q1 must be in [0, 1]", "q1")
    _refuse(~((q2 >= 0.0) & (q2 <= 1.0)), "q2 must be in [0, 1]", "q2")
    return _shaped(*_h_from_q(q1, q2, np))


def q1q2_from_c1c2(c1, c2):
    """(q1, q2) of a physically valid law (c1, c2): :func:`q1q2_from_h1h2` of
    :func:`h1h2_from_c1c2`.

    Raises
    ------
    ValueError
        For a law outside the triangle of valid laws, naming c1 and c2.

    Examples
    --------
    >>> from power2ld import q1q2_from_c1c2
    >>> [round(q, 4) for q in q1q2_from_c1c2(0.7, 0.6)]
    [0.2896, 0.5574]
    """
    c1, c2 = _arrays(c1=c1, c2=c2)
    h1, h2 = _h_from_c(c1, c2, np)
    _refuse(~((h2 >= 0.0) & (h2 <= h1) & (h1 <= 1.0)),
            "c1 and c2 must be a physically valid law (0 <= c1 <= 1, c2 >= 0) for (q1, q2)",
            "c1", "c2")
    return _shaped(*_q_from_h(h1, h2, np))


def c1c2_from_q1q2(q1, q2):
    """The law's coefficients from the unit square: ``c1 = 1 - sqrt(q1) q2``,
    ``c2 = log2(c1 / (1 - sqrt(q1)))``.

    Parameters
    ----------
    q1, q2 : float or array_like
        q1 in [0, 1), q2 in [0, 1]; ``q1 = 1`` (an infinite exponent) only with ``q2 = 1``,
        the uniform disk (0, 0).

    Raises
    ------
    ValueError
        For values outside the square, or ``q1 = 1`` with ``q2 < 1``, naming the argument.

    Examples
    --------
    >>> from power2ld import c1c2_from_q1q2
    >>> [round(c, 3) for c in c1c2_from_q1q2(0.2896, 0.5574)]
    [0.7, 0.6]
    """
    q1, q2 = _arrays(q1=q1, q2=q2)
    _refuse(~((q1 >= 0.0) & (q1 <= 1.0)), "q1 must be in [0, 1]", "q1")
    _refuse(~((q2 >= 0.0) & (q2 <= 1.0)), "q2 must be in [0, 1]", "q2")
    _refuse((q1 == 1.0) & (q2 != 1.0), "q1 = 1 is an infinite exponent c2 (but for the "
            "uniform disk, q2 = 1)", "q1")
    return _shaped(*_c_from_q(q1, q2, np))


# --- the orbit ------------------------------------------------------------------------------

def _density(value):
    if hasattr(value, "unit") and hasattr(value, "to_value"):  # a quantity: any density unit
        try:
            value = value.to_value(DENSITY_UNIT)
        except Exception:
            raise TypeError(f"density must be a plain number (g cm^-3) or a quantity in a "
                            f"unit of density, got one in {value.unit}") from None
    (density,) = _arrays(density=value)
    _refuse(~(density > 0.0), "density must be > 0 (g cm^-3)", "density")
    return density


def _period(value):
    (per,) = _arrays(per=value)
    _refuse(~(per > 0.0), "per must be > 0 (days)", "per")
    return per


def a_from_density(density, per):
    """The semi-major axis from the stellar density, by Kepler's third law.

    ``(a / R)**3 = G rho P**2 / (3 pi)`` for a body of negligible mass.

    Parameters
    ----------
    density : float, array_like or quantity
        Mean density of the star, g cm^-3 (the Sun's is 1.41); an astropy quantity in any
        unit of density (kg m^-3, say) is converted.
    per : float or array_like
        Orbital period, days.

    Returns
    -------
    float or numpy.ndarray
        Semi-major axis, stellar radii, of the broadcast shape.

    Raises
    ------
    ValueError
        For values that are not finite and > 0, naming the argument.

    Examples
    --------
    >>> from power2ld import a_from_density
    >>> round(a_from_density(1.41, 365.25), 1)  # the Earth: 1 au is 215 solar radii
    215.0
    """
    density = _density(density)
    per = _period(per)
    return _shaped(_a_from_density(density, per, np))[0]


def density_from_a(a, per):
    """The stellar density (g cm^-3) that gives semi-major axis `a` (stellar radii) at period
    `per` (days): the inverse of :func:`a_from_density`.

    Examples
    --------
    >>> from power2ld import density_from_a
    >>> round(density_from_a(8.0, 3.0), 4)
    1.0761
    """
    (a,) = _arrays(a=a)
    _refuse(~(a > 0.0), "a must be > 0 (stellar radii)", "a")
    per = _period(per)
    return _shaped(a**3 / (KEPLER * per * per))[0]


def _eccentric(a, ecc, w):
    a, ecc, w = _arrays(a=a, ecc=ecc, w=w)
    _refuse(~(a > 1.0), "a must be > 1 stellar radius", "a")
    _refuse(~((ecc >= 0.0) & (ecc < 1.0)), "ecc must be in [0, 1)", "ecc")
    return a, ecc, w


def inc_from_b(b, a, ecc=0.0, w=90.0):
    """The inclination from the impact parameter.

    ``cos(inc) = b (1 + e sin w) / (a (1 - e**2))``: b is the separation at conjunction, in
    stellar radii (``a cos(inc)`` on a circular orbit). A negative b gives the inclination
    beyond 90 degrees with the same light curve, so that the map is smooth through b = 0.

    Parameters
    ----------
    b : float or array_like
        Impact parameter, stellar radii, ``|b|`` at most the distance at conjunction.
    a : float or array_like
        Semi-major axis, stellar radii (> 1).
    ecc, w : float or array_like, optional
        Eccentricity and argument of periastron (degrees).

    Returns
    -------
    float or numpy.ndarray
        Inclination, degrees in [0, 180], of the broadcast shape.

    Raises
    ------
    ValueError
        For a b beyond the distance at conjunction, or elements outside their domain, naming
        the argument.

    Examples
    --------
    >>> from power2ld import inc_from_b
    >>> round(inc_from_b(0.4187, 8.0), 3)
    87.0
    """
    (b,) = _arrays(b=b)
    a, ecc, w = _eccentric(a, ecc, w)
    distance = _conjunction_distance(a, ecc, np.radians(w), np)
    _refuse(~(np.abs(b) <= distance), "b must be at most the distance at conjunction, "
            "a (1 - ecc**2) / (1 + ecc sin w), in size", "b")
    return _shaped(_inc_from_b(b, a, ecc, w, np))[0]


def b_from_inc(inc, a, ecc=0.0, w=90.0):
    """The impact parameter ``a cos(inc) (1 - e**2) / (1 + e sin w)`` (stellar radii): the
    inverse of :func:`inc_from_b`.

    Examples
    --------
    >>> from power2ld import b_from_inc
    >>> round(b_from_inc(87.0, 8.0), 4)
    0.4187
    """
    (inc,) = _arrays(inc=inc)
    _refuse(~((inc >= 0.0) & (inc <= 180.0)), "inc must be in [0, 180] degrees", "inc")
    a, ecc, w = _eccentric(a, ecc, w)
    return _shaped(np.cos(np.radians(inc)) * _conjunction_distance(a, ecc, np.radians(w), np))[0]


def ecc_w_from_secosw_sesinw(secosw, sesinw):
    """Eccentricity and argument of periastron from ``(sqrt(e) cos w, sqrt(e) sin w)``.

    Parameters
    ----------
    secosw, sesinw : float or array_like
        With ``secosw**2 + sesinw**2 < 1``.

    Returns
    -------
    ecc, w : float or numpy.ndarray
        ``e = secosw**2 + sesinw**2`` and w in degrees, in (-180, 180]; 90 (the default of a
        circular orbit, where w has no meaning) at e = 0.

    Raises
    ------
    ValueError
        For an eccentricity of 1 or more, naming both arguments.

    Examples
    --------
    >>> from power2ld import ecc_w_from_secosw_sesinw
    >>> ecc, w = ecc_w_from_secosw_sesinw(0.0, 0.5)
    >>> ecc, w
    (0.25, 90.0)
    """
    secosw, sesinw = _arrays(secosw=secosw, sesinw=sesinw)
    ecc, w = _ecc_w_from_sqrt(secosw, sesinw, np)
    _refuse(~(ecc < 1.0), "secosw**2 + sesinw**2 is the eccentricity and must be < 1",
            "secosw", "sesinw")
    return _shaped(ecc, w)


def secosw_sesinw_from_ecc_w(ecc, w):
    """``(sqrt(e) cos w, sqrt(e) sin w)`` from the eccentricity and w (degrees): uniform on
    the unit disk when e and w are uniform.

    Examples
    --------
    >>> from power2ld import secosw_sesinw_from_ecc_w
    >>> [round(v, 12) for v in secosw_sesinw_from_ecc_w(0.25, 90.0)]
    [0.0, 0.5]
    """
    ecc, w = _arrays(ecc=ecc, w=w)
    _refuse(~((ecc >= 0.0) & (ecc < 1.0)), "ecc must be in [0, 1)", "ecc")
    root = np.sqrt(ecc)
    w = np.radians(w)
    return _shaped(root * np.cos(w), root * np.sin(w))


# --- durations ------------------------------------------------------------------------------

_BISECTIONS = 100  # halvings of a bracket: ends in adjacent doubles well before that
_GRID = 64  # intervals on which the first contact on each side is bracketed


def _duration(per, rprs, a, inc, ecc, w, contact):
    per = _period(per)
    (rprs,) = _arrays(rprs=rprs)
    _refuse(~(rprs >= 0.0), "rprs must be >= 0", "rprs")
    (inc,) = _arrays(inc=inc)
    _refuse(~((inc >= 0.0) & (inc <= 180.0)), "inc must be in [0, 180] degrees", "inc")
    a, ecc, w = _eccentric(a, ecc, w)
    per, rprs, a, inc, ecc, w = np.broadcast_arrays(per, rprs, a, inc, ecc, w)
    target = 1.0 + rprs if contact == "outer" else np.abs(1.0 - rprs)
    i, w_rad = np.radians(inc), np.radians(w)
    with np.errstate(divide="ignore", invalid="ignore"):
        # circular: d**2 = a**2 (sin(psi)**2 + cos(psi)**2 cos(i)**2), psi from conjunction
        b2 = (a * np.cos(i)) ** 2
        half = np.arcsin(np.minimum(1.0, np.sqrt(np.maximum(target**2 - b2, 0.0))
                                    / (a * np.sin(i))))
        circular = np.where(b2 < target**2, per * half / math.pi, 0.0)
    eccentric = ecc > 0.0
    if not eccentric.any():
        return _shaped(circular)[0]
    out = circular.copy()
    out[eccentric] = _eccentric_duration(per[eccentric], a[eccentric], i[eccentric],
                                         ecc[eccentric], w_rad[eccentric], target[eccentric])
    return _shaped(out)[0]


def _eccentric_duration(per, a, i, e, w, target):
    """Time between the contacts (separation = target) either side of conjunction, on the
    exact orbit: the first crossing outward from conjunction on each side, bracketed on a
    grid of the angle psi = w + f - 90 degrees from it and bisected to the last bit."""
    def separation(psi):
        r = a * (1.0 - e * e) / (1.0 + e * np.sin(w - psi))
        return r * np.hypot(np.sin(psi), np.cos(psi) * np.cos(i))

    def time(psi):  # from conjunction, days
        f = 0.5 * math.pi - w + psi
        E = 2.0 * np.arctan2(np.sqrt(1.0 - e) * np.sin(0.5 * f), np.sqrt(1.0 + e) * np.cos(0.5 * f))
        return (E - e * np.sin(E)) * per / (2.0 * math.pi)

    # r |sin psi| <= d, and r >= a (1 - e): past this angle the separation exceeds target
    reach = np.arcsin(np.minimum(1.0, target / (a * (1.0 - e))))
    inside = separation(0.0 * a) < target
    total = np.zeros(a.shape)
    for side in (-1.0, 1.0):
        grid = side * reach[:, None] * (np.arange(_GRID + 1) / _GRID)
        out = separation(grid.T).T >= target[:, None]
        first = np.where(out.any(axis=1), out.argmax(axis=1), -1)
        found = inside & (first > 0)
        k = np.where(found, first, 1)
        rows = np.arange(a.size)
        lo, hi = grid[rows, k - 1], grid[rows, k]  # inside at lo, outside at hi
        for _ in range(_BISECTIONS):
            mid = 0.5 * (lo + hi)
            outside = separation(mid) >= target
            lo, hi = np.where(outside, lo, mid), np.where(outside, mid, hi)
        offset = time(0.5 * (lo + hi)) - time(0.0 * a)
        offset = np.remainder(offset + 0.5 * per, per) - 0.5 * per
        total += np.where(found, side * offset, np.where(inside, np.nan, 0.0))
    return total


def t14(per, rprs, a, inc, ecc=0.0, w=90.0):
    """The transit's total duration, first to fourth contact (separation ``1 + rprs``).

    Parameters
    ----------
    per : float or array_like
        Period, days.
    rprs, a : float or array_like
        Radius of the body and semi-major axis, stellar radii.
    inc, ecc, w : float or array_like
        Inclination (degrees), eccentricity, argument of periastron (degrees).

    Returns
    -------
    float or numpy.ndarray
        Days, of the broadcast shape; 0 where the body misses the star.

    Raises
    ------
    ValueError
        For elements outside their domain, naming the argument.

    Notes
    -----
    On a circular orbit the closed form ``per / pi * asin(sqrt((1 + rprs)**2 - b**2) /
    (a sin(inc)))``. On an eccentric one the contacts are solved for on the exact orbit (no
    approximation): the separation as a function of the orbital angle from conjunction is
    bracketed on a grid and bisected to the last bit, and the angles turned into times by
    Kepler's equation. Contacts are those either side of conjunction; NaN where the body
    does not leave the disk within a quarter turn of it.

    Examples
    --------
    >>> from power2ld import t14
    >>> round(t14(3.0, 0.1, 8.0, 87.0) * 24.0, 4)  # hours
    2.926
    """
    return _duration(per, rprs, a, inc, ecc, w, "outer")


def t23(per, rprs, a, inc, ecc=0.0, w=90.0):
    """The transit's full duration, second to third contact (separation ``|1 - rprs|``):
    the time the body's disk is wholly inside the star's (or, for ``rprs > 1``, covers it).

    Parameters and the method are those of :func:`t14`; 0 for a grazing transit or none.

    Examples
    --------
    >>> from power2ld import t23
    >>> round(t23(3.0, 0.1, 8.0, 87.0) * 24.0, 4)  # hours
    2.2893
    """
    return _duration(per, rprs, a, inc, ecc, w, "inner")


# --- transit's keywords ---------------------------------------------------------------------

def forms_given(native, keywords):
    """Checks that each of a transit's parameters is given in one form; returns the set of
    keywords given. `native` maps c1, c2, a, inc, ecc, w to their values (None: not given;
    ecc and w count as given when they differ from their defaults), `keywords` the
    alternatives' names to theirs."""
    given = {k for k, v in keywords.items() if v is not None}
    for keys, replaced in FORMS:
        present = [k for k in keys if k in given]
        if not present:
            continue
        if len(present) < len(keys):
            missing = next(k for k in keys if k not in given)
            raise _checks.ArgumentError(f"{present[0]} needs {missing}: give "
                                        f"{' and '.join(keys)} together", missing)
        clash = [n for n in replaced if native[n] is not None]
        if clash:
            raise _checks.ArgumentError(f"give either {' and '.join(replaced)} or "
                                        f"{' and '.join(keys)}, not both: {clash[0]} and "
                                        f"{keys[0]} were given", keys[0], clash[0])
    if "h1" in given and "q1" in given:
        raise _checks.ArgumentError("give the law once: h1 and h2, or q1 and q2", "q1", "h1")
    for name, alternatives, text in _REQUIRED_FORMS:
        if native[name] is None and not given.intersection(alternatives):
            raise TypeError(f"transit() needs {name} (or {text})")
    return given


# transit's required arguments, the keywords that may stand in for them, and how to say so
_REQUIRED_FORMS = tuple(
    (name, tuple(keys[0] for keys, replaced in FORMS if name in replaced),
     ", or ".join(" and ".join(keys) for keys, replaced in FORMS if name in replaced))
    for name in ("c1", "c2", "a", "inc"))


def _default(value, default):
    """None where an argument is a plain number at its default (not given, as far as a
    clash goes), the value otherwise; an array or a JAX tracer counts as given."""
    if isinstance(value, (int, float)) and value == default:
        return None
    return value


def resolve_jax(per, a, inc, c1, c2, ecc, w, keywords):
    """power2ld.jax.transit's native parameters from the forms given, by jax.numpy, so that
    JAX differentiates through the conversions; values outside a form's domain give NaN (the
    flux is then NaN), as the native parameters outside theirs do."""
    import jax.numpy as jnp

    if not any(v is not None for v in keywords.values()):
        if a is None or inc is None or c1 is None or c2 is None:
            forms_given(dict(c1=c1, c2=c2, a=a, inc=inc, ecc=None, w=None), keywords)
        return a, inc, c1, c2, ecc, w
    given = forms_given(dict(c1=c1, c2=c2, a=a, inc=inc, ecc=_default(ecc, 0.0),
                             w=_default(w, 90.0)), keywords)
    k = keywords
    if "secosw" in given:
        ecc, w = _ecc_w_from_sqrt(k["secosw"], k["sesinw"], jnp)
    if "density" in given:
        a = _a_from_density(k["density"], per, jnp)
    if "b" in given:
        inc = _inc_from_b(k["b"], a, ecc, w, jnp)
    if "h1" in given:
        c1, c2 = _c_from_h(k["h1"], k["h2"], jnp)
    if "q1" in given:
        q1, q2 = k["q1"], k["q2"]
        # off the square, NaN in the values and in their derivatives
        off = jnp.where((q1 >= 0.0) & (q1 <= 1.0) & (q2 >= 0.0) & (q2 <= 1.0), 0.0, jnp.nan)
        c1, c2 = _c_from_q(q1 + off, q2 + off, jnp)
    return a, inc, c1, c2, ecc, w


def resolve(per, a, inc, c1, c2, ecc, w, keywords):
    """(a, inc, c1, c2, ecc, w, chain): transit's native parameters from the forms given, and
    chain(partials) turning its partials into those by the parameters given (None when the
    native ones were)."""
    if not any(v is not None for v in keywords.values()):
        if a is None or inc is None or c1 is None or c2 is None:
            forms_given(dict(c1=c1, c2=c2, a=a, inc=inc, ecc=None, w=None), keywords)
        return a, inc, c1, c2, ecc, w, None
    given = forms_given(dict(c1=c1, c2=c2, a=a, inc=inc, ecc=_default(ecc, 0.0),
                             w=_default(w, 90.0)), keywords)
    steps = []  # (native name, {given name: d native / d given}), eliminated in order
    renamed = {}
    if "secosw" in given:
        x = _checks.finite("secosw", keywords["secosw"])
        y = _checks.finite("sesinw", keywords["sesinw"])
        ecc, w = _ecc_w_from_sqrt(x, y, _Scalar)
        if not ecc < 1.0:
            raise _checks.ArgumentError(f"secosw**2 + sesinw**2 is the eccentricity and must be "
                                        f"< 1, got {ecc!r}", "secosw", "sesinw")
        rad = 1.0 / DEGREE / ecc if ecc > 0.0 else 0.0  # d w[deg] / d w[rad], over e
        steps_e = [("ecc", {"secosw": 2.0 * x, "sesinw": 2.0 * y}),
                   ("w", {"secosw": -y * rad, "sesinw": x * rad})]
        renamed.update(ecc="secosw", w="sesinw")
    else:
        steps_e = []
    steps_a = []
    if "density" in given:
        density = keywords["density"]
        if not isinstance(density, float):
            # a quantity, or an array of one value: one number, as b and the others
            density = _checks.real("density", _density(density))
        density = _checks.finite("density", density)
        if not density > 0.0:
            raise _checks.ArgumentError(f"density must be > 0 (g cm^-3), got {density!r}",
                                        "density")
        per_checked = _checks.finite("per", per)
        if not per_checked > 0.0:
            raise _checks.ArgumentError(f"per must be > 0 (days), got {per_checked!r}", "per")
        a = _a_from_density(density, per_checked, _Scalar)
        if not a > 1.0:
            raise _checks.ArgumentError(f"density = {density!r} g cm^-3 at per = "
                                        f"{per_checked!r} d puts the orbit inside the star "
                                        f"(a = {a!r})", "density")
        steps_a = [("a", {"density": a / (3.0 * density), "per": 2.0 * a / (3.0 * per_checked)})]
        renamed.update(a="density")
    steps_i = []
    if "b" in given:
        b = _checks.finite("b", keywords["b"])
        a = _checks.finite("a", a)
        if not a > 1.0:
            raise _checks.ArgumentError(f"a must be > 1 stellar radius, got {a!r}", "a")
        ecc = _checks.finite("ecc", ecc)
        if not 0.0 <= ecc < 1.0:
            raise _checks.ArgumentError(f"ecc must be in [0, 1), got {ecc!r}", "ecc")
        w = _checks.finite("w", w)
        distance = _conjunction_distance(a, ecc, math.radians(w), _Scalar)
        if not abs(b) <= distance:
            raise _checks.ArgumentError(f"b must be at most the distance at conjunction, "
                                        f"a (1 - ecc**2) / (1 + ecc sin w) = {distance!r}, in "
                                        f"size, got {b!r}", "b")
        inc = _inc_from_b(b, a, ecc, w, _Scalar)
        steps_i = [("inc", _inc_partials(b, a, ecc, w, inc))]
        renamed.update(inc="b")
    steps_law = []
    for keys in (("h1", "h2"), ("q1", "q2")):
        if keys[0] in given:
            u = _checks.finite(keys[0], keywords[keys[0]])
            v = _checks.finite(keys[1], keywords[keys[1]])
            c1, c2 = _law_from(keys, u, v)
            try:
                _checks.law(0.0, c1, c2)
            except ValueError:
                raise _checks.ArgumentError(
                    f"{keys[0]} = {u!r} and {keys[1]} = {v!r} give c1 = {c1!r} and c2 = "
                    f"{c2!r}, a disk with no finite, positive total brightness", *keys) from None
            steps_law = _law_partials(keys, u, v, c1, c2)
            renamed.update(c1=keys[0], c2=keys[1])
    steps = steps_i + steps_a + steps_e + steps_law

    def chain(partials):
        partials = dict(partials)
        for name, slopes in steps:
            p = partials.pop(name)
            for key, slope in slopes.items():
                partials[key] = partials[key] + p * slope if key in partials else p * slope
        ordered = {renamed.get(k, k): partials[renamed.get(k, k)] for k in TRANSIT_ORDER}
        # the partials by what no form stands for (the planet's light, transit times) after
        ordered.update((k, v) for k, v in partials.items() if k not in ordered)
        return ordered

    return a, inc, c1, c2, ecc, w, chain


TRANSIT_ORDER = tuple(_core.TRANSIT_PARTIALS)


def _law_from(keys, u, v):
    """(c1, c2) of checked floats (h1, h2) or (q1, q2), refusing what no law gives."""
    if keys[0] == "h1":
        c1 = 1.0 - u + v
        if not ((c1 != 0.0 and v / c1 > 0.0) or (c1 == 0.0 and v == 0.0)):
            raise _checks.ArgumentError(f"h1 = {u!r} and h2 = {v!r} give c1 = 1 - h1 + h2 and "
                                        f"h2 of opposite signs (h2 / c1 = 2**-c2 must be > 0)",
                                        "h1", "h2")
        return _c_from_h(u, v, _Scalar)
    if not 0.0 <= u <= 1.0:
        raise _checks.ArgumentError(f"q1 must be in [0, 1], got {u!r}", "q1")
    if not 0.0 <= v <= 1.0:
        raise _checks.ArgumentError(f"q2 must be in [0, 1], got {v!r}", "q2")
    if u == 1.0 and v != 1.0:
        raise _checks.ArgumentError("q1 = 1 is an infinite exponent c2 (but for the uniform "
                                    "disk, q2 = 1)", "q1")
    return _c_from_q(u, v, _Scalar)


def _inc_partials(b, a, ecc, w, inc):
    """d inc / d (b, a, ecc, w) at fixed b, inc and w in degrees."""
    s = math.sin(math.radians(w))
    c = math.cos(math.radians(w))
    q = 1.0 + ecc * s
    R = a * (1.0 - ecc * ecc) / q
    sin_i = math.sin(math.radians(inc))
    d_inc_d_R = b / (R * R * sin_i) / DEGREE  # degrees per stellar radius
    return {"b": -1.0 / (R * sin_i) / DEGREE,
            "a": d_inc_d_R * R / a,
            "ecc": d_inc_d_R * a * (-2.0 * ecc * q - (1.0 - ecc * ecc) * s) / (q * q),
            "w": d_inc_d_R * (-a * (1.0 - ecc * ecc) * ecc * c / (q * q)) * DEGREE}


def _law_partials(keys, u, v, c1, c2):
    """The steps that turn partials by c1 and c2 into those by (h1, h2) or (q1, q2)."""
    if keys[0] == "h1":
        h2 = v
        d1 = {"h1": -1.0, "h2": 1.0}
        d2 = {"h1": -1.0 / (c1 * LN2), "h2": (1.0 / c1 - 1.0 / h2) / LN2}
    else:
        root = math.sqrt(u)
        d1 = {"q1": -v / (2.0 * root), "q2": -root}
        d2 = {"q1": (d1["q1"] / c1 + 1.0 / (2.0 * root * (1.0 - root))) / LN2,
              "q2": -root / (c1 * LN2)}
    return [("c1", d1), ("c2", d2)]
