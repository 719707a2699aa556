"""Behaviour inside a real user's process: someone else's OpenMP before a fork, thread limits,
nthreads values, units and masks, huge occulters."""

import math
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import run_python
from power2ld import _core, _threads, choose_fac, exact_flux, light_curve, separation, transit

FOREIGN_OPENMP = r"""
extern "C" double spin(int n) {
    double total = 0.0;
#pragma omp parallel for num_threads(4) reduction(+ : total)
    for (int i = 0; i < n; ++i) total += i * 0.5;
    return total;
}
"""


@pytest.fixture(scope="module")
def foreign_openmp(tmp_path_factory):
    """A user's own OpenMP library, built with GCC's OpenMP like this package."""
    if shutil.which("c++") is None:  # as where a binary wheel is installed
        pytest.skip("no C++ compiler to build a user's library with")
    folder = tmp_path_factory.mktemp("foreign")
    source = folder / "spin.cpp"
    source.write_text(FOREIGN_OPENMP)
    library = folder / "libspin.so"
    subprocess.run(["c++", "-O2", "-fopenmp", "-shared", "-fPIC", str(source), "-o", str(library)],
                   check=True)
    return library


@pytest.mark.parametrize("call", [
    "light_curve(d, 0.1, 0.7, 0.6, nthreads=8)",
    "light_curve(d, 0.1, 0.7, 0.6, fac=0.01, nthreads=8)",
    "transit(np.linspace(-0.1, 0.1, 30_000), 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, nthreads=8)",
])
def test_child_forked_after_foreign_openmp_never_hangs(foreign_openmp, call):
    out = run_python(textwrap.dedent(f"""
        import ctypes, os
        import numpy as np
        from power2ld import _core, light_curve, transit
        ctypes.CDLL({str(foreign_openmp)!r}).spin(1000)   # a team of 4 on the same runtime
        d = np.linspace(0.0, 1.2, 30_000)
        want = ({call}).tobytes()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if ({call}).tobytes() == want and not _core.teams_allowed() else 1)
        _, status = os.waitpid(pid, 0)
        print(status)
    """), timeout=60)
    assert out.strip() == "0"


THREADS_AFTER_A_LARGE_CALL = """
    import os
    import numpy as np
    from power2ld import _core, light_curve
    light_curve(np.linspace(0.0, 1.2, 200_000), 0.1, 0.7, 0.6{kwargs})
    print(len(os.listdir("/proc/self/task")), _core.max_threads())
"""


@pytest.mark.parametrize("env, kwargs, threads", [
    ({"OMP_NUM_THREADS": "1"}, "", 1),
    ({"OMP_NUM_THREADS": "3"}, "", 3),
    ({"OMP_NUM_THREADS": "1"}, ", nthreads=4", 4),  # an explicit count is used as given
    ({"OMP_NUM_THREADS": "1"}, ", fac=0.01", 1),
])
def test_omp_num_threads_is_honoured(env, kwargs, threads):
    out = run_python(textwrap.dedent(THREADS_AFTER_A_LARGE_CALL.format(kwargs=kwargs)),
                     env={**env, "OPENBLAS_NUM_THREADS": "1"})
    tasks, setting = map(int, out.split())
    assert tasks == threads and setting == int(env["OMP_NUM_THREADS"])


@pytest.mark.parametrize("value, threads", [
    ("2", 2), (" 3 ", 3), ("2,1", 2), ("0", None), ("-2", None), ("abc", None), ("3x", None),
    ("", None),
])
def test_omp_num_threads_is_read_as_the_runtime_reads_it(value, threads):
    # in a build without OpenMP the package reads it itself, as GCC's runtime does: a value that
    # is not a positive integer is ignored (None: the usable CPUs); runtimes differ on those
    if threads is None and _core.openmp:
        pytest.skip("what an invalid value does is the OpenMP runtime's own choice")
    out = run_python(textwrap.dedent("""
        from power2ld import _core
        print(_core.max_threads(), _core.usable_cpus())
    """), env={"OMP_NUM_THREADS": value})
    setting, cpus = map(int, out.split())
    assert setting == (cpus if threads is None else threads)


@pytest.mark.skipif(not _core.openmp, reason="threadpoolctl limits the OpenMP runtime, which this "
                    "build does not have")
def test_threadpoolctl_limit_is_honoured_and_kept():
    out = run_python(textwrap.dedent("""
        import os
        import numpy as np
        from threadpoolctl import threadpool_limits
        from power2ld import _core, choose_fac, light_curve
        d = np.linspace(0.0, 1.2, 200_000)
        with threadpool_limits(limits=1, user_api="openmp"):
            light_curve(d, 0.1, 0.7, 0.6)
            light_curve(d, 0.1, 0.7, 0.6, fac=0.01)
            choose_fac(0.11, 0.7, 0.6)
            print(len(os.listdir("/proc/self/task")), _core.max_threads())
    """), env={"OPENBLAS_NUM_THREADS": "1"})
    assert out.split() == ["1", "1"]


def test_cpu_affinity_bounds_the_default():
    out = run_python(textwrap.dedent("""
        import os
        os.sched_setaffinity(0, {0, 1})
        import numpy as np
        from power2ld import _core, light_curve
        light_curve(np.linspace(0.0, 1.2, 200_000), 0.1, 0.7, 0.6)
        print(_core.allowed_threads(), len(os.listdir("/proc/self/task")))
    """), env={"OPENBLAS_NUM_THREADS": "1"})
    assert out.split() == ["2", "2"]


def test_choose_fac_uses_the_threads_it_is_given():
    out = run_python(textwrap.dedent("""
        import os
        from power2ld import choose_fac
        choose_fac(0.137, 0.7, 0.6, 1e-6, nthreads=1)
        print(len(os.listdir("/proc/self/task")))
    """), env={"OPENBLAS_NUM_THREADS": "1"})
    assert out.strip() == "1"


@pytest.mark.parametrize("nthreads, error", [
    (4.0, TypeError), ("4", TypeError), (True, TypeError), (None, None), (0, ValueError),
    (-2, ValueError), (1, None), (-1, None), (2**31, None), (10**30, None), (np.int64(3), None),
])
def test_nthreads_values(nthreads, error):
    d = np.linspace(0.0, 1.2, 50)
    if error is not None:
        with pytest.raises(error, match="nthreads"):
            light_curve(d, 0.1, 0.7, 0.6, nthreads=nthreads)
        return
    want = light_curve(d, 0.1, 0.7, 0.6, nthreads=1)
    np.testing.assert_array_equal(light_curve(d, 0.1, 0.7, 0.6, nthreads=nthreads), want)


def test_nthreads_caps():
    cpus = _threads.usable_cpus()
    assert _threads.resolve(-1) == cpus
    assert _threads.resolve(2**31) == min(_threads.OVERSUBSCRIPTION * cpus, _threads.MAX_THREADS)
    assert _threads.resolve(1) == 1


def test_many_threads_asked_under_a_process_limit_do_not_end_the_interpreter():
    # With at most 200 processes for the user, 400 threads cannot all be made; the cap keeps
    # the request within 4 per usable CPU.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        resource.setrlimit(resource.RLIMIT_NPROC, (200, 200))
        from power2ld import light_curve
        light_curve(np.linspace(0.0, 1.2, 200_000), 0.1, 0.7, 0.6, nthreads=400)
        print("alive")
    """)
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(env, OPENBLAS_NUM_THREADS="1"))
    if _threads.usable_cpus() * _threads.OVERSUBSCRIPTION > 150:
        pytest.skip("this machine's cap is above the process limit the test sets")
    assert done.stdout.strip() == "alive", done.stderr


def test_a_child_forked_after_threaded_calls_computes_and_exits_normally():
    # the child has the parent's worker handles but not its threads; a normal exit runs the
    # interpreter's and the C++ runtime's teardown
    out = run_python(textwrap.dedent("""
        import os, sys
        import numpy as np
        from power2ld import light_curve
        d = np.linspace(0.0, 1.2, 200_000)
        want = light_curve(d, 0.1, 0.7, 0.6, nthreads=4)
        pid = os.fork()
        if pid == 0:
            ok = np.array_equal(light_curve(d, 0.1, 0.7, 0.6, nthreads=4), want)
            sys.exit(0 if ok else 3)
        print(os.waitpid(pid, 0)[1])
    """))
    assert out.strip() == "0"


def test_calls_from_several_python_threads_at_once_give_their_own_numbers():
    # the default path releases the lock: the calls overlap, one at a time with the worker
    # threads, the others each on its own thread
    from concurrent.futures import ThreadPoolExecutor
    t = np.linspace(-0.07, 0.07, 50_000)
    systems = [(0.0, 3.0, 0.08 + 0.01 * i, 8.0, 87.0, 0.7, 0.6) for i in range(6)]
    want = [transit(t, *system, nthreads=1) for system in systems]
    with ThreadPoolExecutor(6) as pool:
        got = list(pool.map(lambda system: transit(t, *system, nthreads=8), systems * 4))
    for i, flux in enumerate(got):
        np.testing.assert_array_equal(flux, want[i % len(systems)])


# --- units and masks -----------------------------------------------------------------------

u = pytest.importorskip("astropy.units")


def test_dimensionless_quantities_are_plain_numbers_with_their_scale():
    d = np.array([0.2, 0.5, 1.05])
    want = light_curve(d, 0.1, 0.7, 0.6)
    np.testing.assert_array_equal(light_curve(d * u.dimensionless_unscaled, 0.1, 0.7, 0.6), want)
    scaled = (d * 695700.0) * u.km / u.R_sun  # a ratio with a scale of its own
    np.testing.assert_allclose(light_curve(scaled, 0.1, 0.7, 0.6), want, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(light_curve(d, 10 * u.percent, 70 * u.percent, 0.6), want)
    got = transit(np.array([0.0, 0.01]) * u.one, 0.0, 3.0, 0.1, 8.0 * u.one, 87.0, 0.7, 0.6)
    np.testing.assert_array_equal(got, transit(np.array([0.0, 0.01]), 0.0, 3.0, 0.1, 8.0, 87.0,
                                               0.7, 0.6))


@pytest.mark.parametrize("call, name", [
    (lambda: light_curve(np.array([0.2]) * u.m, 0.1, 0.7, 0.6), "d"),
    (lambda: light_curve([0.2], 0.1 * u.m, 0.7, 0.6), "rprs"),
    (lambda: light_curve([0.2], 0.1, 0.7 * u.s, 0.6), "c1"),
    (lambda: transit(np.array([0.0]) * u.day, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6), "t"),
    (lambda: transit([0.0], 0.0, 3.0 * u.day, 0.1, 8.0, 87.0, 0.7, 0.6), "per"),
    (lambda: separation([0.0], 0.0, 3.0, 8.0, 87.0 * u.deg), "inc"),
])
def test_other_units_are_refused_by_name(call, name):
    with pytest.raises(TypeError, match=f"^{name} must be"):
        call()


@pytest.mark.parametrize("name", ["rprs", "c1", "c2", "max_err", "fac"])
@pytest.mark.parametrize("value", ["0.1", True, b"1"])
def test_strings_and_bools_are_refused_for_parameters(name, value):
    args = dict(rprs=0.1, c1=0.7, c2=0.6, max_err=1e-6, fac=None)
    args[name] = value
    with pytest.raises(TypeError, match=name):
        light_curve([0.5], args.pop("rprs"), args.pop("c1"), args.pop("c2"), **args)


def test_masked_separations_give_a_masked_result_with_their_mask():
    d = np.ma.masked_array([0.2, -999.0, 0.5, 2.0, math.nan], mask=[0, 1, 0, 0, 1])
    for kwargs in ({}, {"fac": 0.01}):
        got = light_curve(d, 0.1, 0.7, 0.6, **kwargs)
        assert isinstance(got, np.ma.MaskedArray)
        np.testing.assert_array_equal(np.ma.getmaskarray(got), [0, 1, 0, 0, 1])
        want = light_curve(np.array([0.2, 0.5, 2.0]), 0.1, 0.7, 0.6, **kwargs)
        np.testing.assert_array_equal(got.compressed(), want)
    t = np.ma.masked_array(np.zeros((2, 2)), mask=[[0, 1], [0, 0]])
    got = transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)
    assert got.shape == (2, 2) and got.mask.tolist() == [[False, True], [False, False]]


# --- huge occulters ------------------------------------------------------------------------

@pytest.mark.parametrize("rprs", [8.5, 1e2, 1e4, 1e6])
def test_ring_engine_with_huge_occulters_is_accurate(rprs):
    d = np.linspace(rprs - 1.0 + 1e-3, rprs + 1.0 - 1e-3, 101)
    got = light_curve(d, rprs, 0.7, 0.6, fac=1e-3)
    assert np.all((got >= -1e-5) & (got <= 1.0 + 1e-5))
    np.testing.assert_allclose(got, exact_flux(d, rprs, 0.7, 0.6), rtol=0, atol=2e-6)
    assert light_curve(1e6, 1e6, 0.7, 0.6, fac=1e-3) == pytest.approx(0.5, abs=1e-5)


def test_choose_fac_at_huge_occulters_gives_a_fac_not_a_nan_message():
    fac = choose_fac(1e5, 0.7, 0.6, 1e-5)
    assert 1e-4 < fac <= 1.0
