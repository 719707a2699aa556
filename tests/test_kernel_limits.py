"""The law's and the geometry's limits: limb-bright laws as c2 approaches -2, laws strongly
peaked at the centre (large c2), the whole star covered, and the partials at the contacts.
References: mpmath integrals at 40 digits, written independently of the package (by radius,
the limb's singular part subtracted in closed form; the partials as integrals of the brightness
along the occulter's edge)."""

import mpmath as mp
import numpy as np
import pytest

from power2ld import _core, exact_flux, light_curve


def mp_flux(d, r, c1, c2, dps=40):
    """Relative flux: the uniform part as area, the mu**c2 part by radius; where the limb lies
    under the occulter, phi(1)·mu**c2 (the integral's singular part) in closed form."""
    with mp.workdps(dps):
        d, r, c1, c2 = map(mp.mpf, (d, r, c1, c2))
        if d >= 1 + r or r == 0:
            return 1.0
        if r >= 1 + d:
            return 0.0

        def phi(x):  # half the angle of the circle of radius x under the occulter
            if x <= r - d:
                return mp.pi
            if x >= d + r or x <= d - r:
                return mp.mpf(0)
            return mp.acos(max(-1, min(1, (x * x + d * d - r * r) / (2 * x * d))))

        lo, hi, full = abs(d - r), min(d + r, 1), min(max(r - d, 0), 1)
        area = mp.pi * full**2
        shaped = 2 * mp.pi * (1 - (1 - full**2) ** ((c2 + 2) / 2)) / (c2 + 2)
        if hi > lo:
            area += mp.quad(lambda x: 2 * x * phi(x), [lo, hi])
            at_limb = phi(mp.mpf(1)) if hi == 1 else 0
            shaped += at_limb * 2 * (1 - lo**2) ** ((c2 + 2) / 2) / (c2 + 2)
            def regular(x):  # phi(x) - phi(1) vanishes as 1 - x: the product as a power > -1
                mu2 = 1 - x * x
                return mu2 ** (c2 / 2) * 2 * x * (phi(x) - at_limb) if mu2 > 0 else mp.mpf(0)

            shaped += mp.quad(regular, [lo, hi])
        total = 2 * mp.pi * ((1 - c1) / 2 + c1 / (c2 + 2))
        return float(1 - ((1 - c1) * area + c1 * shaped) / total)


def mp_partials(d, r, c1, c2, dps=30):
    """dF/dd and dF/drprs: the covered flux moves by the brightness along the occulter's edge
    inside the star times the edge's normal speed (-cos(angle) for d, 1 for rprs)."""
    with mp.workdps(dps):
        d, r, c1, c2 = map(mp.mpf, (d, r, c1, c2))
        if d + r <= 1:
            end = mp.pi
        else:
            end = mp.acos((d * d + r * r - 1) / (2 * d * r))

        def brightness(g):  # a node rounded onto the limb carries no weight at 30 digits
            mu2 = 1 - d * d - r * r + 2 * d * r * mp.cos(g)
            return 1 - c1 * (1 - mu2 ** (c2 / 2)) if mu2 > 0 else mp.mpf(1 - c1)

        by_d = 2 * r * mp.quad(lambda g: -brightness(g) * mp.cos(g), [0, end])
        by_r = 2 * r * mp.quad(brightness, [0, end])
        total = 2 * mp.pi * ((1 - c1) / 2 + c1 / (c2 + 2))
        return float(-by_d / total), float(-by_r / total)


# ---------------------------------------------------------------------------------------------
# exact_flux, the reference

NEAR_THE_LIMB = [0.0, 0.5, 0.85, 0.9, 0.9 + 1e-9, 0.95, 0.9999, 1.0, 1.05, 1.0999]


@pytest.mark.parametrize("c2", [-1.999, -1.99, -1.95, -1.9, -1.5, -0.8, 0.6, 2.5, 15.0, 1000.0])
@pytest.mark.parametrize("rprs, ds", [
    (0.1, NEAR_THE_LIMB),
    (1.0, [0.0, 1e-9, 0.3, 1.0, 1.9]),  # at d = 0 the whole star is covered
    (0.5, [0.4, 0.5, 0.6]),  # the edge through the centre
    (10.0, [9.0, 9.0 + 1e-9, 9.5, 10.5]),  # a big occulter, at and past its inner contact
])
def test_exact_flux_against_high_precision_integrals(c2, rprs, ds):
    got = exact_flux(np.array(ds), rprs, 0.7, c2)
    want = [mp_flux(d, rprs, 0.7, c2) for d in ds]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


@pytest.mark.parametrize("c1, c2", [(0.7, -1.5), (0.7, -1.99), (0.7, 0.6), (0.0, -2.5),
                                    (1.0, 1000.0)])
def test_exact_flux_is_exactly_zero_with_the_star_covered_and_one_clear_of_it(c1, c2):
    assert exact_flux(0.0, 1.0, c1, c2) == 0.0
    np.testing.assert_array_equal(exact_flux([0.0, 0.5, 1.0], 2.0, c1, c2), 0.0)
    np.testing.assert_array_equal(exact_flux([1.1, 3.0], 0.1, c1, c2), 1.0)


# ---------------------------------------------------------------------------------------------
# The kernel and the interpolant for every accepted law

def separations(rprs):
    """Across the transit, densely where the occulter's edge passes near the centre (d near
    rprs) and next to the contacts."""
    lo = max(0.0, rprs - 1.0)
    d = np.concatenate([np.linspace(lo, 1.0 + rprs, 61),
                        rprs + np.array([-3e-2, -3e-3, -1e-4, 0.0, 1e-4, 2e-3, 3e-2]),
                        [abs(1.0 - rprs) + 1e-7, 1.0 + rprs - 1e-7]])
    return np.unique(d[(d >= lo) & (d <= 1.0 + rprs)])


@pytest.mark.parametrize("c2", [-1.999, -1.99, -1.9, 3.5, 15.0, 30.0, 100.0, 1000.0])
@pytest.mark.parametrize("max_err", [1e-6, 1e-9, 1e-12])
def test_the_kernel_holds_max_err_for_laws_far_beyond_the_usual(c2, max_err):
    for rprs in (0.5, 1.0, 1.5, 10.0, 1000.0):
        d = separations(rprs)
        for c1 in (0.7, 1.0):
            got = _core.light_curve(d, rprs, c1, c2, max_err, 2, _core.KERNEL)
            error = np.max(np.abs(got - exact_flux(d, rprs, c1, c2)))
            assert error <= max_err, (rprs, c1, error / max_err)


@pytest.mark.parametrize("c2", [-1.99, 30.0, 1000.0])
@pytest.mark.parametrize("max_err", [1e-6, 1e-10])
def test_many_points_use_the_interpolant_and_hold_max_err_too(c2, max_err):
    for rprs in (0.1, 0.5, 10.0):
        d = np.linspace(max(0.0, rprs - 1.05), 1.05 + rprs, 3000)
        if c2 > 0:  # near -2 the flux goes as the distance past the inner contact to the
            # power (c2 + 3)/2, which the panels may not follow: the kernel serves every point
            assert _core.interpolant(rprs, 0.7, c2, max_err, False)[0] > 0
        error = np.max(np.abs(light_curve(d, rprs, 0.7, c2, max_err=max_err)
                              - exact_flux(d, rprs, 0.7, c2)))
        assert error <= max_err, (rprs, error / max_err)


# ---------------------------------------------------------------------------------------------
# Partials at and next to the contacts (the kernel path: calls of a few points, scalar JAX)

def contact_points(rprs):
    """Separations at and next to each contact, on both sides where both are on the disk."""
    points = [1.0 + rprs - e for e in (1e-15, 1e-12, 1e-9, 1e-6, 1e-4)]
    inner = abs(1.0 - rprs)
    points += [inner + e for e in (0.0, 1e-15, 1e-12, 1e-9, 1e-6, 1e-4, 3e-3)]
    if rprs < 1.0:
        points += [inner - e for e in (1e-12, 1e-9, 1e-6)]
    return np.array(points)


@pytest.mark.parametrize("max_err", [1e-5, 1e-6, 1e-8])
@pytest.mark.parametrize("rprs, c1, c2", [(0.1, 0.7, 0.6), (0.8, 0.7, 0.6), (0.8, 0.45, 0.8),
                                          (0.3, 0.3, 2.5), (0.01, 0.5, 0.0), (1.5, 0.7, 0.6),
                                          (10.0, 0.6, 1.2), (0.5, 0.7, 15.0)])
def test_partials_at_and_next_to_the_contacts(rprs, c1, c2, max_err):
    d = contact_points(rprs)
    flux, (by_d, by_r, _, _) = _core.light_curve_grad(d, rprs, c1, c2, max_err, 1, _core.KERNEL)
    want = np.array([mp_partials(x, rprs, c1, c2) for x in d])
    assert np.max(np.abs(by_d - want[:, 0])) <= 10 * max_err
    assert np.max(np.abs(by_r - want[:, 1])) <= 10 * max_err
    # the flux keeps its bits: those of the flux-only kernel
    np.testing.assert_array_equal(flux, _core.light_curve(d, rprs, c1, c2, max_err, 1,
                                                          _core.KERNEL))


def test_the_reported_case_at_the_inner_contact_exactly():
    # 0.9 + 0.1 exceeds 1 by 2.8e-17: the edge just crosses the limb
    _, partials = light_curve([0.9], 0.1, 0.7, 0.6, grad=True)
    want_d, want_r = mp_partials(0.9, 0.1, 0.7, 0.6)
    assert abs(partials["d"][0] - want_d) <= 1e-5 and abs(partials["rprs"][0] - want_r) <= 1e-5
    assert partials["d"][0] > 0  # moving out uncovers the brighter inner disk


@pytest.mark.parametrize("max_err", [1e-10, 1e-12])
def test_partials_near_the_inner_contact_at_the_tightest_tolerances(max_err):
    # within about 1e-17 / sqrt(distance) of a contact rounding, multiplied by the diverging
    # speed of the crossing point, sets the floor; from 1e-12 (1e-10) away they hold
    rprs, c1, c2 = 0.1, 0.7, 0.6
    inner = 1.0 - rprs
    offsets = (1e-10, 1e-9, 1e-6, 1e-4, 3e-3) if max_err < 1e-11 else (1e-12, 1e-9, 1e-6, 3e-3)
    d = np.array([inner + e for e in offsets] + [inner - 1e-9, 1.0 + rprs - offsets[0]])
    _, (by_d, by_r, _, _) = _core.light_curve_grad(d, rprs, c1, c2, max_err, 1, _core.KERNEL)
    want = np.array([mp_partials(x, rprs, c1, c2) for x in d])
    assert np.max(np.abs(by_d - want[:, 0])) <= 10 * max_err
    assert np.max(np.abs(by_r - want[:, 1])) <= 10 * max_err
