"""The command line on a large times file: its run time against reading the file with NumPy
and writing the CSV once, and its peak memory against the arrays it holds.

    .venv/bin/python benchmarks/cli_io.py [--points N]   (default 10 000 000)

Each run is a fresh process, its peak resident memory taken from the kernel's accounting of
children (ru_maxrss); the interpreter with the command line's modules imported is measured the
same way and taken off, so that what remains is the run's own memory.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from power2ld import _cli_io

_PEAK = ("import resource, subprocess, sys, time; s = time.perf_counter(); "
         "r = subprocess.run(sys.argv[1:]).returncode; w = time.perf_counter() - s; "
         "print(r, w, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)")


def measured(command):
    """Exit status, wall time (s) and peak resident memory (bytes) of a command."""
    out = subprocess.run([sys.executable, "-c", _PEAK, *command], capture_output=True,
                         text=True, check=True).stdout.split()
    return int(out[0]), float(out[1]), int(out[2])


def timed(f, *args, **kw):
    start = time.perf_counter()
    result = f(*args, **kw)
    return time.perf_counter() - start, result


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--points", type=float, default=1e7)
    n = int(p.parse_args().points)
    cli = [sys.executable, "-m", "power2ld"]
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as folder:
        times = os.path.join(folder, "times.txt")
        out = os.path.join(folder, "lc.csv")
        t = 2460000.0 + np.linspace(-0.1, 0.1, n)  # BJD, across one transit
        with open(times, "wb") as f:
            f.write(b"# BJD_TDB\n")
            for first in range(0, n, 1 << 20):
                block = _cli_io.format_rows([t[first:first + (1 << 20)]], (10,))
                f.write(block)
        system = ["--t0", "2460000.0"]
        print(f"{n:,} times ({os.path.getsize(times) / 1e6:.0f} MB of text), the CSV "
              f"{n:,} rows; three float64 arrays: {3 * 8 * n / 1e6:.0f} MB")

        # The reference: NumPy reads the times file, and the CSV's bytes are written once.
        read, values = timed(np.loadtxt, times)
        assert values.size == n
        del values
        status, run_time, run_peak = measured([*cli, "--times", times, *system, "--out", out])
        assert status == 0
        with open(out, "rb") as f:
            data = f.read()
        start = time.perf_counter()
        with open(os.path.join(folder, "copy.csv"), "wb") as f:
            f.write(data)
        write = time.perf_counter() - start
        rows = data.count(b"\n") - 1
        del data
        assert rows == n
        _, idle_time, idle = measured([sys.executable, "-c", "import power2ld._cli, "
                                       "power2ld._cli_io, numpy, tqdm; "
                                       "import importlib.util as u; "
                                       "u.find_spec('pandas') and __import__('pandas')"])
        status, grid_time, grid_peak = measured([*cli, "--points", str(n), *system, "--out", out])
        assert status == 0

        arrays = 3 * 8 * n
        print(f"np.loadtxt of the times file          {read:8.2f} s")
        print(f"writing the CSV's bytes once           {write:8.2f} s")
        print(f"power2ld --times FILE --out CSV        {run_time:8.2f} s  "
              f"= {run_time / (read + write):.2f} x (read + write)   goal <= 3")
        print(f"power2ld --points N --out CSV          {grid_time:8.2f} s")
        print(f"  (a bare interpreter with these modules: {idle_time:.2f} s, {idle / 1e6:.0f} MB)")
        for name, peak in (("--times FILE", run_peak), ("--points N", grid_peak)):
            print(f"peak memory, {name:13s} {peak / 1e6:8.0f} MB, {(peak - idle) / 1e6:6.0f} MB "
                  f"beyond the interpreter = {(peak - idle) / arrays:.2f} x the arrays   goal <= 3")

        # Where the run's time goes, in this process.
        reading, t_read = timed(_cli_io.read_times, times)
        from power2ld import separation, transit

        orbit = (2460000.0, 3.0, 8.0, 87.0)
        computing, (d, flux) = timed(lambda: (separation(t_read, *orbit),
                                              transit(t_read, 2460000.0, 3.0, 0.1, 8.0, 87.0,
                                                      0.7, 0.6)))
        with open(out, "wb") as f:
            writing, _ = timed(_cli_io.write_csv, f, t_read, d, flux,
                               workers=min(4, len(os.sched_getaffinity(0))))
        print(f"in-process: reading {reading:.2f} s ({'pandas' if _cli_io._parser() else 'NumPy'}"
              f"), computing {computing:.2f} s, formatting and writing {writing:.2f} s")


if __name__ == "__main__":
    main()
