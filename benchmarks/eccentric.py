"""Cost of an eccentric orbit against the same circular one, on a whole orbit and in exposures.

24. A hot Jupiter's whole orbit at 100 000 times (a = 8, inc = 87°, w = 60°), e = 0, 0.1 and
    0.5, the flux and the flux with partials (grad=True), one thread, rprs jittered every
    call so that nothing is reused; each figure the best of its rounds, the orbits measured
    in alternation; the eccentric ones' time over the circular one's. Also 100 000 times away
    from the transit (phases 0.15 to 0.85), where no time touches the star.

    Then integrated exposures (supersample="integrate", max_err 1e-6) on the same orbit,
    e = 0, 0.1, 0.3 and 0.6: 10 000 30-minute exposures at 30-minute cadence (208 days, some
    69 orbits) and 10 000 exposures over the transits only, against supersample=10 of the same
    exposures (the goal: integrated <= sampled) and against the circular orbit's integrated
    exposures, the calls alternating.

    With --against DIR (a directory holding another build of the package, as
    `pip install --no-deps --target DIR .` makes it), the same figures for that build too,
    the two builds' rounds alternating in one run (each in a process of its own), and each
    figure's ratio between them.

Usage: python benchmarks/eccentric.py [--rounds N] [--against DIR]   (also run by
benchmarks/run.py)
"""

import json
import math

import numpy as np
from against import rounds_of, run, seconds

import power2ld

ORBIT = dict(t0=0.0, per=3.0, a=8.0, inc=87.0, c1=0.7, c2=0.6, w=60.0)
RPRS = 0.1
ECCENTRICITIES = (0.0, 0.1, 0.5)
COUNT = 100_000
SERIES = {"whole orbit": (0.0, 1.0), "away from the transit": (0.15, 0.85)}


def figures(rounds):
    """{(series, ecc, grad): seconds a call}, best of `rounds`, the calls alternating."""
    jitter = iter(np.random.default_rng(13).uniform(0.0, 1e-9, 100_000))
    out = {}
    for _ in range(rounds):
        for series, (lo, hi) in SERIES.items():
            t = np.linspace(lo * ORBIT["per"], hi * ORBIT["per"], COUNT)
            for grad in (False, True):
                for ecc in ECCENTRICITIES:
                    def call(ecc=ecc, grad=grad, t=t):
                        power2ld.transit(t, rprs=RPRS + next(jitter), **ORBIT, ecc=ecc,
                                         nthreads=1, grad=grad)
                    call()
                    taken = min(seconds(call) for _ in range(2))
                    key = series, ecc, grad
                    out[key] = min(out.get(key, math.inf), taken)
    return out


EXPOSURE_ECCENTRICITIES = (0.0, 0.1, 0.3, 0.6)
EXPOSURES = 10_000
EXP_TIME = 30.0 / 1440.0
METHODS = {"integrated": "integrate", "supersample=10": 10}


def within_transits(ecc):
    """EXPOSURES times spread evenly over ten transits of the orbit of eccentricity ecc, from
    first to last contact (found on a fine grid of instants)."""
    per = ORBIT["per"]
    grid = np.linspace(-0.1 * per, 0.1 * per, 200_001)
    touching = grid[power2ld.transit(grid, rprs=RPRS, **ORBIT, ecc=ecc) < 1.0]
    inside = np.linspace(touching.min(), touching.max(), EXPOSURES // 10)
    return np.concatenate([inside + k * per for k in range(10)])


def exposure_series():
    """{name: {ecc: times}}."""
    cadence = np.arange(EXPOSURES) * EXP_TIME
    return {"30-min cadence": {ecc: cadence for ecc in EXPOSURE_ECCENTRICITIES},
            "over the transits": {ecc: within_transits(ecc) for ecc in EXPOSURE_ECCENTRICITIES}}


def exposure_figures(rounds):
    """{(series, ecc, method): seconds a call}, best of `rounds`, the calls alternating."""
    jitter = iter(np.random.default_rng(17).uniform(0.0, 1e-9, 100_000))
    out = {}
    series = exposure_series()
    for _ in range(rounds):
        for name, times in series.items():
            for ecc in EXPOSURE_ECCENTRICITIES:
                for method, supersample in METHODS.items():
                    def call(ecc=ecc, t=times[ecc], supersample=supersample):
                        power2ld.transit(t, rprs=RPRS + next(jitter), **ORBIT, ecc=ecc,
                                         exp_time=EXP_TIME, supersample=supersample,
                                         max_err=1e-6, nthreads=1)
                    call()
                    taken = min(seconds(call) for _ in range(2))
                    key = name, ecc, method
                    out[key] = min(out.get(key, math.inf), taken)
    return out


def exposure_table(f):
    for name in ("30-min cadence", "over the transits"):
        print(f"   {name}:")
        for ecc in EXPOSURE_ECCENTRICITIES:
            s, sampled = f[name, ecc, "integrated"], f[name, ecc, "supersample=10"]
            circular = f[name, 0.0, "integrated"]
            print(f"     e={ecc:<3}: integrated {s * 1e3:7.2f} ms, supersample=10 "
                  f"{sampled * 1e3:7.2f} ms, ratio {s / sampled:5.2f} (goal <= 1), "
                  f"x{s / circular:5.2f} the circular orbit's integrated")


def integrates():
    """Whether this build has exposures integrated to tolerance (older builds do not)."""
    try:
        power2ld.transit(np.zeros(1), **ORBIT, rprs=RPRS, exp_time=EXP_TIME,
                         supersample="integrate")
    except ValueError:
        return False
    return True


def one_round():
    """A round for --against, printed as JSON: {"instants": [[series, ecc, grad, seconds],
    ...], "exposures": [[series, ecc, method, seconds], ...]} (no exposures from a build
    without integrated ones)."""
    exposures = exposure_figures(1) if integrates() else {}
    print(json.dumps({"instants": [[*key, s] for key, s in figures(1).items()],
                      "exposures": [[*key, s] for key, s in exposures.items()]}))


def alternating(rounds, against):
    """figures() of this build and of the one in `against`, their rounds alternating, each
    figure the best of its rounds: (this build's, the other's)."""
    best = {"this": {}, "other": {}}
    for got in rounds_of(__file__, rounds, against):
        for which in ("this", "other"):
            result = got[which]
            for part in ("instants", "exposures"):
                for series, ecc, what, s in result[part]:
                    key = part, series, ecc, what
                    best[which][key] = min(best[which].get(key, math.inf), s)
    split = {}
    for which in ("this", "other"):
        for part in ("instants", "exposures"):
            split[which, part] = {key[1:]: s for key, s in best[which].items()
                                  if key[0] == part}
    return ((split["this", "instants"], split["this", "exposures"]),
            (split["other", "instants"], split["other", "exposures"]))


def table(f):
    for series in SERIES:
        print(f"   {series}:")
        for grad in (False, True):
            circular = f[series, 0.0, grad]
            cells = [f"{'grad=True' if grad else 'flux':>12}"]
            for ecc in ECCENTRICITIES:
                s = f[series, ecc, grad]
                cells.append(f"e={ecc:<3}: {s * 1e3:6.2f} ms {s / COUNT * 1e9:6.1f} ns/time "
                             f"x{s / circular:5.2f}")
            print("   " + " | ".join(cells))


def main(rounds=7, against=None):
    print(f"\n24. eccentric orbits against the circular one: a whole orbit, {COUNT} times, one "
          f"thread; best of {rounds} rounds, xN the time over the circular orbit's")
    exposures_title = (f"   integrated exposures, max_err 1e-6, {EXPOSURES} exposures of 30 "
                       f"min, one thread; best of {rounds} rounds")
    if against is None:
        table(figures(rounds))
        print(exposures_title)
        exposure_table(exposure_figures(rounds))
        return
    (this, this_exposures), (other, other_exposures) = alternating(rounds, against)
    print("   this build:")
    table(this)
    print(f"   the build in {against}:")
    table(other)
    print("   this build's time / the other's:")
    for series in SERIES:
        for grad in (False, True):
            label = f"{series}, {'grad=True' if grad else 'flux'}"
            print(f"   {label:>33} | " + " | ".join(
                f"e={ecc:<3}: {this[series, ecc, grad] / other[series, ecc, grad]:5.3f}"
                for ecc in ECCENTRICITIES))
    print(exposures_title)
    if not other_exposures:
        print(f"   (the build in {against} has no integrated exposures)")
        exposure_table(this_exposures)
        return
    print("   this build:")
    exposure_table(this_exposures)
    print(f"   the build in {against}:")
    exposure_table(other_exposures)
    print("   this build's time / the other's, integrated:")
    for name in ("30-min cadence", "over the transits"):
        print(f"   {name:>33} | " + " | ".join(
            f"e={ecc:<3}: {this_exposures[key] / other_exposures[key]:5.3f}"
            for ecc in EXPOSURE_ECCENTRICITIES for key in [(name, ecc, "integrated")]))


if __name__ == "__main__":
    run(__doc__, main, one_round)
