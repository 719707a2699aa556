"""The interpolant's evaluation takes points in blocks (four to a vector where the CPU allows),
a block on one panel from that panel and a block across panels point by point: every point's
bits must be those of the point wherever it falls, whatever its neighbours. Shifting the array's
start moves every block boundary; reversing and shuffling mix the panels within blocks."""

import numpy as np
import pytest

from conftest import assert_same_bits
from power2ld import light_curve, transit

RPRS, C1, C2 = 0.13, 0.62, 0.55


def _separations(rng, count):
    # sorted runs that cross the panels' edges at the contacts (1 ∓ rprs) within a few ulps
    # and further, among points spread over the disk
    contacts = np.repeat([1.0 - RPRS, 1.0 + RPRS], count // 4)
    offsets = rng.choice([1e-15, 1e-9, 1e-4], contacts.size)
    near = contacts + offsets * rng.uniform(-1, 1, contacts.size)
    return np.sort(np.concatenate([near, rng.uniform(0.0, 1.0 + RPRS, count - contacts.size)]))


@pytest.mark.parametrize("grad", [False, True])
def test_a_points_bits_do_not_depend_on_its_block(rng, grad):
    d = _separations(rng, 6000)

    def rows(x):
        got = light_curve(x, RPRS, C1, C2, nthreads=1, grad=grad)
        return [got[0], *got[1].values()] if grad else [got]

    want = rows(d)
    for start in (1, 2, 3, 5, 17, 31):  # every block boundary moved
        for got, full in zip(rows(d[start:]), want):
            assert_same_bits(got, full[start:])
    order = rng.permutation(d.size)
    for x, index in ((d[::-1], slice(None, None, -1)), (d[order], order)):
        for got, full in zip(rows(x), want):
            assert_same_bits(got, full[index])


def test_channels_rows_in_any_order_of_the_times(rng):
    t = np.linspace(-0.12, 0.12, 3001)
    rprs, c1, c2 = np.array([0.1, 0.02, 0.13]), np.array([0.7, 0.4, 0.6]), np.array([0.6, 0.2, 0.5])
    orbit = dict(t0=0.0, per=3.0, a=8.0, inc=87.0)
    want = transit(t, rprs=rprs, c1=c1, c2=c2, nthreads=1, **orbit)
    order = rng.permutation(t.size)
    assert_same_bits(transit(t[order], rprs=rprs, c1=c1, c2=c2, nthreads=3, **orbit),
                     want[:, order])
    assert_same_bits(transit(t[7:], rprs=rprs, c1=c1, c2=c2, nthreads=1, **orbit), want[:, 7:])
