"""The eccentric orbit's sky position, formed from sin E and cos E of Kepler's solution: against
a 40-digit reference, and the same bits on every route that takes it."""

import math

import mpmath
import numpy as np
import pytest

from power2ld import _core, light_curve, separation, transit

ULP = 2.0**-52


def mean_anomaly(t, t0, per, ecc, w):
    """The mean anomaly as the compiled orbit forms it from a time, operation for operation
    (the same libm), so that the reference sees the very M the solver was given."""
    f0 = 0.5 * math.pi - w
    E0 = 2.0 * math.atan2(math.sqrt(1.0 - ecc) * math.sin(0.5 * f0),
                          math.sqrt(1.0 + ecc) * math.cos(0.5 * f0))
    M0 = E0 - ecc * math.sin(E0)
    if M0 < -math.pi:
        M0 += 2.0 * math.pi
    elif M0 > math.pi:
        M0 -= 2.0 * math.pi
    x = (t - t0) * (1.0 / per)
    phase = x - float(int(x))
    if phase < 0.0:
        phase += 1.0
    if phase >= 1.0:
        phase = 0.0
    M = M0 + 2.0 * math.pi * phase
    return M - 2.0 * math.pi if M >= math.pi else M


def reference_position(M, a, inc, ecc, w):
    """d and z at mean anomaly M in 40 digits: Kepler's equation by Newton's method from the
    top of its bracket, then the true anomaly by its half-angle formula (not the compiled
    code's route) and r = a(1 − e²)/(1 + e cos f)."""
    with mpmath.workdps(40):
        e, m = mpmath.mpf(ecc), abs(mpmath.mpf(M))
        E = min(m + e, mpmath.pi)
        for _ in range(100):
            step = (E - e * mpmath.sin(E) - m) / (1 - e * mpmath.cos(E))
            E -= step
            if abs(step) < mpmath.mpf(10) ** -38:
                break
        if M < 0:
            E = -E
        f = 2 * mpmath.atan2(mpmath.sqrt(1 + e) * mpmath.sin(E / 2),
                             mpmath.sqrt(1 - e) * mpmath.cos(E / 2))
        r = a * (1 - e * e) / (1 + e * mpmath.cos(f))
        angle = mpmath.mpf(w) + f
        X = -r * mpmath.cos(angle)
        Y = -r * mpmath.sin(angle) * mpmath.cos(mpmath.mpf(inc))
        return mpmath.sqrt(X * X + Y * Y), r * mpmath.sin(angle) * mpmath.sin(mpmath.mpf(inc))


@pytest.mark.parametrize("ecc", [0.1, 0.5, 0.8, 0.95])
def test_position_is_within_a_few_ulps_of_a_at_every_phase(ecc):
    a, inc, t0, per = 7.5, 1.45, 0.3, 2.7
    for w in (0.3, 2.0, -1.2, 4.0):
        # every phase over more than a turn, and the apsides: E near 0 (periastron, where
        # 1 − e·cos E is smallest) and f near ±π
        M0 = mean_anomaly(t0, t0, per, ecc, w)
        apsides = [t0 + per * (k - M0 / (2 * math.pi)) + s
                   for k in (0.0, 0.5, 1.0) for s in (-1e-9, 0.0, 1e-7)]
        t = np.concatenate([t0 + per * np.linspace(-1.3, 1.7, 41), apsides])
        d, z = _core.separation(t, t0, per, a, inc, ecc, w)
        for j, tj in enumerate(t):
            d_ref, z_ref = reference_position(mean_anomaly(tj, t0, per, ecc, w), a, inc, ecc, w)
            assert abs(float(d[j] - d_ref)) <= 4 * ULP * a, (w, tj)
            assert abs(float(z[j] - z_ref)) <= 4 * ULP * a, (w, tj)


# A transit at periastron on the most eccentric orbit here (periastron 1.5 stellar radii out),
# and one near apoastron; each with a time span about its transit.
ORBITS = [(dict(t0=0.0, per=30.0, a=30.0, inc=89.0, ecc=0.95, w=90.0), 0.05),
          (dict(t0=0.4, per=5.0, a=9.0, inc=88.0, ecc=0.6, w=-80.0), 0.3)]


@pytest.fixture(params=ORBITS, ids=["periastron", "apoastron"])
def orbit(request):
    o, span = request.param
    return o, o["t0"] + np.linspace(-span, span, 601)


def test_transit_flux_and_grad_flux_are_the_light_curve_of_the_separations(orbit):
    o, t = orbit
    args = (t, o["t0"], o["per"], 0.1, o["a"], o["inc"], 0.7, 0.6, o["ecc"], o["w"])
    flux = transit(*args)
    assert flux.min() < 0.995  # the times hold the transit
    d = separation(t, o["t0"], o["per"], o["a"], o["inc"], o["ecc"], o["w"])
    np.testing.assert_array_equal(flux, light_curve(d, 0.1, 0.7, 0.6))
    # with partials, the flux of the partials' kernel at those separations
    np.testing.assert_array_equal(transit(*args, grad=True)[0],
                                  light_curve(d, 0.1, 0.7, 0.6, grad=True)[0])
    # the planet's light route, with nothing to add, takes the same positions
    np.testing.assert_array_equal(transit(*args, fp=1e-30), flux)


def test_partials_through_the_orbit_are_differences_of_the_separation(orbit):
    o, t = orbit
    t = t[::5]
    flux, partials = transit(t, o["t0"], o["per"], 0.1, o["a"], o["inc"], 0.7, 0.6, o["ecc"],
                             o["w"], grad=True, max_err=1e-12)
    d = separation(t, o["t0"], o["per"], o["a"], o["inc"], o["ecc"], o["w"])
    _, by_d = light_curve(d, 0.1, 0.7, 0.6, grad=True, max_err=1e-12)
    keep = np.abs(by_d["d"]) > 1e-3  # where the flux moves with d
    assert keep.sum() > 5
    names = ["t0", "per", "a", "inc", "ecc", "w"]
    for name in names:
        def d_at(x):
            elements = dict(o, **{name: x})
            return separation(t, *(elements[n] for n in names))
        h = 1e-6 * max(1.0, abs(o[name]))
        want = (8 * (d_at(o[name] + h / 2) - d_at(o[name] - h / 2))
                - (d_at(o[name] + h) - d_at(o[name] - h))) / (6 * h)
        got = partials[name][keep] / by_d["d"][keep]
        np.testing.assert_allclose(got, want[keep], rtol=1e-6, atol=1e-7 * o["a"], err_msg=name)


@pytest.mark.parametrize("ecc, w", [(0.2, 40.0), (0.5, 100.0)])
def test_integrated_exposures_of_each_epoch_are_its_transit_alone(ecc, w):
    # the integral's nodes with transit times on each epoch's orbit, as without them
    kw = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6, ecc=ecc, w=w)
    times = np.array([0.0, 3.0 + 12.0 / 1440.0, 6.0 - 7.0 / 1440.0])
    t = np.concatenate([tk + np.linspace(-0.09, 0.09, 31) for tk in times])
    exposure = 30.0 / 1440.0
    got = transit(t, exp_time=exposure, supersample="integrate", transit_times=times, **kw)
    for k, tk in enumerate(times):
        part = slice(31 * k, 31 * k + 31)
        alone = transit(t[part], exp_time=exposure, supersample="integrate", **dict(kw, t0=tk))
        np.testing.assert_array_equal(got[part], alone)
