"""Speed of channels on one orbit: transit() with rprs, c1, c2 as vectors (a spectroscopic light
curve) against the loops it replaces.

14. 200 channels x 5 000 times across the transit, max_err 1e-6, one thread: µs per
    channel for a loop of transit() (goal: the channels' call some 4 x faster), for transits()
    (whose rows on one orbit now take the channels' call) and for its rows computed one by one
    by the engine, and for the channels' call; of that, the channels' curves alone (the same
    call at times where no body touches the star: the interpolants' builds, which transit()
    makes for every channel too), and of those the rows alone (the same by the kernel: no
    build, only the orbit, making each curve and writing its rows), with where a channel's
    time goes (build, evaluation at the touching points, the rest); the same with
    grad=True; with transit_times and with fp a channel's value, against their loops; the
    largest error against max_err 1e-12. Then the channels' call on every usable core (flux,
    and grad=True) and on half of them: its speedup over one thread against the machine's
    ceiling for the same work, as many one-thread calls at once in processes of their own as
    there are threads, the three measured in turn in each round (goal: >= 0.8 x the
    ceiling); and the call in a row against after a 3 ms pause (the workers asleep).
    (benchmarks/channel_timeline.py shows where such a call's time goes, from a build with a
    timeline compiled in.)

With --against DIR (a directory holding another build of the package, put first on
PYTHONPATH in a process of its own): the loop of transit() of that build against this build's
channels' call, one thread, their rounds alternating (flux and grad=True), beside this build's
loop of transit() (goal: the channels' call some 4 x faster a channel than the other build's
loop).

Usage: python benchmarks/channels.py [--rounds N] [--against DIR]   (also run by
benchmarks/run.py)
"""

import argparse
import math
import multiprocessing as mp
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from against import cpu_ticks, stolen_share

import power2ld
from power2ld import _core, _threads

CHANNELS, TIMES = 200, 5000
ORBIT = dict(t0=0.0, per=3.0, a=8.0, inc=87.0)
PHASE = dict(phase_function="cosine", fp_night=1e-5, hotspot_offset=10.0, a_ellip=2e-5)


def spectrum(channels=CHANNELS, seed=3):
    """Radii with a feature and a law that varies with wavelength, as a transmission spectrum's."""
    x = np.linspace(0.0, 1.0, channels)
    rng = np.random.default_rng(seed)
    rprs = 0.1 + 0.002 * np.exp(-0.5 * ((x - 0.4) / 0.05) ** 2) + rng.normal(0, 1e-4, channels)
    return rprs, 0.75 - 0.3 * x, 0.65 - 0.2 * x


def times(count=TIMES):
    return np.linspace(-0.12, 0.12, count)


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def calls(nthreads=1, grad=False):
    """The four ways of computing the channels, each a function of no arguments."""
    rprs, c1, c2 = spectrum()
    t = times()
    rows = list(zip(rprs.tolist(), c1.tolist(), c2.tolist()))
    n = len(rows)
    params = dict(t0=np.full(n, ORBIT["t0"]), per=np.full(n, ORBIT["per"]), rprs=rprs,
                  a=np.full(n, ORBIT["a"]), inc=np.full(n, ORBIT["inc"]), c1=c1, c2=c2,
                  ecc=np.zeros(n), w=np.full(n, 90.0))
    elements = np.array([params[name] for name in _core.TRANSIT_PARAMETERS])
    elements[[4, 8]] = np.radians(elements[[4, 8]])
    return {
        "loop of transit()": lambda: [power2ld.transit(t, rprs=r, c1=x, c2=y, nthreads=nthreads,
                                                       grad=grad, **ORBIT) for r, x, y in rows],
        "transits()": None if grad else lambda: power2ld.transits(params, t, nthreads=nthreads,
                                                                  client=False),
        "rows one by one (engine)": None if grad else lambda: _core.transits(
            elements, t, None, 0.0, 1, 1e-6, nthreads, _core.AUTOMATIC),
        "channels' call": lambda: power2ld.transit(t, rprs=rprs, c1=c1, c2=c2,
                                                   nthreads=nthreads, grad=grad, **ORBIT),
        "  of which the curves": lambda: power2ld.transit(t + 1.0, rprs=rprs, c1=c1, c2=c2,
                                                          nthreads=nthreads, grad=grad, **ORBIT),
        "  of which the rows alone": lambda: rows_alone(t + 1.0, rprs, c1, c2, nthreads, grad),
    }


def rows_alone(t, rprs, c1, c2, nthreads, grad):
    """The channels' call where no body touches the star, by the kernel: no build and no
    evaluation, only the orbit, each channel's curve made and its rows written."""
    fn = _core.transit_channels_grad if grad else _core.transit_channels
    return fn(t, ORBIT["t0"], ORBIT["per"], ORBIT["a"], math.radians(ORBIT["inc"]), 0.0,
              math.radians(90.0), rprs, c1, c2, 0.0, 1, 1e-6, nthreads, _core.KERNEL)


def one_thread(rounds, grad):
    runs = {name: fn for name, fn in calls(1, grad).items() if fn is not None}
    spent = {name: [] for name in runs}
    for _ in range(rounds):  # in turn, so that each sees the same machine
        for name, fn in runs.items():
            spent[name].append(seconds(fn))
    loop = spent["loop of transit()"]
    for name, values in spent.items():
        ratio = statistics.median(a / b for a, b in zip(loop, values))
        print(f"   {name:26s} {min(values) / CHANNELS * 1e6:7.1f} us/channel   "
              f"loop / it {min(loop) / min(values):5.2f} (median of rounds {ratio:4.2f})")
    best = {name: min(values) / CHANNELS * 1e6 for name, values in spent.items()}
    call, curves = best["channels' call"], best["  of which the curves"]
    rows = best["  of which the rows alone"]
    print(f"   where a channel's time goes: the curve's build {curves - rows:5.1f} us, the "
          f"evaluation at the touching points {call - curves:5.1f}, the rest (the orbit's "
          f"share, making the curve, writing its rows) {rows:5.1f}")


def _ceiling_run(args):
    """One process's share of a round of the ceiling: the best of `repeats` one-thread
    channels' calls, made while the other processes make theirs."""
    barrier, repeats = args
    fn = _CEILING_CALL[0]
    barrier.wait()
    return min(seconds(fn) for _ in range(repeats))


_CEILING_CALL = []  # the processes' call, made before they are forked


def every_core(rounds, cores, label="", **kwargs):
    """Rounds of, in turn: the one-thread call, the call on every core, and the machine's
    ceiling for the same work (as many one-thread calls at once, in processes of their own,
    as there are cores); the ratio of speedup to ceiling a round, and its median."""
    fn1, fn = calls(1, **kwargs)["channels' call"], calls(cores, **kwargs)["channels' call"]
    _CEILING_CALL[:] = [fn1]
    repeats = 3
    ctx = mp.get_context("fork")  # a child of a threaded parent computes on one thread
    ones, manys, ceilings, in_a_row, paused = [], [], [], [], []
    ticks = cpu_ticks()
    with ctx.Manager() as manager:
        barrier = manager.Barrier(cores)
        with ctx.Pool(cores) as pool:
            pool.map(_ceiling_run, [(barrier, 1)] * cores, chunksize=1)  # warm
            for _ in range(rounds):
                one = min(seconds(fn1) for _ in range(repeats))
                many = min(seconds(fn) for _ in range(2 * repeats))
                bests = pool.map(_ceiling_run, [(barrier, repeats)] * cores, chunksize=1)
                # the call in a row, and after a pause longer than the workers watch for the
                # next call (a sampler's step between calls: they sleep, and are woken)
                fn()
                in_a_row.append(seconds(fn))
                time.sleep(0.003)
                paused.append(seconds(fn))
                ones.append(one)
                manys.append(many)
                ceilings.append(cores * one / max(bests))
    stolen = stolen_share(ticks, cpu_ticks())
    ratios = [one / many / ceiling for one, many, ceiling in zip(ones, manys, ceilings)]
    one, many = min(ones), min(manys)
    print(f"   {cores} threads{label}: {many / CHANNELS * 1e6:6.2f} us/channel, speedup "
          f"{one / many:5.2f} over one thread (ideal {cores}); the machine's ceiling ({cores} "
          f"one-thread calls at once) {statistics.median(ceilings):5.2f}; speedup / ceiling "
          f"median {statistics.median(ratios):4.2f} (rounds {min(ratios):4.2f}-"
          f"{max(ratios):4.2f})   goal >= 0.8; {stolen}")
    print(f"      the call in a row: median {statistics.median(in_a_row) * 1e3:6.3f} ms, after a "
          f"3 ms pause (the workers asleep) {statistics.median(paused) * 1e3:6.3f} ms")


def with_effects(rounds):
    """One thread: the channels' call with transit_times (on the shared orbits of the epochs),
    with fp a channel's value (the orbit and the light's shared terms computed once), and an
    emission spectrum's whole orbit (a phase curve, fp a channel's value; circular and
    eccentric), against their loops."""
    rprs, c1, c2 = spectrum()
    t = np.concatenate([times() / 2 + k * ORBIT["per"] for k in range(2)])
    late = ORBIT["t0"] + ORBIT["per"] * np.arange(2) + np.array([0.002, -0.003])
    fp = np.linspace(1e-4, 1e-3, CHANNELS)
    whole = ORBIT["t0"] + np.linspace(0.0, ORBIT["per"], TIMES)
    rows = list(zip(rprs.tolist(), c1.tolist(), c2.tolist(), fp.tolist()))
    pairs = {
        "transit_times": (
            lambda: [power2ld.transit(t, rprs=r, c1=x, c2=y, nthreads=1, transit_times=late,
                                      **ORBIT) for r, x, y, _ in rows],
            lambda: power2ld.transit(t, rprs=rprs, c1=c1, c2=c2, nthreads=1,
                                     transit_times=late, **ORBIT)),
        "fp (eclipse depth)": (
            lambda: [power2ld.transit(t, rprs=r, c1=x, c2=y, nthreads=1, fp=f, **ORBIT)
                     for r, x, y, f in rows],
            lambda: power2ld.transit(t, rprs=rprs, c1=c1, c2=c2, nthreads=1, fp=fp, **ORBIT)),
        "fp, whole orbit": (
            lambda: [power2ld.transit(whole, rprs=r, c1=x, c2=y, nthreads=1, fp=f, **PHASE,
                                      **ORBIT) for r, x, y, f in rows],
            lambda: power2ld.transit(whole, rprs=rprs, c1=c1, c2=c2, nthreads=1, fp=fp,
                                     **PHASE, **ORBIT)),
        "fp, eccentric orbit": (
            lambda: [power2ld.transit(whole, rprs=r, c1=x, c2=y, nthreads=1, fp=f, ecc=0.2,
                                      w=60.0, **PHASE, **ORBIT) for r, x, y, f in rows],
            lambda: power2ld.transit(whole, rprs=rprs, c1=c1, c2=c2, nthreads=1, fp=fp, ecc=0.2,
                                     w=60.0, **PHASE, **ORBIT)),
    }
    for name, (loop, call) in pairs.items():
        spent_loop, spent_call = [], []
        for _ in range(rounds):
            spent_loop.append(seconds(loop))
            spent_call.append(seconds(call))
        print(f"   with {name:20s} loop {min(spent_loop) / CHANNELS * 1e6:7.1f} us/channel, "
              f"channels' call {min(spent_call) / CHANNELS * 1e6:7.1f} "
              f"(loop / it {min(spent_loop) / min(spent_call):4.2f})")


def accuracy(count=20):
    rprs, c1, c2 = (x[:: CHANNELS // count] for x in spectrum())
    t = times()
    fast = power2ld.transit(t, rprs=rprs, c1=c1, c2=c2, **ORBIT)
    exact = power2ld.transit(t, rprs=rprs, c1=c1, c2=c2, max_err=1e-12, **ORBIT)
    return float(np.abs(fast - exact).max())


def loop_of_transit(repeats, grad):
    """For --against: the best of `repeats` loops of transit() of the build imported here, in
    seconds, printed."""
    loop = calls(1, grad)["loop of transit()"]
    print(min(seconds(loop) for _ in range(repeats)))


def against_build(rounds, against, repeats=3):
    """The other build's loop of transit() (in a process of its own) against this build's
    channels' call and its loop, one thread, in turn each round; µs a channel, best of
    rounds, and the ratios."""
    here = os.path.abspath(__file__)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.abspath(against)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    print(f"\n14. channels against the loop of transit() of the build in {against}: "
          f"{CHANNELS} channels x {TIMES} times, one thread (goal: the channels' call some 4 x "
          f"faster a channel than that loop)")
    for grad in (False, True):
        runs = calls(1, grad)
        other, loop, call = [], [], []
        for _ in range(max(3, rounds // 2) if grad else rounds):
            text = subprocess.run(
                [sys.executable, here, "--loop-of-transit", str(repeats)]
                + (["--grad"] if grad else []),
                env=env, cwd=os.path.dirname(here), check=True, capture_output=True,
                text=True).stdout
            other.append(float(text.split()[-1]))
            loop.append(min(seconds(runs["loop of transit()"]) for _ in range(repeats)))
            call.append(min(seconds(runs["channels' call"]) for _ in range(repeats)))
        us = {name: min(values) / CHANNELS * 1e6
              for name, values in (("other", other), ("loop", loop), ("call", call))}
        label = "grad=True" if grad else "flux"
        print(f"   {label:9s} the other build's loop {us['other']:7.1f} us/channel, this build's "
              f"loop {us['loop']:7.1f}, channels' call {us['call']:7.1f}: other loop / call "
              f"{us['other'] / us['call']:5.2f} (median of rounds "
              f"{statistics.median(a / b for a, b in zip(other, call)):4.2f}), this loop / "
              f"call {us['loop'] / us['call']:5.2f}")


def main(rounds=7, against=None):
    if against is not None:
        against_build(rounds, against)
        return True
    cores = _threads.usable_cpus()
    print(f"\n14. channels: {CHANNELS} channels x {TIMES} times on one orbit, max_err 1e-6 "
          f"(goal: the channels' call some 4 x faster a channel than the loop; on every core "
          f">= 0.8 x the machine's ceiling)")
    print("   one thread, flux:")
    one_thread(rounds, grad=False)
    print("   one thread, grad=True:")
    one_thread(max(3, rounds // 2), grad=True)
    print(f"   one thread, {TIMES} times over two transits:")
    with_effects(max(3, rounds // 2))
    error = accuracy()
    print(f"   largest error against max_err 1e-12 (every 10th channel): {error * 1e6:.3f} ppm")
    if cores > 1:
        # half the cores too: on a machine others share, what the call does where cores are free
        for count in sorted({max(2, cores // 2), cores}):
            every_core(rounds, count)
        every_core(max(3, rounds // 2), cores, ", grad=True", grad=True)
    else:
        print("   one usable core: no thread scaling to measure")
    return math.isfinite(error)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    parser.add_argument("--against", metavar="DIR",
                        help="a directory holding another build of power2ld")
    parser.add_argument("--loop-of-transit", type=int, metavar="REPEATS", help=argparse.SUPPRESS)
    parser.add_argument("--grad", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.loop_of_transit is not None:
        loop_of_transit(arguments.loop_of_transit, arguments.grad)
    else:
        main(arguments.rounds, arguments.against)
