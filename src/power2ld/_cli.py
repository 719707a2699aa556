"""The command line: a transit light curve from an orbit and a law, as CSV and optionally a plot."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys

import numpy as np

from . import _cli_io, _cli_light, _curve, _epochs, _exposure, _orbit, _parameters

# The built-in system: a hot Jupiter on a three-day orbit.
DEFAULTS = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, ecc=0.0, w=90.0, c1=0.7, c2=0.6)
_CHUNK = 250_000  # times computed at once when a progress bar is shown
_BAR_FROM = 1_000_000  # runs with at least this many times show a progress bar on a terminal
_BAR_FROM_BYTES = 10_000_000  # ... or with a times file at least this large
_POINTS = 1000
_FORMAT_THREADS = 4  # at most this many threads format the CSV
_INTEGRATE = _exposure.INTEGRATE


def _version():
    from importlib import metadata

    try:
        return metadata.version("power2ld")
    except metadata.PackageNotFoundError:  # run from a source tree
        return "unknown"


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, then exit 2
        self.exit(2, f"{self.prog}: error: {message}\n")


def _count(text):
    """A whole number, also written as a float (1e6, 1000.0)."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not (math.isfinite(value) and value == math.floor(value)):
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}")
    return int(value)


def _supersample(text):
    """--supersample: a whole number of sub-exposures, or "integrate"."""
    if text.strip().lower() == _INTEGRATE:
        return _INTEGRATE
    try:
        return _count(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"not a whole number or {_INTEGRATE!r}: "
                                         f"{text!r}") from None


def _parser():
    p = _Parser(
        prog="power2ld",
        description="Transit light curve of a power-2 limb-darkened star, written as CSV "
                    "(time,separation,flux). With no options: the built-in hot Jupiter "
                    "(t0 0, period 3 d, rprs 0.1, a 8, inc 87 deg, circular, c1 0.7, c2 0.6) "
                    "at 1000 times over 0.2 days around mid-transit.")
    p.add_argument("--version", action="version", version=f"power2ld {_version()}")
    orbit = p.add_argument_group("system")
    help_of = {name: _parameters.described(name) for name in DEFAULTS}
    help_of["ecc"] += ", 0 <= ecc < 1"
    for name, value in DEFAULTS.items():
        orbit.add_argument(f"--{name}", type=float, default=value,
                           help=f"{help_of[name]} (default: {value:g})")
    times = p.add_argument_group("times (a range, or a file)")
    times.add_argument("--start", type=float, help="first time, days (default: t0 - 0.1)")
    times.add_argument("--stop", type=float, help="last time, days (default: t0 + 0.1)")
    times.add_argument("--points", type=_count, default=None,
                       help=f"number of times in the range, e.g. 1000 or 1e6 "
                            f"(default: {_POINTS})")
    times.add_argument("--times", metavar="FILE",
                       help="file of times (days): one column, or several separated by commas "
                            "or whitespace; a header line, '#' comments and a UTF-8 BOM are "
                            "allowed")
    times.add_argument("--column", metavar="NAME|N",
                       help="the column of --times holding the times: its header name or its "
                            "number from 0 (default: the only column, else one named "
                            "time, t, bjd, bjd_tdb, btjd, bkjd, hjd, jd or mjd; without a "
                            "header the first)")
    orbit.add_argument("--transit-times", metavar="FILE",
                       help="file of observed mid-transit times (days) of consecutive "
                            "transits, in order, one column as for --times: each time of "
                            "observation takes the orbit of its epoch (the one whose transit "
                            "time is nearest), for transit-timing variations")
    _cli_light.add_options(p)
    smear = p.add_argument_group("long exposures (give both)")
    smear.add_argument("--exp-time", type=float, default=None, metavar="DAYS",
                       help="exposure length, days")
    smear.add_argument("--supersample", type=_supersample, default=None,
                       metavar="K|integrate",
                       help="sub-exposures averaged over each exposure, K > 1; or "
                            "'integrate': each exposure's mean flux integrated to --max-err "
                            "(split at the contacts)")
    p.add_argument("--max-err", type=float, default=1e-6,
                   help="largest error in flux (default: 1e-06)")
    p.add_argument("--threads", type=_count, default=None,
                   help="threads to compute with (default: what the process is allowed)")
    p.add_argument("--out", metavar="FILE", help="write the CSV here instead of stdout")
    p.add_argument("--plot", metavar="FILE",
                   help="draw the light curve and its difference to the exact flux, as PNG, "
                        "PDF or SVG by the name's suffix (needs matplotlib: "
                        "pip install '.[plot]')")
    return p


# The option behind each of the library's argument names.
_OPTION_OF = {**{name: f"--{name}" for name in DEFAULTS}, "exp_time": "--exp-time",
              "supersample": "--supersample", "max_err": "--max-err", "nthreads": "--threads",
              "t": "--times", "d": "--times", "transit_times": "--transit-times",
              **_cli_light.OPTION_OF}


def _option_for(error):
    """The option(s) behind the arguments an error names ("--c1/--c2" for the law as a
    whole), or None."""
    options = [_OPTION_OF.get(name) for name in getattr(error, "arguments", ())]
    return "/".join(options) if options and None not in options else None


def _check_pairs(args, parser):
    """Options that mean nothing alone, or that clash."""
    if args.column is not None and args.times is None:
        parser.error("argument --column: only with --times")
    if args.times is not None:
        if args.start is not None or args.stop is not None:
            parser.error("argument --times: not allowed with --start/--stop")
        if args.points is not None:
            parser.error("argument --times: not allowed with --points")
    exp_time, k = args.exp_time, args.supersample
    if exp_time is not None and k is None:
        parser.error("argument --exp-time: needs --supersample K (K > 1 sub-exposures to "
                     "average over each exposure) or --supersample integrate")
    if k is not None and exp_time is None:
        parser.error("argument --supersample: needs --exp-time (the exposure length to "
                     "average over)")
    if exp_time is not None and k == _INTEGRATE:
        if exp_time == 0.0:
            parser.error("argument --exp-time: 0 leaves nothing to integrate: give the "
                         "exposure length")
    elif exp_time is not None and k is not None:
        if exp_time > 0.0 and k == 1:
            parser.error("argument --supersample: 1 averages nothing over the exposure: give "
                         "K > 1")
        if exp_time == 0.0 and k > 1:
            parser.error("argument --exp-time: 0 leaves nothing to average: give the "
                         "exposure length")
    if args.plot is not None:
        suffix = os.path.splitext(args.plot)[1].lower().lstrip(".")
        if suffix not in _cli_plot_formats():
            parser.error(f"argument --plot: the name must end in .png, .pdf or .svg, got "
                         f"{args.plot!r}")


def _cli_plot_formats():
    from ._cli_plot import FORMATS

    return FORMATS


def _time_grid(args, parser, progress):
    if args.times is not None:
        try:
            return _cli_io.read_times(args.times, args.column, progress)
        except _cli_io.InputError as e:
            parser.error(f"argument {e.option}: {e}")
    if not math.isfinite(args.t0) and (args.start is None or args.stop is None):
        parser.error(f"argument --t0: must be finite, got {args.t0!r}")
    start = args.t0 - 0.1 if args.start is None else args.start
    stop = args.t0 + 0.1 if args.stop is None else args.stop
    for name, value in (("--start", start), ("--stop", stop)):
        if not math.isfinite(value):
            parser.error(f"argument {name}: must be finite, got {value!r}")
    points = _POINTS if args.points is None else args.points
    if points < 1:
        parser.error(f"argument --points: must be >= 1, got {points}")
    if points > 1 and not stop > start:
        parser.error(f"argument --stop: must be after --start ({start!r}), got {stop!r}")
    try:
        return np.linspace(start, stop, points)
    except MemoryError:
        parser.exit(1, f"{parser.prog}: error: argument --points: {points} times do not fit "
                       f"in memory\n")


def _system(args):
    return {name: getattr(args, name) for name in DEFAULTS}


def _transit_times(args, parser):
    """The --transit-times file's times, or None."""
    if args.transit_times is None:
        return None
    try:
        times = _cli_io.read_times(args.transit_times, None, None)
        return _epochs.checked(times, args.per)
    except _cli_io.InputError as e:
        parser.error(f"argument --transit-times: {e}")
    except ValueError as e:
        parser.error(f"argument --transit-times: {e}")


def _smearing(args):
    if args.exp_time is None:
        return 0.0, 1
    return args.exp_time, args.supersample


def _compute(t, system, args, progress, transit_times=None):
    exp_time, k = _smearing(args)
    kw = dict(exp_time=exp_time, supersample=k, max_err=args.max_err, nthreads=args.threads,
              **_cli_light.keywords(args))
    if transit_times is not None:
        kw["transit_times"] = transit_times
    orbit = {key: system[key] for key in _parameters.ORBIT_ELEMENTS}
    law = {key: system[key] for key in _parameters.LAW}

    def separation(times):  # on each epoch's orbit where there are transit times
        if transit_times is not None:
            times = _epochs.on_linear_orbit(times, transit_times, system["t0"])
        return _orbit.separation(times, **orbit)

    if progress is None:
        return separation(t), _curve.transit(t, **orbit, **law, **kw)
    d, flux = np.empty_like(t), np.empty_like(t)
    # Pieces of at least half a chunk: a short last piece joins the one before, so that
    # every call is as long as the method it would use on the whole array needs.
    edges = list(range(0, t.size, _CHUNK)) + [t.size]
    if len(edges) > 2 and edges[-1] - edges[-2] < _CHUNK // 2:
        del edges[-2]
    for first, last in zip(edges[:-1], edges[1:]):
        part = slice(first, last)
        d[part] = separation(t[part])
        flux[part] = _curve.transit(t[part], **orbit, **law, **kw)
        progress(last - first)
    return d, flux


class _Progress:
    """One bar over the whole run: reading the times (if from a file), computing, writing."""

    def __init__(self, stages):
        from tqdm import tqdm

        self._bar = tqdm(total=float(stages), file=sys.stderr, leave=True,
                         bar_format="{desc}: {percentage:3.0f}%|{bar}| [{elapsed}<{remaining}]")
        self._done = 0.0
        self._per_point = 0.0

    def stage(self, name, points=None):
        self._bar.set_description_str(name, refresh=False)
        self._done = math.floor(self._bar.n + 0.5)  # the stages before are whole
        self._bar.n = self._done
        self._bar.refresh()
        if points:
            self._per_point = 1.0 / points

    def fraction(self, fraction):
        self._bar.update(fraction)

    def points(self, count):
        self._bar.update(count * self._per_point)

    def close(self):
        self._bar.close()


def _usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _run(args, parser):
    _check_pairs(args, parser)
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.exit(2, f"{parser.prog}: --plot needs matplotlib: pip install '.[plot]' "
                           f"(or pip install matplotlib)\n")
    with contextlib.ExitStack() as stack:
        # Where the output goes is checked before anything is read or computed.
        outputs = {}
        for option, path in (("--out", args.out), ("--plot", args.plot)):
            if path is None:
                continue
            try:
                outputs[option] = _cli_io.Output(path)
            except OSError as e:
                parser.error(f"argument {option}: cannot write {path}: {e.strerror}")
            stack.callback(outputs[option].discard)
        if len(outputs) == 2 and outputs["--out"].same_file(outputs["--plot"]):
            parser.error("argument --plot: names the same file as --out")

        large = (args.times is None and (args.points or _POINTS) >= _BAR_FROM) or (
            args.times is not None and _file_size(args.times) >= _BAR_FROM_BYTES)
        progress = None
        if large and sys.stderr.isatty():
            progress = _Progress(3 if args.times is not None else 2)
            stack.callback(progress.close)
        if progress is not None and args.times is not None:
            progress.stage("reading")
        t = _time_grid(args, parser, progress.fraction if progress else None)
        system = _system(args)
        transit_times = _transit_times(args, parser)
        if progress is not None:
            progress.stage("computing", t.size)
        try:
            d, flux = _compute(t, system, args, progress.points if progress else None,
                               transit_times)
        except (ValueError, TypeError) as e:
            option = _option_for(e)
            parser.error(f"argument {option}: {e}" if option else str(e))
        if progress is not None:
            progress.stage("writing", t.size)
        workers = max(1, min(_FORMAT_THREADS, _usable_cpus(), args.threads or _FORMAT_THREADS))
        write = dict(progress=progress.points if progress else None, workers=workers)
        out = outputs.get("--out")
        if out is None:
            _write_stdout(t, d, flux, write)
        else:
            with out.open() as f:
                _cli_io.write_csv(f, t, d, flux, **write)
            out.commit()
        if progress is not None:
            progress.stage("done")
        plot = outputs.get("--plot")
        if plot is not None:
            from . import _cli_plot

            fmt = os.path.splitext(args.plot)[1].lower().lstrip(".")
            exp_time, k = _smearing(args)
            # with transit times, drawn (and checked) on the linear ephemeris' orbit
            drawn = t if transit_times is None else _epochs.on_linear_orbit(
                t, transit_times, system["t0"])
            with plot.open() as f:
                _cli_plot.draw(f, fmt, drawn, flux, system, exp_time, k, args.max_err,
                               light=_cli_light.keywords(args))
            plot.commit()
    return 0


def _file_size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def _write_stdout(t, d, flux, write):
    stream = sys.stdout
    binary = getattr(stream, "buffer", None)
    if binary is not None:
        stream.flush()
        _cli_io.write_csv(binary, t, d, flux, **write)
        binary.flush()
    else:  # a text stream without bytes beneath (replaced by a caller)
        text = _TextSink(stream)
        _cli_io.write_csv(text, t, d, flux, **write)
    stream.flush()


class _TextSink:
    def __init__(self, stream):
        self._stream = stream

    def write(self, data):
        self._stream.write(data.decode("ascii"))


def _quiet_stdout():
    """After a closed pipe: point stdout at devnull so that the flush at exit stays silent."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def main(argv=None):
    parser = _parser()
    try:
        args = parser.parse_args(argv)
        return _run(args, parser)
    except KeyboardInterrupt:
        print(f"{parser.prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader has gone (| head): a normal end
        _quiet_stdout()
        return 0
    except OSError as e:
        where = e.filename if e.filename is not None else "stdout"
        parser.exit(1, f"{parser.prog}: error: cannot write {where}: {e.strerror}\n")
