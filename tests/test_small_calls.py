"""Small calls: the kernel's rule chosen by the occulter's size as well as the tolerance, and the
switch between the kernel and the interpolant where their costs meet."""

import time

import numpy as np
import pytest

from power2ld import _core, exact_flux, light_curve, transit


def separations(rprs):
    """Across the transit, with the places the kernel finds hardest: next to both contacts,
    on both sides of the inner one, and where the occulter's edge passes the centre."""
    inner, outer = abs(1.0 - rprs), 1.0 + rprs
    d = np.concatenate([np.linspace(0.0, outer, 41),
                        [inner - e for e in (1e-3, 1e-6, 1e-10)],
                        [inner + e for e in (1e-10, 1e-6, 1e-3)],
                        [outer - e for e in (1e-10, 1e-6, 1e-3)],
                        [rprs * (1 + e) for e in (-1e-3, 0.0, 1e-3)]])
    return np.unique(d[(d >= 0.0) & (d < outer)])


# Small occulters take fewer nodes than the rule calibrated at the worst radius; their error
# still has to stay well inside max_err, which the interpolant shares.
@pytest.mark.parametrize("max_err", [1e-5, 1e-7, 1e-9])
@pytest.mark.parametrize("c2", [0.0, 0.6, 1.5, 3.0])
def test_the_kernel_keeps_well_within_max_err_for_small_occulters(max_err, c2):
    worst = {}
    for rprs in (0.0005, 0.003, 0.01, 0.03, 0.1, 0.2, 0.45):
        d = separations(rprs)
        for c1 in (0.7, 1.0):
            got = _core.light_curve(d, rprs, c1, c2, max_err, 1, _core.KERNEL)
            worst[rprs, c1] = np.max(np.abs(got - exact_flux(d, rprs, c1, c2))) / max_err
    bad = {k: v for k, v in worst.items() if not v <= 0.25}
    assert not bad, f"kernel error / max_err above a quarter: {bad}"


def test_the_interpolant_serves_calls_from_where_its_build_pays():
    rprs, c1, c2, max_err = 0.1, 0.7, 0.6, 1e-6
    calls = _core.interpolant(rprs, c1, c2, max_err)[1]
    # the build, its fit included, costs some 1.6 kernel calls' worth a kernel call it makes
    for n, method in ((calls // 2, _core.KERNEL), (calls + calls // 2, _core.KERNEL),
                      (2 * calls, _core.INTERPOLANT), (4 * calls, _core.INTERPOLANT)):
        d = np.linspace(0.0, 1.0 + rprs, n)
        want = _core.light_curve(d, rprs, c1, c2, max_err, 1, method)
        np.testing.assert_array_equal(light_curve(d, rprs, c1, c2, max_err=max_err), want)
        # a transit through the centre at those times: its separations, the same choice
        per, a, inc = 3.0, 8.0, 90.0
        t = np.linspace(-0.1, 0.1, n)
        sep = np.abs(a * np.sin(2 * np.pi * t / per))
        got = transit(t, 0.0, per, rprs, a, inc, c1, c2, max_err=max_err)
        near = sep < 1.0 + rprs
        np.testing.assert_allclose(got[near], _core.light_curve(
            sep[near], rprs, c1, c2, max_err, 1, method), rtol=0, atol=1e-12)


# The sampler's call: plain numbers and a float64 vector go straight to the compiled model.
SAMPLER = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)
TIMES = np.linspace(-0.08, 0.08, 300)


def test_every_argument_of_transit_is_seen_by_the_sampler_call():
    """A new argument of transit must be added to the fast path's condition (or its checks):
    otherwise the fast path would compute as if it were not given."""
    import inspect

    from power2ld import _sampler_call
    names = set(inspect.signature(transit).parameters)
    assert names == set(_sampler_call.ARGUMENTS) | set(_sampler_call.DEFAULTS_REQUIRED)


def test_the_sampler_call_skips_the_full_path(monkeypatch):
    from power2ld import _curve

    def refuse(*args):
        raise AssertionError("the full path was taken")

    monkeypatch.setattr(_curve, "_parametrisation", refuse)
    flux = transit(TIMES, *SAMPLER.values())
    # a sampler's parameters taken out of a NumPy vector, and the keywords it passes
    vector = np.array(list(SAMPLER.values()))
    again = transit(TIMES, *vector, ecc=np.float64(0.0), max_err=1e-6, nthreads=2)
    np.testing.assert_array_equal(again, flux)


@pytest.mark.parametrize("keywords", [
    {}, dict(ecc=0.2, w=40.0), dict(exp_time=0.02, supersample=5), dict(max_err=1e-9),
    dict(nthreads=3), dict(nthreads=-1)])
def test_the_sampler_call_gives_the_full_paths_bits(keywords):
    fast = transit(TIMES, *SAMPLER.values(), **keywords)
    # a list of times and an integer period take the full path
    full = transit(list(TIMES), *{**SAMPLER, "per": 3}.values(), **keywords)
    np.testing.assert_array_equal(fast, full)


# Each value some check refuses, given to the sampler's call: the full path's error, word for
# word (the same value in a call the full path takes: times as a list).
@pytest.mark.parametrize("name, value", [
    ("t0", np.nan), ("per", 0.0), ("per", np.inf), ("a", 1.0), ("a", np.inf), ("inc", 180.5),
    ("inc", -1.0), ("ecc", 1.0), ("ecc", -0.1), ("w", np.inf), ("rprs", -0.1), ("rprs", np.inf),
    ("c1", np.nan), ("c2", -2.0), ("c2", np.inf), ("c1", 1e308), ("c1", 10.0), ("exp_time", -1.0),
    ("exp_time", np.inf), ("max_err", 1e-13), ("max_err", np.inf), ("max_err", 0.0),
    ("supersample", 0), ("supersample", 10**9), ("nthreads", 0), ("nthreads", True),
    ("nthreads", 1.5)])
def test_the_sampler_call_refuses_as_the_full_path(name, value):
    arguments = dict(SAMPLER)
    keywords = {name: value} if name not in arguments else {}
    arguments.update({k: v for k, v in {name: value}.items() if k in arguments})
    with pytest.raises((ValueError, TypeError)) as full:
        transit(list(TIMES), **arguments, **keywords)
    with pytest.raises(full.type) as fast:
        transit(TIMES, **arguments, **keywords)
    assert str(fast.value) == str(full.value)


# The build's kernel calls shared over the threads with the orbit alongside, and the fit of the
# panels after: more threads than kernel calls, and builds that split panels (rounds with fewer
# calls), included.
@pytest.mark.parametrize("rprs, max_err", [(0.1, 1e-6), (0.5, 1e-10), (1.5, 1e-4)])
def test_transit_has_the_same_bits_on_any_number_of_threads(rprs, max_err):
    t = np.linspace(-0.15, 0.15, 10_000)
    one = transit(t, 0.0, 3.0, rprs, 8.0, 88.0, 0.7, 0.6, max_err=max_err, nthreads=1)
    assert np.any(one < 1.0)
    for threads in (2, 3, 7, 15, 40):
        np.testing.assert_array_equal(
            transit(t, 0.0, 3.0, rprs, 8.0, 88.0, 0.7, 0.6, max_err=max_err, nthreads=threads),
            one, err_msg=f"{threads} threads")
    d = np.linspace(0.0, 1.0 + rprs, 5_000)
    lc = light_curve(d, rprs, 0.7, 0.6, max_err=max_err, nthreads=1)
    for threads in (4, 15):
        np.testing.assert_array_equal(
            light_curve(d, rprs, 0.7, 0.6, max_err=max_err, nthreads=threads), lc)
    flux, partials = transit(t, 0.0, 3.0, rprs, 8.0, 88.0, 0.7, 0.6, max_err=max_err,
                             nthreads=1, grad=True)
    flux15, partials15 = transit(t, 0.0, 3.0, rprs, 8.0, 88.0, 0.7, 0.6, max_err=max_err,
                                 nthreads=15, grad=True)
    np.testing.assert_array_equal(flux15, flux)
    for key in partials:
        np.testing.assert_array_equal(partials15[key], partials[key], err_msg=key)


# The build's first kernel calls in a round with the orbit's blocks (many here: a whole
# period, few times on the disk), each call after the workers have gone to sleep, so that
# they are woken (two by the caller, two more by each woken one). One channel, and two
# channels whose builds each take the call's threads.
@pytest.mark.parametrize("rprs, c1, c2", [(0.1, 0.7, 0.6), ([0.1, 0.12], [0.7, 0.5], [0.6, 0.8])])
def test_builds_beside_the_orbit_have_the_same_bits_on_any_number_of_threads(rprs, c1, c2):
    t = np.linspace(-1.5, 1.5, 20_000)
    one = transit(t, 0.0, 3.0, rprs, 8.0, 88.0, c1, c2, nthreads=1)
    assert np.any(one < 1.0) and np.count_nonzero(one < 1.0) < one.size // 10
    for threads in (2, 7, 15):
        time.sleep(0.002)  # longer than the workers watch for the next call
        np.testing.assert_array_equal(
            transit(t, 0.0, 3.0, rprs, 8.0, 88.0, c1, c2, nthreads=threads), one,
            err_msg=f"{threads} threads")
