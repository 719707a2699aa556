"""Exposures integrated to tolerance with the planet's light, the light-travel time and
per-epoch transit times.

21. The cost of 10 000 continuous 30-minute exposures of a hot Jupiter (the transit and the
    eclipse in 5 % of them each) integrated to max_err 1e-6 (supersample="integrate") against
    supersample=10 with the same keywords, on one thread and on every usable core, the two
    calls measured in turns (best of the rounds): with an eclipse and a cosine phase curve
    with ellipsoidal variation and beaming; with the light-travel time of a dark planet; with
    both; with per-epoch transit times.

Usage: python benchmarks/integrate_effects.py [--rounds N]   (also run by benchmarks/run.py)
"""

import argparse

import numpy as np
from exposures import best_pair

import power2ld
from power2ld import _threads

SYSTEM = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=88.0, c1=0.7, c2=0.6)
LIGHT = dict(fp=1e-3, phase_function="cosine", fp_night=1e-4, hotspot_offset=10.0,
             a_ellip=2e-5, a_beam=2e-6)
EXPOSURE = 30.0 / 1440.0
CASES = {
    "eclipse and phase curve": LIGHT,
    "light-travel time, dark planet": dict(rstar=1.0),
    "both": dict(LIGHT, rstar=1.0),
    "per-epoch transit times": dict(transit_times=3.0 * np.arange(70)
                                    + 2e-3 * np.sin(np.arange(70.0))),
}


def main(rounds=7):
    t = np.arange(10_000) * EXPOSURE
    print("\n21. exposures integrated to 1e-6 with the new effects against supersample=10, "
          "10 000 continuous 30-min exposures")
    for label, effects in CASES.items():
        print(f"   {label}")
        for nthreads in (1, _threads.usable_cpus()):
            sampled, integrated = best_pair(
                lambda: power2ld.transit(t, **SYSTEM, **effects, exp_time=EXPOSURE,
                                         supersample=10, nthreads=nthreads),
                lambda: power2ld.transit(t, **SYSTEM, **effects, exp_time=EXPOSURE,
                                         supersample="integrate", max_err=1e-6,
                                         nthreads=nthreads),
                rounds)
            print(f"     {nthreads:3d} thread(s): supersample=10 {sampled * 1e3:7.3f} ms, "
                  f"integrated to 1e-6 {integrated * 1e3:7.3f} ms, ratio "
                  f"{integrated / sampled:5.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    main(parser.parse_args().rounds)
