"""The compiled engine against the plain transcription, bit for bit."""

import math
import textwrap

import numpy as np
import pytest

import _power2_ld
import plain_model
from conftest import assert_same_bits, calc, intensity_args, run_python

# rprs, c1, c2, fac: physical and unphysical laws, occulters from none to larger than the star,
# ring widths from fine to a single ring.
CASES = [
    (0.1, 0.7, 0.6, 1e-2),
    (0.1, 0.7, 0.6, 1e-4),
    (0.01, 0.3, 1.2, 3e-3),
    (0.3, 1.0, 1.0, 0.05),
    (0.5, -0.5, 3.0, 0.02),
    (1.0, 0.7, 0.6, 0.03),
    (1.5, 0.2, 0.1, 0.01),
    (0.0, 0.7, 0.6, 0.01),
    (0.1, 2.5, -1.5, 0.01),
    (0.2, -3.0, 8.0, 0.1),
    (0.1, 0.0, -2.0, 0.01),  # 0/0 in the normalisation: NaN everywhere it integrates
    (0.1, 1.0, -2.0, 0.01),  # c1/0: infinite normalisation
    (0.05, 0.7, -150.0, 0.02),  # μ^c2 overflows near the limb
    (0.1, 0.7, 0.6, 10.0),  # one ring per point
    (0.2, 0.7, 0.6, 1.0),
    (5e-8, 0.7, 0.6, 0.01),  # band of 1e-7 inside the disk, just above the cut
    (4.9e-8, 0.7, 0.6, 0.01),  # just below it
]


def separations(rprs, fac, count):
    rng = np.random.default_rng(int(rprs * 1e6) + int(fac * 1e6))
    special = [
        0.0, rprs, rprs / 2, 1.0 - rprs, 1.0, 1.0 + rprs, 1.0 + rprs + 1e-3, 3.0, math.nan,
        1.0 + rprs - 0.9e-7, 1.0 + rprs - 1.1e-7,  # grazing bands just below and above 1e-7
        np.nextafter(1.0 + rprs, 0.0), 0.5, 0.999, 1e-12,
    ]
    # A first ring boundary landing exactly on R − d (where the occulter swallows the ring).
    d = rprs - fac * math.acos(0.0)
    if d > 0 and rprs - d == fac * math.acos(0.0):
        special.append(d)
    spread = rng.uniform(0.0, 1.0 + rprs + 0.2, count)
    return np.concatenate([special, spread])


@pytest.fixture(scope="module")
def reference():
    cache = {}

    def get(rprs, c1, c2, fac):
        key = (rprs, c1, c2, fac)
        if key not in cache:
            ds = separations(rprs, fac, 6 if fac < 1e-3 else 40)
            cache[key] = ds, np.array([plain_model.flux(d, rprs, c1, c2, fac) for d in ds])
        return cache[key]

    return get


@pytest.mark.parametrize("rprs, c1, c2, fac", CASES)
def test_module_matches_transcription(reference, rprs, c1, c2, fac):
    ds, want = reference(rprs, c1, c2, fac)
    got = _power2_ld._power2_ld(ds, rprs, c1, c2, fac, 3)
    assert got.dtype == np.float64
    assert_same_bits(got, want)


@pytest.mark.parametrize("rprs, c1, c2, fac", CASES[::3])
def test_exported_function_matches_transcription(reference, rprs, c1, c2, fac):
    ds, want = reference(rprs, c1, c2, fac)
    out = np.full_like(ds, -7.0)
    calc(out, ds, len(ds), rprs, fac, 2, intensity_args(c1, c2))
    assert_same_bits(out, want)


def test_independent_of_threads_and_position(reference):
    ds, want = reference(0.1, 0.7, 0.6, 1e-2)
    rng = np.random.default_rng(5)
    order = rng.permutation(len(ds))
    for nthreads in (1, 2, 5, 16, 0, -3):
        got = _power2_ld._power2_ld(ds[order], 0.1, 0.7, 0.6, 1e-2, nthreads)
        assert_same_bits(got, want[order])
    # The same separation many times over, at every position and lane.
    repeated = np.full(101, ds[20])
    assert_same_bits(_power2_ld._power2_ld(repeated, 0.1, 0.7, 0.6, 1e-2, 7),
                     np.full(101, want[20]))


def test_in_place(reference):
    ds, want = reference(0.3, 1.0, 1.0, 0.05)
    buf = ds.copy()
    calc(buf, buf, len(buf), 0.3, 0.05, 4, intensity_args(1.0, 1.0))
    assert_same_bits(buf, want)


@pytest.mark.parametrize("n", [0, -1, -1000])
def test_nonpositive_count_touches_nothing(n):
    f = np.full(4, 5.0)
    d = np.full(4, 0.3)
    calc(f, d, n, 0.1, 0.01, 2, intensity_args(0.7, 0.6))
    assert_same_bits(f, np.full(4, 5.0))
    assert_same_bits(d, np.full(4, 0.3))


def test_writes_only_the_first_n():
    f = np.full(10, 5.0)
    d = np.linspace(0.0, 1.2, 10)
    calc(f, d, 6, 0.1, 0.01, 3, intensity_args(0.7, 0.6))
    assert_same_bits(f[6:], np.full(4, 5.0))
    assert_same_bits(f[:6], [plain_model.flux(x, 0.1, 0.7, 0.6, 0.01) for x in d[:6]])


@pytest.mark.parametrize("fac", [1e-3, 0.05, 3.0])
@pytest.mark.parametrize("rprs", [0.05, 0.4, 1.3])
def test_uniform_disk_telescopes_to_overlap_area(rprs, fac):
    # With a uniform brightness every ring has weight 1/π, so the ring areas sum to the overlap.
    ds = np.linspace(0.0, 1.0 + rprs - 1e-3, 57)
    got = _power2_ld._power2_ld(ds, rprs, 0.0, 1.0, fac, 2)
    x_out = np.minimum(ds + rprs, 1.0)
    want = np.array([1.0 - plain_model.area(d, x, rprs) / math.pi for d, x in zip(ds, x_out)])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13)


def test_single_ring_takes_the_middle_brightness():
    rprs, c1, c2 = 0.2, 0.7, 0.6
    args = (c1, c2, plain_model.norm(c1, c2))
    ds = np.array([0.0, 0.1, 0.5, 0.9, 1.1])
    got = _power2_ld._power2_ld(ds, rprs, c1, c2, 10.0, 1)
    for d, value in zip(ds, got):
        x_in, x_out = max(d - rprs, 0.0), min(d + rprs, 1.0)
        want = 1 - (plain_model.area(d, x_out, rprs)
                    * plain_model.intensity((x_in + x_out) / 2, args))
        assert value == pytest.approx(want, abs=1e-15)


def test_occulter_missing_the_disk_gives_exactly_one():
    ds = np.array([1.1, 1.5, 1e300, math.inf, 1.0 + 0.1 - 5e-8])
    assert_same_bits(_power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 0.01, 2), np.ones(5))
    assert_same_bits(_power2_ld._power2_ld(np.linspace(0, 1, 9), 0.0, 0.7, 0.6, 0.01, 2),
                     np.ones(9))


def test_whole_disk_covered_is_close_to_zero():
    # Off by the integration error, and by the brightness held constant next to the limb.
    got = _power2_ld._power2_ld(np.array([0.0, 0.2]), 1.5, 0.7, 0.6, 1e-3, 1)
    np.testing.assert_allclose(got, 0.0, atol=5e-6)


def test_unusable_fac_gives_nan_and_returns():
    # Run apart: a ring loop that never ends would hang the suite rather than fail it.
    out = run_python(textwrap.dedent("""
        import math, numpy as np
        from conftest import calc, intensity_args
        d = np.array([0.5, 2.0, 0.95, 1.0 + 0.1 - 5e-8])
        for fac in (0.0, -1.0, math.nan, 2.0**-28 * 0.999, 1e-300, -math.inf):
            f = np.zeros(4)
            calc(f, d, 4, 0.1, fac, 2, intensity_args(0.7, 0.6))
            print(f.tolist())
    """), timeout=60)
    for line in out.splitlines():
        assert line == "[nan, 1.0, nan, 1.0]"
