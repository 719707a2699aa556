"""power2ld for JAX: light_curve and transit as JAX functions, so that jax.jit, jax.grad and
jax.vmap work and a NumPyro or BlackJAX model can use them (the optional extra
``power2ld[jax]``).

Each is a ``jax.pure_callback`` into the compiled path with a ``jax.custom_jvp`` built on its
partial derivatives: the values are those of the NumPy functions, bit for bit, and the
derivatives those of ``grad=True``. A callback computes on the thread XLA runs it on (one
thread: XLA and the sampler bring their own parallelism). Enable double precision (``jax.config.update(
"jax_enable_x64", True)``) for double-precision values; in single precision the results are
rounded to float32. Importing power2ld never imports JAX; importing this module does.
"""

from __future__ import annotations

import functools

import jax
import jax.numpy as jnp
import numpy as np

from . import _curve

__all__ = ["light_curve", "transit"]

_LAW = ("rprs", "c1", "c2")
_ELEMENTS = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")


def _result(values, dtype):
    return jax.ShapeDtypeStruct(jnp.shape(values), dtype)


def _dtype(*args):
    return jnp.result_type(*args, float)


# --- light_curve -----------------------------------------------------------------------------

def _flux_host(d, rprs, c1, c2, *, max_err, dtype):
    flux = _curve.light_curve(np.asarray(d, np.float64), float(rprs), float(c1), float(c2),
                              max_err=max_err, nthreads=1)
    return np.asarray(flux, dtype=dtype)


def _flux_and_partials_host(d, rprs, c1, c2, *, max_err, dtype):
    d = np.asarray(d, np.float64)
    flux = _curve.light_curve(d, float(rprs), float(c1), float(c2), max_err=max_err,
                              nthreads=1)
    _, partials = _curve.light_curve(d, float(rprs), float(c1), float(c2), max_err=max_err,
                                     nthreads=1, grad=True)
    return (np.asarray(flux, dtype),) + tuple(np.asarray(partials[k], dtype)
                                              for k in ("d",) + _LAW)


@functools.partial(jax.custom_jvp, nondiff_argnums=(4,))
def _light_curve(d, rprs, c1, c2, max_err):
    dtype = _dtype(d, rprs, c1, c2)
    host = functools.partial(_flux_host, max_err=max_err, dtype=dtype)
    return jax.pure_callback(host, _result(d, dtype), d, rprs, c1, c2, vmap_method="sequential")


@_light_curve.defjvp
def _light_curve_jvp(max_err, primals, tangents):
    d, rprs, c1, c2 = primals
    dtype = _dtype(d, rprs, c1, c2)
    host = functools.partial(_flux_and_partials_host, max_err=max_err, dtype=dtype)
    shapes = (_result(d, dtype),) * 5
    flux, *partials = jax.pure_callback(host, shapes, d, rprs, c1, c2, vmap_method="sequential")
    tangent = sum(p * t for p, t in zip(partials, tangents))
    return flux, tangent


def light_curve(d, rprs, c1, c2, *, max_err=1e-6):
    """:func:`power2ld.light_curve` as a JAX function of d, rprs, c1 and c2.

    Parameters
    ----------
    d : array_like, any shape
        Separations, stellar radii.
    rprs, c1, c2 : scalar
        Radius of the occulter (stellar radii), coefficient and exponent of the power-2 law.
    max_err : float, optional
        Largest error of the flux (the partials: 10 x it per unit of their parameter).

    Returns
    -------
    jax.Array
        Relative flux, of the shape of `d`.

    Examples
    --------
    >>> import jax
    >>> jax.config.update("jax_enable_x64", True)
    >>> import jax.numpy as jnp
    >>> from power2ld import jax as p2
    >>> slope = jax.grad(lambda r: p2.light_curve(jnp.array([0.3]), r, 0.7, 0.6).sum())(0.1)
    >>> bool(slope < 0)
    True
    """
    return _light_curve(jnp.asarray(d), rprs, c1, c2, max_err)


# --- transit ---------------------------------------------------------------------------------

def _transit_host(t, *elements, options, dtype):
    values = [float(e) for e in elements]
    flux = _curve.transit(np.asarray(t, np.float64), *values, **options, nthreads=1)
    return np.asarray(flux, dtype)


def _transit_and_partials_host(t, *elements, options, dtype):
    t = np.asarray(t, np.float64)
    values = [float(e) for e in elements]
    flux = _curve.transit(t, *values, **options, nthreads=1)
    _, partials = _curve.transit(t, *values, **options, nthreads=1, grad=True)
    return (np.asarray(flux, dtype),) + tuple(np.asarray(partials[k], dtype) for k in _ELEMENTS)


@functools.partial(jax.custom_jvp, nondiff_argnums=(10,))
def _transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, options):
    elements = (t0, per, rprs, a, inc, c1, c2, ecc, w)
    dtype = _dtype(t, *elements)
    host = functools.partial(_transit_host, options=dict(options), dtype=dtype)
    return jax.pure_callback(host, _result(t, dtype), t, *elements, vmap_method="sequential")


@_transit.defjvp
def _transit_jvp(options, primals, tangents):
    t, *elements = primals
    dtype = _dtype(t, *elements)
    host = functools.partial(_transit_and_partials_host, options=dict(options), dtype=dtype)
    shapes = (_result(t, dtype),) * (1 + len(_ELEMENTS))
    flux, *partials = jax.pure_callback(host, shapes, t, *elements, vmap_method="sequential")
    # the flux depends on t through t - t0 alone: d flux / d t = -d flux / d t0
    tangent = sum(p * dt for p, dt in zip(partials, tangents[1:])) - partials[0] * tangents[0]
    return flux, tangent


def transit(t, t0, per, rprs, a, inc, c1, c2, ecc=0.0, w=90.0, *, exp_time=0.0, supersample=1,
            max_err=1e-6):
    """:func:`power2ld.transit` as a JAX function of the nine parameters (not of `t`).

    Parameters and units are those of :func:`power2ld.transit`; the result has the shape of
    `t`. Derivatives by t0, per, rprs, a, inc (per degree), ecc, w (per degree), c1, c2, and
    by t (minus that by t0).
    """
    options = tuple(sorted(dict(exp_time=float(exp_time), supersample=int(supersample),
                                max_err=float(max_err)).items()))
    return _transit(jnp.asarray(t), t0, per, rprs, a, inc, c1, c2, ecc, w, options)
