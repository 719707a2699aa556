"""The _power2_ld callable as Python sees it: arguments, conversion, errors, memory."""

import math
import textwrap
import tracemalloc

import numpy as np
import pytest

import _power2_ld
import plain_model
from conftest import assert_same_bits, run_python

DOC = ("This extension module returns a limb darkened light curve for a power2 stellar "
       "intensity profile.")
FAC_MIN = 2.0**-28


def curve(ds, fac=0.01, nthreads=2):
    return _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, fac, nthreads)


def test_doc_strings():
    assert _power2_ld.__doc__ == DOC
    assert _power2_ld._power2_ld.__doc__ == DOC


def test_empty_and_single():
    empty = curve(np.array([]))
    assert isinstance(empty, np.ndarray) and empty.dtype == np.float64 and empty.shape == (0,)
    one = curve(np.array([0.3]))
    assert isinstance(one, np.ndarray) and one.shape == (1,)
    assert_same_bits(one, [plain_model.flux(0.3, 0.1, 0.7, 0.6, 0.01)])


def test_input_left_unchanged_and_result_new():
    ds = np.linspace(0.0, 1.2, 50)
    kept = ds.copy()
    out = curve(ds)
    assert_same_bits(ds, kept)
    assert out is not ds and not np.shares_memory(out, ds)


@pytest.mark.parametrize("args", [
    (np.zeros(3), 0.1, 0.7, 0.6, 0.01),
    (np.zeros(3), "0.1", 0.7, 0.6, 0.01, 1),
    (np.zeros(3), 0.1, 0.7, 0.6, 0.01, "1"),
    (np.zeros(3), 0.1, 0.7, 0.6, 0.01, 1.5),
    (np.zeros(3), 0.1, 0.7, 0.6, 0.01, 1, 1),
])
def test_bad_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        _power2_ld._power2_ld(*args)


BASE = np.linspace(0.0, 1.25, 40)


@pytest.mark.parametrize("make", [
    lambda: BASE.tolist(),
    lambda: tuple(BASE.tolist()),
    lambda: BASE.astype(np.float32),
    lambda: BASE.astype(np.float16),
    lambda: (BASE * 4).astype(np.int64),
    lambda: (BASE * 4).astype(np.uint8),
    lambda: BASE > 0.5,
    lambda: BASE.astype(">f8"),
    lambda: np.repeat(BASE, 3)[::3],
    lambda: np.stack([BASE, BASE], axis=1)[:, 1],
    lambda: np.frombuffer(b"\0" + BASE.tobytes(), dtype=np.float64, offset=1, count=len(BASE)),
])
def test_converts_what_is_safely_float64(make):
    ds = make()
    want = curve(np.array(ds, dtype=np.float64))
    got = curve(ds)
    assert got.dtype == np.float64 and got.flags.c_contiguous
    assert_same_bits(got, want)


@pytest.mark.parametrize("ds", [np.zeros((3, 2)), np.zeros((1, 1, 1)), np.float64(0.3), 0.3,
                                [[0.1, 0.2]]])
def test_refuses_other_shapes(ds):
    with pytest.raises(ValueError, match="one-dimensional"):
        curve(ds)


@pytest.mark.parametrize("ds", [
    np.array(["0.1", "0.2"]), ["a", "b"], np.zeros(3, complex), np.zeros(3, np.longdouble),
    np.array([0.1, None]), np.zeros(3, "m8[s]"), "0.5", {1: 2},
])
def test_refuses_what_is_not_safely_float64(ds):
    with pytest.raises(TypeError, match="float64"):
        curve(ds)


@pytest.mark.parametrize("fac", [0.0, -0.01, math.nan, math.inf, -math.inf,
                                 np.nextafter(FAC_MIN, 0.0), 1e-300])
def test_refuses_fac_that_would_not_finish(fac):
    with pytest.raises(ValueError, match=r"2\*\*-28 = 3.725290298461914e-09"):
        curve(np.array([0.5]), fac=fac)


def test_fac_bound_is_where_the_last_boundary_below_one_advances():
    below_one = np.nextafter(1.0, 0.0)
    assert math.acos(below_one) == 2.0**-26
    assert below_one + FAC_MIN * math.acos(below_one) == 1.0
    assert below_one + np.nextafter(FAC_MIN, 0.0) * math.acos(below_one) == below_one


def test_smallest_fac_is_accepted_and_finishes():
    # A thin band against the limb, walked at the smallest accepted ring width.
    d, rprs = 1.0 - 1e-7, 5e-7
    got = _power2_ld._power2_ld(np.array([d]), rprs, 0.7, 0.6, FAC_MIN, 1)
    assert_same_bits(got, [plain_model.flux(d, rprs, 0.7, 0.6, FAC_MIN)])


def test_contiguous_float64_is_not_copied():
    ds = np.linspace(0.0, 1.2, 200_000)
    tracemalloc.start()
    try:
        curve(ds, fac=1.0)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        curve(ds.astype(np.float32), fac=1.0)
        _, peak_converted = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1.5 * ds.nbytes  # the result only
    assert peak_converted >= 2 * ds.nbytes  # the result and the converted copy


def test_impossible_conversion_raises_memory_error():
    # One value broadcast over 2**35 points: the float64 copy would need 256 GiB.
    view = np.broadcast_to(np.float32(0.5), (2**35,))
    with pytest.raises(MemoryError):
        curve(view)


def test_result_that_cannot_be_allocated_raises_memory_error():
    out = run_python(textwrap.dedent("""
        import resource, numpy as np, _power2_ld
        ds = np.full(50_000_000, 2.0)  # 400 MB that need no integrating
        _power2_ld._power2_ld(ds[:10], 0.1, 0.7, 0.6, 0.01, 1)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 200_000_000, resource.RLIM_INFINITY))
        try:
            _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 0.01, 1)
        except MemoryError:
            print("MemoryError")
    """))
    assert out.strip() == "MemoryError"
