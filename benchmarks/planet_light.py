"""Cost of the planet's light and the light-travel time against the transit alone.

19. A hot Jupiter's whole orbit at 100 000 times, on one thread and on every usable core:
    transit() alone; with an eclipse and a cosine phase curve (fp, fp_night, hotspot_offset)
    and the ellipsoidal and beaming terms (goal: <= 1.5 x the transit alone); the same with
    the default phase function, the Lambert sphere; with beaming
    alone (the orbit's sine and cosine at every time and little else: the floor of any
    planet light); with the light-travel time alone (rstar; goal: <= 1.3 x); and grad=True with
    the planet's light, and with everything on, against the transit's grad=True; and on an
    eccentric orbit (e = 0.2) the transit alone against it with the planet's light (Kepler's
    equation solved once a time for both). The calls compared are timed in turn, round after
    round, and each one's best round is kept.

Usage: python benchmarks/planet_light.py [--rounds N]   (also run by benchmarks/run.py)
"""

import argparse
import os

import numpy as np
from small_calls import alternating

import power2ld

SYSTEM = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)
LAMBERT = dict(fp=1e-3, a_ellip=2e-5, a_beam=3e-6)
ECCENTRIC = dict(ecc=0.2, w=60.0)
LIGHT = dict(fp=1e-3, phase_function="cosine", fp_night=1e-4, hotspot_offset=10.0,
             a_ellip=2e-5, a_beam=3e-6)


def main(rounds=7):
    t = np.linspace(0.0, SYSTEM["per"], 100_000)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("\n19. planet light and light-travel time: a hot Jupiter's whole orbit, "
          "100 000 times")
    for nthreads in (1, cores):
        def call(**kw):
            return lambda: power2ld.transit(t, **SYSTEM, nthreads=nthreads, **kw)

        alone, light, lambert, beaming, travel, both = alternating(
            [call(), call(**LIGHT), call(**LAMBERT), call(a_beam=3e-6), call(rstar=1.2),
             call(**LIGHT, rstar=1.2)],
            rounds)
        grad_alone, grad_light, grad_all = alternating(
            [call(grad=True), call(**LIGHT, grad=True), call(**LIGHT, rstar=1.2, grad=True)],
            max(3, rounds // 2))
        print(f"   {nthreads:3d} thread(s): transit alone {alone * 1e3:7.2f} ms")
        print(f"       eclipse + phase curve + ellipsoidal + beaming {light * 1e3:7.2f} ms   "
              f"ratio {light / alone:5.2f}   goal <= 1.5")
        print(f"       the same with the Lambert sphere              {lambert * 1e3:7.2f} ms   "
              f"ratio {lambert / alone:5.2f}")
        print(f"       beaming alone                                 {beaming * 1e3:7.2f} ms   "
              f"ratio {beaming / alone:5.2f}")
        print(f"       light-travel time                             {travel * 1e3:7.2f} ms   "
              f"ratio {travel / alone:5.2f}   goal <= 1.3")
        print(f"       everything                                    {both * 1e3:7.2f} ms   "
              f"ratio {both / alone:5.2f}")
        print(f"       grad=True: transit alone {grad_alone * 1e3:7.2f} ms, planet light "
              f"{grad_light * 1e3:7.2f} ms (ratio {grad_light / grad_alone:5.2f}), everything "
              f"{grad_all * 1e3:7.2f} ms (ratio {grad_all / grad_alone:5.2f})")
        eccentric_alone, eccentric_light = alternating(
            [call(**ECCENTRIC), call(**ECCENTRIC, **LIGHT)], max(3, rounds // 2))
        print(f"       eccentric: transit alone {eccentric_alone * 1e3:7.2f} ms, with the planet's "
              f"light {eccentric_light * 1e3:7.2f} ms (ratio "
              f"{eccentric_light / eccentric_alone:5.2f})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    main(parser.parse_args().rounds)
