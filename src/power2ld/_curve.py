"""light_curve: the engine behind a NumPy-friendly call."""

from __future__ import annotations

from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

import _power2_ld

from . import (
    _balance,
    _channel_light,
    _channels,
    _checks,
    _core,
    _dask,
    _epoch_shift,
    _epoch_shift_exposure,
    _epochs,
    _exposure,
    _grad_call,
    _orbit,
    _parameters,
    _planet_light,
    _sampler_call,
    _shape,
    _threads,
)
from ._parametrisations import resolve as _parametrisation


@overload
def light_curve(  # type: ignore[overload-overlap, unused-ignore]
    d: float, rprs: float, c1: float, c2: float, *, max_err: float = ...,
    fac: float | None = ..., nthreads: int | None = ..., grad: Literal[False] = ...,
) -> float: ...


@overload
def light_curve(
    d: npt.ArrayLike, rprs: float, c1: float, c2: float, *, max_err: float = ...,
    fac: float | None = ..., nthreads: int | None = ..., grad: Literal[False] = ...,
) -> npt.NDArray[np.float64]: ...


@overload
def light_curve(
    d: npt.ArrayLike, rprs: float, c1: float, c2: float, *, max_err: float = ...,
    fac: float | None = ..., nthreads: int | None = ..., grad: Literal[True],
) -> tuple[Any, dict[str, Any]]: ...


def light_curve(
    d: npt.ArrayLike,
    rprs: float,
    c1: float,
    c2: float,
    *,
    max_err: float = 1e-6,
    fac: float | None = None,
    nthreads: int | None = None,
    grad: bool = False,
) -> Any:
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
        Largest absolute error in relative flux to allow (1e-12 or more), when `fac` is not
        given.
    fac : float, optional
        Use the ring engine with this ring-width factor (rings of width ``fac * acos(x)``),
        at least ``2**-28``. The result is then bit-identical to ``_power2_ld._power2_ld``
        with it; `max_err` plays no part.
    nthreads : int, optional
        Threads to compute with: None (the default) what the process is allowed (the OpenMP
        setting, which ``OMP_NUM_THREADS`` and threadpoolctl set, within the CPUs it may run
        on); -1 every CPU it may run on; a positive count as given, capped at 4 per usable
        CPU. The numbers never depend on it.
    grad : bool, optional
        Also return the partial derivatives of the flux by d, rprs, c1 and c2 (default path
        only), derivatives of the true light curve to within 10 × `max_err` per unit of the
        parameter (per stellar radius for d and rprs).

    Returns
    -------
    float or numpy.ndarray
        Relative flux (1.0 is the unocculted star), of the shape of `d`: a float for a
        scalar `d`. Exactly 1.0 where the occulter misses the disk.
    dict, with grad=True
        ``(flux, partials)``: partials maps "d", "rprs", "c1", "c2" to arrays (floats) of the
        flux's shape.

    Raises
    ------
    ValueError
        For negative separations, a negative or non-finite `rprs`, non-finite `c1` or `c2`,
        coefficients that give the disk no positive total brightness, ``max_err < 1e-12``,
        a `fac` outside its bounds, or an `nthreads` below 1 other than -1.
    TypeError
        For separations that are not real numbers, or an `nthreads` that is not an integer.

    Notes
    -----
    Without `fac` the flux is a line integral round the edge of the covered region (Green's
    theorem with the law's radial primitive), by Gauss-Legendre panels graded towards the
    limb; a call with many points instead builds a piecewise Chebyshev interpolant of the
    flux in `d` from that kernel (graded towards the contacts, the panels next to them in the
    square root of the distance, its error checked against the kernel) and evaluates it at
    every point. Both hold `max_err` everywhere; which one a call uses depends only on the
    parameters, `max_err` and the number of points of the call. The work runs with the
    interpreter lock released, shared dynamically over the threads, and stops with
    KeyboardInterrupt on Ctrl-C.

    Examples
    --------
    >>> from power2ld import light_curve
    >>> flux = light_curve([0.0, 0.5, 1.05, 2.0], 0.1, 0.7, 0.6, fac=0.01)
    >>> [round(float(f), 6) for f in flux]
    [0.988086, 0.988783, 0.998759, 1.0]
    >>> light_curve(2.0, 0.1, 0.7, 0.6)
    1.0
    """
    if grad is True and fac is None:  # the sampler's call (None if a check would refuse)
        result = _grad_call.light_curve(d, rprs, c1, c2, max_err, nthreads)
        if result is not None:
            return result
    rprs, c1, c2 = _checks.law(rprs, c1, c2)
    threads = _threads.resolve(nthreads)
    if grad:
        if fac is not None or _dask.is_dask_array(d):
            raise _checks.ArgumentError("grad=True needs the default path: no fac, a NumPy "
                                        "array d", "grad")
        tolerance = _checks.tolerance(max_err)
        try:
            return _shape.with_partials(
                d, "d", _parameters.LIGHT_CURVE_PARTIALS,
                lambda flat: _core.light_curve_grad(flat, rprs, c1, c2, tolerance, threads,
                                                    _core.AUTOMATIC))
        except ValueError as error:  # the compiled path's one: negative separations
            raise _checks.ArgumentError(str(error), "d") from None
    if _dask.is_dask_array(d):  # checked now, computed block by block later
        if fac is None:
            _checks.tolerance(max_err)
        else:
            _checks.fac(fac)
        return _dask.lazy(light_curve, d, rprs=rprs, c1=c1, c2=c2, max_err=max_err, fac=fac,
                          nthreads=nthreads)
    if fac is None:
        tolerance = _checks.tolerance(max_err)
        try:
            return _shape.per_point(d, "d", lambda flat: _core.light_curve(
                flat, rprs, c1, c2, tolerance, threads, _core.AUTOMATIC))
        except ValueError as error:  # the compiled path's one: negative separations
            raise _checks.ArgumentError(str(error), "d") from None
    fac = _checks.fac(fac)
    _checks.max_err(max_err)
    if c1 == 0.0:
        c2 = 0.0  # a uniform disk, the same bits for any c2, and a finite total at c2 = -2
    # the compiled path checks the separations' signs itself; the ring path here
    return _shape.per_point(d, "d", lambda flat: _rings(_checks.separations(flat), rprs, c1, c2,
                                                        fac, _threads.count(nthreads)))


def _rings(flat, rprs, c1, c2, fac, threads):
    """The ring engine on the points it integrates, dealt out so that each thread's static
    share holds the same number of rings; the OpenMP setting is left as it was."""
    flux = np.ones(flat.shape)
    touching = _balance.integrated_points(flat, rprs)
    if touching.size:
        cost = _balance.ring_counts(flat[touching], rprs, fac)
        chosen = touching[_balance.balanced_order(cost, threads)]
        with _threads.runtime_setting_kept():
            flux[chosen] = _power2_ld._power2_ld(flat[chosen], rprs, c1, c2, fac, threads)
    return flux

@overload
def transit(  # type: ignore[overload-overlap, unused-ignore]
    t: float, t0: float, per: float, rprs: float, a: float | None = ...,
    inc: float | None = ..., c1: float | None = ..., c2: float | None = ...,
    ecc: float = ..., w: float = ..., *, exp_time: float = ...,
    supersample: int | Literal["integrate"] = ..., max_err: float = ...,
    nthreads: int | None = ..., grad: Literal[False] = ...,
    transit_times: npt.ArrayLike | None = ...,
    h1: float | None = ..., h2: float | None = ..., q1: float | None = ...,
    q2: float | None = ..., density: float | None = ..., b: float | None = ...,
    secosw: float | None = ..., sesinw: float | None = ...,
    fp: float = ..., phase_function: str = ..., fp_night: float = ...,
    hotspot_offset: float = ..., a_ellip: float = ..., a_beam: float = ...,
    rstar: float | None = ...,
) -> float: ...


@overload
def transit(
    t: npt.ArrayLike, t0: float, per: float, rprs: float, a: float | None = ...,
    inc: float | None = ..., c1: float | None = ..., c2: float | None = ...,
    ecc: float = ..., w: float = ..., *, exp_time: float = ...,
    supersample: int | Literal["integrate"] = ..., max_err: float = ...,
    nthreads: int | None = ..., grad: Literal[False] = ...,
    transit_times: npt.ArrayLike | None = ...,
    h1: float | None = ..., h2: float | None = ..., q1: float | None = ...,
    q2: float | None = ..., density: float | None = ..., b: float | None = ...,
    secosw: float | None = ..., sesinw: float | None = ...,
    fp: float = ..., phase_function: str = ..., fp_night: float = ...,
    hotspot_offset: float = ..., a_ellip: float = ..., a_beam: float = ...,
    rstar: float | None = ...,
) -> npt.NDArray[np.float64]: ...


@overload
def transit(
    t: npt.ArrayLike, t0: float, per: float, rprs: float, a: float | None = ...,
    inc: float | None = ..., c1: float | None = ..., c2: float | None = ...,
    ecc: float = ..., w: float = ..., *, exp_time: float = ...,
    supersample: int | Literal["integrate"] = ..., max_err: float = ...,
    nthreads: int | None = ..., grad: Literal[True],
    transit_times: npt.ArrayLike | None = ...,
    h1: float | None = ..., h2: float | None = ..., q1: float | None = ...,
    q2: float | None = ..., density: float | None = ..., b: float | None = ...,
    secosw: float | None = ..., sesinw: float | None = ...,
    fp: float = ..., phase_function: str = ..., fp_night: float = ...,
    hotspot_offset: float = ..., a_ellip: float = ..., a_beam: float = ...,
    rstar: float | None = ...,
) -> tuple[Any, dict[str, Any]]: ...


@overload
def transit(  # channels: rprs, c1, c2 vectors of one value a channel
    t: npt.ArrayLike, t0: float, per: float, rprs: npt.ArrayLike, a: float, inc: float,
    c1: npt.ArrayLike, c2: npt.ArrayLike, ecc: float = ..., w: float = ..., *,
    exp_time: float = ..., supersample: int | Literal["integrate"] = ...,
    max_err: float = ..., nthreads: int | None = ..., grad: bool = ...,
) -> Any: ...


def transit(
    t: npt.ArrayLike,
    t0: float,
    per: float,
    rprs: float,
    a: float | None = None,
    inc: float | None = None,
    c1: float | None = None,
    c2: float | None = None,
    ecc: float = 0.0,
    w: float = 90.0,
    *,
    exp_time: float = 0.0,
    supersample: int | Literal["integrate"] = 1,
    max_err: float = 1e-6,
    nthreads: int | None = None,
    grad: bool = False,
    transit_times: npt.ArrayLike | None = None,
    h1: float | None = None,
    h2: float | None = None,
    q1: float | None = None,
    q2: float | None = None,
    density: float | None = None,
    b: float | None = None,
    secosw: float | None = None,
    sesinw: float | None = None,
    fp: float = 0.0,
    phase_function: str = "lambert",
    fp_night: float = 0.0,
    hotspot_offset: float = 0.0,
    a_ellip: float = 0.0,
    a_beam: float = 0.0,
    rstar: float | None = None,
) -> Any:
    """Transit light curve at times of observation: the orbit, then :func:`light_curve`.

    Parameters
    ----------
    t : float or array_like of float, any shape
        Times of observation, days.
    t0, per, a, inc, ecc, w
        The orbit, as in :func:`separation`: mid-transit time (days), period (days),
        semi-major axis (stellar radii), inclination (degrees), eccentricity and argument of
        periastron (degrees).
    rprs : float or array_like of shape (channels,)
        Radius of the body, in stellar radii (>= 0).
    c1, c2 : float or array_like of shape (channels,)
        Coefficient and exponent of the power-2 law. Any of `rprs`, `c1`, `c2` given as a
        vector makes a spectroscopic call: one channel a value (scalars broadcast against
        the vectors), every channel on the one orbit, computed once.
    exp_time : float, optional
        Length of each exposure, days. With ``supersample = k > 1`` the flux is the mean of
        the fluxes at the k times ``t + exp_time * ((j + 1/2) / k - 1/2)``, j = 0 … k - 1;
        with ``supersample = "integrate"`` the mean of the flux over
        ``[t - exp_time/2, t + exp_time/2]``.
    supersample : int or "integrate", optional
        Sub-exposures per exposure (>= 1); 1, or ``exp_time = 0``, is instantaneous.
        ``"integrate"``: the exposure's mean integrated to `max_err` (split at the contacts,
        adaptive Gauss-Kronrod; see the guide's page on exposures).
    max_err : float, optional
        Largest error in relative flux to allow (of the averaged flux, when supersampled; of
        the exposure's true mean with ``"integrate"``).
    nthreads : int, optional
        Threads to compute with, as in :func:`light_curve`.
    grad : bool, optional
        Also return the partial derivatives by t0, per, rprs, a, inc, ecc, w, c1 and c2 (per
        day, per stellar radius, per degree for inc and w), by the chain rule through the
        orbit and Kepler's equation; with supersampling, the mean of the sub-exposures'
        (with ``"integrate"``, the exposure's mean of the partials).
        With `transit_times`, also "transit_times": the partials by each transit time.
        With the planet's light or the light-travel time, by fp, fp_night, hotspot_offset
        (per degree), a_ellip, a_beam and rstar (per solar radius) too.
    transit_times : array_like of float, optional
        Observed mid-transit times (days) of consecutive transits, in order, for transit-timing
        variations: each time of observation belongs to the epoch of the transit time nearest
        it (the boundaries are half-way between consecutive transit times; the first epoch
        takes every time before, the last every time after), and the orbit of that epoch is
        the one given, shifted in time so that its mid-transit is that transit time. The flux
        then no longer depends on `t0` (its partial is 0), and `per` sets the orbit's speed
        only. Each transit time is 0.5 to 1.5 periods after the one before (give an
        unobserved transit its predicted time ``t0 + n * per``). For offsets ``dt`` from the
        linear ephemeris: ``transit_times = t0 + per * np.arange(len(dt)) + dt``.

        With `rstar` (a dark planet) the transit times are observed mid-transit times, as
        `t0` is: each time of observation is moved by its epoch's offset
        ``dn = transit_times[n] - (t0 + n * per)`` and the delayed model taken at
        ``t - dn``. With the planet's light (`fp`, `fp_night`, `a_ellip` or `a_beam` not 0)
        the offset is a continuous function of time instead, so that the phase curve does
        not jump between epochs: ``dn`` across transit n's window, the mean
        ``(dn + dn+1) / 2`` across the window of the eclipse between transits n and n + 1
        (at the orbit's own eclipse time, off half phase when eccentric), and linear in
        between; each transit is then exactly the linear ephemeris' transit shifted by
        ``dn``, each eclipse shifted by the mean. A window spans the orbital angles within
        ``asin((1 + rprs) / (a (1 - ecc)))`` of conjunction (every time the disks may touch),
        so this needs that to be below 1. Sub-exposures (``supersample = k``) each take
        the offset of their own instant; with ``supersample="integrate"`` the exposure's
        mean is integrated to `max_err` through the offset: cut where the offset changes form
        (at the epochs' boundaries for a dark planet, at the windows' edges with the light),
        each piece the linear ephemeris' mean over that piece moved by its offset.
    h1, h2 or q1, q2 : float, optional
        The law in place of `c1`, `c2`: ``h1 = 1 - c1 (1 - 2**-c2)``, ``h2 = c1 2**-c2``, or
        the unit square (q1, q2) of the physically valid laws (see
        :func:`~power2ld.c1c2_from_q1q2`).
    density : float or quantity, optional
        Stellar density in place of `a` (g cm^-3, or an astropy quantity in any density
        unit), by Kepler's third law with `per` (:func:`~power2ld.a_from_density`).
    b : float, optional
        Impact parameter in place of `inc`, stellar radii (:func:`~power2ld.inc_from_b`).
    secosw, sesinw : float, optional
        ``sqrt(ecc) cos(w)`` and ``sqrt(ecc) sin(w)`` in place of `ecc` and `w`.

        Each form is given whole and once (a second form of the same thing raises
        ValueError naming both). With grad=True the partials are by the parameters given,
        keyed by their names, in the order of the native ones (by `per` at fixed density
        when `density` is given).
    fp : float, optional
        The planet-to-star flux ratio at full phase (>= 0; 0, the default: a dark body). The
        planet is a uniform disk of radius `rprs`; behind the star, the star hides the part
        of it the two disks share (the exact two-circle overlap area): the secondary eclipse.
    phase_function : {"lambert", "cosine"}, optional
        How the planet's flux varies with the phase angle α (star-planet-observer, from the
        orbit: ``cos α = -sin(w + f) sin(inc)``, 0 at superior conjunction). "lambert" (the
        default): a Lambert sphere, ``fp * (sin α + (π - α) cos α) / π``. "cosine":
        ``fp_night + (fp - fp_night) * (1 + cos α') / 2``, α' the phase angle of the orbit
        turned by `hotspot_offset`, so that `fp` is the peak.
    fp_night : float, optional
        With "cosine": the planet-to-star flux ratio of the night side (>= 0), the minimum.
    hotspot_offset : float, optional
        With "cosine": the hot spot's offset eastward of the substellar point, degrees; > 0
        moves the peak that much orbital angle before superior conjunction.
    a_ellip, a_beam : float, optional
        Amplitudes of the star's ellipsoidal variation and Doppler beaming, in relative flux:
        the star's light is multiplied by ``1 + E + B``, ``E = -a_ellip (a/r)**3 cos 2θ``
        (θ = w + f - 90° the orbital angle from mid-transit, r the star-planet distance) and
        ``B = -a_beam (cos(w + f) + ecc cos w)`` (the star's radial velocity over its
        semi-amplitude, positive toward the observer). On a circular orbit, at phase φ from
        mid-transit, ``E = -a_ellip cos 4πφ`` and ``B = a_beam sin 2πφ``.
    rstar : float, optional
        The star's radius, solar radii (> 0). Given, the times `t` are observed times: the
        planet is where it was when the light left it, ``t = t_emit + (Z0 - Z) rstar R_sun / c``
        (Z the planet's line-of-sight coordinate towards the observer, Z0 its value at
        mid-transit), solved to 1e-12 days by fixed-point steps; `t0` stays the observed time
        of mid-transit, and a circular orbit's eclipse comes ``2 a sin(inc) rstar R_sun / c``
        after half a period. None (the default): no light-travel time.

    Returns
    -------
    float or numpy.ndarray
        Relative flux, of the shape of `t` (a float for a scalar `t`): exactly 1.0 wherever
        the disk of the body misses the star or the body is behind it (the body is dark, so
        there is no secondary eclipse); NaN at a NaN time. With the planet's light, the
        system's flux relative to the star alone out of transit,
        ``F_transit * (1 + E + B) + P(α) * v``, v the fraction of the planet's disk not hidden
        by the star.
    dict, with grad=True
        ``(flux, partials)``: partials maps each element's name to arrays of the flux's shape;
        with `transit_times`, "transit_times" maps to an array of shape
        ``(len(transit_times),) + t.shape``, row k the partial by ``transit_times[k]`` (zero
        outside epoch k; an integrated exposure that reaches into epoch k has its share).

    With channels the flux has shape ``(channels,) + t.shape`` (row ``i`` is, bit for bit,
    the call with channel ``i``'s scalars), and so does every partial: the orbit's of row
    ``i`` are channel ``i``'s (its ∂F/∂d through the shared orbit), rprs, c1 and c2 its own
    (the partial by another channel's value is 0). `fp` may be such a vector too (each
    channel's eclipse depth; the planet light's other keywords are shared). With
    `transit_times`, "transit_times" has shape ``(channels, len(transit_times)) + t.shape``.
    With ``supersample="integrate"`` each channel is computed as that call (its exposures
    split at its own contacts, which its radius moves), the orbit not shared.

    Raises
    ------
    ValueError
        For arguments :func:`separation` or :func:`light_curve` refuses, a negative or
        non-finite `exp_time`, a `supersample` that is neither an integer >= 1 nor
        ``"integrate"``, or `transit_times` that are not finite times of consecutive transits
        in order; a form of the parameters given twice or in part, or outside its domain,
        naming it.
    TypeError
        For a parameter given in no form (neither `a` nor `density`, say).

    Examples
    --------
    A hot Jupiter on a three-day orbit, at mid-transit and half a day later:

    >>> from power2ld import transit
    >>> flux = transit([0.0, 0.5], 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)
    >>> [round(float(f), 5) for f in flux]
    [0.98856, 1.0]

    Three wavelength channels on that orbit, each its own radius:

    >>> transit([0.0, 0.5], 0.0, 3.0, [0.1, 0.11, 0.12], 8.0, 87.0, 0.7, 0.6).round(5)
    array([[0.98856, 1.     ],
           [0.98616, 1.     ],
           [0.98354, 1.     ]])

    The second transit observed 10 minutes late: at its predicted time the flux is that of
    10 minutes before the first's mid-transit:

    >>> late = [0.0, 3.0 + 10.0 / 1440.0]
    >>> flux = transit([3.0, -10.0 / 1440.0], 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6,
    ...                transit_times=late)
    >>> bool(abs(flux[0] - flux[1]) < 1e-9)
    True

    The same orbit and law in the parameters samplers use:

    >>> flux = transit([0.0, 0.5], 0.0, 3.0, 0.1, density=1.0761, b=0.4187, q1=0.2896,
    ...                q2=0.5574)
    >>> [round(float(f), 5) for f in flux]
    [0.98856, 1.0]

    The same planet with its own light, at mid-transit, quadrature and mid-eclipse:

    >>> flux = transit([0.0, 0.75, 1.5], 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, fp=1e-3)
    >>> [round(float(f), 6) for f in flux]
    [0.988559, 1.000318, 1.0]

    With transit times too: the second transit, 10 minutes late, is the first one moved:

    >>> flux = transit([3.0 + 10.0 / 1440.0, 0.0], 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6,
    ...                fp=1e-3, transit_times=late)
    >>> bool(abs(flux[0] - flux[1]) < 1e-9)
    True
    """
    if (grad is False and h1 is h2 is q1 is q2 is density is b is secosw is sesinw
            is rstar is None and type(fp) is type(fp_night)
            is type(hotspot_offset) is type(a_ellip) is type(a_beam) is float
            and fp == fp_night == hotspot_offset == a_ellip == a_beam == 0.0
            and type(phase_function) is str and phase_function == "lambert"):
        # the sampler's call: plain numbers, no effects but transit times (None if a check
        # would refuse one)
        flux = _sampler_call.flux(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time,
                                  supersample, max_err, nthreads, transit_times=transit_times)
        if flux is not None:
            return flux
    if (grad is True and h1 is h2 is q1 is q2 is density is b is secosw is sesinw is rstar
            is transit_times is None and type(fp) is type(fp_night) is type(hotspot_offset)
            is type(a_ellip) is type(a_beam) is float
            and fp == fp_night == hotspot_offset == a_ellip == a_beam == 0.0
            and type(phase_function) is str and phase_function == "lambert"):
        # the gradient sampler's call (None if a check would refuse)
        result = _grad_call.transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time,
                                    supersample, max_err, nthreads)
        if result is not None:
            return result
    return _transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, supersample, max_err,
                    nthreads, grad, transit_times, h1, h2, q1, q2, density, b, secosw, sesinw,
                    fp, phase_function, fp_night, hotspot_offset, a_ellip, a_beam, rstar)


def _transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, supersample, max_err,
             nthreads, grad, transit_times, h1, h2, q1, q2, density, b, secosw, sesinw, fp,
             phase_function, fp_night, hotspot_offset, a_ellip, a_beam, rstar):
    """transit beyond the samplers' calls, the arguments checked here. A function of its own:
    its closures make cells of the arguments, which would slow the samplers' calls."""
    # the sampling parametrisations (h1, h2, ..., b): to the native arguments, and back for
    # the partials
    a, inc, c1, c2, ecc, w, chain = _parametrisation(
        per, a, inc, c1, c2, ecc, w, dict(h1=h1, h2=h2, q1=q1, q2=q2, density=density, b=b,
                                          secosw=secosw, sesinw=sesinw))
    elements = _orbit.orbit_elements(t0, per, a, inc, ecc, w)
    if _channels.wanted(rprs, c1, c2, fp):  # channels on one orbit
        if _exposure.supersample(supersample) == _exposure.INTEGRATE:
            # each channel's exposures split at its own contacts: the single call a channel
            light = dict(fp=fp, phase_function=phase_function, fp_night=fp_night,
                         hotspot_offset=hotspot_offset, a_ellip=a_ellip, a_beam=a_beam,
                         rstar=rstar)
            dark = transit_times is None and not _channel_light.rstar_or_light(light)
            return _channels.each_channel(
                lambda r, k1, k2, f: transit(
                    t, t0, per, r, a, inc, k1, k2, ecc, w, exp_time=exp_time,
                    supersample=supersample, max_err=max_err, nthreads=nthreads, grad=grad,
                    transit_times=transit_times, **dict(light, fp=f)),
                rprs, c1, c2, fp, grad, t, _dask.is_dask_array(t),
                (elements, exp_time, max_err, nthreads) if dark else None)
        _checks.warn_if_coarse("t", t)
        return _channel_light.transit(
            t, elements, rprs, c1, c2, _checks.exp_time(exp_time),
            _checks.supersample(supersample), _checks.tolerance(max_err),
            _threads.resolve(nthreads), grad, _dask.is_dask_array(t), transit_times,
            dict(fp=fp, phase_function=phase_function, fp_night=fp_night,
                 hotspot_offset=hotspot_offset, a_ellip=a_ellip, a_beam=a_beam, rstar=rstar))
    light = _planet_light.settings(fp, phase_function, fp_night, hotspot_offset, a_ellip,
                                   a_beam, rstar)
    rprs, c1, c2 = _checks.law(rprs, c1, c2)
    _checks.warn_if_coarse("t", t)
    exp_time = _checks.exp_time(exp_time)
    supersample = _exposure.supersample(supersample)
    sampling = _exposure.engine_value(supersample)
    tolerance = _checks.tolerance(max_err)
    threads = _threads.resolve(nthreads)
    times = None if transit_times is None else _epochs.checked(transit_times, elements[1])
    extra = () if times is None else (times,)  # by position: the quicker parser
    if light is not None:  # the planet's light or the light-travel time: the system model
        if _dask.is_dask_array(t) and not grad:
            return _dask.lazy(transit, t, t0=t0, per=per, rprs=rprs, a=a, inc=inc, c1=c1, c2=c2,
                              ecc=ecc, w=w, exp_time=exp_time, supersample=supersample,
                              max_err=max_err, nthreads=nthreads, fp=fp,
                              phase_function=phase_function, fp_night=fp_night,
                              hotspot_offset=hotspot_offset, a_ellip=a_ellip, a_beam=a_beam,
                              rstar=rstar, transit_times=times)
        if times is not None and supersample == _exposure.INTEGRATE and exp_time > 0.0:
            result = _epoch_shift_exposure.transit(t, elements, rprs, c1, c2, exp_time,
                                                   tolerance, threads, light, grad, times)
        elif times is not None:  # each time moved by its shift onto the linear ephemeris
            result = _epoch_shift.transit(t, elements, rprs, c1, c2, exp_time, supersample,
                                          tolerance, threads, light, grad, times)
        else:
            result = _planet_light.system(t, elements, rprs, c1, c2, exp_time, sampling,
                                          tolerance, threads, light, grad)
        return result if chain is None or not grad else (result[0], chain(result[1]))
    if grad:
        if _dask.is_dask_array(t):
            raise _checks.ArgumentError("grad=True needs a NumPy array t", "grad")
        t0_, per_, a_, inc_, ecc_, w_ = elements
        if chain is not None:
            flux, partials = transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w,
                                     exp_time=exp_time, supersample=supersample,
                                     max_err=max_err, nthreads=nthreads, grad=True,
                                     transit_times=transit_times)
            return flux, chain(partials)
        def partials_at(t, exp_time):
            result = _shape.with_partials(
                t, "t", _parameters.TRANSIT_PARTIALS,
                lambda flat: _core.transit_grad(flat, t0_, per_, rprs, a_, inc_, c1, c2, ecc_,
                                                w_, exp_time, sampling, tolerance, threads,
                                                _core.AUTOMATIC, *extra),
                scale=_parameters.PARTIAL_SCALE)
            return result if times is None else _epochs.by_transit_time(t, result, times)
        result = partials_at(t, exp_time)
        if times is None or supersample != _exposure.INTEGRATE:
            return result
        return _exposure.by_epoch_across_boundaries(t, result, times, exp_time, partials_at)
    if _dask.is_dask_array(t):
        return _dask.lazy(transit, t, t0=t0, per=per, rprs=rprs, a=a, inc=inc, c1=c1, c2=c2,
                          ecc=ecc, w=w, exp_time=exp_time, supersample=supersample,
                          max_err=max_err, nthreads=nthreads, transit_times=times)
    t0, per, a, inc, ecc, w = elements
    return _shape.per_point(t, "t", lambda flat: _core.transit(
        flat, t0, per, rprs, a, inc, c1, c2, ecc, w, exp_time, sampling, tolerance, threads,
        _core.AUTOMATIC, *extra))
