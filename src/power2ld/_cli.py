"""The command line: a transit light curve from an orbit and a law, as CSV and optionally a plot."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import tempfile

import numpy as np

from . import __version__, _curve, _exact, _orbit

# The built-in system: a hot Jupiter on a three-day orbit.
DEFAULTS = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, ecc=0.0, w=90.0, c1=0.7, c2=0.6)
_CHUNK = 250_000  # times computed at once when a progress bar is shown
_BAR_FROM = 1_000_000  # runs with at least this many times show a progress bar on a terminal
_RESIDUAL_POINTS = 2000  # at most this many times are compared with the exact flux in a plot


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, then exit 2
        self.exit(2, f"{self.prog}: error: {message}\n")


def _parser():
    p = _Parser(
        prog="power2ld",
        description="Transit light curve of a power-2 limb-darkened star, written as CSV "
                    "(time,separation,flux). With no options: the built-in hot Jupiter "
                    "(t0 0, period 3 d, rprs 0.1, a 8, inc 87 deg, circular, c1 0.7, c2 0.6) "
                    "over 0.2 days around mid-transit.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    orbit = p.add_argument_group("system")
    help_of = dict(t0="time of mid-transit, days", per="orbital period, days",
                   rprs="radius of the body, stellar radii", a="semi-major axis, stellar radii",
                   inc="inclination, degrees", ecc="eccentricity, 0 <= ecc < 1",
                   w="argument of periastron, degrees", c1="power-2 law coefficient",
                   c2="power-2 law exponent")
    for name, value in DEFAULTS.items():
        orbit.add_argument(f"--{name}", type=float, default=value, help=help_of[name])
    times = p.add_argument_group("times (a range, or a file)")
    times.add_argument("--start", type=float, help="first time, days (default: t0 - 0.1)")
    times.add_argument("--stop", type=float, help="last time, days (default: t0 + 0.1)")
    times.add_argument("--points", type=int, default=1000, help="number of times in the range")
    times.add_argument("--times", metavar="FILE", help="file with one time (days) per line")
    p.add_argument("--exp-time", type=float, default=0.0, help="exposure length, days")
    p.add_argument("--supersample", type=int, default=1, help="sub-exposures per exposure")
    p.add_argument("--max-err", type=float, default=1e-6, help="largest error in flux")
    p.add_argument("--threads", type=int, default=None,
                   help="threads to compute with (default: what the process is allowed)")
    p.add_argument("--out", metavar="FILE", help="write the CSV here instead of stdout")
    p.add_argument("--plot", metavar="FILE.png",
                   help="draw the light curve and its difference to the exact flux (needs "
                        "matplotlib: pip install .[plot])")
    return p


# The option behind each argument name that the library's messages start with.
_OPTION_OF = {**{name: f"--{name}" for name in DEFAULTS}, "exp_time": "--exp-time",
              "supersample": "--supersample", "max_err": "--max-err", "nthreads": "--threads",
              "t": "--times", "d": "--times"}


def _option_for(message):
    if message.startswith("c1 = "):  # the law as a whole
        return "--c1/--c2"
    return _OPTION_OF.get(message.split(" ", 1)[0])


def _read_times(path, parser):
    try:
        with open(path, encoding="utf-8") as f:
            lines = [(n, line.strip()) for n, line in enumerate(f, 1)]
    except OSError as e:
        parser.error(f"argument --times: cannot read {path}: {e.strerror}")
    values = []
    for n, text in lines:
        if not text or text.startswith("#"):
            continue
        try:
            value = float(text)
        except ValueError:
            parser.error(f"argument --times: line {n} of {path} is not a number: {text[:40]!r}")
        if not math.isfinite(value):
            parser.error(f"argument --times: line {n} of {path} is not finite: {text[:40]!r}")
        values.append(value)
    if not values:
        parser.error(f"argument --times: {path} holds no times")
    return np.array(values)


def _time_grid(args, parser):
    if args.times is not None:
        if args.start is not None or args.stop is not None:
            parser.error("argument --times: not allowed with --start/--stop")
        return _read_times(args.times, parser)
    start = args.t0 - 0.1 if args.start is None else args.start
    stop = args.t0 + 0.1 if args.stop is None else args.stop
    for name, value in (("--start", start), ("--stop", stop)):
        if not math.isfinite(value):
            parser.error(f"argument {name}: must be finite, got {value!r}")
    if args.points < 1:
        parser.error(f"argument --points: must be >= 1, got {args.points}")
    if args.points > 1 and not stop > start:
        parser.error(f"argument --stop: must be after --start ({start!r}), got {stop!r}")
    return np.linspace(start, stop, args.points)


def _system(args):
    return {name: getattr(args, name) for name in DEFAULTS}


def _compute(t, system, args, show_bar):
    kw = dict(exp_time=args.exp_time, supersample=args.supersample, max_err=args.max_err,
              nthreads=args.threads)
    orbit = {k: system[k] for k in ("t0", "per", "a", "inc", "ecc", "w")}
    law = {k: system[k] for k in ("rprs", "c1", "c2")}
    if not show_bar:
        return _orbit.separation(t, **orbit), _curve.transit(t, **orbit, **law, **kw)
    from tqdm import tqdm

    d, flux = np.empty_like(t), np.empty_like(t)
    with tqdm(total=t.size, unit="pt", unit_scale=True, file=sys.stderr) as bar:
        for first in range(0, t.size, _CHUNK):
            part = slice(first, first + _CHUNK)
            d[part] = _orbit.separation(t[part], **orbit)
            flux[part] = _curve.transit(t[part], **orbit, **law, **kw)
            bar.update(t[part].size)
    return d, flux


@contextlib.contextmanager
def _whole_or_nothing(path):
    """A temporary file beside `path` that replaces it only if the block completes."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".power2ld-", suffix=".tmp")
    os.close(fd)
    try:
        yield temporary
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)  # as an ordinary new file (mkstemp's is private)
        os.replace(temporary, path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temporary)


def _write_csv(stream, t, d, flux):
    stream.write("time,separation,flux\n")
    table = np.column_stack([t, d, flux])
    np.savetxt(stream, table, delimiter=",", fmt=["%.10f", "%.10f", "%.12f"])


def _exact_curve(t, system, args):
    """The exact flux at times t, supersampled as the model is."""
    orbit = _orbit.orbit_elements(system["t0"], system["per"], system["a"], system["inc"],
                                  system["ecc"], system["w"])
    sub = t
    if args.exp_time > 0.0 and args.supersample > 1:
        sub = t[:, None] + _orbit.exposure_offsets(args.exp_time, args.supersample)
    d, z = _orbit.sky_position(sub, *orbit)
    exact = np.ones(d.shape)
    front = z > 0.0
    exact[front] = _exact.exact_flux(d[front], system["rprs"], system["c1"], system["c2"])
    return exact.mean(axis=-1) if sub is not t else exact


def _plot(path, t, flux, system, args):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    per, t0 = system["per"], system["t0"]
    hours = (np.remainder(t - t0 + 0.5 * per, per) - 0.5 * per) * 24.0
    pick = np.unique(np.linspace(0, t.size - 1, min(t.size, _RESIDUAL_POINTS)).astype(int))
    residual = (flux[pick] - _exact_curve(t[pick], system, args)) * 1e6

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7.5, 6.0),
                                      gridspec_kw=dict(height_ratios=[3, 1.4]))
    order = np.argsort(hours, kind="stable")
    top.plot(hours[order], flux[order], color="C0", lw=1.5)
    top.set_ylabel("relative flux")
    top.set_title(f"power-2 law c1 = {system['c1']:g}, c2 = {system['c2']:g}; "
                  f"rprs = {system['rprs']:g}, a = {system['a']:g}, inc = {system['inc']:g}°, "
                  f"P = {per:g} d", fontsize=10)
    top.grid(alpha=0.3)
    top.ticklabel_format(axis="y", useOffset=False)
    order = np.argsort(hours[pick], kind="stable")
    bottom.plot(hours[pick][order], residual[order], color="C3", lw=1.0)
    bottom.axhline(0.0, color="0.5", lw=0.8)
    bound = args.max_err * 1e6
    for sign in (1, -1):
        bottom.axhline(sign * bound, color="0.5", lw=0.8, ls="--")
    bottom.set_ylabel("model − exact (ppm)")
    bottom.set_xlabel("hours from mid-transit")
    bottom.set_ylim(-1.5 * bound, 1.5 * bound)
    bottom.grid(alpha=0.3)
    bottom.text(0.01, 0.95, f"dashed: max_err = {args.max_err:g} = {bound:g} ppm",
                transform=bottom.transAxes, va="top", fontsize=8, color="0.3")
    fig.align_ylabels()
    fig.tight_layout()
    with _whole_or_nothing(path) as temporary:
        fig.savefig(temporary, dpi=120, format="png")
    plt.close(fig)


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.exit(2, f"{parser.prog}: --plot needs matplotlib: pip install '.[plot]' "
                           f"(or pip install matplotlib)\n")
    t = _time_grid(args, parser)
    system = _system(args)
    show_bar = t.size >= _BAR_FROM and sys.stderr.isatty()
    try:
        d, flux = _compute(t, system, args, show_bar)
    except (ValueError, TypeError) as e:
        option = _option_for(str(e))
        parser.error(f"argument {option}: {e}" if option else str(e))
    try:
        if args.out is None:
            _write_csv(sys.stdout, t, d, flux)
        else:
            with _whole_or_nothing(args.out) as temporary:
                with open(temporary, "w", encoding="utf-8") as f:
                    _write_csv(f, t, d, flux)
        if args.plot is not None:
            _plot(args.plot, t, flux, system, args)
    except OSError as e:
        parser.exit(1, f"{parser.prog}: error: cannot write {e.filename}: {e.strerror}\n")
    return 0
