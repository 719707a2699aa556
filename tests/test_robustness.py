"""Worker pools, thread counts, long arrays, failed allocations and leaks."""

import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import _power2_ld
import plain_model
from conftest import assert_same_bits, calc, calc_pieces, intensity_args, run_python
from power2ld import _core

POOL_AFTER_THREADS = """
import multiprocessing as mp, os, numpy as np, _power2_ld
ds = np.linspace(0.0, 1.2, 3000)
want = _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 0.01, 4)   # starts a team in the parent

def work(nthreads):
    got = _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 0.01, nthreads)
    return got.tobytes() == want.tobytes(), len(os.listdir("/proc/self/task"))

with mp.get_context("fork").Pool(2) as pool:
    print(pool.map_async(work, [1, 2, 4, 8], chunksize=1).get(timeout=60))
"""


def test_pool_forked_after_a_threaded_call_computes_without_hanging():
    results = eval(run_python(POOL_AFTER_THREADS, timeout=120))
    assert [same for same, _ in results] == [True] * 4
    assert all(tasks == 1 for _, tasks in results)  # no team was started in the workers


def test_grandchild_of_a_threaded_process_also_computes():
    out = run_python(textwrap.dedent("""
        import os, numpy as np, _power2_ld
        ds = np.linspace(0.0, 1.2, 500)
        want = _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 0.01, 3).tobytes()
        def same():
            return _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 0.01, 3).tobytes() == want
        pid = os.fork()
        if pid == 0:
            inner = os.fork()
            if inner == 0:
                os._exit(0 if same() else 1)
            _, status = os.waitpid(inner, 0)
            os._exit(0 if same() and status == 0 else 1)
        _, status = os.waitpid(pid, 0)
        print(status)
    """), timeout=60)
    assert out.strip() == "0"


def test_child_forked_before_any_threaded_call_keeps_its_threads():
    # OPENBLAS_NUM_THREADS=1: NumPy's BLAS then starts no threads of its own, so the parent has
    # a single thread when it forks (a parent with other threads gives one-thread children).
    out = run_python(textwrap.dedent("""
        import os, numpy as np, _power2_ld
        ds = np.linspace(0.0, 1.2, 500)
        want = _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 0.01, 1).tobytes()  # one thread only
        pid = os.fork()
        if pid == 0:
            got = _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 0.01, 4).tobytes()
            tasks = len(os.listdir("/proc/self/task"))
            os._exit(0 if got == want and tasks >= 4 else 1)
        _, status = os.waitpid(pid, 0)
        print(status)
    """), timeout=60, env={"OPENBLAS_NUM_THREADS": "1"})
    assert out.strip() == "0"


def test_thread_counts_beyond_the_ceiling_are_capped_and_change_nothing():
    # the setting is the OpenMP runtime's, which both modules share; a build without OpenMP
    # has none to set
    out = run_python(textwrap.dedent("""
        import numpy as np, _power2_ld
        from power2ld import _core
        ds = np.linspace(0.0, 1.2, 2000)
        want = _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 0.01, 1).tobytes()
        print(_core.max_threads())
        for n in (3, 100_000, 2**31 - 1, 0, -7):
            same = _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 0.01, n).tobytes() == want
            print(n, same, _core.max_threads())
    """), timeout=120)
    before, *lines = out.split("\n")[:6]
    settings = ["3", "1024", "1024", "1", "1"] if _core.openmp else [before] * 5
    assert lines == [f"{n} True {setting}" for n, setting in
                     zip([3, 100_000, 2**31 - 1, 0, -7], settings)]


@pytest.mark.parametrize("n, piece", [(10, 3), (10, 1), (10, 10), (10, 11), (7, 2)])
def test_long_arrays_are_computed_in_pieces(n, piece):
    d = np.linspace(0.05, 1.15, n)[::-1].copy()
    want = np.full(n, np.nan)
    args = intensity_args(0.7, 0.6)
    calc(want, d, n, 0.2, 0.01, 2, args)
    got = np.full(n + 2, -5.0)
    calc_pieces(got, d, n, piece, 0.2, 0.01, 2, args)
    assert_same_bits(got[:n], want)
    assert_same_bits(got[n:], [-5.0, -5.0])  # nothing beyond the n points


@pytest.mark.parametrize("piece", [0, -4, 2**40])
def test_piece_sizes_out_of_range_mean_one_piece(piece):
    d = np.linspace(0.0, 1.2, 9)
    want = [plain_model.flux(x, 0.2, 0.7, 0.6, 0.01) for x in d]
    got = np.zeros(9)
    calc_pieces(got, d, 9, piece, 0.2, 0.01, 2, intensity_args(0.7, 0.6))
    assert_same_bits(got, want)


def test_oversized_views_raise_memory_error():
    for value in (np.float64(0.5), np.int32(1)):
        view = np.broadcast_to(value, (2**35,))
        with pytest.raises(MemoryError):
            _power2_ld._power2_ld(view, 0.1, 0.7, 0.6, 0.01, 1)


def test_no_leaks_on_success_or_failure():
    ds = np.linspace(0.0, 1.2, 10_000)
    ds32 = ds.astype(np.float32)
    flat2d = ds.reshape(100, 100)
    cplx = ds.astype(complex)
    objects = [ds, ds32, flat2d, cplx]
    counts = [sys.getrefcount(o) for o in objects]

    def round_of_calls():
        out = _power2_ld._power2_ld(ds, 0.1, 0.7, 0.6, 1.0, 2)
        assert sys.getrefcount(out) == 2  # held only by `out` and the call's argument
        _power2_ld._power2_ld(ds32, 0.1, 0.7, 0.6, 1.0, 2)
        _power2_ld._power2_ld(list(ds[:50]), 0.1, 0.7, 0.6, 1.0, 2)
        for bad in ((flat2d, 0.1, 0.7, 0.6, 1.0, 2), (cplx, 0.1, 0.7, 0.6, 1.0, 2),
                    (ds, 0.1, 0.7, 0.6, 0.0, 2), (ds, "x", 0.7, 0.6, 1.0, 2)):
            with pytest.raises((TypeError, ValueError)):
                _power2_ld._power2_ld(*bad)

    # tracemalloc sees every Python object and every NumPy data buffer.
    tracemalloc.start()
    try:
        for _ in range(200):
            round_of_calls()
        before, _ = tracemalloc.get_traced_memory()
        for _ in range(3000):  # a leaked result or copy would be 40 to 80 kB a call
            round_of_calls()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in objects] == counts
    assert after - before < 2**20
