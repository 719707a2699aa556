"""The planet's light, the star's ellipsoidal variation and beaming, and the light-travel time:
against a brute-force area count, the formulas evaluated on an orbit of their own (a grid of
eccentric anomalies, no Kepler solve), a light-travel delay solved in mpmath, and converged
differences for the partials."""

import functools
import math

import mpmath
import numpy as np
import pytest

from conftest import assert_same_bits
from power2ld import _core, separation, transit

HOT_JUPITER = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)
LIGHT_ON = dict(fp=1e-3, phase_function="cosine", fp_night=1e-4, hotspot_offset=10.0,
                a_ellip=2e-5, a_beam=3e-6)
DAYS_PER_STELLAR_RADIUS = _core.SOLAR_RADIUS_KM / _core.SPEED_OF_LIGHT_KM_S / 86400.0


def orbit_positions(E, a, inc_deg, ecc, w_deg):
    """Positions at eccentric anomalies E, from the ellipse's parametric form: X, Y on the
    sky, Z towards the observer, r, and cos, sin of w + f (from the position, not f)."""
    w, inc = math.radians(w_deg), math.radians(inc_deg)
    x = a * (np.cos(E) - ecc)  # towards periastron
    y = a * math.sqrt(1.0 - ecc**2) * np.sin(E)
    u = x * math.sin(w) + y * math.cos(w)  # in the plane, towards the line of sight
    v = x * math.cos(w) - y * math.sin(w)
    r = np.hypot(x, y)
    return -v, -u * math.cos(inc), u * math.sin(inc), r, v / r, u / r


def orbit_times(E, per, a, inc, ecc, w, t0=0.0):
    """Times of the eccentric anomalies E, counted from the conjunction in front of the star
    (found by bisection on X = 0), by Kepler's equation forwards (no solve)."""
    lo, hi = -math.pi, math.pi
    grid = np.linspace(lo, hi, 4001)
    X, _, Z, *_ = orbit_positions(grid, a, inc, ecc, w)
    i = np.flatnonzero((Z[:-1] > 0) & (np.sign(X[:-1]) != np.sign(X[1:])))[0]
    lo, hi = grid[i], grid[i + 1]
    sign_lo = np.sign(orbit_positions(np.array([lo]), a, inc, ecc, w)[0][0])
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        if np.sign(orbit_positions(np.array([mid]), a, inc, ecc, w)[0][0]) == sign_lo:
            lo = mid
        else:
            hi = mid
    E_c = 0.5 * (lo + hi)
    M = E - ecc * np.sin(E)
    return t0 + (M - (E_c - ecc * math.sin(E_c))) * per / (2 * math.pi)


def brute_force_area(d, r, n=1501):
    """The area the unit disk covers of a disk of radius r at distance d: points counted on
    an n × n grid over the smaller disk's square, at the cells' centres."""
    half = min(r, 1.0)
    cx = d if r <= 1.0 else 0.0
    s = (np.arange(n) + 0.5) / n * 2 * half - half
    x, y = np.meshgrid(cx + s, s)
    inside = ((x * x + y * y) <= 1.0) & (((x - d) ** 2 + y * y) <= r * r)
    return np.count_nonzero(inside) * (2 * half / n) ** 2


def mp_covered(d, r):
    """The lens area in mpmath at 50 digits, from the plain formula."""
    mpmath.mp.dps = 50
    d, r = mpmath.mpf(d), mpmath.mpf(r)
    if d >= 1 + r:
        return mpmath.mpf(0)
    if d <= abs(1 - r):
        return mpmath.pi * min(1, r) ** 2
    k0 = mpmath.acos((d * d + r * r - 1) / (2 * d * r))
    k1 = mpmath.acos((d * d + 1 - r * r) / (2 * d))
    return r * r * k0 + k1 - mpmath.sqrt((-d + r + 1) * (d + r - 1) * (d - r + 1) * (d + r + 1)) / 2


def eclipse_times(d, per, a):
    """Times behind the star of an edge-on circular orbit with separation d."""
    return per / 2 + per * np.arcsin(np.asarray(d) / a) / (2 * math.pi)


def visible_by_flux(t, per, a, rprs):
    """The visible fraction of the planet's disk, read from the flux: the cosine phase
    function with fp_night = fp is a constant planet flux fp = 1."""
    flux = transit(t, 0.0, per, rprs, a, 90.0, 0.7, 0.6, fp=1.0, phase_function="cosine",
                   fp_night=1.0)
    return flux - 1.0  # the star is whole behind the planet's eclipse


# --- the two-circle overlap -----------------------------------------------------------------

@pytest.mark.parametrize("rprs", [0.05, 0.3, 1.0, 2.5])
def test_eclipse_hides_the_overlap_area_of_a_brute_force_count(rprs):
    per, a = 3.0, 8.0 + rprs
    d = np.array([0.0, 0.3, abs(1 - rprs) + 0.01, 1.0, 1.0 + 0.5 * rprs,
                  1 + rprs - 0.05 * min(rprs, 1.0), 1.5 + rprs])
    t = eclipse_times(d, per, a)
    hidden = (1.0 - visible_by_flux(t, per, a, rprs)) * math.pi * rprs**2
    want = np.array([brute_force_area(x, rprs) for x in d])
    cell = (2 * min(rprs, 1.0) / 1501) ** 2
    # a grid count's error is of the order of the boundary's cells
    assert np.all(np.abs(hidden - want) <= 8 * cell * 1501 + 1e-15), hidden - want


@pytest.mark.parametrize("rprs, d", [
    (1e-4, 1.0 + 1e-4 - 1e-9),  # grazing: a sliver of a tiny disk
    (1e-4, 1.0 - 1e-4 + 1e-9),  # nearly inside
    (1e-4, 1.0),
    (0.1, 1.1 - 1e-12),
    (0.1, 0.9 + 1e-12),
    (0.1, 1.0),
    (1.0, 1e-6),  # two equal disks nearly on top of each other
    (1.0, 2.0 - 1e-10),
    (30.0, 30.5),  # a planet larger than its star
])
def test_overlap_is_exact_to_rounding_grazing_included(rprs, d):
    a = 40.0
    t = eclipse_times(d, 3.0, a)

    # the light's d, from the orbit's phase in turns (x rounded as the model rounds it, then
    # exact); the transit model's separation, from φ in radians, carries φ's rounding
    x = float(t) * (1.0 / 3.0)
    with mpmath.workdps(40):
        d_used = float(a * abs(mpmath.sin(2 * mpmath.pi * (mpmath.mpf(x) - round(x)))))
    hidden = 1.0 - float(visible_by_flux(t, 3.0, a, rprs))
    want = float(mp_covered(d_used, rprs) / (mpmath.pi * mpmath.mpf(rprs) ** 2))
    # the area moves by its chord times the rounding of d: the conditioning, not the formula
    chord = 2.0 * math.sqrt(max(0.0, 1.0 - ((d_used**2 + 1 - rprs**2) / (2 * d_used)) ** 2))
    slack = chord * 4e-16 * d_used / (math.pi * rprs**2) + 4e-16
    assert abs(hidden - want) <= slack + 2e-16 * want, (hidden, want)


@pytest.mark.parametrize("a", [1.25, 1.15])  # the eclipse's reach at 67°, and everywhere
def test_close_orbits_eclipse_wherever_the_disks_overlap(a):
    # the blocks that may hold an eclipse are found from the angle alone: on close orbits
    # that test reaches far from conjunction, or (a < 1 + rprs) every angle
    rprs, per = 0.2, 3.0
    t = np.linspace(0.26, 0.74, 121) * per  # the far half, where the transit is 1
    hidden = 1.0 - visible_by_flux(t, per, a, rprs)
    for x, got in zip(t * (1.0 / per), hidden):
        d = a * abs(mpmath.sin(2 * mpmath.pi * mpmath.mpf(x)))
        want = mp_covered(d, rprs) / (mpmath.pi * rprs**2)
        assert abs(got - float(want)) <= 1e-13, (x, got, want)
    assert np.count_nonzero(hidden) > 30  # the eclipse itself reached far from conjunction


@pytest.mark.parametrize("bad", [2.0**51 * 3.0, -(2.0**52) * 3.0, math.nan])
def test_times_beyond_the_phase_meaning_give_nan_and_leave_their_neighbours(bad):
    t = np.linspace(-0.3, 3.3, 300)
    kw = dict(HOT_JUPITER, **LIGHT_ON)
    want = transit(t, **kw)
    t_bad = t.copy()
    t_bad[::7] = bad
    got = transit(t_bad, **kw)
    assert np.all(np.isnan(got[::7]))
    keep = np.ones(t.size, bool)
    keep[::7] = False
    assert_same_bits(got[keep], want[keep])


# --- the phase functions, ellipsoidal variation and beaming ---------------------------------

ORBITS = [(0.0, 90.0), (0.2, 40.0), (0.35, 250.0)]


@pytest.mark.parametrize("ecc, w", ORBITS)
def test_phase_curve_terms_follow_their_formulas_on_an_independent_orbit(ecc, w):
    per, a, inc, rprs = 3.0, 10.0, 75.0, 0.1  # no transit, no eclipse: the terms alone
    E = np.linspace(-math.pi, math.pi, 301)[:-1]
    t = orbit_times(E, per, a, inc, ecc, w)
    X, Y, Z, r, cos_angle, sin_angle = orbit_positions(E, a, inc, ecc, w)
    assert np.min(np.hypot(X, Y)) > 1 + rprs
    cos_alpha = -Z / r
    alpha = np.arccos(cos_alpha)
    lambert = (np.sin(alpha) + (np.pi - alpha) * np.cos(alpha)) / np.pi
    ellip = -(a / r) ** 3 * np.cos(2 * (np.arctan2(sin_angle, cos_angle) - np.pi / 2))
    beam = -(cos_angle + ecc * math.cos(math.radians(w)))
    fp, ae, ab = 2e-4, 3e-5, 1e-5
    base = (t, 0.0, per, rprs, a, inc, 0.7, 0.6, ecc, w)
    got = transit(*base, fp=fp, a_ellip=ae, a_beam=ab)
    np.testing.assert_allclose(got, 1 + ae * ellip + ab * beam + fp * lambert, rtol=0, atol=1e-14)
    # the cosine form with a night side and an offset: alpha' from the orbit turned by delta
    delta = 25.0
    turned = np.arctan2(sin_angle, cos_angle) + math.radians(delta)
    cos_turned = -np.sin(turned) * math.sin(math.radians(inc))
    cosine = 3e-5 + (fp - 3e-5) * (1 + cos_turned) / 2
    got = transit(*base, fp=fp, phase_function="cosine", fp_night=3e-5, hotspot_offset=delta)
    np.testing.assert_allclose(got, 1 + cosine, rtol=0, atol=1e-14)


def test_circular_orbit_terms_are_the_textbook_sinusoids_and_peak_before_eclipse():
    per = 3.0
    phase = np.linspace(0.0, 1.0, 97)
    t = phase * per
    got = transit(t, 0.0, per, 0.1, 8.0, 80.0, 0.7, 0.6, a_ellip=1e-4, a_beam=2e-5)
    want = 1 - 1e-4 * np.cos(4 * np.pi * phase) + 2e-5 * np.sin(2 * np.pi * phase)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)
    # an eastward hot spot: the planet's peak comes before superior conjunction
    t = np.linspace(0.0, per, 3601)
    flux = transit(t, 0.0, per, 0.1, 8.0, 80.0, 0.7, 0.6, fp=1e-3, phase_function="cosine",
                   hotspot_offset=30.0)
    assert t[np.argmax(flux)] == pytest.approx(per * (0.5 - 30.0 / 360.0), abs=per / 3600)


def test_eclipse_depth_is_fp_and_the_star_keeps_its_transit():
    p = HOT_JUPITER
    t = np.array([0.0, 1.5])  # mid-transit, mid-eclipse of this grazing-free orbit
    dark = transit(t, **p)
    lit = transit(t, **p, fp=1e-3, phase_function="cosine", a_ellip=2e-5, a_beam=1e-5)
    # behind the star the planet is hidden whole; the star is at its ellipsoidal minimum
    assert lit[1] == pytest.approx(1 - 2e-5, abs=1e-15) and dark[1] == 1.0
    # at mid-transit the night side faces the observer: the transit's flux times 1 - a_ellip,
    # plus the planet's (tiny, inc < 90) light
    night = 1e-3 * (1 - math.sin(math.radians(87.0))) / 2
    assert lit[0] == pytest.approx(dark[0] * (1 - 2e-5) + night, abs=1e-15)


@pytest.mark.parametrize("kwargs", [dict(fp=0.0), dict(a_ellip=0.0, a_beam=0.0),
                                    dict(fp=0.0, phase_function="cosine")])
@pytest.mark.parametrize("supersample", [1, 5])
def test_effects_off_give_the_transit_bits(kwargs, supersample):
    t = np.linspace(-0.3, 3.3, 4001)
    base = dict(HOT_JUPITER, exp_time=0.02, supersample=supersample)
    assert_same_bits(transit(t, **base, **kwargs), transit(t, **base))
    f, g = transit(t, **base, **kwargs, grad=True)
    f0, g0 = transit(t, **base, grad=True)
    assert_same_bits(f, f0)
    assert g.keys() == g0.keys()


def test_system_model_with_nothing_on_is_the_transit_too():
    # the system path itself (reached with a light-travel time of a star of no size would be
    # refused), called directly: its transit part is the transit model's
    t = np.linspace(-0.3, 3.3, 2001)
    args = (t, 0.0, 3.0, 0.1, 8.0, math.radians(87.0), 0.7, 0.6, 0.1, 0.5, 0.02, 3, 1e-6, 1,
            _core.AUTOMATIC)
    assert_same_bits(_core.system(*args, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0), _core.transit(*args))


@pytest.mark.parametrize("orbit, light", [
    (dict(ecc=0.05, w=60.0, exp_time=0.01, supersample=3), dict(fp=1e-3)),
    # the circular orbit's own loops, chunk by chunk: the Lambert sphere's series, the cosine
    # form, the dark planet's delays near its transit alone
    (dict(), dict(fp=1e-3)),
    (dict(exp_time=0.01, supersample=3),
     dict(fp=1e-3, phase_function="cosine", fp_night=1e-4, hotspot_offset=10.0)),
    (dict(exp_time=0.01, supersample=3), dict(fp=0.0, a_ellip=0.0, a_beam=0.0)),
])
def test_numbers_do_not_depend_on_threads_or_order(rng, orbit, light):
    t = rng.uniform(-0.5, 3.5, 20_000)
    kw = dict(HOT_JUPITER, **dict(dict(a_ellip=1e-5, a_beam=1e-6), **light), rstar=1.2,
              **orbit)
    want = transit(t, **kw, nthreads=1)
    order = rng.permutation(t.size)
    assert_same_bits(transit(t[order], **kw, nthreads=7), want[order])


@pytest.mark.parametrize("orbit", [dict(), dict(exp_time=0.01, supersample=3),
                                   dict(ecc=0.05, w=60.0)])
def test_partials_do_not_depend_on_threads_or_order(rng, orbit):
    t = rng.uniform(-0.5, 3.5, 5_000)
    kw = dict(HOT_JUPITER, fp=1e-3, phase_function="cosine", fp_night=1e-4, hotspot_offset=10.0,
              a_ellip=1e-5, a_beam=1e-6, rstar=1.2, **orbit)
    flux, partials = transit(t, **kw, nthreads=1, grad=True)
    order = rng.permutation(t.size)
    flux_7, partials_7 = transit(t[order], **kw, nthreads=7, grad=True)
    assert_same_bits(flux_7, flux[order])
    for name in partials:
        assert_same_bits(partials_7[name], partials[name][order])


@pytest.mark.parametrize("kwargs, name", [
    (dict(fp=-1e-3), "fp"), (dict(fp=math.nan), "fp"), (dict(fp=1e-3, fp_night=-1.0), "fp_night"),
    (dict(fp=1e-3, phase_function="sphere"), "phase_function"),
    (dict(fp=1e-3, fp_night=1e-4), "fp_night"), (dict(fp=1e-3, hotspot_offset=10.0),
                                                  "hotspot_offset"),
    (dict(a_ellip=math.inf), "a_ellip"), (dict(rstar=0.0), "rstar"), (dict(rstar=-1.0), "rstar"),
    (dict(phase_function="Lambert"), "phase_function"),  # refused with the planet dark too
])
def test_bad_keywords_are_refused_by_name(kwargs, name):
    with pytest.raises(ValueError) as error:
        transit(0.1, **HOT_JUPITER, **kwargs)
    assert error.value.argument == name


# --- light-travel time ------------------------------------------------------------------------

def mp_emitted_time(t_obs, per, a, inc_deg, ecc, w_deg, rstar):
    """The emitted time of an observed one, at 40 digits: Kepler's equation by Newton's
    method and the delay by fixed-point steps, each to far below 1e-20."""
    mpmath.mp.dps = 40
    w, inc = mpmath.radians(w_deg), mpmath.radians(inc_deg)
    e = mpmath.mpf(ecc)
    k = mpmath.mpf(rstar) * mpmath.mpf(_core.SOLAR_RADIUS_KM) / mpmath.mpf(
        _core.SPEED_OF_LIGHT_KM_S) / 86400
    f0 = mpmath.pi / 2 - w
    E0 = 2 * mpmath.atan2(mpmath.sqrt(1 - e) * mpmath.sin(f0 / 2),
                          mpmath.sqrt(1 + e) * mpmath.cos(f0 / 2))
    M0 = E0 - e * mpmath.sin(E0)

    def Z(te):
        M = M0 + 2 * mpmath.pi * te / per
        E = M
        for _ in range(60):
            E = E - (E - e * mpmath.sin(E) - M) / (1 - e * mpmath.cos(E))
        f = 2 * mpmath.atan2(mpmath.sqrt(1 + e) * mpmath.sin(E / 2),
                             mpmath.sqrt(1 - e) * mpmath.cos(E / 2))
        r = a * (1 - e * mpmath.cos(E))
        return r * mpmath.sin(w + f) * mpmath.sin(inc)

    z0 = a * (1 - e * e) / (1 + e * mpmath.sin(w)) * mpmath.sin(inc)
    te = mpmath.mpf(t_obs)
    for _ in range(30):
        te = mpmath.mpf(t_obs) - k * (z0 - Z(te))
    return te, mpmath.mpf(t_obs) - te


@pytest.mark.parametrize("ecc, w", [(0.0, 90.0), (0.3, 120.0)])
def test_light_travel_delay_against_an_mpmath_solution(ecc, w):
    per, a, inc, rstar = 3.0, 8.0, 80.0, 1.3  # no transit: the beaming term shows the time
    t = np.array([0.0, 0.4, 0.75, 1.5, 2.2, 2999.9])
    got = transit(t, 0.0, per, 0.1, a, inc, 0.7, 0.6, ecc, w, a_beam=1.0, rstar=rstar)
    for ti, gi in zip(t, got):
        te, delay = mp_emitted_time(ti, per, a, inc, ecc, w, rstar)
        want = transit(float(te), 0.0, per, 0.1, a, inc, 0.7, 0.6, ecc, w, a_beam=1.0)
        # the beaming term's slope is at most 2π/per (1 + e)/(1 - e)... per day: 1e-12 d is
        # some 1e-11 in flux
        assert abs(gi - want) <= 3e-11, (ti, float(delay))
    # off by default: the same function at the observed times
    assert not np.array_equal(got, transit(t, 0.0, per, 0.1, a, inc, 0.7, 0.6, ecc, w,
                                           a_beam=1.0))


def test_eclipse_arrives_late_by_twice_the_light_crossing_and_transit_stays_at_t0():
    per, a, inc, rstar = 3.0, 8.0, 90.0, 1.0
    p = dict(t0=0.0, per=per, rprs=0.1, a=a, inc=inc, c1=0.7, c2=0.6)
    # 2a/c at mid-eclipse; at the contacts, angle phi from it, the planet is a(1 - cos phi)
    # nearer: the eclipse there is late by k a (1 + cos phi)
    k = rstar * DAYS_PER_STELLAR_RADIUS
    phi = math.asin(1.0 / a)
    assert 2 * a * k * 86400 == pytest.approx(37.1, abs=0.1)  # seconds, a hot Jupiter's
    for side in (-1, 1):
        contact = per / 2 + side * per * phi / (2 * math.pi)
        lag = k * a * (1 + math.cos(phi))
        near = np.linspace(contact - 1e-3, contact + 1e-3, 2001)
        plain = transit(near, **p, fp=1e-3, phase_function="cosine", fp_night=1e-3)
        late = transit(near + lag, **p, fp=1e-3, phase_function="cosine", fp_night=1e-3,
                       rstar=rstar)
        np.testing.assert_allclose(late, plain, rtol=0, atol=1e-3 * 1e-5)
    # the transit: at t0 as without the delay; elsewhere late by k a (1 - cos phi), the
    # contacts alike (so the observed transit is not quite symmetric about t0)
    t = np.linspace(-0.08, 0.08, 801)
    flux = transit(t, **p, rstar=rstar, max_err=1e-10)
    late = t - k * a * (1 - np.cos(2 * np.pi * t / per))
    np.testing.assert_allclose(flux, transit(late, **p, max_err=1e-10), rtol=0, atol=1e-9)
    assert transit(0.0, **p, rstar=rstar) == transit(0.0, **p)


# --- partials -----------------------------------------------------------------------------------

def richardson(f, x, h):
    def central(step):
        return (f(x + step) - f(x - step)) / (2 * step)
    return (4 * central(h / 2) - central(h)) / 3


GRAD_SYSTEM = dict(t0=0.1, per=3.0, rprs=0.12, a=7.0, inc=86.0, c1=0.7, c2=0.6, ecc=0.1,
                   w=70.0, fp=8e-4, phase_function="cosine", fp_night=1e-4, hotspot_offset=12.0,
                   a_ellip=3e-5, a_beam=1e-5, rstar=1.4)
STEPS = dict(t0=1e-4, per=1e-4, rprs=1e-4, a=1e-3, inc=1e-3, ecc=1e-4, w=1e-2, fp=1e-4,
             fp_night=1e-4, hotspot_offset=1e-2, a_ellip=1e-4, a_beam=1e-4, rstar=1e-3)


@functools.lru_cache
def eclipse_and_phase_times(ecc):
    # the eclipse (ingress, bottom and egress) and the phase curve; no transit
    s = dict(GRAD_SYSTEM, ecc=ecc)
    t = np.concatenate([np.linspace(0.6, 1.2, 7), np.linspace(1.3, 1.95, 40),
                        np.linspace(2.2, 2.9, 5)])

    d = separation(t, s["t0"], s["per"], s["a"], s["inc"], s["ecc"], s["w"])
    rprs = s["rprs"]
    # the differences' steps must not cross a contact
    keep = (np.abs(d - (1 + rprs)) > 3e-3) & (np.abs(d - (1 - rprs)) > 3e-3)
    return t[keep]


def one_sided(f, x, h):
    def forward(step):
        return (f(x + step) - f(x)) / step
    return 2 * forward(h / 2) - forward(h)


@pytest.mark.parametrize("name", list(STEPS))
@pytest.mark.parametrize("phase_function", ["cosine", "lambert"])
@pytest.mark.parametrize("ecc", [0.1, 0.0])  # the circular orbit has closed forms of its own
def test_partials_against_converged_differences(name, phase_function, ecc):
    t = eclipse_and_phase_times(ecc)
    system = dict(GRAD_SYSTEM, phase_function=phase_function, ecc=ecc)
    if phase_function == "lambert":
        system.update(fp_night=0.0, hotspot_offset=0.0)
        if name in ("fp_night", "hotspot_offset"):
            pytest.skip("the cosine form's")
    max_err = 1e-6
    _, partials = transit(t, **system, max_err=max_err, grad=True)

    def flux(x):
        return transit(t, **dict(system, **{name: x}), max_err=max_err)

    if ecc == 0.0 and name == "ecc":  # the eccentric orbit's slope as e grows from 0
        want = one_sided(flux, 0.0, 1e-5)
    else:
        want = richardson(flux, system[name], STEPS[name])
    # the promise is 10 max_err; out of transit the model is exact to rounding, and the
    # small partials (the offset's, rstar's) must be right too
    assert np.max(np.abs(partials[name] - want)) <= min(10 * max_err,
                                                        1e-10 + 1e-6 * np.max(np.abs(want))), name


@pytest.mark.parametrize("name", ["t0", "per", "a", "rstar", "rprs", "c1"])
def test_in_transit_partials_carry_the_delay(name):
    # during the transit the delay moves the transit's own flux: by rstar, and the orbit's
    # partials through the emitted time; against a transit shifted by hand
    s = dict(GRAD_SYSTEM, fp=0.0, fp_night=0.0, a_ellip=0.0, a_beam=0.0)
    t = np.linspace(s["t0"] - 0.05, s["t0"] + 0.05, 9)
    max_err = 1e-9
    flux, partials = transit(t, **s, max_err=max_err, grad=True)
    step = dict(STEPS, c1=1e-4)[name]

    def at(x):
        return transit(t, **dict(s, **{name: x}), max_err=max_err)

    want = richardson(at, s[name], step)
    assert np.max(np.abs(partials[name] - want)) <= 1e-5 * (1 + np.max(np.abs(want))), name


def test_dask_times_give_the_bits_of_numpy_ones():
    da = pytest.importorskip("dask.array")
    t = np.linspace(-0.2, 3.2, 5000)
    kw = dict(HOT_JUPITER, fp=1e-3, phase_function="cosine", fp_night=2e-4, rstar=1.1)
    lazy = transit(da.from_array(t, chunks=1200), **kw)
    assert_same_bits(lazy.compute(), transit(t, **kw))


@pytest.mark.parametrize("ecc", [0.0, 0.2])
def test_exposures_are_the_mean_of_their_sub_exposures_and_grad_gives_the_same_flux(ecc):
    kw = dict(HOT_JUPITER, ecc=ecc, w=100.0, fp=1e-3, a_ellip=2e-5, a_beam=1e-5, rstar=1.0)
    t = np.concatenate([np.linspace(-0.05, 0.05, 21), np.linspace(1.3, 1.7, 41)])
    exp_time, k = 0.02, 4
    flux = transit(t, **kw, exp_time=exp_time, supersample=k)
    sub = t[:, None] + exp_time * ((np.arange(k) + 0.5) / k - 0.5)
    np.testing.assert_allclose(flux, transit(sub, **kw).mean(axis=1), rtol=0, atol=1e-15)
    with_grad, partials = transit(t, **kw, exp_time=exp_time, supersample=k, grad=True)
    # grad=True takes the curve of the flux and its partials: within max_err of the truth too
    np.testing.assert_allclose(with_grad, flux, rtol=0, atol=2e-6)
    assert set(partials) >= {"fp", "a_ellip", "a_beam", "rstar", "t0", "c1"}
    # and the partials are the sub-exposures' means too
    _, sub_partials = transit(sub, **kw, grad=True)
    for name, value in partials.items():
        want = sub_partials[name].mean(axis=1)
        np.testing.assert_allclose(value, want, rtol=0, atol=1e-12 * (1 + np.max(np.abs(want))),
                                   err_msg=name)
