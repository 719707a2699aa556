"""separation and transit: the orbit against independent references, exposure smearing."""

import math
import warnings

import numpy as np
import pytest

import power2ld
from conftest import assert_same_bits
from power2ld import _orbit, exact_flux, light_curve, separation, transit


@pytest.mark.parametrize("inc", [90.0, 89.0, 85.0, 80.0])
def test_circular_orbit_at_mid_transit_is_a_cos_inc(inc):
    d = separation(12.5, 12.5, 3.0, 8.0, inc)
    assert type(d) is float
    assert d == pytest.approx(8.0 * math.cos(math.radians(inc)), abs=1e-12)
    # a quarter period later the body is at the side of the star, a away
    assert separation(12.5 + 0.75, 12.5, 3.0, 8.0, inc) == pytest.approx(8.0, rel=1e-12)


def test_kepler_solution_is_within_its_tolerance_everywhere():
    M = np.linspace(-math.pi, math.pi, 40_001)
    for ecc in np.linspace(0.0, 0.99, 34):
        E = _orbit.eccentric_anomaly(M, ecc)
        # error = residual / (dM/dE) at a point between E and the root
        residual = np.abs(E - ecc * np.sin(E) - M)
        assert np.max(residual / (1.0 - ecc * np.cos(E))) <= _orbit.KEPLER_TOL


def reference_orbit(ecc, w_deg, inc_deg, a, per, t0, count=400_001):
    """Positions from a dense grid of eccentric anomalies (no Kepler solve, no true anomaly),
    timed from a conjunction found by bisection on X = 0 in front of the star."""
    w, inc = math.radians(w_deg), math.radians(inc_deg)

    def position(E):
        x = a * (np.cos(E) - ecc)  # towards periastron
        y = a * math.sqrt(1.0 - ecc**2) * np.sin(E)
        # rotate by w within the orbit plane, then tilt: X, Y on the sky, Z to the observer
        u = x * math.sin(w) + y * math.cos(w)  # component along the line of sight, in plane
        v = x * math.cos(w) - y * math.sin(w)
        return -v, -u * math.cos(inc), u * math.sin(inc)

    E = np.linspace(-math.pi, math.pi, count)
    X, _, Z = position(E)
    front = np.flatnonzero((Z[:-1] > 0) & (np.sign(X[:-1]) != np.sign(X[1:])))
    lo, hi = E[front[0]], E[front[0] + 1]
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if np.sign(position(mid)[0]) == np.sign(position(lo)[0]) else (lo, mid)
    E_conj = 0.5 * (lo + hi)
    M = E - ecc * np.sin(E)
    t = t0 + (M - (E_conj - ecc * math.sin(E_conj))) * per / (2 * math.pi)
    Xs, Ys, Zs = position(E)
    return t, np.hypot(Xs, Ys), Zs


@pytest.mark.parametrize("ecc, w", [(0.0, 90.0), (0.3, 40.0), (0.6, 200.0),
                                    (0.99, 0.0), (0.99, 90.0), (0.99, 180.0), (0.99, 270.0)])
def test_eccentric_orbit_against_a_dense_parametric_reference(ecc, w):
    a, per, t0, inc = 4.0 / (1.0 - ecc), 4.5, 1.25, 89.5  # periastron outside the star
    t, d_ref, z_ref = reference_orbit(ecc, w, inc, a, per, t0)
    d, z = _orbit.sky_position(t, *_orbit.orbit_elements(t0, per, a, inc, ecc, w))
    np.testing.assert_allclose(d, d_ref, rtol=0, atol=1e-9 * a)
    assert np.array_equal(z > 0, z_ref > 0) or np.max(np.abs(z - z_ref)) < 1e-9 * a
    # mid-transit: the smallest separation in front of the star is near t0, and the transit's
    # contacts (d = 1 + rprs) found on the reference's fine grid agree with ours
    front = z_ref > 0
    assert abs(t[front][np.argmin(d_ref[front])] - t0) < 0.01 * per
    inside = front & (d_ref < 1.1)
    ours = front & (separation(t, t0, per, a, inc, ecc, w) < 1.1)
    assert np.array_equal(inside, ours) or np.sum(inside != ours) <= 2


def test_separation_keeps_the_shape_and_refuses_bad_elements_by_name():
    t = np.linspace(-0.1, 0.1, 24).reshape(2, 3, 4)
    assert separation(t, 0.0, 3.0, 8.0, 87.0, 0.1, 30.0).shape == (2, 3, 4)
    for kwargs, name in [(dict(ecc=1.0), "ecc"), (dict(ecc=-0.1), "ecc"), (dict(a=1.0), "a"),
                         (dict(a=-3.0), "a"), (dict(per=0.0), "per"), (dict(inc=math.nan), "inc"),
                         (dict(t0=math.inf), "t0"), (dict(w=math.nan), "w")]:
        args = dict(t0=0.0, per=3.0, a=8.0, inc=87.0, ecc=0.0, w=90.0) | kwargs
        with pytest.raises(ValueError, match=f"^{name} "):
            separation(t, **args)


SYSTEM = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)


@pytest.mark.parametrize("count", [7, 501, 20_000])  # the kernel alone, and the interpolant
@pytest.mark.parametrize("a", [8.0, 1.3])  # angles that reach the star within ±π/4, and beyond
def test_transit_is_light_curve_of_the_separations_in_front(count, a):
    t = np.linspace(-0.5, 0.5, count)  # angles up to ±π/3, in front of the star throughout
    d = separation(t, 0.0, 3.0, a, 87.0)
    np.testing.assert_array_equal(transit(t, **dict(SYSTEM, a=a)), light_curve(d, 0.1, 0.7, 0.6))


@pytest.mark.parametrize("ecc", [0.0, 0.3])
def test_transit_is_bit_identical_for_any_thread_count_and_order(ecc):
    # a transit in a longer series, NaN times among them: blocks of times clear of the star,
    # blocks that touch it in part and blocks that touch it throughout
    rng = np.random.default_rng(3)
    t = np.concatenate([np.linspace(-0.07, 0.07, 30_000), rng.uniform(-1.5, 1.5, 20_000),
                        np.full(5, math.nan)])
    args = (0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, ecc, 90.0)
    want = transit(t, *args, nthreads=1)
    assert np.isnan(want[-5:]).all() and np.count_nonzero(want < 1.0) > 15_000
    order = rng.permutation(t.size)
    for nthreads in (3, 16):
        assert_same_bits(transit(t, *args, nthreads=nthreads), want)
        assert_same_bits(transit(t[order], *args, nthreads=nthreads), want[order])


# The whole circle of w, both signs and beyond a turn: the mean anomaly at mid-transit falls
# outside [-pi, pi] where cos((90 deg - w) / 2) < 0, that is w in (270, 360) and its turns.
W_AROUND = [0.0, 30.0, 89.9, 179.0, 269.9, 270.1, 280.0, 315.0, 330.0, 359.0, 360.0, 400.0,
            -30.0, -90.1, -100.0, -179.0, -181.0, -450.0, 725.0, 1000.0]


@pytest.mark.parametrize("ecc", [0.001, 0.01, 0.1, 0.3, 0.6, 0.9, 0.99])
def test_every_w_gives_the_numpy_orbit_and_the_same_orbit_a_turn_away(ecc):
    a, per, t0, inc = 4.0 / (1.0 - ecc), 2.7, 0.3, 88.0
    t = np.linspace(-0.2 * per, 0.2 * per, 2001)
    for w in W_AROUND:
        got = separation(t, t0, per, a, inc, ecc, w)
        d, _ = _orbit.sky_position(t, *_orbit.orbit_elements(t0, per, a, inc, ecc, w))
        assert np.max(np.abs(got - d)) <= 1e-12 * a, w
        for turns in (-1, 1):
            np.testing.assert_allclose(separation(t, t0, per, a, inc, ecc, w + 360.0 * turns),
                                       got, rtol=0, atol=1e-12 * a, err_msg=str(w))


@pytest.mark.parametrize("ecc, w", [(0.1, 330.0), (0.3, 359.0), (0.01, 280.0), (0.5, -120.0)])
def test_transit_of_every_w_is_the_light_curve_of_the_independent_orbit(ecc, w):
    # the reference orbit (a dense parametric grid, no Kepler solve) and the exact flux
    a, per, t0, inc = 8.0, 3.0, 0.0, 89.0
    t, d_ref, z_ref = reference_orbit(ecc, w, inc, a, per, t0)
    near = np.abs(t - t0) < 0.15
    t, d_ref, z_ref = t[near], d_ref[near], z_ref[near]
    assert np.all(z_ref > 0) and d_ref.min() < 0.5  # a transit, in front of the star
    want = exact_flux(d_ref, 0.1, 0.7, 0.6)
    for count in (7, t.size):  # the kernel alone, and the interpolant
        pick = np.linspace(0, t.size - 1, count).astype(int)
        flux = transit(t[pick], t0, per, 0.1, a, inc, 0.7, 0.6, ecc, w)
        assert np.max(np.abs(flux - want[pick])) <= 2e-6
        flux_g, partials = transit(t[pick], t0, per, 0.1, a, inc, 0.7, 0.6, ecc, w, grad=True)
        assert np.max(np.abs(flux_g - want[pick])) <= 2e-6
    # the partials by w a turn away are the same
    _, turned = transit(t[pick], t0, per, 0.1, a, inc, 0.7, 0.6, ecc, w + 360.0, grad=True)
    for name in partials:
        np.testing.assert_allclose(turned[name], partials[name], rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("ecc", [0.0, 0.3])
@pytest.mark.parametrize("t", [1e300, -1e300, math.inf, -math.inf, 1.7e18, 1e16 + 1.5,
                               2.0**51 * 3.0])
def test_a_time_whose_phase_has_no_meaning_gives_nan(ecc, t):
    # |t - t0| / per >= 2**51: doubles no longer resolve the phase (nanoseconds passed as days)
    args = (0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, ecc, 90.0)
    assert math.isnan(separation(t, 0.0, 3.0, 8.0, 87.0, ecc, 90.0))
    assert math.isnan(transit(t, *args))
    flux, partials = transit([t, 0.0], *args, grad=True)
    assert math.isnan(flux[0]) and flux[1] < 1.0
    assert all(math.isnan(p[0]) for p in partials.values())
    assert np.isnan(_orbit.sky_position(np.array([t]), *_orbit.orbit_elements(
        0.0, 3.0, 8.0, 87.0, ecc, 90.0))[0]).all()


def test_the_largest_meaningful_phase_is_still_computed():
    t = np.nextafter(2.0**51, 0.0) * 3.0
    assert math.isfinite(separation(t, 0.0, 3.0, 8.0, 87.0))


def test_an_exposure_too_long_for_any_phase_gives_nan():
    flux = transit([0.0, 0.01], **SYSTEM, exp_time=1e300, supersample=4)
    assert np.isnan(flux).all()


@pytest.mark.parametrize("inc", [-87.0, -0.1, 180.1, 267.0, 273.0, 360.0])
def test_inclinations_outside_0_to_180_are_refused(inc):
    # sin(inc) < 0 would move the transit half a period away from t0, its documented time
    with pytest.raises(ValueError, match=r"^inc must be in \[0, 180\]"):
        transit(0.0, **dict(SYSTEM, inc=inc))
    with pytest.raises(ValueError, match="^inc "):
        separation(0.0, 0.0, 3.0, 8.0, inc)


@pytest.mark.parametrize("inc", [0.0, 180.0, 93.0])
def test_inclinations_at_and_inside_the_ends_are_accepted(inc):
    # 180 - inc is the same orbit seen from below: the same light curve, up to rounding
    flux = transit(0.0, **dict(SYSTEM, inc=inc))
    want = 1.0 if inc in (0.0, 180.0) else transit(0.0, **dict(SYSTEM, inc=180.0 - inc))
    assert flux == pytest.approx(want, abs=1e-15)


@pytest.mark.parametrize("function", ["transit", "separation", "transits"])
def test_float32_times_that_cannot_resolve_the_transit_warn(function):
    t = np.float32(2460000.3) + np.linspace(-0.1, 0.1, 9, dtype=np.float32)
    system = dict(SYSTEM, t0=2460000.3)
    call = {"transit": lambda t: transit(t, **system),
            "separation": lambda t: separation(t, 2460000.3, 3.0, 8.0, 87.0),
            "transits": lambda t: power2ld.transits({k: [v] for k, v in system.items()}, t,
                                                    client=False)}[function]
    with pytest.warns(UserWarning, match=r"t is float32: .* resolves only 0\.25 d"):
        call(t)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(t.astype(np.float64))
        call(np.linspace(-0.1, 0.1, 9, dtype=np.float32))  # near 0 float32 resolves them


@pytest.mark.parametrize("ecc, w", [(0.0, 90.0), (0.2, 30.0), (0.7, 250.0), (0.99, 0.0)])
def test_compiled_orbit_agrees_with_the_numpy_orbit(ecc, w):
    elements = (0.3, 2.7, 4.0 / (1.0 - ecc), 88.0, ecc, w)
    t = np.linspace(-30.0, 30.0, 200_001)
    d, z = _orbit.sky_position(t, *_orbit.orbit_elements(*elements))
    got = separation(t, *elements)
    assert np.max(np.abs(got - d)) <= 1e-12 * max(1.0, elements[2])


def test_body_behind_the_star_gives_exactly_one():
    # a close, edge-on orbit: at half a period the body passes straight behind the star
    t = np.linspace(1.4, 1.6, 101)
    system = dict(SYSTEM, a=1.5, inc=90.0)
    assert np.min(separation(t, 0.0, 3.0, 1.5, 90.0)) < 0.01
    assert np.all(transit(t, **system) == 1.0)
    assert transit(0.0, **system) < 0.99


def test_supersampling_is_the_mean_of_the_sub_exposures():
    t = np.linspace(-0.08, 0.08, 33)
    k, exp_time = 7, 0.0204
    got = transit(t, **SYSTEM, exp_time=exp_time, supersample=k)
    offsets = exp_time * ((np.arange(k) + 0.5) / k - 0.5)
    # every sub-exposure in one call of the same size, then summed in order
    each = transit((t[:, None] + offsets).ravel(), **SYSTEM).reshape(t.size, k)
    total = each[:, 0].copy()
    for j in range(1, k):
        total += each[:, j]
    np.testing.assert_array_equal(got, total / k)
    assert np.max(np.abs(got - transit(t, **SYSTEM))) > 1e-4  # the smearing shows in ingress


def test_supersampling_a_flat_stretch_changes_nothing_and_keeps_shapes():
    t = np.linspace(0.5, 1.0, 12).reshape(3, 4)  # out of transit
    got = transit(t, **SYSTEM, exp_time=0.02, supersample=5)
    assert got.shape == (3, 4) and np.all(got == 1.0)
    assert type(transit(0.7, **SYSTEM, exp_time=0.02, supersample=5)) is float
    # k = 1 or no exposure time: instantaneous
    t = np.linspace(-0.1, 0.1, 41)
    plain = transit(t, **SYSTEM)
    np.testing.assert_array_equal(transit(t, **SYSTEM, exp_time=0.02, supersample=1), plain)
    np.testing.assert_array_equal(transit(t, **SYSTEM, exp_time=0.0, supersample=9), plain)


def test_transit_meets_max_err_against_the_exact_flux_when_supersampled():
    t = np.linspace(-0.09, 0.09, 181)
    k, exp_time = 5, 0.01
    got = transit(t, **SYSTEM, exp_time=exp_time, supersample=k, max_err=1e-6)
    sub = t[:, None] + _orbit.exposure_offsets(exp_time, k)
    exact = exact_flux(separation(sub, 0.0, 3.0, 8.0, 87.0), 0.1, 0.7, 0.6).mean(axis=1)
    assert np.max(np.abs(got - exact)) <= 1e-6


@pytest.mark.parametrize("kwargs, name", [(dict(exp_time=-1.0), "exp_time"),
                                          (dict(exp_time=math.nan), "exp_time"),
                                          (dict(supersample=0), "supersample"),
                                          (dict(supersample=2.5), "supersample"),
                                          (dict(supersample=True), "supersample")])
def test_transit_refuses_bad_exposures_by_name(kwargs, name):
    with pytest.raises(ValueError, match=name):
        transit([0.0], **SYSTEM, **kwargs)


def test_transit_is_exported():
    assert power2ld.transit is transit and power2ld.separation is separation


@pytest.mark.parametrize("ecc, a", [(0.0, 8.0), (0.0, 1.3), (0.3, 8.0)])  # the orbit's paths
@pytest.mark.parametrize("exp_time, supersample", [(0.0, 1), (0.01, 3)])
def test_a_nan_time_gives_nan_as_a_nan_separation_does(ecc, a, exp_time, supersample):
    t = np.array([math.nan, 0.0, 0.01])
    args = (0.0, 3.0, 0.1, a, 87.0, 0.7, 0.6, ecc, 90.0)
    flux = transit(t, *args, exp_time=exp_time, supersample=supersample)
    assert math.isnan(flux[0]) and np.all(flux[1:] < 1.0)
    flux, partials = transit(t, *args, exp_time=exp_time, supersample=supersample, grad=True)
    assert math.isnan(flux[0]) and np.all(flux[1:] < 1.0)
    assert all(math.isnan(p[0]) and np.all(np.isfinite(p[1:])) for p in partials.values())


# in-transit angles within π/4, or not
@pytest.mark.parametrize("a, inc", [(8.0, 87.85), (1.3, 60.0)])
def test_many_times_at_once_give_the_bits_of_each_alone(rng, a, inc):
    # The orbit runs several times side by side; each must get the scalar path's bits, at
    # NaN and infinite times, at phases too large to mean anything and around the transit's
    # edges, in blocks in and out of transit.
    from power2ld import _core
    per = 3.0
    special = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e20, -1e20, 2.0**51 * per,
                        -(2.0**51) * per, np.nextafter(2.0**51 * per, 0.0), 1e15 + 0.02,
                        0.1149, 0.115, 0.1151, -0.115])
    t = np.concatenate([special, rng.uniform(-0.2, 0.2, 500), rng.choice(special, 300),
                        rng.uniform(-2e6, 2e6, 200), np.linspace(-0.05, 0.05, 64)])
    rng.shuffle(t[:1015])
    args = (0.0, per, 0.1, a, math.radians(inc), 0.7, 0.6, 0.0, math.pi / 2, 0.0, 1, 1e-6, 1,
            _core.KERNEL)
    alone = np.array([_core.transit(t[i:i + 1], *args)[0] for i in range(t.size)])
    assert_same_bits(_core.transit(t, *args), alone)
