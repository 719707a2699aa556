"""The gradient sampler's call: transit(..., grad=True) and light_curve(..., grad=True) with
plain numbers and a float64 vector skip the full path, with its numbers and its errors."""

import inspect

import numpy as np
import pytest

from power2ld import _curve, _grad_call, _shape, light_curve, transit

SAMPLER = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)
TIMES = np.linspace(-0.08, 0.08, 400)


def assert_same(fast, full):
    np.testing.assert_array_equal(fast[0], full[0])
    assert list(fast[1]) == list(full[1])  # the same keys in the same order
    for key in full[1]:
        np.testing.assert_array_equal(fast[1][key], full[1][key], err_msg=key)


@pytest.fixture
def no_full_path(monkeypatch):
    def refuse(*args, **keywords):
        raise AssertionError("the full path was taken")

    monkeypatch.setattr(_curve, "_parametrisation", refuse)
    monkeypatch.setattr(_shape, "with_partials", refuse)


def test_every_argument_is_seen_by_the_gradient_calls():
    names = set(inspect.signature(transit).parameters)
    assert names == set(_grad_call.ARGUMENTS) | set(_grad_call.DEFAULTS_REQUIRED)
    names = set(inspect.signature(light_curve).parameters)
    assert names == (set(_grad_call.LIGHT_CURVE_ARGUMENTS)
                     | set(_grad_call.LIGHT_CURVE_DEFAULTS_REQUIRED))


def test_the_gradient_calls_skip_the_full_path(no_full_path):
    flux, partials = transit(TIMES, *SAMPLER.values(), grad=True)
    assert set(partials) == {"t0", "per", "rprs", "a", "inc", "ecc", "w", "c1", "c2"}
    # a sampler's parameters taken out of a NumPy vector
    again = transit(TIMES, *np.array(list(SAMPLER.values())), ecc=np.float64(0.0), grad=True)
    assert_same(again, (flux, partials))
    d = np.linspace(0.0, 1.2, 300)
    flux, partials = light_curve(d, 0.1, 0.7, 0.6, grad=True)
    assert set(partials) == {"d", "rprs", "c1", "c2"} and flux.shape == d.shape
    again = light_curve(d, *np.array([0.1, 0.7, 0.6]), max_err=np.float64(1e-6), grad=True)
    assert_same(again, (flux, partials))


# Times with NaNs, an occulter larger than the star and none at all, the interpolant's and
# the kernel's sizes, smearing, eccentric orbits, threads.
WITH_NAN = TIMES.copy()
WITH_NAN[::7] = np.nan


@pytest.mark.parametrize("times, keywords", [
    (TIMES, {}), (WITH_NAN, {}), (TIMES[:20], {}), (np.linspace(-0.3, 0.3, 5000), {}),
    (TIMES, dict(ecc=0.2, w=40.0)), (TIMES, dict(exp_time=0.02, supersample=5)),
    (TIMES, dict(max_err=1e-9)), (TIMES, dict(max_err=1e-4, nthreads=3)),
    (TIMES, dict(rprs=1.5)), (TIMES, dict(rprs=0.0)), (TIMES, dict(c2=-0.8)),
    (TIMES, dict(nthreads=-1)), (np.array([]), {})])
def test_the_gradient_call_gives_the_full_paths_bits(times, keywords):
    arguments = {**SAMPLER, **{k: v for k, v in keywords.items() if k in SAMPLER}}
    rest = {k: v for k, v in keywords.items() if k not in SAMPLER}
    fast = transit(times, **arguments, **rest, grad=True)
    # a list of times and an integer period take the full path
    full = transit(list(times), **{**arguments, "per": 3}, **rest, grad=True)
    assert_same(fast, full)


@pytest.mark.parametrize("rprs, c1, c2, max_err", [
    (0.1, 0.7, 0.6, 1e-6), (0.5, 0.3, 2.5, 1e-9), (1.5, 0.5, -0.8, 1e-4), (0.0, 0.7, 0.6, 1e-6)])
def test_the_light_curve_gradient_call_gives_the_full_paths_bits(rprs, c1, c2, max_err):
    d = np.concatenate([np.linspace(0.0, rprs + 1.2, 2000), [np.nan, np.inf]])
    fast = light_curve(d, rprs, c1, c2, max_err=max_err, grad=True)
    full = light_curve(list(d), rprs, c1, c2, max_err=max_err, grad=True)
    assert_same(fast, full)


# Each value some check refuses: the full path's error, word for word (the same value in a
# call the full path takes: times as a list).
@pytest.mark.parametrize("name, value", [
    ("t0", np.nan), ("per", 0.0), ("a", 1.0), ("inc", 180.5), ("ecc", 1.0), ("w", np.inf),
    ("rprs", -0.1), ("c1", np.nan), ("c2", -2.0), ("c1", 10.0), ("exp_time", -1.0),
    ("max_err", 1e-13), ("max_err", 0.0), ("supersample", 0), ("nthreads", 0),
    ("nthreads", True)])
def test_the_gradient_call_refuses_as_the_full_path(name, value):
    arguments = {**SAMPLER, **({name: value} if name in SAMPLER else {})}
    keywords = {} if name in SAMPLER else {name: value}
    with pytest.raises((ValueError, TypeError)) as full:
        transit(list(TIMES), **arguments, **keywords, grad=True)
    with pytest.raises(full.type) as fast:
        transit(TIMES, **arguments, **keywords, grad=True)
    assert str(fast.value) == str(full.value)


@pytest.mark.parametrize("d, keywords", [
    (np.array([0.5, -0.1]), {}), (np.array([0.5]), dict(rprs=-0.1)),
    (np.array([0.5]), dict(c2=np.inf)), (np.array([0.5]), dict(max_err=1e-13)),
    (np.array([0.5]), dict(nthreads=0)), (np.array([0.5]), dict(fac=0.01))])
def test_the_light_curve_gradient_call_refuses_as_the_full_path(d, keywords):
    arguments = dict(rprs=0.1, c1=0.7, c2=0.6)
    arguments.update({k: v for k, v in keywords.items() if k in arguments})
    rest = {k: v for k, v in keywords.items() if k not in arguments}
    with pytest.raises((ValueError, TypeError)) as full:
        light_curve(list(d), **arguments, **rest, grad=True)
    with pytest.raises(full.type) as fast:
        light_curve(d, **arguments, **rest, grad=True)
    assert str(fast.value) == str(full.value)


@pytest.mark.parametrize("keywords", [{}, dict(exp_time=0.01, supersample=3)])
def test_the_gradient_call_has_the_same_bits_on_any_threads_and_in_any_order(keywords):
    times = np.linspace(-0.12, 0.12, 30_000)
    order = np.random.default_rng(3).permutation(times.size)
    one = transit(times, *SAMPLER.values(), **keywords, nthreads=1, grad=True)
    many = transit(times, *SAMPLER.values(), **keywords, nthreads=4, grad=True)
    shuffled = transit(times[order], *SAMPLER.values(), **keywords, nthreads=3, grad=True)
    assert_same(many, one)
    assert_same((shuffled[0], shuffled[1]),
                (one[0][order], {key: row[order] for key, row in one[1].items()}))
