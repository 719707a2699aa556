"""A dark planet's light-travel time, solved only where the body may touch the star.

The reference for the bits is the same delay solved at every time: a beaming amplitude of
1e-300 (which changes no flux, 1 + 1e-300 being 1) sends the call through the system model,
which delays every time. The reference for the numbers is the delay solved in mpmath. Large
stars make delays of hours, so that a margin too small for the delay would show at the contacts.
"""

import math

import numpy as np
import pytest
from test_planet_light import mp_emitted_time

from conftest import assert_same_bits
from power2ld import transit

ORBITS = {
    "hot Jupiter": dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6),
    "edge-on": dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=90.0, c1=0.7, c2=0.6),
    "grazing": dict(t0=0.1, per=1.3, rprs=0.2, a=3.0, inc=73.0, c1=0.5, c2=0.9),
    "close": dict(t0=0.1, per=0.6, rprs=0.3, a=1.6, inc=80.0, c1=0.5, c2=0.9),
    "eccentric": dict(t0=0.2, per=2.1, rprs=0.12, a=6.0, inc=88.0, c1=0.7, c2=0.6, ecc=0.3,
                      w=40.0),
    "eccentric, periastron at transit": dict(t0=0.0, per=4.0, rprs=0.1, a=9.0, inc=90.0,
                                             c1=0.7, c2=0.6, ecc=0.6, w=90.0),
}
# days of delay across the orbit: 2 k a sin(inc), k = 0.0027 d per 100 solar radii of star
STARS = [1.2, 150.0]


def times_around(o, n=6001):
    """Two orbits, densest across the transit and the eclipse, out of order, with a NaN."""
    per, t0 = o["per"], o["t0"]
    t = np.concatenate([np.linspace(t0 - per, t0 + per, n),
                        t0 + np.linspace(-0.08, 0.08, n) * per,
                        t0 + (0.5 + np.linspace(-0.08, 0.08, n)) * per])
    t = np.random.default_rng(5).permutation(t)
    t[17] = np.nan
    return t


@pytest.mark.parametrize("name", ORBITS)
@pytest.mark.parametrize("rstar", STARS)
def test_the_delay_near_the_transit_alone_has_the_bits_of_the_delay_everywhere(name, rstar):
    o = ORBITS[name]
    t = times_around(o)
    everywhere = transit(t, **o, rstar=rstar, a_beam=1e-300, nthreads=1)
    for nthreads in (1, 3):
        near = transit(t, **o, rstar=rstar, nthreads=nthreads)
        assert_same_bits(near, everywhere)
    # in order: the same bits at each time
    order = np.argsort(t)
    assert_same_bits(transit(t[order], **o, rstar=rstar), everywhere[order])
    # the delay matters: the transit moves
    assert not np.array_equal(near, transit(t, **o))


@pytest.mark.parametrize("name", ["hot Jupiter", "eccentric"])
def test_exposures_with_the_delay_have_the_bits_of_the_delay_everywhere(name):
    o = ORBITS[name]
    t = np.sort(times_around(o, 2001))[:-1]  # the NaN last
    kw = dict(o, rstar=150.0, exp_time=0.02, supersample=5)
    assert_same_bits(transit(t, **kw), transit(t, **kw, a_beam=1e-300))


@pytest.mark.parametrize("name", ["hot Jupiter", "eccentric"])
def test_the_contacts_move_with_the_delay_against_mpmath(name):
    # a giant star: the delay moves the contacts by k·a·(1 − cos φ), some 30 s at the
    # contacts (t0 stays the observed mid-transit); fluxes at the mpmath emitted times, at
    # the times where the flux changes fastest
    o = ORBITS[name]
    rstar = 150.0
    ecc, w = o.get("ecc", 0.0), o.get("w", 90.0)
    dense = o["t0"] + np.linspace(-0.12, 0.12, 4001) * o["per"]
    # (to 1e-11, so that the curve's own error, which differs between a call of many times and
    # one of a few, stays below the tolerance)
    flux = transit(dense, **o, rstar=rstar, max_err=1e-11)
    # the first and last times below 1, and their neighbours outside: the observed contacts
    inside = np.flatnonzero(flux < 1.0)
    assert inside.size > 100
    picks = [inside[0] - 1, inside[0], inside[0] + 3, inside[-1] - 3, inside[-1],
             inside[-1] + 1]
    moved = 0.0
    for i in picks:
        te, delay = mp_emitted_time(dense[i] - o["t0"], o["per"], o["a"], o["inc"], ecc, w,
                                    rstar)
        want = transit(o["t0"] + float(te), **o, max_err=1e-11)
        # the flux's slope at the contacts is below 1e3 per day: 1e-12 d is some 1e-9
        assert abs(flux[i] - want) <= 1e-9, (i, float(delay))
        moved = max(moved, abs(transit(dense[i], **o, max_err=1e-11) - want))
    assert moved > 1e-5  # far above the tolerance: the test sees the delay


def test_far_from_the_transit_a_dark_planet_is_exactly_one_and_nan_stays():
    o = ORBITS["hot Jupiter"]
    per = o["per"]
    # a delay of a third of the transit's duration: the transit shifts, the rest stays 1
    t = np.linspace(0.2 * per, 0.8 * per, 1001)
    assert np.all(transit(t, **o, rstar=150.0) == 1.0)
    assert math.isnan(transit(np.nan, **o, rstar=150.0))
    assert math.isnan(transit(1e300, **o, rstar=150.0))


@pytest.mark.parametrize("rstar", [2.0, 2.4, 40.0])  # Newton's step up to about 2.2
def test_the_delay_of_a_circular_orbit_against_mpmath(rstar):
    # the beaming term, whose slope is 2π/per per day, shows the emitted time to 1e-11 d
    # wherever the body is: at quadrature the delay is kR, its slope largest
    per, a, inc = 3.0, 8.0, 87.0
    t = np.array([0.3, 0.75, 1.5, 2.25])
    got = transit(t, 0.0, per, 0.1, a, inc, 0.7, 0.6, a_beam=1.0, rstar=rstar)
    for ti, gi in zip(t, got):
        te, delay = mp_emitted_time(ti, per, a, inc, 0.0, 90.0, rstar)
        want = transit(float(te), 0.0, per, 0.1, a, inc, 0.7, 0.6, a_beam=1.0)
        assert abs(gi - want) <= 2e-11, (ti, float(delay))
