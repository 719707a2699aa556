"""Cost of the light-travel time against the transit alone.

22. A hot Jupiter's whole orbit at 100 000 times (dark planet, circular orbit), and the same
    times on an eccentric orbit: transit() with rstar (the light-travel time on) against the
    same call without it, measured in alternation, on one thread and on every usable core
    (goal: <= 1.3 x).

Usage: python benchmarks/light_travel.py [--rounds N]   (also run by benchmarks/run.py)
"""

import argparse

import numpy as np
from ttv import ratio

import power2ld
from power2ld import _threads

CIRCULAR = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)
ECCENTRIC = dict(CIRCULAR, ecc=0.2, w=60.0)
RSTAR = 1.2


def main(rounds=7):
    t = np.linspace(0.0, CIRCULAR["per"], 100_000)
    cores = _threads.usable_cpus()
    print(f"\n22. light-travel time (rstar = {RSTAR}, dark planet): a hot Jupiter's whole orbit, "
          f"100 000 times; ratio to the transit alone (median of {rounds} rounds)   "
          f"goal <= 1.3")
    for name, system in (("circular", CIRCULAR), ("eccentric", ECCENTRIC)):
        for nthreads in sorted({1, cores}):
            def plain(system=system, nthreads=nthreads):
                power2ld.transit(t, **system, nthreads=nthreads)

            def delayed(system=system, nthreads=nthreads):
                power2ld.transit(t, **system, nthreads=nthreads, rstar=RSTAR)

            p, q, r = ratio(plain, delayed, rounds)
            label = f"{name}, {nthreads} thread(s)"
            print(f"   {label:26s} transit {p * 1e3:7.2f} ms, with the delay {q * 1e3:7.2f} ms, "
                  f"ratio {r:5.3f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    main(parser.parse_args().rounds)
