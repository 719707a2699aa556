"""A star and its planets: parameters by name, the system's light curve, and the times where
two planets overlap on the stellar disk.

A planet is written as `transit` takes it (t0, per, rprs, a, inc and optionally ecc, w and
transit_times), or with the NASA Exoplanet Archive's column names (pl_tranmid, pl_orbper,
pl_ratror, pl_ratdor, pl_orbincl, pl_orbeccen, pl_orblper), so that a row of its tables reads
as it is; the star by its law's coefficients c1 and c2.
"""

from __future__ import annotations

import math
import warnings
from typing import Any, NamedTuple

import numpy as np

from . import _checks, _core, _curve, _dask, _epochs, _orbit, _parameters

# What a planet's parameters may be called: transit's names, the aliases transits reads, and
# the archive's column names.
_PLANET_NAMES = ("t0", "per", "rprs", "a", "inc", "ecc", "w")
_PLANET_ALIASES = dict(_parameters.ALIASES, pl_tranmid="t0", pl_orbper="per", pl_ratror="rprs",
                       pl_ratdor="a", pl_orbincl="inc", pl_orbeccen="ecc", pl_orblper="w",
                       pl_orblnode="omega_node")
_PLANET_OPTIONAL = {"ecc": 0.0, "w": 90.0, "transit_times": None, "omega_node": 0.0}
_LABELS = ("name", "pl_letter", "pl_name")  # where a row may carry the planet's name
_STAR_NAMES = _parameters.LAW_COEFFICIENTS  # c1, c2


class OverlapWarning(UserWarning):
    """Two planets overlap each other on the stellar disk, which the model does not describe:
    each planet's occultation is subtracted on its own, so the flux there is too low by the
    light of the part of the star both cover. `overlaps` holds the ``Overlap`` spans."""

    def __init__(self, message, overlaps=()):
        super().__init__(message)
        self.overlaps = tuple(overlaps)


class Overlap(NamedTuple):
    """Two planets overlapping on the stellar disk from `start` to `end` (the first and last
    times of observation where they do, days), at `count` times."""

    planets: tuple
    start: float
    end: float
    count: int


class Planet(NamedTuple):
    name: str
    t0: float
    per: float
    rprs: float
    a: float
    inc: float
    ecc: float
    w: float
    transit_times: Any  # None or a float64 vector
    omega_node: float  # longitude of the ascending node, degrees: for the overlaps alone


def _fields(row):
    """(names, get) of a mapping, a record of a structured array, or a DataFrame row."""
    if isinstance(row, np.void) and row.dtype.names:
        return list(row.dtype.names), row.__getitem__
    if hasattr(row, "keys"):
        return [str(k) for k in row.keys()], row.__getitem__
    raise TypeError(f"a planet must be a mapping, a record of a structured array or a DataFrame "
                    f"row, got {type(row).__name__}")


def _scalar(label, value):
    array = np.asarray(value)
    if array.ndim != 0:
        raise _checks.ArgumentError(f"{label} must be one number, got shape {array.shape}",
                                    "planets")
    return _checks.finite(label, value.item() if hasattr(value, "item") else value)


def _planet(row, name):
    names, get = _fields(row)
    values, labels = {}, {}
    for field in names:
        key = _PLANET_ALIASES.get(field, field)
        if field in _LABELS:
            labels[field] = str(get(field))
            continue
        if key not in _PLANET_NAMES and key not in _PLANET_OPTIONAL:
            raise _checks.ArgumentError(
                f"planet {name}: unknown parameter {field!r} (a planet has "
                f"{', '.join(_PLANET_NAMES)}, transit_times and omega_node, or the archive's "
                f"names for them)", "planets")
        if key in values:
            raise _checks.ArgumentError(f"planet {name}: {key} given twice ({field!r} is another "
                                        f"name for it)", "planets")
        values[key] = get(field)
    name = labels.get("name") or labels.get("pl_letter") or name or labels.get("pl_name")
    missing = [key for key in _PLANET_NAMES if key not in values and key not in _PLANET_OPTIONAL]
    if missing:
        raise _checks.ArgumentError(f"planet {name} lacks {', '.join(missing)}", "planets")
    for key, default in _PLANET_OPTIONAL.items():
        values.setdefault(key, default)
    for key in _PLANET_NAMES + ("omega_node",):
        values[key] = _scalar(f"planet {name}: {key}", values[key])
    times = values["transit_times"]
    if times is not None and not (np.ndim(times) == 0 and _isnan(times)):  # NaN: none
        values["transit_times"] = _epochs.checked(times, values["per"])
    else:
        values["transit_times"] = None
    return Planet(name=name, **values)


def _isnan(value):
    try:
        return math.isnan(value)
    except TypeError:
        return False


def planets_of(planets):
    """The planets as a list of Planet: from a mapping of name to parameters, a sequence of
    parameter sets, or a structured array or DataFrame with a row per planet. Unnamed planets
    are called b, c, d, … in order."""
    if isinstance(planets, np.ndarray) and planets.dtype.names:
        rows = [(None, planets[i]) for i in range(planets.shape[0])]
    elif hasattr(planets, "iterrows") and hasattr(planets, "columns"):  # a DataFrame
        rows = [(None, row) for _, row in planets.iterrows()]
    elif hasattr(planets, "keys") and not any(k in planets for k in ("t0", "pl_tranmid")):
        rows = [(str(name), row) for name, row in planets.items()]
    elif hasattr(planets, "keys"):  # one planet's parameters
        rows = [(None, planets)]
    else:
        rows = [(None, row) for row in planets]
    if not rows:
        raise _checks.ArgumentError("planets must hold at least one planet", "planets")
    out = [_planet(row, name if name is not None else chr(ord("b") + i) if i < 25 else str(i))
           for i, (name, row) in enumerate(rows)]
    names = [p.name for p in out]
    if len(set(names)) != len(names) or "star" in names:
        raise _checks.ArgumentError(f"planets need names of their own (not 'star'), got "
                                    f"{names}", "planets")
    return out


def star_of(star):
    """The star's law coefficients (c1, c2), from a mapping, a record or a DataFrame row."""
    names, get = _fields(star)
    unknown = [n for n in names if n not in _STAR_NAMES]
    if unknown:
        raise _checks.ArgumentError(f"star: unknown parameter(s) {', '.join(unknown)} (a star "
                                    f"has {', '.join(_STAR_NAMES)})", "star")
    missing = [n for n in _STAR_NAMES if n not in names]
    if missing:
        raise _checks.ArgumentError(f"star lacks {', '.join(missing)}", "star")
    return tuple(_scalar(f"star: {n}", get(n)) for n in _STAR_NAMES)


def system(t, star, planets, *, exp_time=0.0, supersample=1, max_err=1e-6, nthreads=None,
           grad=False, overlaps="warn"):
    """Light curve of a star and its planets: the star's light less every planet's occultation.

    Parameters
    ----------
    t : array_like of float, any shape
        Times of observation, days; a Dask array gives a Dask array of the same chunks, each
        block computed as the NumPy call on it (not with grad=True).
    star : mapping, structured-array record or DataFrame row
        The star: ``c1`` and ``c2``, the power-2 law's coefficient and exponent.
    planets : mapping of name to parameters, sequence of parameters, structured array or DataFrame
        The planets, each with ``t0`` (days), ``per`` (days), ``rprs`` (stellar radii), ``a``
        (stellar radii), ``inc`` (degrees) and optionally ``ecc`` (0), ``w`` (degrees, 90),
        ``transit_times`` (observed mid-transit times of consecutive transits, days, as in
        :func:`transit`) and ``omega_node`` (the longitude of the ascending node, degrees, 0:
        it sets where planets are relative to each other on the sky, so it matters only for
        the overlaps). The NASA Exoplanet Archive's column names are read too (``pl_tranmid``,
        ``pl_orbper``, ``pl_ratror``, ``pl_ratdor``, ``pl_orbincl``, ``pl_orbeccen``,
        ``pl_orblper``, ``pl_orblnode``), as are ``e`` and ``omega``. A field ``name`` (or
        ``pl_letter``) names a planet; otherwise it is the mapping's key, or b, c, d, … in
        order.
    exp_time, supersample, nthreads
        As in :func:`transit`, for every planet.
    max_err : float, optional
        Largest error of the system's relative flux: each of the n planets' occultations is
        computed to ``max_err / n``.
    grad : bool, optional
        Also return the partials: ``{"star": {"c1": …, "c2": …}, "planets": {name: {…}}}``,
        each planet's as :func:`transit` gives them (by its transit times too, where it has
        them), the star's the sums over the planets.
    overlaps : {"warn", "ignore"}, optional
        Whether to warn (:class:`OverlapWarning`) where two planets overlap on the stellar
        disk, which the model does not describe (see :func:`overlaps`). With a Dask array `t`
        the check runs on each block as it is computed, and warns there.

    Returns
    -------
    numpy.ndarray or float
        Relative flux, of the shape of `t`: ``1 - sum(1 - transit(t, planet))``.
    dict, with grad=True
        ``(flux, partials)``.

    Examples
    --------
    Two planets, the inner one transiting at t = 0 and the outer at t = 0.5:

    >>> from power2ld import system, transit
    >>> planets = {"b": dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0),
    ...            "c": dict(t0=0.5, per=7.5, rprs=0.05, a=14.0, inc=89.0)}
    >>> flux = system([0.0, 0.5, 1.5], dict(c1=0.7, c2=0.6), planets)
    >>> [round(float(f), 5) for f in flux]
    [0.98856, 0.99706, 1.0]
    """
    c1, c2 = star_of(star)
    bodies = planets_of(planets)
    if overlaps not in ("warn", "ignore"):
        raise _checks.ArgumentError(f"overlaps must be 'warn' or 'ignore', got {overlaps!r}",
                                    "overlaps")
    if _dask.is_dask_array(t):
        return _lazy(t, c1, c2, bodies, dict(exp_time=exp_time, supersample=supersample,
                                             max_err=max_err, nthreads=nthreads,
                                             overlaps=overlaps), grad)
    each = _checks.tolerance(max_err) / len(bodies)
    each = max(each, _core.MAX_ERR_SMALLEST)
    common = dict(exp_time=exp_time, supersample=supersample, max_err=each, nthreads=nthreads)
    flux, partials = None, {"star": {}, "planets": {}}
    for p in bodies:
        # A planet's own light (its flux ratio and phase curve) is part of transit's flux when
        # the model gives it; the sum below then holds it too.
        result = _curve.transit(t, p.t0, p.per, p.rprs, p.a, p.inc, c1, c2, p.ecc, p.w,
                                grad=grad, transit_times=p.transit_times, **common)
        f, by = result if grad else (result, None)
        dimmed = np.subtract(f, 1.0)
        flux = dimmed if flux is None else flux + dimmed
        if grad:
            partials["planets"][p.name] = by
            for name in _STAR_NAMES:
                star_part = partials["star"]
                star_part[name] = by[name] if name not in star_part else star_part[name] + by[name]
    flux = 1.0 + flux
    if np.ndim(flux) == 0:
        flux = float(flux)
    if overlaps == "warn" and len(bodies) > 1:
        found = _overlaps(t, bodies)
        if found:
            spans = "; ".join(f"{o.planets[0]} and {o.planets[1]} from t = {o.start!r} to "
                              f"{o.end!r} ({o.count} times)" for o in found)
            warnings.warn(OverlapWarning(
                f"planets overlap on the stellar disk, which is not modelled (the flux there "
                f"is too low by the light both cover): {spans}", found), stacklevel=2)
    return (flux, partials) if grad else flux


def _lazy(t, c1, c2, bodies, options, grad):
    """system over a Dask array of times: block by block, each block the NumPy call on it (so
    the same bits, whatever the chunks); every argument checked now, on no times."""
    if grad:
        raise _checks.ArgumentError("grad=True needs a NumPy array t", "grad")
    star = dict(c1=c1, c2=c2)
    planets = {p.name: {k: v for k, v in p._asdict().items() if k != "name"} for p in bodies}
    system(np.empty(0), star, planets, **options)
    return _dask.lazy(system, t, star=star, planets=planets, **options)


def overlaps(t, planets):
    """Where two planets overlap each other on the stellar disk.

    The model subtracts each planet's occultation on its own; where two planets' disks cover a
    common part of the star (both in front of it), that part is subtracted twice. This finds
    those times among `t`, exactly for the disks: where the three disks (the star and the two
    planets) have a common point.

    Parameters
    ----------
    t : array_like of float
        Times of observation, days.
    planets
        As in :func:`system`.

    Returns
    -------
    list of Overlap
        One per pair of planets and run of consecutive times (in order of time) at which they
        overlap on the disk: the pair's names, the first and last such time and the count.

    Examples
    --------
    Two planets in one line of sight at t = 0:

    >>> from power2ld import overlaps
    >>> found = overlaps([-0.3, 0.0, 0.3], [dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=90.0),
    ...                                     dict(t0=0.0, per=5.0, rprs=0.1, a=11.0, inc=90.0)])
    >>> [(o.planets, o.start, o.end, o.count) for o in found]
    [(('b', 'c'), 0.0, 0.0, 1)]
    """
    return _overlaps(t, planets_of(planets))


def _overlaps(t, bodies):
    times = np.asarray(_checks.real_array("t", t), dtype=np.float64).ravel()
    order = np.argsort(times, kind="stable")
    times = times[order]
    where = [_sky(times, p) for p in bodies]
    found = []
    for i in range(len(bodies)):
        for j in range(i + 1, len(bodies)):
            both = _common_point(where[i], bodies[i].rprs, where[j], bodies[j].rprs)
            found.extend(Overlap((bodies[i].name, bodies[j].name), float(times[a]),
                                 float(times[b - 1]), int(b - a)) for a, b in _runs(both))
    return found


def _runs(mask):
    """(begin, end) of each run of True."""
    edges = np.flatnonzero(np.diff(np.concatenate(([0], mask.astype(np.int8), [0]))))
    return list(zip(edges[::2], edges[1::2]))


def _sky(times, p):
    """The planet's sky offsets (X, Y) from the star's centre, stellar radii, turned by its
    node, and whether it is in front; each time on its epoch's orbit."""
    elements = _orbit.orbit_elements(p.t0, p.per, p.a, p.inc, p.ecc, p.w)
    t0 = elements[0]
    if p.transit_times is not None:
        t0 = p.transit_times[_epochs.epochs(times, p.transit_times)]
    X, Y, Z = _position(times, t0, *elements[1:])
    node = math.radians(p.omega_node)
    c, s = math.cos(node), math.sin(node)
    return c * X - s * Y, s * X + c * Y, Z > 0.0


def _position(t, t0, per, a, inc, ecc, w):
    """X, Y, Z as _orbit.sky_position defines them; t0 may be an array (one per time)."""
    f0 = 0.5 * math.pi - w
    E0 = 2.0 * math.atan2(math.sqrt(1.0 - ecc) * math.sin(0.5 * f0),
                          math.sqrt(1.0 + ecc) * math.cos(0.5 * f0))
    M0 = E0 - ecc * math.sin(E0)
    phase = np.remainder((t - t0) / per, 1.0)
    M = np.remainder(M0 + 2.0 * math.pi * phase + math.pi, 2.0 * math.pi) - math.pi
    if ecc == 0.0:
        r, angle = a, w + M
    else:
        E = _orbit.eccentric_anomaly(M, ecc)
        r = a * (1.0 - ecc * np.cos(E))
        angle = w + 2.0 * np.arctan2(math.sqrt(1.0 + ecc) * np.sin(0.5 * E),
                                     math.sqrt(1.0 - ecc) * np.cos(0.5 * E))
    sin_angle = np.sin(angle)
    return -r * np.cos(angle), -r * sin_angle * math.cos(inc), r * sin_angle * math.sin(inc)


def _common_point(one, r1, two, r2):
    """Whether the unit disk and the disks of radii r1, r2 about the two positions have a
    common point, both bodies in front. The point of the two planets' common lens nearest the
    star's centre is the centre itself, the point of one circle nearest it (if inside the
    other disk) or a crossing of the two circles: the lens meets the star where one of these,
    inside the lens, is within the unit disk."""
    x1, y1, front1 = one
    x2, y2, front2 = two
    dx, dy = x2 - x1, y2 - y1
    d = np.hypot(dx, dy)
    slack = 1e-12
    meet = front1 & front2 & (d < r1 + r2)

    def in_lens(x, y):
        return ((np.hypot(x - x1, y - y1) <= r1 * (1 + slack) + slack)
                & (np.hypot(x - x2, y - y2) <= r2 * (1 + slack) + slack))

    found = in_lens(0.0, 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        for x, y, r in ((x1, y1, r1), (x2, y2, r2)):
            rho = np.hypot(x, y)
            nx = np.where(rho > 0, x - r * x / rho, x)
            ny = np.where(rho > 0, y - r * y / rho, y)
            found |= in_lens(nx, ny) & (np.hypot(nx, ny) < 1.0)
        # the circles' crossings
        along = (d * d + r1 * r1 - r2 * r2) / (2.0 * d)
        half = np.sqrt(np.maximum(r1 * r1 - along * along, 0.0))
        ux, uy = dx / d, dy / d
        for sign in (1.0, -1.0):
            x = x1 + along * ux - sign * half * uy
            y = y1 + along * uy + sign * half * ux
            found |= np.isfinite(x) & (np.hypot(x, y) < 1.0) & in_lens(x, y)
    return meet & found
