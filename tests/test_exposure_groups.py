"""Integrated exposures skipped a group at a time: where every exposure of a group lies in a span
over which the body is surely clear of the star, the group is skipped by one test, its fluxes
exactly 1 and partials +0, as integrating each exposure gives. The screened call must have the
bits of the unscreened one (POWER2LD_UNSCREENED_EXPOSURES in the environment turns every skip
off) for series in order, shuffled, with NaN and infinite times inside groups, and with groups
that reach the transit by one exposure.
"""

import numpy as np
import pytest

import power2ld
from conftest import assert_same_bits

MINUTE = 1.0 / 1440.0
UNSCREENED = "POWER2LD_UNSCREENED_EXPOSURES"
CIRCULAR = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=88.0, c1=0.7, c2=0.6)
ECCENTRIC = dict(CIRCULAR, ecc=0.4, w=70.0)


def series(kind, exp_time, seed=5):
    """Times of 4 000 exposures over several orbits, arranged as `kind` says."""
    t = np.arange(4000) * exp_time - 1.3
    rng = np.random.default_rng(seed)
    if kind == "shuffled":
        rng.shuffle(t)
    elif kind == "with bad times":
        t[rng.choice(t.size, 40, replace=False)] = np.nan
        t[rng.choice(t.size, 5, replace=False)] = np.inf
        t[rng.choice(t.size, 5, replace=False)] = -1e300
    elif kind == "one into the transit":
        # a group whose last exposure's end just reaches the first contact's neighbourhood
        t = np.concatenate([np.linspace(-1.4, -0.2, 31), [-0.064], t])
    return t


@pytest.mark.parametrize("orbit", [CIRCULAR, ECCENTRIC], ids=["circular", "eccentric"])
@pytest.mark.parametrize("kind", ["in order", "shuffled", "with bad times",
                                  "one into the transit"])
@pytest.mark.parametrize("grad", [False, True])
def test_group_skip_has_the_unscreened_bits(monkeypatch, orbit, kind, grad):
    exp_time = 30 * MINUTE
    t = series(kind, exp_time)

    def call():
        return power2ld.transit(t, **orbit, exp_time=exp_time, supersample="integrate",
                                grad=grad)

    screened = call()
    with monkeypatch.context() as m:
        m.setenv(UNSCREENED, "1")
        plain = call()
    if grad:
        assert_same_bits(screened[0], plain[0])
        for name in plain[1]:
            assert_same_bits(screened[1][name], plain[1][name])
        flux = screened[0]
    else:
        assert_same_bits(screened, plain)
        flux = screened
    # the series reaches the star somewhere, and is clear almost everywhere
    finite = np.isfinite(flux)
    assert np.any(flux[finite] < 1.0) and np.mean(flux[finite] == 1.0) > 0.5
