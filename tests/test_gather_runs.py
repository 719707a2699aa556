"""Points the interpolant serves share their chunks with points whose flux is known without it
(off the disk: 1; the disk covered: 0; NaN): the runs of interpolant points go to the blocks,
short runs are gathered. Every point's values must be those of the point evaluated alone,
whatever its neighbours and however the runs fall on the chunks."""

import numpy as np
import pytest

from conftest import assert_same_bits
from power2ld import _core

C1, C2, MAX_ERR = 0.62, 0.55, 1e-6
CHUNK = 256
# run lengths around the blocks' sizes, the shortest run sent to the blocks, and a chunk
LENGTHS = (1, 2, 3, 7, 8, 9, 31, 32, 33, 63, 64, 65, 100, 255, 256, 257)


def _pools(rprs):
    """Separations by kind: the interpolant's (over the whole range, within ulps of the
    contacts), off the disk, covered (only for rprs > 1), NaN."""
    lo, rim = abs(1.0 - rprs), 1.0 + rprs
    on = [lo + 1e-12, lo + 1e-4, 0.5 * (lo + rim), rim - 1e-4, rim - 1e-12,
          np.nextafter(rim, 0.0)]
    if rprs < 1.0:
        on += [0.0, 1e-9, 0.3 * lo, 0.7 * lo, lo - 1e-9, lo]
    else:
        on += [np.nextafter(rprs - 1.0, 2.0), lo + 0.3, lo + 0.9]
    on += list(np.linspace(lo, rim, 23)[1:-1])
    off = [rim, np.nextafter(rim, 3.0), 2.5, np.inf]
    covered = [0.0, 0.5 * (rprs - 1.0), rprs - 1.0] if rprs > 1.0 else []
    return {"i": np.array(on), "o": np.array(off), "c": np.array(covered), "n": np.array([np.nan])}


def _arrangement(rng, pools):
    """Segments of each kind in every order of two, then at random, of lengths around the
    blocks' sizes: separations, each drawn from its kind's pool (in order for some runs,
    so that a block may lie on one panel)."""
    kinds = [k for k in "iocn" if pools[k].size]
    segments = [(a, b) for a in kinds for b in kinds if a != b]
    pieces = []
    for a, b in segments:
        for n in (1, 64, 65):
            pieces += [(a, n), (b, int(rng.choice(LENGTHS)))]
    pieces += [(str(rng.choice(kinds)), int(rng.choice(LENGTHS))) for _ in range(120)]
    d = []
    for kind, n in pieces:
        x = rng.choice(pools[kind], n)
        d.append(np.sort(x) if kind == "i" and rng.uniform() < 0.5 else x)
    return np.concatenate(d)


def _rows(d, rprs, grad):
    if grad:
        flux, partials = _core.light_curve_grad(d, rprs, C1, C2, MAX_ERR, 1, _core.INTERPOLANT)
        return np.vstack([flux, partials])
    return _core.light_curve(d, rprs, C1, C2, MAX_ERR, 1, _core.INTERPOLANT)[None]


@pytest.mark.parametrize("grad", [False, True])
@pytest.mark.parametrize("rprs", [0.13, 1.3])
def test_each_point_as_alone_in_any_arrangement(rng, rprs, grad):
    pools = _pools(rprs)
    values = np.concatenate(list(pools.values()))
    alone = {v.tobytes(): _rows(np.array([v]), rprs, grad)[:, 0] for v in np.unique(values)}
    d = _arrangement(rng, pools)
    assert d.size > 20 * CHUNK
    for start in (0, 1, 37):  # the chunks' boundaries moved
        x = d[start:]
        want = np.stack([alone[v.tobytes()] for v in x], axis=1)
        assert_same_bits(_rows(x, rprs, grad), want)


@pytest.mark.parametrize("grad", [False, True])
def test_known_points_as_the_kernel_gives_them(grad):
    rprs = 1.3
    d = np.tile([0.1, 0.3, np.nan, 2.3, np.inf, 1.0], CHUNK)  # covered, covered, NaN, off, off, on
    got = _rows(d, rprs, grad)
    kernel = (_core.light_curve_grad(d, rprs, C1, C2, MAX_ERR, 1, _core.KERNEL) if grad else
              (_core.light_curve(d, rprs, C1, C2, MAX_ERR, 1, _core.KERNEL), np.empty((0, d.size))))
    known = ~(d == 1.0)
    assert_same_bits(got[:, known], np.vstack(kernel)[:, known])
    assert np.array_equal(got[0, :6], [0.0, 0.0, np.nan, 1.0, 1.0, got[0, 5]], equal_nan=True)
