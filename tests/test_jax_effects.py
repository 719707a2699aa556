"""power2ld.jax with channels on one orbit and with the effects of the NumPy transit (the
planet's light, the light-travel time, transit times), against the NumPy call."""

import numpy as np
import pytest

jax = pytest.importorskip("jax")
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

import power2ld  # noqa: E402
from power2ld import jax as p2  # noqa: E402

NAMES = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")
T = np.linspace(-0.12, 0.12, 300)
ORBIT = dict(t0=0.004, per=3.0, a=8.0, inc=87.0, ecc=0.2, w=40.0)
RPRS = np.array([0.1, 0.12, 0.0, 0.095, 1.5])  # a dark and a larger-than-the-star channel too
C1 = np.array([0.7, 0.6, 0.7, 0.0, 0.65])  # and a uniform disk
C2 = np.array([0.6, 0.55, 0.6, 0.6, 0.5])


def _channels_jax(t, orbit, rprs, c1, c2, **options):
    """A vmap over the channels' law, the orbit unbatched."""
    return jax.vmap(lambda r, a, b: p2.transit(t, rprs=r, c1=a, c2=b, **orbit, **options))(
        jnp.asarray(rprs), jnp.asarray(c1), jnp.asarray(c2))


# --- channels: a vmap over rprs, c1, c2 is one call of the channels' model -------------------

@pytest.mark.parametrize("orbit, options", [
    (ORBIT, {}),
    (dict(ORBIT, ecc=0.0, w=90.0), dict(exp_time=0.02, supersample=5)),
    (dict(ORBIT, a=1.6, inc=60.0), dict(max_err=1e-9)),  # close: every time touches
], ids=["eccentric", "exposures", "close"])
def test_vmap_over_channels_is_transit_of_each_channel_bit_for_bit(orbit, options):
    got = np.asarray(jax.jit(lambda r, a, b: _channels_jax(T, orbit, r, a, b, **options))(
        RPRS, C1, C2))
    np.testing.assert_array_equal(got, power2ld.transit(T, rprs=RPRS, c1=C1, c2=C2, **orbit,
                                                        **options))
    for ch in range(RPRS.size):
        np.testing.assert_array_equal(got[ch], power2ld.transit(
            T, rprs=RPRS[ch], c1=C1[ch], c2=C2[ch], **orbit, **options), err_msg=ch)


def test_jacobian_under_vmap_over_channels_is_the_channels_partials_bit_for_bit():
    options = dict(exp_time=0.01, supersample=3)
    rows = jax.jit(jax.vmap(jax.jacfwd(
        lambda r, a, b, *orbit: p2.transit(T, orbit[0], orbit[1], r, *orbit[2:4], a, b,
                                           *orbit[4:], **options),
        argnums=tuple(range(9))), in_axes=(0, 0, 0) + (None,) * 6))(
        RPRS, C1, C2, *ORBIT.values())
    _, partials = power2ld.transit(T, rprs=RPRS, c1=C1, c2=C2, **ORBIT, grad=True, **options)
    order = ("rprs", "c1", "c2", "t0", "per", "a", "inc", "ecc", "w")
    for got, name in zip(rows, order):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)


def test_grad_under_vmap_over_channels_sums_each_channels_partials():
    t = jnp.asarray(T)
    loss = jax.grad(lambda r, a, b, inc: p2.transit(t, rprs=r, c1=a, c2=b, **dict(
        ORBIT, inc=inc)).sum(), argnums=(0, 3))
    by_r, by_inc = jax.vmap(loss, in_axes=(0, 0, 0, None))(RPRS, C1, C2, ORBIT["inc"])
    _, partials = power2ld.transit(T, rprs=RPRS, c1=C1, c2=C2, **ORBIT, grad=True)
    np.testing.assert_allclose(np.asarray(by_r), partials["rprs"].sum(axis=1), rtol=1e-12,
                               atol=1e-15)
    np.testing.assert_allclose(np.asarray(by_inc), partials["inc"].sum(axis=1), rtol=1e-12,
                               atol=1e-15)


def test_an_orbit_batched_but_equal_bit_for_bit_is_one_orbit_and_one_that_differs_is_not():
    t0 = np.full(RPRS.size, ORBIT["t0"])
    per_row = {k: v for k, v in ORBIT.items() if k != "t0"}
    run = jax.vmap(lambda t0, r, a, b: p2.transit(T, t0, rprs=r, c1=a, c2=b, **per_row))
    np.testing.assert_array_equal(np.asarray(run(t0, RPRS, C1, C2)),
                                  power2ld.transit(T, rprs=RPRS, c1=C1, c2=C2, **ORBIT))
    t0[1] = np.nextafter(t0[1], 1.0)  # one ulp apart: the rows on orbits of their own
    got = np.asarray(run(t0, RPRS, C1, C2))
    for ch in range(RPRS.size):
        np.testing.assert_array_equal(got[ch], power2ld.transit(
            T, t0[ch], rprs=RPRS[ch], c1=C1[ch], c2=C2[ch], **per_row), err_msg=ch)


def test_a_refused_channel_is_nan_and_the_others_keep_their_bits():
    rprs, c1 = RPRS.copy(), C1.copy()
    rprs[1], c1[3] = -0.1, 5.0  # no radius; a law brighter than possible at the limb
    got = np.asarray(_channels_jax(T, ORBIT, rprs, c1, C2))
    assert np.isnan(got[[1, 3]]).all()
    for ch in (0, 2, 4):
        np.testing.assert_array_equal(got[ch], power2ld.transit(
            T, rprs=rprs[ch], c1=c1[ch], c2=C2[ch], **ORBIT), err_msg=ch)
    # a refused orbit: every channel NaN
    assert np.isnan(np.asarray(_channels_jax(T, dict(ORBIT, a=0.5), RPRS, C1, C2))).all()
