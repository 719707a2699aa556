"""Per-epoch transit times, where the compiled model tells the times clear of the star from the
linear ephemeris' orbit before it assigns epochs: each epoch's fluxes and partials are still,
bit for bit, those of its orbit alone (t0 its transit time), computed by the same method; with
offsets of minutes, with a period that drifts (the screen widened) and with offsets of half an
orbit (no screen), at times either side of where each epoch's orbit stops keeping times, far
from every transit, not finite, in order or not."""

import math

import numpy as np
import pytest

from power2ld import _core

PER, RPRS, A, INC, C1, C2 = 3.0, 0.1, 8.0, math.radians(87.0), 0.7, 0.6
K = 12
OFFSETS = {
    "minutes": PER * np.arange(K) + np.random.default_rng(2).normal(0.0, 0.004, K),
    "drifting period": PER * 1.0001 * np.arange(K) + 0.05 * np.sin(np.arange(K)),
    "half an orbit": PER * np.arange(K) + np.where(np.arange(K) % 2, 0.7, -0.7),
}


def series(times):
    t = [np.linspace(-2.0, PER * K, 4000)]
    edge = (math.asin((1.0 + RPRS) / A) * (1.0 + 1e-9) + 1e-12) / (2.0 * math.pi) * PER
    for tk in times:  # either side of each epoch's own bound
        for at in (tk - edge, tk + edge):
            t.append(at + np.spacing(at) * np.arange(-4.0, 5.0))
    t.append(np.array([1e4 * PER, -1e5 * PER + 0.001, 2.0**50 * PER, np.nan, np.inf, -np.inf]))
    t = np.concatenate(t)
    return np.concatenate([t, np.random.default_rng(4).permutation(t)])


def epochs(t, times):
    return np.searchsorted(0.5 * (times[1:] + times[:-1]), t, side="right")


@pytest.mark.parametrize("how", [_core.KERNEL, _core.INTERPOLANT])
@pytest.mark.parametrize("name", OFFSETS)
@pytest.mark.parametrize("grad", [False, True], ids=["flux", "grad"])
def test_each_epoch_is_its_own_orbit_bit_for_bit(name, how, grad):
    times = OFFSETS[name]
    t = series(times)
    call = _core.transit_grad if grad else _core.transit

    def model(t, t0, *extra):
        result = call(t, t0, PER, RPRS, A, INC, C1, C2, 0.0, 0.5 * math.pi, 0.0, 1, 1e-6, 2, how,
                      *extra)
        return result if grad else (result,)

    got = model(t, 0.3, times)
    epoch = epochs(t, times)
    epoch[np.isnan(t)] = K - 1  # a NaN time takes the last epoch
    for k, tk in enumerate(times):
        here = epoch == k
        want = model(np.ascontiguousarray(t[here]), tk)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g[..., here], w)
    assert (got[0] < 1.0).sum() > 200  # the transits are in it


# The sampler's call with transit times: plain numbers and float64 vectors go straight to the
# compiled model, with the full path's bits and, for times it refuses, its words.
SAMPLER = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)
LATE = OFFSETS["minutes"][:4]


@pytest.mark.parametrize("keywords", [{}, dict(ecc=0.2, w=40.0),
                                      dict(exp_time=0.02, supersample=5), dict(nthreads=1)])
def test_the_sampler_call_with_transit_times_skips_the_full_path(monkeypatch, keywords):
    from power2ld import _curve, transit
    t = np.linspace(-1.0, 10.0, 3000)
    full = transit(list(t), *SAMPLER.values(), transit_times=list(LATE), **keywords)

    def refuse(*args):
        raise AssertionError("the full path was taken")

    monkeypatch.setattr(_curve, "_parametrisation", refuse)
    fast = transit(t, *SAMPLER.values(), transit_times=LATE, **keywords)
    np.testing.assert_array_equal(fast, full)
    assert (fast < 1.0).sum() > 100


@pytest.mark.parametrize("times", [LATE[::-1], np.array([0.0, np.nan]), np.array([]),
                                   np.array([[0.0, 3.0]]), np.array([0.0, 3.0, 9.0])])
def test_the_sampler_call_refuses_transit_times_as_the_full_path(times):
    from power2ld import transit
    t = np.linspace(-1.0, 10.0, 30)
    with pytest.raises((ValueError, TypeError)) as full:
        transit(list(t), *SAMPLER.values(), transit_times=times)
    with pytest.raises(full.type) as fast:
        transit(t, *SAMPLER.values(), transit_times=times)
    assert str(fast.value) == str(full.value)
    assert fast.value.argument == "transit_times"
