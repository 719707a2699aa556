"""Memory a call needs beyond its input and output, in bytes a point: the growth of this
process's peak resident size over one call of 2 000 000 points, less every array the call
returns (partials included). The peak is the process's, so each call wants a fresh process.

Usage: python benchmarks/peak_memory.py "transit(t, 0.0, 3.0, 0.1, 8.0, 88.0, 0.7, 0.6)"
   (t: times across a transit, d: separations from 0 to 1.2; light_curve and transit known)
"""

import resource
import sys

import numpy as np

from power2ld import _core, _threads, light_curve, transit  # noqa: F401 (for the call)

POINTS = 2_000_000

# The default path's calls, by name: the memory test and the benchmark measure these.
CALLS = {
    "light_curve": "light_curve(d, 0.1, 0.7, 0.6)",
    "light_curve_grad": "light_curve(d, 0.1, 0.7, 0.6, grad=True)",
    "transit": "transit(t, 0.0, 3.0, 0.1, 8.0, 88.0, 0.7, 0.6)",
    "transit_eccentric": "transit(t, 0.0, 3.0, 0.1, 8.0, 88.0, 0.7, 0.6, 0.3, 40.0)",
    "transit_smeared": "transit(t, 0.0, 3.0, 0.1, 8.0, 88.0, 0.7, 0.6, exp_time=0.001, "
                       "supersample=5)",
    "transit_grad": "transit(t, 0.0, 3.0, 0.1, 8.0, 88.0, 0.7, 0.6, grad=True)",
}


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def extra_bytes_a_point(call):
    t, d = np.linspace(-0.06, 0.06, POINTS), np.linspace(0.0, 1.2, POINTS)
    compute = eval(f"lambda t, d: {call}")
    compute(t[::2000].copy(), d[::2000].copy())
    # every worker started (its stack and heap touched) before the measurement
    _core.light_curve(d[:20_000].copy(), 0.1, 0.7, 0.6, 1e-6, _threads.count(None), _core.KERNEL)
    before = peak_bytes()
    out = compute(t, d)
    grown = peak_bytes() - before
    arrays = [out] if isinstance(out, np.ndarray) else [out[0], *out[1].values()]
    return (grown - sum(a.nbytes for a in arrays)) / POINTS


if __name__ == "__main__":
    print(extra_bytes_a_point(sys.argv[1]))
