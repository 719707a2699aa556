"""The JAX front end under jit, grad and vmap, against the NumPy path."""

import numpy as np
import pytest

jax = pytest.importorskip("jax")
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

import power2ld  # noqa: E402
from power2ld import _xla  # noqa: E402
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


NAMES = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")


def _table(count, seed):
    """count parameter sets near ORBIT, circular and eccentric, as transits' columns."""
    rng = np.random.default_rng(seed)
    sets = np.tile(np.array(ORBIT), (count, 1))
    sets[:, 0] += rng.normal(0.0, 1e-3, count)
    sets[:, 2] *= rng.uniform(0.5, 2.0, count)
    sets[:, 3] += rng.normal(0.0, 0.5, count)
    sets[:, 7] = np.where(np.arange(count) % 2 == 0, 0.0, rng.uniform(0.0, 0.4, count))
    return sets


@pytest.mark.parametrize("options", [{}, dict(exp_time=0.02, supersample=5),
                                     dict(max_err=1e-9)], ids=["plain", "exposures", "1e-9"])
def test_jacobian_is_the_numpy_partials_bit_for_bit(options):
    # a tangent along one parameter picks its row of partials exactly (per degree for inc, w)
    _, partials = power2ld.transit(T, *ORBIT, grad=True, **options)
    rows = jax.jit(jax.jacfwd(lambda *e: p2.transit(T, *e, **options), argnums=tuple(range(9))))(
        *ORBIT)
    for got, name in zip(rows, NAMES):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)


@pytest.fixture
def pooled_grad():
    """The handlers' small calls with partials on the pool's threads, as NumPy runs them."""
    _xla._small_grad_on_one_thread(False)
    yield
    _xla._small_grad_on_one_thread(True)


@pytest.mark.parametrize("count", [1024, 1025, 4097])  # the largest call on one thread, past it
@pytest.mark.parametrize("threads", ["chosen", "pooled"])
def test_partials_do_not_depend_on_the_handlers_threads(count, threads, request):
    if threads == "pooled":
        request.getfixturevalue("pooled_grad")
    t = np.linspace(-0.12, 0.12, count)
    _, partials = power2ld.transit(t, *ORBIT, grad=True)
    rows = jax.jit(jax.jacfwd(lambda *e: p2.transit(t, *e), argnums=tuple(range(9))))(*ORBIT)
    for got, name in zip(rows, NAMES):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)
    d = np.linspace(0.0, 1.2, count)
    _, partials = power2ld.light_curve(d, 0.1, 0.7, 0.6, grad=True)
    rows = jax.jacfwd(lambda *law: p2.light_curve(d, *law), argnums=(0, 1, 2))(0.1, 0.7, 0.6)
    for got, name in zip(rows, ("rprs", "c1", "c2")):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)


@pytest.mark.parametrize("threads", [1, 3])
def test_the_handlers_thread_count_changes_no_bit(threads):
    # the benchmarks' setting of the handlers' threads: flux, partials past the one-thread
    # size and a batch as on every thread the process is allowed
    t = np.linspace(-0.12, 0.12, 5000)
    sets = _table(4, seed=threads)
    _, partials = power2ld.transit(t, *ORBIT, grad=True)
    want = power2ld.transits({n: sets[:, c] for c, n in enumerate(NAMES)}, t, client=False)
    _xla._threads(threads)
    try:
        flux = jax.jit(lambda *e: p2.transit(t, *e))(*ORBIT)
        rows = jax.jit(jax.jacfwd(lambda *e: p2.transit(t, *e), argnums=(0, 3, 4)))(*ORBIT)
        batch = jax.jit(jax.vmap(lambda *e: p2.transit(t, *e)))(*sets.T)
    finally:
        _xla._threads(0)
    np.testing.assert_array_equal(np.asarray(flux), power2ld.transit(t, *ORBIT))
    for got, name in zip(rows, ("t0", "a", "inc")):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)
    np.testing.assert_array_equal(np.asarray(batch), want)
    with pytest.raises(ValueError, match="_threads"):
        _xla._threads(-1)


@pytest.mark.parametrize("derivative", [jax.grad, jax.jacfwd])
def test_flux_and_partials_come_from_one_pure_custom_call(derivative):
    # one call of the handler with partials under either mode (no second call for the flux),
    # with no side effect that would keep XLA from dropping or merging it
    loss = derivative(lambda *e: p2.transit(T[:50], *e).sum(), argnums=tuple(range(9)))
    text = jax.jit(loss).lower(*ORBIT).as_text()
    calls = [line for line in text.splitlines() if "stablehlo.custom_call" in line]
    assert len(calls) == 1 and "@power2ld_transit_grad(" in calls[0]
    assert "has_side_effect = true" not in calls[0]


@pytest.mark.parametrize("count", [12, 300])  # rows of the kernel, and of the interpolant
def test_vmap_is_the_batched_numpy_call_bit_for_bit(count):
    t = T[:count]
    sets = _table(7, seed=count)
    got = jax.jit(jax.vmap(lambda *e: p2.transit(t, *e)))(*sets.T)
    want = power2ld.transits({n: sets[:, c] for c, n in enumerate(NAMES)}, t, client=False)
    np.testing.assert_array_equal(np.asarray(got), want)


def test_vmap_of_grad_is_grad_true_row_by_row():
    sets = _table(5, seed=2)
    jac = jax.jit(jax.vmap(jax.jacfwd(lambda *e: p2.transit(T, *e), argnums=(2, 3, 4, 7))))
    got = jac(*sets.T)
    for i, row in enumerate(sets):
        _, partials = power2ld.transit(T, *row, grad=True)
        for g, name in zip(got, ("rprs", "a", "inc", "ecc")):
            np.testing.assert_array_equal(np.asarray(g[i]), partials[name], err_msg=name)
    slopes = jax.vmap(jax.grad(lambda *e: p2.transit(T, *e).sum(), argnums=(0, 1)))(*sets.T)
    for i, row in enumerate(sets):
        _, partials = power2ld.transit(T, *row, grad=True)
        for s, name in zip(slopes, ("t0", "per")):  # sums whose terms cancel
            scale = np.abs(partials[name]).sum()
            assert float(s[i]) == pytest.approx(partials[name].sum(), rel=0, abs=1e-13 * scale)


def test_batches_broadcast_times_and_parameters():
    sets = _table(3, seed=5)
    times = np.stack([T[:50] + k * 0.01 for k in range(4)])  # (4, 50): a row of times a set
    # times batched alone: one parameter set at four rows of times
    got = jax.vmap(lambda t: p2.transit(t, *ORBIT))(times)
    for row, t in zip(np.asarray(got), times):
        np.testing.assert_array_equal(row, power2ld.transit(t, *ORBIT))
    # times and parameters batched together, and on axes of their own (a 3 x 4 grid)
    together = jax.vmap(lambda t, r: p2.transit(t, *_changed(rprs=r)))(times[:3], sets[:, 2])
    grid = jax.vmap(lambda r: jax.vmap(lambda t: p2.transit(t, *_changed(rprs=r)))(times))(
        sets[:, 2])
    assert grid.shape == (3, 4, 50)
    for i, r in enumerate(sets[:, 2]):
        np.testing.assert_array_equal(np.asarray(together[i]),
                                      power2ld.transit(times[i], *_changed(rprs=r)))
        for k, t in enumerate(times):
            np.testing.assert_array_equal(np.asarray(grid[i, k]),
                                          power2ld.transit(t, *_changed(rprs=r)))
    # the grid's gradient by rprs, a set's row of times at a time
    slopes = jax.vmap(jax.vmap(jax.grad(lambda t, r: p2.transit(t, *_changed(rprs=r)).sum(),
                                        argnums=1), in_axes=(0, None)), in_axes=(None, 0))(
        times, sets[:, 2])
    _, partials = power2ld.transit(times[1], *_changed(rprs=sets[2, 2]), grad=True)
    assert float(slopes[2, 1]) == pytest.approx(partials["rprs"].sum(), rel=1e-12)


@pytest.mark.parametrize("t", [0.001, T[:15].reshape(3, 5), np.empty((0, 4))],
                         ids=["scalar", "2-d", "empty"])
def test_times_of_any_shape(t):
    got = jax.jit(lambda t: p2.transit(t, *ORBIT))(jnp.asarray(t))
    assert got.shape == np.shape(t)
    np.testing.assert_array_equal(np.asarray(got), power2ld.transit(t, *ORBIT))
    d = np.abs(np.asarray(t)) * 10.0
    np.testing.assert_array_equal(np.asarray(p2.light_curve(d, 0.1, 0.7, 0.6)),
                                  power2ld.light_curve(d, 0.1, 0.7, 0.6))


def test_single_precision_arrays_are_computed_in_double():
    t32 = T.astype(np.float32)
    got = p2.transit(jnp.asarray(t32), *ORBIT)
    assert got.dtype == np.float32
    want = power2ld.transit(t32.astype(np.float64), *ORBIT).astype(np.float32)
    np.testing.assert_array_equal(np.asarray(got), want)


def test_light_curve_jacobian_and_batch_bit_for_bit():
    _, partials = power2ld.light_curve(D, 0.1, 0.7, 0.6, grad=True)
    rows = jax.jacfwd(lambda *p: p2.light_curve(D, *p), argnums=(0, 1, 2))(0.1, 0.7, 0.6)
    for got, name in zip(rows, ("rprs", "c1", "c2")):
        np.testing.assert_array_equal(np.asarray(got), partials[name], err_msg=name)
    laws = np.array([[0.05, 0.7, 0.6], [0.2, 0.3, 1.1], [-0.1, 0.7, 0.6]])  # the last refused
    got = np.asarray(jax.vmap(lambda *p: p2.light_curve(D, *p))(*laws.T))
    for row, law in zip(got[:2], laws[:2]):
        np.testing.assert_array_equal(row, power2ld.light_curve(D, *law))
    assert np.isnan(got[2]).all()


@pytest.mark.parametrize("version, runs", [("0.9.0", False), ("0.4.35", False),
                                           ("0.9.1", True), ("0.10.2", True),
                                           ("0.11.1.dev20261201", True), ("1.0", True)])
def test_the_jaxlib_that_runs_the_handlers(version, runs):
    # XLA refuses handlers built with newer FFI headers than its own at call time, not at
    # registration: the import checks the version instead
    assert p2._runs_handlers(version, (0, 3)) is runs


def test_the_handler_refuses_a_call_it_cannot_read():
    # a call with a parameter missing fails with the handler's message, not a crash
    call = jax.ffi.ffi_call("power2ld_transit", jax.ShapeDtypeStruct((3,), jnp.float64),
                            vmap_method="expand_dims")
    with pytest.raises(Exception, match="the call has 8 parameters, the handler takes 9"):
        np.asarray(call(jnp.zeros(3), *(jnp.asarray(v) for v in ORBIT[:8]),
                        exp_time=np.float64(0.0), supersample=np.int64(1),
                        max_err=np.float64(1e-6)))


def test_grad_by_time_is_minus_grad_by_t0():
    slope = jax.grad(lambda t: p2.transit(t, *ORBIT).sum())(jnp.asarray(T))
    _, partials = power2ld.transit(T, *ORBIT, grad=True)
    np.testing.assert_allclose(np.asarray(slope), -partials["t0"], rtol=0, atol=1e-15)


def test_numpy_users_never_import_jax():
    from conftest import run_python

    out = run_python("import sys, numpy as np, power2ld, power2ld._xla; power2ld.light_curve("
                     "np.zeros(3), 0.1, 0.7, 0.6); print('jax' in sys.modules)")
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


# --- single precision ------------------------------------------------------------------------

BJD = 2460000.3
BJD_TIMES = BJD + np.linspace(-0.1, 0.1, 9)
BJD_ORBIT = (BJD,) + ORBIT[1:]


@pytest.fixture
def single_precision():
    jax.config.update("jax_enable_x64", False)
    try:
        yield
    finally:
        jax.config.update("jax_enable_x64", True)


@pytest.mark.parametrize("call", [
    lambda: p2.transit(BJD_TIMES, *BJD_ORBIT),
    lambda: jax.jit(lambda t0: p2.transit(BJD_TIMES, t0, *ORBIT[1:]))(BJD),
    lambda: jax.grad(lambda t0: p2.transit(BJD_TIMES, t0, *ORBIT[1:]).sum())(BJD),
    lambda: p2.light_curve(D, 0.1, 0.7, 0.6),
    lambda: jax.grad(lambda r: p2.light_curve(D, r, 0.7, 0.6).sum())(0.1),
], ids=["transit", "jit", "grad", "light_curve", "light_curve grad"])
def test_single_precision_is_refused_not_rounded(single_precision, call):
    # float32 keeps BJD times to 0.25 d: 7 of these 9 would be mid-transit
    with pytest.raises(RuntimeError, match='jax.config.update\\("jax_enable_x64", True\\)'):
        call()


def test_bjd_times_in_double_precision():
    got = jax.jit(lambda t0: p2.transit(BJD_TIMES, t0, *ORBIT[1:]))(BJD)
    inside = np.asarray(got)[np.asarray(got) < 1.0]
    assert inside.size >= 5 and np.unique(inside).size == inside.size  # no float32 plateau
    np.testing.assert_array_equal(np.asarray(got), power2ld.transit(BJD_TIMES, *BJD_ORBIT))
    slope = jax.grad(lambda t0: p2.transit(BJD_TIMES, t0, *ORBIT[1:]).sum())(BJD)
    _, partials = power2ld.transit(BJD_TIMES, *BJD_ORBIT, grad=True)
    assert float(slope) == pytest.approx(partials["t0"].sum(), rel=1e-12)


# --- parameters outside the domain -----------------------------------------------------------

def _changed(**change):
    names = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")
    values = dict(zip(names, ORBIT), **change)
    return tuple(values[n] for n in names)


# Whatever the NumPy function refuses with ValueError gives NaN in JAX, and the rest its
# values: checks added to the NumPy functions later (inc outside [0, 180] is one) count too.
OUTSIDE = {
    "a < 1": _changed(a=0.9),
    "a = 1": _changed(a=1.0),
    "rprs < 0": _changed(rprs=-0.01),
    "rprs nan": _changed(rprs=np.nan),
    "ecc = 1": _changed(ecc=1.0),
    "ecc < 0": _changed(ecc=-0.1),
    "per = 0": _changed(per=0.0),
    "t0 inf": _changed(t0=np.inf),
    "no brightness": _changed(c1=1.0, c2=-2.5),
    "c2 = -2": _changed(c2=-2.0),
    "w nan": _changed(w=np.nan),
    "inc < 0": _changed(inc=-87.0),
    "inc > 180": _changed(inc=267.0),
}


@pytest.mark.parametrize("elements", OUTSIDE.values(), ids=OUTSIDE.keys())
def test_transit_outside_the_domain_is_nan_in_jax_and_refused_by_numpy(elements):
    flux = jax.jit(lambda *e: p2.transit(T, *e))(*elements)
    grads = jax.jit(jax.grad(lambda *e: p2.transit(T, *e).sum(), argnums=tuple(range(9))))(
        *elements)
    try:
        want = power2ld.transit(T, *elements)
    except ValueError:
        assert np.isnan(np.asarray(flux)).all()
        assert all(np.isnan(float(g)) for g in grads)
    else:  # accepted by NumPy (inc outside [0, 180] may be): the NumPy values
        np.testing.assert_array_equal(np.asarray(flux), want)


@pytest.mark.parametrize("law", [(-0.01, 0.7, 0.6), (0.1, 1.0, -2.5), (0.1, np.nan, 0.6),
                                 (np.inf, 0.7, 0.6)])
def test_light_curve_outside_the_domain_is_nan_in_jax_and_refused_by_numpy(law):
    with pytest.raises(ValueError):
        power2ld.light_curve(D, *law)
    assert np.isnan(np.asarray(jax.jit(lambda *p: p2.light_curve(D, *p))(*law))).all()
    loss = jax.jit(jax.grad(lambda d, *p: p2.light_curve(d, *p).sum(), argnums=(0, 1, 2, 3)))
    grads = loss(jnp.asarray(D), *law)
    assert np.isnan(np.asarray(grads[0])).all() and all(np.isnan(float(g)) for g in grads[1:])


def test_only_the_refused_parameter_sets_of_a_batch_are_nan():
    radii = jnp.array([0.05, 0.1, 0.2])
    axes = jnp.array([8.0, 0.5, 12.0])
    got = np.asarray(jax.vmap(lambda r, a: p2.transit(T, *_changed(rprs=r, a=a)))(radii, axes))
    assert np.isnan(got[1]).all()
    for row, (r, a) in zip(got[[0, 2]], [(0.05, 8.0), (0.2, 12.0)]):
        np.testing.assert_array_equal(row, power2ld.transit(T, *_changed(rprs=r, a=a)))


@pytest.mark.parametrize("call, error, message", [
    (lambda: p2.transit(T, *ORBIT, max_err=0.0), ValueError, "max_err"),
    (lambda: p2.transit(T, *ORBIT, supersample=2.5), ValueError, "supersample"),
    (lambda: p2.transit(T, *ORBIT, exp_time=-0.01), ValueError, "exp_time"),
    (lambda: p2.light_curve(D, 0.1, 0.7, 0.6, max_err=1e-13), ValueError, "max_err"),
    (lambda: p2.transit(T, *_changed(a=jnp.array([8.0, 9.0]))), TypeError, "a must be a scalar"),
    (lambda: p2.light_curve(D, 0.1, jnp.ones(3), 0.6), TypeError, "c1 must be a scalar"),
    # a separation below 0 is the caller's fault, not a proposal: it still raises
    (lambda: jax.jit(lambda d: p2.light_curve(d, 0.1, 0.7, 0.6))(-D - 0.1), Exception,
     "d must be >= 0"),
], ids=["max_err", "supersample", "exp_time", "light_curve max_err", "array a", "array c1",
        "negative d"])
def test_other_errors_still_raise(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_nuts_rejects_proposals_inside_the_star():
    numpyro = pytest.importorskip("numpyro")
    import numpyro.distributions as dist
    from numpyro.infer import MCMC, NUTS, init_to_value

    refused = []

    def seen(a):
        if a <= 1.0:
            refused.append(float(a))

    t = np.linspace(-0.1, 0.1, 60)
    # a window shorter than the transit hardly constrains a: the chain roams down to a < 1
    flux = power2ld.transit(t, 0.0, 3.0, 0.1, 2.0, 90.0, 0.7, 0.6)
    flux = flux + np.random.default_rng(3).normal(0.0, 0.003, t.size)

    def model(t, flux):
        a = numpyro.sample("a", dist.Uniform(0.5, 4.0))
        jax.debug.callback(seen, a)
        mean = p2.transit(t, 0.0, 3.0, 0.1, a, 90.0, 0.7, 0.6)
        numpyro.sample("obs", dist.Normal(mean, 0.003), obs=flux)

    kernel = NUTS(model, init_strategy=init_to_value(values={"a": 2.0}), max_tree_depth=4)
    mcmc = MCMC(kernel, num_warmup=40, num_samples=40, progress_bar=False)
    mcmc.run(jax.random.PRNGKey(0), jnp.asarray(t), jnp.asarray(flux))
    draws = np.asarray(mcmc.get_samples()["a"])
    assert refused and draws.size == 40 and (draws > 1.0).all()
