"""Where the channels' call spends its time on many threads: a timeline of each call's tasks.

Needs a build with the timeline compiled in (it is not in the default build):

    CXXFLAGS=-DPOWER2LD_CHANNEL_TIMELINE pip install --no-deps --target DIR .
    python benchmarks/channel_timeline.py DIR [--rounds N]

The calls run in a process of their own on that build, which writes every mark at its exit
(to the file that POWER2LD_TIMELINE names). For 200 and 2 000 channels x 5 000 times, flux and
grad=True, the builds alone (times where no body touches the star) and the full call, on 1, 8
and 15 threads, in turn each round, the calls in a row and after a 3 ms pause (the workers
asleep), it prints per configuration (medians over calls, us): the call; the tasks' time a
thread (their sum over the threads, divided by the threads), against one thread's; and the
threads' idle time inside the call, split into waiting to start (a worker's first task after
the call's start, a whole call for a worker that never came), the gaps between tasks and the
ragged end (a thread's last task ended before the call did); the workers that took the call
from watching, after sleeping, or not at all (a mean); the longest task; after a pause, when
each woken worker took the call (by the worker's number: the caller wakes 0 and 1, worker i
wakes 2i + 2 and 2i + 3).

Not run by benchmarks/run.py: it needs its own build.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

CALL_START, CALL_END, TASK_START, TASK_END, PHASE = 0, 1, 2, 9, 10
TOOK_WATCHING, TOOK_WOKEN = 11, 12


def configurations(cores):
    threads = sorted({1, min(8, cores), cores})
    for grad in (False, True):
        for channels in (200,) if grad else (200, 2000):
            for alone in (True, False):
                for count in threads:
                    for pause in (0.0, 0.003):
                        if count == 1 and pause:
                            continue
                        yield dict(channels=channels, threads=count, grad=grad, alone=alone,
                                   pause=pause)


def child(rounds, cores, notes):
    """In the timeline build's process: the calls, each noted with its configuration."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import channels as bench

    from power2ld import _core

    configs = list(configurations(cores))
    with open(notes, "w") as out:
        for _ in range(rounds):
            for config in configs:
                rprs, c1, c2 = bench.spectrum(config["channels"])
                t = bench.times() + (1.0 if config["alone"] else 0.0)
                fn = _core.transit_channels_grad if config["grad"] else _core.transit_channels
                args = (t, 0.0, bench.ORBIT["per"], bench.ORBIT["a"],
                        math.radians(bench.ORBIT["inc"]), 0.0, math.radians(90.0), rprs, c1, c2,
                        0.0, 1, 1e-6, config["threads"], _core.AUTOMATIC)
                repeats = 1 if config["threads"] == 1 else 2 if config["channels"] > 200 else 6
                for _ in range(repeats):
                    if config["pause"]:
                        time.sleep(config["pause"])
                    start = time.monotonic_ns()
                    fn(*args)
                    out.write(json.dumps(dict(config, ns=time.monotonic_ns() - start)) + "\n")


def summarise(marks, notes):
    starts = np.nonzero(marks[:, 2] == CALL_START)[0]
    ends = np.nonzero(marks[:, 2] == CALL_END)[0]
    if not (len(starts) == len(ends) == len(notes)):
        raise RuntimeError("the timeline does not match the calls made")
    by_config = {}
    for first, last, note in zip(starts, ends, notes):
        m = marks[first:last + 1]
        t0, t1 = m[0, 0], m[-1, 0]
        span = (t1 - t0) / 1e3
        begun, ended = m[m[:, 2] == TASK_START], m[m[:, 2] == TASK_END]
        threads = note["threads"]
        busy = (ended[:, 0] - begun[:, 0]).sum() / 1e3
        waiting = gaps = ragged = 0.0
        present = np.unique(begun[:, 1])
        for thread in present:
            s = begun[begun[:, 1] == thread, 0]
            e = ended[ended[:, 1] == thread, 0]
            waiting += (s[0] - t0) / 1e3
            gaps += (s[1:] - e[:-1]).sum() / 1e3
            ragged += (t1 - e[-1]) / 1e3
        absent = threads - len(present)
        woke = m[m[:, 2] == TOOK_WOKEN]
        arrivals = {int(slot): (at - t0) / 1e3 for at, _, _, slot in woke}
        waiting += absent * span
        key = (note["channels"], note["grad"], note["alone"], note["pause"] > 0, threads)
        by_config.setdefault(key, []).append(dict(
            call=note["ns"] / 1e3, span=span, busy=busy / threads, waiting=waiting / threads,
            gaps=gaps / threads, ragged=ragged / threads, absent=absent,
            watching=int((m[:, 2] == TOOK_WATCHING).sum()),
            woken=int((m[:, 2] == TOOK_WOKEN).sum()),
            longest=(ended[:, 0] - begun[:, 0]).max() / 1e3, arrivals=arrivals))
    return by_config


def report(by_config):
    med = statistics.median
    print("   (us, medians of calls) call | tasks a thread (one thread's) | idle a thread: "
          "waiting to start, gaps, ragged end | workers watching / woken / absent | longest task")
    for key in sorted(by_config):
        channels, grad, alone, paused, threads = key
        calls = by_config[key]
        one = by_config.get((channels, grad, alone, False, 1))
        own = med(c["busy"] for c in one) if one else float("nan")
        label = (f"{channels:5d} ch {'grad' if grad else 'flux'} "
                 f"{'builds' if alone else 'full  '} "
                 f"{threads:2d} thr{' after pause' if paused else '            '}")
        print(f"   {label} {med(c['call'] for c in calls):8.1f} | "
              f"{med(c['busy'] for c in calls):8.1f}"
              f" ({own / threads:8.1f}) | {med(c['waiting'] for c in calls):6.1f} "
              f"{med(c['gaps'] for c in calls):5.1f} {med(c['ragged'] for c in calls):6.1f} | "
              f"{med(c['watching'] for c in calls):4.1f} / {med(c['woken'] for c in calls):4.1f} / "
              f"{statistics.mean(c['absent'] for c in calls):4.1f} | "
              f"{med(c['longest'] for c in calls):7.1f}")
        slots = sorted({slot for c in calls for slot in c["arrivals"]})
        if paused and slots:
            print("      woken workers' arrival after the call's start, by worker: " + ", ".join(
                f"{slot}: {med(c['arrivals'][slot] for c in calls if slot in c['arrivals']):.0f}"
                for slot in slots))


def main(build, rounds):
    sys.path.insert(0, build)
    from power2ld import _threads

    cores = _threads.usable_cpus()
    with tempfile.TemporaryDirectory() as scratch:
        timeline, notes = os.path.join(scratch, "marks"), os.path.join(scratch, "calls")
        env = dict(os.environ, POWER2LD_TIMELINE=timeline, PYTHONPATH=os.pathsep.join(
            [build] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
        subprocess.run([sys.executable, os.path.abspath(__file__), build, "--child", notes,
                        "--rounds", str(rounds), "--cores", str(cores)], env=env, check=True)
        if not os.path.exists(timeline):
            raise SystemExit(f"no timeline written: is {build} a build with "
                             f"POWER2LD_CHANNEL_TIMELINE?")
        marks = np.loadtxt(timeline, dtype=np.int64, ndmin=2)
        with open(notes) as lines:
            calls = [json.loads(line) for line in lines]
    print(f"channels' call timeline, {rounds} rounds, build in {build}")
    report(summarise(marks, calls))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="a directory holding a timeline build of power2ld")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of every configuration")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--cores", type=int, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        child(arguments.rounds, arguments.cores, arguments.child)
    else:
        main(arguments.build, arguments.rounds)
