"""power2ld.jax.transit with supersample="integrate" and transit_times, with and without the
planet's light: against the NumPy call and against converged differences. An exposure across
an epoch boundary depends on the transit times of both epochs."""

import numpy as np
import pytest

jax = pytest.importorskip("jax")
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

import power2ld  # noqa: E402
from power2ld import jax as p2  # noqa: E402

NAMES = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")
# a short period, so that an exposure of 0.79 d around an epoch boundary reaches the transits
# on both sides of it
ELEMENTS = (0.004, 0.8, 0.1, 3.5, 88.0, 0.7, 0.6, 0.1, 40.0)
TIMES = np.array([0.0015, 0.8062, 1.6021, 2.3978])
BOUNDS = 0.5 * (TIMES[1:] + TIMES[:-1])
# exposures across each boundary, some off-centre, a contact of the second transit, and
# exposures inside one epoch
T = np.concatenate([BOUNDS, BOUNDS + 0.01, BOUNDS - 0.2, TIMES + 0.035, TIMES])
LONG = dict(exp_time=0.79, supersample="integrate", max_err=1e-8)
LIGHTS = [{}, dict(rstar=1.0), dict(fp=1e-3, phase_function="cosine", fp_night=2e-4,
                                    hotspot_offset=10.0, a_beam=2e-6, rstar=1.2)]
LIGHT_IDS = ["dark", "delay", "light and delay"]


def _flux(t, options, light):
    """p2.transit as a function of the transit times, the nine and the light's values."""
    names = tuple(name for name in light if name != "phase_function")
    fixed = {name: light[name] for name in light if name == "phase_function"}

    def flux(times, *values):
        return p2.transit(t, *values[:9], transit_times=times, **options, **fixed,
                          **dict(zip(names, values[9:])))
    return flux, names


@pytest.mark.parametrize("light", LIGHTS, ids=LIGHT_IDS)
def test_flux_and_partials_are_the_numpy_calls_bit_for_bit(light):
    names = _flux(T, LONG, light)[1]
    values = ELEMENTS + tuple(light[name] for name in names)
    want, partials = power2ld.transit(T, *ELEMENTS, transit_times=TIMES, grad=True, **LONG,
                                      **light)
    # the fixture has exposures whose flux moves with the transit times of two epochs
    assert ((partials["transit_times"] != 0).sum(axis=0) == 2).sum() >= 3

    @jax.jit
    def everything(t, times, *values):  # one compilation
        flux = _flux(t, LONG, light)[0]
        _, by_t = jax.jvp(lambda t: _flux(t, LONG, light)[0](times, *values), (t,),
                          (jnp.ones_like(t),))
        rows = jax.jacfwd(flux, argnums=tuple(range(len(values) + 1)))(times, *values)
        return flux(times, *values), jax.jvp(flux, (times, *values), (times, *values))[0], \
            by_t, rows
    plain, primal, by_t, rows = everything(jnp.asarray(T), jnp.asarray(TIMES), *values)
    np.testing.assert_array_equal(np.asarray(plain), power2ld.transit(
        T, *ELEMENTS, transit_times=TIMES, **LONG, **light))
    # with partials the integral is refined for them too: the flux of grad=True
    np.testing.assert_array_equal(np.asarray(primal), want)
    np.testing.assert_array_equal(np.asarray(rows[0]).T, partials["transit_times"])
    for got, name in zip(rows[1:], NAMES + names):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)
    # t, t0 and every transit time moved together leave the flux as it is
    np.testing.assert_allclose(np.asarray(by_t), -partials["transit_times"].sum(axis=0),
                               rtol=1e-13, atol=1e-16)


def _richardson(f, x, h):
    """f'(x) from central differences at h and h/2, extrapolated, and its change from h to
    2h (how far it has converged)."""
    def central(step):
        return (f(x + step) - f(x - step)) / (2.0 * step)

    def extrapolated(step):
        return (4.0 * central(0.5 * step) - central(step)) / 3.0

    near = extrapolated(h)
    return near, np.abs(near - extrapolated(2.0 * h))


@pytest.mark.parametrize("light", [LIGHTS[0], LIGHTS[2]], ids=[LIGHT_IDS[0], LIGHT_IDS[2]])
@pytest.mark.parametrize("exposure", [0.79, 0.02], ids=["across boundaries", "at a contact"])
def test_partials_are_converged_central_differences(light, exposure):
    options = dict(exp_time=exposure, supersample="integrate", max_err=1e-10)
    t = np.array([BOUNDS[0], BOUNDS[1] + 0.01, TIMES[1] + 0.035])
    flux, names = _flux(t, options, light)
    rows = jax.jit(jax.jacfwd(flux, argnums=(0, 3, 5)))(jnp.asarray(TIMES), *ELEMENTS,
                                                       *(light[name] for name in names))
    by_times = np.asarray(rows[0])
    assert np.abs(by_times).max() > 1e-3

    def numpy(times, **change):
        elements = dict(zip(NAMES, ELEMENTS), **change)
        return power2ld.transit(t, **elements, transit_times=times, **options, **light)

    for k in range(3):  # the last transit's time moves none of these
        step = np.zeros(TIMES.size)
        step[k] = 1.0
        want, change = _richardson(lambda x: numpy(TIMES + x * step), 0.0, 1e-4)
        assert change.max() < 1e-9
        np.testing.assert_allclose(by_times[:, k], want, rtol=1e-7, atol=1e-9,
                                   err_msg=f"transit_times[{k}]")
    for got, name in zip(rows[1:], ("rprs", "inc")):
        x = dict(zip(NAMES, ELEMENTS))[name]
        want, change = _richardson(lambda v: numpy(TIMES, **{name: v}), x, 1e-4)
        assert change.max() < 1e-8
        np.testing.assert_allclose(np.asarray(got), want, rtol=1e-7, atol=1e-9, err_msg=name)


@pytest.mark.parametrize("light", [LIGHTS[0], LIGHTS[1]], ids=LIGHT_IDS[:2])
def test_vmap_over_parameter_sets_and_channels_keeps_each_rows_bits(light):
    sets = np.stack([TIMES, TIMES + 2e-3, TIMES[::-1]])  # the last no consecutive transits
    radii = np.array([0.1, 0.12, 0.09])

    def flux(times, rprs):
        return p2.transit(T, ELEMENTS[0], ELEMENTS[1], rprs, *ELEMENTS[3:], transit_times=times,
                          **LONG, **light)
    got = np.asarray(jax.jit(jax.vmap(flux))(sets, radii))
    for row, times, rprs in zip(got[:2], sets[:2], radii[:2]):
        np.testing.assert_array_equal(row, power2ld.transit(
            T, ELEMENTS[0], ELEMENTS[1], rprs, *ELEMENTS[3:], transit_times=times, **LONG,
            **light))
    assert np.isnan(got[2]).all()
    grads = jax.jit(jax.vmap(jax.grad(lambda times, r: flux(times, r).sum(), argnums=(0, 1))))(
        sets, radii)
    _, partials = power2ld.transit(T, *ELEMENTS, transit_times=TIMES, grad=True, **LONG, **light)
    np.testing.assert_allclose(np.asarray(grads[0][0]), partials["transit_times"].sum(axis=1),
                               rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(float(grads[1][0]), partials["rprs"].sum(), rtol=1e-12)
    assert np.isnan(np.asarray(grads[0][2])).all() and np.isnan(float(grads[1][2]))
    # channels: a vmap over the law alone, the orbit and times shared
    law = (jnp.asarray(radii), jnp.array([0.7, 0.6, 0.65]), jnp.array([0.6, 0.55, 0.5]))
    channels = jax.jit(jax.vmap(lambda r, k1, k2: p2.transit(
        T, ELEMENTS[0], ELEMENTS[1], r, *ELEMENTS[3:5], k1, k2, *ELEMENTS[7:],
        transit_times=TIMES, **LONG, **light)))(*law)
    for row, r, k1, k2 in zip(np.asarray(channels), *map(np.asarray, law)):
        np.testing.assert_array_equal(row, power2ld.transit(
            T, ELEMENTS[0], ELEMENTS[1], r, *ELEMENTS[3:5], k1, k2, *ELEMENTS[7:],
            transit_times=TIMES, **LONG, **light))


def test_an_exposure_on_three_transit_times_has_nan_derivatives_and_its_flux():
    """The dark planet's call carries two epochs an exposure: one whose flux moves with three
    transit times is NaN by every parameter rather than short of a term."""
    options = dict(exp_time=1.7, supersample="integrate", max_err=1e-8)
    t = np.array([BOUNDS[0] + 0.4, TIMES[0], TIMES[1]])
    want, partials = power2ld.transit(t, *ELEMENTS, transit_times=TIMES, grad=True, **options)
    many = (partials["transit_times"] != 0).sum(axis=0) > 2
    assert many.tolist() == [True, False, True]
    flux = _flux(t, options, {})[0]
    np.testing.assert_array_equal(np.asarray(jax.jit(flux)(TIMES, *ELEMENTS)), want)
    rows = jax.jit(jax.jacfwd(flux, argnums=(0, 3)))(jnp.asarray(TIMES), *ELEMENTS)
    assert np.isnan(np.asarray(rows[0])[many]).all() and np.isnan(np.asarray(rows[1])[many]).all()
    np.testing.assert_array_equal(np.asarray(rows[0])[~many].T,
                                  partials["transit_times"][:, ~many])
    np.testing.assert_array_equal(np.asarray(rows[1])[~many], partials["rprs"][~many])


@pytest.mark.parametrize("keywords", [dict(fp=-1e-3), dict(rstar=0.0), dict(fp=1e-3, a=0.9),
                                      dict(fp_night=1e-4)],
                         ids=["fp", "rstar", "a", "fp_night with lambert"])
def test_what_the_numpy_call_refuses_is_nan(keywords):
    elements = dict(zip(NAMES, ELEMENTS))
    elements.update((name, keywords[name]) for name in NAMES if name in keywords)
    light = {name: value for name, value in keywords.items() if name not in NAMES}
    with pytest.raises(ValueError):
        power2ld.transit(T, **elements, transit_times=TIMES, **LONG, **light)
    fp_night = light.pop("fp_night", None)

    def total(times, fp_night):
        return p2.transit(T, **elements, transit_times=times, fp_night=fp_night, **LONG,
                          **light).sum()
    # fp_night traced, so that the Lambert sphere's refusal is left to the call
    value, slope = jax.jit(jax.value_and_grad(total))(jnp.asarray(TIMES),
                                                      0.0 if fp_night is None else fp_night)
    assert np.isnan(float(value)) and np.isnan(np.asarray(slope)).all()


def test_every_amplitude_zero_is_the_dark_planets_flux_with_the_lights_derivatives():
    # by fp at fp = 0 (the shift the dark planet's, which jumps at the epochs' boundaries): a
    # short exposure's is the instant's, which the jax.numpy route forms
    t = T[BOUNDS.size:]
    short = dict(exp_time=1e-3, supersample="integrate", max_err=1e-9)

    @jax.jit
    def everything(times, *values):  # one compilation
        by_fp = [jax.jacfwd(_flux(t, options, dict(fp=0.0))[0], argnums=10)(times, *values)
                 for options in (short, {})]
        return _flux(T, LONG, dict(fp=0.0))[0](times, *values), by_fp
    flux, by_fp = everything(TIMES, *ELEMENTS, 0.0)
    np.testing.assert_array_equal(np.asarray(flux), power2ld.transit(
        T, *ELEMENTS, transit_times=TIMES, **LONG))
    np.testing.assert_allclose(np.asarray(by_fp[0]), np.asarray(by_fp[1]), rtol=1e-3,
                               atol=1e-6)
    assert np.abs(np.asarray(by_fp[1])).max() > 0.1
