"""Speed of transits(): many models at once against the plain loop of transit() it replaces.

10. For rows of 10, 100 and 1 000 times across the transit (and 20 000 rows of 100 times):
    the one-thread loop `[transit(t, *row, nthreads=1) for row in rows]`, transits() on one
    thread (goal: never slower than the loop) and on every usable core, whose speedup over the
    loop is set against the machine's ceiling for the same work: as many one-thread loops at
    once, in processes of their own, as there are cores (goal: speedup >= 0.8 x ceiling).

Usage: python benchmarks/transits.py [--rounds N]   (also run by benchmarks/run.py)
"""

import argparse
import math
import multiprocessing as mp
import statistics
import time

import numpy as np

import power2ld
from power2ld import _threads

NAMES = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")
# (times a row, rows): a loop of some tens of milliseconds each
CASES = ((10, 2000), (100, 2000), (1000, 300), (100, 20_000), (200_000, 6))


def table(rows, seed=0):
    """Random systems whose transits the times cover: hot to warm planets, a third of them
    on eccentric orbits."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(6.0, 15.0, rows)
    b = rng.uniform(0.0, 0.9, rows)
    return dict(t0=rng.uniform(-0.005, 0.005, rows), per=rng.uniform(2.0, 5.0, rows),
                rprs=rng.uniform(0.05, 0.2, rows), a=a, inc=np.degrees(np.arccos(b / a)),
                c1=rng.uniform(0.3, 0.8, rows), c2=rng.uniform(0.3, 1.2, rows),
                ecc=np.where(rng.random(rows) < 1 / 3, rng.uniform(0.0, 0.3, rows), 0.0),
                w=rng.uniform(0.0, 360.0, rows))


def loop(params, t):
    rows = [tuple(float(params[n][i]) for n in NAMES) for i in range(len(params["t0"]))]
    return lambda: [power2ld.transit(t, *row, nthreads=1) for row in rows]


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def _ceiling_run(args):
    """One process's loops: the best loop, and the span of them all."""
    barrier, times, rows, calls = args
    run = loop(table(rows), np.linspace(-0.12, 0.12, times))
    run()
    barrier.wait()
    best_call, start = math.inf, time.perf_counter()
    for _ in range(calls):
        begin = time.perf_counter()
        run()
        best_call = min(best_call, time.perf_counter() - begin)
    return best_call, time.perf_counter() - start


def machine_ceiling(times, rows, cores, calls):
    """`cores` one-thread loops at once, in processes, in loops' worth of one alone: by their
    spans, and by their best calls (the statistic of the speedups, which are best calls too)."""
    ctx = mp.get_context("fork")  # a child of a threaded parent computes on one thread
    alone_best, alone_span = _ceiling_run((ctx.Barrier(1), times, rows, calls))
    with ctx.Manager() as manager:
        barrier = manager.Barrier(cores)
        with ctx.Pool(cores) as pool:
            runs = pool.map(_ceiling_run, [(barrier, times, rows, calls)] * cores, chunksize=1)
    return (cores * alone_span / max(span for _, span in runs),
            cores * alone_best / max(best_call for best_call, _ in runs))


def section10(rounds, cores):
    print(f"\n10. transits() against a one-thread loop of transit(), max_err 1e-6, {cores} cores"
          f" (goals: on one thread never slower than the loop; on {cores} threads a speedup over"
          f" the loop >= 0.8 x the machine's ceiling)")
    print(f"   {'times':>7} {'rows':>6} | loop   | transits, 1 thread      | {cores} threads"
          f"                 | ceiling by best calls; spans | speedup / ceiling")
    print(f"   {'':>7} {'':>6} | us/row | us/row  loop/it (median) | us/row   speedup over loop"
          f" |")
    for times, rows in CASES:
        params = table(rows)
        t = np.linspace(-0.12, 0.12, times)
        plain = loop(params, t)
        # measured in turn, round after round, so that each sees the same machine
        loops, ones, manys = [], [], []
        for _ in range(rounds):
            loops.append(seconds(plain))
            ones.append(seconds(lambda: power2ld.transits(params, t, nthreads=1, client=False)))
            manys.append(min(seconds(lambda: power2ld.transits(params, t, client=False))
                             for _ in range(2)))
        per_round = statistics.median(p / o for p, o in zip(loops, ones))
        calls = max(3, min(rounds, 9))
        by_span, by_best = machine_ceiling(times, min(rows, 2000), cores, calls)
        speedup = min(loops) / min(manys)
        print(f"   {times:7d} {rows:6d} | {min(loops) / rows * 1e6:6.1f} | "
              f"{min(ones) / rows * 1e6:6.1f}  {min(loops) / min(ones):5.2f} ({per_round:4.2f})"
              f"    | {min(manys) / rows * 1e6:7.2f}  {speedup:6.2f}            "
              f"| {by_best:6.2f}; {by_span:5.2f}                | {speedup / by_best:5.2f}")


def main(rounds=7):
    cores = _threads.usable_cpus()
    section10(rounds, cores)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    main(parser.parse_args().rounds)
