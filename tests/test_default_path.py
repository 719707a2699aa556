"""The default path: line-integral kernel and interpolant against the exact flux, and the
compiled call's behaviour (threads, order, smoothness, the lock, interrupts, memory)."""

import math
import os
import pathlib
import runpy
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import assert_same_bits, run_python
from power2ld import _core, exact_flux, light_curve

LAWS = [(0.7, 0.6), (0.4, 1.8), (0.6, -0.8)]
RADII = [0.005, 0.05, 0.1, 0.3, 0.9, 1.0, 2.0, 1e3, 1e6]


def separations(rprs, rng, count=240):
    """Random separations over the whole transit, and the places where the flux is singular or
    the formulas change: the contacts (just inside and outside), d = rprs, d = 0."""
    lo = max(0.0, rprs - 1.0)
    contacts = [abs(1.0 - rprs), 1.0 + rprs]
    steps = (-1e-3, -1e-7, -1e-11, 1e-11, 1e-7, 1e-3)
    special = [rprs, 0.0] + [c + s for c in contacts for s in steps]
    d = np.concatenate([rng.uniform(lo, 1.0 + rprs, count), special])
    return d[(d >= lo) & (d >= 0.0)]


def reference(d, r, c1, c2):
    # Where the occulter covers the whole star the flux is 0 by geometry; the quadrature's own
    # error there (up to 2e-10 at d = 0, rprs = 1) would otherwise be counted as the model's.
    return np.where(r >= 1.0 + d, 0.0, exact_flux(d, r, c1, c2))


@pytest.fixture(scope="module")
def references():
    rng = np.random.default_rng(99)
    return {(r, c1, c2): (d, reference(d, r, c1, c2))
            for r in RADII for c1, c2 in LAWS for d in [separations(r, rng)]}


@pytest.mark.parametrize("max_err", [1e-4, 1e-6, 1e-8, 1e-10, 1e-12])
@pytest.mark.parametrize("method", [_core.KERNEL, _core.INTERPOLANT])
def test_both_methods_hold_max_err_against_the_exact_flux(references, max_err, method):
    worst = {}
    for (r, c1, c2), (d, exact) in references.items():
        if max_err < 1e-11 and r > 1e3:
            continue  # there a separation's ulp (1e-10 at 1e6) is above the tolerance
        got = _core.light_curve(d, r, c1, c2, max_err, 2, method)
        worst[r, c1, c2] = np.max(np.abs(got - exact)) / max_err
    bad = {k: v for k, v in worst.items() if not v <= 1.0}
    assert not bad, f"error / max_err above 1: {bad}"


def test_exact_values_where_nothing_or_everything_is_covered():
    d = np.array([1.1, 5.0, math.inf, 0.0, 0.5, math.nan])
    for method in (_core.KERNEL, _core.INTERPOLANT):
        got = _core.light_curve(d, 0.1, 0.7, 0.6, 1e-6, 1, method)
        assert np.all(got[:3] == 1.0) and math.isnan(got[5])
        big = _core.light_curve(np.array([0.0, 0.4, 1.0]), 1.5, 0.7, 0.6, 1e-6, 1, method)
        assert big[0] == 0.0 and big[1] == 0.0 and 0.0 < big[2] < 1.0
    assert np.all(_core.light_curve(d[:5], 0.0, 0.7, 0.6, 1e-6, 1, 0) == 1.0)


def test_public_call_holds_max_err_with_few_and_many_points(rng):
    for count in (5, 50_000):
        d = rng.uniform(0.0, 1.12, count)
        got = light_curve(d, 0.1, 0.7, 0.6, max_err=1e-7)
        sample = rng.choice(count, size=min(count, 400), replace=False)
        assert np.max(np.abs(got[sample] - exact_flux(d[sample], 0.1, 0.7, 0.6))) <= 1e-7


def test_interpolant_builds_in_a_few_hundred_kernel_calls():
    panels, calls = _core.interpolant(0.1, 0.7, 0.6, 1e-6)
    assert 0 < panels <= 40 and calls <= 400
    assert _core.interpolant(0.0, 0.7, 0.6, 1e-6) == (0, 0)  # nothing to cover


def _uniform(rng, count):
    return rng.uniform(0.0, 1.15, count)


def _around_the_contacts(rng, count):
    # runs of neighbours that straddle a panel's edge, within a few ulps of it and further
    contacts = np.repeat([0.87, 1.13], count // 2)
    return contacts + rng.choice([1e-15, 1e-9, 1e-4], count) * rng.uniform(-1, 1, count)


@pytest.mark.parametrize("count", [40, 100_000])
@pytest.mark.parametrize("separations", [_uniform, _around_the_contacts])
def test_bit_identical_for_any_thread_count_and_order(rng, count, separations):
    d = np.sort(separations(rng, count))  # sorted, neighbours share panels; shuffled, not
    want = light_curve(d, 0.13, 0.62, 0.55, nthreads=1)
    order = rng.permutation(count)
    for nthreads in (2, 7, 16):
        assert_same_bits(light_curve(d, 0.13, 0.62, 0.55, nthreads=nthreads), want)
        assert_same_bits(light_curve(d[order], 0.13, 0.62, 0.55, nthreads=nthreads), want[order])


@pytest.mark.parametrize("count", [40, 20_000])
def test_smooth_when_a_parameter_moves_by_one_ulp(rng, count):
    d = np.sort(rng.uniform(0.0, 1.2, count))
    for _ in range(20):
        r, c1, c2 = rng.uniform(0.02, 0.3), rng.uniform(0.2, 0.8), rng.uniform(0.1, 1.5)
        base = light_curve(d, r, c1, c2)
        for moved in ((np.nextafter(r, 1), c1, c2), (r, np.nextafter(c1, 1), c2),
                      (r, c1, np.nextafter(c2, 2))):
            assert np.max(np.abs(light_curve(d, *moved) - base)) <= 1e-13


def test_max_err_below_what_doubles_promise_is_refused():
    with pytest.raises(ValueError, match="max_err"):
        light_curve([0.5], 0.1, 0.7, 0.6, max_err=1e-13)


def test_the_interpreter_lock_is_released_during_a_call():
    d = np.random.default_rng(1).uniform(0.0, 1.1, 300_000)
    ticks = [0]
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1

    other = threading.Thread(target=count)
    other.start()
    start = time.perf_counter()
    _core.light_curve(d, 0.1, 0.7, 0.6, 1e-8, 1, _core.KERNEL)  # about a second of work
    elapsed = time.perf_counter() - start
    done.set()
    other.join()
    # Holding the lock, the other thread would get only the switch interval's crumbs.
    assert ticks[0] > 2000 * elapsed


@pytest.mark.parametrize("work, call, wait", [
    # many seconds of work by the kernel
    ("np.random.default_rng(1).uniform(0.0, 1.1, 3_000_000)",
     "_core.light_curve(work, 0.1, 0.7, 0.6, 1e-10, 4, _core.KERNEL)", 0.5),
    # a transit's separations on an eccentric orbit, computed while the interpolant is built:
    # stopped in that round
    ("np.linspace(-0.1, 0.1, 6_000_000)",
     "_core.transit(work, 0.0, 3.0, 0.1, 8.0, 1.536, 0.7, 0.6, 0.3, 1.0, 0.0, 1, 1e-6, 2, "
     "_core.AUTOMATIC)", 0.1),
])
def test_ctrl_c_stops_a_long_call_quickly_and_returns_nothing(work, call, wait):
    out = run_python(textwrap.dedent(f"""
        import os, signal, threading, time
        import numpy as np
        from power2ld import _core
        work = {work}
        sent = []
        def interrupt():
            time.sleep({wait})
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        result = None
        try:
            result = {call}
        except KeyboardInterrupt:
            print(f"interrupted after {{time.perf_counter() - sent[0]:.3f}} s", result)
    """), timeout=120)
    assert out.startswith("interrupted after") and out.split()[-1] == "None"
    assert float(out.split()[2]) < 0.2


def test_result_that_cannot_be_allocated_raises_memory_error():
    out = run_python(textwrap.dedent("""
        import resource
        import numpy as np
        from power2ld import _core
        d = np.full(50_000_000, 2.0)  # 400 MB that touch nothing
        _core.light_curve(d[:10], 0.1, 0.7, 0.6, 1e-6, 1, 0)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 200_000_000, resource.RLIM_INFINITY))
        for call in (lambda: _core.light_curve(d, 0.1, 0.7, 0.6, 1e-6, 1, 0),
                     lambda: _core.light_curve_grad(d, 0.1, 0.7, 0.6, 1e-6, 1, 0)):
            try:
                call()
            except MemoryError:
                print("MemoryError")
    """), timeout=120)
    assert out.split() == ["MemoryError", "MemoryError"]


PEAK_MEMORY = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "peak_memory.py"
MEMORY_CALLS = runpy.run_path(str(PEAK_MEMORY))["CALLS"]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory counts in the resident size")
@pytest.mark.parametrize("call", MEMORY_CALLS.values(), ids=MEMORY_CALLS.keys())
def test_a_call_needs_at_most_8_bytes_a_point_beyond_its_input_and_output(call):
    # Two million points in a fresh process (the peak resident size is the process's).
    out = run_python(f"import runpy, sys; sys.argv[1:] = [{call!r}]; "
                     f"runpy.run_path({str(PEAK_MEMORY)!r}, run_name='__main__')")
    assert float(out) <= 8.0


def test_no_reference_or_memory_leaks_over_many_calls():
    import tracemalloc

    d = np.linspace(0.0, 1.2, 1000)
    before = sys.getrefcount(d)
    for _ in range(200):
        _core.light_curve(d, 0.1, 0.7, 0.6, 1e-6, 2, 0)
        _core.transit(d, 0.0, 3.0, 0.1, 8.0, 1.5, 0.7, 0.6, 0.1, 1.0, 0.01, 3, 1e-6, 2, 0)
        with pytest.raises(ValueError):
            _core.light_curve(d.reshape(10, 100), 0.1, 0.7, 0.6, 1e-6, 2, 0)
    assert sys.getrefcount(d) == before
    tracemalloc.start()
    for _ in range(100):
        _core.light_curve(d, 0.1, 0.7, 0.6, 1e-6, 2, 0)
    first = tracemalloc.get_traced_memory()[0]
    for _ in range(1000):
        _core.light_curve(d, 0.1, 0.7, 0.6, 1e-6, 2, 0)
    grown = tracemalloc.get_traced_memory()[0] - first
    tracemalloc.stop()
    assert grown < 10_000


@pytest.mark.skipif("POWER2LD_BITS_DIGEST" not in os.environ,
                    reason="needs the digest of another build")
def test_the_same_bits_as_another_build():
    # .ci/run hands the digest of the build with the AVX2 copies of the hot loops to the suite
    # under the sanitizer, whose build has the baseline alone: the two must agree bit for bit.
    from bits_digest import digest
    assert digest() == os.environ["POWER2LD_BITS_DIGEST"]
