"""Partial derivatives: against Richardson-extrapolated central differences of the exact flux
(and of the model through the orbit), and the cases whose answer is known."""

import numpy as np
import pytest

from power2ld import _core, exact_flux, light_curve, transit

SYSTEMS = [(0.01, 0.7, 0.6), (0.1, 0.45, 0.8), (0.3, 0.9, 0.2), (0.13, 0.2, 1.4)]


def richardson(f, x, h):
    """Central difference at step h, extrapolated with step h/2 (error O(h**4))."""
    def central(step):
        return (f(x + step) - f(x - step)) / (2 * step)
    return (4 * central(h / 2) - central(h)) / 3


def forward_richardson(f, x, h):
    """One-sided difference at step h, extrapolated with step h/2 (error O(h**2)), for a
    parameter at the end of its range."""
    def forward(step):
        return (f(x + step) - f(x)) / step
    return 2 * forward(h / 2) - forward(h)


def reference_partials(d, r, c1, c2):
    contacts = np.abs(np.array([abs(1 - r), 1 + r])[:, None] - d[None, :]).min(axis=0)
    h = np.minimum(1e-3, contacts / 4)  # the steps stay clear of the contacts
    by_d = richardson(lambda x: exact_flux(np.abs(x), r, c1, c2), d, h)
    by_r = np.array([richardson(lambda x: exact_flux(di, x, c1, c2), r, hi)
                     for di, hi in zip(d, h)])
    by_c1 = richardson(lambda x: exact_flux(d, r, x, c2), c1, 1e-3)
    by_c2 = richardson(lambda x: exact_flux(d, r, c1, x), c2, 1e-3)
    return dict(d=by_d, rprs=by_r, c1=by_c1, c2=by_c2), contacts


@pytest.fixture(scope="module")
def references():
    rng = np.random.default_rng(5)
    out = {}
    for r, c1, c2 in SYSTEMS:
        # random, and just outside the 1e-6 excepted about each contact (both sides of the
        # inner one), where the partials are hardest
        near = [1 + r - 2e-6, 1 - r + 2e-6, 1 - r - 2e-6, 1 + r - 1e-4, 1 - r + 1e-4]
        d = np.concatenate([rng.uniform(0.05, 1 + r, 50), near, [0.5]])
        partials, contacts = reference_partials(d, r, c1, c2)
        keep = contacts > 1e-6
        out[r, c1, c2] = d[keep], {k: v[keep] for k, v in partials.items()}
    return out


@pytest.mark.parametrize("max_err", [1e-4, 1e-5, 1e-6])
@pytest.mark.parametrize("method", [_core.KERNEL, _core.INTERPOLANT])
def test_partials_agree_with_converged_differences_of_the_exact_flux(references, max_err, method):
    for (r, c1, c2), (d, want) in references.items():
        flux, partials = _core.light_curve_grad(d, r, c1, c2, max_err, 2, method)
        for i, name in enumerate(("d", "rprs", "c1", "c2")):
            error = np.max(np.abs(partials[i] - want[name]))
            assert error <= 10 * max_err, (r, c1, c2, name, error)


# Beyond the occulters and laws above: large occulters, the ends of the range where the
# partials by d and rprs come from the edge's motion (0 <= c2 <= 3: c2 = 0 has a brightness
# flat at the limb, small c2 the edge integrand's steepest limb behaviour) and just beyond it,
# where the dual-number kernel serves.
@pytest.mark.parametrize("r, c1, c2", [(0.9, 0.8, 0.0), (1.5, 0.6, 0.05), (5.0, 0.7, 0.3),
                                       (0.05, 0.6, 0.05), (0.3, 0.4, 3.0), (0.2, 0.5, 3.5)])
def test_partials_at_the_ends_of_the_edge_form(rng, r, c1, c2):
    lo, inner = max(0.0, r - 1.0), abs(1.0 - r)
    near = [inner + 2e-6, inner - 2e-6, inner + 1e-4, inner + 1e-3, inner - 1e-4, 1 + r - 1e-4]
    d = np.concatenate([rng.uniform(lo + 0.01, 1 + r, 20), [x for x in near if x > lo]])
    want, contacts = reference_partials(d, r, c1, c2)
    keep = contacts > 1e-6
    for max_err in (1e-5, 1e-6):
        for method in (_core.KERNEL, _core.INTERPOLANT):
            _, partials = _core.light_curve_grad(d[keep], r, c1, c2, max_err, 1, method)
            for i, name in enumerate(("d", "rprs", "c1", "c2")):
                error = np.max(np.abs(partials[i] - want[name][keep]))
                assert error <= 10 * max_err, (max_err, method, name, error)


def test_grazing_geometry_partials(rng):
    r, c1, c2 = 0.1, 0.6, 0.7
    d = np.sort(rng.uniform(1.0, 1.0 + r - 1e-5, 30))  # all in ingress
    want, _ = reference_partials(d, r, c1, c2)
    _, got = light_curve(d, r, c1, c2, max_err=1e-6, grad=True)
    for name in want:
        assert np.max(np.abs(got[name] - want[name])) <= 1e-5, name


@pytest.mark.parametrize("max_err", [1e-4, 1e-6, 1e-8])
def test_the_partials_interpolant_meets_its_targets_in_a_few_thousand_kernel_calls(max_err):
    # not met, the kernel would serve every point: right, but a hundred times slower
    for rprs in (0.005, 0.1, 0.9, 10.0):
        for c1, c2 in ((0.9, -0.8), (0.7, 0.6), (0.5, 5.0)):
            panels, calls = _core.interpolant(rprs, c1, c2, max_err, True)
            assert panels > 0 and calls <= 2500, (rprs, c1, c2)


@pytest.mark.parametrize("count", [40, 50_000])  # kernel and interpolant
def test_partials_bit_identical_for_any_thread_count_and_order(rng, count):
    d = np.sort(rng.uniform(0.0, 1.15, count))  # sorted, neighbours share panels; shuffled, not
    flux, partials = light_curve(d, 0.13, 0.62, 0.55, nthreads=1, grad=True)
    order = rng.permutation(count)
    for nthreads in (3, 16):
        got, got_partials = light_curve(d[order], 0.13, 0.62, 0.55, nthreads=nthreads, grad=True)
        np.testing.assert_array_equal(got, flux[order])
        for name in partials:
            np.testing.assert_array_equal(got_partials[name], partials[name][order])


@pytest.mark.parametrize("orbit", [dict(), dict(ecc=0.3, w=60.0),
                                   dict(ecc=0.5, w=200.0, exp_time=0.01, supersample=4)])
def test_transit_partials_bit_identical_for_any_thread_count_and_order(rng, orbit):
    # times in and out of transit, NaN among them: blocks that touch, miss and mix
    t = np.linspace(-0.15, 0.15, 6001)
    t[::101] = np.nan
    args = (0.0, 3.0, 0.1, 8.0, 88.0, 0.7, 0.6)
    flux, partials = transit(t, *args, nthreads=1, grad=True, **orbit)
    order = rng.permutation(t.size)
    for nthreads in (3, 16):
        got, got_partials = transit(t[order], *args, nthreads=nthreads, grad=True, **orbit)
        np.testing.assert_array_equal(got, flux[order])
        for name in partials:
            np.testing.assert_array_equal(got_partials[name], partials[name][order])


@pytest.mark.parametrize("method", [_core.KERNEL, _core.INTERPOLANT])
def test_circular_partials_of_a_time_do_not_depend_on_its_neighbours(method):
    # chunks of 256 times whose touching times are one run (starting or ending inside a
    # chunk, or at its edge), none, or two runs with NaN among them; each time's flux and
    # partials against a call of that time alone
    def around(t_mid, count, step=2e-4):
        return t_mid + step * (np.arange(count) - count // 2)
    t = np.concatenate([np.full(100, 0.4), around(0.0, 412), np.full(20, -0.3),
                        around(0.04, 30), np.full(30, 0.5), around(-0.045, 40),
                        [np.nan, 0.0, np.nan], np.full(200, 1.2), around(0.01, 256)])
    args = (0.0, 3.0, 0.1, 8.0, np.radians(88.0), 0.7, 0.6, 0.0, 0.0, 0.0, 1, 1e-6, 1, method)
    flux, partials = _core.transit_grad(t, *args)
    assert 0 < np.sum(flux < 1) < t.size - 300  # in and out of transit
    for i in range(t.size):
        alone, alone_partials = _core.transit_grad(t[i:i + 1], *args)
        np.testing.assert_array_equal(flux[i:i + 1], alone, err_msg=str(i))
        np.testing.assert_array_equal(partials[:, i:i + 1], alone_partials, err_msg=str(i))


def test_known_signs_and_zeros():
    d = np.array([0.0, 0.3, 0.8, 1.05, 1.2, 3.0])
    flux, p = light_curve(d, 0.1, 0.7, 0.6, grad=True)
    assert np.all(p["rprs"][:4] < 0)  # a larger body covers more
    assert p["d"][0] == 0.0  # symmetry at the centre
    for name in p:  # out of transit nothing moves the flux
        assert np.all(p[name][4:] == 0.0)
    assert p["d"][1] > 0 and p["d"][3] > 0  # moving out uncovers brighter, then uncovers


@pytest.mark.parametrize("count", [20, 50_000])  # kernel and interpolant
def test_grad_false_changes_nothing_and_the_kernel_flux_is_the_same_bits(count, rng):
    d = rng.uniform(0.0, 1.2, count)
    flux = light_curve(d, 0.1, 0.7, 0.6)
    with_grad, _ = light_curve(d, 0.1, 0.7, 0.6, grad=True)
    if count < 100:
        np.testing.assert_array_equal(with_grad, flux)
    else:
        # the interpolant of flux and partials has panels of its own: within max_err still
        assert np.max(np.abs(with_grad[:500] - exact_flux(d[:500], 0.1, 0.7, 0.6))) <= 1e-6


ELEMENTS = dict(t0=0.01, per=3.3, rprs=0.11, a=9.0, inc=88.0, ecc=0.3, w=40.0, c1=0.6, c2=0.7)


def model(t, values):
    return transit(t, values["t0"], values["per"], values["rprs"], values["a"], values["inc"],
                   values["c1"], values["c2"], values["ecc"], values["w"], max_err=1e-11)


@pytest.mark.parametrize("exp_time, supersample", [(0.0, 1), (0.02, 5)])
@pytest.mark.parametrize("ecc", [0.3, 0.0])  # the eccentric and the circular closed forms
def test_transit_partials_through_the_orbit(exp_time, supersample, ecc):
    elements = dict(ELEMENTS, ecc=ecc)
    # the transit, away from its contacts by more than the steps
    t = np.linspace(-0.06, 0.08, 41)
    flux, got = transit(t, elements["t0"], elements["per"], elements["rprs"], elements["a"],
                        elements["inc"], elements["c1"], elements["c2"], elements["ecc"],
                        elements["w"], exp_time=exp_time, supersample=supersample, grad=True,
                        max_err=1e-8)
    for name, value in elements.items():
        h = 1e-4 * max(1.0, abs(value))

        def shifted(x):
            changed = dict(elements, **{name: x})
            return transit(t, changed["t0"], changed["per"], changed["rprs"], changed["a"],
                           changed["inc"], changed["c1"], changed["c2"], changed["ecc"],
                           changed["w"], exp_time=exp_time, supersample=supersample,
                           max_err=1e-11)

        at_the_end = name == "ecc" and value == 0.0  # e >= 0: from one side
        want = (forward_richardson if at_the_end else richardson)(shifted, value, h)
        scale = max(1e-3, np.max(np.abs(want)))
        assert np.max(np.abs(got[name] - want)) <= 2e-3 * scale + 1e-6, name
    if ecc == 0.0:  # on a circular orbit w only names the orbit's orientation in its plane
        assert np.all(got["w"] == 0.0)


def test_grad_refuses_the_ring_path():
    with pytest.raises(ValueError, match="grad"):
        light_curve([0.5], 0.1, 0.7, 0.6, fac=0.01, grad=True)
