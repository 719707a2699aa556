"""Speed of per-epoch transit times against the linear ephemeris they replace.

15. 100 000 times over ten orbits of a hot Jupiter (every time of the series, most of them
    out of transit) and 100 000 times within the ten transits alone: transit() with
    transit_times (ten epochs, offsets of some minutes) against the same call without them,
    measured in alternation (goal: <= 1.1 x), on one thread and on every usable core; and
    the same with grad=True. Then the planet's light (an eclipse and a cosine phase curve)
    with transit times against the planet's light alone, 100 000 times over ten orbits.

Usage: python benchmarks/ttv.py [--rounds N]   (also run by benchmarks/run.py)
"""

import argparse
import statistics
import time

import numpy as np

import power2ld
from power2ld import _threads

T0, PER, RPRS, A, INC, C1, C2 = 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6
EPOCHS = 10


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def ratio(plain, timed, rounds):
    """Median over rounds of timed / plain, each round the best of three of each."""
    pairs = []
    for _ in range(rounds):
        p = min(seconds(plain) for _ in range(3))
        q = min(seconds(timed) for _ in range(3))
        pairs.append((p, q))
    return min(p for p, _ in pairs), min(q for _, q in pairs), statistics.median(
        q / p for p, q in pairs)


def main(rounds=7):
    rng = np.random.default_rng(3)
    times = T0 + PER * np.arange(EPOCHS) + rng.normal(0.0, 5.0 / 1440.0, EPOCHS)
    series = {
        "ten whole orbits": np.linspace(T0 - 0.5 * PER, T0 + (EPOCHS - 0.5) * PER, 100_000),
        "in transit only": np.concatenate([
            np.linspace(T0 + k * PER - 0.08, T0 + k * PER + 0.08, 10_000)
            for k in range(EPOCHS)]),
    }
    cores = _threads.usable_cpus()
    print(f"\n15. per-epoch transit times: {EPOCHS} epochs, 100 000 times; "
          f"ratio to the linear ephemeris (median of {rounds} rounds)   goal <= 1.1")
    for grad in (False, True):
        for name, t in series.items():
            for nthreads in sorted({1, cores}):
                args = (t, T0, PER, RPRS, A, INC, C1, C2)

                def plain():
                    power2ld.transit(*args, nthreads=nthreads, grad=grad)

                def timed():
                    power2ld.transit(*args, nthreads=nthreads, grad=grad, transit_times=times)

                p, q, r = ratio(plain, timed, rounds)
                label = f"{name}{', grad' if grad else ''}, {nthreads} thread(s)"
                print(f"   {label:42s} linear {p * 1e3:7.2f} ms, per-epoch {q * 1e3:7.2f} ms, "
                      f"ratio {r:5.3f}")
    light = dict(fp=1e-3, phase_function="cosine", fp_night=1e-4)
    t = series["ten whole orbits"]
    print("   the planet's light with transit times / the planet's light alone, 100 000 times")
    for grad in (False, True):
        for nthreads in sorted({1, cores}):
            args = (t, T0, PER, RPRS, A, INC, C1, C2)

            def plain():
                power2ld.transit(*args, nthreads=nthreads, grad=grad, **light)

            def timed():
                power2ld.transit(*args, nthreads=nthreads, grad=grad, transit_times=times,
                                 **light)

            p, q, r = ratio(plain, timed, rounds)
            label = f"light{', grad' if grad else ''}, {nthreads} thread(s)"
            print(f"   {label:42s} alone  {p * 1e3:7.2f} ms, per-epoch {q * 1e3:7.2f} ms, "
                  f"ratio {r:5.3f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    main(parser.parse_args().rounds)
