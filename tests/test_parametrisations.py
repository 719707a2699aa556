"""The parameters samplers use: the law's (h1, h2) and (q1, q2), the orbit by density, impact
parameter and (secosw, sesinw), the durations, and transit's keywords and partials in them."""

import math

import numpy as np
import pytest
from scipy.optimize import brentq

import power2ld
from power2ld import _checks, _orbit

RNG = np.random.default_rng(23)


# --- round trips ------------------------------------------------------------------------------

def _close(got, want, tol=1e-14):
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=tol, atol=tol)


def test_law_round_trips():
    c1 = np.concatenate([RNG.uniform(0.05, 1.0, 500), [1.0, 0.3]])
    c2 = np.concatenate([RNG.uniform(0.01, 5.0, 500), [0.5, 1e-3]])
    h = power2ld.h1h2_from_c1c2(c1, c2)
    _close(power2ld.c1c2_from_h1h2(*h), (c1, c2))
    q = power2ld.q1q2_from_c1c2(c1, c2)
    _close(q, power2ld.q1q2_from_h1h2(*h))
    _close(power2ld.c1c2_from_q1q2(*q), (c1, c2))
    # the other way round, from the square
    q1, q2 = RNG.uniform(0.05, 0.95, (2, 500))
    _close(power2ld.q1q2_from_h1h2(*power2ld.h1h2_from_q1q2(q1, q2)), (q1, q2))
    _close(power2ld.q1q2_from_c1c2(*power2ld.c1c2_from_q1q2(q1, q2)), (q1, q2))
    # laws outside the valid region still convert to (h1, h2) and back
    _close(power2ld.c1c2_from_h1h2(*power2ld.h1h2_from_c1c2(-0.4, 1.5)), (-0.4, 1.5))
    _close(power2ld.c1c2_from_h1h2(*power2ld.h1h2_from_c1c2(1.3, -0.5)), (1.3, -0.5))


def test_orbit_round_trips():
    per = RNG.uniform(0.5, 50.0, 300)
    a = RNG.uniform(1.5, 80.0, 300)
    _close((power2ld.a_from_density(power2ld.density_from_a(a, per), per),), (a,))
    ecc = RNG.uniform(0.0, 0.9, 300)
    w = RNG.uniform(-180.0, 180.0, 300)
    x, y = power2ld.secosw_sesinw_from_ecc_w(ecc, w)
    _close(power2ld.ecc_w_from_secosw_sesinw(x, y), (ecc, w), 1e-12)  # w: degrees, to 1e-12
    inc = RNG.uniform(60.0, 120.0, 300)
    b = power2ld.b_from_inc(inc, a, ecc, w)
    _close((power2ld.inc_from_b(b, a, ecc, w),), (inc,), 1e-12)
    np.testing.assert_allclose(b, a * np.cos(np.radians(inc)) * (1 - ecc**2)
                               / (1 + ecc * np.sin(np.radians(w))), rtol=1e-13, atol=1e-14)


def test_conversions_keep_shapes_and_give_floats_for_scalars():
    h1, h2 = power2ld.h1h2_from_c1c2(0.7, 0.6)
    assert type(h1) is float and type(h2) is float
    h1, h2 = power2ld.h1h2_from_c1c2(np.full((2, 3), 0.7), 0.6)
    assert h1.shape == h2.shape == (2, 3)


def test_uniform_disk_and_corners():
    assert power2ld.c1c2_from_h1h2(1.0, 0.0) == (0.0, 0.0)
    assert power2ld.c1c2_from_q1q2(1.0, 1.0) == (0.0, 0.0)
    assert power2ld.q1q2_from_h1h2(1.0, 1.0) == (0.0, 1.0)  # c1 = 1, c2 = 0: uniform
    assert power2ld.ecc_w_from_secosw_sesinw(0.0, 0.0) == (0.0, 90.0)


def test_closed_forms():
    # the Sun's mean density and a year: 1 au is 215 solar radii
    assert power2ld.a_from_density(1.408, 365.25636) == pytest.approx(215.03, rel=1e-3)
    # h1 is the brightness at mu = 1/2 and h2 its drop to the limb
    c1, c2 = 0.6, 0.8
    h1, h2 = power2ld.h1h2_from_c1c2(c1, c2)
    law = lambda mu: 1.0 - c1 * (1.0 - mu**c2)  # noqa: E731
    assert h1 == pytest.approx(law(0.5), abs=1e-15)
    assert h2 == pytest.approx(law(0.5) - law(0.0), abs=1e-15)


def test_density_as_a_quantity():
    u = pytest.importorskip("astropy.units")
    assert power2ld.a_from_density(1410.0 * u.kg / u.m**3, 3.0) == pytest.approx(
        power2ld.a_from_density(1.41, 3.0), rel=1e-15)
    with pytest.raises(TypeError, match="density"):
        power2ld.a_from_density(1.41 * u.m, 3.0)


@pytest.mark.parametrize("keywords", [dict(density=[1.0, 1.1]), dict(b=[0.1, 0.2], a=8.0)],
                         ids=["density", "b"])
def test_an_orbit_form_takes_one_number_and_says_which(keywords):
    name = next(iter(keywords))
    orbit = dict(dict(a=None, inc=87.0) if name == "density" else dict(inc=None), **keywords)
    with pytest.raises(TypeError, match=f"^{name} must be a real number"):
        power2ld.transit(np.linspace(-0.1, 0.1, 5), 0.0, 3.0, [0.1, 0.11], c1=0.7, c2=0.6,
                         **orbit)


# --- the valid region -------------------------------------------------------------------------

LIMB_TO_CENTRE = np.concatenate([[1e-300], np.linspace(0.0, 1.0, 4001)[1:]])


def _brute_physical(c1, c2, mu=LIMB_TO_CENTRE):
    """Brightness >= 0 on the whole disk and nowhere higher towards the limb, on a dense grid
    of mu that reaches to within 1e-300 of the limb."""
    with np.errstate(divide="ignore", invalid="ignore"):
        brightness = 1.0 - c1 * (1.0 - mu**c2)
        return bool(np.all(brightness >= 0.0) and np.all(np.diff(brightness) >= 0.0)
                    and brightness[-1] > 0.0)


def test_valid_region_against_brute_force():
    grid = [(c1, c2) for c1 in np.round(np.linspace(-0.5, 1.5, 21), 12)
            for c2 in np.round(np.linspace(-1.0, 3.0, 21), 12)]
    edges = [(1.0, 0.5), (1.0 + 1e-12, 0.5), (0.5, -1e-12), (0.5, 1e-12), (0.0, -1.0),
             (3.0, 0.0), (-2.0, 0.0), (1.0, 0.0), (1e-12, 50.0), (-1e-12, 2.0)]
    for c1, c2 in grid + edges:
        assert power2ld.law_is_physical(c1, c2) == _brute_physical(c1, c2), (c1, c2)
    c1, c2 = np.array(grid).T
    assert power2ld.law_is_physical(c1, c2).sum() > 50  # both kinds well represented


def test_triangle_is_the_valid_region():
    # points of the square are valid laws; (h1, h2) off the triangle are not
    for q1, q2 in RNG.uniform(0.0, 1.0, (200, 2)):
        c1, c2 = power2ld.c1c2_from_q1q2(q1, q2)
        assert _brute_physical(c1, c2), (q1, q2)
    outside = [(0.8, 0.9), (1.1, 0.5), (1.05, 0.1), (-0.2, 0.1), (1.3, -0.1)]
    for h1, h2 in outside:
        c1, c2 = power2ld.c1c2_from_h1h2(h1, h2)
        assert not _brute_physical(c1, c2), (h1, h2)
        with pytest.raises(_checks.ArgumentError, match="triangle"):
            power2ld.q1q2_from_h1h2(h1, h2)


def test_square_to_triangle_has_constant_jacobian():
    # uniform in the square is uniform in the triangle: |d(h1, h2) / d(q1, q2)| = 1/2
    step = 1e-6
    for q1, q2 in RNG.uniform(0.1, 0.9, (20, 2)):
        dq1 = np.subtract(power2ld.h1h2_from_q1q2(q1 + step, q2),
                          power2ld.h1h2_from_q1q2(q1 - step, q2)) / (2 * step)
        dq2 = np.subtract(power2ld.h1h2_from_q1q2(q1, q2 + step),
                          power2ld.h1h2_from_q1q2(q1, q2 - step)) / (2 * step)
        assert abs(dq1[0] * dq2[1] - dq1[1] * dq2[0]) == pytest.approx(0.5, rel=1e-8)
    # and the square's corners are the triangle's
    assert power2ld.h1h2_from_q1q2(1.0, 0.0) == (0.0, 0.0)
    assert power2ld.h1h2_from_q1q2(1.0, 1.0) == (1.0, 0.0)
    assert power2ld.h1h2_from_q1q2(0.0, 0.5) == (1.0, 1.0)


# --- transit's keywords -----------------------------------------------------------------------

T = np.linspace(-0.09, 0.09, 41)
PER, RPRS, A, INC, C1, C2, ECC, W = 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, 0.2, 30.0


def _forms(*names):
    """transit's keyword arguments for the system above with the named forms in place of
    the native arguments."""
    kw = dict(a=A, inc=INC, c1=C1, c2=C2, ecc=ECC, w=W)
    if "h" in names:
        del kw["c1"], kw["c2"]
        kw["h1"], kw["h2"] = power2ld.h1h2_from_c1c2(C1, C2)
    if "q" in names:
        del kw["c1"], kw["c2"]
        kw["q1"], kw["q2"] = power2ld.q1q2_from_c1c2(C1, C2)
    if "b" in names:
        kw["b"] = power2ld.b_from_inc(kw.pop("inc"), A, ECC, W)
    if "density" in names:
        kw["density"] = power2ld.density_from_a(kw.pop("a"), PER)
    if "sqrt" in names:
        kw["secosw"], kw["sesinw"] = power2ld.secosw_sesinw_from_ecc_w(kw.pop("ecc"), kw.pop("w"))
    return kw


FORM_SETS = [("h",), ("q",), ("b",), ("density",), ("sqrt",), ("q", "b", "density", "sqrt")]


@pytest.mark.parametrize("names", FORM_SETS)
def test_forms_give_the_native_light_curve(names):
    kw = _forms(*names)
    native = power2ld.transit(T, 0.0, PER, RPRS, A, INC, C1, C2, ECC, W)
    np.testing.assert_allclose(power2ld.transit(T, 0.0, PER, RPRS, **kw), native, rtol=0,
                               atol=1e-12)


def test_circular_impact_parameter_is_bit_identical():
    inc = math.degrees(math.acos(0.3 / 8.0))
    assert np.array_equal(power2ld.transit(T, 0.0, PER, RPRS, b=0.3, a=8.0, c1=C1, c2=C2),
                          power2ld.transit(T, 0.0, PER, RPRS, 8.0, inc, C1, C2))


@pytest.mark.parametrize("names", FORM_SETS)
def test_partials_in_the_parameters_given(names):
    kw = _forms(*names)
    flux, partials = power2ld.transit(T, 0.0, PER, RPRS, **kw, grad=True)
    native = ("t0", "per", "rprs", "a", "inc", "ecc", "w", "c1", "c2")
    renamed = dict(h=("c1", "c2", "h1", "h2"), q=("c1", "c2", "q1", "q2"),
                   b=("inc", None, "b", None), density=("a", None, "density", None),
                   sqrt=("ecc", "w", "secosw", "sesinw"))
    want = list(native)
    for name in names:
        old1, old2, new1, new2 = renamed[name]
        want = [new1 if k == old1 else new2 if k == old2 else k for k in want]
    assert list(partials) == want

    def model(key, value):
        args = dict(kw, **{key: value})
        t0, per = args.pop("t0", 0.0), args.pop("per", PER)
        rprs = args.pop("rprs", RPRS)
        return power2ld.transit(T, t0, per, rprs, **args, max_err=1e-12)

    values = dict(kw, t0=0.0, per=PER, rprs=RPRS)
    for key in want:
        h = 1e-6 * max(abs(values[key]), 0.1)
        slope = (model(key, values[key] + h) - model(key, values[key] - h)) / (2 * h)
        scale = np.abs(slope).max() + 1e-3
        np.testing.assert_allclose(partials[key], slope, rtol=0, atol=3e-5 * scale, err_msg=key)


def test_partials_on_a_circular_orbit_at_secosw_sesinw_zero():
    _, partials = power2ld.transit(T, 0.0, PER, RPRS, A, INC, C1, C2, secosw=0.0, sesinw=0.0,
                                   grad=True)
    # the flux is even in each: e = secosw**2 + sesinw**2
    assert np.all(np.isfinite(partials["secosw"])) and np.all(np.isfinite(partials["sesinw"]))
    np.testing.assert_allclose(partials["secosw"], 0.0, atol=1e-9)
    np.testing.assert_allclose(partials["sesinw"], 0.0, atol=1e-9)


@pytest.mark.parametrize("kwargs, names", [
    (dict(a=A, inc=INC, c1=C1, c2=C2, h1=0.7, h2=0.4), ("h1", "c1")),
    (dict(a=A, inc=INC, c1=C1, c2=C2, q1=0.3, q2=0.5), ("q1", "c1")),
    (dict(a=A, inc=INC, h1=0.7, h2=0.4, q1=0.3, q2=0.5), ("q1", "h1")),
    (dict(a=A, inc=INC, h1=0.7), ("h2",)),
    (dict(a=A, inc=INC, q2=0.5), ("q1",)),
    (dict(a=A, inc=INC, c1=C1, c2=C2, density=1.0), ("density", "a")),
    (dict(a=A, inc=INC, c1=C1, c2=C2, b=0.3), ("b", "inc")),
    (dict(a=A, inc=INC, c1=C1, c2=C2, ecc=0.1, secosw=0.1, sesinw=0.2), ("secosw", "ecc")),
    (dict(a=A, inc=INC, c1=C1, c2=C2, w=10.0, secosw=0.1, sesinw=0.2), ("secosw", "w")),
    (dict(a=A, inc=INC, c1=C1, c2=C2, sesinw=0.2), ("secosw",)),
    (dict(a=A, inc=INC, q1=1.2, q2=0.5), ("q1",)),
    (dict(a=A, inc=INC, q1=0.3, q2=-0.1), ("q2",)),
    (dict(a=A, inc=INC, q1=1.0, q2=0.5), ("q1",)),
    (dict(a=A, inc=INC, h1=1.2, h2=0.1), ("h1", "h2")),  # no c2: 2**-c2 < 0
    (dict(a=A, inc=INC, h1=-4.0, h2=5.0), ("h1", "h2")),  # c1 = 10, c2 = 1: no brightness
    (dict(a=A, c1=C1, c2=C2, b=8.5), ("b",)),
    (dict(inc=INC, c1=C1, c2=C2, density=0.001), ("density",)),
    (dict(inc=INC, c1=C1, c2=C2, density=-1.0), ("density",)),
    (dict(a=A, inc=INC, c1=C1, c2=C2, secosw=0.8, sesinw=0.7), ("secosw", "sesinw")),
    (dict(a=A, inc=INC, c1=C1, c2=C2, b=math.nan), ("b",)),
])
def test_errors_name_the_argument(kwargs, names):
    with pytest.raises(_checks.ArgumentError) as caught:
        power2ld.transit(T, 0.0, PER, RPRS, **kwargs)
    assert caught.value.arguments[:len(names)] == names
    assert names[0] in str(caught.value)


@pytest.mark.parametrize("kwargs, missing", [
    (dict(a=A, inc=INC), "c1"), (dict(inc=INC, c1=C1, c2=C2), "a"),
    (dict(a=A, c1=C1, c2=C2), "inc"), (dict(a=A, b=0.3), "c1"),
])
def test_missing_parameters_are_named(kwargs, missing):
    with pytest.raises(TypeError, match=f"needs {missing}"):
        power2ld.transit(T, 0.0, PER, RPRS, **kwargs)


def test_conversion_errors_name_the_argument():
    cases = [(power2ld.c1c2_from_h1h2, (0.5, 0.0), "h1"), (power2ld.h1h2_from_q1q2, (0.5, 2.0),
             "q2"), (power2ld.q1q2_from_c1c2, (1.5, 0.5), "c1"),
             (power2ld.inc_from_b, (9.0, 8.0), "b"), (power2ld.inc_from_b, (0.3, 0.9), "a"),
             (power2ld.a_from_density, (1.0, 0.0), "per"),
             (power2ld.h1h2_from_c1c2, (math.inf, 0.5), "c1"),
             (power2ld.b_from_inc, (190.0, 8.0), "inc"),
             (power2ld.secosw_sesinw_from_ecc_w, (1.0, 0.0), "ecc")]
    for function, args, name in cases:
        with pytest.raises(_checks.ArgumentError) as caught:
            function(*args)
        assert caught.value.argument == name, function.__name__


# --- durations --------------------------------------------------------------------------------

def _brute_duration(per, rprs, a, inc, ecc, w, target):
    """Contacts by a root-find in time of the separation on the exact orbit (the NumPy
    reference orbit), bracketed on a dense grid over the period centred on mid-transit."""
    elements = _orbit.orbit_elements(0.0, per, a, inc, ecc, w)

    def excess(t):
        d, z = _orbit.sky_position(np.atleast_1d(t), *elements)
        return np.where(z > 0.0, d - target, 1.0)[0] if np.ndim(t) == 0 else np.where(
            z > 0.0, d - target, 1.0)

    t = np.linspace(-0.5 * per, 0.5 * per, 40_001)
    values = excess(t)
    if values[20_000] >= 0.0:
        return 0.0
    below = np.flatnonzero(values < 0.0)
    start, end = below[0], below[-1]  # one transit window, around t = 0
    assert np.all(values[start:end + 1] < 0.0)
    first = brentq(excess, t[start - 1], t[start], xtol=1e-15, rtol=1e-15)
    last = brentq(excess, t[end], t[end + 1], xtol=1e-15, rtol=1e-15)
    return last - first


@pytest.mark.parametrize("per, rprs, a, inc, ecc, w", [
    (3.0, 0.1, 8.0, 87.0, 0.0, 90.0),
    (3.0, 0.1, 8.0, 83.5, 0.0, 90.0),  # grazing: no T23
    (3.0, 0.1, 8.0, 80.0, 0.0, 90.0),  # no transit
    (10.0, 0.05, 20.0, 89.5, 0.3, 20.0),
    (10.0, 0.05, 20.0, 89.0, 0.5, -100.0),
    (50.0, 0.12, 40.0, 89.8, 0.8, 200.0),
    (1.0, 1.5, 4.0, 80.0, 0.0, 90.0),  # a body larger than the star
    (1.0, 1.5, 4.0, 85.0, 0.4, 60.0),
])
def test_durations_against_a_root_find_on_the_orbit(per, rprs, a, inc, ecc, w):
    t14 = power2ld.t14(per, rprs, a, inc, ecc, w)
    t23 = power2ld.t23(per, rprs, a, inc, ecc, w)
    assert t14 == pytest.approx(_brute_duration(per, rprs, a, inc, ecc, w, 1.0 + rprs),
                                abs=1e-9)
    assert t23 == pytest.approx(_brute_duration(per, rprs, a, inc, ecc, w, abs(1.0 - rprs)),
                                abs=1e-9)
    assert 0.0 <= t23 <= t14


def test_durations_broadcast_and_agree_across_the_circular_limit():
    ecc = np.array([0.0, 1e-10])
    t14 = power2ld.t14(3.0, 0.1, 8.0, 87.0, ecc, 90.0)
    assert t14.shape == (2,) and t14[1] == pytest.approx(t14[0], abs=1e-9)
    # the closed form's T14 at b = 0: per / pi * asin((1 + k) / a)
    assert power2ld.t14(3.0, 0.1, 8.0, 90.0) == pytest.approx(3.0 / math.pi
                                                             * math.asin(1.1 / 8.0), rel=1e-14)


# --- power2ld.jax -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def p2():
    jax = pytest.importorskip("jax")
    jax.config.update("jax_enable_x64", True)
    from power2ld import jax as p2

    return p2


def test_jax_forms_match_numpy_values_and_partials(p2):
    import jax
    import jax.numpy as jnp

    kw = _forms("q", "b", "density", "sqrt")
    keys = ("q1", "q2", "b", "density", "secosw", "sesinw")
    flux, partials = power2ld.transit(T, 0.0, PER, RPRS, **kw, grad=True)

    def total(values):
        return p2.transit(jnp.asarray(T), 0.0, PER, RPRS, **dict(zip(keys, values))).sum()

    values = jnp.array([kw[k] for k in keys])
    # the same compiled call as NumPy's flux (the flux with grad=True comes from the partials'
    # own interpolant, within max_err of it)
    np.testing.assert_allclose(p2.transit(jnp.asarray(T), 0.0, PER, RPRS, **kw),
                               power2ld.transit(T, 0.0, PER, RPRS, **kw), rtol=0, atol=1e-12)
    np.testing.assert_allclose(flux, power2ld.transit(T, 0.0, PER, RPRS, **kw), rtol=0,
                               atol=2e-6)
    slopes = jax.jit(jax.grad(total))(values)
    for key, slope in zip(keys, slopes):
        assert float(slope) == pytest.approx(partials[key].sum(), rel=1e-9, abs=1e-12), key


def test_jax_forms_outside_their_domain_give_nan(p2):
    import jax

    def flux(q1):
        return p2.transit(0.0, 0.0, PER, RPRS, A, INC, q1=q1, q2=0.5)

    assert np.isnan(float(flux(1.5))) and np.isnan(float(jax.grad(flux)(1.5)))
    assert np.isnan(float(p2.transit(0.0, 0.0, PER, RPRS, A, b=9.0, c1=C1, c2=C2)))
    with pytest.raises(_checks.ArgumentError, match="not both"):
        p2.transit(0.0, 0.0, PER, RPRS, A, INC, C1, C2, h1=0.7, h2=0.4)
    # circular: finite slopes by secosw and sesinw at zero
    slope = jax.grad(lambda x: p2.transit(0.01, 0.0, PER, RPRS, A, INC, C1, C2, secosw=x,
                                          sesinw=0.0))(0.0)
    assert float(slope) == pytest.approx(0.0, abs=1e-9)
