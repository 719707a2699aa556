"""Integrated exposures on eccentric orbits: exposures surely clear of the star skipped whole.

An exposure whose phases lie inside the eccentric orbit's screen is skipped, its flux exactly 1
and its partials +0, as integrating it gives. So the screened call must have the bits of the
unscreened one (POWER2LD_UNSCREENED_EXPOSURES in the environment turns the skip off): over
random orbits, exposures of 2, 10 and 30 minutes and longer than a period, ends just either
side of the screen's, exposures across the transit whose ends are both in the screen, and
times with no phase. Apart from that switch, an exposure of flux exactly 1 must have the body
clear of the star at every instant of it (a dense scan of the orbit).
"""

import math

import numpy as np
import pytest

from conftest import assert_same_bits
from power2ld import _core, transit

C1, C2, MAX_ERR = 0.7, 0.6, 1e-6
MINUTE = 1.0 / 1440.0
UNSCREENED = "POWER2LD_UNSCREENED_EXPOSURES"


def random_orbits(count, seed):
    """Eccentric orbits, e up to 0.9, w anywhere over several turns, central to grazing and a
    few far from edge-on that miss the star."""
    rng = np.random.default_rng(seed)
    orbits = []
    for j in range(count):
        ecc = rng.uniform(0.02, 0.9)
        w = rng.uniform(-2.0 * math.pi, 4.0 * math.pi)
        rprs = rng.uniform(0.02, 0.3)
        a = (1.0 + rprs) / (1.0 - ecc) * rng.uniform(1.1, 10.0)
        r_transit = a * (1.0 - ecc**2) / (1.0 + ecc * math.sin(w))
        b = (1.0 + rprs) * ([rng.uniform(0.0, 0.9), rng.uniform(0.9, 1.05),
                             rng.uniform(1.5, 4.0)][j % 3])
        inc = math.acos(min(1.0, b / r_transit))
        orbits.append(dict(t0=rng.uniform(-5.0, 5.0), per=rng.uniform(0.5, 20.0), rprs=rprs,
                           a=a, inc=inc, ecc=ecc, w=w))
    return orbits


# Edge-on with periastron at mid-transit, where the screen's bound is nearly reached at its
# ends, then random ones.
ORBITS = [dict(t0=0.2, per=5.0, rprs=0.1, a=a, inc=0.5 * math.pi, ecc=ecc, w=0.5 * math.pi)
          for a, ecc in [(20.0, 0.3), (40.0, 0.9), (3.0, 0.6)]] + random_orbits(12, seed=5)


def screen_ends(o):
    """The phases (from mid-transit, in turns) of the screen's ends without its margins: where
    |cos(w + f)| = reach / (a(1 − e)) on the transit's side. None where there is no such arc."""
    e, w = o["ecc"], o["w"]
    c = (1.0 + o["rprs"]) / (o["a"] * (1.0 - e))
    if not c < 1.0:
        return None

    def mean_anomaly(f):
        E = 2.0 * math.atan2(math.sqrt(1.0 - e) * math.sin(0.5 * f),
                             math.sqrt(1.0 + e) * math.cos(0.5 * f))
        return E - e * math.sin(E)

    f0, arc = 0.5 * math.pi - w, math.asin(c)
    M0 = mean_anomaly(f0)
    ahead = ((mean_anomaly(f0 + arc) - M0) % (2.0 * math.pi)) / (2.0 * math.pi)
    back = ((M0 - mean_anomaly(f0 - arc)) % (2.0 * math.pi)) / (2.0 * math.pi)
    return ahead, 1.0 - back


def centres(o, exp_time, rng):
    """Exposure centres: random over three orbits; with ends at the screen's ends and just
    either side (from 1e-12 to 1e-4 of a turn); exposures across the transit, their ends in
    the screen; and times that have no phase."""
    per, t0 = o["per"], o["t0"]
    t = [t0 + per * rng.uniform(-1.5, 1.5, 400)]
    ends = screen_ends(o)
    if ends is not None:
        after, before = ends
        near = np.geomspace(1e-12, 1e-4, 9)
        offsets = np.concatenate([[0.0], near, -near])
        for k in (-1, 0, 2):
            t.append(t0 + per * (k + after + offsets) + 0.5 * exp_time)   # lo at the start
            t.append(t0 + per * (k + before + offsets) - 0.5 * exp_time)  # hi at the end
    # centred on mid-transit and on phase 0.5: an exposure longer than the transit's arc has
    # both ends in the screen
    t.append(t0 + per * (np.arange(-2, 3) + rng.uniform(-0.02, 0.02, 5)))
    t.append(t0 + per * (np.arange(-2, 3) + 0.5))
    t.append([np.nan, np.inf, -np.inf, 1e300, t0 + per * 2.0**52, t0 + per * 4.0e5 + 0.3])
    return np.concatenate(t)


def call(t, o, exp_time, max_err=MAX_ERR, supersample="integrate", **extra):
    return transit(t, o["t0"], o["per"], o["rprs"], o["a"], math.degrees(o["inc"]), C1, C2,
                   o["ecc"], math.degrees(o["w"]), exp_time=exp_time, supersample=supersample,
                   max_err=max_err, nthreads=1, **extra)


def screened_and_not(monkeypatch, *args, **kw):
    screened = call(*args, **kw)
    with monkeypatch.context() as m:
        m.setenv(UNSCREENED, "1")
        plain = call(*args, **kw)
    return screened, plain


def assert_same(got, want):
    if isinstance(got, tuple):
        assert_same_bits(got[0], want[0])
        assert sorted(got[1]) == sorted(want[1])
        for name in got[1]:
            assert_same_bits(got[1][name], want[1][name])
    else:
        assert_same_bits(got, want)


def exposure_lengths(o):
    return [2 * MINUTE, 10 * MINUTE, 30 * MINUTE, 1.3 * o["per"]]


@pytest.mark.parametrize("o", ORBITS, ids=range(len(ORBITS)))
def test_the_screened_exposures_have_the_bits_of_the_unscreened(monkeypatch, o):
    rng = np.random.default_rng(11)
    for exp_time in exposure_lengths(o):
        t = centres(o, exp_time, rng)
        if exp_time > o["per"]:
            t = t[::4]
        screened, plain = screened_and_not(monkeypatch, t, o, exp_time)
        assert_same(screened, plain)
    # with the partials: +0 where skipped, as integrated
    t = centres(o, 30 * MINUTE, rng)[::3]
    screened, plain = screened_and_not(monkeypatch, t, o, 30 * MINUTE, grad=True)
    assert_same(screened, plain)


def clear_throughout(t, o, exp_time, nodes=257):
    """Whether a scan of each exposure's instants has the body clear of the star (or behind
    it) at every one."""
    u = (t[:, None] + exp_time * np.linspace(-0.5, 0.5, nodes)[None, :]).ravel()
    d, z = _core.separation(u, o["t0"], o["per"], o["a"], o["inc"], o["ecc"], o["w"])
    clear = (d >= 1.0 + o["rprs"]) | (z <= 0.0)
    return clear.reshape(t.size, nodes).all(axis=1)


@pytest.mark.parametrize("o", ORBITS[::2], ids=range(0, len(ORBITS), 2))
def test_an_exposure_of_flux_one_is_clear_of_the_star_throughout(o):
    rng = np.random.default_rng(12)
    for exp_time in exposure_lengths(o)[:3]:
        t = centres(o, exp_time, rng)
        t = t[np.isfinite(t) & (np.abs(t) < 1e6)]
        flux, partials = call(t, o, exp_time, grad=True)
        one = flux == 1.0
        assert np.all(clear_throughout(t[one], o, exp_time))
        for row in partials.values():
            assert_same_bits(row[one], np.zeros(one.sum()))
        # the orbits that reach the star have exposures on it
        if o["inc"] > 0.0 and o["a"] * math.cos(o["inc"]) < 0.5:
            assert not np.all(one)


def test_per_epoch_transit_times_and_the_dark_planets_delay(monkeypatch):
    # transits early and late by up to a tenth of an orbit, each epoch's own orbit screened;
    # and a giant star's light-travel time (delays of hours), the exposure widened by it
    o = dict(t0=0.3, per=2.5, rprs=0.1, a=7.0, inc=math.radians(88.5), ecc=0.45, w=1.1)
    rng = np.random.default_rng(8)
    epochs = o["t0"] + o["per"] * (np.arange(-3, 4) + rng.uniform(-0.1, 0.1, 7))
    for exp_time in (2 * MINUTE, 30 * MINUTE, 1.3 * o["per"]):
        t = np.concatenate([centres(o, exp_time, rng)[::2],
                            epochs + rng.uniform(-0.05, 0.05, 7)])
        for extra in (dict(transit_times=epochs), dict(rstar=150.0),
                      dict(transit_times=epochs, grad=True), dict(rstar=150.0, grad=True)):
            screened, plain = screened_and_not(monkeypatch, t, o, exp_time, **extra)
            assert_same(screened, plain)
            flux = screened[0] if isinstance(screened, tuple) else screened
            assert np.any(flux < 1.0)
            assert np.any(flux == 1.0) or exp_time > o["per"]


@pytest.mark.parametrize("ecc", [0.0, 0.4])
def test_a_dark_planets_phase_curve_partials_where_it_is_clear(ecc):
    # the flux of a dark planet does not move with fp, a_ellip or a_beam, but its partials by
    # them are the phase curve's shapes everywhere: those of exposures clear of the star are
    # the sampled exposures' (not 0)
    kw = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=C1, c2=C2, ecc=ecc, w=60.0,
              rstar=1.0, grad=True, exp_time=30 * MINUTE, nthreads=1)
    t = np.array([0.6, 0.9, 2.2, 2.4])
    flux, partials = transit(t, **kw, supersample="integrate")
    assert_same_bits(flux, np.ones(t.size))
    _, sampled = transit(t, **kw, supersample=30)
    for name in ("fp", "a_ellip", "a_beam"):
        assert np.all(np.abs(partials[name]) > 0.01)
        np.testing.assert_allclose(partials[name], sampled[name], rtol=0, atol=1e-5)


def exposure_mean(o, lo, hi):
    """The mean of the instants' flux (Kepler's equation solved at every time, the kernel at
    max_err 1e-12) over [lo, hi] by adaptive quadrature, split where the separation crosses
    1 ± rprs (found on a scan and refined by brentq)."""
    from scipy.integrate import quad
    from scipy.optimize import brentq

    def separation(t):
        d, z = _core.separation(np.atleast_1d(np.asarray(t, dtype=float)), o["t0"], o["per"],
                                o["a"], o["inc"], o["ecc"], o["w"])
        return d, z

    def flux(t):
        return float(call(np.array([t]), o, 0.0, max_err=1e-12, supersample=1)[0])

    scan = np.linspace(lo, hi, 2001)
    d, z = separation(scan)
    points = []
    for level in (1.0 + o["rprs"], abs(1.0 - o["rprs"])):
        g = d - level
        for j in np.flatnonzero(np.sign(g[1:]) != np.sign(g[:-1])):
            points.append(brentq(lambda t: separation(t)[0][0] - level, scan[j], scan[j + 1],
                                 xtol=1e-14))
    value, _ = quad(flux, lo, hi, points=sorted(points) or None, epsabs=1e-11 * (hi - lo),
                    epsrel=0.0, limit=400)
    return value / (hi - lo)


@pytest.mark.parametrize("o", [ORBITS[1], ORBITS[2]] + [
    dict(t0=0.0, per=4.0, rprs=0.12, a=9.0, inc=math.radians(89.0), ecc=0.9, w=w)
    for w in (0.3, 2.0, 4.0)], ids=range(5))
def test_the_eccentric_exposures_mean_against_adaptive_quadrature(o):
    # exposures across the contacts and inside the transit, where the nodes' positions and the
    # contacts' are the integrand's own (Kepler's equation solved from their own start)
    t = o["t0"] + o["per"] * np.linspace(-0.5, 0.5, 400_001)
    d, z = _core.separation(t, o["t0"], o["per"], o["a"], o["inc"], o["ecc"], o["w"])
    on = t[(d < 1.0 + o["rprs"]) & (z > 0.0)]
    exp_time = 0.4 * (on.max() - on.min())
    centres = np.concatenate([np.linspace(on.min() - exp_time, on.max() + exp_time, 7),
                              [on.min(), on.max()]])
    got = call(centres, o, exp_time, max_err=1e-8)
    want = [exposure_mean(o, c - 0.5 * exp_time, c + 0.5 * exp_time) for c in centres]
    np.testing.assert_allclose(got, want, rtol=0.0, atol=1e-8)
    assert np.min(want) < 1.0 - 0.5 * o["rprs"] ** 2
