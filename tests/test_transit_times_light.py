"""Per-epoch transit times with the planet's light and with the light-travel time.

References: each transit (and each eclipse, under the mean of its transits' shifts) against
the linear ephemeris' call at times shifted by hand; the delay against its 40-digit mpmath
solution; the partials against central differences; power2ld.jax against the NumPy call.
"""

import math

import numpy as np
import pytest
from test_planet_light import mp_emitted_time, richardson

from conftest import assert_same_bits
from power2ld import _epoch_shift, _orbit, transit

CIRCULAR = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)
ECCENTRIC = dict(t0=0.2, per=2.1, rprs=0.12, a=6.0, inc=88.0, c1=0.7, c2=0.6, ecc=0.3, w=40.0)
EFFECTS = {
    "lambert": dict(fp=1e-3),
    "cosine, star's variations, delay": dict(fp=8e-4, phase_function="cosine", fp_night=1e-4,
                                             hotspot_offset=12.0, a_ellip=2e-5, a_beam=3e-6,
                                             rstar=1.3),
    "delay alone": dict(rstar=1.3),
}
# offsets of a few minutes from the linear ephemeris
OFFSETS = np.array([4.0, -3.0, 6.5, -1.0]) / 1440.0


def transit_times(o):
    return o["t0"] + o["per"] * np.arange(OFFSETS.size) + OFFSETS


def shift(o, times, n):
    return times[n] - (o["t0"] + n * o["per"])


def knots(o, times, light):
    elements = _orbit.orbit_elements(o["t0"], o["per"], o["a"], o["inc"], o.get("ecc", 0.0),
                                     o.get("w", 90.0))
    return _epoch_shift._knots(times, elements, o["rprs"], light.get("rstar", 0.0))[0]


def lit(light):
    return any(light.get(name, 0.0) != 0.0 for name in _epoch_shift.LIGHT_AMPLITUDES)


@pytest.mark.parametrize("o", [CIRCULAR, ECCENTRIC], ids=["circular", "eccentric"])
@pytest.mark.parametrize("light", EFFECTS.values(), ids=EFFECTS.keys())
@pytest.mark.parametrize("sampling", [dict(), dict(exp_time=0.004, supersample=3)],
                         ids=["instant", "supersampled"])
def test_each_transit_is_the_linear_ephemeris_shifted_by_hand(o, light, sampling):
    times = transit_times(o)
    # the transits' windows (the knots) hold their contacts (where the dark flux leaves 1)
    k = knots(o, times, light)
    for n in range(times.size):
        t = np.linspace(k.K[4 * n], k.K[4 * n + 1], 301)
        dark = transit(t - shift(o, times, n), **o)
        assert dark[0] == dark[-1] == 1.0 and dark.min() < 0.99
        # exposures whose every sub-exposure is in the window
        half = 0.5 * sampling.get("exp_time", 0.0)
        t = np.linspace(k.K[4 * n] + half, k.K[4 * n + 1] - half, 301)
        moved = t - shift(o, times, n)
        got = transit(t, **o, **light, **sampling, transit_times=times)
        want = transit(moved, **o, **light, **sampling)
        if sampling:  # each sub-exposure shifted, not its exposure's middle: a rounding apart
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)
        else:
            assert_same_bits(got, want)
        assert not np.array_equal(got, transit(t, **o, **light, **sampling))


@pytest.mark.parametrize("o", [CIRCULAR, ECCENTRIC], ids=["circular", "eccentric"])
def test_each_eclipse_moves_by_the_mean_of_its_transits_shifts(o):
    light = EFFECTS["cosine, star's variations, delay"]
    times = transit_times(o)
    k = knots(o, times, light)
    for n in range(times.size - 1):
        # the eclipse window: the knots after transit n's two
        start, end = k.K[4 * n + 2], k.K[4 * n + 3]
        t = np.linspace(start, end, 401)
        mean = 0.5 * (shift(o, times, n) + shift(o, times, n + 1))
        got = transit(t, **o, **light, transit_times=times)
        want = transit(t - mean, **o, **light)
        assert_same_bits(got, want)
        # the eclipse is there (the model's own, off half phase when eccentric), and moved
        assert min(got[0], got[-1]) > got.min() + 0.6 * light["fp"]
        assert np.abs(got - transit(t, **o, **light)).max() > 1e-6


@pytest.mark.parametrize("light", [EFFECTS["lambert"], EFFECTS["cosine, star's variations, delay"]],
                         ids=["lambert", "cosine"])
def test_the_light_is_continuous_across_the_window_edges(light):
    o = ECCENTRIC
    times = transit_times(o)
    edges = knots(o, times, light).K
    eps = 1e-9
    below = transit(edges - eps, **o, **light, transit_times=times)
    above = transit(edges + eps, **o, **light, transit_times=times)
    assert np.abs(above - below).max() < 1e-11
    # a shift constant per epoch would jump at the boundaries by some 1e-5
    bounds = 0.5 * (times[1:] + times[:-1])
    lin = [transit(b + s * eps - shift(o, times, n + (s > 0)), **o, **light)
           for b, n in zip(bounds, range(times.size)) for s in (-1, 1)]
    assert np.abs(np.diff(lin)[::2]).max() > 1e-6
    assert np.abs(np.diff(transit(bounds[:, None] + np.array([-eps, eps]), **o, **light,
                                  transit_times=times), axis=1)).max() < 1e-11


@pytest.mark.parametrize("light", [dict(), dict(fp=1e-3)], ids=["dark", "lit"])
def test_the_delay_with_transit_times_against_mpmath(light):
    # a giant star: a delay of some 30 s at the contacts; the second transit, 3 minutes early
    o = CIRCULAR
    rstar = 150.0
    times = transit_times(o)
    n = 1
    dense = times[n] + np.linspace(-0.08, 0.08, 2001)
    flux = transit(dense, **o, **light, rstar=rstar, transit_times=times, max_err=1e-11)
    inside = np.flatnonzero(flux < (1.0 if not light else flux.max() - 1e-5))
    picks = [inside[0], inside[0] + 3, inside[-1] - 3, inside[-1]]
    for i in picks:
        te, _ = mp_emitted_time(dense[i] - times[n], o["per"], o["a"], o["inc"], 0.0, 90.0,
                                rstar)
        want = transit(o["t0"] + float(te), **o, **light, max_err=1e-11)
        assert abs(flux[i] - want) <= 1e-9, i


CASES = {
    "circular, lambert": (CIRCULAR, EFFECTS["lambert"]),
    "eccentric, cosine, delay": (ECCENTRIC, EFFECTS["cosine, star's variations, delay"]),
    "eccentric, delay alone": (ECCENTRIC, EFFECTS["delay alone"]),
}


def series(o, times):
    """Times over the transits, the eclipses and the ramps between them."""
    per = o["per"]
    return np.concatenate([times[0] - 0.3 * per + np.linspace(0, 3.6 * per, 160),
                           times[1] + np.linspace(-0.03, 0.03, 20) * per])


@pytest.mark.parametrize("case", CASES, ids=CASES.keys())
def test_partials_against_central_differences(case):
    o, light = CASES[case]
    times = transit_times(o)
    t = series(o, times)
    flux, partials = transit(t, **o, **light, transit_times=times, grad=True)
    assert partials["transit_times"].shape == (times.size, t.size)
    np.testing.assert_array_equal(partials["t0"], 0.0)
    # 10 max_err per unit; a time's partials are the model's by d times the planet's sky
    # speed (stellar radii a day), which the promise per day takes along
    speed = 2 * math.pi * o["a"] / o["per"]
    promise = 10 * 1e-6 * speed

    def call(**change):
        kw = dict(o, **light, transit_times=times)
        kw.update(change)
        return transit(t, **kw, max_err=1e-12)

    for n in range(times.size):
        def moved(x):
            changed = times.copy()
            changed[n] = x
            return call(transit_times=changed)

        diff = richardson(moved, times[n], 1e-6)  # small steps: the contacts' curvature
        assert np.abs(partials["transit_times"][n] - diff).max() < promise, n
        assert np.abs(diff).max() > 1e-2  # each transit time moves the curve
    steps = dict(t0=1e-6, per=1e-7, rprs=1e-6, a=1e-5, inc=1e-4, ecc=1e-6, w=1e-4)
    steps.update({name: 1e-6 for name in ("fp", "a_ellip", "a_beam") if name in light})
    if "rstar" in light:
        steps["rstar"] = 1e-3
    base = dict(o, **light)
    for name, h in steps.items():
        x = base.get(name, 0.0)
        if name == "ecc" and x == 0.0:
            continue  # a one-sided slope, the model's own (the shift adds none at e = 0)
        diff = richardson(lambda x: call(**{name: x}), x, 2 * h)
        assert np.abs(partials[name] - diff).max() < promise, name


def test_shapes_masks_and_scalars():
    o, light = CIRCULAR, EFFECTS["lambert"]
    times = transit_times(o)
    t = series(o, times)[:180].reshape(12, 15)
    kw = dict(o, **light, transit_times=times)
    flat = transit(t.ravel(), **kw)
    assert_same_bits(transit(t, **kw), flat.reshape(t.shape))
    flux, partials = transit(t, **kw, grad=True)
    assert flux.shape == t.shape and partials["transit_times"].shape == (times.size,) + t.shape
    one = transit(float(t[0, 3]), **kw)
    assert isinstance(one, float) and one == transit(t[0, 3:4], **kw)[0]
    masked = np.ma.masked_array(t, mask=t > t[6, 0])
    got = transit(masked, **kw)
    assert got.mask.sum() == masked.mask.sum()
    assert_same_bits(got[~masked.mask].data, transit(t[~masked.mask], **kw))
    assert math.isnan(transit(np.nan, **kw))


def test_refusals_name_the_argument():
    times = transit_times(CIRCULAR)
    # a planet so close that the transit and the eclipse windows would meet
    close = dict(CIRCULAR, a=1.2, rprs=0.3)
    with pytest.raises(ValueError, match="apart on the orbit") as caught:
        transit(times, **close, fp=1e-3, transit_times=times)
    assert caught.value.arguments == ("transit_times",)
    # ... which a dark planet with the delay does not need
    assert np.isfinite(transit(times, **close, rstar=1.0, transit_times=times)).all()


def test_channels_rows_are_the_single_channel_calls():
    o, light = ECCENTRIC, EFFECTS["cosine, star's variations, delay"]
    times = transit_times(o)
    t = series(o, times)
    law = {k: v for k, v in o.items() if k != "rprs"}
    kw = dict(light, fp=[8e-4, 0.0], transit_times=times)  # one channel lit, one dark
    flux, partials = transit(t, rprs=[0.12, 0.1], **law, **kw, grad=True)
    assert partials["transit_times"].shape == (2, times.size, t.size)
    for i, (rprs, fp) in enumerate([(0.12, 8e-4), (0.1, 0.0)]):
        one = dict(kw, fp=fp)
        assert_same_bits(transit(t, rprs=rprs, **law, **one), transit(
            t, rprs=[0.12, 0.1], **law, **kw)[i])
        own_flux, own = transit(t, rprs=rprs, **law, **one, grad=True)
        assert_same_bits(flux[i], own_flux)
        for name in ("transit_times", "a", "per"):
            assert_same_bits(partials[name][i], own[name])


def test_dask_gives_the_numpy_bits():
    da = pytest.importorskip("dask.array")
    o, light = ECCENTRIC, EFFECTS["cosine, star's variations, delay"]
    times = transit_times(o)
    t = np.linspace(times[0] - 1.0, times[-1] + 1.0, 600)
    kw = dict(o, **light, transit_times=times)
    assert_same_bits(transit(da.from_array(t, chunks=300), **kw).compute(),
                     np.concatenate([transit(t[i:i + 300], **kw) for i in (0, 300)]))


# --- power2ld.jax ------------------------------------------------------------------------

NINE = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")


@pytest.fixture(scope="module")
def p2():
    jax = pytest.importorskip("jax")
    jax.config.update("jax_enable_x64", True)
    from power2ld import jax as p2
    return p2


# (the dark planet's shift and the circular orbit's instants: in the next test)
@pytest.mark.parametrize("case, sampling", [
    ("eccentric, cosine, delay", dict()),
    ("circular, lambert", dict(exp_time=0.01, supersample=3))],
    ids=["eccentric, cosine, delay", "circular, lambert, supersampled"])
def test_jax_values_and_partials_are_numpys(p2, case, sampling):
    import jax
    o, light = CASES[case]
    o = dict(dict(ecc=0.0, w=90.0), **o)
    times = transit_times(o)
    t = series(o, times)
    kw = dict(light, **sampling)
    want = transit(t, **o, **kw, transit_times=times)
    _, partials = transit(t, **o, **kw, transit_times=times, grad=True)
    names = NINE + tuple(name for name in ("fp", "rstar") if name in light)
    packed = np.concatenate([[dict(o, **light)[name] for name in names], times])

    def flux(v):
        given = dict(zip(names, v))
        return p2.transit(t, *(given[name] for name in NINE), **dict(kw, **{
            name: given[name] for name in names[9:]}), transit_times=v[len(names):])

    # one compilation for the values and every partial
    got, jac = jax.jit(lambda v: (flux(v), jax.jacfwd(flux)(v)))(packed)
    # the shift is formed by XLA, which fuses a multiply and an add into one rounding: the
    # moved times, and so the fluxes, may differ in their last bit
    np.testing.assert_allclose(np.asarray(got), want, rtol=0, atol=5e-16)
    jac = np.asarray(jac)
    np.testing.assert_allclose(jac[:, len(names):].T, partials["transit_times"], rtol=1e-9,
                               atol=1e-12)
    for i, name in enumerate(names):
        # the windows' partials: JAX's by differentiation, NumPy's by differences
        np.testing.assert_allclose(jac[:, i], partials[name], rtol=1e-7, atol=1e-11,
                                   err_msg=name)


def test_jax_vmap_over_transit_times_and_nan_for_what_numpy_refuses(p2):
    import jax
    o, light = CIRCULAR, EFFECTS["lambert"]
    times = transit_times(o)
    t = series(o, times)
    elements = tuple(dict(dict(ecc=0.0, w=90.0), **o)[name] for name in NINE)
    sets = np.stack([times, times + 2e-3, times[::-1], times * np.array([1, 1, np.nan, 1])])
    got = np.asarray(jax.jit(jax.vmap(lambda T: p2.transit(t, *elements, **light,
                                                           transit_times=T)))(sets))
    for row, T in zip(got[:2], sets[:2]):
        np.testing.assert_allclose(row, transit(t, **o, **light, transit_times=T), rtol=0,
                                   atol=5e-16)
    assert np.isnan(got[2:]).all()
    # an orbit whose windows would meet: NaN, where NumPy raises
    close = p2.transit(t, 0.0, 3.0, 0.3, 1.2, 87.0, 0.7, 0.6, fp=1e-3, transit_times=times)
    assert np.isnan(np.asarray(close)).all()
    # fp traced at 0 takes the dark planet's shift, as the NumPy call with fp = 0, and its
    # partial by fp is the NumPy call's
    dark, by = jax.jit(lambda fp, T: (p2.transit(t, *elements, fp=fp, rstar=1.0, transit_times=T),
                                      jax.jacfwd(lambda fp, T: p2.transit(
                                          t, *elements, fp=fp, rstar=1.0, transit_times=T),
                                          argnums=(0, 1))(fp, T)))(0.0, times)
    _, partials = transit(t, **o, rstar=1.0, transit_times=times, grad=True)
    np.testing.assert_allclose(np.asarray(dark), transit(t, **o, rstar=1.0, transit_times=times),
                               rtol=0, atol=5e-16)
    np.testing.assert_allclose(np.asarray(by[0]), partials["fp"], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(np.asarray(by[1]).T, partials["transit_times"], rtol=1e-9,
                               atol=1e-12)
