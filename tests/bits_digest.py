"""Prints a digest of the default path's results bit for bit: light curves with and without
partials (sorted and shuffled separations, several occulters, laws and tolerances) and
transits (circular, eccentric, smeared, with partials). Builds that must give the same numbers
(the AVX2 copies of the hot loops and the baseline alone, say) print the same digest.

Usage: python tests/bits_digest.py
"""

import hashlib
import math

import numpy as np

import power2ld


def digest():
    h = hashlib.sha256()
    rng = np.random.default_rng(7)

    def add(*arrays):
        for a in arrays:
            h.update(np.ascontiguousarray(a, dtype=np.float64).tobytes())

    for rprs in (0.01, 0.1, 0.9, 1.5, 5.0):
        for c1, c2 in ((0.7, 0.6), (0.3, 2.5), (0.5, -0.8)):
            for max_err in (1e-4, 1e-6, 1e-9):
                d = np.linspace(max(0.0, rprs - 1.2), rprs + 1.2, 3001)
                for x in (d, rng.permutation(d)):
                    add(power2ld.light_curve(x, rprs, c1, c2, max_err=max_err))
                    flux, partials = power2ld.light_curve(x, rprs, c1, c2, max_err=max_err,
                                                          grad=True)
                    add(flux, *(partials[k] for k in sorted(partials)))
    t = np.linspace(-0.2, 0.2, 20_001)
    t[::97] = np.nan
    for rprs, b in ((0.1, 0.3), (0.3, 0.5), (0.1, 1.02)):
        # the libm's acos: NumPy's own loops round differently from one release to another
        inc = math.degrees(math.acos(b / 8.0))
        args = (t, 0.0, 3.0, rprs, 8.0, inc, 0.7, 0.6)
        add(power2ld.transit(*args),
            power2ld.transit(*args, ecc=0.2, w=30.0),
            power2ld.transit(*args, exp_time=0.02, supersample=5))
        flux, partials = power2ld.transit(*args, grad=True)
        add(flux, *(partials[k] for k in sorted(partials)))
    return h.hexdigest()


if __name__ == "__main__":
    print(digest())
