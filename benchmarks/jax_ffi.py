"""Speed of power2ld.jax against the NumPy call doing the same work, as ratios in one run.

11. First JAX's floor: a jitted call of the times and nine scalars that returns the times, one
    that multiplies them by a scalar, and one whose only op is a custom call of a handler that
    writes ones (the transit handler's operands and attributes), at 1 000 and 10 000 times.
    Then, at 1 000 and 10 000 times, on one thread and on every thread the process is allowed,
    parameters jittered every call as a sampler moves them: `jax.jit` of power2ld.jax.transit
    against power2ld.transit; `jax.jit(jax.grad(...))` of the summed flux by all nine
    parameters against transit(grad=True); and `jax.vmap` over a batch of 64 parameter sets
    against the batched NumPy call power2ld.transits (goal for each: <= 1.3). The six calls
    of a row of sizes and threads are timed one after another in every round, best of the
    rounds; results made ready. Also the same two calls made 200 times in one jitted scan, as
    a sampler's jitted step makes them (JAX's dispatch paid once).
    Then `jax.vmap` over 200 channels (rprs, c1, c2 batched, the orbit not) at 5 000 times,
    which the handler computes as one call of the channels' model, against power2ld.transit
    with rprs, c1, c2 as (channels,) vectors (goal <= 1.3), measured alternately, best of
    the rounds; and the same batch with t0 one ulp apart row to row (an orbit a row, as
    every vmap was computed before). Last, `jax.jit` of transit with each effect against the
    NumPy call with the same keywords (1 000 times; no goal): the planet's light and the
    light-travel time over a whole orbit, transit times over four transits, exposures
    integrated to max_err.
    With --inline, JAX runs each call on the calling thread (jax_cpu_enable_async_dispatch
    off, a setting of the user's that must be made before the first array).

    With --by-threads, in place of all that: jit and jit(grad) against the NumPy calls at
    1 000 and 10 000 times on 1, 4, 8 and 15 threads (those the process is allowed at most),
    with JAX's async dispatch and inline, each in a process of its own; with --against DIR
    also the build installed in DIR (pip install --no-deps --target DIR .), its processes
    measured in turn with this build's, best of the rounds. Also the jitted custom call with
    partials alone (the handler and JAX's dispatch, no contraction) and NumPy new ÷ old.

Usage: python benchmarks/jax_ffi.py [--rounds N] [--inline] [--by-threads [--against DIR]]
(also run by benchmarks/run.py)
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import power2ld

NAMES = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")
BASE = (0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, 0.0, 90.0)
TIMES, BATCH, CALLS = 1000, 64, 200


def jittered(count, seed=0):
    """Parameter sets near BASE, as an MCMC chain's successive proposals."""
    rng = np.random.default_rng(seed)
    sets = np.tile(np.array(BASE), (count, 1))
    for column, scale in ((0, 1e-4), (2, 1e-3), (3, 1e-2), (4, 1e-2), (5, 1e-3), (6, 1e-3)):
        sets[:, column] += rng.normal(0.0, scale, count)
    return sets


def best_per_call(run, items, rounds):
    """Best over rounds of the mean time of run(item) over items, seconds."""
    run(items[0])
    best = np.inf
    for _ in range(rounds):
        start = time.perf_counter()
        for item in items:
            run(item)
        best = min(best, (time.perf_counter() - start) / len(items))
    return best


def alternating(runs, rounds):
    """Best over rounds of the mean time a call of each run(item) over its items, seconds: one
    pass of each in turn every round, so that they all see the same machine."""
    for run, items in runs:
        run(items[0])
    best = [np.inf] * len(runs)
    for _ in range(rounds):
        for i, (run, items) in enumerate(runs):
            start = time.perf_counter()
            for item in items:
                run(item)
            best[i] = min(best[i], (time.perf_counter() - start) / len(items))
    return best


def floors(rounds, tj, jax_rows):
    """JAX's own cost of a jitted call of the times and nine scalars: one that returns the
    times, one that uses the scalars, and one whose only op is a custom call of a handler that
    writes ones, with the transit handler's operands and attributes."""
    import jax
    import jax.numpy as jnp

    from power2ld import _xla

    jax.ffi.register_ffi_target("power2ld_bench_floor", _xla._floor(), platform="cpu",
                                api_version=1)
    attributes = dict(exp_time=np.float64(0.0), supersample=np.int64(1),
                      max_err=np.float64(1e-6))
    result = jax.ShapeDtypeStruct(tj.shape, jnp.float64)
    noop = jax.jit(lambda t, *p: t)
    scaled = jax.jit(lambda t, *p: t * p[0])
    ffi = jax.jit(lambda t, *p: jax.ffi.ffi_call("power2ld_bench_floor", result)(
        t, *p, **attributes))
    times = alternating([(lambda p, f=f: f(tj, *p).block_until_ready(), jax_rows)
                         for f in (noop, scaled, ffi)], rounds)
    print(f"   floor at {tj.size} times: a jitted call of (t, nine scalars) that returns t "
          f"{times[0] * 1e6:.1f} us, that returns t * t0 {times[1] * 1e6:.1f} us, whose only op "
          f"is a custom call with the transit's operands {times[2] * 1e6:.1f} us")


def compared(rounds, times, threads, cores):
    """jit, jit(grad) and vmap over BATCH parameter sets against the NumPy calls doing the
    same work, alternating, on `threads` threads (0: every thread allowed)."""
    import jax
    import jax.numpy as jnp

    from power2ld import _xla
    from power2ld import jax as p2

    t = np.linspace(-0.12, 0.12, times)
    tj = jnp.asarray(t)
    count = max(4, 40_000 // times)
    sets = jittered(count)
    rows = [tuple(float(v) for v in row) for row in sets]
    jax_rows = [tuple(jnp.asarray(v) for v in row) for row in sets]
    batches = [jittered(BATCH, seed=s) for s in range(1, 1 + max(3, 10_000 // times))]
    jax_batches = [tuple(jnp.asarray(b[:, c]) for c in range(9)) for b in batches]
    tables = [{n: b[:, c] for c, n in enumerate(NAMES)} for b in batches]
    nthreads = threads or None

    flux = jax.jit(lambda *p: p2.transit(tj, *p))
    loss = jax.jit(jax.grad(lambda *p: p2.transit(tj, *p).sum(), argnums=tuple(range(9))))
    batched = jax.jit(jax.vmap(lambda *p: p2.transit(tj, *p)))
    runs = [
        (lambda p: flux(*p).block_until_ready(), jax_rows),
        (lambda p: power2ld.transit(t, *p, nthreads=nthreads), rows),
        (lambda p: jax.block_until_ready(loss(*p)), jax_rows),
        (lambda p: power2ld.transit(t, *p, grad=True, nthreads=nthreads), rows),
        (lambda p: batched(*p).block_until_ready(), jax_batches),
        (lambda p: power2ld.transits(p, t, client=False, nthreads=nthreads), tables),
    ]
    _xla._threads(threads)
    try:
        best = alternating(runs, rounds)
    finally:
        _xla._threads(0)
    label = "one thread" if threads == 1 else f"{cores} threads"
    names = [("jax.jit(transit)", "transit"), ("jax.jit(jax.grad(...))", "transit(grad=True)"),
             (f"jax.vmap, {BATCH} sets", f"transits, {BATCH} rows")]
    for (jax_name, np_name), jax_time, np_time in zip(names, best[::2], best[1::2]):
        print(f"   {times:6d}  {label:11s} {jax_name:24s} {jax_time * 1e6:8.1f}   "
              f"{np_name:20s} {np_time * 1e6:8.1f}   {jax_time / np_time:5.2f}")


def main(rounds=7, inline=False):
    print("\n11. power2ld.jax against NumPy, parameters jittered each call"
          + (" (JAX's calls inline, without async dispatch)" if inline else ""))
    try:
        import jax
    except ImportError:
        print("   skipped: jax is not installed (the [jax] extra)")
        return
    jax.config.update("jax_enable_x64", True)
    if inline:
        jax.config.update("jax_cpu_enable_async_dispatch", False)
    import jax.numpy as jnp

    from power2ld import _threads
    from power2ld import jax as p2

    cores = _threads.count(None)
    for times in (TIMES, 10 * TIMES):
        tj = jnp.asarray(np.linspace(-0.12, 0.12, times))
        floors(rounds, tj, [tuple(jnp.asarray(v) for v in row) for row in jittered(50)])
    print(f"   {'times':>6s}  {'threads':11s} {'JAX':24s} {'us':>8s}   {'NumPy':20s} {'us':>8s}"
          f"   ratio  goal <= 1.3")
    for times in (TIMES, 10 * TIMES):
        for threads in (1, 0):
            compared(rounds, times, threads, cores)

    # The same calls as a sampler's jitted step makes them: a scan over the parameter sets in
    # one jitted call, so that JAX's dispatch of a call is paid once for them all.
    t = np.linspace(-0.12, 0.12, TIMES)
    tj = jnp.asarray(t)
    sets = jittered(CALLS)
    rows = [tuple(float(v) for v in row) for row in sets]
    columns = tuple(jnp.asarray(sets[:, c]) for c in range(9))

    def scanned(step):
        def run(*columns):
            return jax.lax.scan(lambda total, p: (total + step(*p), None), 0.0, columns)[0]
        return jax.jit(run)

    in_scan = [
        ("transit in a jitted scan", scanned(lambda *p: p2.transit(tj, *p).sum()),
         lambda p: power2ld.transit(t, *p)),
        ("jax.grad in a jitted scan", scanned(lambda *p: sum(jax.grad(
            lambda *p: p2.transit(tj, *p).sum(), argnums=tuple(range(9)))(*p))),
         lambda p: power2ld.transit(t, *p, grad=True)),
    ]
    for name, run, np_run in in_scan:
        jax_time, np_time = alternating(
            [(lambda c, run=run: jax.block_until_ready(run(*c)), [columns]), (np_run, rows)],
            rounds)
        jax_time /= CALLS
        print(f"   {TIMES:6d}  {cores:2d} threads  {name:24s} {jax_time * 1e6:8.1f}   "
              f"{'(as above)':20s} {np_time * 1e6:8.1f}   {jax_time / np_time:5.2f}")

    channels(rounds)
    effects(rounds)


def channels(rounds=7, count=200, times=5000):
    """vmap over channels against transit with (channels,) vectors, alternating the two."""
    import jax
    import jax.numpy as jnp

    from power2ld import jax as p2

    t = np.linspace(-0.15, 0.15, times)
    tj = jnp.asarray(t)
    rng = np.random.default_rng(3)
    rprs = 0.1 + rng.normal(0.0, 2e-3, count)
    c1 = 0.7 + rng.normal(0.0, 1e-2, count)
    c2 = 0.6 + rng.normal(0.0, 1e-2, count)
    orbit = (0.0, 3.0, 8.0, 87.0)  # t0, per, a, inc
    batched = jax.jit(jax.vmap(lambda r, a, b: p2.transit(tj, orbit[0], orbit[1], r, orbit[2],
                                                          orbit[3], a, b)))
    law = tuple(jnp.asarray(v) for v in (rprs, c1, c2))

    def run_jax():
        batched(*law).block_until_ready()

    def run_numpy():
        power2ld.transit(t, orbit[0], orbit[1], rprs, orbit[2], orbit[3], c1, c2)

    # the same batch with t0 one ulp apart row to row: an orbit a row, as every vmap was
    # computed before the channels' call
    apart = jnp.asarray(np.nextafter(0.0, 1.0) * np.arange(count))
    rowwise = jax.jit(jax.vmap(lambda t0, r, a, b: p2.transit(tj, t0, orbit[1], r, orbit[2],
                                                              orbit[3], a, b)))

    def run_rows():
        rowwise(apart, *law).block_until_ready()

    runs = (run_jax, run_numpy, run_rows)
    for run in runs:
        run()
    best = dict.fromkeys(runs, np.inf)
    for _ in range(rounds):
        for run in runs:
            start = time.perf_counter()
            run()
            best[run] = min(best[run], time.perf_counter() - start)
    jax_time, np_time = best[run_jax], best[run_numpy]
    print(f"   {'jax.vmap, 200 channels':26s} {jax_time * 1e6 / count:8.1f}   "
          f"{'transit, (200,) vectors':22s} {np_time * 1e6 / count:8.1f}   "
          f"{jax_time / np_time:5.2f}   (us a channel, 5 000 times)")
    print(f"   {'  an orbit a row':26s} {best[run_rows] * 1e6 / count:8.1f}   "
          f"{'(as above)':22s} {np_time * 1e6 / count:8.1f}   {best[run_rows] / np_time:5.2f}")


def effects(rounds=7):
    """jax.jit(transit) with each effect against the NumPy call with the same keywords."""
    import jax
    import jax.numpy as jnp

    from power2ld import jax as p2

    elements = BASE
    whole = np.linspace(-0.2, 3.2, TIMES)
    four = np.concatenate([k * 3.0 + np.linspace(-0.12, 0.12, TIMES // 4) for k in range(4)])
    cases = [
        ("planet's light and rstar", whole,
         dict(fp=1e-3, phase_function="cosine", fp_night=1e-4, hotspot_offset=5.0, rstar=1.0)),
        ("transit times", four, dict(transit_times=np.array([0.001, 3.002, 5.999, 9.0]))),
        ("integrated exposures", np.linspace(-0.12, 0.12, TIMES),
         dict(exp_time=0.0208, supersample="integrate")),
    ]
    for name, t, keywords in cases:
        tj = jnp.asarray(t)
        flux = jax.jit(lambda *p, tj=tj, keywords=keywords: p2.transit(tj, *p, **keywords))
        jax_time = best_per_call(lambda p: flux(*p).block_until_ready(), [elements], rounds)
        np_time = best_per_call(lambda p: power2ld.transit(t, *p, **keywords), [elements],
                                rounds)
        print(f"   {'jax.jit, ' + name:38s} {jax_time * 1e6:8.1f}   {'NumPy':10s} "
              f"{np_time * 1e6:8.1f}   {jax_time / np_time:5.2f}")


BY_THREADS = (1, 4, 8, 15)


def by_threads_worker(inline):
    """Measures on request (a line "times threads calls" on stdin) jit, the custom call with
    partials alone, jit(grad) and the NumPy calls, alternating; prints their mean times a call
    as a JSON line."""
    import jax
    jax.config.update("jax_enable_x64", True)
    if inline:
        jax.config.update("jax_cpu_enable_async_dispatch", False)
    import jax.numpy as jnp

    from power2ld import _xla
    from power2ld import jax as p2

    compiled = {}

    def calls_for(times):
        if times not in compiled:
            t = np.linspace(-0.12, 0.12, times)
            tj = jnp.asarray(t)
            attributes = dict(exp_time=np.float64(0.0), supersample=np.int64(1),
                              max_err=np.float64(1e-6))
            flux = jax.jit(lambda *p: p2.transit(tj, *p))
            alone = jax.jit(lambda *p: p2._call(p2._TARGETS["transit_grad"], tj, p, 9,
                                                attributes))
            loss = jax.jit(jax.grad(lambda *p: p2.transit(tj, *p).sum(),
                                    argnums=tuple(range(9))))
            sets = jittered(max(4, 20_000 // times))
            compiled[times] = (t, flux, alone, loss, [tuple(float(v) for v in r) for r in sets],
                               [tuple(jnp.asarray(v) for v in r) for r in sets])
        return compiled[times]

    for line in sys.stdin:
        times, threads = (int(v) for v in line.split())
        t, flux, alone, loss, rows, jax_rows = calls_for(times)
        runs = {
            "jit": (lambda p: flux(*p).block_until_ready(), jax_rows),
            "numpy": (lambda p: power2ld.transit(t, *p, nthreads=threads), rows),
            "call with partials": (lambda p: jax.block_until_ready(alone(*p)), jax_rows),
            "grad": (lambda p: jax.block_until_ready(loss(*p)), jax_rows),
            "numpy grad": (lambda p: power2ld.transit(t, *p, grad=True, nthreads=threads),
                           rows),
        }
        _xla._threads(threads)
        try:
            best = alternating(list(runs.values()), 1)
        finally:
            _xla._threads(0)
        print(json.dumps(dict(zip(runs, best))), flush=True)


def by_threads(rounds=7, against=None):
    """jit and jit(grad) ÷ NumPy on BY_THREADS threads, async and inline, this build and the
    one in `against`, each a process; the processes measured in turn, best of the rounds."""
    from power2ld import _threads

    cores = _threads.count(None)
    counts = sorted({min(c, cores) for c in BY_THREADS})
    builds = [("new", None)] + ([("old", against)] if against else [])
    workers = {}
    for build, path in builds:
        env = dict(os.environ)
        if path:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, (path, env.get("PYTHONPATH"))))
        for mode in ("async", "inline"):
            command = [sys.executable, os.path.abspath(__file__), "--worker"]
            if mode == "inline":
                command.append("--inline")
            workers[build, mode] = subprocess.Popen(
                command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    cells = [(times, threads) for times in (TIMES, 10 * TIMES) for threads in counts]
    best = {}
    try:
        for _ in range(rounds + 1):  # the first round warms up (compiles, starts workers)
            for cell in cells:
                for key, worker in workers.items():
                    worker.stdin.write(f"{cell[0]} {cell[1]}\n")
                    worker.stdin.flush()
                    got = json.loads(worker.stdout.readline())
                    old = best.setdefault((key, cell), got)
                    best[key, cell] = {k: min(v, old[k]) for k, v in got.items()}
    finally:
        for worker in workers.values():
            worker.stdin.close()
            worker.wait()
    print("\n11b. power2ld.jax ÷ NumPy by threads, JAX's async dispatch and inline"
          + (f" (old: {against})" if against else "") + "; us a call, best of the rounds")
    print(f"   {'times':>6s} {'threads':>7s} {'mode':6s} {'build':5s} {'jit':>6s} {'NumPy':>6s} "
          f"{'ratio':>5s}   {'grad':>6s} {'NumPy':>6s} {'ratio':>5s}   {'call':>6s}"
          + ("   NumPy new÷old" if against else ""))
    for times, threads in cells:
        for mode in ("async", "inline"):
            for build, _ in builds:
                b = best[(build, mode), (times, threads)]
                line = (f"   {times:6d} {threads:7d} {mode:6s} {build:5s} {b['jit'] * 1e6:6.1f} "
                        f"{b['numpy'] * 1e6:6.1f} {b['jit'] / b['numpy']:5.2f}   "
                        f"{b['grad'] * 1e6:6.1f} {b['numpy grad'] * 1e6:6.1f} "
                        f"{b['grad'] / b['numpy grad']:5.2f}   "
                        f"{b['call with partials'] * 1e6:6.1f}")
                if against and build == "new":
                    o = best[("old", mode), (times, threads)]
                    line += (f"   {b['numpy'] / o['numpy']:5.2f} "
                             f"{b['numpy grad'] / o['numpy grad']:5.2f} (grad)")
                print(line)
    print("   call: the jitted custom call with partials alone, as grad makes it (no "
          "contraction of the partials, one result); grad − call is JAX's own work after it")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    parser.add_argument("--inline", action="store_true",
                        help="JAX's calls on the calling thread (no async dispatch)")
    parser.add_argument("--by-threads", action="store_true",
                        help="only jit and jit(grad) by threads, async and inline")
    parser.add_argument("--against", metavar="DIR",
                        help="with --by-threads: also the build installed in DIR")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        by_threads_worker(arguments.inline)
    elif arguments.by_threads:
        by_threads(arguments.rounds, arguments.against)
    else:
        main(arguments.rounds, arguments.inline)
