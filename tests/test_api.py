"""power2ld: light_curve, choose_fac and exact_flux."""

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.integrate import quad

import _power2_ld
import plain_model
from conftest import assert_same_bits
from power2ld import _accuracy, _balance, _exact, choose_fac, exact_flux, light_curve


def sorted_transit(n=4000, rprs=0.1, share=0.05):
    """Separations of a sorted light curve whose transit covers `share` of the points."""
    t = np.linspace(-1.0, 1.0, n)
    return np.hypot(t * (1.0 + rprs) / share, 0.3), t


# --- light_curve ---------------------------------------------------------------------------

@pytest.mark.parametrize("nthreads", [1, 3, 16, -1, None])
def test_light_curve_with_fac_is_the_engine_bit_for_bit(nthreads):
    d, _ = sorted_transit()
    d[[5, 2000, 2001]] = [math.nan, 0.0, 1.0e300]
    want = _power2_ld._power2_ld(d, 0.1, 0.7, 0.6, 0.02, 1)
    assert_same_bits(light_curve(d, 0.1, 0.7, 0.6, fac=0.02, nthreads=nthreads), want)


@pytest.mark.parametrize("d", [[0.0, 0.5, 1.05], np.zeros((2, 3)) + 0.5,
                               np.arange(24.0).reshape(2, 3, 4) / 20])
def test_light_curve_keeps_the_shape(d):
    got = light_curve(d, 0.1, 0.7, 0.6, fac=0.05)
    flat = np.asarray(d, dtype=float).ravel()
    assert isinstance(got, np.ndarray) and got.shape == np.shape(d) and got.dtype == np.float64
    assert_same_bits(got.ravel(), _power2_ld._power2_ld(flat, 0.1, 0.7, 0.6, 0.05, 2))


def test_light_curve_of_a_scalar_is_a_float():
    got = light_curve(0.4, 0.1, 0.7, 0.6, fac=0.05)
    assert type(got) is float
    assert got == plain_model.flux(0.4, 0.1, 0.7, 0.6, 0.05)
    assert type(light_curve(np.float32(3.0), 0.1, 0.7, 0.6)) is float
    assert math.isnan(light_curve(math.nan, 0.1, 0.7, 0.6))


def test_light_curve_meets_max_err_by_default():
    d = np.linspace(0.0, 1.12, 300)
    for max_err in (1e-5, 1e-6):
        got = light_curve(d, 0.1, 0.7, 0.6, max_err=max_err)
        assert np.max(np.abs(got - exact_flux(d, 0.1, 0.7, 0.6))) <= max_err


@pytest.mark.parametrize("kwargs, name", [
    (dict(d=[0.5, -0.1]), "d"),
    (dict(rprs=-0.1), "rprs"),
    (dict(rprs=math.inf), "rprs"),
    (dict(rprs=math.nan), "rprs"),
    (dict(c1=math.nan), "c1"),
    (dict(c1=math.inf), "c1"),
    (dict(c2=math.inf), "c2"),
    (dict(c2=-math.inf), "c2"),
    (dict(c1=3.0, c2=8.0), "positive total brightness"),  # negative total
    (dict(c1=0.5, c2=-2.0), "positive total brightness"),  # 0 in the denominator
    (dict(c1=-0.5, c2=-3.0), "positive total brightness"),  # diverges at the limb
    (dict(max_err=0.0), "max_err"),
    (dict(max_err=-1e-6), "max_err"),
    (dict(max_err=math.nan), "max_err"),
    (dict(fac=0.0), "fac"),
    (dict(fac=2.0**-29), "fac"),
])
def test_light_curve_refuses_bad_arguments_by_name(kwargs, name):
    args = dict(d=[0.5], rprs=0.1, c1=0.7, c2=0.6)
    args.update(kwargs)
    d = args.pop("d")
    with pytest.raises(ValueError, match=name):
        light_curve(d, **args)
    if "fac" not in kwargs and "max_err" not in kwargs:
        with pytest.raises(ValueError, match=name):
            exact_flux(d, args["rprs"], args["c1"], args["c2"])


@pytest.mark.parametrize("where", [0, 1023, 1024, 2047, 4999])
@pytest.mark.parametrize("grad", [False, True])
def test_a_negative_separation_anywhere_in_a_long_array_is_refused(where, grad):
    # The check runs by chunks of points: one negative value in any chunk, or at the end of
    # the last partial one, is found; minus zero and NaN are not negative.
    d = np.linspace(0.0, 1.2, 5000)
    d[:3] = [-0.0, np.nan, 0.0]
    light_curve(d, 0.1, 0.7, 0.6, grad=grad)
    d[where] = -1e-300
    with pytest.raises(ValueError, match="d must be >= 0"):
        light_curve(d, 0.1, 0.7, 0.6, grad=grad)


@pytest.mark.parametrize("d", [["a"], [1 + 2j], [None]])
def test_light_curve_refuses_separations_that_are_not_numbers(d):
    with pytest.raises(TypeError, match="d must"):
        light_curve(d, 0.1, 0.7, 0.6)


@pytest.mark.parametrize("c2", [-5.0, -2.0, -2.5, 0.6])
def test_uniform_disk_with_any_exponent_is_fine(c2):
    # With c1 = 0 the exponent plays no part: one minus the covered area over pi, on both paths
    d = [0.0, 0.5, 1.0, 2.0]
    want = exact_flux(d, 0.1, 0.0, 1.0)
    np.testing.assert_allclose(light_curve(d, 0.1, 0.0, c2), want, rtol=0, atol=1e-6)
    assert light_curve(0.0, 0.1, 0.0, c2) == pytest.approx(0.99, abs=1e-12)
    assert_same_bits(light_curve(d, 0.1, 0.0, c2, fac=0.01),
                     light_curve(d, 0.1, 0.0, 1.0, fac=0.01))


# --- balanced threads ----------------------------------------------------------------------

def test_points_passed_on_are_exactly_those_the_engine_integrates():
    d = np.concatenate([np.linspace(0.0, 1.3, 2001), [math.nan, math.inf, 1.1 - 5e-8, 1.1 - 2e-7]])
    ones = _power2_ld._power2_ld(d, 0.1, 0.7, 0.6, 10.0, 2) == 1.0
    assert np.array_equal(_balance.integrated_points(d, 0.1), np.flatnonzero(~ones))


def test_ring_estimate_follows_the_true_count():
    d = np.linspace(0.0, 1.1, 23)
    for fac in (0.05, 0.005):
        true = np.array([plain_model.rings(x, 0.1, fac) for x in d])
        touching = true > 0
        estimate = _balance.ring_counts(d[touching], 0.1, fac)
        np.testing.assert_allclose(estimate, true[touching], rtol=0.1, atol=3)


def shares(cost, nthreads):
    n = cost.size
    q, r = divmod(n, nthreads)
    sizes = [q + 1 if t < r else q for t in range(nthreads)]
    return np.array([part.sum() for part in np.split(cost, np.cumsum(sizes)[:-1])])


@pytest.mark.parametrize("n, nthreads", [(5000, 16), (1001, 7), (10, 16), (37, 4), (1, 3)])
def test_balanced_order_evens_out_the_static_shares(n, nthreads):
    d, _ = sorted_transit(n * 20)
    d = d[_balance.integrated_points(d, 0.1)][:n]
    cost = _balance.ring_counts(d, 0.1, 0.01)
    order = _balance.balanced_order(cost, nthreads)
    assert np.array_equal(np.sort(order), np.arange(cost.size))
    balanced = shares(cost[order], nthreads)
    if n >= 10 * nthreads:
        assert balanced.max() <= 1.02 * balanced.mean()
        assert shares(cost, nthreads).max() > 1.5 * balanced.max()  # it mattered


# --- exact_flux ----------------------------------------------------------------------------

@pytest.mark.parametrize("rprs", [0.01, 0.1, 0.5, 1.0, 1.7])
def test_exact_flux_of_a_uniform_disk_is_one_minus_area_over_pi(rprs):
    d = np.linspace(0.0, 1.0 + rprs - 1e-6, 41)
    want = [1.0 - plain_model.area(x, 1.0, rprs) / math.pi for x in d]
    np.testing.assert_allclose(exact_flux(d, rprs, 0.0, 1.0), want, rtol=0, atol=1e-12)


def scipy_flux(d, r, c1, c2):
    """The same one-dimensional integral by SciPy's adaptive quadrature, split at the kinks."""
    def integrand(x):
        mu = math.sqrt((1 - x) * (1 + x))
        inner = max((r - x + d) * (r + x - d), 0.0)
        outer = max((x + d - r) * (x + d + r), 0.0)
        phi = 2 * math.atan2(math.sqrt(inner), math.sqrt(outer))
        return (1 - c1 * (1 - mu**c2)) * 2 * x * phi

    edges = sorted({0.0, min(abs(d - r), 1.0), min(d + r, 1.0), 1.0})
    covered = sum(quad(integrand, a, b, epsabs=1e-14, epsrel=1e-13, limit=500)[0]
                  for a, b in zip(edges, edges[1:]) if b > a)
    return 1 - covered / (((0.5 - c1 * 0.5) + c1 / (c2 + 2.0)) * 2 * math.pi)


@pytest.mark.parametrize("rprs, c1, c2", [
    (0.1, 0.7, 0.6), (0.3, 0.7, 0.6), (0.05, 1.0, 1.0), (0.5, 0.3, 2.5), (1.3, 0.6, 0.4),
    (0.1, 0.5, -0.5), (0.01, 0.7, 0.05),
])
def test_exact_flux_agrees_with_adaptive_quadrature(rprs, c1, c2):
    d = np.concatenate([np.linspace(0.0, 1.0 + rprs, 19), [rprs, abs(1.0 - rprs), 1.0]])
    want = [scipy_flux(x, rprs, c1, c2) for x in d]
    np.testing.assert_allclose(exact_flux(d, rprs, c1, c2), want, rtol=0, atol=1e-11)


def brute_force_flux(d, r, c1, c2, n=1500):
    """Brightness summed over a polar grid on the occulter: a two-dimensional midpoint rule."""
    rho = (np.arange(n) + 0.5) / n * r
    theta = (np.arange(2 * n) + 0.5) / (2 * n) * 2 * math.pi
    px = d + rho[:, None] * np.cos(theta)
    py = rho[:, None] * np.sin(theta)
    x2 = px * px + py * py
    mu = np.sqrt(np.clip(1 - x2, 0.0, None))
    brightness = np.where(x2 < 1, 1 - c1 * (1 - mu**c2), 0.0)
    cell = (r / n) * (2 * math.pi / (2 * n)) * rho[:, None]
    covered = (brightness * cell).sum()
    return 1 - covered / (((0.5 - c1 * 0.5) + c1 / (c2 + 2.0)) * 2 * math.pi)


@pytest.mark.parametrize("d, rprs", [(0.0, 0.1), (0.45, 0.2), (0.7, 0.3)])
def test_exact_flux_agrees_with_two_dimensional_integration(d, rprs):
    assert exact_flux(d, rprs, 0.7, 0.6) == pytest.approx(brute_force_flux(d, rprs, 0.7, 0.6),
                                                          abs=2e-8)


def test_exact_flux_edges():
    assert exact_flux([[1.2, 5.0]], 0.1, 0.7, 0.6).tolist() == [[1.0, 1.0]]
    assert math.isnan(exact_flux(math.nan, 0.1, 0.7, 0.6))
    assert type(exact_flux(0.5, 0.1, 0.7, 0.6)) is float
    assert exact_flux(0.2, 2.0, 0.7, 0.6) == pytest.approx(0.0, abs=1e-14)  # all covered


def test_engine_converges_to_the_exact_flux_with_the_limb_held_constant():
    d = np.array([0.0, 0.5, 0.85, 0.95, 1.0, 1.05])
    engine = _power2_ld._power2_ld(d, 0.1, 0.7, 0.6, 1e-4, 2)
    limit = exact_flux(d, 0.1, 0.7, 0.6) + _exact.clamp_shift(d, 0.1, 0.7, 0.6)
    np.testing.assert_allclose(engine, limit, rtol=0, atol=2e-10)


# --- choose_fac ----------------------------------------------------------------------------

def grid_error(fac, rprs, c1, c2):
    grid = _accuracy._grid(rprs)
    got = _power2_ld._power2_ld(grid, rprs, c1, c2, fac, 2)
    return np.max(np.abs(got - exact_flux(grid, rprs, c1, c2)))


@pytest.mark.parametrize("rprs, c1, c2, max_err", [
    (0.1, 0.7, 0.6, 1e-6), (0.1, 0.7, 0.6, 1e-5), (0.3, 0.7, 0.6, 1e-6), (0.02, 0.4, 1.5, 1e-7),
    (0.1, 1.0, 1.0, 1e-6),
])
def test_choose_fac_gives_the_largest_passing_fac(rprs, c1, c2, max_err):
    fac = choose_fac(rprs, c1, c2, max_err)
    target = _accuracy._MARGIN * max_err  # the grid is held to this, so that between its points
    assert grid_error(fac, rprs, c1, c2) <= target
    if fac < _accuracy.FAC_LARGEST:
        assert grid_error(fac * 1.05, rprs, c1, c2) > target


@pytest.mark.parametrize("rprs, c1, c2, max_err", [
    (0.00885, 0.7938, 1.4968, 1.56e-7),  # missed by 3.9 % when the grid itself was the target
    (0.1, 0.7, 0.6, 1e-6), (0.3, 0.5, 1.5, 1e-7), (0.05, 0.2, 0.3, 3e-6),
    (2000.0, 0.7, 0.6, 1e-5), (1e4, 0.6, 0.9, 1e-5), (1e6, 0.7, 0.6, 1e-5),
])
def test_choose_fac_holds_max_err_at_random_separations(rng, rprs, c1, c2, max_err):
    fac = choose_fac(rprs, c1, c2, max_err)
    d = rng.uniform(max(0.0, rprs - 1.0), 1.0 + rprs, 3000)
    error = np.max(np.abs(light_curve(d, rprs, c1, c2, fac=fac) - exact_flux(d, rprs, c1, c2)))
    assert error <= max_err


def test_choose_fac_matches_the_measured_orientation():
    # About 41 ppm at fac 0.1, 1.5 ppm at 0.02 and 0.38 ppm at 0.01 (rprs 0.1, c1 0.7, c2 0.6).
    assert 0.01 < choose_fac(0.1, 0.7, 0.6, 1e-6) < 0.02
    assert 0.02 < choose_fac(0.1, 0.7, 0.6, 2e-6) < 0.1


def test_choose_fac_is_cached():
    choose_fac(0.123, 0.5, 0.5, 3e-6)
    hits = _accuracy._choose.cache_info().hits
    assert choose_fac(0.123, 0.5, 0.5, 3e-6) == choose_fac(0.123, 0.5, 0.5, 3e-6)
    assert _accuracy._choose.cache_info().hits == hits + 2


@pytest.mark.parametrize("rprs, floor", [(0.1, 0.04e-6), (0.3, 0.12e-6)])
def test_choose_fac_refuses_errors_below_the_floor(rprs, floor):
    shift = np.max(np.abs(_exact.clamp_shift(_accuracy._grid(rprs), rprs, 0.7, 0.6)))
    assert shift == pytest.approx(floor, rel=0.1)
    with pytest.raises(ValueError,
                       match=f"max_err = .* below what the engine can reach.*{shift:.3g}"):
        choose_fac(rprs, 0.7, 0.6, shift * 0.99)
    choose_fac(rprs, 0.7, 0.6, shift * 1.5)


def test_choose_fac_trivial_cases():
    assert choose_fac(0.0, 0.7, 0.6) == _accuracy.FAC_LARGEST
    assert choose_fac(0.1, 0.0, 1.0) == _accuracy.FAC_LARGEST  # a uniform disk telescopes


# --- documentation and typing --------------------------------------------------------------

def test_stubs_and_annotations_type_check(tmp_path):
    use = tmp_path / "use.py"
    use.write_text(textwrap.dedent("""
        import numpy as np
        import numpy.typing as npt
        import _power2_ld
        from power2ld import choose_fac, exact_flux, light_curve, separation, transit

        flux: npt.NDArray[np.float64] = _power2_ld._power2_ld(np.zeros(3), 0.1, 0.7, 0.6, 0.01, 2)
        fac: float = choose_fac(0.1, 0.7, 0.6)
        curve: npt.NDArray[np.float64] = light_curve([0.1], 0.1, 0.7, 0.6, fac=fac, nthreads=2)
        one: float = light_curve(0.1, 0.1, 0.7, 0.6)  # a float for a float, no narrowing
        times: npt.NDArray[np.float64] = transit(np.zeros(4), 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)
        at_t0: float = transit(0.0, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)
        exact = exact_flux(0.5, 0.1, 0.7, 0.6)
    """))
    bad = tmp_path / "bad.py"
    bad.write_text("import _power2_ld\n_power2_ld._power2_ld([0.1], 0.1, 0.7, 0.6, 0.01)\n")
    run = [sys.executable, "-m", "mypy", "--no-incremental", "--strict", str(use)]
    done = subprocess.run(run, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout
    done = subprocess.run(run[:-1] + [str(bad)], capture_output=True, text=True)
    assert "Too few arguments" in done.stdout
