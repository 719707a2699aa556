"""Cost of the circular orbit's pass over the times, seen in the transit's flux.

25. A hot Jupiter (per = 3 d, a = 8, inc = 87°, rprs = 0.1) at 100 000 times, one thread,
    rprs jittered every call so that nothing is reused: over a whole orbit (about 4 % of the
    times in transit, almost every time surely clear of the star) and over the transit alone
    (about two thirds in transit), the flux and the flux with partials (grad=True); each figure
    the best of its rounds, in ns a time.

    With --against DIR (a directory holding another build of the package, as
    `pip install --no-deps --target DIR .` makes it), the same figures for that build too,
    the two builds' rounds alternating in one run (each in a process of its own), and each
    figure's ratio to the other build's.

Usage: python benchmarks/orbit_pass.py [--rounds N] [--against DIR]   (also run by
benchmarks/run.py)
"""

import json
import math
import statistics

import numpy as np
from against import rounds_of, run, seconds

import power2ld

ORBIT = dict(t0=0.0, per=3.0, a=8.0, inc=87.0, c1=0.7, c2=0.6)
RPRS = 0.1
COUNT = 100_000
SERIES = {"whole orbit": (-1.5, 1.5), "over the transit": (-0.1, 0.1)}  # days


def figures(rounds):
    """{(series, grad): seconds a call}, best of `rounds`, the calls alternating."""
    jitter = iter(np.random.default_rng(25).uniform(0.0, 1e-9, 100_000))
    out = {}
    for _ in range(rounds):
        for series, (lo, hi) in SERIES.items():
            t = np.linspace(lo, hi, COUNT)
            for grad in (False, True):
                def call(grad=grad, t=t):
                    power2ld.transit(t, rprs=RPRS + next(jitter), **ORBIT, nthreads=1,
                                     grad=grad)
                call()
                taken = min(seconds(call) for _ in range(3))
                key = series, grad
                out[key] = min(out.get(key, math.inf), taken)
    return out


def one_round():
    """A round for --against, printed as JSON: [[series, grad, seconds], ...]."""
    print(json.dumps([[*key, s] for key, s in figures(1).items()]))


def alternating(rounds, against):
    """figures() of this build and of the one in `against`, their rounds alternating, each
    figure the best of its rounds: (this build's, the other's, each figure's ratios round by
    round)."""
    best = {"this": {}, "other": {}}
    ratios = {}
    for round_ in rounds_of(__file__, rounds, against):
        got = {}
        for which in ("this", "other"):
            for series, grad, s in round_[which]:
                key = series, grad
                got[which, key] = s
                best[which][key] = min(best[which].get(key, math.inf), s)
        for key in best["this"]:
            ratios.setdefault(key, []).append(got["this", key] / got["other", key])
    return best["this"], best["other"], ratios


def in_transit(series):
    lo, hi = SERIES[series]
    t = np.linspace(lo, hi, COUNT)
    flux = power2ld.transit(t, rprs=RPRS, **ORBIT)
    return np.mean(flux < 1.0)


def row(f, series):
    return " | ".join(f"{'grad=True' if grad else 'flux'}: {f[series, grad] * 1e3:6.3f} ms "
                      f"{f[series, grad] / COUNT * 1e9:5.2f} ns/time" for grad in (False, True))


def main(rounds=7, against=None):
    print(f"\n25. the orbit's pass over the times: transit at {COUNT} times, one thread; best "
          f"of {rounds} rounds")
    share = {series: in_transit(series) for series in SERIES}
    if against is None:
        f = figures(rounds)
        for series in SERIES:
            print(f"   {series:>16} ({share[series] * 100:4.1f} % in transit): {row(f, series)}")
        return
    this, other, ratios = alternating(rounds, against)
    for label, f in (("this build", this), (f"the build in {against}", other)):
        print(f"   {label}:")
        for series in SERIES:
            print(f"   {series:>16} ({share[series] * 100:4.1f} % in transit): {row(f, series)}")
    print("   this build's time / the other's, best of each (median of the rounds' ratios):")
    for series in SERIES:
        print(f"   {series:>16}: " + " | ".join(
            f"{'grad=True' if grad else 'flux'}: {this[series, grad] / other[series, grad]:5.3f} "
            f"({statistics.median(ratios[series, grad]):5.3f})" for grad in (False, True)))


if __name__ == "__main__":
    run(__doc__, main, one_round)
