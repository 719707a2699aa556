"""Speed of power2ld.jax against the NumPy call doing the same work, as ratios in one run.

11. At 1 000 times across the transit, parameters jittered every call as a sampler moves them:
    `jax.jit` of power2ld.jax.transit against power2ld.transit; `jax.jit(jax.grad(...))` of
    the summed flux by all nine parameters against transit(grad=True); and `jax.vmap` over a
    batch of 200 parameter sets against the batched NumPy call power2ld.transits (goal for
    each: <= 1.3). Both sides on every thread the process is allowed, results made ready.
    Also the same two calls made 200 times in one jitted scan, as a sampler's jitted step
    makes them (JAX's dispatch paid once), and JAX's own cost of a trivial jitted call. The
    calls with partials twice, side by side: on one thread below 4 096 points, as the
    handlers run them, and ("threads as NumPy") on the threads the NumPy call chooses, as
    they ran before.
    Then `jax.vmap` over 200 channels (rprs, c1, c2 batched, the orbit not) at 5 000 times,
    which the handler computes as one call of the channels' model, against power2ld.transit
    with rprs, c1, c2 as (channels,) vectors (goal <= 1.3), measured alternately, best of
    the rounds; and the same batch with t0 one ulp apart row to row (an orbit a row, as
    every vmap was computed before). Last, `jax.jit` of transit with each effect against the
    NumPy call with the same keywords (1 000 times; no goal): the planet's light and the
    light-travel time over a whole orbit, transit times over four transits, exposures
    integrated to max_err.

Usage: python benchmarks/jax_ffi.py [--rounds N]   (also run by benchmarks/run.py)
"""

import argparse
import time

import numpy as np

import power2ld

NAMES = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")
BASE = (0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, 0.0, 90.0)
TIMES, BATCH, CALLS = 1000, 200, 200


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


def main(rounds=7):
    print("\n11. power2ld.jax against NumPy, 1 000 times, parameters jittered each call")
    try:
        import jax
    except ImportError:
        print("   skipped: jax is not installed (the [jax] extra)")
        return
    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp

    from power2ld import _xla
    from power2ld import jax as p2

    t = np.linspace(-0.12, 0.12, TIMES)
    tj = jnp.asarray(t)
    sets = jittered(CALLS)
    rows = [tuple(float(v) for v in row) for row in sets]
    jax_rows = [tuple(jnp.asarray(v) for v in row) for row in sets]

    flux = jax.jit(lambda *p: p2.transit(tj, *p))
    loss = jax.jit(jax.grad(lambda *p: p2.transit(tj, *p).sum(), argnums=tuple(range(9))))
    cases = [
        ("jax.jit(transit)", lambda p: flux(*p).block_until_ready(),
         "transit", lambda p: power2ld.transit(t, *p)),
        ("jax.jit(jax.grad(...))", lambda p: jax.block_until_ready(loss(*p)),
         "transit(grad=True)", lambda p: power2ld.transit(t, *p, grad=True)),
    ]
    print(f"   {'JAX':26s} {'us':>8s}   {'NumPy':22s} {'us':>8s}   ratio  goal <= 1.3")

    def as_numpy(run):
        """run, its handlers' small calls with partials on the NumPy call's threads."""
        def threaded(*args):
            _xla._small_grad_on_one_thread(False)
            try:
                return run(*args)
            finally:
                _xla._small_grad_on_one_thread(True)
        return threaded

    cases.append(("  threads as NumPy", as_numpy(cases[1][1])) + cases[1][2:])

    for jax_name, jax_run, np_name, np_run in cases:
        jax_time = best_per_call(jax_run, jax_rows, rounds)
        np_time = best_per_call(np_run, rows, rounds)
        print(f"   {jax_name:26s} {jax_time * 1e6:8.1f}   {np_name:22s} {np_time * 1e6:8.1f}   "
              f"{jax_time / np_time:5.2f}")

    # The same calls as a sampler's jitted step makes them: a scan over the parameter sets in
    # one jitted call, so that JAX's dispatch of a call is paid once for them all.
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
    in_scan.append(("  threads as NumPy",) + in_scan[1][1:])
    for name, run, np_run in in_scan:
        def call(c, run=run):
            return jax.block_until_ready(run(*c))
        jax_time = best_per_call(as_numpy(call) if name.startswith(" ") else call, [columns],
                                 rounds)
        jax_time /= CALLS
        np_time = best_per_call(np_run, rows, rounds)
        print(f"   {name:26s} {jax_time * 1e6:8.1f}   {'(as above)':22s} {np_time * 1e6:8.1f}   "
              f"{jax_time / np_time:5.2f}")
    trivial = jax.jit(lambda *p: tj * p[0])
    dispatch = best_per_call(lambda p: trivial(*p).block_until_ready(), jax_rows, rounds)
    print(f"   (JAX's own cost of a jitted call of nine scalars that multiplies the times by "
          f"one: {dispatch * 1e6:.1f} us)")

    batches = [jittered(BATCH, seed=s) for s in range(1, 6)]
    batched = jax.jit(jax.vmap(lambda *p: p2.transit(tj, *p)))
    jax_batches = [tuple(jnp.asarray(b[:, c]) for c in range(9)) for b in batches]
    tables = [{n: b[:, c] for c, n in enumerate(NAMES)} for b in batches]
    jax_time = best_per_call(lambda p: batched(*p).block_until_ready(), jax_batches, rounds)
    np_time = best_per_call(lambda p: power2ld.transits(p, t, client=False), tables, rounds)
    print(f"   {'jax.vmap, 200 sets':26s} {jax_time * 1e6:8.1f}   {'transits, 200 rows':22s} "
          f"{np_time * 1e6:8.1f}   {jax_time / np_time:5.2f}")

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


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    main(parser.parse_args().rounds)
