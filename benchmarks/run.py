"""Speed of the engine, as ratios measured in one run.

1. Cost per ring, one thread, against the floor: a loop of only the maths-library calls that
   each ring makes (three acos, two sqrt, one pow), on the workload's own arguments.
2. Thread scaling on the same workload with every usable core, beside what the machine itself
   allows: the same single-thread work run as one process per core, all at once.
3. Per-call overhead: the share of a small call (1 000 points, fac 0.01) spent outside the
   ring loops, against the ring cost of a large call.
4. Balanced threads: a sorted light curve of 100 000 points whose transit covers 5 % of them,
   speedup over one thread with every core, by the plain engine call and by light_curve.
5.-8. The default path (no fac): see benchmarks/default_path.py.
10. transits(), many models at once: see benchmarks/transits.py.
11. power2ld.jax against the NumPy calls: see benchmarks/jax_ffi.py.
12.-13. Small calls, and a 10 000-time call on every CPU: see benchmarks/small_calls.py.
14. Spectroscopic channels on one orbit: see benchmarks/channels.py.
15. Per-epoch transit times against the linear ephemeris: see benchmarks/ttv.py.
16. Exposures integrated to tolerance against supersampling: see benchmarks/exposures.py.
17. transit in the sampling parametrisations: see benchmarks/parametrisations.py.
18. Flux and partials against the flux alone: see benchmarks/gradients.py.
19. The planet's light and the light-travel time: see benchmarks/planet_light.py.
20. The point kernel and the interpolant's build: see benchmarks/point_kernel.py.
21. Exposures integrated with the planet's light, the light-travel time and transit times:
    see benchmarks/integrate_effects.py.
22. The light-travel time against the transit alone: see benchmarks/light_travel.py.
23. Integrated exposures with channels and transits(): see benchmarks/integrate_combos.py.
24. Eccentric orbits against the circular one: see benchmarks/eccentric.py.
25. The circular orbit's pass over the times: see benchmarks/orbit_pass.py.

Usage: python benchmarks/run.py [--rounds N]
"""

import argparse
import ctypes
import multiprocessing as mp
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import _power2_ld
import power2ld
from power2ld._threads import usable_cpus as usable_cores

HERE = Path(__file__).resolve().parent
RPRS, C1, C2, FAC = 0.1, 0.7, 0.6, 1e-3
DOUBLE_P = ctypes.POINTER(ctypes.c_double)


def build_floor():
    """Compiles the floor loop with the engine's floating-point flags; returns the library."""
    out = HERE / "_build" / "floor.so"
    source = HERE / "floor.cpp"
    if not out.exists() or out.stat().st_mtime < source.stat().st_mtime:
        out.parent.mkdir(exist_ok=True)
        subprocess.run(["c++", "-std=c++17", "-O3", "-ffp-contract=off", "-fno-math-errno",
                        "-shared", "-fPIC", str(source), "-o", str(out)], check=True)
    lib = ctypes.CDLL(str(out))
    lib.count_rings.argtypes = [DOUBLE_P, ctypes.c_int, ctypes.c_double, ctypes.c_double]
    lib.count_rings.restype = ctypes.c_int64
    lib.floor_ns_per_ring.argtypes = [DOUBLE_P, ctypes.c_int, ctypes.c_double, ctypes.c_double,
                                      ctypes.c_double, ctypes.c_int, DOUBLE_P]
    lib.floor_ns_per_ring.restype = ctypes.c_double
    return lib


def workload(count=20_000, seed=1):
    """Separations spread over 0 ≤ d ≤ 1.1, in random order."""
    return np.random.default_rng(seed).permutation(np.linspace(0.0, 1.1, count))


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def best(fn, repeats):
    return min(seconds(fn) for _ in range(repeats))


def engine(ds, nthreads, fac=FAC):
    return lambda: _power2_ld._power2_ld(ds, RPRS, C1, C2, fac, nthreads)


def _one_core_run(args):
    barrier, ds = args
    barrier.wait()
    return seconds(engine(ds, 1))


def machine_ceiling(ds, cores, alone):
    """Throughput of `cores` single-thread runs at once, relative to one run alone."""
    ctx = mp.get_context("fork")  # children of a threaded parent compute on one thread
    with ctx.Manager() as manager:
        barrier = manager.Barrier(cores)
        with ctx.Pool(cores) as pool:
            times = pool.map(_one_core_run, [(barrier, ds)] * cores, chunksize=1)
    return cores * alone / max(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    rounds = parser.parse_args().rounds

    lib = build_floor()
    ds = workload()
    rings = lib.count_rings(ds.ctypes.data_as(DOUBLE_P), len(ds), RPRS, FAC)
    cores = usable_cores()
    print(f"machine: {platform.machine()}, {os.cpu_count()} CPUs, {cores} usable, "
          f"Python {platform.python_version()}, NumPy {np.__version__}")
    print(f"workload: {len(ds)} separations over 0..1.1 in random order, rprs {RPRS}, c1 {C1}, "
          f"c2 {C2}, fac {FAC}: {rings} rings")

    # 1. Floor and engine measured in alternation, so that both see the same machine.
    checksum = ctypes.c_double()
    floors, singles = [], []
    for _ in range(rounds):
        floors.append(lib.floor_ns_per_ring(ds.ctypes.data_as(DOUBLE_P), len(ds), RPRS, C2, FAC,
                                            1, ctypes.byref(checksum)))
        singles.append(seconds(engine(ds, 1)) * 1e9 / rings)
    floor, single = min(floors), min(singles)
    per_round = statistics.median(s / f for s, f in zip(singles, floors))
    print("\n1. cost per ring, one thread (best of each)")
    print(f"   floor: the six maths calls alone  {floor:6.1f} ns/ring")
    print(f"   engine                            {single:6.1f} ns/ring")
    print(f"   ratio {single / floor:.3f} (median of rounds {per_round:.3f})   goal <= 1.15")

    # 2. Thread scaling.
    one = single * rings / 1e9
    many = best(engine(ds, cores), 2 * rounds)
    speedup = one / many
    ceiling = machine_ceiling(ds, cores, one)
    print(f"\n2. thread scaling with {cores} threads")
    print(f"   one thread {one * 1e3:7.1f} ms, {cores} threads {many * 1e3:7.1f} ms")
    print(f"   speedup {speedup:5.2f} = {speedup / cores:.3f} x cores   goal >= 0.85")
    print(f"   the machine: {cores} one-thread runs at once do {ceiling:5.2f} runs' work "
          f"= {ceiling / cores:.3f} x cores; the engine reaches {speedup / ceiling:.3f} of that")
    counts = [n for n in (2, 4, 8) if n < cores]
    if counts:
        ratios = ", ".join(f"{n}: {one / best(engine(ds, n), rounds) / n:.3f}" for n in counts)
        print(f"   speedup / threads at fewer threads: {ratios}")

    # 3. Per-call overhead: the same call with every point outside the disk has everything but
    #    the ring loops (argument handling, conversion, array creation, thread start-up).
    small_fac = 0.01
    small = workload(1000, seed=2)
    outside_disk = small + 2.0
    small_rings = lib.count_rings(small.ctypes.data_as(DOUBLE_P), len(small), RPRS, small_fac)
    big_rings = lib.count_rings(ds.ctypes.data_as(DOUBLE_P), len(ds), RPRS, small_fac)
    print(f"\n3. per-call overhead: 1000 points, fac {small_fac}, {small_rings} rings a call")

    def per_call(points, nthreads, calls=200):
        run = engine(points, nthreads, small_fac)
        return best(lambda: [run() for _ in range(calls)], rounds) / calls

    for nthreads in sorted({1, cores}):
        call = per_call(small, nthreads)
        empty = per_call(outside_disk, nthreads)
        rings_time = small_rings * best(engine(ds, nthreads, small_fac), rounds) / big_rings
        print(f"   {nthreads:3d} thread(s): {call * 1e6:7.1f} us a call, of which "
              f"{empty * 1e6:5.1f} us outside the ring loops = {empty / call * 100:4.1f} %   "
              f"goal <= 10 %")
        print(f"       (ring time at the large call's rate: {rings_time / call * 100:5.1f} % "
              f"of the call; the rest is mostly uneven shares of rings among threads)")

    # 4. Balanced threads on a sorted light curve.
    t = np.linspace(-1.0, 1.0, 100_000)
    sorted_curve = np.hypot(t * (1.0 + RPRS) / 0.05, 0.3)
    in_transit = np.mean(sorted_curve < 1.0 + RPRS)
    bal_fac = 0.01
    print(f"\n4. sorted light curve: 100 000 points, {in_transit * 100:.1f} % in transit, "
          f"fac {bal_fac}, {cores} threads")
    base = best(engine(sorted_curve, 1, bal_fac), rounds)
    plain = best(engine(sorted_curve, cores, bal_fac), rounds)
    balanced = best(lambda: power2ld.light_curve(sorted_curve, RPRS, C1, C2, fac=bal_fac,
                                                 nthreads=cores), rounds)
    print(f"   one thread, plain call        {base * 1e3:7.2f} ms")
    print(f"   plain call, {cores:2d} threads       {plain * 1e3:7.2f} ms   "
          f"speedup {base / plain:5.2f}")
    print(f"   light_curve, {cores:2d} threads      {balanced * 1e3:7.2f} ms   "
          f"speedup {base / balanced:5.2f}")

    sys.path.insert(0, str(HERE))
    import default_path

    _power2_ld._power2_ld(ds[:1], RPRS, C1, C2, FAC, cores)  # the setting the runs above changed
    default_path.main(rounds)
    import transits

    transits.main(rounds)
    import jax_ffi

    jax_ffi.main(rounds)
    import small_calls

    small_calls.main(rounds)
    import channels

    channels.main(rounds)
    import ttv

    ttv.main(rounds)
    import exposures

    exposures.main(rounds)
    import parametrisations

    parametrisations.main(rounds)
    import gradients

    gradients.main(rounds)
    import planet_light

    planet_light.main(rounds)
    import point_kernel

    point_kernel.main(rounds)
    import integrate_effects

    integrate_effects.main(rounds)
    import light_travel

    light_travel.main(rounds)
    import integrate_combos

    integrate_combos.main(rounds)
    import eccentric

    eccentric.main(rounds)
    import orbit_pass

    orbit_pass.main(rounds)


if __name__ == "__main__":
    sys.exit(main())
