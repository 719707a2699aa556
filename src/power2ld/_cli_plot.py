"""The command line's plot: the light curve and its difference to the exact flux."""

from __future__ import annotations

import numpy as np

from . import _exact, _orbit, _parameters

FORMATS = ("png", "pdf", "svg")
_RESIDUAL_POINTS = 2000  # at most this many times are compared with the exact flux
_LINE_POINTS = 200_000  # at most this many points are drawn in the light curve's line


def exact_curve(t, system, exp_time, supersample):
    """The exact flux at times t, supersampled as the model is."""
    orbit = _orbit.orbit_elements(*(system[name] for name in _parameters.ORBIT_ELEMENTS))
    sub = t
    if exp_time > 0.0 and supersample > 1:
        sub = t[:, None] + _orbit.exposure_offsets(exp_time, supersample)
    d, z = _orbit.sky_position(sub, *orbit)
    exact = np.ones(d.shape)
    front = z > 0.0
    exact[front] = _exact.exact_flux(d[front], *(system[name] for name in _parameters.LAW))
    return exact.mean(axis=-1) if sub is not t else exact


def title(system, exp_time, supersample):
    s = system
    orbit = f"P = {s['per']:g} d, a = {s['a']:g}, inc = {s['inc']:g}°, ecc = {s['ecc']:g}"
    if s["ecc"] > 0.0:
        orbit += f", ω = {s['w']:g}°"
    law = f"power-2 law c1 = {s['c1']:g}, c2 = {s['c2']:g}; rprs = {s['rprs']:g}"
    if exp_time > 0.0 and supersample > 1:
        minutes = exp_time * 1440.0
        exposure = f"exposure {minutes:.4g} min, {supersample} sub-exposures"
    else:
        exposure = "instantaneous"
    return f"{law}\n{orbit}; {exposure}"


def residual_limit(residual, bound):
    """Half the height of the residual panel: the band with room, or every residual."""
    finite = residual[np.isfinite(residual)]
    largest = float(np.abs(finite).max()) if finite.size else 0.0
    return max(1.5 * bound, 1.1 * largest)


def draw(stream, fmt, t, flux, system, exp_time, supersample, max_err):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    per, t0 = system["per"], system["t0"]
    cycles = np.floor((t - t0) / per + 0.5)
    hours = (t - t0 - cycles * per) * 24.0
    transits = np.unique(cycles).size
    pick = np.unique(np.linspace(0, t.size - 1, min(t.size, _RESIDUAL_POINTS)).astype(np.intp))
    residual = (flux[pick] - exact_curve(t[pick], system, exp_time, supersample)) * 1e6

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7.5, 6.2),
                                      gridspec_kw=dict(height_ratios=[3, 1.4]))
    order = np.argsort(hours, kind="stable")
    if order.size > _LINE_POINTS:  # more points than the figure has pixels to show
        order = order[np.linspace(0, order.size - 1, _LINE_POINTS).astype(np.intp)]
    top.plot(hours[order], flux[order], color="C0", lw=1.5)
    top.set_ylabel("relative flux")
    top.set_title(title(system, exp_time, supersample), fontsize=9.5)
    top.grid(alpha=0.3)
    top.ticklabel_format(axis="y", useOffset=False)
    order = np.argsort(hours[pick], kind="stable")
    bottom.plot(hours[pick][order], residual[order], color="C3", lw=1.0)
    bottom.axhline(0.0, color="0.5", lw=0.8)
    bound = max_err * 1e6
    for sign in (1, -1):
        bottom.axhline(sign * bound, color="0.5", lw=0.8, ls="--")
    bottom.set_ylabel("model − exact (ppm)")
    label = "hours from mid-transit"
    if transits > 1:
        label += f" (folded: times from {transits} orbits overplotted)"
    bottom.set_xlabel(label)
    limit = residual_limit(residual, bound)
    bottom.set_ylim(-limit, limit)
    bottom.grid(alpha=0.3)
    bottom.text(0.01, 0.95, f"dashed: max_err = {max_err:g} = {bound:g} ppm",
                transform=bottom.transAxes, va="top", fontsize=8, color="0.3")
    fig.align_ylabels()
    fig.tight_layout()
    try:
        fig.savefig(stream, dpi=120, format=fmt)
    finally:
        plt.close(fig)
    return dict(transits=transits, residual_limit=limit, xlabel=label)
