"""The point kernel: the cost of one kernel call and of the interpolant's build, one thread.

20. ns a kernel call (rprs 0.1, c1 0.7, c2 0.6, separations along the chord at b = 0.3) and
    the build of a call's interpolant in µs, at max_err 1e-4, 1e-6 and 1e-8, with the build's
    kernel calls; each the best of the rounds.

Usage: python benchmarks/point_kernel.py [--rounds N] [--against DIR]
(also run by benchmarks/run.py); --against DIR measures the build installed in DIR as well (put
first on PYTHONPATH), the two alternating round by round in processes of their own, and prints
the ratios.
"""

import argparse
import json
import os
import subprocess
import sys

import default_path
import numpy as np

RPRS, C1, C2, B = 0.1, 0.7, 0.6, 0.3
TOLERANCES = (1e-4, 1e-6, 1e-8)


def figures(rounds):
    """{name: value} of this process's power2ld, each the best of `rounds`."""
    from power2ld import _core

    x = np.linspace(-1.0, 1.0, 2000) * np.sqrt((1 + RPRS) ** 2 - B * B)
    d = np.hypot(x, B)
    one, off = d[:1], d[:1] + 2.0
    jitter = 1e-12 * np.arange(1, 401)
    out = {}

    def best(fn):
        return default_path.best(fn, rounds)

    for max_err in TOLERANCES:
        kernel = best(lambda: _core.light_curve(d, RPRS, C1, C2, max_err, 1, _core.KERNEL))
        out[f"kernel ns {max_err:g}"] = kernel / d.size * 1e9

        def builds(points, how):
            for r in jitter:  # new parameters every call: a build every call
                _core.light_curve(points, RPRS + r, C1, C2, max_err, 1, how)

        overhead = best(lambda: builds(off, _core.KERNEL))
        build = best(lambda: builds(one, _core.INTERPOLANT)) - overhead
        out[f"build us {max_err:g}"] = build / jitter.size * 1e6
        out[f"calls {max_err:g}"] = _core.interpolant(RPRS, C1, C2, max_err)[1]
    return out


def _in_process(path, rounds):
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(([path] if path else []) + [here])
    code = f"import json, point_kernel; print(json.dumps(point_kernel.figures({rounds})))"
    run = subprocess.run([sys.executable, "-c", code], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(run.stdout)


def _print(label, values):
    cells = []
    for max_err in TOLERANCES:
        cells.append(f"{max_err:g}: kernel {values[f'kernel ns {max_err:g}']:.0f} ns, build "
                     f"{values[f'build us {max_err:g}']:.1f} us ({values[f'calls {max_err:g}']}"
                     " calls)")
    print(f"   {label}: " + "; ".join(cells))


def main(rounds=7, against=None):
    print("\n20. the point kernel, rprs 0.1, c1 0.7, c2 0.6, one thread (best of "
          f"{rounds})")
    if not against:
        _print("this build", figures(rounds))
        return
    mine, theirs = {}, {}
    for _ in range(rounds):  # alternating, a round each
        for path, into in ((None, mine), (against, theirs)):
            for key, value in _in_process(path, 3).items():
                into[key] = min(into.get(key, value), value)
    _print("this build", mine)
    _print(against, theirs)
    print("   ratio this / that: " + ", ".join(
        f"{key} {mine[key] / theirs[key]:.2f}" for key in mine if not key.startswith("calls")))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    parser.add_argument("--against", help="a directory holding another build of power2ld")
    args = parser.parse_args()
    main(args.rounds, args.against)
