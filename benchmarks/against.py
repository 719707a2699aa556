"""What the benchmarks that set this build beside another share: a timer, the rounds of a
script run in turn under each build (each in a process of its own), and the command line
(--rounds, --against DIR, and the hidden --one-round a process of a round is run with)."""

import argparse
import json
import os
import subprocess
import sys
import time


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def cpu_ticks():
    """The machine's CPU time so far by kind (Linux: /proc/stat's first line; None
    elsewhere): the ticks of every kind, and of "steal", the time a virtual machine's CPUs
    were ready to run but the host ran something else."""
    try:
        with open("/proc/stat") as stat:
            fields = [int(x) for x in stat.readline().split()[1:]]
    except (OSError, ValueError):
        return None
    return sum(fields[:8]), (fields[7] if len(fields) > 7 else 0)


def stolen_share(before, after):
    """The share of the CPUs' time the host took between two cpu_ticks(), as a text."""
    if before is None or after is None or after[0] <= before[0]:
        return "the host's share of the CPUs' time (steal) unknown here"
    share = (after[1] - before[1]) / (after[0] - before[0])
    return f"the host took {share * 100:.0f} % of the CPUs' time meanwhile (steal)"


def rounds_of(script, rounds, against):
    """For each of `rounds` rounds, {"this": ..., "other": ...}: the JSON that `script`
    --one-round prints last, run under this build and then under the build in the directory
    `against` (put first on PYTHONPATH)."""
    here = os.path.abspath(script)
    env_of = {"this": dict(os.environ), "other": dict(os.environ)}
    env_of["other"]["PYTHONPATH"] = os.pathsep.join(
        [os.path.abspath(against)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    for _ in range(rounds):
        got = {}
        for which in ("this", "other"):
            text = subprocess.run([sys.executable, here, "--one-round"], env=env_of[which],
                                  cwd=os.path.dirname(here), check=True, capture_output=True,
                                  text=True).stdout
            got[which] = json.loads(text.splitlines()[-1])
        yield got


def run(doc, main, one_round):
    """The command line of a benchmark whose module doc string is `doc`: main(rounds,
    against), or one_round() in a round's process."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="measurements of each figure")
    parser.add_argument("--against", metavar="DIR",
                        help="another build of the package (pip install --target DIR)")
    parser.add_argument("--one-round", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.one_round:
        one_round()
    else:
        main(arguments.rounds, arguments.against)
