"""Speed of the default path (no fac): figures measured in one run, as ratios where they compare.

5. Transit light curves from times at max_err 1e-6: 10 000 times evenly across the transit of
   five systems, and 100 000 times over a whole period; ns per in-transit point on one thread
   and on every usable core, a first call (interpolant built) and a repeat. Then thread
   scaling on larger calls against the machine's ceiling: as many one-thread runs at once, in
   processes of their own, as there are cores, by their spans and by their best calls; and
   the one-thread call on each CPU in turn.
6. The sampler loop: 1 000 in-transit points, 200 calls with rprs, c1, c2 jittered each call,
   against the ring engine at the fac choose_fac gives for the same tolerance.
7. ns per point at max_err 1e-4 … 1e-10; per-call overhead on 10 points; transit on 100 000
   times against light_curve on the same separations.
8. Ctrl-C latency on a ten-second call; with one busy process on the machine, the default
   thread count against one thread fewer, on a call that runs on one thread and on one that
   uses every thread (calls alternating between the two); memory a call needs beyond its
   input and output.
9. Flux and its partials (grad=True) against the flux alone, one thread.

Usage: python benchmarks/default_path.py [--rounds N]   (also run by benchmarks/run.py)
"""

import argparse
import math
import multiprocessing as mp
import os
import subprocess
import sys
import textwrap
import time

import numpy as np

import _power2_ld
import peak_memory
import power2ld
from power2ld import _core, _threads

WORKLOADS = [(0.1, 0.7, 0.6, 0.3), (0.13, 0.62, 0.55, 0.0), (0.05, 0.45, 0.8, 0.7),
             (0.3, 0.7, 0.65, 0.5), (0.1, 0.6, 0.7, 1.02)]
PER, A = 3.0, 8.0


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def inclination(b):
    return float(np.degrees(np.arccos(b / A)))


def transit_times(rprs, b, count):
    """Times evenly across the transit (first to last contact)."""
    half = PER / (2 * np.pi) * np.arcsin(np.sqrt((1 + rprs) ** 2 - b * b)
                                         / (A * np.sin(np.arccos(b / A))))
    return np.linspace(-half, half, count)


def section5(rounds, cores):
    print("\n5. transit from times, max_err 1e-6: ns per in-transit point "
          "(goal <= 20 on one thread, orbit included)")
    print(f"   {'rprs':>5} {'c1':>5} {'c2':>5} {'b':>5} | 10 000 across the transit: "
          f"1 thread first / repeat, {cores} threads first | 100 000 over a period, 1 thread")
    for rprs, c1, c2, b in WORKLOADS:
        inc = inclination(b)
        t = transit_times(rprs, b, 10_000)
        args = (0.0, PER, rprs, A, inc, c1, c2)

        def first(threads, times=t):
            # a parameter moved by far less than the tolerance: a new interpolant every call
            jitter = iter(np.random.default_rng(1).uniform(0, 1e-9, 1000))
            return lambda: power2ld.transit(times, 0.0, PER, rprs + next(jitter), A, inc, c1,
                                            c2, nthreads=threads)

        one = best(first(1), rounds) / t.size * 1e9
        repeat = best(lambda: power2ld.transit(t, *args, nthreads=1), rounds) / t.size * 1e9
        many = best(first(cores), rounds) / t.size * 1e9
        period = np.linspace(-PER / 2, PER / 2, 100_000, endpoint=False)
        inside = np.count_nonzero(power2ld.transit(period, *args) < 1.0)
        whole = best(first(1, period), rounds) / inside * 1e9
        print(f"   {rprs:5.2f} {c1:5.2f} {c2:5.2f} {b:5.2f} | {one:8.1f} / {repeat:6.1f}"
              f"   {many:6.1f}  (x{one / many:4.1f})        | {whole:7.1f} ({inside} in transit)")


def _ceiling_run(args):
    """The best of `calls` one-thread calls, and the span of them all."""
    barrier, times, calls = args
    rprs, c1, c2, b = WORKLOADS[0]
    inc = inclination(b)
    barrier.wait()
    best_call, start = math.inf, time.perf_counter()
    for i in range(calls):
        begin = time.perf_counter()
        power2ld.transit(times, 0.0, PER, rprs + i * 1e-12, A, inc, c1, c2, nthreads=1)
        best_call = min(best_call, time.perf_counter() - begin)
    return best_call, time.perf_counter() - start


def machine_ceiling(times, cores, calls):
    """Work done by `cores` one-thread runs at once, in runs' worth of one alone: by their
    spans (the slowest run against one alone), and by their best calls (the slowest run's best
    call against the best call alone: the statistic of the speedups, which are best calls too;
    a shared host that takes a CPU away now and then lengthens a span more than a best call)."""
    alone_best, alone_span = _ceiling_run((mp.get_context("fork").Barrier(1), times, calls))
    ctx = mp.get_context("fork")  # a child of a threaded parent computes on one thread
    with ctx.Manager() as manager:
        barrier = manager.Barrier(cores)
        with ctx.Pool(cores) as pool:
            runs = pool.map(_ceiling_run, [(barrier, times, calls)] * cores, chunksize=1)
    return (cores * alone_span / max(span for _, span in runs),
            cores * alone_best / max(best_call for best_call, _ in runs))


def section5_scaling(rounds, cores):
    rprs, c1, c2, b = WORKLOADS[0]
    inc = inclination(b)
    print("   thread scaling, first calls, times across the transit of the first system:")
    for count in (10_000, 100_000, 1_000_000):
        t = transit_times(rprs, b, count)
        jitter = iter(np.random.default_rng(2).uniform(0, 1e-9, 1000))

        def call(threads):
            return lambda: power2ld.transit(t, 0.0, PER, rprs + next(jitter), A, inc, c1, c2,
                                            nthreads=threads)

        one = best(call(1), rounds)
        many = best(call(cores), 2 * rounds)
        print(f"   {count:9d} times: 1 thread {one * 1e3:8.3f} ms, {cores} threads "
              f"{many * 1e3:7.3f} ms: speedup {one / many:5.2f}")
    period = np.linspace(-PER / 2, PER / 2, 100_000, endpoint=False)
    jitter = iter(np.random.default_rng(3).uniform(0, 1e-9, 1000))
    over = [best(lambda: power2ld.transit(period, 0.0, PER, rprs + next(jitter), A, inc, c1, c2,
                                          nthreads=threads), rounds) for threads in (1, cores)]
    print(f"      100000 times over a period: 1 thread {over[0] * 1e3:8.3f} ms, {cores} threads "
          f"{over[1] * 1e3:7.3f} ms: speedup {over[0] / over[1]:5.2f}")
    t = transit_times(rprs, b, 100_000)
    by_span, by_best = machine_ceiling(t, cores, max(20, rounds))
    print(f"   the machine: {cores} one-thread runs of 100 000 times at once do {by_span:5.2f} "
          f"runs' work by their spans, {by_best:5.2f} by their best calls (the ceiling; goal: "
          f"speedup >= 0.85 x ceiling)")
    speeds = cpu_speeds(transit_times(rprs, b, 10_000), rounds)
    print("   one thread on each CPU in turn, best 10 000-time call: "
          + ", ".join(f"{cpu}: {us:.0f}" for cpu, us in speeds.items())
          + f" us (slowest / fastest {max(speeds.values()) / min(speeds.values()):.2f})")


def cpu_speeds(times, rounds):
    """The best one-thread call on each usable CPU, the calling thread pinned to it, in µs:
    a virtual CPU's speed on this work can differ from another's, and change over time."""
    rprs, c1, c2, b = WORKLOADS[0]
    inc = inclination(b)
    cpus = sorted(os.sched_getaffinity(0))
    jitter = iter(np.random.default_rng(5).uniform(0, 1e-9, 100 * len(cpus) * rounds))
    speeds = {}
    try:
        for cpu in cpus:
            os.sched_setaffinity(0, {cpu})  # this thread only; a one-thread call has no others
            speeds[cpu] = 1e6 * best(lambda: power2ld.transit(
                times, 0.0, PER, rprs + next(jitter), A, inc, c1, c2, nthreads=1), 5 * rounds)
    finally:
        os.sched_setaffinity(0, cpus)
    return speeds


def warm_up(cores):
    """Start every thread of the team and let the machine bring its cores up: the first calls
    on idle virtual CPUs have been seen to take milliseconds."""
    t = transit_times(0.1, 0.3, 10_000)
    inc = inclination(0.3)
    end = time.perf_counter() + 0.3
    while time.perf_counter() < end:
        power2ld.transit(t, 0.0, PER, 0.1, A, inc, 0.7, 0.6, nthreads=cores)


def section6(rounds):
    rprs, c1, c2, b = WORKLOADS[0]
    x = np.linspace(-1.0, 1.0, 1000) * np.sqrt((1 + rprs) ** 2 - b * b)
    d = np.hypot(x, b)
    rng = np.random.default_rng(7)
    jitters = [(rprs * (1 + 0.01 * rng.standard_normal()), c1 + 0.01 * rng.standard_normal(),
                c2 + 0.01 * rng.standard_normal()) for _ in range(200)]

    def default():
        for p in jitters:
            power2ld.light_curve(d, *p, max_err=1e-6, nthreads=1)

    def rings():
        for p in jitters:
            power2ld._accuracy._choose.cache_clear()  # new parameters: a new choice of fac
            fac = power2ld.choose_fac(*p, max_err=1e-6)
            _power2_ld._power2_ld(d, *p, fac, 1)

    ours = best(default, max(1, rounds // 3)) / 200
    theirs = best(rings, 1) / 200
    _core.set_max_threads(_threads.usable_cpus())  # the ring engine set it to 1
    print("\n6. sampler loop: 1 000 in-transit points, rprs, c1, c2 jittered every call, "
          "one thread")
    print(f"   default path {ours * 1e3:7.3f} ms a call; rings at choose_fac's fac "
          f"{theirs * 1e3:7.3f} ms a call; ratio {ours / theirs:.3f}   goal <= 0.1")


def section7(rounds):
    rprs, c1, c2, b = WORKLOADS[0]
    inc = inclination(b)
    t = transit_times(rprs, b, 10_000)
    d = power2ld.separation(t, 0.0, PER, A, inc)
    print("\n7. ns per point by max_err (10 000 in-transit separations, one thread, first call)")
    cells = []
    for max_err in (1e-4, 1e-6, 1e-8, 1e-10):
        jitter = iter(np.random.default_rng(2).uniform(0, 1e-9, 1000))
        ns = best(lambda: power2ld.light_curve(d, rprs + next(jitter), c1, c2, max_err=max_err,
                                               nthreads=1), rounds) / d.size * 1e9
        panels, calls = _core.interpolant(rprs, c1, c2, max_err)
        cells.append(f"{max_err:g}: {ns:6.1f} ({panels} panels, {calls} kernel calls)")
    print("   " + "\n   ".join(cells))
    ten = d[::1000][:10]
    calls = 2000

    def per_call(points):
        return best(lambda: [power2ld.light_curve(points, rprs, c1, c2) for _ in range(calls)],
                    rounds) / calls

    overhead, total = per_call(ten + 2.0), per_call(ten)  # all missing the disk: no work
    print(f"   per-call overhead on 10 points: {overhead * 1e6:.2f} us   goal <= 5 us "
          f"(10 in-transit points, by the kernel: {total * 1e6:.2f} us a call)")
    period = np.linspace(-PER / 2, PER / 2, 100_000, endpoint=False)
    sep = power2ld.separation(period, 0.0, PER, A, inc)
    t_transit = best(lambda: power2ld.transit(period, 0.0, PER, rprs, A, inc, c1, c2,
                                              nthreads=1), rounds)
    t_curve = best(lambda: power2ld.light_curve(sep, rprs, c1, c2, nthreads=1), rounds)
    print(f"   transit on 100 000 times {t_transit * 1e3:.2f} ms, light_curve on their separations "
          f"{t_curve * 1e3:.2f} ms: ratio {t_transit / t_curve:.2f}   goal <= 1.3")


def _spin(stop):
    while not stop.is_set():
        pass


def section8(rounds, cores):
    code = textwrap.dedent("""
        import os, signal, threading, time
        import numpy as np
        from power2ld import _core
        d = np.random.default_rng(1).uniform(0.0, 1.1, 8_000_000)  # about ten seconds
        sent = []
        def interrupt():
            time.sleep(1.0)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            _core.light_curve(d, 0.1, 0.7, 0.6, 1e-10, 1, _core.KERNEL)
        except KeyboardInterrupt:
            print(time.perf_counter() - sent[0])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    latency = float(out.stdout.strip()) if out.stdout.strip() else float("nan")
    print("\n8. behaviour under load")
    print(f"   Ctrl-C during a ten-second call: KeyboardInterrupt after {latency * 1e3:.0f} ms   "
          f"goal <= 200 ms")
    rprs, c1, c2, b = WORKLOADS[0]
    ctx = mp.get_context("spawn")
    stop = ctx.Event()
    busy = ctx.Process(target=_spin, args=(stop,))
    busy.start()
    default = _threads.count(None)
    figures = []
    try:
        time.sleep(0.3)
        for count in (1_000, 100_000):  # one thread; every thread
            x = np.linspace(-1.0, 1.0, count) * np.sqrt((1 + rprs) ** 2 - b * b)
            d = np.hypot(x, b)
            jitter = iter(np.random.default_rng(3).uniform(0, 1e-9, 100_000))
            settings = (None, max(1, default - 1))
            times = {threads: [] for threads in settings}
            for _ in range(30 * rounds):  # alternately, so that the machine's moods hit both
                for threads in settings:
                    start = time.perf_counter()
                    power2ld.light_curve(d, rprs + next(jitter), c1, c2, nthreads=threads)
                    times[threads].append(time.perf_counter() - start)
            figures.append([(float(np.median(times[s])), float(np.mean(times[s])))
                            for s in settings])
    finally:
        stop.set()
        busy.join()
    for count, ((median_d, mean_d), (median_f, mean_f)) in zip((1_000, 100_000), figures):
        print(f"   one busy process, {count} points: default ({default} threads) median "
              f"{median_d * 1e3:.3f} / mean {mean_d * 1e3:.3f} ms, {max(1, default - 1)} "
              f"threads {median_f * 1e3:.3f} / {mean_f * 1e3:.3f} ms: ratio of medians "
              f"{median_d / median_f:.2f}, of means {mean_d / mean_f:.2f}   goal <= 1")
    section8_memory()


def section8_memory():
    """Each call's memory beyond its input and output, in a process of its own."""
    script = peak_memory.__file__
    cells = []
    for name, call in peak_memory.CALLS.items():
        out = subprocess.run([sys.executable, script, call], capture_output=True, text=True,
                             timeout=120)
        cells.append(f"{name} {float(out.stdout) if out.stdout.strip() else float('nan'):.2f}")
    print("   memory beyond input and output, 2 000 000 points, bytes a point: "
          + ", ".join(cells) + "   goal <= 8")


def section9(rounds):
    rprs, c1, c2, b = WORKLOADS[0]
    inc = inclination(b)
    print("\n9. flux and partials together against the flux alone, one thread, max_err 1e-6 "
          "(goal <= 3)")
    for count in (100, 1_000, 10_000, 100_000):
        t = transit_times(rprs, b, count)
        d = power2ld.separation(t, 0.0, PER, A, inc)
        cells = []
        for name, call in (
                ("light_curve", lambda grad, r: power2ld.light_curve(d, r, c1, c2, nthreads=1,
                                                                     grad=grad)),
                ("transit", lambda grad, r: power2ld.transit(t, 0.0, PER, r, A, inc, c1, c2,
                                                             nthreads=1, grad=grad))):
            jitter = iter(np.random.default_rng(4).uniform(0, 1e-9, 10_000))
            flux = best(lambda: call(False, rprs + next(jitter)), rounds)
            both = best(lambda: call(True, rprs + next(jitter)), rounds)
            cells.append(f"{name} {flux * 1e3:8.3f} ms -> {both * 1e3:8.3f} ms "
                         f"(x{both / flux:5.1f})")
        print(f"   {count:7d} points: " + "   ".join(cells))


def main(rounds=9):
    cores = _threads.usable_cpus()
    warm_up(cores)
    section5(rounds, cores)
    section5_scaling(rounds, cores)
    section6(rounds)
    section7(rounds)
    section8(rounds, cores)
    section9(rounds)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9, help="measurements of each figure")
    main(parser.parse_args().rounds)
