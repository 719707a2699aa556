"""The point kernel's flux (nodes in batches, the law's log and 1 - e^x by the engine's own
branch-free functions): against an independent high-precision integral where those functions
are pushed hardest, smooth across the places where their reductions switch, and the same bits
with partials and in any position."""

import mpmath as mp
import numpy as np
import pytest

from power2ld import _core, exact_flux, light_curve


def flux_by_rings(d, rprs, c1, c2, dps=25):
    """1 - covered/total, the covered flux as the integral over radius of the brightness times
    the arc of each circle about the star's centre that lies under the occulter (a plain
    transcription, not the kernel's line integral), by mpmath. In mu = sqrt(1 - rho^2)
    (rho drho = -mu dmu), where the brightness's mu^c2 is a power at an end of the interval."""
    with mp.workdps(dps):
        d, r, c1, c2 = (mp.mpf(x) for x in (d, rprs, c1, c2))

        def arc(mu):
            rho2 = 1 - mu * mu
            cos_half = (rho2 + d * d - r * r) / (2 * mp.sqrt(rho2) * d)
            return 2 * mp.acos(min(max(cos_half, -1), 1))

        def integral(f, rho_lo, rho_hi):  # of brightness·f·rho over rho_lo … rho_hi
            mu_lo, mu_hi = mp.sqrt(1 - rho_hi ** 2), mp.sqrt(1 - rho_lo ** 2)
            return mp.quad(lambda mu: (1 - c1 + c1 * mu ** c2) * f(mu) * mu, [mu_lo, mu_hi])

        total = 2 * mp.pi * integral(lambda mu: 1, 0, 1)
        lo, hi = abs(d - r), min(1, d + r)
        covered = integral(arc, lo, hi) if lo < 1 else 0
        if r > d:  # the circles wholly under the occulter
            covered += 2 * mp.pi * integral(lambda mu: 1, 0, min(r - d, 1))
        return float(1 - covered / total)


def kernel(d, rprs, c1, c2, max_err):
    return _core.light_curve(np.atleast_1d(np.asarray(d, float)), rprs, c1, c2, max_err, 1,
                             _core.KERNEL)


# Where the new functions work hardest: the edge through the centre (s -> 0 at a node), the
# contacts (v -> 0), a limb-bright law (beta -> 0: v^beta of tiny v), a steep one (beta 16),
# and an occulter larger than the star (the arc's half-angles beyond pi/4).
@pytest.mark.parametrize("d, rprs, c1, c2", [
    (0.1 * (1 + 1e-9), 0.1, 0.7, 0.6),       # the edge's nearest point just off the centre
    (0.9 - 1e-9, 0.1, 0.7, 0.6),             # just inside the inner contact
    (1.1 - 1e-9, 0.1, 0.7, 0.6),             # just inside the outer contact
    (0.95, 0.1, 0.9, -1.5),                  # limb-bright, crossing the limb
    (0.5, 0.3, 0.6, 30.0),                   # steep law, edge near the centre
    (0.8, 0.6, 0.7, 0.6),                    # a large occulter crossing the limb
    (1.5, 2.0, 0.7, 0.6),                    # larger than the star
])
def test_the_kernel_against_an_integral_over_rings(d, rprs, c1, c2):
    max_err = 1e-9
    want = flux_by_rings(d, rprs, c1, c2)
    got = kernel(d, rprs, c1, c2, max_err)[0]
    assert abs(got - want) <= 0.25 * max_err, (got, want)


@pytest.mark.parametrize("rprs, c2", [(0.1, 0.6), (0.6, -1.5), (1.5, 8.0)])
def test_the_kernel_within_max_err_across_the_transit(rprs, c2):
    # against the package's own exact flux on many separations, contacts included
    max_err = 1e-8
    inner, outer = abs(1 - rprs), 1 + rprs
    d = np.concatenate([np.linspace(0.0, outer, 60), inner + np.array([-1e-7, 1e-7]),
                        outer - np.array([1e-7, 1e-3]), [rprs]])
    d = d[(d >= 0) & (d < outer)]
    err = np.abs(kernel(d, rprs, 0.7, c2, max_err) - exact_flux(d, rprs, 0.7, c2))
    assert err.max() <= 0.25 * max_err


@pytest.mark.parametrize("rprs, lo, hi", [
    (0.1, 0.05, 0.15),    # the edge sweeping over the centre: s at the nodes through 0
    (0.1, 0.85, 0.95),    # across the inner contact
    (0.6, 0.2, 1.5),      # half-angles of the arc moving across pi/4 (a large occulter)
])
def test_the_kernel_is_smooth_in_the_separation(rprs, lo, hi):
    # The kernel's error against the exact flux is smooth in d (a few 1e-16 in its second
    # differences, 1e-13 next to a contact); a jump where a reduction switches (the exponent
    # of a log, the multiple of ln 2 in an exp, the reflection of an angle) would be a spike.
    d = np.linspace(lo, hi, 4001)
    error = kernel(d, rprs, 0.7, 0.6, 1e-10) - exact_flux(d, rprs, 0.7, 0.6)
    assert np.abs(np.diff(error, 2)).max() < 1e-12


@pytest.mark.parametrize("rprs, c2", [(0.1, 0.6), (0.6, -1.5), (0.6, 8.0)])
def test_partials_keep_the_flux_bits_and_position_does_not_matter(rprs, c2, rng):
    d = np.concatenate([[0.0, rprs, abs(1 - rprs) + 1e-3], rng.uniform(0, 1 + rprs, 25)])
    flux = light_curve(d, rprs, 0.7, c2)
    with_grad, _ = light_curve(d, rprs, 0.7, c2, grad=True)
    np.testing.assert_array_equal(with_grad, flux)
    order = rng.permutation(d.size)
    np.testing.assert_array_equal(light_curve(d[order], rprs, 0.7, c2), flux[order])
