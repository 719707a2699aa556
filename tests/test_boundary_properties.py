"""Random calls at the Python boundary: each returns the transcription's numbers or raises
cleanly."""

import math

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _power2_ld
import plain_model
from conftest import assert_same_bits

FAC_MIN = 2.0**-28
SAFE = ["f8", ">f8", "f4", ">f4", "f2", "i8", ">i4", "u2", "u1", "?"]
UNSAFE = ["c16", "U4", "O", "m8[s]", "g"]
SPECIAL = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1.0, 1e300, -1e300, 5e-324]


def mostly(good, bad):
    """Draws from `good` four times in five, so that most calls get through to the engine."""
    return st.sampled_from([good] * 4 + [bad]).flatmap(lambda chosen: chosen)


def numbers(low, high):
    return st.one_of(st.floats(low, high), st.sampled_from(SPECIAL))


@st.composite
def separations(draw):
    dtype = np.dtype(draw(mostly(st.sampled_from(SAFE), st.sampled_from(UNSAFE))))
    ndim = draw(mostly(st.just(1), st.sampled_from([0, 2])))
    count = draw(st.integers(0, 24))
    values = np.array(draw(st.lists(numbers(-0.2, 1.6), min_size=count, max_size=count)))
    if ndim == 0:
        values = np.array(values[0] if count else 0.3)
    elif ndim == 2:
        values = values[: count - count % 2].reshape(-1, 2)
    step = draw(st.sampled_from([1, 2, -1]))
    with np.errstate(all="ignore"):
        if dtype.kind in "iu?":
            values = np.nan_to_num(values, posinf=0, neginf=0) * 4
        if dtype.kind == "m":
            values = np.nan_to_num(values, posinf=0, neginf=0)
        array = np.repeat(values, abs(step), axis=0).astype(dtype) if ndim else values.astype(dtype)
    if ndim and step != 1:
        array = array[::step]
    return array


@settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    ds=separations(),
    rprs=numbers(-0.1, 1.5),
    c1=numbers(-3.0, 3.0),
    c2=numbers(-3.0, 5.0),
    fac=mostly(st.floats(0.02, 20.0), st.sampled_from([0.0, -1.0, math.nan, math.inf, 1e-12,
                                                       np.nextafter(FAC_MIN, 0.0)])),
    nthreads=mostly(st.integers(-3, 9), st.sampled_from([2**31 - 1, 2**31, -(2**31) - 1])),
)
def test_random_calls(ds, rprs, c1, c2, fac, nthreads):
    kept = ds.copy()
    if not -(2**31) <= nthreads < 2**31:
        expected = OverflowError
    elif not (math.isfinite(fac) and fac >= FAC_MIN):
        expected = ValueError
    elif not np.can_cast(ds.dtype, np.float64):
        expected = TypeError
    elif ds.ndim != 1:
        expected = ValueError
    else:
        expected = None
    try:
        got = _power2_ld._power2_ld(ds, rprs, c1, c2, fac, nthreads)
    except (TypeError, ValueError, OverflowError) as error:
        assert expected is not None and isinstance(error, expected), repr(error)
    else:
        assert expected is None
        want = [plain_model.flux(d, rprs, c1, c2, fac) for d in ds.astype(np.float64)]
        assert_same_bits(got, want)
    assert ds.tobytes() == kept.tobytes()  # the input is never written
