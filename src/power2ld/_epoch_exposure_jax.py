"""power2ld.jax's transit with per-epoch transit times, integrated exposures and the planet's
light or the light-travel time: the NumPy call's own computation (_epoch_shift_exposure) run
from XLA as a host callback, its flux and partials, with a jax.custom_jvp.

An exposure is cut where the shift changes form, into a number of pieces that depends on the
values of the transit times and the orbit: no shape JAX could fix when tracing. The callback
therefore runs the NumPy code itself, so the values are its own, bit for bit, and the partials
those of grad=True (by the transit times a dense (K, n) block). Under jax.vmap each parameter
set is one NumPy call, in turn. Values the NumPy call refuses give NaN flux and partials.
"""

from __future__ import annotations

import functools
import math

import jax
import jax.numpy as jnp
import numpy as np

from . import (
    _checks,
    _curve,
    _epoch_shift_exposure,
    _epochs,
    _exposure,
    _orbit,
    _parameters,
    _planet_light,
    _threads,
)

_PARAMETERS = _parameters.TRANSIT_PARAMETERS
_LIGHT = _planet_light.PLANET_LIGHT_PARAMETERS
_PARTIALS = _planet_light.SYSTEM_PARTIALS  # t0's row among them is 0: the times stand for it


def _numpy(settings, grad, t, times, *values):
    """The NumPy computation on one parameter set: the flux (n,), and with grad the partials
    (len(_PARTIALS), n) and those by the transit times (K, n); NaN where the NumPy call
    refuses the values."""
    options, phase, delay = settings
    exp_time, _, tolerance = options
    t = np.asarray(t, dtype=np.float64)
    times = np.asarray(times, dtype=np.float64)
    given = dict(zip(_PARAMETERS + _LIGHT, (float(v) for v in values)))
    try:
        elements = _orbit.orbit_elements(*(given[name] for name in
                                           ("t0", "per", "a", "inc", "ecc", "w")))
        rprs, c1, c2 = _checks.law(given["rprs"], given["c1"], given["c2"])
        checked = _epochs.checked(times, elements[1])
        function = _planet_light.PHASE_FUNCTIONS[phase]
        light = _planet_light.settings(given["fp"], function, given["fp_night"],
                                       given["hotspot_offset"], given["a_ellip"],
                                       given["a_beam"], given["rstar"] if delay else None)
        threads = _threads.resolve(None)
        if light is None:
            # every amplitude 0 and no delay: the NumPy call's flux is the dark planet's, and
            # the partials by the light's parameters the system model's at those values
            result = _curve.transit(t, *(given[name] for name in _PARAMETERS),
                                    exp_time=exp_time, supersample=_exposure.INTEGRATE,
                                    max_err=tolerance, transit_times=checked, grad=grad)
            if grad:
                zero = dict(fp=0.0, fp_night=0.0, hotspot_offset=math.radians(
                    given["hotspot_offset"]), a_ellip=0.0, a_beam=0.0, rstar=0.0, phase=phase)
                _, lit = _epoch_shift_exposure.transit(t, elements, rprs, c1, c2, exp_time,
                                                       tolerance, threads, zero, True, checked)
                result[1].update((name, lit[name]) for name in _LIGHT)
        else:
            result = _epoch_shift_exposure.transit(t, elements, rprs, c1, c2, exp_time,
                                                   tolerance, threads, light, grad, checked)
    except ValueError:
        result = None
    if not grad:
        return np.full(t.shape, np.nan) if result is None else np.asarray(result, np.float64)
    if result is None:
        return (np.full(t.shape, np.nan), np.full((len(_PARTIALS),) + t.shape, np.nan),
                np.full((times.size,) + t.shape, np.nan))
    flux, partials = result
    rows = np.stack([np.asarray(partials[name], np.float64) for name in _PARTIALS])
    return flux, rows, np.asarray(partials["transit_times"], np.float64)


def _shapes(t, times, grad):
    n, count = t.shape[-1], times.shape[-1]
    flux = jax.ShapeDtypeStruct((n,), jnp.float64)
    if not grad:
        return flux
    return (flux, jax.ShapeDtypeStruct((len(_PARTIALS), n), jnp.float64),
            jax.ShapeDtypeStruct((count, n), jnp.float64))


@functools.partial(jax.custom_jvp, nondiff_argnums=(0,))
def _flux(settings, t, times, *values):
    return jax.pure_callback(functools.partial(_numpy, settings, False), _shapes(t, times, False),
                             t, times, *values, vmap_method="sequential")


@_flux.defjvp
def _flux_jvp(settings, primals, tangents):
    t, times, *values = primals
    flux, partials, by_times = jax.pure_callback(
        functools.partial(_numpy, settings, True), _shapes(t, times, True), t, times, *values,
        vmap_method="sequential")
    by = dict(zip(_PARAMETERS + _LIGHT, tangents[2:]))
    # grad=True's partials by the angles are per degree, as the tangents are
    along = jnp.stack([by[name] for name in _PARTIALS])
    # the flux is unchanged when t, t0 and every transit time move together, and its partial
    # by t0 is 0: by t, minus the sum of those by the times
    return flux, (along @ partials + tangents[1] @ by_times
                  - by_times.sum(axis=0) * tangents[0])


def transit(t, parameters, light, times, options, dtype):
    """The flux of power2ld.jax.transit: parameters the nine (degrees), light as jax.py's
    _light gives it, times (K,), options (exp_time > 0, supersample "integrate"'s number,
    max_err)."""
    values, phase, delay = light
    t = jnp.asarray(t)
    if t.size == 0:
        return jnp.ones(t.shape, dtype)
    everything = tuple(jnp.asarray(v, jnp.float64) for v in tuple(parameters) + tuple(values))
    flux = _flux((options, phase, delay), t.astype(jnp.float64).reshape(-1),
                 jnp.asarray(times, jnp.float64), *everything)
    return flux.reshape(t.shape).astype(dtype)
