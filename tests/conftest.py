import ctypes

import numpy as np
import pytest

import _power2_ld

_lib = ctypes.CDLL(_power2_ld.__file__)
_p = ctypes.POINTER(ctypes.c_double)
_lib.calc_limb_darkening.argtypes = [_p, _p, ctypes.c_int, ctypes.c_double, ctypes.c_double,
                                     ctypes.c_int, _p]
_lib.calc_limb_darkening.restype = None
_lib.calc_limb_darkening_pieces.argtypes = [_p, _p, ctypes.c_int64, ctypes.c_int64,
                                            ctypes.c_double, ctypes.c_double, ctypes.c_int, _p]
_lib.calc_limb_darkening_pieces.restype = None


def _ptr(a):
    return a.ctypes.data_as(_p)


def intensity_args(c1, c2):
    from plain_model import norm

    return np.array([c1, c2, norm(c1, c2)])


def calc(f, d, n, rprs, fac, nthreads, args):
    """calc_limb_darkening on NumPy buffers, through ctypes."""
    _lib.calc_limb_darkening(_ptr(f), _ptr(d), n, rprs, fac, nthreads, _ptr(args))


def calc_pieces(f, d, n, piece, rprs, fac, nthreads, args):
    _lib.calc_limb_darkening_pieces(_ptr(f), _ptr(d), n, piece, rprs, fac, nthreads, _ptr(args))


def assert_same_bits(got, want):
    """Equal bit for bit, except that any NaN matches any NaN."""
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    assert got.shape == want.shape
    same = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
    if not same.all():
        bad = np.flatnonzero(~same)[:5]
        pytest.fail(f"{(~same).sum()} of {same.size} differ, e.g. at {bad.tolist()}: "
                    f"got {got.ravel()[bad].tolist()}, want {want.ravel()[bad].tolist()}")


@pytest.fixture
def rng():
    return np.random.default_rng(20261218)


def run_python(code, timeout=120, env=None):
    """Runs code in a fresh interpreter (with the tests directory importable, and `env` added to
    the environment); returns stdout."""
    import os
    import subprocess
    import sys

    # Thread settings come only from `env`: other tests' libraries (dask.distributed, for one)
    # leave OMP_NUM_THREADS and the like in this process's environment.
    thread_counts = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
    inherited = {k: v for k, v in os.environ.items() if k not in thread_counts}
    env = dict(inherited, PYTHONPATH=os.path.dirname(__file__), **(env or {}))
    # A child inherits an ignored SIGINT (nohup, a script's background job) and Python then
    # installs no KeyboardInterrupt handler: give it the handler it has when started normally.
    code = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n" + code
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout
