"""power2ld for JAX: light_curve and transit as JAX functions, so that jax.jit, jax.grad and
jax.vmap work and a NumPyro or BlackJAX model can use them (the optional extra
``power2ld[jax]``).

Each is an XLA custom call (``jax.ffi``, CPU) into the same compiled model as the NumPy
functions, with a ``jax.custom_jvp`` whose flux and partial derivatives come from one call: the
values are those of the NumPy functions, bit for bit, and the derivatives those of
``grad=True``. Under ``jax.vmap`` a whole batch of parameter sets is one call, its rows shared
over the engine's threads as :func:`power2ld.transits` shares them. The handlers are compiled
into ``power2ld._xla`` (built without JAX); importing this module registers them with XLA.
Importing power2ld never imports JAX; importing this module does.

Double precision is required: enable it once, before any array is made, with
``jax.config.update("jax_enable_x64", True)`` (or ``JAX_ENABLE_X64=1`` in the environment).
With JAX's default single precision, JAX rounds every input to float32 before power2ld sees
it (times near BJD 2460000 to 0.25 d, which moves every time onto a few values), so both
functions raise RuntimeError rather than return a silently wrong light curve. (With it on,
arrays the caller makes in float32 are computed in float64 and give float32 results.)

Parameters outside the domain (those the NumPy functions refuse with ValueError, such as
``a <= 1``, ``rprs < 0``, ``ecc >= 1`` or a law with no positive total brightness) give NaN
flux and NaN derivatives instead of an error, so that a sampler rejects the proposal and goes
on; the NumPy functions keep raising. The options (`max_err`, `exp_time`, `supersample`) are
checked at the call, parameters that are not scalars raise TypeError, and separations below 0
make the computation fail with the NumPy function's message.

transit also takes the NumPy call's effects as keywords (the planet's light, the light-travel
time, transit times, integrated exposures), through the same compiled models (integrated
exposures with transit times and the planet's light or the light-travel time through the
NumPy computation itself, as a host callback). A ``jax.vmap``
over rprs, c1 and c2 alone (the orbit not batched, or batched with the same bits in every row)
is one call of the channels' model, as :func:`power2ld.transit` with (channels,) vectors: the
orbit is computed once for the whole batch, and every row keeps its bits.
"""

from __future__ import annotations

import functools
import itertools

import jax
import jax.numpy as jnp
import jaxlib
import numpy as np

from . import _checks, _exposure, _parameters, _parametrisations, _planet_light, _xla

__all__ = ["light_curve", "transit"]

_LAW = _parameters.LAW  # rprs, c1, c2: light_curve's parameters, in the handler's order
_LIGHT_CURVE_PARTIALS = _parameters.LIGHT_CURVE_PARTIALS  # d, then the law's
_PARAMETERS = _parameters.TRANSIT_PARAMETERS  # the handler's parameters, in its order
_PARTIALS = _parameters.TRANSIT_PARTIALS  # the rows of its partials
_ROW_SCALE = np.array([_parameters.PARTIAL_SCALE.get(name, 1.0) for name in _PARTIALS])

# XLA runs a handler only if its own FFI API version is at least the handler's: the first
# jaxlib of each version the handlers may be built with.
_FIRST_JAXLIB = {(0, 3): (0, 9, 1)}


def _release(version):
    """The leading numbers of a version string: '0.10.2.dev1' -> (0, 10, 2)."""
    numbers = []
    for part in version.split("."):
        digits = "".join(itertools.takewhile(str.isdigit, part))
        if not digits:
            break
        numbers.append(int(digits))
    return tuple(numbers)


def _runs_handlers(jaxlib_version, ffi_version=_xla.FFI_API_VERSION):
    return _release(jaxlib_version) >= _FIRST_JAXLIB[tuple(ffi_version)]


if not _runs_handlers(jaxlib.__version__):
    raise ImportError(
        f"power2ld.jax needs jaxlib >= {'.'.join(map(str, _FIRST_JAXLIB[_xla.FFI_API_VERSION]))}"
        f" (its custom calls use XLA FFI API {'.'.join(map(str, _xla.FFI_API_VERSION))}); "
        f"jaxlib {jaxlib.__version__} is installed: pip install -U jax jaxlib")

# The handlers, registered once with XLA under these names.
_TARGETS = {name: f"power2ld_{name}" for name in _xla.handlers()}
for _name, _capsule in _xla.handlers().items():
    jax.ffi.register_ffi_target(_TARGETS[_name], _capsule, platform="cpu", api_version=1)


def _double_precision():
    """Refuses single precision: JAX would have rounded the inputs to float32 already."""
    if jax.dtypes.canonicalize_dtype(np.float64) != np.float64:
        raise RuntimeError(
            'power2ld.jax needs double precision: enable it at start-up with '
            'jax.config.update("jax_enable_x64", True) (or JAX_ENABLE_X64=1). With '
            'jax_enable_x64 off JAX rounds times and parameters to float32 (times near BJD '
            '2460000 to 0.25 d) and the light curve would be silently wrong.')


def _scalars(names, values):
    for name, value in zip(names, values):
        if jnp.ndim(value) != 0:
            raise TypeError(f"{name} must be a scalar, got shape {jnp.shape(value)} (map over "
                            f"parameter sets with jax.vmap)")


def _call(target, points, parameters, rows, attributes):
    """The handler's flux (n,) and, with `rows`, its partials (rows, n): one call for a whole
    batch under vmap ("expand_dims": each input keeps its own batch axes, 1 where it has
    none, and the handler broadcasts)."""
    n = points.shape[-1]
    shapes = [jax.ShapeDtypeStruct((n,), jnp.float64)]
    if rows:
        shapes.append(jax.ShapeDtypeStruct((rows, n), jnp.float64))
    return jax.ffi.ffi_call(target, shapes, vmap_method="expand_dims")(
        points, *parameters, **attributes)


def _as_double(values):
    return tuple(jnp.asarray(v, jnp.float64) for v in values)


def _evaluate(compute, points, parameters, dtype):
    """compute(flat points, *parameters) in float64, in the shape of `points` and `dtype`."""
    points = jnp.asarray(points)
    if points.size == 0:
        return jnp.ones(points.shape, dtype)
    flux = compute(points.astype(jnp.float64).reshape(-1), *_as_double(parameters))
    return flux.reshape(points.shape).astype(dtype)


# --- light_curve -----------------------------------------------------------------------------

@functools.partial(jax.custom_jvp, nondiff_argnums=(0,))
def _light_curve(max_err, d, rprs, c1, c2):
    attributes = dict(max_err=np.float64(max_err))
    return _call(_TARGETS["light_curve"], d, (rprs, c1, c2), 0, attributes)[0]


@_light_curve.defjvp
def _light_curve_jvp(max_err, primals, tangents):
    d, *law = primals
    attributes = dict(max_err=np.float64(max_err))
    flux, partials = _call(_TARGETS["light_curve_grad"], d, law, len(_LIGHT_CURVE_PARTIALS),
                           attributes)
    d_dot, *law_dots = tangents
    by = dict(zip(_LAW, law_dots))
    along = jnp.stack([by[name] for name in _LIGHT_CURVE_PARTIALS[1:]])
    return flux, partials[0] * d_dot + along @ partials[1:]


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
        Relative flux, of the shape of `d`; NaN everywhere (and NaN derivatives) for `rprs`,
        `c1`, `c2` that :func:`power2ld.light_curve` refuses.

    Raises
    ------
    RuntimeError
        With ``jax_enable_x64`` off.
    ValueError, TypeError
        For a `max_err` :func:`power2ld.light_curve` refuses, or parameters that are not
        scalars.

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
    _double_precision()
    _scalars(_LAW, (rprs, c1, c2))
    compute = functools.partial(_light_curve, _checks.tolerance(max_err))
    return _evaluate(compute, d, (rprs, c1, c2), jnp.result_type(d, rprs, c1, c2, float))


# --- transit ---------------------------------------------------------------------------------

def _attributes(options):
    exp_time, supersample, max_err = options
    return dict(exp_time=np.float64(exp_time), supersample=np.int64(supersample),
                max_err=np.float64(max_err))


@functools.partial(jax.custom_jvp, nondiff_argnums=(0,))
def _transit(options, t, *parameters):
    return _call(_TARGETS["transit"], t, parameters, 0, _attributes(options))[0]


def _rows_jvp(target, attributes, names, rows, scale, primals, tangents):
    """The flux and its tangent from one call of `target`, whose partials are `rows` (by the
    parameters `names`, `scale` a row's factor per the caller's unit)."""
    t, *parameters = primals
    flux, partials = _call(_TARGETS[target], t, parameters, len(rows), attributes)
    by = dict(zip(names, tangents[1:]))
    # one product of the rows with the tangents (per degree where the partials are per
    # radian), whose transpose under grad is one product too
    along = jnp.stack([by[name] for name in rows]) * scale
    # the flux depends on t through t - t0 alone (a delay included): d/dt = -d/dt0
    return flux, along @ partials - partials[rows.index("t0")] * tangents[0]


@_transit.defjvp
def _transit_jvp(options, primals, tangents):
    return _rows_jvp("transit_grad", _attributes(options), _PARAMETERS, _PARTIALS, _ROW_SCALE,
                     primals, tangents)


# --- the planet's light and the light-travel time: the system model -----------------------

_LIGHT = _planet_light.PLANET_LIGHT_PARAMETERS  # fp, fp_night, hotspot_offset, a_ellip, ...
_SYSTEM_PARAMETERS = _PARAMETERS + _LIGHT  # the system handler's parameters, in its order
_SYSTEM_PARTIALS = _planet_light.SYSTEM_PARTIALS  # the rows of its partials
_SYSTEM_ROW_SCALE = np.array([_planet_light.PARTIAL_SCALE.get(name, 1.0)
                              for name in _SYSTEM_PARTIALS])


def _system_attributes(settings):
    options, phase, delay = settings
    return dict(_attributes(options), phase=np.int64(phase), delay=np.int64(delay))


@functools.partial(jax.custom_jvp, nondiff_argnums=(0,))
def _system(settings, t, *parameters):
    return _call(_TARGETS["system"], t, parameters, 0, _system_attributes(settings))[0]


@_system.defjvp
def _system_jvp(settings, primals, tangents):
    return _rows_jvp("system_grad", _system_attributes(settings), _SYSTEM_PARAMETERS,
                     _SYSTEM_PARTIALS, _SYSTEM_ROW_SCALE, primals, tangents)


def _concrete(value):
    """The value as a float when it is known now (not traced), else None."""
    try:
        return float(value)
    except (TypeError, jax.errors.ConcretizationTypeError):
        return None


def _light(fp, phase_function, fp_night, hotspot_offset, a_ellip, a_beam, rstar):
    """(values in the order of PLANET_LIGHT_PARAMETERS, the phase function's number, whether
    rstar is given), or None when none of them is given: then the transit alone, as the NumPy
    call with its defaults. The phase function and its parameters are checked as the NumPy call
    checks them; values outside their domain are left to the handler (NaN)."""
    if phase_function not in _planet_light.PHASE_FUNCTIONS:
        raise _checks.ArgumentError(f"phase_function must be one of "
                                    f"{_planet_light.PHASE_FUNCTIONS}, got {phase_function!r}",
                                    "phase_function")
    given = dict(fp=fp, fp_night=fp_night, hotspot_offset=hotspot_offset, a_ellip=a_ellip,
                 a_beam=a_beam, rstar=rstar)
    if all(value is None for value in given.values()):
        return None
    _scalars(_LIGHT, [0.0 if given[name] is None else given[name] for name in _LIGHT])
    if phase_function == "lambert":
        for name in ("fp_night", "hotspot_offset"):
            if given[name] is not None and _concrete(given[name]) not in (0.0, None):
                raise _checks.ArgumentError(f"{name} belongs to the cosine phase function: "
                                            f"pass phase_function='cosine'", name)
    values = tuple(0.0 if given[name] is None else given[name] for name in _LIGHT)
    return values, _planet_light.PHASE_FUNCTIONS.index(phase_function), rstar is not None


# --- transit times: one orbit an epoch ----------------------------------------------------

@functools.partial(jax.custom_jvp, nondiff_argnums=(0,))
def _transit_epochs(options, t, times, *parameters):
    n = t.shape[-1]
    return jax.ffi.ffi_call(_TARGETS["transit_epochs"], [jax.ShapeDtypeStruct((n,), jnp.float64)],
                            vmap_method="expand_dims")(t, times, *parameters,
                                                       **_attributes(options))[0]


@_transit_epochs.defjvp
def _transit_epochs_jvp(options, primals, tangents):
    t, times, *parameters = primals
    n = t.shape[-1]
    flux, partials, epoch = jax.ffi.ffi_call(
        _TARGETS["transit_epochs_grad"],
        [jax.ShapeDtypeStruct((n,), jnp.float64),
         jax.ShapeDtypeStruct((len(_PARTIALS), n), jnp.float64),
         jax.ShapeDtypeStruct((n,), jnp.int64)],
        vmap_method="expand_dims")(t, times, *parameters, **_attributes(options))
    by = dict(zip(_PARAMETERS, tangents[2:]))
    by["t0"] = jnp.zeros_like(by["t0"])  # each epoch's transit time stands for t0
    along = jnp.stack([by[name] for name in _PARTIALS]) * _ROW_SCALE
    # the row of t0 holds the partial by the time's own epoch's transit time, and the flux
    # depends on t through t minus that time
    by_time = partials[_PARTIALS.index("t0")]
    # a refused row (NaN) is NaN by every transit time, not by its first epoch's alone
    refused = jnp.where(jnp.isnan(flux), jnp.nan, 0.0) * jnp.sum(tangents[1])
    return flux, (along @ partials + by_time * (jnp.take(tangents[1], epoch) - tangents[0])
                  + refused)


@functools.partial(jax.custom_jvp, nondiff_argnums=(0,))
def _transit_epochs_integrated(options, t, times, *parameters):
    return _transit_epochs(options, t, times, *parameters)


@_transit_epochs_integrated.defjvp
def _transit_epochs_integrated_jvp(options, primals, tangents):
    t, times, *parameters = primals
    n = t.shape[-1]
    flux, partials, epochs, by_epoch = jax.ffi.ffi_call(
        _TARGETS["transit_epochs_integrated_grad"],
        [jax.ShapeDtypeStruct((n,), jnp.float64),
         jax.ShapeDtypeStruct((len(_PARTIALS), n), jnp.float64),
         jax.ShapeDtypeStruct((2, n), jnp.int64),
         jax.ShapeDtypeStruct((2, n), jnp.float64)],
        vmap_method="expand_dims")(t, times, *parameters, **_attributes(options))
    by = dict(zip(_PARAMETERS, tangents[2:]))
    by["t0"] = jnp.zeros_like(by["t0"])  # the transit times stand for t0
    along = jnp.stack([by[name] for name in _PARTIALS]) * _ROW_SCALE
    # an exposure across an epoch boundary depends on the transit times of both epochs, and
    # on t through t minus each of them
    moved = (by_epoch * (jnp.take(tangents[1], epochs) - tangents[0])).sum(axis=0)
    refused = jnp.where(jnp.isnan(flux), jnp.nan, 0.0) * jnp.sum(tangents[1])
    return flux, along @ partials + moved + refused


def _transit_times(transit_times):
    """transit_times as a (K,) float64 array, its shape checked as the NumPy call checks it."""
    times = jnp.asarray(transit_times)
    if not (jnp.issubdtype(times.dtype, jnp.floating) or jnp.issubdtype(times.dtype, jnp.integer)):
        raise TypeError(f"transit_times must hold real numbers, got {times.dtype}")
    if times.ndim != 1 or times.size < 1:
        raise _checks.ArgumentError(f"transit_times must be a one-dimensional array of at least "
                                    f"one time (days), got shape {times.shape}", "transit_times")
    return times


def transit(t, t0, per, rprs, a=None, inc=None, c1=None, c2=None, ecc=0.0, w=90.0, *,
            exp_time=0.0, supersample=1, max_err=1e-6, h1=None, h2=None, q1=None, q2=None,
            density=None, b=None, secosw=None, sesinw=None, transit_times=None, fp=None,
            phase_function="lambert", fp_night=None, hotspot_offset=None, a_ellip=None,
            a_beam=None, rstar=None):
    """:func:`power2ld.transit` as a JAX function of the nine parameters (not of `t`).

    Parameters and units are those of :func:`power2ld.transit`; the result has the shape of
    `t`. Derivatives by t0, per, rprs, a, inc (per degree), ecc, w (per degree), c1, c2, and
    by t (minus that by t0). The flux and every derivative are NaN for parameters that
    :func:`power2ld.transit` refuses (a sampler's proposal outside the domain); RuntimeError
    with ``jax_enable_x64`` off; the options and parameters that are not scalars are checked
    at the call.

    Examples
    --------
    >>> import jax
    >>> jax.config.update("jax_enable_x64", True)
    >>> from power2ld import jax as p2
    >>> flux = p2.transit(jax.numpy.array([0.0, 0.5]), 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)
    >>> [round(float(f), 5) for f in flux]
    [0.98856, 1.0]

    The parameters samplers use (h1, h2 or q1, q2 for c1, c2; density for a; b for inc;
    secosw, sesinw for ecc, w) are keywords, as in :func:`power2ld.transit`, converted by
    jax.numpy before the call, so that the derivatives are by them; values outside a form's
    domain give NaN:

    >>> slope = jax.grad(lambda q1: p2.transit(0.0, 0.0, 3.0, 0.1, density=1.0761, b=0.4187,
    ...                                        q1=q1, q2=0.5574).sum())(0.2896)
    >>> bool(slope < 0)
    True

    An orbit inside the star (a < 1) is no light curve:

    >>> jax.grad(lambda a: p2.transit(0.0, 0.0, 3.0, 0.1, a, 87.0, 0.7, 0.6))(0.9)
    Array(nan, dtype=float64, weak_type=True)

    The effects of :func:`power2ld.transit` are keywords too, with their derivatives:

    - the planet's light, ``fp``, ``phase_function`` (``"lambert"`` or ``"cosine"``),
      ``fp_night``, ``hotspot_offset`` (degrees; its derivative per degree), and the star's
      ``a_ellip`` and ``a_beam``, and the light-travel time's ``rstar`` (solar radii): given
      any of them (a value of 0 included), the system model computes the flux, as the NumPy
      call does with those values; the derivatives by each of them too;
    - ``transit_times``, a (K,) array of the observed mid-transit times of consecutive
      transits: the Jacobian by it has shape ``t.shape + (K,)`` (the transpose of
      ``partials["transit_times"]``), and the flux no longer depends on t0;
    - ``supersample="integrate"``: each exposure's mean integrated to `max_err`.

    Values the NumPy call refuses (fp or fp_night < 0, a non-finite offset or amplitude,
    rstar <= 0, transit times that are not finite or not 0.5 to 1.5 periods apart) give NaN
    flux and derivatives, as the nine parameters do. An unknown phase function, and
    `fp_night` or `hotspot_offset` other than 0 with the Lambert sphere (when not traced)
    raise its errors. Transit times with integrated exposures are the NumPy call's values, bit
    for bit, and an exposure across an epoch boundary has derivatives by the transit times of
    both epochs; one whose flux depends on three or more (an exposure longer than about a
    period) has NaN derivatives. With the planet's light or `rstar` as well, the NumPy
    computation itself runs as a host callback (``jax.pure_callback``; under ``jax.vmap`` one
    parameter set at a time), its values and derivatives those of ``grad=True``, bit for bit.

    Transit times with the planet's light or `rstar` at instants (or sampled exposures) move
    the times by the NumPy call's shift (see :func:`power2ld.transit`), formed in jax.numpy
    so that JAX differentiates it: the derivatives are the NumPy call's (those by the
    windows' placement exact here, by differences there), the values within a rounding of
    its (XLA fuses a multiply and an add of the shift). Whether the shift is the dark
    planet's (constant per epoch) or the continuous one is chosen by the amplitudes' values,
    traced or not, as the NumPy call chooses; an orbit whose windows would meet gives NaN
    where the NumPy call raises.

    >>> late = jax.numpy.array([0.01, 3.0])
    >>> slope = jax.jacfwd(lambda T: p2.transit(jax.numpy.array([0.0, 3.0]), 0.0, 3.0, 0.1,
    ...                                         8.0, 87.0, 0.7, 0.6, transit_times=T))(late)
    >>> slope.shape
    (2, 2)
    >>> flux = p2.transit(jax.numpy.array([0.0, 0.75, 1.5]), 0.0, 3.0, 0.1, 8.0, 87.0, 0.7,
    ...                   0.6, fp=1e-3)
    >>> [round(float(f), 6) for f in flux]
    [0.988559, 1.000318, 1.0]
    """
    _double_precision()
    a, inc, c1, c2, ecc, w = _parametrisations.resolve_jax(
        per, a, inc, c1, c2, ecc, w, dict(h1=h1, h2=h2, q1=q1, q2=q2, density=density, b=b,
                                          secosw=secosw, sesinw=sesinw))
    given = dict(t0=t0, per=per, rprs=rprs, a=a, inc=inc, c1=c1, c2=c2, ecc=ecc, w=w)
    parameters = tuple(given[name] for name in _PARAMETERS)
    _scalars(_PARAMETERS, parameters)
    light = _light(fp, phase_function, fp_night, hotspot_offset, a_ellip, a_beam, rstar)
    exp_time = _checks.exp_time(exp_time)
    supersample = _exposure.supersample(supersample)
    options = (exp_time, _exposure.engine_value(supersample), _checks.tolerance(max_err))
    times = None if transit_times is None else _transit_times(transit_times)
    integrated = supersample == _exposure.INTEGRATE
    if light is not None and times is not None and integrated and exp_time > 0.0:
        from . import _epoch_exposure_jax
        return _epoch_exposure_jax.transit(t, parameters, light, times, options,
                                           jnp.result_type(t, times, *parameters, *light[0],
                                                           float))
    if light is not None and times is not None:  # the times moved by the NumPy call's shift
        from . import _epoch_shift_jax
        return _epoch_shift_jax.transit(t, parameters, light, times, options, _system,
                                        jnp.result_type(t, times, *parameters, *light[0], float))
    if light is not None:
        values, phase, delay = light
        everything = parameters + values
        compute = functools.partial(_system, (options, phase, delay))
        return _evaluate(compute, t, everything, jnp.result_type(t, *everything, float))
    if times is not None:
        # integrated exposures: one may reach into a second epoch, and so depend on two times
        compute = functools.partial(_transit_epochs_integrated if integrated else _transit_epochs,
                                    options)
        return _evaluate(compute, t, (times,) + parameters,
                         jnp.result_type(t, times, *parameters, float))
    compute = functools.partial(_transit, options)
    return _evaluate(compute, t, parameters, jnp.result_type(t, *parameters, float))
