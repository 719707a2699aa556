"""Channels on one orbit: transit with rprs, c1, c2 as vectors, every row bit for bit the
transit of that channel alone (flux and partials), and transits' rows that share an orbit."""

import numpy as np
import pytest

from conftest import assert_same_bits
from power2ld import _dask, transit, transits
from power2ld._checks import ArgumentError

# A body on the far side of the star's limb for the larger channels only, no body at all, a
# uniform disk with c2 < -2 and an occulter larger than the star among ordinary channels.
RPRS = np.array([0.1, 0.0, 0.12, 0.3, 0.02, 1.5, 0.08])
C1 = np.array([0.7, 0.5, 0.0, 0.6, 0.9, 0.4, 0.2])
C2 = np.array([0.6, 0.3, -2.5, 1.2, 0.1, 0.8, 2.5])

ORBITS = {  # t0, per, a, inc, ecc, w
    "circular": (0.0, 3.0, 8.0, 87.0, 0.0, 90.0),
    "grazing": (0.01, 2.5, 6.0, 80.5, 0.0, 90.0),  # impact parameter 0.99
    "eccentric": (0.005, 4.0, 10.0, 88.0, 0.4, 300.0),
    "close": (0.0, 1.0, 1.6, 90.0, 0.0, 90.0),  # the body's reach beyond π/4 of the orbit
}


def one_by_one(t, orbit, rprs, c1, c2, **options):
    t0, per, a, inc, ecc, w = orbit
    return [transit(t, t0, per, float(r), a, inc, float(x), float(y), ecc, w, **options)
            for r, x, y in zip(rprs, c1, c2)]


def times(count):
    t = np.linspace(-0.3, 0.3, count)
    t[::7] = np.nan
    return t


@pytest.mark.parametrize("orbit", ORBITS.values(), ids=ORBITS.keys())
@pytest.mark.parametrize("count", [12, 3000])  # the kernel; the interpolant
@pytest.mark.parametrize("options", [{}, dict(exp_time=0.02, supersample=5)],
                         ids=["instant", "supersampled"])
def test_every_channel_is_transit_of_that_channel_bit_for_bit(orbit, count, options):
    t = times(count)
    t0, per, a, inc, ecc, w = orbit
    want = one_by_one(t, orbit, RPRS, C1, C2, **options)
    for nthreads in (1, 3, None):
        got = transit(t, t0, per, RPRS, a, inc, C1, C2, ecc, w, nthreads=nthreads, **options)
        assert_same_bits(got, np.array(want))
    flux, partials = transit(t, t0, per, RPRS, a, inc, C1, C2, ecc, w, grad=True, **options)
    want = one_by_one(t, orbit, RPRS, C1, C2, grad=True, **options)
    assert_same_bits(flux, np.array([f for f, _ in want]))
    assert set(partials) == set(want[0][1])
    for name, rows in partials.items():
        assert_same_bits(rows, np.array([p[name] for _, p in want]))


def test_one_exposure_of_more_sub_exposures_than_a_block():
    t = np.linspace(-0.05, 0.05, 3)
    orbit = ORBITS["circular"]
    options = dict(exp_time=0.03, supersample=700)
    got = transit(t, orbit[0], orbit[1], RPRS[:3], *orbit[2:4], C1[:3], C2[:3], **options)
    assert_same_bits(got, np.array(one_by_one(t, orbit, RPRS[:3], C1[:3], C2[:3], **options)))
    flux, partials = transit(t, orbit[0], orbit[1], RPRS[:3], *orbit[2:4], C1[:3], C2[:3],
                             grad=True, **options)
    want = one_by_one(t, orbit, RPRS[:3], C1[:3], C2[:3], grad=True, **options)
    assert_same_bits(partials["inc"], np.array([p["inc"] for _, p in want]))


def test_long_calls_held_in_segments_of_times():
    # more sub-exposures than the shared separations hold at a time: several segments
    orbit = ORBITS["eccentric"]
    t0, per, a, inc, ecc, w = orbit
    law = (RPRS[:2], C1[:2], C2[:2])
    t = np.linspace(-0.2, 0.2, 300_000)
    options = dict(exp_time=0.001, supersample=4)
    got = transit(t, t0, per, law[0], a, inc, law[1], law[2], ecc, w, **options)
    assert_same_bits(got, np.array(one_by_one(t, orbit, *law, **options)))
    t = t[::3]
    options = dict(exp_time=0.001, supersample=3)
    flux, partials = transit(t, t0, per, law[0], a, inc, law[1], law[2], ecc, w, grad=True,
                             **options)
    want = one_by_one(t, orbit, *law, grad=True, **options)
    assert_same_bits(flux, np.array([f for f, _ in want]))
    assert_same_bits(partials["ecc"], np.array([p["ecc"] for _, p in want]))


def test_the_partials_are_each_channels_own():
    # A channel's flux moves with its own radius and law alone: against differences of the
    # vector call, with the other channels' values left as they are.
    t = np.linspace(-0.06, 0.06, 9)
    rprs, c1, c2 = np.array([0.1, 0.14]), np.array([0.6, 0.3]), np.array([0.5, 1.1])
    args = dict(t0=0.0, per=3.0, a=8.0, inc=88.0)
    _, partials = transit(t, rprs=rprs, c1=c1, c2=c2, grad=True, max_err=1e-10, **args)
    h = 1e-5
    for name, values in (("rprs", rprs), ("c1", c1), ("c2", c2)):
        for ch in range(2):
            up, down = values.copy(), values.copy()
            up[ch] += h
            down[ch] -= h
            law = dict(rprs=rprs, c1=c1, c2=c2)
            f_up = transit(t, **dict(law, **{name: up}), max_err=1e-12, **args)
            f_down = transit(t, **dict(law, **{name: down}), max_err=1e-12, **args)
            slope = (f_up - f_down) / (2 * h)
            assert (slope[1 - ch] == 0.0).all()  # the other channel does not move
            np.testing.assert_allclose(partials[name][ch], slope[ch], atol=1e-6)


@pytest.mark.parametrize("t_shape", [(), (5,), (2, 3)])
@pytest.mark.parametrize("law", [dict(rprs=[0.1, 0.11, 0.12], c1=0.7, c2=0.6),
                                 dict(rprs=0.1, c1=[0.7, 0.6, 0.5], c2=[0.6, 0.6, 0.7])],
                         ids=["radii", "laws"])
def test_shapes_scalars_broadcast_against_the_channels(t_shape, law):
    t = np.linspace(-0.05, 0.05, int(np.prod(t_shape))).reshape(t_shape)
    flux = transit(t, 0.0, 3.0, a=8.0, inc=87.0, **law)
    assert flux.shape == (3,) + t_shape
    _, partials = transit(t, 0.0, 3.0, a=8.0, inc=87.0, grad=True, **law)
    assert all(p.shape == (3,) + t_shape for p in partials.values())
    first = {k: (v if np.ndim(v) == 0 else v[0]) for k, v in law.items()}
    assert_same_bits(flux[0], transit(t, 0.0, 3.0, a=8.0, inc=87.0, **first))


def test_one_channel_no_channels_no_times_and_masked_times():
    t = np.linspace(-0.05, 0.05, 6)
    assert transit(np.empty(0), 0.0, 3.0, [0.1, 0.2], 8.0, 87.0, 0.7, 0.6).shape == (2, 0)
    assert transit(t, 0.0, 3.0, [0.1], 8.0, 87.0, 0.7, 0.6).shape == (1, 6)
    assert transit(t, 0.0, 3.0, np.empty(0), 8.0, 87.0, 0.7, 0.6).shape == (0, 6)
    masked = np.ma.masked_array(t, mask=[0, 1, 0, 0, 1, 0])
    flux = transit(masked, 0.0, 3.0, [0.1, 0.2], 8.0, 87.0, 0.7, 0.6)
    assert flux.shape == (2, 6) and flux.mask.tolist() == [masked.mask.tolist()] * 2
    assert_same_bits(flux[1].compressed(),
                     transit(t[~masked.mask], 0.0, 3.0, 0.2, 8.0, 87.0, 0.7, 0.6))


@pytest.mark.parametrize("law, fault, names", [
    (dict(rprs=[0.1, -0.1], c1=0.7, c2=0.6), "channel 1: rprs", ("rprs",)),
    (dict(rprs=[0.1, 0.1], c1=[0.7, 0.5, 0.4], c2=0.6), "same length", ("rprs", "c1", "c2")),
    (dict(rprs=0.1, c1=[0.7, 1.0], c2=[0.6, -2.0]), "channel 1: c1 = 1.0", ("c1", "c2")),
    (dict(rprs=[[0.1, 0.2]], c1=0.7, c2=0.6), "vector of one value a channel", ("rprs",)),
    (dict(rprs=0.1, c1=[0.7, np.nan], c2=0.6), "channel 1: c1 must be finite", ("c1",)),
])
def test_refusals_name_the_argument_and_the_channel(law, fault, names):
    with pytest.raises(ArgumentError, match=fault) as error:
        transit(0.0, 0.0, 3.0, a=8.0, inc=87.0, **law)
    assert error.value.arguments == names


def test_refusals_of_types():
    with pytest.raises(TypeError, match="booleans"):
        transit(0.0, 0.0, 3.0, [True, False], 8.0, 87.0, 0.7, 0.6)
    with pytest.raises(TypeError, match="grad=True"):
        transit(np.ma.masked_array([0.0]), 0.0, 3.0, [0.1], 8.0, 87.0, 0.7, 0.6, grad=True)
    da = pytest.importorskip("dask.array")
    with pytest.raises(ArgumentError, match="NumPy array t"):
        transit(da.zeros(3), 0.0, 3.0, [0.1], 8.0, 87.0, 0.7, 0.6)
    # a uniform disk accepts any c2, in a vector as alone
    assert transit(0.0, 0.0, 3.0, [0.1], 8.0, 87.0, [0.0], [-3.0]).shape == (1,)


def test_transits_rows_on_one_orbit_are_computed_as_channels(monkeypatch):
    rows = 6
    params = dict(t0=np.full(rows, 0.01), per=np.full(rows, 3.0), rprs=RPRS[:rows],
                  a=np.full(rows, 8.0), inc=np.full(rows, 87.0), c1=C1[:rows], c2=C2[:rows],
                  ecc=np.full(rows, 0.2), w=np.full(rows, 70.0))
    t = times(400)
    want = np.array([transit(t, *(float(params[n][i]) for n in
                                  ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")))
                     for i in range(rows)])

    def refused(*args):
        raise AssertionError("rows on one orbit went row by row")

    with monkeypatch.context() as patch:
        patch.setattr(_dask._core, "transits", refused)
        assert_same_bits(transits(params, t, client=False), want)
        masked = transits(params, np.ma.masked_invalid(t), client=False)
        # a cluster worker's batch of such rows
        columns, count, source = _dask._columns(params)
        options = dict(exp_time=0.0, supersample=1, max_err=1e-6, nthreads=None)
        batch = _dask._batch(_dask._elements(columns, count, source), t, None, options)
        assert_same_bits(batch, want)
    assert_same_bits(masked.filled(np.nan), want)
    # an orbit that differs in a single bit goes row by row, with the same numbers
    params["t0"] = params["t0"].copy()
    params["t0"][3] = np.nextafter(0.01, 1.0)
    want[3] = transit(t, float(params["t0"][3]), 3.0, RPRS[3], 8.0, 87.0, C1[3], C2[3], 0.2, 70.0)
    assert_same_bits(transits(params, t, client=False), want)


def test_the_spectrum_example_recovers_the_injected_spectrum():
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "spectrum.py"
    module_spec = importlib.util.spec_from_file_location("spectrum", path)
    spectrum = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(spectrum)
    fit = spectrum.run(channels=24, seed=7)
    assert abs(fit["orbit"]["a"] - spectrum.ORBIT["a"]) < 0.1
    rprs, errors = fit["values"][0], fit["errors"]
    truth = spectrum.injected(fit["wavelength"])[0]
    assert np.sqrt(np.mean(((rprs - truth) / errors) ** 2)) < 2.0
    # the 2.7 µm feature stands out of the recovered spectrum
    feature = np.abs(fit["wavelength"] - 2.7) < 0.2
    continuum = (fit["wavelength"] > 1.0) & (fit["wavelength"] < 2.0)
    assert rprs[feature].mean() - rprs[continuum].mean() > 5 * errors[feature].max()


# More channels than some thread counts and fewer than others: the pool's rounds of builds and
# of a channel's runs of blocks, and the round of a channel a task whose separations the first
# task to need them computes.
@pytest.mark.parametrize("nthreads", [2, 5, 8, 40])
def test_rows_do_not_depend_on_how_the_channels_share_the_threads(nthreads):
    rng = np.random.default_rng(5)
    count = 12
    rprs, c1, c2 = rng.uniform(0.05, 0.2, count), rng.uniform(0.2, 0.9, count), \
        rng.uniform(0.1, 1.5, count)
    t = times(4000)
    t0, per, a, inc, ecc, w = ORBITS["eccentric"]
    want = transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, nthreads=1)
    assert_same_bits(want, np.array(one_by_one(t, ORBITS["eccentric"], rprs, c1, c2)))
    got = transit(t, t0, per, rprs, a, inc, c1, c2, ecc, w, nthreads=nthreads)
    assert_same_bits(got, want)
    flux, partials = transit(t[::4], t0, per, rprs, a, inc, c1, c2, ecc, w, grad=True,
                             nthreads=nthreads)
    one, by_one = transit(t[::4], t0, per, rprs, a, inc, c1, c2, ecc, w, grad=True, nthreads=1)
    assert_same_bits(flux, one)
    for name in ("t0", "a", "rprs", "c2"):
        assert_same_bits(partials[name], by_one[name])


@pytest.mark.parametrize("orbit", ["circular", "eccentric"])
@pytest.mark.parametrize("options", [{}, dict(exp_time=0.02, supersample=3)],
                         ids=["instant", "supersampled"])
def test_channels_with_transit_times_are_each_channels_call(orbit, options):
    t0, per, a, inc, ecc, w = ORBITS[orbit]
    late = t0 + per * np.arange(3) + np.array([0.004, -0.006, 0.01])
    t = np.concatenate([np.linspace(-0.2, 0.2, 700) + k * per for k in range(3)])
    t[::11] = np.nan
    law = RPRS[:4], C1[:4], C2[:4]
    for nthreads in (1, None):
        got = transit(t, t0, per, law[0], a, inc, law[1], law[2], ecc, w, nthreads=nthreads,
                      transit_times=late, **options)
        want = one_by_one(t, ORBITS[orbit], *law, transit_times=late, **options)
        assert_same_bits(got, np.array(want))
    flux, partials = transit(t, t0, per, law[0], a, inc, law[1], law[2], ecc, w, grad=True,
                             transit_times=late, **options)
    want = one_by_one(t, ORBITS[orbit], *law, grad=True, transit_times=late, **options)
    assert_same_bits(flux, np.array([f for f, _ in want]))
    assert set(partials) == set(want[0][1])
    assert partials["transit_times"].shape == (4, 3) + t.shape
    for name, rows in partials.items():
        assert_same_bits(rows, np.array([p[name] for _, p in want]))


def test_transit_times_move_each_channels_transit():
    # each transit of each channel lands at its own time: the channel's curve of the linear
    # ephemeris shifted by hand
    per = 3.0
    late = per * np.arange(2) + np.array([0.0, 0.01])
    t = per + np.linspace(-0.1, 0.1, 201)
    flux = transit(t, 0.0, per, [0.1, 0.13], 8.0, 87.0, [0.7, 0.4], 0.6, transit_times=late)
    shifted = transit(t - 0.01, 0.0, per, [0.1, 0.13], 8.0, 87.0, [0.7, 0.4], 0.6)
    np.testing.assert_allclose(flux, shifted, rtol=0, atol=1e-9)


LIT = [0.0, 2e-4, 1e-3, 0.0, 5e-4, 3e-3, 1e-4]  # dark channels among lit ones


@pytest.mark.parametrize("orbit", ["circular", "grazing", "eccentric"])
@pytest.mark.parametrize("light", [dict(), dict(phase_function="cosine", fp_night=1e-5,
                                                hotspot_offset=10.0, a_ellip=2e-5),
                                   dict(a_beam=3e-6, a_ellip=1e-5, exp_time=0.02,
                                        supersample=5, nthreads=4),
                                   dict(rstar=1.2)],
                         ids=["lambert", "cosine", "modulated-supersampled", "light-travel"])
def test_channels_with_the_planets_light_are_each_channels_call(light, orbit):
    t = np.linspace(-0.2, 3.2, 500)  # a transit, the phase curve and the eclipse
    t[::13] = np.nan
    t0, per, a, inc, ecc, w = ORBITS[orbit]
    got = transit(t, t0, per, RPRS, a, inc, C1, C2, ecc, w, fp=LIT, **light)
    want = [transit(t, t0, per, r, a, inc, x, y, ecc, w, fp=f, **light)
            for r, x, y, f in zip(RPRS.tolist(), C1.tolist(), C2.tolist(), LIT)]
    assert_same_bits(got, np.array(want))
    flux, partials = transit(t, t0, per, RPRS, a, inc, C1, C2, ecc, w, fp=LIT, grad=True,
                             **light)
    want = [transit(t, t0, per, r, a, inc, x, y, ecc, w, fp=f, grad=True, **light)
            for r, x, y, f in zip(RPRS.tolist(), C1.tolist(), C2.tolist(), LIT)]
    assert_same_bits(flux, np.array([f for f, _ in want]))
    for i, (_, own) in enumerate(want):
        for name, rows in own.items():
            assert_same_bits(partials[name][i], rows)
    # each channel's own eclipse depth: the planet wholly hidden at mid-eclipse, and just
    # before the eclipse the Lambert sphere's fp·(sin α + (π − α) cos α)/π
    if not light and orbit == "circular":
        before = 0.08  # days before mid-eclipse, clear of the star
        at = transit([per / 2 - before, per / 2], t0, per, RPRS[:3], a, inc, C1[:3], C2[:3],
                     ecc, w, fp=LIT[:3])
        alpha = np.arccos(np.cos(2 * np.pi * before / per) * np.sin(np.radians(inc)))
        phase = (np.sin(alpha) + (np.pi - alpha) * np.cos(alpha)) / np.pi
        np.testing.assert_allclose(at[:, 0] - 1.0, np.array(LIT[:3]) * phase, rtol=1e-12,
                                   atol=1e-15)
        assert (at[:, 1] == 1.0).all()


def test_lit_channels_of_masked_times_and_many_blocks():
    # times masked where unobserved; enough times for many of the shared blocks, on threads
    t = np.linspace(-0.3, 3.3, 40_001)
    masked = np.ma.masked_array(t, mask=np.arange(t.size) % 7 == 3)
    light = dict(phase_function="cosine", fp_night=2e-5, hotspot_offset=-15.0, a_beam=3e-6)
    got = transit(masked, 0.0, 3.0, RPRS[:4], 8.0, 87.0, C1[:4], C2[:4], fp=LIT[1:5],
                  nthreads=3, **light)
    assert isinstance(got, np.ma.MaskedArray)
    for i in range(4):
        want = transit(masked, 0.0, 3.0, float(RPRS[i]), 8.0, 87.0, float(C1[i]),
                       float(C2[i]), fp=LIT[1 + i], **light)
        np.testing.assert_array_equal(np.ma.getmaskarray(got[i]), np.ma.getmaskarray(want))
        assert_same_bits(got[i].compressed(), want.compressed())


def test_a_dark_channels_partial_by_fp_is_the_planets_light():
    # a channel with fp 0 is the transit, yet its flux moves with fp: against a difference
    t = np.array([0.75, 1.2, 1.5])
    fp = np.array([0.0, 1e-3])
    _, partials = transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, fp=fp, grad=True)
    h = 1e-6
    slope = (transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, fp=h)
             - transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)) / h
    np.testing.assert_allclose(partials["fp"][0], slope, rtol=1e-6, atol=1e-12)
    assert partials["fp"][0][2] == 0.0  # hidden at mid-eclipse


def test_fp_alone_a_vector_makes_channels():
    fp = [1e-4, 5e-4, 1e-3]
    flux = transit([0.0, 0.75, 1.5], 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, fp=fp)
    assert flux.shape == (3, 3)
    assert_same_bits(flux[1], transit([0.0, 0.75, 1.5], 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6,
                                      fp=5e-4))
    # a vector of zeros: the dark transit's own rows
    assert_same_bits(transit([0.0, 0.01], 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, fp=[0.0, 0.0]),
                     np.array([transit([0.0, 0.01], 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)] * 2))


@pytest.mark.parametrize("arguments, fault, names", [
    (dict(rprs=[0.1, 0.2], fp=[1e-4, 2e-4, 3e-4]), "fp must be a number or a vector", ("fp",)),
    (dict(rprs=[0.1, 0.2], fp=[1e-4, -1e-4]), "channel 1: fp must be >= 0", ("fp",)),
    (dict(rprs=0.1, fp=[[1e-4, 1e-4]]), "vector of one value a channel", ("fp",)),
    (dict(rprs=[0.1, 0.2], fp=1e-4, transit_times=[0.0, 0.4]), "consecutive transits",
     ("transit_times",)),
    (dict(rprs=[0.1, 0.2], transit_times=[0.0, 0.4]), "consecutive transits",
     ("transit_times",)),
    (dict(rprs=[0.1, 0.2], fp=[1e-4, 1e-4], fp_night=1e-5), "cosine", ("fp_night",)),
])
def test_refusals_of_the_new_effects_with_channels(arguments, fault, names):
    with pytest.raises(ArgumentError, match=fault) as error:
        transit(0.0, 0.0, 3.0, a=8.0, inc=87.0, c1=0.7, c2=0.6, **arguments)
    assert error.value.arguments == names
