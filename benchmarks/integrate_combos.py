"""Integrated exposures (supersample="integrate") with channels and with transits().

23. 50 channels of a transmission spectrum x 2 000 two-minute exposures across the transit,
    max_err 1e-6, one thread, µs per channel: the channels' call with integrated exposures
    against a loop of transit() with them (each channel is that call, so about 1 x), against
    the channels' call with supersample=10 (which shares the orbit), and transits() with
    integrated exposures against the same loop; each pair measured in turns, best of the
    rounds. Then the channels' call against the loop on every usable core (the channels a row
    to a thread, each of the loop's calls over every thread).

Usage: python benchmarks/integrate_combos.py [--rounds N]   (also run by benchmarks/run.py)
"""

import argparse

import numpy as np
from channels import ORBIT, spectrum
from exposures import best_pair

import power2ld
from power2ld import _threads

CHANNELS, EXPOSURES = 50, 2000
EXPOSURE = 2.0 / 1440.0


def main(rounds=5, cores=None):
    rprs, c1, c2 = spectrum(CHANNELS)
    t = np.linspace(-0.12, 0.12, EXPOSURES)
    o = ORBIT
    integrate = dict(exp_time=EXPOSURE, supersample="integrate", nthreads=1)
    cores = cores or _threads.usable_cpus()
    sampled = dict(integrate, supersample=10)
    rows = list(zip(rprs.tolist(), c1.tolist(), c2.tolist()))
    table = dict(t0=np.full(CHANNELS, o["t0"]), per=np.full(CHANNELS, o["per"]), rprs=rprs,
                 a=np.full(CHANNELS, o["a"]), inc=np.full(CHANNELS, o["inc"]), c1=c1, c2=c2)

    def channels(**kw):
        return lambda: power2ld.transit(t, o["t0"], o["per"], rprs, o["a"], o["inc"], c1, c2,
                                        **kw)

    def loop(**kw):
        def run():
            for r, k1, k2 in rows:
                power2ld.transit(t, o["t0"], o["per"], r, o["a"], o["inc"], k1, k2,
                                 **dict(integrate, **kw))
        return run

    def many():
        power2ld.transits(table, t, client=False, **integrate)

    per = 1e6 / CHANNELS
    print(f"\n23. integrated exposures with channels and transits: {CHANNELS} channels x "
          f"{EXPOSURES} two-minute exposures, one thread (µs a channel, best of {rounds})")
    a, b = best_pair(channels(**integrate), loop(), rounds)
    print(f"   channels' call, integrate {a * per:9.1f}   loop of transit {b * per:9.1f}   "
          f"ratio {a / b:5.2f}")
    a, b = best_pair(channels(**integrate), channels(**sampled), rounds)
    print(f"   channels' call, integrate {a * per:9.1f}   supersample=10  {b * per:9.1f}   "
          f"ratio {a / b:5.2f}")
    a, b = best_pair(many, loop(), rounds)
    print(f"   transits, integrate       {a * per:9.1f}   loop of transit {b * per:9.1f}   "
          f"ratio {a / b:5.2f}")
    every = dict(integrate, nthreads=cores)
    a, b = best_pair(channels(**every), loop(nthreads=cores), rounds)
    c, _ = best_pair(channels(**integrate), lambda: None, rounds)
    print(f"   on {cores} threads: channels' call {a * per:9.1f}   loop of transit {b * per:9.1f}"
          f"   ratio {a / b:5.2f}   channels' speedup over one thread {c / a:5.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    main(parser.parse_args().rounds)
