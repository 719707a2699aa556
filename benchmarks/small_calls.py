"""Small calls and mid-size calls on every CPU, max_err 1e-6, new parameters every call.

12. The interpolant's build: its kernel calls and time, in kernel calls' worth; the cost of a
    light curve by its number of points (the kernel below the switch, the interpolant above),
    and the worst ratio of a call to one with more points (goal <= 1 within noise); a
    sampler's transit call (rprs, c1, c2, a, inc jittered every call) at 10 … 10 000 times on
    one thread.
13. A 10 000-time transit on every usable CPU against the machine's ceiling measured in the
    same run (as many one-thread runs of the same call at once, in processes of their own),
    where the call's time goes, and the call in a row against after a pause in which the
    workers go to sleep.

Usage: python benchmarks/small_calls.py [--rounds N] [--against DIR]
(also run by benchmarks/run.py); --against DIR prints section 12 a second time from the build
installed in DIR (put first on PYTHONPATH), and section 13 twice from each build, alternating,
for figures of two builds in one run.
"""

import argparse
import math
import os
import statistics
import subprocess
import sys
import time

import default_path
import numpy as np
from against import cpu_ticks, stolen_share

import power2ld
from power2ld import _core, _threads

RPRS, C1, C2, B = 0.1, 0.7, 0.6, 0.3
PER, A = default_path.PER, default_path.A
MAX_ERR = 1e-6


def best(fn, rounds):
    return default_path.best(fn, rounds)


def alternating(calls, rounds):
    """The best time of each of `calls`, called in turn `rounds` times."""
    times = [math.inf] * len(calls)
    for _ in range(rounds):
        for i, fn in enumerate(calls):
            start = time.perf_counter()
            fn()
            times[i] = min(times[i], time.perf_counter() - start)
    return times


def separations(count):
    """In-transit separations evenly along the chord."""
    x = np.linspace(-1.0, 1.0, count) * np.sqrt((1 + RPRS) ** 2 - B * B)
    return np.hypot(x, B)


def per_call(fn, calls, rounds):
    """µs a call of fn(i), i the call's index (for parameters new every call)."""
    return best(lambda: [fn(i) for i in range(calls)], rounds) / calls * 1e6


def section11(rounds):
    rng = np.random.default_rng(11)
    jitter = 1e-9 * rng.uniform(size=200_000)
    print(f"\n12. small calls, max_err {MAX_ERR:g}, new parameters every call, one thread")
    panels, calls = _core.interpolant(RPRS, C1, C2, MAX_ERR)
    one, empty = separations(1), separations(1) + 2.0
    many = separations(200)

    def light(d, how, i):
        return _core.light_curve(d, RPRS + jitter[i], C1, C2, MAX_ERR, 1, how)

    calls_of = 400
    overhead = per_call(lambda i: light(empty, _core.KERNEL, i), calls_of, rounds)
    kernel = (per_call(lambda i: light(many, _core.KERNEL, i), 20, rounds) - overhead) / many.size
    build = per_call(lambda i: light(one, _core.INTERPOLANT, i), calls_of // 4, rounds) - overhead
    print(f"   build (rprs {RPRS}, c1 {C1}, c2 {C2}): {calls} kernel calls, {panels} panels, "
          f"{build:.1f} us = {build / kernel:.1f} kernel calls' worth (a kernel call "
          f"{kernel:.2f} us in transit)")

    counts = (10, 20, 30, 35, 40, 45, 50, 60, 80, 100, 150, 300, 1000)
    costs = []
    for n in counts:
        d = separations(n)
        costs.append(per_call(lambda i, d=d: power2ld.light_curve(
            d, RPRS + jitter[i], C1, C2, max_err=MAX_ERR, nthreads=1), max(20, 4000 // n),
            rounds))
    print("   light_curve by points (us a call): "
          + ", ".join(f"{n}: {c:.1f}" for n, c in zip(counts, costs)))
    worst, pair = 0.0, None
    for i, n in enumerate(counts):
        for j in range(i + 1, len(counts)):
            if costs[i] / costs[j] > worst:
                worst, pair = costs[i] / costs[j], (n, counts[j])
    print(f"   worst: {pair[0]} points cost {worst:.2f} x {pair[1]} points   goal <= 1 "
          f"(within noise)")

    inc = default_path.inclination(B)
    cells = []
    for n in (10, 100, 300, 1000, 10_000):
        t = default_path.transit_times(RPRS, B, n)
        draws = rng.standard_normal((5, 4000))

        def sampler(i, t=t, draws=draws):
            j = i % draws.shape[1]
            return power2ld.transit(t, 0.0, PER, RPRS * (1 + 0.01 * draws[0, j]), A + 0.01 *
                                    draws[1, j], inc + 0.01 * draws[2, j],
                                    C1 + 0.01 * draws[3, j], C2 + 0.01 * draws[4, j],
                                    max_err=MAX_ERR, nthreads=1)

        cells.append(f"{n}: {per_call(sampler, max(10, 20_000 // n), rounds):.1f}")
    print("   sampler's transit call (rprs, c1, c2, a, inc jittered), us a call by times: "
          + ", ".join(cells))


def section12(rounds, cores):
    inc = default_path.inclination(B)
    t = default_path.transit_times(RPRS, B, 10_000)
    jitter = iter(np.random.default_rng(12).uniform(0, 1e-9, 1_000_000))
    print(f"\n13. a 10 000-time transit (max_err {MAX_ERR:g}) on {cores} threads against the "
          f"machine's ceiling")

    def call(times, threads):
        return lambda: power2ld.transit(times, 0.0, PER, RPRS + next(jitter), A, inc, C1, C2,
                                        max_err=MAX_ERR, nthreads=threads)

    def compiled(times, threads):  # the compiled call alone, without the Python layer
        return lambda: _core.transit(times, 0.0, PER, RPRS + next(jitter), A, math.radians(inc),
                                     C1, C2, 0.0, math.pi / 2, 0.0, 1, MAX_ERR, threads,
                                     _core.AUTOMATIC)

    default_path.warm_up(cores)
    ticks = cpu_ticks()
    # one call of each in turn, the best of each: the two see the same machine
    alone, together, alone_compiled, together_compiled = alternating(
        [call(t, 1), call(t, cores), compiled(t, 1), compiled(t, cores)], 8 * rounds)
    speedup = alone / together
    by_span, by_best = default_path.machine_ceiling(t, cores, max(50, 10 * rounds))
    print(f"   one thread {alone * 1e6:7.1f} us, {cores} threads {together * 1e6:7.1f} us: "
          f"speedup {speedup:5.2f}")
    print(f"   ceiling: {cores} one-thread runs at once do {by_span:5.2f} runs' work by their "
          f"spans, {by_best:5.2f} by their best calls; the call reaches {speedup / by_span:.2f}"
          f" and {speedup / by_best:.2f} of them   goal >= 0.5;\n   "
          f"{stolen_share(ticks, cpu_ticks())}")
    ten = default_path.transit_times(RPRS, B, 10)
    fixed = best(call(ten + 1.0, cores), 8 * rounds)  # no point on the disk: no build
    outside = best(call(t + 1.0, cores), 8 * rounds)  # every orbit, the build, no flux
    print(f"   the compiled call alone: one thread {alone_compiled * 1e6:7.1f} us, {cores} threads "
          f"{together_compiled * 1e6:7.1f} us: speedup {alone_compiled / together_compiled:5.2f},"
          f" {alone_compiled / together_compiled / by_best:.2f} of the ceiling by best calls")
    print(f"   where the time goes, on {cores} threads: a call of 10 times off the disk (the "
          f"call alone) {fixed * 1e6:.1f} us; of 10 000 times off the disk (the orbit and the "
          f"build, no flux) {outside * 1e6:.1f} us; the call {together * 1e6:.1f} us, against "
          f"one thread's {alone * 1e6:.1f} us over the ceiling: {alone / by_best * 1e6:.1f} us")
    # calls in a row (the workers awake), and after a pause longer than the workers watch
    # for the next call (a sampler whose other work takes a few milliseconds: they sleep)
    in_a_row, after_pause = [], []
    for _ in range(8 * rounds):
        in_a_row.append(seconds(call(t, cores)))
        time.sleep(0.003)
        after_pause.append(seconds(call(t, cores)))
    print(f"   on {cores} threads, calls in a row: best {min(in_a_row) * 1e6:.1f} us, median "
          f"{statistics.median(in_a_row) * 1e6:.1f}; after a 3 ms pause (the workers asleep): "
          f"best {min(after_pause) * 1e6:.1f}, median {statistics.median(after_pause) * 1e6:.1f}")


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def from_build(directory, code):
    """Runs `code` (after importing this module) on the build installed in `directory`."""
    print(f"\n   from {directory}:", flush=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [directory, os.path.dirname(os.path.abspath(__file__))]))
    subprocess.run([sys.executable, "-c", f"import small_calls; small_calls.{code}"], env=env,
                   check=True)


def main(rounds=7, against=None):
    section11(rounds)
    if against:
        from_build(against, f"section11({rounds})")
    cores = _threads.usable_cpus()
    # with another build, section 13 twice for each, alternating, for ratios of one run
    for _ in range(2 if against else 1):
        section12(rounds, cores)
        if against:
            from_build(against, f"section12({rounds}, {cores})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    parser.add_argument("--against", help="a directory holding another build of power2ld")
    args = parser.parse_args()
    main(args.rounds, args.against)
