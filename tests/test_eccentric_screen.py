"""The eccentric orbit's screen: times far from the transit skipped by their phase alone.

The screen only skips times whose flux is exactly 1 (and partials exactly 0), so a transit
with it must have the bits of one without it. The reference without it: the orbit's positions
from `separation` (which solves Kepler's equation at every time), the flux of those in front by
the kernel at their separations, 1 behind. A window too narrow shows as a flux of 1 where the
reference has the body on the star.
"""

import math

import numpy as np
import pytest

from conftest import assert_same_bits
from power2ld import _core, transit

C1, C2, MAX_ERR = 0.7, 0.6, 1e-6


def random_orbits(count, seed):
    """Eccentric orbits, e up to 0.9, from central to grazing (and some missing the star), w
    over several turns, some close enough that the screen is off."""
    rng = np.random.default_rng(seed)
    orbits = []
    for j in range(count):
        ecc = rng.uniform(0.01, 0.9)
        w = rng.uniform(-2.0 * math.pi, 4.0 * math.pi)
        rprs = rng.uniform(0.02, 0.3)
        a = (1.0 + rprs) / (1.0 - ecc) * rng.uniform(0.7 if j % 5 == 0 else 1.05, 8.0)
        # impact parameter at mid-transit, mostly about the grazing ones
        b = (1.0 + rprs) * (rng.uniform(0.8, 1.05) if j % 2 else rng.uniform(0.0, 1.0))
        r_transit = a * (1.0 - ecc**2) / (1.0 + ecc * math.sin(w))
        inc = math.acos(min(1.0, b / r_transit))
        orbits.append(dict(t0=rng.uniform(-5.0, 5.0), per=rng.uniform(0.5, 30.0), rprs=rprs,
                           a=a, inc=inc, ecc=ecc, w=w))
    return orbits


def times_of(o, rng):
    """Dense across two whole orbits, denser across the transit's contacts, and a time far
    from t0 (its phase rounded)."""
    per, t0 = o["per"], o["t0"]
    t = t0 + per * np.concatenate([np.linspace(-1.0, 1.0, 30_001), rng.uniform(-1.0, 1.0, 5000),
                                   [4.0e5 + 0.25]])
    d, z = _core.separation(t, t0, per, o["a"], o["inc"], o["ecc"], o["w"])
    near = t[(z > 0.0) & (np.abs(d - (1.0 + o["rprs"])) < 0.1)]
    if near.size:
        lo, hi = near.min(), near.max()
        t = np.concatenate([t, np.linspace(lo - 0.01 * per, hi + 0.01 * per, 6001)])
    return rng.permutation(t)


def reference(t, o, grad=False):
    d, z = _core.separation(t, o["t0"], o["per"], o["a"], o["inc"], o["ecc"], o["w"])
    front = ~(z <= 0.0)
    flux = np.ones_like(t)
    if not grad:
        flux[front] = _core.light_curve(d[front], o["rprs"], C1, C2, MAX_ERR, 1, _core.KERNEL)
        return flux, d, front
    f, partials = _core.light_curve_grad(d[front], o["rprs"], C1, C2, MAX_ERR, 1, _core.KERNEL)
    flux[front] = f
    rows = np.zeros((4, t.size))
    rows[:, front] = partials
    return flux, rows, front


def screened(t, o, grad=False, times=None):
    call = _core.transit_grad if grad else _core.transit
    extra = () if times is None else (times,)
    return call(t, o["t0"], o["per"], o["rprs"], o["a"], o["inc"], C1, C2, o["ecc"], o["w"],
                0.0, 1, MAX_ERR, 1, _core.KERNEL, *extra)


# Edge-on with periastron at mid-transit, where the bound the window is derived from is
# nearly reached at its ends: a window any narrower cuts into the transit's contacts.
TIGHT = [dict(t0=0.2, per=5.0, rprs=0.1, a=a, inc=0.5 * math.pi, ecc=ecc, w=0.5 * math.pi)
         for a, ecc in [(20.0, 0.3), (40.0, 0.9), (12.0, 0.5), (3.0, 0.6), (1.8, 0.35)]]
ORBITS = TIGHT + random_orbits(24, seed=21)


@pytest.mark.parametrize("o", ORBITS, ids=range(len(ORBITS)))
def test_the_screened_flux_has_the_bits_of_kepler_at_every_time(o):
    rng = np.random.default_rng(3)
    t = times_of(o, rng)
    want, d, front = reference(t, o)
    assert_same_bits(screened(t, o), want)
    # the orbits reach the star, and most of each is far from it
    if o["a"] * (1.0 - o["ecc"]) > 1.0 + o["rprs"] and o["inc"] > 0.0:
        assert np.mean(front & (d < 1.0 + o["rprs"])) < 0.5


@pytest.mark.parametrize("o", TIGHT + ORBITS[len(TIGHT)::4])
def test_the_screened_partials_are_those_of_kepler_at_every_time(o):
    rng = np.random.default_rng(4)
    t = times_of(o, rng)[::3]
    flux, partials = screened(t, o, grad=True)
    want, rows, _ = reference(t, o, grad=True)
    assert_same_bits(flux, want)
    # by rprs, c1 and c2: the kernel's (+0 where it gives −0)
    assert_same_bits(partials[[2, 7, 8]], 0.0 + rows[1:])
    # the orbit's partials move wherever the flux moves with d
    orbit = partials[[0, 1, 3, 4, 5, 6]]
    moves = rows[0] != 0.0
    assert np.all(np.any(orbit[:, moves] != 0.0, axis=0))
    assert np.all(orbit[:, ~moves] == 0.0)


def test_per_epoch_transit_times_have_the_bits_of_each_epochs_orbit():
    # an eccentric orbit whose transits come early and late by up to 0.2 of an orbit, so that
    # each epoch's own window, not the linear ephemeris', decides
    o = dict(t0=0.3, per=2.5, rprs=0.1, a=7.0, inc=math.radians(88.5), ecc=0.45, w=1.1)
    rng = np.random.default_rng(8)
    epochs = o["t0"] + o["per"] * (np.arange(-3, 4) + rng.uniform(-0.2, 0.2, 7))
    t = np.sort(rng.uniform(epochs[0] - o["per"], epochs[-1] + o["per"], 40_000))
    bounds = 0.5 * (epochs[1:] + epochs[:-1])
    epoch = np.searchsorted(bounds, t, side="right")
    want = np.ones_like(t)
    for k, T in enumerate(epochs):
        mine = epoch == k
        d, z = _core.separation(t[mine], T, o["per"], o["a"], o["inc"], o["ecc"], o["w"])
        f = np.ones(d.size)
        front = ~(z <= 0.0)
        f[front] = _core.light_curve(d[front], o["rprs"], C1, C2, MAX_ERR, 1, _core.KERNEL)
        want[mine] = f
    assert np.any(want < 1.0)
    assert_same_bits(screened(t, o, times=epochs), want)
    flux, _ = screened(t, o, grad=True, times=epochs)
    assert_same_bits(flux, want)


@pytest.mark.parametrize("o", TIGHT[:3] + ORBITS[len(TIGHT):len(TIGHT) + 4])
def test_the_light_travel_screen_has_the_bits_of_the_delay_everywhere(o):
    # a giant star, delays of hours; a beaming of 1e-300 sends the call through the system
    # model, which solves the orbit and the delay at every time
    rng = np.random.default_rng(6)
    t = times_of(o, rng)[::2]
    kw = dict(t0=o["t0"], per=o["per"], rprs=o["rprs"], a=o["a"], inc=math.degrees(o["inc"]),
              c1=C1, c2=C2, ecc=o["ecc"], w=math.degrees(o["w"]), rstar=150.0, nthreads=1)
    assert_same_bits(transit(t, **kw), transit(t, **kw, a_beam=1e-300))
