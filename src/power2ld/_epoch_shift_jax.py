"""power2ld.jax's transit with per-epoch transit times and the planet's light or the
light-travel time: the shift of _epoch_shift in jax.numpy, so that JAX differentiates it, and
the system model's handler at the moved times.

The shift is the NumPy call's: constant per epoch for a dark planet (every amplitude of the
light 0), continuous (windows of the transits and eclipses, linear in between) otherwise. Both
are formed and one chosen by value, so that a traced amplitude takes the NumPy call's shift.
Transit times the NumPy call refuses give NaN.
"""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np

from . import _epoch_shift, _parameters, _planet_light

_SAFE_REACH = 0.5  # stands in for a reach >= 1 (no windows), whose result is NaN anyway


def _continuous(t, times, t0, per, rprs, a, inc, ecc, w, rstar):
    """(δ at t, whether the windows exist and keep apart)."""
    reach, _ = _epoch_shift.offsets(jnp, per, rprs, a, inc, ecc, w, rstar)
    apart = reach < 1.0
    # the offsets again where the windows exist, a harmless stand-in elsewhere: no NaN in
    # any derivative of a result that is NaN by value anyway
    safe_a = jnp.where(apart, a, _epoch_shift.WIDEN * (1.0 + rprs) / (_SAFE_REACH * (1.0 - ecc)))
    _, tau = _epoch_shift.offsets(jnp, per, rprs, safe_a, inc, ecc, w, rstar)
    count = times.shape[0]
    n = jnp.arange(count, dtype=jnp.float64)
    line = t0 + n * per
    delta = times - line
    transit_k = jnp.stack([line + tau[0] + delta, line + tau[1] + delta], axis=1)
    transit_d = jnp.stack([delta, delta], axis=1)
    if count > 1:
        mean = 0.5 * (delta[:-1] + delta[1:])
        eclipse_k = jnp.stack([line[:-1] + tau[2] + mean, line[:-1] + tau[3] + mean], axis=1)
        eclipse_d = jnp.stack([mean, mean], axis=1)
        K = jnp.concatenate([jnp.concatenate([transit_k[:-1], eclipse_k], axis=1).ravel(),
                             transit_k[-1]])
        D = jnp.concatenate([jnp.concatenate([transit_d[:-1], eclipse_d], axis=1).ravel(),
                             transit_d[-1]])
    else:
        K, D = transit_k[0], transit_d[0]
    apart = apart & jnp.all(K[1:] > K[:-1])
    return jnp.interp(t, K, D), apart


def _by_epoch(t, times, t0, per):
    """δ at t, each time at its epoch's (boundaries half-way between transit times)."""
    count = times.shape[0]
    if count > 1:
        epoch = jnp.searchsorted(0.5 * (times[1:] + times[:-1]), t, side="right")
    else:
        epoch = jnp.zeros(t.shape, dtype=jnp.int32)
    return times[epoch] - (t0 + epoch * per)


@jax.jit  # one compiled function, also for a call that is not jitted itself
def _moved(flat, times, t0, per, rprs, a, inc, ecc, w, rstar, amplitudes):
    """The times moved by their shifts (NaN where the NumPy call would refuse)."""
    smooth, apart = _continuous(flat, times, t0, per, rprs, a, inc * _parameters.DEGREE, ecc,
                                w * _parameters.DEGREE, rstar)
    stepwise = _by_epoch(flat, times, t0, per)
    lit = jnp.any(amplitudes != 0.0)
    gaps = times[1:] - times[:-1]
    valid = (jnp.all(jnp.isfinite(times)) & jnp.all(gaps > 0.5 * per) & jnp.all(gaps < 1.5 * per)
             & (apart | ~lit))
    return flat - jnp.where(lit, smooth, stepwise) + jnp.where(valid, 0.0, jnp.nan)


def transit(t, parameters, light, times, options, system, dtype):
    """The flux of power2ld.jax.transit: parameters the nine (degrees), light as jax.py's
    _light gives it, times (K,), options (exp_time, supersample (an integer), max_err),
    system(settings, flat times, *parameters) the system model's JAX function."""
    values, phase, delay = light
    t = jnp.asarray(t)
    if t.size == 0:
        return jnp.ones(t.shape, dtype)
    exp_time, supersample, max_err = options
    t0, per, rprs, a, inc, c1, c2, ecc, w = (jnp.asarray(p, jnp.float64) for p in parameters)
    light_values = tuple(jnp.asarray(v, jnp.float64) for v in values)
    by_name = dict(zip(_planet_light.PLANET_LIGHT_PARAMETERS, light_values))
    times = jnp.asarray(times, jnp.float64)
    flat = t.astype(jnp.float64).reshape(-1)
    k = supersample if exp_time > 0.0 and supersample > 1 else 1
    if k > 1:
        offset = np.array([exp_time * ((j + 0.5) / k - 0.5) for j in range(k)])
        flat = (flat[:, None] + offset[None, :]).reshape(-1)
    rstar = by_name["rstar"] if delay else jnp.float64(0.0)
    amplitudes = jnp.stack([by_name[name] for name in _epoch_shift.LIGHT_AMPLITUDES])
    moved = _moved(flat, times, t0, per, rprs, a, inc, ecc, w, rstar, amplitudes)
    flux = system(((0.0, 1, max_err), phase, delay), moved, t0, per, rprs, a, inc, c1, c2, ecc,
                  w, *light_values)
    if k > 1:
        shaped = flux.reshape(-1, k)
        total = shaped[:, 0]
        for j in range(1, k):
            total = total + shaped[:, j]
        flux = total / k
    return flux.reshape(t.shape).astype(dtype)
