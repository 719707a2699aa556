"""A survey's worth of models on a Dask cluster: 2 000 synthetic systems (random radii, orbits
and laws), each a light curve of 5 000 times over its transit, on a local cluster of worker
processes, against the same work in one process; then the scaling with 1, 2 and 4 workers.

The same code runs on a cluster of many machines: start a scheduler and workers there and
give its address instead of a LocalCluster (``Client("tcp://scheduler:8786")``).

Usage: python examples/survey.py [--systems N] [--workers N] [--threads N]
"""

import argparse
import time

import numpy as np
from distributed import Client, LocalCluster

import power2ld


def systems(count, seed=2026):
    rng = np.random.default_rng(seed)
    return dict(t0=rng.uniform(-0.01, 0.01, count), per=rng.uniform(1.0, 10.0, count),
                rprs=rng.uniform(0.02, 0.2, count), a=rng.uniform(4.0, 20.0, count),
                inc=rng.uniform(87.0, 90.0, count), c1=rng.uniform(0.2, 0.9, count),
                c2=rng.uniform(0.2, 1.5, count), ecc=rng.uniform(0.0, 0.3, count),
                w=rng.uniform(0.0, 360.0, count))


def rate(count, seconds):
    return f"{count / seconds:8.0f} models/s ({seconds:6.2f} s)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--systems", type=int, default=2000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=4, help="threads per worker")
    args = parser.parse_args()
    params = systems(args.systems)
    t = np.linspace(-0.25, 0.25, 5000)

    start = time.perf_counter()
    local = power2ld.transits(params, t, client=False)
    alone = time.perf_counter() - start
    print(f"{args.systems} systems x {t.size} times")
    print(f"one process, every usable CPU:         {rate(args.systems, alone)}")

    for workers in sorted({1, 2, args.workers}):
        with LocalCluster(n_workers=workers, threads_per_worker=args.threads, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            power2ld.transits(systems(16, seed=1), t, client=client)  # workers warmed up
            start = time.perf_counter()
            flux = power2ld.transits(params, t, client=client)
            seconds = time.perf_counter() - start
            same = np.array_equal(flux, local)
            print(f"{workers} worker(s) x {args.threads} threads:          "
                  f"{rate(args.systems, seconds)}   same numbers: {same}")


if __name__ == "__main__":
    main()
