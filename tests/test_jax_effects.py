"""power2ld.jax with channels on one orbit and with the effects of the NumPy transit (the
planet's light, the light-travel time, transit times), against the NumPy call."""

import numpy as np
import pytest

jax = pytest.importorskip("jax")
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

import power2ld  # noqa: E402
from power2ld import jax as p2  # noqa: E402

NAMES = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")
T = np.linspace(-0.12, 0.12, 300)
ORBIT = dict(t0=0.004, per=3.0, a=8.0, inc=87.0, ecc=0.2, w=40.0)
RPRS = np.array([0.1, 0.12, 0.0, 0.095, 1.5])  # a dark and a larger-than-the-star channel too
C1 = np.array([0.7, 0.6, 0.7, 0.0, 0.65])  # and a uniform disk
C2 = np.array([0.6, 0.55, 0.6, 0.6, 0.5])


def _channels_jax(t, orbit, rprs, c1, c2, **options):
    """A vmap over the channels' law, the orbit unbatched."""
    return jax.vmap(lambda r, a, b: p2.transit(t, rprs=r, c1=a, c2=b, **orbit, **options))(
        jnp.asarray(rprs), jnp.asarray(c1), jnp.asarray(c2))


# --- channels: a vmap over rprs, c1, c2 is one call of the channels' model -------------------

@pytest.mark.parametrize("orbit, options", [
    (ORBIT, {}),
    (dict(ORBIT, ecc=0.0, w=90.0), dict(exp_time=0.02, supersample=5)),
    (dict(ORBIT, a=1.6, inc=60.0), dict(max_err=1e-9)),  # close: every time touches
], ids=["eccentric", "exposures", "close"])
def test_vmap_over_channels_is_transit_of_each_channel_bit_for_bit(orbit, options):
    got = np.asarray(jax.jit(lambda r, a, b: _channels_jax(T, orbit, r, a, b, **options))(
        RPRS, C1, C2))
    np.testing.assert_array_equal(got, power2ld.transit(T, rprs=RPRS, c1=C1, c2=C2, **orbit,
                                                        **options))
    for ch in range(RPRS.size):
        np.testing.assert_array_equal(got[ch], power2ld.transit(
            T, rprs=RPRS[ch], c1=C1[ch], c2=C2[ch], **orbit, **options), err_msg=ch)


def test_jacobian_under_vmap_over_channels_is_the_channels_partials_bit_for_bit():
    options = dict(exp_time=0.01, supersample=3)
    rows = jax.jit(jax.vmap(jax.jacfwd(
        lambda r, a, b, *orbit: p2.transit(T, orbit[0], orbit[1], r, *orbit[2:4], a, b,
                                           *orbit[4:], **options),
        argnums=tuple(range(9))), in_axes=(0, 0, 0) + (None,) * 6))(
        RPRS, C1, C2, *ORBIT.values())
    _, partials = power2ld.transit(T, rprs=RPRS, c1=C1, c2=C2, **ORBIT, grad=True, **options)
    order = ("rprs", "c1", "c2", "t0", "per", "a", "inc", "ecc", "w")
    for got, name in zip(rows, order):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)


def test_grad_under_vmap_over_channels_sums_each_channels_partials():
    t = jnp.asarray(T)
    loss = jax.grad(lambda r, a, b, inc: p2.transit(t, rprs=r, c1=a, c2=b, **dict(
        ORBIT, inc=inc)).sum(), argnums=(0, 3))
    by_r, by_inc = jax.jit(jax.vmap(loss, in_axes=(0, 0, 0, None)))(RPRS, C1, C2, ORBIT["inc"])
    _, partials = power2ld.transit(T, rprs=RPRS, c1=C1, c2=C2, **ORBIT, grad=True)
    np.testing.assert_allclose(np.asarray(by_r), partials["rprs"].sum(axis=1), rtol=1e-12,
                               atol=1e-15)
    np.testing.assert_allclose(np.asarray(by_inc), partials["inc"].sum(axis=1), rtol=1e-12,
                               atol=1e-15)


def test_an_orbit_batched_but_equal_bit_for_bit_is_one_orbit_and_one_that_differs_is_not():
    t0 = np.full(RPRS.size, ORBIT["t0"])
    per_row = {k: v for k, v in ORBIT.items() if k != "t0"}
    run = jax.vmap(lambda t0, r, a, b: p2.transit(T, t0, rprs=r, c1=a, c2=b, **per_row))
    np.testing.assert_array_equal(np.asarray(run(t0, RPRS, C1, C2)),
                                  power2ld.transit(T, rprs=RPRS, c1=C1, c2=C2, **ORBIT))
    t0[1] = np.nextafter(t0[1], 1.0)  # one ulp apart: the rows on orbits of their own
    got = np.asarray(run(t0, RPRS, C1, C2))
    for ch in range(RPRS.size):
        np.testing.assert_array_equal(got[ch], power2ld.transit(
            T, t0[ch], rprs=RPRS[ch], c1=C1[ch], c2=C2[ch], **per_row), err_msg=ch)


def test_a_refused_channel_is_nan_and_the_others_keep_their_bits():
    rprs, c1 = RPRS.copy(), C1.copy()
    rprs[1], c1[3] = -0.1, 5.0  # no radius; a law brighter than possible at the limb
    got = np.asarray(_channels_jax(T, ORBIT, rprs, c1, C2))
    assert np.isnan(got[[1, 3]]).all()
    for ch in (0, 2, 4):
        np.testing.assert_array_equal(got[ch], power2ld.transit(
            T, rprs=rprs[ch], c1=c1[ch], c2=C2[ch], **ORBIT), err_msg=ch)
    # a refused orbit: every channel NaN
    assert np.isnan(np.asarray(_channels_jax(T, dict(ORBIT, a=0.5), RPRS, C1, C2))).all()


# --- the planet's light and the light-travel time ----------------------------------------

LIGHT = ("fp", "fp_night", "hotspot_offset", "a_ellip", "a_beam", "rstar")
ELEMENTS = (0.004, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, 0.1, 40.0)  # in the order of NAMES
WHOLE_ORBIT = np.linspace(-0.2, 3.2, 240)  # the transit, the eclipse and the phases between

LIGHT_CASES = {
    "lambert": dict(fp=1e-3),
    "cosine": dict(fp=8e-4, phase_function="cosine", fp_night=1e-4, hotspot_offset=12.0),
    "star only": dict(a_ellip=2e-5, a_beam=3e-6),
    "delay, dark": dict(rstar=1.3),
    "everything": dict(fp=1e-3, phase_function="cosine", fp_night=2e-4, hotspot_offset=-8.0,
                       a_ellip=1e-5, a_beam=2e-6, rstar=0.9),
}


@pytest.mark.parametrize("light", LIGHT_CASES.values(), ids=LIGHT_CASES.keys())
@pytest.mark.parametrize("elements, options", [
    (ELEMENTS, {}),
    (ELEMENTS[:7] + (0.0, 90.0), dict(exp_time=0.02, supersample=3)),
], ids=["eccentric", "circular, exposures"])
def test_the_planets_light_is_the_numpy_system_bit_for_bit(light, elements, options):
    got = jax.jit(lambda *e: p2.transit(WHOLE_ORBIT, *e, **light, **options))(*elements)
    np.testing.assert_array_equal(np.asarray(got),
                                  power2ld.transit(WHOLE_ORBIT, *elements, **light, **options))


@pytest.mark.parametrize("light", [LIGHT_CASES["everything"], LIGHT_CASES["lambert"]],
                         ids=["everything", "lambert"])
def test_the_planets_light_jacobian_is_grad_true_bit_for_bit(light):
    phase = light.get("phase_function", "lambert")
    given = [name for name in LIGHT if name in light]

    def flux_at(t, *p):
        return p2.transit(t, *p[:9], phase_function=phase, **dict(zip(given, p[9:])))

    def flux(*p):
        return flux_at(WHOLE_ORBIT, *p)

    rows = jax.jit(jax.jacfwd(flux, argnums=tuple(range(9 + len(given)))))(
        *ELEMENTS, *(light[name] for name in given))
    _, partials = power2ld.transit(WHOLE_ORBIT, *ELEMENTS, grad=True, **light)
    for got, name in zip(rows, NAMES + tuple(given)):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)
    # and d flux / d t = -d flux / d t0, the delay included
    t = jnp.asarray(WHOLE_ORBIT)  # each flux depends on its own time: one tangent for all
    _, by_t = jax.jit(lambda t: jax.jvp(lambda t: flux_at(t, *ELEMENTS, *(
        light[n] for n in given)), (t,), (jnp.ones_like(t),)))(t)
    np.testing.assert_array_equal(np.asarray(by_t), -partials["t0"])


def test_vmap_over_the_planets_light_is_each_row_and_effects_given_as_zero_are_the_transit():
    fps = jnp.array([0.0, 5e-4, 1e-3])
    got = np.asarray(jax.jit(jax.vmap(
        lambda fp: p2.transit(WHOLE_ORBIT, *ELEMENTS, fp=fp, rstar=1.0)))(fps))
    for row, fp in zip(got, fps):
        np.testing.assert_array_equal(row, power2ld.transit(WHOLE_ORBIT, *ELEMENTS,
                                                            fp=float(fp), rstar=1.0))
    off = p2.transit(WHOLE_ORBIT, *ELEMENTS, fp=0.0, a_ellip=0.0)  # the system model, dark
    np.testing.assert_array_equal(np.asarray(off), power2ld.transit(WHOLE_ORBIT, *ELEMENTS))
    # its partial by fp is the planet's visible light, which the dark transit lacks
    slope = jax.jit(jax.jacfwd(lambda fp: p2.transit(WHOLE_ORBIT, *ELEMENTS, fp=fp)))(0.0)
    _, partials = power2ld.transit(WHOLE_ORBIT, *ELEMENTS, fp=1e-9, grad=True)
    np.testing.assert_allclose(np.asarray(slope), partials["fp"], rtol=1e-12, atol=1e-18)


@pytest.mark.parametrize("ecc", [0.0, 0.1])
@pytest.mark.parametrize("light", [
    dict(phase_function="cosine", fp_night=1e-5, hotspot_offset=10.0, a_ellip=2e-5),
    dict(a_beam=3e-6),
    dict(),  # a dark channel (fp 0) among them: each row alone
], ids=["cosine", "beaming", "lambert"])
def test_vmap_over_lit_channels_is_each_channels_call(light, ecc):
    # channels on one orbit, each its own radius, law and fp: one call of the lit channels
    rprs = jnp.array([0.1, 0.12, 0.08, 0.3])
    c1 = jnp.array([0.7, 0.6, 0.5, 0.4])
    fp = jnp.array([1e-4, 0.0, 5e-4, 1e-3])
    t0, per, _, a, inc, _, c2, _, w = ELEMENTS
    t = WHOLE_ORBIT.copy()
    t[::17] = np.nan

    def flux(r, k1, f):
        return p2.transit(t, t0, per, r, a, inc, k1, c2, ecc, w, fp=f, **light)

    got = np.asarray(jax.jit(jax.vmap(flux))(rprs, c1, fp))
    for row, r, k1, f in zip(got, rprs.tolist(), c1.tolist(), fp.tolist()):
        want = power2ld.transit(t, t0, per, r, a, inc, k1, c2, ecc, w, fp=f, **light)
        np.testing.assert_array_equal(row, want)


@pytest.mark.parametrize("light", [dict(fp=-1e-3), dict(rstar=0.0), dict(rstar=-1.0),
                                   dict(fp=1e-3, hotspot_offset=np.inf, phase_function="cosine"),
                                   dict(fp_night=-1e-4, phase_function="cosine")],
                         ids=["fp < 0", "rstar 0", "rstar < 0", "offset inf", "night < 0"])
def test_the_planets_light_outside_its_domain_is_nan_and_refused_by_numpy(light):
    with pytest.raises(ValueError):
        power2ld.transit(WHOLE_ORBIT, *ELEMENTS, **light)
    assert np.isnan(np.asarray(p2.transit(WHOLE_ORBIT, *ELEMENTS, **light))).all()
    name = next(iter(light))
    slope = jax.jit(jax.grad(lambda v: p2.transit(WHOLE_ORBIT, *ELEMENTS,
                                                  **dict(light, **{name: v})).sum()))(
        float(light[name]))
    assert np.isnan(float(slope))


def _numpy_error(**keywords):
    with pytest.raises((ValueError, TypeError)) as error:
        power2ld.transit(WHOLE_ORBIT, *ELEMENTS, **keywords)
    return error


@pytest.mark.parametrize("keywords", [
    dict(fp=1e-3, phase_function="sine"),
    dict(phase_function="sine"),
    dict(fp=1e-3, fp_night=1e-4),  # the night side belongs to the cosine form
    dict(fp=1e-3, hotspot_offset=5.0),
    dict(transit_times=[[0.004, 3.004]]),
    dict(transit_times=[]),
    dict(supersample="all", exp_time=0.02),
], ids=["phase name", "phase name alone", "night with lambert", "offset with lambert",
        "transit times 2-d", "no transit times", "supersample word"])
def test_what_numpy_refuses_is_refused_in_its_words(keywords):
    want = _numpy_error(**keywords)
    with pytest.raises(want.type) as got:
        p2.transit(WHOLE_ORBIT, *ELEMENTS, **keywords)
    assert str(got.value) == str(want.value)
    assert getattr(got.value, "arguments", None) == getattr(want.value, "arguments", None)


# --- transit times and integrated exposures -------------------------------------------------

TIMES = np.array([0.0015, 3.0062, 6.0021, 8.9978])
SERIES = np.concatenate([k * 3.0 + np.linspace(-0.12, 0.12, 60) for k in range(4)])


@pytest.mark.parametrize("options", [{}, dict(exp_time=0.02, supersample=5)],
                         ids=["instants", "exposures"])
def test_transit_times_are_the_numpy_call_bit_for_bit_flux_and_partials(options):
    got = jax.jit(lambda T, *e: p2.transit(SERIES, *e, transit_times=T, **options))(
        TIMES, *ELEMENTS)
    np.testing.assert_array_equal(np.asarray(got), power2ld.transit(
        SERIES, *ELEMENTS, transit_times=TIMES, **options))
    _, partials = power2ld.transit(SERIES, *ELEMENTS, transit_times=TIMES, grad=True, **options)
    rows = jax.jit(jax.jacfwd(lambda T, *e: p2.transit(SERIES, *e, transit_times=T, **options),
                              argnums=tuple(range(10))))(jnp.asarray(TIMES), *ELEMENTS)
    assert rows[0].shape == SERIES.shape + TIMES.shape
    np.testing.assert_array_equal(np.asarray(rows[0]).T, partials["transit_times"])
    for got, name in zip(rows[1:], NAMES):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)
    t = jnp.asarray(SERIES)
    _, by_t = jax.jit(lambda t: jax.jvp(lambda t: p2.transit(
        t, *ELEMENTS, transit_times=TIMES, **options), (t,), (jnp.ones_like(t),)))(t)
    np.testing.assert_array_equal(np.asarray(by_t), -partials["transit_times"].sum(axis=0))


def test_vmap_over_transit_times_and_times_that_are_no_consecutive_transits():
    sets = np.stack([TIMES, TIMES + 1e-3, TIMES[::-1], TIMES * np.array([1, 1, np.nan, 1])])
    got = np.asarray(jax.jit(jax.vmap(lambda T: p2.transit(SERIES, *ELEMENTS, transit_times=T)))(
        sets))
    for row, T in zip(got[:2], sets[:2]):
        np.testing.assert_array_equal(row, power2ld.transit(SERIES, *ELEMENTS, transit_times=T))
    assert np.isnan(got[2:]).all()  # out of order; not finite: refused by NumPy
    for T in sets[2:]:
        with pytest.raises(ValueError, match="transit_times"):
            power2ld.transit(SERIES, *ELEMENTS, transit_times=T)
    grads = jax.jit(jax.vmap(jax.grad(
        lambda T: p2.transit(SERIES, *ELEMENTS, transit_times=T).sum())))(sets)
    _, partials = power2ld.transit(SERIES, *ELEMENTS, transit_times=TIMES, grad=True)
    np.testing.assert_allclose(np.asarray(grads[0]), partials["transit_times"].sum(axis=1),
                               rtol=1e-12, atol=1e-13)  # sums in another order
    assert np.isnan(np.asarray(grads[2:])).all()


def test_integrated_exposures_are_the_numpy_call_bit_for_bit_one_row_at_a_time():
    options = dict(exp_time=0.0208, supersample="integrate", max_err=1e-7)
    t = T[::6]
    radii = jnp.array([0.08, 0.1, 0.12])  # on one orbit: still row by row, integrated
    got = np.asarray(jax.jit(jax.vmap(lambda r: p2.transit(t, ELEMENTS[0], ELEMENTS[1], r,
                                                           *ELEMENTS[3:], **options)))(radii))
    for row, r in zip(got, radii):
        np.testing.assert_array_equal(row, power2ld.transit(t, ELEMENTS[0], ELEMENTS[1], float(r),
                                                            *ELEMENTS[3:], **options))
    rows = jax.jit(jax.jacfwd(lambda *e: p2.transit(t, *e, **options), argnums=tuple(range(9))))(
        *ELEMENTS)
    _, partials = power2ld.transit(t, *ELEMENTS, grad=True, **options)
    for got, name in zip(rows, NAMES):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)


@pytest.mark.parametrize("light", [dict(rstar=1.0), dict(fp=1e-3, a_beam=2e-6, rstar=1.2)],
                         ids=["delay", "light and delay"])
def test_integrated_exposures_with_the_planets_light_are_the_numpy_calls(light):
    keywords = dict(light, exp_time=0.02, supersample="integrate")
    t = np.linspace(-0.1, 0.1, 41)
    want = power2ld.transit(t, *ELEMENTS, **keywords)
    np.testing.assert_array_equal(np.asarray(jax.jit(
        lambda t: p2.transit(t, *ELEMENTS, **keywords))(t)), want)
    _, partials = power2ld.transit(t, *ELEMENTS, grad=True, **keywords)
    slope = jax.jit(jax.jacfwd(lambda rprs: p2.transit(
        t, *ELEMENTS[:2], rprs, *ELEMENTS[3:], **keywords)))(float(ELEMENTS[2]))
    np.testing.assert_allclose(np.asarray(slope), partials["rprs"], rtol=1e-12, atol=1e-15)
