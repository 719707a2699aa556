"""Cost of an eccentric orbit against the same circular one, on a whole orbit.

24. A hot Jupiter's whole orbit at 100 000 times (a = 8, inc = 87°, w = 60°), e = 0, 0.1 and
    0.5, the flux and the flux with partials (grad=True), one thread, rprs jittered every
    call so that nothing is reused; each figure the best of its rounds, the orbits measured
    in alternation; the eccentric ones' time over the circular one's. Also 100 000 times away
    from the transit (phases 0.15 to 0.85), where no time touches the star.

    With --against DIR (a directory holding another build of the package, as
    `pip install --no-deps --target DIR .` makes it), the same figures for that build too,
    the two builds' rounds alternating in one run (each in a process of its own), and each
    figure's ratio between them.

Usage: python benchmarks/eccentric.py [--rounds N] [--against DIR]   (also run by
benchmarks/run.py)
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

import power2ld

ORBIT = dict(t0=0.0, per=3.0, a=8.0, inc=87.0, c1=0.7, c2=0.6, w=60.0)
RPRS = 0.1
ECCENTRICITIES = (0.0, 0.1, 0.5)
COUNT = 100_000
SERIES = {"whole orbit": (0.0, 1.0), "away from the transit": (0.15, 0.85)}


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def figures(rounds):
    """{(series, ecc, grad): seconds a call}, best of `rounds`, the calls alternating."""
    jitter = iter(np.random.default_rng(13).uniform(0.0, 1e-9, 100_000))
    out = {}
    for _ in range(rounds):
        for series, (lo, hi) in SERIES.items():
            t = np.linspace(lo * ORBIT["per"], hi * ORBIT["per"], COUNT)
            for grad in (False, True):
                for ecc in ECCENTRICITIES:
                    def call(ecc=ecc, grad=grad, t=t):
                        power2ld.transit(t, rprs=RPRS + next(jitter), **ORBIT, ecc=ecc,
                                         nthreads=1, grad=grad)
                    call()
                    taken = min(seconds(call) for _ in range(2))
                    key = series, ecc, grad
                    out[key] = min(out.get(key, math.inf), taken)
    return out


def one_round():
    """A round for --against, printed as JSON: [[series, ecc, grad, seconds], ...]."""
    print(json.dumps([[*key, s] for key, s in figures(1).items()]))


def alternating(rounds, against):
    """figures() of this build and of the one in `against`, their rounds alternating, each
    figure the best of its rounds: (this build's, the other's)."""
    here = os.path.abspath(__file__)
    env_of = {"this": dict(os.environ), "other": dict(os.environ)}
    env_of["other"]["PYTHONPATH"] = os.pathsep.join(
        [os.path.abspath(against)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    best = {"this": {}, "other": {}}
    for _ in range(rounds):
        for which in ("this", "other"):
            text = subprocess.run([sys.executable, here, "--one-round"], env=env_of[which],
                                  cwd=os.path.dirname(here), check=True, capture_output=True,
                                  text=True).stdout
            for series, ecc, grad, s in json.loads(text.splitlines()[-1]):
                key = series, ecc, grad
                best[which][key] = min(best[which].get(key, math.inf), s)
    return best["this"], best["other"]


def table(f):
    for series in SERIES:
        print(f"   {series}:")
        for grad in (False, True):
            circular = f[series, 0.0, grad]
            cells = [f"{'grad=True' if grad else 'flux':>12}"]
            for ecc in ECCENTRICITIES:
                s = f[series, ecc, grad]
                cells.append(f"e={ecc:<3}: {s * 1e3:6.2f} ms {s / COUNT * 1e9:6.1f} ns/time "
                             f"x{s / circular:5.2f}")
            print("   " + " | ".join(cells))


def main(rounds=7, against=None):
    print(f"\n24. eccentric orbits against the circular one: a whole orbit, {COUNT} times, one "
          f"thread; best of {rounds} rounds, xN the time over the circular orbit's")
    if against is None:
        table(figures(rounds))
        return
    this, other = alternating(rounds, against)
    print("   this build:")
    table(this)
    print(f"   the build in {against}:")
    table(other)
    print("   this build's time / the other's:")
    for series in SERIES:
        for grad in (False, True):
            label = f"{series}, {'grad=True' if grad else 'flux'}"
            print(f"   {label:>33} | " + " | ".join(
                f"e={ecc:<3}: {this[series, ecc, grad] / other[series, ecc, grad]:5.3f}"
                for ecc in ECCENTRICITIES))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    parser.add_argument("--against", metavar="DIR",
                        help="another build of the package (pip install --target DIR)")
    parser.add_argument("--one-round", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.one_round:
        one_round()
    else:
        main(arguments.rounds, arguments.against)
