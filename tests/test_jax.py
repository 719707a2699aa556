"""The JAX front end under jit, grad and vmap, against the NumPy path."""

import numpy as np
import pytest

jax = pytest.importorskip("jax")
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

import power2ld  # noqa: E402
from power2ld import jax as p2  # noqa: E402

D = np.linspace(0.0, 1.2, 300)
T = np.linspace(-0.12, 0.12, 400)
ORBIT = (0.004, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, 0.2, 40.0)


@pytest.mark.parametrize("count", [30, 300])  # the kernel, and the interpolant
def test_values_under_jit_are_the_numpy_values_bit_for_bit(count):
    d = D[:count]
    got = jax.jit(lambda r, c1, c2: p2.light_curve(d, r, c1, c2))(0.1, 0.7, 0.6)
    np.testing.assert_array_equal(np.asarray(got), power2ld.light_curve(d, 0.1, 0.7, 0.6))
    got = jax.jit(lambda *e: p2.transit(T[:count], *e))(*ORBIT)
    np.testing.assert_array_equal(np.asarray(got), power2ld.transit(T[:count], *ORBIT))


def test_grad_gives_the_partials():
    _, partials = power2ld.light_curve(D, 0.1, 0.7, 0.6, grad=True)
    loss = lambda d, r, c1, c2: p2.light_curve(d, r, c1, c2).sum()  # noqa: E731
    grads = jax.jit(jax.grad(loss, argnums=(0, 1, 2, 3)))(jnp.asarray(D), 0.1, 0.7, 0.6)
    np.testing.assert_allclose(np.asarray(grads[0]), partials["d"], rtol=0, atol=1e-15)
    for got, name in zip(grads[1:], ("rprs", "c1", "c2")):
        assert float(got) == pytest.approx(partials[name].sum(), rel=1e-12, abs=1e-15)
    _, partials = power2ld.transit(T, *ORBIT, grad=True)
    grads = jax.grad(lambda *e: p2.transit(T, *e).sum(), argnums=tuple(range(9)))(*ORBIT)
    for got, name in zip(grads, ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")):
        assert float(got) == pytest.approx(partials[name].sum(), rel=1e-12, abs=1e-15), name


def test_vmap_over_parameters_and_batches():
    radii = jnp.array([0.05, 0.1, 0.2])
    got = jax.vmap(lambda r: p2.light_curve(D, r, 0.7, 0.6))(radii)
    want = np.array([power2ld.light_curve(D, float(r), 0.7, 0.6) for r in radii])
    np.testing.assert_array_equal(np.asarray(got), want)
    slopes = jax.vmap(jax.grad(lambda r: p2.light_curve(D, r, 0.7, 0.6).sum()))(radii)
    for r, s in zip(radii, slopes):
        _, p = power2ld.light_curve(D, float(r), 0.7, 0.6, grad=True)
        assert float(s) == pytest.approx(p["rprs"].sum(), rel=1e-12)


def test_grad_by_time_is_minus_grad_by_t0():
    slope = jax.grad(lambda t: p2.transit(t, *ORBIT).sum())(jnp.asarray(T))
    _, partials = power2ld.transit(T, *ORBIT, grad=True)
    np.testing.assert_allclose(np.asarray(slope), -partials["t0"], rtol=0, atol=1e-15)


def test_numpy_users_never_import_jax():
    from conftest import run_python

    out = run_python("import sys, numpy as np, power2ld; power2ld.light_curve(np.zeros(3), 0.1,"
                     " 0.7, 0.6); print('jax' in sys.modules)")
    assert out.strip() == "False"


def test_hmc_example_runs_a_short_chain():
    pytest.importorskip("numpyro")
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "hmc.py"
    module_spec = importlib.util.spec_from_file_location("hmc", path)
    hmc = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(hmc)
    means, ess_per_second = hmc.run(warmup=20, samples=20, seed=1, depth=4)
    assert abs(means["rprs"] - 0.1) < 0.01 and ess_per_second["rprs"] > 0
