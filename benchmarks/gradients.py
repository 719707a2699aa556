"""Speed of the partials: flux and partials (grad=True) against the flux alone, one thread.

18. light_curve on separations, transit on a circular orbit and on an eccentric one, at
    1 000, 10 000 and 100 000 times over the transit (about two thirds of them in transit),
    max_err 1e-6, rprs jittered every call so that nothing is reused; each figure the best of
    its rounds, the flux and the flux with partials measured in alternation (goal <= 2).

    With --against DIR (a directory holding another build of the package, as
    `pip install --no-deps --target DIR .` makes it), the same figures for that build too,
    the two builds' rounds alternating in one run (each in a process of its own), and each
    figure's ratio between them.

Usage: python benchmarks/gradients.py [--rounds N] [--against DIR]   (also run by
benchmarks/run.py)
"""

import json
import math

import numpy as np
from against import rounds_of, run, seconds

import power2ld

PER, A, B = 3.0, 8.0, 0.3
RPRS, C1, C2 = 0.1, 0.7, 0.6
ECC, W = 0.3, 60.0
COUNTS = (1_000, 10_000, 100_000)


def calls(count):
    """(name, call(grad, rprs)) for each model on `count` times over the transit."""
    inc = math.degrees(math.acos(B / A))
    t = np.linspace(-0.1, 0.1, count)
    d = power2ld.separation(t, 0.0, PER, A, inc)
    return (
        ("light_curve", lambda grad, r: power2ld.light_curve(d, r, C1, C2, nthreads=1,
                                                             grad=grad)),
        ("transit circular", lambda grad, r: power2ld.transit(t, 0.0, PER, r, A, inc, C1, C2,
                                                              nthreads=1, grad=grad)),
        ("transit eccentric", lambda grad, r: power2ld.transit(t, 0.0, PER, r, A, inc, C1, C2,
                                                               ECC, W, nthreads=1, grad=grad)),
    )


def calls_of(call, grad, repeat, jitter):
    """`repeat` calls as a sampler makes them, each result dropped before the next call."""
    for _ in range(repeat):
        call(grad, RPRS + next(jitter))


def ratios(rounds):
    """{(name, count): (flux seconds, flux-and-partials seconds)}, best of `rounds` each."""
    jitter = iter(np.random.default_rng(11).uniform(0.0, 1e-9, 1_000_000))
    out = {}
    for count in COUNTS:
        # calls a measurement, so that each takes a while and holds more than a process's
        # first large allocations
        repeat = max(3, 20_000 // count)
        for name, call in calls(count):
            for grad in (True, False, True, False):  # as in a sampler's run: warm
                call(grad, RPRS)
            flux, both = math.inf, math.inf
            for _ in range(rounds):
                flux = min(flux, seconds(lambda: calls_of(call, False, repeat, jitter)) / repeat)
                both = min(both, seconds(lambda: calls_of(call, True, repeat, jitter)) / repeat)
            out[name, count] = flux, both
    return out


def one_round():
    """A round for --against, printed as JSON: [[name, count, flux, both], ...]."""
    print(json.dumps([[name, count, flux, both]
                      for (name, count), (flux, both) in ratios(1).items()]))


def alternating(rounds, against):
    """ratios() of this build and of the one in `against`, their rounds alternating, each
    figure the best of its rounds: (this build's, the other's)."""
    best = {"this": {}, "other": {}}
    for got in rounds_of(__file__, rounds, against):
        for which in ("this", "other"):
            for name, count, flux, both in got[which]:
                old = best[which].get((name, count), (math.inf, math.inf))
                best[which][name, count] = min(old[0], flux), min(old[1], both)
    return best["this"], best["other"]


def table(figures, names):
    for count in COUNTS:
        cells = []
        for name in names:
            flux, both = figures[name, count]
            cells.append(f"{flux * 1e6:8.1f} -> {both * 1e6:8.1f} us x{both / flux:5.2f}")
        print(f"   {count:8d} | " + " | ".join(f"{cell:>30}" for cell in cells))


def where_it_goes(rounds):
    """Circular transit with partials beside its parts, best of `rounds`: the curve's share
    (light_curve with partials on the same separations) and the memory's (writing the ten
    output rows alone), per count."""
    print("   circular transit's grad=True beside its parts, us:")
    print(f"   {'points':>8} | {'transit grad':>12} | {'light_curve grad':>16} | "
          f"{'ten rows written':>16} | {'transit flux':>12}")
    for count in COUNTS:
        named = dict(calls(count))
        repeat = max(1, 20_000 // count)
        jitter = iter(np.random.default_rng(5).uniform(0.0, 1e-9, 1_000_000))

        def write():
            np.empty((10, count)).fill(0.0)

        cells = []
        for fn in (lambda: calls_of(named["transit circular"], True, repeat, jitter),
                   lambda: calls_of(named["light_curve"], True, repeat, jitter),
                   lambda: [write() for _ in range(repeat)],
                   lambda: calls_of(named["transit circular"], False, repeat, jitter)):
            cells.append(min(seconds(fn) for _ in range(rounds)) / repeat * 1e6)
        print(f"   {count:8d} | {cells[0]:12.1f} | {cells[1]:16.1f} | {cells[2]:16.1f} | "
              f"{cells[3]:12.1f}")


def main(rounds=7, against=None):
    print("\n18. flux and partials (grad=True) against the flux alone, one thread, "
          "max_err 1e-6 (goal <= 2)")
    names = [name for name, _ in calls(10)]
    header = f"   {'points':>8} | " + " | ".join(f"{name:>30}" for name in names)
    if against is None:
        print(header)
        table(ratios(rounds), names)
        where_it_goes(rounds)
        return
    this, other = alternating(rounds, against)
    print(f"   this build:\n{header}")
    table(this, names)
    print(f"   the build in {against}:\n{header}")
    table(other, names)
    print("   this build's grad=True time / the other's:")
    for count in COUNTS:
        print(f"   {count:8d} | " + " | ".join(
            f"{this[name, count][1] / other[name, count][1]:>30.2f}" for name in names))


if __name__ == "__main__":
    run(__doc__, main, one_round)
